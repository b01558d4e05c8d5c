/*
 * Tests the check a paid job must pass before printing, and what follows when it fails.
 * ticketGateForPrint() only gives a verdict, comparing the job's signed ticket with the outlet,
 * the record, the document digest and the printer; refuseTicketedJob() acts on it by failing the
 * job and telling the phone and the telemetry. The jobs come from paidJob(), whose fields agree
 * with the committed ticket, so a test changes one thing to get one error. A new window needs the
 * vectors' root key and a node for outlet "shop123" before a ticket can pass.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>

#include <sodium.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "health/node_telemetry.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "payments/print_ticket.h"
#include "payments/print_ticket_labels.h"
#include "payments/print_ticket_selftest.h"
#include "reprints/free_reprint.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/qt_text.h"
#include "support/test_support.h"
#include "support/telemetry_recorder.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using A = WindowTestAccess;
using Bytes = std::vector<unsigned char>;
using tw_test::S;

// The committed ticket vectors: a black-and-white, double-sided ticket for
// outlet "shop123", and a colour one signed here with the vectors' key.
struct Vectors {
  Bytes root, ticketSeed;
  QJsonObject context;
  std::string ticket, payload, cert;

  Vectors() {
    // Has to come before any signing. The checks here are EXPECT because the fatal ASSERT kind
    // can't be used in a constructor.
    EXPECT_GE(sodium_init(), 0);
    QFile f(QStringLiteral(":/fixtures/print_ticket_vectors.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject fx = QJsonDocument::fromJson(f.readAll()).object();
    root = hexBytes(fx.value("rootPublicKeyHex").toString());
    ticketSeed = hexBytes(fx.value("ticketSeedHex").toString());
    context = fx.value("context").toObject();
    ticket = fx.value("ticket").toString().toStdString();
    payload = fx.value("payload").toString().toStdString();
    // A ticket is four parts joined by dots: "twt1", certificate, payload, signature. The first
    // five characters are "twt1.", so the certificate runs from there to the next dot.
    cert = ticket.substr(5, ticket.find('.', 5) - 5);
  }
  std::string colourTicket() const {
    // Only the colour word changes, so outlet, pages, copies and digest still match the record.
    // The payload must contain that text: if it did not, replace() would throw.
    std::string p = payload;
    const std::string bw = "\"col\":\"bw\"";
    p.replace(p.find(bw), bw.size(), "\"col\":\"color\"");
    const std::string label = TW_TICKET_PAYLOAD_LABEL;
    // The signature covers the label followed by the plain payload, not its base64 form. Signing
    // without the label would give a ticket that fails for its signature rather than for its
    // colour.
    Bytes message(label.begin(), label.end());
    message.insert(message.end(), p.begin(), p.end());
    unsigned char pub[32], secret[64], sig[64];
    // The seed must be 32 bytes. It yields the same key pair each time, so the old certificate,
    // which is reused as it is, still vouches for the new signature.
    crypto_sign_seed_keypair(pub, secret, ticketSeed.data());
    crypto_sign_detached(sig, nullptr, message.data(), message.size(), secret);
    return "twt1." + cert + "." + encodeBase64Url(reinterpret_cast<const unsigned char*>(p.data()), p.size()) + "." +
           encodeBase64Url(sig, 64);
  }
};

const Vectors& v() {
  // Built on first use, inside a running test, so that a fixture file that fails to load is
  // reported there. All later tests share it unchanged.
  static const Vectors vectors;
  return vectors;
}

// The vectors' job as the record of a paid job.
PrintJobRecord paidJob(bool colour) {
  PrintJobRecord r;
  r.token = v().context.value("token").toString();
  r.paidPaise = 2400;
  r.copies = 2;
  r.colorMode = colour ? S("Color") : S("Black & White");
  r.duplexMode = S("Double");
  // These six pages are the ones written as "1-3,5,9-10", and totalPages below counts them;
  // docPages is the whole document. The fields have to stay in step with each other and with the
  // ticket, or the gate answers SpecChanged.
  r.selectedPages = {1, 2, 3, 5, 9, 10};
  r.selectedPagesStr = S("1-3,5,9-10");
  r.docPages = 12;
  r.totalPages = 6;
  r.ticket = QString::fromStdString(colour ? v().colourTicket() : v().ticket);
  r.ticketCode = QString::fromStdString(ticketCode(r.ticket.toStdString()));
  r.status = S("PRINTING");
  return r;
}

// The digest the ticket was signed for, standing in for the hash of the job's document.
QString digest() { return v().context.value("digest").toString(); }

class TicketGate : public ::testing::Test {
 protected:
  void SetUp() override {
    h.build();
    // The outlet must be the one named in the ticket, or each paid job would be refused before its
    // printer matters.
    node = &h.attachNode("shop123");
    telemetry.install();
    // The vectors are signed under their own root key, so the window has to be given that key to
    // accept them.
    A::setTicketRoot(w(), v().root.data());
  }
  void TearDown() override {
    h.destroy();
  }
  PrinterNodeMainWindow& w() { return h.window(); }
  QJsonObject lastProgress() {
    const std::vector<QJsonObject> all = h.phoneMessages("PRINT_PROGRESS");
    // Empty when nothing was sent, so a check on a value fails instead of reading past the end.
    return all.empty() ? QJsonObject() : all.back();
  }
  std::vector<QJsonObject> refusals() { return telemetry.of("ticket_refused"); }

  tw_test::WindowHarness h;
  PrinterNodeApp* node = nullptr;
  tw_test::TelemetryRecorder telemetry{"shop123"};
};

// A queue whose PPD says it cannot print colour (and has no duplex unit).
std::unique_ptr<tw_test::OwnQueue> greyQueue() {
  std::string ppd = tw_test::readFile(std::string(TW_SOURCE_DIR) + "/tests/cups/passthru.ppd");
  const std::string colour = "*ColorDevice: True";
  const std::size_t at = ppd.find(colour);
  // Gives null when the PPD lacks the line or the copy can't be written. Going on would make a
  // colour queue, and the colour cases would fail for a puzzling reason.
  if (at == std::string::npos) return nullptr;
  ppd.replace(at, colour.size(), "*ColorDevice: False");
  const std::string path = tw_test::makeTempDir("grey-ppd") + "/grey.ppd";
  if (!tw_test::writeFile(path, ppd)) return nullptr;
  return std::make_unique<tw_test::OwnQueue>("grey-gate", "simfault:/ok", std::vector<std::string>{"-P", path});
}

TEST_F(TicketGate, PaidJobsAreCheckedAgainstTheOutletTheRecordAndThePrinter) {
  NEED_PRIVATE_CUPS();
  std::unique_ptr<tw_test::OwnQueue> grey = greyQueue();
  ASSERT_TRUE(grey && grey->ok());

  PrintJobRecord cash;
  cash.token = S("#TRK-CASH1");
  cash.colorMode = S("Color");
  PrintJobRecord lostTicket = paidJob(false);
  // The amount paid stays on the record, and that alone makes a ticket necessary: Missing is the
  // answer, not the free pass of a cash job.
  lostTicket.ticket.clear();
  struct Case {
    const char* name;
    PrintJobRecord record;
    const char* printer;
    TicketError want;
  } cases[] = {
      {"a cash job passes unchecked", cash, "no-such-queue", TicketError::None},
      {"a paid job that lost its ticket", lostTicket, "grey-gate", TicketError::Missing},
      {"double-sided on a simplex grey queue", paidJob(false), "grey-gate", TicketError::None},
      {"colour on the grey queue", paidJob(true), "grey-gate", TicketError::ColourUnsupported},
      {"colour on a colour queue", paidJob(true), "capture", TicketError::None},
      // A raw queue: no colour attribute, printer-type with the black-and-white bit alone.
      {"colour on a raw black-and-white queue", paidJob(true), "plain", TicketError::ColourUnsupported},
      {"black and white on the raw queue", paidJob(false), "plain", TicketError::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(w().ticketGateForPrint(c.record, digest(), S(c.printer)), c.want) << c.name;

  PrintJobRecord otherCopies = paidJob(false);
  // The ticket was signed for 2 copies. The grey queue passes the unchanged job above, so the 3
  // here is the only cause of the error; the wrong digest below works the same way.
  otherCopies.copies = 3;
  EXPECT_EQ(w().ticketGateForPrint(otherCopies, digest(), S("grey-gate")), TicketError::SpecChanged);
  EXPECT_EQ(w().ticketGateForPrint(paidJob(false), QString(64, QLatin1Char('0')), S("grey-gate")),
            TicketError::SpecChanged);

  // The gate the pipeline gets is this one.
  const PrintPipelineDeps deps = w().withTicketDeps(PrintPipelineDeps());
  ASSERT_TRUE(deps.ticketGate && deps.refuseTicket);
  // A ColourUnsupported verdict shows that the callback really asks about the named printer and
  // does not just exist.
  EXPECT_EQ(deps.ticketGate(paidJob(true), digest(), S("grey-gate")), TicketError::ColourUnsupported);

  // Without its node the window serves no outlet: every paid job is refused.
  h.build();
  // The new window gets the root key again, so that the absent node is the only difference from
  // the job that passed before. The cash job still passes, as it needs no outlet.
  A::setTicketRoot(w(), v().root.data());
  EXPECT_EQ(w().ticketGateForPrint(paidJob(false), digest(), S("grey-gate")), TicketError::SpecChanged);
  EXPECT_EQ(w().ticketGateForPrint(cash, digest(), S("grey-gate")), TicketError::None);
}

// A free reprint of a paid job is a copy the outlet approved, with nothing
// paid and no ticket: the gate lets it through, whatever the printer. The
// paid ticket could not travel with it: it names the paid pages, not the
// pages chosen for the copy.
TEST_F(TicketGate, AFreeReprintOfAPaidJobIsAFreeCopyTheGateLetsThrough) {
  const PrintJobRecord paid = paidJob(true);
  // The copy takes pages 2 and 3, while the paid ticket names six pages.
  const PendingPrint copy = makeFreeReprintJob(paid, {2, 3}, QByteArray("%PDF-1.4"));
  ASSERT_TRUE(copy.record.ticket.isEmpty());
  ASSERT_EQ(copy.record.paidPaise, 0);
  EXPECT_EQ(w().ticketGateForPrint(copy.record, copy.documentDigest, S("no-such-queue")), TicketError::None);
  PrintJobRecord ticketed = copy.record;
  // Puts ticket and payment back on the copy to show why they must be dropped. The mismatch is
  // reported even though the queue does not exist, so the spec is judged ahead of the printer.
  ticketed.ticket = paid.ticket;
  ticketed.paidPaise = paid.paidPaise;
  EXPECT_EQ(w().ticketGateForPrint(ticketed, digest(), S("no-such-queue")), TicketError::SpecChanged);
  // Asking the gate leaves no telemetry, even when it answers with an error; that is sent by
  // refuseTicketedJob().
  EXPECT_TRUE(refusals().empty());
}

TEST_F(TicketGate, ARefusedJobWithNothingSettledEndsFailedAndItsPhoneHearsWhy) {
  struct Case {
    TicketError error;
    bool withCode;
    const char* sentence;
    // The word for the phone and the one for the telemetry can differ: a missing ticket is
    // "ticket_refused" to the phone and "ticket_other" in the telemetry.
    const char* reason;
    const char* choice;
    const char* logTail;
  } cases[] = {
      {TicketError::Missing, false,
       "The printer couldn't confirm your paid print settings, so nothing was printed.", "ticket_refused",
       "ticket_other", "ticket refused: missing"},
      {TicketError::ColourUnsupported, true, "This printer only prints in black and white, so nothing was printed.",
       "colour_unsupported", "colour_unsupported", "ticket refused: colour_unsupported (ticket "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    PrintJobRecord r = paidJob(true);
    r.paidPaise = 0;  // nothing to settle: a paid one is refunded
    if (!c.withCode) r.ticketCode.clear();
    // Both cases use the same token, so this sets the row back to PRINTING. Otherwise the FAILED
    // left by the first case would satisfy the second.
    w().updateJobRow(r);
    tw_test::LogCapture log;
    // Telemetry adds up over the cases, so each one checks that exactly one event was added.
    const std::size_t before = refusals().size();
    w().refuseTicketedJob(r, QByteArray("doc"), c.error);

    std::string line = "[Pay] job " + jobRef(r.token).toStdString() + " " + c.logTail;
    // The code is named in brackets only when the record has one; without it the line ends at the
    // error word.
    if (c.withCode) line += r.ticketCode.toStdString() + ")";
    EXPECT_EQ(log.count(Logger::WARN, line), 1);
    PrintJobRecord shown;
    ASSERT_TRUE(w().findJobRecord(r.token, &shown));
    EXPECT_EQ(shown.status, S("FAILED"));
    bool saved = false;
    for (const PrintJobRecord& row : loadJobsQuietly()) saved = saved || (row.token == r.token && row.status == S("FAILED"));
    EXPECT_TRUE(saved);
    const QJsonObject p = lastProgress();
    EXPECT_EQ(p.value("token").toString(), r.token);
    EXPECT_EQ(p.value("status").toString(), S("FAILED"));
    EXPECT_EQ(p.value("error").toString(), S(c.sentence));
    EXPECT_EQ(p.value("reason").toString(), S(c.reason));
    const std::vector<QJsonObject> tel = refusals();
    ASSERT_EQ(tel.size(), before + 1);
    EXPECT_EQ(tel.back().value("outcome").toString(), S("fail"));
    EXPECT_EQ(tel.back().value("choice").toString(), S(c.choice));
  }
}

TEST_F(TicketGate, ARefusalFromAWorkerRunsOnceOnTheGuiThreadAndClearsTheActiveDocument) {
  PrintJobRecord r = paidJob(false);
  r.paidPaise = 0;  // nothing to settle: the refusal itself reaches the phone
  PendingPrint active;
  // The active document has the refused job's token, which is what ties the refusal to it.
  active.record = r;
  active.document = QByteArray("pages");
  active.documentDigest = digest();
  active.jamReprint = true;
  w().setActiveDocument(active);
  tw_test::LogCapture log;
  const std::size_t sent = h.phoneMessages("PRINT_PROGRESS").size();
  std::thread worker([&] { w().refuseTicketedJob(r, QByteArray(), TicketError::SpecChanged); });
  // After the join the worker's call has returned, but this thread has not run its event loop yet.
  // The refusal must therefore still be queued, and the log empty.
  worker.join();
  EXPECT_EQ(log.count("ticket refused"), 0) << "nothing runs on the worker";
  ASSERT_TRUE(h.pumpUntil([&] { return log.count("ticket refused: spec_changed") > 0; }, 5000));
  // Gives a second queued refusal time to run, so that the counts of one below mean once and not
  // merely once so far.
  h.pump(100);
  EXPECT_EQ(log.count(Logger::WARN, "ticket refused: spec_changed"), 1);
  EXPECT_EQ(h.phoneMessages("PRINT_PROGRESS").size(), sent + 1);
  // Token and bytes must both be gone, or the window would keep a refused document as the one
  // being printed.
  EXPECT_TRUE(A::activeDocument(w()).record.token.isEmpty());
  EXPECT_TRUE(A::activeDocument(w()).document.isEmpty());
}

TEST_F(TicketGate, AManualPrintOfAPaidRowIsRefusedWithTheBoxAndACashRowIsNot) {
  tw_test::LogCapture log;
  // Must be set up before the call: the message box waits for an answer and would hold up the
  // test.
  auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok);
  EXPECT_TRUE(w().refuseManualReprintOfPaidJob(paidJob(false), true));
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->title, S("Paid online"));
  EXPECT_TRUE(box->text.startsWith(S("This job was paid for online, so it can't be reprinted from here.")));
  EXPECT_EQ(log.count(Logger::WARN, "[Pay] manual reprint of paid job " + jobRef(paidJob(false).token).toStdString() +
                                        " refused: it was paid online (no refund started)"),
            1);

  PrintJobRecord cash;
  cash.token = S("#TRK-CASH2");
  EXPECT_FALSE(w().refuseManualReprintOfPaidJob(cash, true));
  // Still 1, the line from the paid row: the cash row is let through without a word in the log.
  EXPECT_EQ(log.count("manual reprint of paid job"), 1);
}

}  // namespace
