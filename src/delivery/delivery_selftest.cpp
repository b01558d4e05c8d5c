// The delivery loop's self-test (the delivery book across reconcile passes)
// and the reprint arrivals' self-test (reprint uploads and requests), both on
// scratch nodes that are never started: the send hook keeps every message in
// the process and the service URLs lead to a port where nothing listens.
#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "jobs/job_recovery.h"
#include "reconcile/job_reconcile.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The recording window of both tests: it records what the node tells it and
// answers from the copies the test says it keeps.
class CountingWindow : public NodeEvents {
 public:
  // One reprint as the window got it. Both routes end here, the pushed upload and the one-step
  // request, so lastReprintIs can judge them alike.
  struct Reprint {
    std::string jobId;
    std::string pages;
    std::string docCheck;
    Bytes bytes;
  };
  struct JamRemedy {
    QString jobId;
    QString remedy;
    QString pages;
  };

  explicit CountingWindow(PrinterNodeApp* n) : node(n) {}

  // Counts per job token. Reading with [] adds a zero for a token never seen, so a check for 0
  // also works when no directive ever came.
  std::map<std::string, int> drops;
  std::map<std::string, int> settled;
  PrinterNodeApp* node;
  // Switches how the window answers a drop: off, it only counts, and the book stays as it was; on,
  // it also tells the node that the copy is released.
  bool releaseOnDrop = false;
  std::vector<JamRemedy> jamRemedies;
  std::vector<Reprint> reprints;
  int reprintStateRebroadcasts = 0;
  int filesReceived = 0;
  int jamStateRebroadcasts = 0;
  // Job id to the kept bytes and their document check. The test fills it by hand; nothing in this
  // window adds to it.
  std::map<std::string, std::pair<Bytes, std::string>> keptCopies;
  // Counts failed look-ups as well, so an unchanged value proves that the node never asked for a
  // copy.
  int copyLookups = 0;
  // While false, reprintFromRetainedCopy declines and the node has to fetch the copy through
  // retainedCopyFor.
  bool offersOneStepReprint = false;
  int oneStepRequests = 0;

  void notifyFileReceived(const std::string&, const std::string&, const Bytes&, double, const std::string&,
                          const std::string&, const std::string&, bool) override {
    ++filesReceived;
  }
  void notifyConnectionState(bool, const std::string&) override {}
  void notifyStagedPaymentRecheck() override {}
  void notifyJobCollected(QString) override {}
  void notifyJamRemedyRequested(QString jobId, QString remedy, QString pages) override {
    jamRemedies.push_back({jobId, remedy, pages});
  }
  void notifyStagedEdit(QString, QString, double) override {}
  void notifyStagedDelete(QString) override {}
  void notifyPaymentConfirmed(QStringList) override {}
  std::string getAvailablePrintersJsonString() override { return "[]"; }
  void broadcastPrinterAvailability() override {}
  void handleManualDuplexContinue(const QString&) override {}
  void requestQueueBroadcast() override {}
  // Records "drop" and "settled" per job; other directives, such as "hold", leave no trace here.
  void onServerDirective(QString jobId, QString serverState, QString directive) override {
    const std::string token = jobId.toStdString();
    if (directive == QLatin1String("drop")) {
      ++drops[token];
      // The server's state has a say too: the book is released only when dropMayClearHeldBook
      // agrees, even with releaseOnDrop set.
      if (releaseOnDrop && node && dropMayClearHeldBook(serverState.toStdString())) node->noteCopyReleased(token);
    } else if (directive == QLatin1String("settled")) {
      ++settled[token];
    }
  }
  void notifyReprintRequested(const std::string& jobId, const std::string& pages, const Bytes& bytes,
                              const std::string& docCheck) override {
    reprints.push_back({jobId, pages, docCheck, bytes});
  }
  void rebroadcastReprintStates() override { ++reprintStateRebroadcasts; }
  void rebroadcastJamStates() override { ++jamStateRebroadcasts; }
  bool retainedCopyFor(const std::string& jobId, Bytes* bytes, std::string* docCheck) override {
    ++copyLookups;
    auto it = keptCopies.find(jobId);
    if (it == keptCopies.end()) return false;
    // Either output pointer may be null, which lets a caller ask only whether a copy exists.
    if (bytes) *bytes = it->second.first;
    if (docCheck) *docCheck = it->second.second;
    return true;
  }
  RetainedReprintResult reprintFromRetainedCopy(const std::string& jobId, const std::string& pages) override {
    if (!offersOneStepReprint) return RetainedReprintResult::NotOffered;
    // Counted before the look-up, so a request that ends in NoCopyKept still shows that the
    // one-step route was tried.
    ++oneStepRequests;
    auto it = keptCopies.find(jobId);
    if (it == keptCopies.end()) return RetainedReprintResult::NoCopyKept;
    reprints.push_back({jobId, pages, it->second.second, it->second.first});
    return RetainedReprintResult::Handled;
  }
};

// One log line per check; the count of failed ones.
struct Checks {
  int failed = 0;
  void operator()(bool ok, const std::string& sentence) {
    if (ok) {
      TW_LOG(INFO, "[DeliveryLoopSelfTest] PASS " + sentence);
    } else {
      TW_LOG(ERROR, "[DeliveryLoopSelfTest] FAIL " + sentence);
      ++failed;
    }
  }
};

// -1 when the node reports no such counter.
std::int64_t counterOf(PrinterNodeApp& node, const char* name) {
  // The name is wrapped in std::string so that the text is compared and not the two pointers.
  for (const HealthCounter& c : node.healthCounters())
    if (std::string(c.name) == name) return c.value;
  return -1;
}

NodeConfig nowhereConfig() {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  c.apiUrl = "http://127.0.0.1:1";
  return c;
}

PrintJobRecord row(const char* token, const char* status) {
  PrintJobRecord r;
  r.token = QString::fromLatin1(token);
  r.status = QString::fromLatin1(status);
  return r;
}

// The messages the node sent, kept by the send hook.
struct SendRecord {
  // Guards texts, because the node can also send from worker threads, as the resend check does.
  std::mutex mu;
  std::vector<std::string> texts;
  void add(const std::string& t) {
    std::lock_guard<std::mutex> lk(mu);
    texts.push_back(t);
  }
  // The test helpers call this before each step, so a check that a message is absent speaks of
  // that step alone.
  void clear() {
    std::lock_guard<std::mutex> lk(mu);
    texts.clear();
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return texts.size();
  }
  // A plain substring search through every message kept, not only the last one. Callers wrap a
  // word with quoted() when it must match as a whole JSON string.
  bool holds(const std::string& word) {
    std::lock_guard<std::mutex> lk(mu);
    for (const std::string& t : texts)
      if (t.find(word) != std::string::npos) return true;
    return false;
  }
  std::string last() {
    std::lock_guard<std::mutex> lk(mu);
    return texts.empty() ? std::string() : texts.back();
  }
};

std::string quoted(const std::string& word) { return "\"" + word + "\""; }
// Matches the name and value as they stand side by side in compact JSON, with no space after the
// colon.
std::string member(const std::string& name, const std::string& value) { return quoted(name) + ":" + quoted(value); }

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string digestOf(const Bytes& b) {
  return documentSha256Hex(QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())));
}
std::string bindingOf(const std::string& secret) { return jobControlBinding(jobControlAuth(secret)); }

}  // namespace

// Drives one scratch node through reprint uploads, header reading, raw frames, capability messages
// and reprint or jam requests, and returns the number of failed checks. The parts share the node,
// the window and the bindings, so later checks compare with counts taken just before them and not
// with zero.
int PrinterNodeApp::runReprintArrivalSelfTest(const QString& dir) {
  Checks check;
  const QString folder = dir + QStringLiteral("/reprint");
  QDir().mkpath(folder);
  PrinterNodeApp node(nowhereConfig(), folder);
  CountingWindow win(&node);
  node.setMainWindow(&win);
  SendRecord sent;
  // The hook keeps a reference to sent, so it has to be taken off again before this function
  // returns.
  node.sendHook = [&sent](const std::string& t) { sent.add(t); };

  // Each secret has 32 hex digits, the form acceptDelivery needs before it computes an intake
  // digest.
  const std::string secretA = "0123456789abcdef0123456789abcdef";
  const std::string secretB = "fedcba9876543210fedcba9876543210";
  const std::string secretC = "00112233445566778899aabbccddeeff";
  const Bytes document = bytesOf("%PDF-1.4\n%% the customer's document\n");  // 36 bytes
  const Bytes otherDocument = bytesOf("%PDF-1.4\n% another document\n");    // 28 bytes
  // Differs from document on purpose: a request answered with these bytes can only have taken them
  // from the kept copy.
  const Bytes printedCopy = bytesOf("%PDF-1.4\n% the copy that printed.\n");  // 34 bytes
  const std::string digest = digestOf(document);
  // The checks come from a chain: secret and document digest give the intake digest, and that
  // gives the document check. checkA and checkB therefore belong to the same document under two
  // different secrets.
  const std::string intakeA = intakeDigest(secretA, digest);
  const std::string checkA = reprintDocCheck(intakeA);
  const std::string checkB = reprintDocCheck(intakeDigest(secretB, digest));

  // Four jobs with different histories: ok has a binding and a document check, done has the same
  // and is also printed, jobB belongs to the second secret, and old has a binding but no document
  // check.
  const std::string ok = "#TRK-RPSELF-OK";
  const std::string done = "#TRK-RPSELF-DONE";
  const std::string jobB = "#TRK-RPSELF-B";
  const std::string old = "#TRK-RPSELF-OLD";
  jobControlBook().bind(ok, bindingOf(secretA));
  jobDocCheckBook().bind(ok, checkA);
  jobControlBook().bind(done, bindingOf(secretA));
  jobDocCheckBook().bind(done, checkA);
  // The job is first noted as held and then set to done, the order a printed job goes through.
  node.noteHeldForTest(done);
  node.deliveryBook.set(done, DeliveryDone);
  jobControlBook().bind(jobB, bindingOf(secretB));
  jobDocCheckBook().bind(jobB, checkB);
  jobControlBook().bind(old, bindingOf(secretA));

  // Builds an upload as if its last byte had just arrived and puts it straight into
  // acceptDelivery, past the frame layer. The record is cleared first, so sent then holds only the
  // answers to this upload.
  auto deliver = [&](const std::string& token, const std::string& secret, const Bytes& bytes,
                     const std::string& declared, bool freeReprint, const std::string& pages) {
    TransferState t;
    t.token = token;
    t.fileName = "x.pdf";
    t.jobSecret = secret;
    t.buffer = bytes;
    t.sha256 = declared;
    t.freeReprint = freeReprint;
    t.reprintPages = pages;
    sent.clear();
    node.acceptDelivery(std::move(t));
  };
  auto upload = [&](const std::string& token, const std::string& secret, const Bytes& bytes,
                    const std::string& declared, const std::string& pages) {
    deliver(token, secret, bytes, declared, true, pages);
  };
  auto send = [&](const QJsonObject& o) {
    sent.clear();
    // Hands the text directly to the message handler, so no connection is needed.
    node.handleWebSocketMessage(compactJson(o), {}, false);
  };
  auto request = [&](const std::string& token, const std::string& jobAuth, const std::string& pages) {
    QJsonObject o;
    o.insert(QStringLiteral("type"), QStringLiteral("REPRINT_REQUEST"));
    o.insert(QStringLiteral("token"), QString::fromStdString(token));
    o.insert(QStringLiteral("jobAuth"), QString::fromStdString(jobAuth));
    o.insert(QStringLiteral("pages"), QString::fromStdString(pages));
    send(o);
  };
  // Asks about the job done in every case. pages can have any JSON type: Undefined leaves the
  // member out, while Null sends it as null.
  auto jamRequest = [&](const std::string& jobAuth, const QJsonValue& pages) {
    QJsonObject o;
    o.insert(QStringLiteral("type"), QStringLiteral("JAM_REMEDY_REQUEST"));
    o.insert(QStringLiteral("token"), QString::fromStdString(done));
    o.insert(QStringLiteral("jobAuth"), QString::fromStdString(jobAuth));
    o.insert(QStringLiteral("remedy"), QStringLiteral("reprint"));
    if (!pages.isUndefined()) o.insert(QStringLiteral("pages"), pages);
    send(o);
  };
  // Looks at the newest entry only, so callers also compare the count of reprints; otherwise an
  // older, equal entry could pass for a new one.
  auto lastReprintIs = [&](const std::string& token, const std::string& pages, const Bytes& bytes,
                           const std::string& docCheck) {
    if (win.reprints.empty()) return false;
    const CountingWindow::Reprint& r = win.reprints.back();
    return r.jobId == token && r.pages == pages && r.bytes == bytes && r.docCheck == docCheck;
  };
  const std::string authA = jobControlAuth(secretA);
  const std::string authB = jobControlAuth(secretB);
  const std::string tooLong(513, '1');

  // Reprint uploads.
  const std::int64_t pendingBefore = counterOf(node, "received_pending");
  upload(ok, secretA, document, digest, "1-3,5");
  check(win.reprints.size() == 1 && lastReprintIs(ok, "1-3,5", document, checkA),
        "a proved reprint reaches the window with its pages, bytes and docCheck");
  // The acknowledgement carries intakeA as its proof. REPRINT_STATE must be absent because this
  // window only records and never answers.
  check(sent.holds(quoted("DOC_ACK")) && sent.holds(intakeA) && !sent.holds("REPRINT_STATE") &&
            win.filesReceived == 0,
        "it is acknowledged, and the window -- not the transport -- answers it");
  check(node.deliveryBook.get(ok) == DeliveryUnknown && counterOf(node, "received_pending") == pendingBefore,
        "a reprint never marks the delivery book Held (nor waits to send `received`)");

  std::size_t reprints = win.reprints.size();
  // The book already says done for this job, so the upload gets through only because
  // acceptDelivery branches off reprints before it reads the book.
  upload(done, secretA, document, digest, "2");
  check(win.reprints.size() == reprints + 1 && node.deliveryBook.get(done) == DeliveryDone &&
            !sent.holds("already_finished"),
        "a printed job's reprint is not refused already_finished, and the job stays done");

  reprints = win.reprints.size();
  // The bytes and their digest are right but the secret is not the one jobB is bound to, so the
  // binding alone has to stop it.
  upload(jobB, secretA, document, digest, "1");
  check(win.reprints.size() == reprints && !sent.holds("REPRINT_STATE") && !sent.holds("DOC_ACK") &&
            jobControlBook().get(jobB) == bindingOf(secretB),
        "a reprint header with another job's secret never reaches the window, and nothing naming that job goes to "
        "its phones");

  // The declared digest fits these bytes, so they arrived intact and are acknowledged. The
  // document check made from them differs from the stored one, and that causes the refusal.
  upload(ok, secretA, otherDocument, digestOf(otherDocument), "1");
  check(win.reprints.size() == reprints && sent.holds("DOC_ACK") && sent.holds(member("reason", "document_mismatch")),
        "a reprint refusal still acks intact bytes (document_mismatch)");

  // Here the secret fits the binding, so the upload gets as far as the document check and fails
  // because none is stored.
  upload(old, secretA, document, digest, "1");
  check(win.reprints.size() == reprints && sent.holds("DOC_ACK") && sent.holds(member("reason", "no_record")),
        "a job with no stored docCheck is refused no_record");

  // The declared digest has the right length but is not the document's, so the upload fails as
  // damaged before its content is judged.
  upload(ok, secretA, document, std::string(64, '0'), "1");
  check(win.reprints.size() == reprints && sent.holds(member("refusal", "corrupt")) && !sent.holds("DOC_ACK") &&
            !sent.holds("REPRINT_STATE"),
        "corrupt reprint bytes are refused as a delivery, never acknowledged");

  upload(ok, std::string(), document, digest, "1");
  // Collected over two uploads, because each upload clears the record and the first result would
  // be lost.
  bool silent = !sent.holds("REPRINT_STATE") && !sent.holds("DOC_ACK");
  upload(ok, secretA, document, std::string(), "1");
  silent = silent && !sent.holds("REPRINT_STATE") && !sent.holds("DOC_ACK");
  check(silent && win.reprints.size() == reprints, "a reprint without a secret or a SHA-256 is dropped unanswered");

  // Run after all the refused uploads above, so it covers the one with other bytes and the one
  // with no secret too.
  check(jobDocCheckBook().get(ok) == checkA && jobControlBook().get(ok) == bindingOf(secretA),
        "no reprint arrival rebinds a job or its document check");

  // Ordinary deliveries bind the document check of their own phone only.
  const std::string fresh = "#TRK-RPSELF-NEW";
  // An ordinary delivery under an unused token, which takes the accepting branch: the control
  // binding is stored first and the document check after it.
  deliver(fresh, secretC, document, digest, false, std::string());
  check(jobDocCheckBook().get(fresh) == reprintDocCheck(intakeDigest(secretC, digest)),
        "a new delivery binds its docCheck (jobDocCheckBook)");
  const std::string owned = "#TRK-RPSELF-NEW2";
  // The token is bound to secretB in advance and the document comes with secretC. bindDocCheck
  // then finds a binding that is not the upload's own and stores nothing.
  jobControlBook().bind(owned, bindingOf(secretB));
  deliver(owned, secretC, document, digest, false, std::string());
  check(jobDocCheckBook().get(owned).empty(),
        "a document under a token another phone owns does not become the one it printed");

  // The header members.
  TransferState h;
  // printSettings comes first and holds both names with other values, so a reader that took the
  // first text match would see false and "9".
  readReprintHeaderFields(
      R"({"printSettings":{"freeReprint":false,"reprintPages":"9"},"token":"#T","freeReprint":true,"reprintPages":"1-3,5"})",
      &h);
  check(h.freeReprint && h.reprintPages == "1-3,5",
        "header: reprintPages keeps its commas, and printSettings cannot shadow it");
  bool none = true;
  for (const char* text : {R"({"printSettings":{"freeReprint":true,"reprintPages":"9"},"token":"#T"})",
                           R"({"token":"#T","freeReprint":"true","reprintPages":"1"})", R"({"freeReprint":true,)"}) {
    // h still has freeReprint set from the header read before, so each of these texts must
    // actively reset it. The three cases are a nested flag, a string in place of a boolean, and
    // JSON that breaks off.
    readReprintHeaderFields(text, &h);
    none = none && !h.freeReprint;
  }
  check(none, "header: only a top-level boolean true in valid JSON makes a reprint");
  readReprintHeaderFields("{\"freeReprint\":true,\"reprintPages\":\"" + tooLong + "\"}", &h);
  // The flag survives while the pages are emptied: an overlong selection does not turn the reprint
  // into an ordinary print.
  check(h.freeReprint && h.reprintPages.empty(), "header: pages longer than any selection are dropped, never cut short");

  // The same upload through real frames.
  node.activateForTest("outlet-rp1");
  reprints = win.reprints.size();
  const int filesBefore = win.filesReceived;
  QJsonObject header;
  header.insert(QStringLiteral("token"), QString::fromStdString(ok));
  header.insert(QStringLiteral("fileName"), QStringLiteral("x.pdf"));
  // The size is that of document, 36 bytes, the same bytes that follow in the second frame.
  header.insert(QStringLiteral("fileSize"), static_cast<int>(document.size()));
  header.insert(QStringLiteral("sha256"), QString::fromStdString(digest));
  header.insert(QStringLiteral("jobSecret"), QString::fromStdString(secretA));
  header.insert(QStringLiteral("freeReprint"), true);
  header.insert(QStringLiteral("reprintPages"), QStringLiteral("2,4-5"));
  QJsonObject settings;
  settings.insert(QStringLiteral("copies"), 1);
  header.insert(QStringLiteral("printSettings"), settings);
  const std::string headerText = compactJson(header);
  // The upload takes three frames: 0x01 with the header text, 0x02 with four more bytes and the
  // document, and 0x03 alone. The byte comparison below holds only if those five leading bytes are
  // stripped from the document.
  Bytes frame{0x01};
  frame.insert(frame.end(), headerText.begin(), headerText.end());
  node.handleIncomingFrame("peerRP", frame);
  frame = Bytes{0x02, 0, 0, 0, 0};
  frame.insert(frame.end(), document.begin(), document.end());
  node.handleIncomingFrame("peerRP", frame);
  node.handleIncomingFrame("peerRP", Bytes{0x03});
  // The selection "2,4-5" is used nowhere else, so the entry must come from these frames. The
  // unchanged file count rules out that the upload was also handed on as a print.
  check(win.reprints.size() == reprints + 1 && lastReprintIs(ok, "2,4-5", document, checkA) &&
            node.deliveryBook.get(ok) == DeliveryUnknown && win.filesReceived == filesBefore,
        "a FILE_HEADER with freeReprint reaches the window as a reprint, not a print");

  // Capabilities and the shop-page visit.
  sent.clear();
  node.sendNodeCaps();
  check(sent.size() == 1 && sent.holds(quoted("free_reprint")), "NODE_CAPS says free_reprint");
  // The visit is judged by the increase over these counts, exactly one for each kind of
  // rebroadcast.
  const int reprintRebroadcasts = win.reprintStateRebroadcasts;
  const int jamRebroadcasts = win.jamStateRebroadcasts;
  QJsonObject visit;
  visit.insert(QStringLiteral("type"), QStringLiteral("USER_VISITED"));
  visit.insert(QStringLiteral("guestId"), QStringLiteral("g1"));
  send(visit);
  check(win.reprintStateRebroadcasts == reprintRebroadcasts + 1, "a page visit re-sends every held reprint's state");
  check(win.jamStateRebroadcasts == jamRebroadcasts + 1,
        "...and every jam hold's AWAITING_DECISION (jamRequest, jamDeadlineMs)");
  // Cleared so that last() returns the capability message sent next and not an answer to the
  // visit.
  sent.clear();
  node.sendNodeCaps();
  const std::string caps = sent.last();
  check(caps.find(quoted("reprint_request")) != std::string::npos && caps.find(quoted("free_reprint")) != std::string::npos,
        "NODE_CAPS says reprint_request (and still free_reprint)");
  check(caps.find(quoted("printer_choice")) != std::string::npos,
        "NODE_CAPS says printer_choice (the phone may offer a printer picker)");
  // Parsed as well as searched: a text match would also succeed in a message whose JSON is broken
  // or whose word stands outside the caps array.
  const QJsonDocument capsDoc = QJsonDocument::fromJson(QByteArray::fromStdString(caps));
  check(capsDoc.isObject() && capsDoc.object().value(QStringLiteral("caps")).toArray().contains(QStringLiteral("jam_pages")),
        "NODE_CAPS says jam_pages, and is still well-formed JSON");

  // Reprint requests.
  win.keptCopies[done] = {printedCopy, checkA};
  reprints = win.reprints.size();
  // The counts before the request; together with the bindings and the book they show that a
  // reprint request leaves the delivery side alone.
  const std::int64_t pendingBeforeRequest = counterOf(node, "received_pending");
  const int filesBeforeRequest = win.filesReceived;
  request(done, authA, "1-3,5");
  check(win.reprints.size() == reprints + 1 && lastReprintIs(done, "1-3,5", printedCopy, checkA) &&
            !sent.holds("REPRINT_STATE"),
        "REPRINT_REQUEST from the job's phone reaches the window with the kept bytes, docCheck and pages");
  check(win.keptCopies.count(done) == 1 && node.deliveryBook.get(done) == DeliveryDone &&
            counterOf(node, "received_pending") == pendingBeforeRequest &&
            jobControlBook().get(done) == bindingOf(secretA) && jobDocCheckBook().get(done) == checkA &&
            win.filesReceived <= filesBeforeRequest,
        "and touches no delivery book, intake, binding or print path");

  reprints = win.reprints.size();
  // The job ok has a valid binding, so the request is heard, but the window keeps no copy for it.
  request(ok, authA, "1-3,5");
  check(sent.holds(quoted("REPRINT_STATE")) && sent.holds(member("reason", "need_document")) &&
            !sent.holds("requestsLeft") && win.reprints.size() == reprints,
        "REPRINT_REQUEST with no kept copy is answered need_document, uncounted");

  // The look-up count must not move: the request has to fail on jobAuth before the window is asked
  // whether it has a copy.
  int lookups = win.copyLookups;
  request(done, authB, "1");
  bool unanswered = sent.size() == 0;
  request(done, std::string(), "1");
  // Added to the first result, since the second request cleared the record.
  unanswered = unanswered && sent.size() == 0;
  check(unanswered && win.reprints.size() == reprints && win.copyLookups == lookups,
        "REPRINT_REQUEST with another job's jobAuth, or none, gets no answer at all");

  // The request is still carried out, with its pages emptied. The jam requests below treat the
  // same length as a reason to refuse.
  request(done, authA, tooLong);
  check(win.reprints.size() == reprints + 1 && lastReprintIs(done, "", printedCopy, checkA),
        "REPRINT_REQUEST pages longer than any selection reach the judge empty, never cut short");

  // Jam remedies, whose pages rule is stricter.
  std::size_t jams = win.jamRemedies.size();
  // A missing member and an explicit null both mean that no pages were chosen, so both requests go
  // through like the one with "3-5".
  jamRequest(authA, QJsonValue(QJsonValue::Undefined));
  jamRequest(authA, QJsonValue(QJsonValue::Null));
  jamRequest(authA, QStringLiteral("3-5"));
  bool asked = win.jamRemedies.size() == jams + 3;
  // The loop reads three new entries by index, so it may run only after the count has shown that
  // they exist.
  if (asked) {
    const QString want[] = {QString(), QString(), QStringLiteral("3-5")};
    for (std::size_t i = 0; i < 3; ++i) {
      const CountingWindow::JamRemedy& j = win.jamRemedies[jams + i];
      asked = asked && j.jobId == QString::fromStdString(done) && j.remedy == QLatin1String("reprint") &&
              j.pages == want[i];
    }
  }
  check(asked, "JAM_REMEDY_REQUEST reaches the window with its pages, or none");
  jams = win.jamRemedies.size();
  // An empty QString is sent as the JSON string "", which is refused, unlike the null accepted
  // above. The number, the array and the 513-character text follow as the other refused forms.
  jamRequest(authA, QString());
  jamRequest(authA, 7);
  jamRequest(authA, QJsonArray{3, 4});
  jamRequest(authA, QString::fromStdString(tooLong));
  check(win.jamRemedies.size() == jams, "pages that are empty, not a string, or too long refuse the whole request");
  jamRequest(authB, QStringLiteral("3"));
  check(win.jamRemedies.size() == jams, "another job's phone is not heard");

  reprints = win.reprints.size();
  QJsonObject collected;
  collected.insert(QStringLiteral("type"), QStringLiteral("JOB_COLLECTED"));
  collected.insert(QStringLiteral("token"), QStringLiteral("x"));
  // The note holds the quoted word while the type is JOB_COLLECTED, so a handler that searched the
  // text for the word could mistake this for a request.
  collected.insert(QStringLiteral("note"), QStringLiteral("\"REPRINT_REQUEST\""));
  send(collected);
  check(win.reprints.size() == reprints && sent.size() == 0, "a message that only quotes REPRINT_REQUEST is not one");

  // The window's one-step route.
  win.offersOneStepReprint = true;
  lookups = win.copyLookups;
  request(done, authA, "2");
  // The same result as on the two-call route, but the look-up count stands still, which shows that
  // the bytes never left the window.
  check(win.reprints.size() == reprints + 1 && lastReprintIs(done, "2", printedCopy, checkA) &&
            win.oneStepRequests == 1 && win.copyLookups == lookups && !sent.holds("REPRINT_STATE"),
        "REPRINT_REQUEST to a window with the one-step route posts it there, with no copy-out");
  reprints = win.reprints.size();
  request(ok, authA, "2");
  // The one-step count reaches 2 because the window counts the request before it finds that no
  // copy is kept. The unchanged look-up count shows that NoCopyKept is final and does not fall
  // back to the other route.
  check(win.reprints.size() == reprints && sent.holds(member("reason", "need_document")) &&
            win.oneStepRequests == 2 && win.copyLookups == lookups,
        "and with no kept copy it is answered need_document without the two-call route");

  // win and sent were created after node and are destroyed before it, so the node must let go of
  // both first or its destructor could use objects that are gone.
  node.sendHook = nullptr;
  node.setMainWindow(nullptr);
  return check.failed;
}

// Runs the delivery book through repeated reconcile passes on a scratch node, then the reprint
// test in the same directory, and returns the failed checks of both. If the directory cannot be
// made, that alone counts as one failure and nothing else runs.
int PrinterNodeApp::runDeliveryLoopSelfTest() {
  Checks check;
  // mkdtemp writes the final name over the six X characters, so it needs a buffer of its own, and
  // scratch may be read from it only afterwards.
  QByteArray scratchTemplate = (QDir::tempPath() + QStringLiteral("/tarnwick_delivery_XXXXXX")).toLocal8Bit();
  if (!mkdtemp(scratchTemplate.data())) {
    check(false, "a scratch directory for the delivery-loop test");
    return check.failed;
  }
  const QString scratch = QString::fromLocal8Bit(scratchTemplate);

  // Declared outside the block so that it outlives the node, which must be gone before its
  // directory is removed.
  int failed = 0;
  {
    PrinterNodeApp node(nowhereConfig(), scratch);
    auto win = std::make_unique<CountingWindow>(&node);
    node.setMainWindow(win.get());
    // Runs n reconcile rounds with the same server list and one local row. The book is the only
    // thing that can change between them, so a difference from round to round comes from there.
    auto passes = [&node](int n, const std::vector<ServerOpenJob>& open, const PrintJobRecord& local) {
      for (int i = 0; i < n; ++i) node.applyReconcile(open, {}, {local}, {});
    };
    auto bookSays = [&node](const char* token) { return std::string(deliveryStateWire(node.deliveryBook.get(token))); };

    node.noteHeldForTest("exp1");
    ServerOpenJob listed;
    listed.token = "exp1";
    listed.state = "staged";
    listed.directive = "hold";
    // The server still lists the job with the directive "hold", so this pass is the quiet starting
    // point for the expiry that follows.
    passes(1, {listed}, row("exp1", "AWAITING_PAYMENT"));
    check(win->drops["exp1"] == 0, "a staged job the server still lists is held, not dropped");
    // Stands for the end of the payment window: the copy is reported dropped, and the book has to
    // leave Held for the next four rounds to stay quiet.
    node.reportJobDropped("exp1");
    check(bookSays("exp1") == "failed", "a copy released after its payment window leaves the book as failed, not held");
    passes(4, {}, row("exp1", "FAILED"));
    check(win->drops["exp1"] == 0,
          "an expired staged job the server no longer lists gets NO drop over four reconcile rounds");

    win->drops.clear();
    node.noteHeldForTest("loop");
    // releaseOnDrop is still off, so the window counts the drop and releases nothing. The book
    // stays held and three rounds give three drops.
    passes(3, {}, row("loop", "FAILED"));
    check(win->drops["loop"] == 3, "(the loop reproduced) a book left held is sent drop every round");
    node.noteCopyReleased("loop");
    const std::int64_t outboxBefore = counterOf(node, "outbox");
    passes(3, {}, row("loop", "FAILED"));
    // The count was not cleared, so 3 here means that the last three rounds added none.
    check(win->drops["loop"] == 3, "after noteCopyReleased, no further drop is forwarded");
    const std::int64_t outboxAfter = counterOf(node, "outbox");
    // counterOf gives -1 for a counter it cannot find, and two such values would be equal, so both
    // must also be zero or more.
    check(outboxBefore >= 0 && outboxAfter >= 0 && outboxBefore == outboxAfter,
          "and no event (no `dropped`) is queued for a job the server no longer has");

    win->drops.clear();
    win->releaseOnDrop = true;
    node.noteHeldForTest("gone");
    // The first round forwards a drop and the window releases the copy at once; the other three
    // find the book no longer held, so the count ends at 1.
    passes(4, {}, row("gone", "FAILED"));
    check(win->drops["gone"] == 1, "a drop the window cannot act on is forwarded once, not every round");
    check(bookSays("gone") == "failed", "...and leaves the book as failed");

    node.noteHeldForTest("open1");
    node.noteCopyReleased("open1");
    // The copy is released as before, but the local row still says QUEUED, so it has to be closed
    // and is not simply left alone.
    passes(1, {}, row("open1", "QUEUED"));
    check(win->settled["open1"] == 1 && win->drops["open1"] == 0,
          "a released copy whose row is still open is closed with settled, never dropped");

    node.noteHeldForTest("done1");
    // The job is done before the release comes, so noteCopyReleased must not overwrite that with
    // failed.
    node.deliveryBook.set("done1", DeliveryDone);
    node.noteCopyReleased("done1");
    check(bookSays("done1") == "done", "a release after a print leaves it done");

    // win is destroyed before node, so the node has to forget it first. The reprint test below
    // makes a node and a window of its own.
    node.setMainWindow(nullptr);
    failed = runReprintArrivalSelfTest(scratch);
  }
  // Runs after the block has closed, when no node is left that could still write into the
  // directory.
  QDir(scratch).removeRecursively();
  return check.failed + failed;
}
