#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jobs/print_job_record.h"
#include "payments/node_payments.h"
#include "payments/print_ticket.h"
#include "payments/print_ticket_labels.h"
#include "payments/print_ticket_selftest.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

const QString kVectors = QStringLiteral(":/fixtures/print_ticket_vectors.json");
using Bytes = std::vector<unsigned char>;

// The committed vectors, and signing with their seeds (libsodium) to make
// variations the vectors do not hold.
struct Vectors {
  QJsonObject fx;
  Bytes root, rootSeed, ticketSeed, ticketPub, cert;
  TicketContext context;
  std::string ticket, payload;
  PrintTicket fields;
  TicketTestKeys keys;

  Vectors() {
    EXPECT_GE(sodium_init(), 0);
    QFile f(kVectors);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    fx = QJsonDocument::fromJson(f.readAll()).object();
    root = hexBytes(fx.value("rootPublicKeyHex").toString());
    rootSeed = hexBytes(fx.value("rootSeedHex").toString());
    ticketSeed = hexBytes(fx.value("ticketSeedHex").toString());
    ticketPub = hexBytes(fx.value("ticketPublicKeyHex").toString());
    cert = hexBytes(fx.value("cert").toObject().value("hex").toString());
    context = contextFrom(fx.value("context").toObject(), root.data());
    ticket = fx.value("ticket").toString().toStdString();
    payload = fx.value("payload").toString().toStdString();
    fields = fieldsFrom(fx.value("fields").toObject());
    keys = loadTicketTestKeys(kVectors);
  }
};

const Vectors& v() {
  static const Vectors vectors;
  return vectors;
}

Bytes sign(const Bytes& seed, const std::string& label, const Bytes& signedBytes) {
  unsigned char pub[32], secret[64];
  crypto_sign_seed_keypair(pub, secret, seed.data());
  Bytes message(label.begin(), label.end());
  message.insert(message.end(), signedBytes.begin(), signedBytes.end());
  Bytes sig(64);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret);
  return sig;
}

void putBigEndian(Bytes& b, std::size_t at, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) b[at + i] = static_cast<unsigned char>(value & 0xFF);
}

// A certificate for the test ticket key, signed by the test root.
Bytes certFor(std::uint64_t epoch, std::uint64_t notAfter, std::uint64_t minEpoch) {
  Bytes c(v().ticketPub);
  c.resize(56);
  putBigEndian(c, 32, epoch);
  putBigEndian(c, 40, notAfter);
  putBigEndian(c, 48, minEpoch);
  const Bytes sig = sign(v().rootSeed, TW_TICKET_CERT_LABEL, c);
  c.insert(c.end(), sig.begin(), sig.end());
  return c;
}

std::string ticketB64(const Bytes& b) { return encodeBase64Url(b.data(), b.size()); }
std::string ticketB64(const std::string& s) { return ticketB64(Bytes(s.begin(), s.end())); }

// A ticket over any payload text, validly signed by the test ticket key.
std::string mintRaw(const std::string& payload, const Bytes& cert) {
  return "twt1." + ticketB64(cert) + "." + ticketB64(payload) + "." +
         ticketB64(sign(v().ticketSeed, TW_TICKET_PAYLOAD_LABEL, Bytes(payload.begin(), payload.end())));
}
std::string mintRaw(const std::string& payload) { return mintRaw(payload, v().cert); }

// The text with its first piece `from` replaced (the vector payload by default).
std::string edited(std::string p, const std::string& from, const std::string& to) {
  const std::size_t at = p.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) p.replace(at, from.size(), to);
  return p;
}
std::string payloadWith(const std::string& from, const std::string& to) { return edited(v().payload, from, to); }

std::vector<std::string> segments(const std::string& t) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = t.find('.', from);
    out.push_back(t.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) return out;
    from = dot + 1;
  }
}

std::string joinSegments(const std::vector<std::string>& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? "." : "") + s[i];
  return out;
}

// The vector ticket with segment i replaced.
std::string withSegment(int i, const std::string& text) {
  std::vector<std::string> s = segments(v().ticket);
  s[static_cast<std::size_t>(i)] = text;
  return joinSegments(s);
}

// The record that the vector ticket was fitted onto.
PrintJobRecord fittedRecord(const std::string& ticket) {
  PrintJobRecord r = phoneRecord(QString::fromStdString(v().context.token), 12);
  EXPECT_EQ(applyPaidVerdict(r, verdictFor(ticket, v().context)).outcome, PaidFitOutcome::Fitted);
  return r;
}

TicketError reverify(const PrintJobRecord& r) {
  return reverifyStoredTicket(r, QString::fromStdString(v().context.digest), v().context.shopcode, v().root.data());
}

// Distinct tickets that fit the same record: only "iat" differs.
std::vector<std::string> distinctTickets(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    PrintTicket f = v().fields;
    f.iat += 1 + i;
    out.push_back(mintTestTicket(f, v().keys));
    EXPECT_FALSE(out.back().empty());
  }
  return out;
}

std::string python() { return "/usr/bin/python3"; }
std::string generator() { return std::string(TW_SOURCE_DIR) + "/tests/data/ticket_vectors.py"; }

}  // namespace

// --- The self-test ---------------------------------------------------------------

TEST(PrintTicketSelfTest, EveryVectorAndRuleHoldsAndTheStoredFloorStays) {
  {
    QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
    s.setValue(QStringLiteral("ticket/epochFloor"), 9);
  }
  tw_test::LogCapture log;
  EXPECT_EQ(runPrintTicketSelfTest(kVectors), 0);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[PrintTicketSelfTest]"), 0);
  EXPECT_GT(log.countPrefix(Logger::INFO, "[PrintTicketSelfTest] PASS "), 90);
  EXPECT_TRUE(log.has(Logger::INFO, "[PrintTicketSelfTest] every print-ticket vector and rule holds"));
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[PrintTicketSelfTest] first verification ~"), 1);
  EXPECT_EQ(ticketEpochFloor(), 9u);
  EXPECT_EQ(log.count("[Ticket] ticket key epoch floor raised"), 0);
}

TEST(PrintTicketSelfTest, AMissingFixtureIsOneFailedRuleWithoutSummary) {
  tw_test::LogCapture log;
  EXPECT_EQ(runPrintTicketSelfTest(QStringLiteral("/nonexistent/print_ticket_vectors.json")), 1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[PrintTicketSelfTest] FAILED: the embedded fixture "
                                                  "/nonexistent/print_ticket_vectors.json is missing (resources not "
                                                  "compiled into this build?)"});
}

TEST(PrintTicketSelfTest, TwelveNegativeVectorsFailTheCountRule) {
  QJsonObject fx = v().fx;
  QJsonArray negative = fx.value("negative").toArray();
  negative.removeLast();
  fx.insert("negative", negative);
  const std::string path = tw_test::makeTempDir("vectors") + "/twelve.json";
  ASSERT_TRUE(tw_test::writeFile(path, QJsonDocument(fx).toJson().toStdString()));
  tw_test::LogCapture log;
  EXPECT_EQ(runPrintTicketSelfTest(QString::fromStdString(path)), 1);
  EXPECT_TRUE(log.has(Logger::ERROR, "[PrintTicketSelfTest] FAILED: all 13 negative vectors were asserted (found 12)"));
  EXPECT_TRUE(log.has(Logger::ERROR, "[PrintTicketSelfTest] 1 check(s) FAILED"));
}

TEST(PrintTicketSelfTest, TheNodesSelfTestRunLogsTheSummary) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("[PrintTicketSelfTest] every print-ticket vector and rule holds"), std::string::npos);
  EXPECT_EQ(log.find("[PrintTicketSelfTest] FAILED"), std::string::npos);
  EXPECT_NE(log.find("[SelfTest] total failed rules: "), std::string::npos);
}

// --- Vectors made apart from the node ---------------------------------------------------

TEST(PrintTicketVectors, TheGeneratorRewritesTheCommittedFileByteForByte) {
  const tw_test::RunResult r = tw_test::runProgram(python(), {generator(), "fixture"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, tw_test::readFile(std::string(TW_SOURCE_DIR) + "/fixtures/print_ticket_vectors.json"));
}

TEST(PrintTicketVectors, TheNodeMintsTheVectorTicketAndPythonVerifiesTheNodesTickets) {
  ASSERT_TRUE(v().keys.loaded);
  EXPECT_EQ(v().ticket.size(), 695u);
  EXPECT_EQ(mintTestTicket(v().fields, v().keys), v().ticket);
  EXPECT_EQ(ticketCode(v().ticket), v().fx.value("checkCode").toString().toStdString());

  PrintTicket f = v().fields;
  f.col = "color";
  f.oday = "2028-02-29";
  f.oseq = 1000000;
  f.sel = "2,4-12";
  f.pg = 10;
  const std::string ours = mintTestTicket(f, v().keys);
  ASSERT_FALSE(ours.empty());
  const std::string rootHex = v().fx.value("rootPublicKeyHex").toString().toStdString();
  tw_test::RunResult r = tw_test::runProgram(python(), {generator(), "verify", rootHex, ours});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, canonicalTicketPayload(f) + "\n");
  // Python refuses what the node refuses: a changed signature, another root.
  std::string bent = ours;
  bent[bent.rfind('.') + 3] = bent[bent.rfind('.') + 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(tw_test::runProgram(python(), {generator(), "verify", rootHex, bent}).exitCode, 1);
  EXPECT_EQ(tw_test::runProgram(python(), {generator(), "verify", std::string(64, '1'), ours}).exitCode, 1);
}

// --- First verification ------------------------------------------------------------------

TEST(PrintTicketVerify, FirstVerificationTable) {
  const std::string& t = v().ticket;
  const std::uint64_t two53 = 9007199254740992ULL;
  const std::string sig = segments(t)[3];
  Bytes shortCert(v().cert.begin(), v().cert.end() - 1), longCert(v().cert);
  longCert.push_back(0);
  Bytes sigBytes;
  ASSERT_TRUE(decodeBase64Url(sig, &sigBytes));
  Bytes shortSig(sigBytes.begin(), sigBytes.end() - 1), longSig(sigBytes);
  longSig.push_back(0);
  std::string padded = t;
  padded.resize(2048, 'A');
  std::string over = padded + "A";
  std::string blank = withSegment(2, segments(t)[2].substr(0, 10) + " " + segments(t)[2].substr(10));
  std::string plus = t, slash = t;
  plus[t.find('-')] = '+';
  slash[t.find('_')] = '/';

  Bytes unsignedBigEpoch(v().cert);
  putBigEndian(unsignedBigEpoch, 32, two53);  // the root signature no longer holds either

  // The largest epoch accepted, with a payload whose kid says the same.
  const std::string maxKid = payloadWith("\"kid\":1", "\"kid\":" + std::to_string(two53 - 1));
  struct Case {
    const char* what;
    std::string text;
    TicketError expect;
  } cases[] = {
      {"the vector ticket", t, TicketError::None},
      {"2048 characters are read", padded, TicketError::BadFormat},
      {"2049 characters", over, TicketError::Missing},
      {"empty", "", TicketError::Missing},
      {"a fifth segment", t + ".AA", TicketError::BadFormat},
      {"three segments", t.substr(0, t.rfind('.')), TicketError::BadFormat},
      {"twt2", "twt2" + t.substr(4), TicketError::BadFormat},
      {"padding", withSegment(1, segments(t)[1] + "="), TicketError::BadFormat},
      {"\"+\" in a segment", plus, TicketError::BadFormat},
      {"\"/\" in a segment", slash, TicketError::BadFormat},
      {"a blank in a segment", blank, TicketError::BadFormat},
      {"certificate of 119 bytes", withSegment(1, ticketB64(shortCert)), TicketError::BadFormat},
      {"certificate of 121 bytes", withSegment(1, ticketB64(longCert)), TicketError::BadFormat},
      {"signature of 63 bytes", withSegment(3, ticketB64(shortSig)), TicketError::BadFormat},
      {"signature of 65 bytes", withSegment(3, ticketB64(longSig)), TicketError::BadFormat},
      {"empty payload", withSegment(2, ""), TicketError::BadFormat},
      {"payload of 1025 bytes", mintRaw(v().payload + std::string(1025 - v().payload.size(), ' ')),
       TicketError::BadFormat},
      {"payload byte 0x7F", mintRaw(payloadWith("shop123", "shop\x7f" "23")), TicketError::BadFormat},
      {"payload tab", mintRaw(payloadWith(",\"cp\"", ",\t\"cp\"")), TicketError::BadFormat},
      {"epoch 2^53", mintRaw(v().payload, certFor(two53, 1830297600, 1)), TicketError::BadFormat},
      {"notAfter 2^53", mintRaw(v().payload, certFor(1, two53, 1)), TicketError::BadFormat},
      {"minEpoch 2^53", mintRaw(v().payload, certFor(1, 1830297600, two53)), TicketError::BadFormat},
      {"epoch 2^53 - 1 is read", mintRaw(maxKid, certFor(two53 - 1, 1830297600, 1)), TicketError::None},
      {"space after the first comma", mintRaw(payloadWith(",", ", ")), TicketError::BadFormat},
      {"a key given twice", mintRaw(payloadWith("{\"amt\":", "{\"amt\":[1],\"amt\":")), TicketError::BadFormat},
      {"sel 9-10,1-3,5", mintRaw(payloadWith("1-3,5,9-10", "9-10,1-3,5")), TicketError::BadFormat},
      {"oseq alone", mintRaw(payloadWith("\"oday\":\"2026-09-28\",", "")), TicketError::BadFormat},
      {"oday alone", mintRaw(payloadWith(",\"oseq\":7", "")), TicketError::BadFormat},
      {"neither oday nor oseq", mintRaw(edited(payloadWith("\"oday\":\"2026-09-28\",", ""), ",\"oseq\":7", "")),
       TicketError::None},
      {"oday 2026-02-30", mintRaw(payloadWith("2026-09-28", "2026-02-30")), TicketError::BadFormat},
      {"oday with a one-digit month", mintRaw(payloadWith("2026-09-28", "2026-9-28")), TicketError::BadFormat},
      {"oday with slashes", mintRaw(payloadWith("2026-09-28", "2026/09/28")), TicketError::BadFormat},
      {"oday 2028-02-29", mintRaw(payloadWith("2026-09-28", "2028-02-29")), TicketError::None},
      {"cp 0", mintRaw(payloadWith("\"cp\":2", "\"cp\":0")), TicketError::BadFormat},
      {"cp 101", mintRaw(payloadWith("\"cp\":2", "\"cp\":101")), TicketError::BadFormat},
      {"cp 4294967298 (held at the cap, not wrapped)", mintRaw(payloadWith("\"cp\":2", "\"cp\":4294967298")),
       TicketError::BadFormat},
      {"cp \"2\"", mintRaw(payloadWith("\"cp\":2", "\"cp\":\"2\"")), TicketError::BadFormat},
      {"dp 1001", mintRaw(payloadWith("\"dp\":12", "\"dp\":1001")), TicketError::BadFormat},
      {"v 2", mintRaw(payloadWith("\"v\":1", "\"v\":2")), TicketError::BadFormat},
      {"mode Live", mintRaw(payloadWith("\"test\"", "\"Live\"")), TicketError::BadFormat},
      {"col colour", mintRaw(payloadWith("\"bw\"", "\"colour\"")), TicketError::BadFormat},
      {"upper-case dg", mintRaw(payloadWith("\"dg\":\"b6", "\"dg\":\"B6")), TicketError::BadFormat},
      {"amt 1000001", mintRaw(payloadWith("\"amt\":2400", "\"amt\":1000001")), TicketError::BadFormat},
      {"amt 2400.0", mintRaw(payloadWith("\"amt\":2400", "\"amt\":2400.0")), TicketError::BadFormat},
      {"pg 5 with 1-3,5,9-10", mintRaw(payloadWith("\"pg\":6", "\"pg\":5")), TicketError::BadFormat},
      {"a duplicated key", mintRaw(payloadWith("\"cp\":2,", "\"cp\":2,\"cp\":2,")), TicketError::BadFormat},
      {"an escaped character", mintRaw(payloadWith("shop123", "shop\\u0031\\u00323")), TicketError::BadFormat},
      {"kid 2 under an epoch-1 certificate", mintRaw(payloadWith("\"kid\":1", "\"kid\":2")), TicketError::BadFormat},
      // The order of the checks.
      {"a kept signature over a malformed payload", withSegment(2, ticketB64(payloadWith(",\"cp\"", ",\t\"cp\""))),
       TicketError::BadSignature},
      {"the epoch bound before the root", withSegment(1, ticketB64(unsignedBigEpoch)), TicketError::BadFormat},
  };
  for (const Case& c : cases) {
    PrintTicket out;
    out.cp = -7;
    const TicketError e = verifyTicketFirst(c.text, v().context, &out);
    EXPECT_EQ(ticketErrorName(e), std::string(ticketErrorName(c.expect))) << c.what;
    EXPECT_EQ(out.cp == -7, c.expect != TicketError::None) << c.what;
  }
}

TEST(PrintTicketVerify, ContextMismatchesClockAndFloor) {
  struct Case {
    const char* what;
    void (*edit)(TicketContext&);
    TicketError expect;
  } cases[] = {
      {"another outlet", [](TicketContext& c) { c.shopcode = "shop124"; }, TicketError::WrongShop},
      {"another job", [](TicketContext& c) { c.token = "#TRK-0000000000"; }, TicketError::WrongToken},
      {"other bytes", [](TicketContext& c) { c.digest = std::string(64, '0'); }, TicketError::WrongDigest},
      {"another claim", [](TicketContext& c) { c.nonce = std::string(32, 'a'); }, TicketError::WrongNonce},
      {"another amount", [](TicketContext& c) { c.amountPaise = 2500; }, TicketError::WrongAmount},
      {"one second past notAfter", [](TicketContext& c) { c.nowUnix = 1830297601; }, TicketError::CertExpired},
      {"exactly notAfter", [](TicketContext& c) { c.nowUnix = 1830297600; }, TicketError::None},
      {"floor above the epoch", [](TicketContext& c) { c.epochFloor = 2; }, TicketError::KeyRevoked},
      {"floor at the epoch", [](TicketContext& c) { c.epochFloor = 1; }, TicketError::None},
      {"no root key", [](TicketContext& c) { c.rootPublicKey = nullptr; }, TicketError::BadCert},
      {"the production root", [](TicketContext& c) { c.rootPublicKey = productionTicketRootKey(); },
       TicketError::BadCert},
  };
  for (const Case& c : cases) {
    TicketContext context = v().context;
    c.edit(context);
    PrintTicket out;
    out.cp = -7;
    EXPECT_EQ(ticketErrorName(verifyTicketFirst(v().ticket, context, &out)), std::string(ticketErrorName(c.expect)))
        << c.what;
    EXPECT_EQ(out.cp == -7, c.expect != TicketError::None) << c.what;
  }
  PrintTicket out;
  ASSERT_EQ(verifyTicketFirst(v().ticket, v().context, &out), TicketError::None);
  EXPECT_EQ(std::memcmp(out.ticketPublicKey.data(), v().ticketPub.data(), 32), 0);
  EXPECT_EQ(out.epoch, 1u);
  EXPECT_EQ(out.notAfter, 1830297600u);
  EXPECT_EQ(out.pages, (std::vector<int>{1, 2, 3, 5, 9, 10}));
  EXPECT_EQ(canonicalTicketPayload(out), v().payload);
}

// --- The signature memo ----------------------------------------------------------------------

TEST(PrintTicketMemo, SeenTicketsRunNoCheckUnseenOnesTwoOnce) {
  const PrintJobRecord r = fittedRecord(v().ticket);  // a first verification: memoised
  std::uint64_t before = ticketSignatureChecksForTest();
  EXPECT_EQ(reverify(r), TicketError::None);
  EXPECT_EQ(ticketSignatureChecksForTest() - before, 0u);
  forgetVerifiedTicketSignaturesForTest();
  before = ticketSignatureChecksForTest();
  EXPECT_EQ(reverify(r), TicketError::None);
  EXPECT_EQ(ticketSignatureChecksForTest() - before, 2u);
  before = ticketSignatureChecksForTest();
  EXPECT_EQ(reverify(r), TicketError::None);
  EXPECT_EQ(ticketSignatureChecksForTest() - before, 0u);
  // A first verification never reads the memo.
  before = ticketSignatureChecksForTest();
  EXPECT_EQ(verifyTicketFirst(v().ticket, v().context, nullptr), TicketError::None);
  EXPECT_EQ(ticketSignatureChecksForTest() - before, 2u);
  // The same text under another root is another entry.
  const Bytes otherRoot(32, 0x5A);
  before = ticketSignatureChecksForTest();
  EXPECT_EQ(reverifyStoredTicket(r, QString::fromStdString(v().context.digest), v().context.shopcode,
                                 otherRoot.data()),
            TicketError::BadCert);
  EXPECT_EQ(ticketSignatureChecksForTest() - before, 1u);
}

TEST(PrintTicketMemo, The257thTicketPushesOutTheOldest) {
  forgetVerifiedTicketSignaturesForTest();
  const std::vector<std::string> tickets = distinctTickets(257);
  PrintJobRecord r = fittedRecord(tickets[0]);
  for (std::size_t i = 1; i < tickets.size(); ++i) ASSERT_EQ(verifyTicketFirst(tickets[i], v().context, nullptr), TicketError::None);
  EXPECT_EQ(ticketSignatureMemoSizeForTest(), 256u);
  auto checksFor = [&r](const std::string& t) {
    r.ticket = QString::fromStdString(t);
    const std::uint64_t before = ticketSignatureChecksForTest();
    EXPECT_EQ(reverify(r), TicketError::None);
    return ticketSignatureChecksForTest() - before;
  };
  EXPECT_EQ(checksFor(tickets[256]), 0u);
  EXPECT_EQ(checksFor(tickets[1]), 0u);
  EXPECT_EQ(checksFor(tickets[0]), 2u);  // pushed out, checked again and memoised
  EXPECT_EQ(checksFor(tickets[0]), 0u);
  EXPECT_EQ(ticketSignatureMemoSizeForTest(), 256u);
}

TEST(PrintTicketMemo, EightThreadsVerifyingAtOnce) {
  forgetVerifiedTicketSignaturesForTest();
  const std::vector<std::string> tickets = distinctTickets(300);
  PrintJobRecord base = fittedRecord(v().ticket);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      PrintJobRecord r = base;
      for (std::size_t k = 0; k < tickets.size(); ++k) {
        const std::string& text = tickets[(k * 8 + t) % tickets.size()];
        if (verifyTicketFirst(text, v().context, nullptr) != TicketError::None) ++refused;
        r.ticket = QString::fromStdString(text);
        if (reverify(r) != TicketError::None) ++refused;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ticketSignatureMemoSizeForTest(), 256u);
}

// --- The epoch floor --------------------------------------------------------------------------

TEST(PrintTicketFloor, OnlyRisesIsStoredAtOnceAndLoggedOnce) {
  EXPECT_EQ(ticketEpochFloor(), 0u);
  {
    QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
    s.setValue(QStringLiteral("ticket/epochFloor"), 5);
  }
  tw_test::LogCapture log;
  adoptTicketEpochFloor(3);
  EXPECT_EQ(ticketEpochFloor(), 5u);
  adoptTicketEpochFloor(5);
  adoptTicketEpochFloor(7);
  adoptTicketEpochFloor(7);
  EXPECT_EQ(ticketEpochFloor(), 7u);
  EXPECT_EQ(QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).value("ticket/epochFloor").toULongLong(), 7u);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"[Ticket] ticket key epoch floor raised from 5 to 7 (older keys are now refused)"});
  EXPECT_EQ(ticketFloorAfter(5, 3), 5u);
  EXPECT_EQ(ticketFloorAfter(5, 7), 7u);
  // From then on an epoch-1 key is refused at payment, not before printing.
  TicketContext context = v().context;
  context.epochFloor = ticketEpochFloor();
  EXPECT_EQ(verifyTicketFirst(v().ticket, context, nullptr), TicketError::KeyRevoked);
  EXPECT_EQ(reverify(fittedRecord(v().ticket)), TicketError::None);
}

// --- Text form, selections and words ------------------------------------------------------------

TEST(PrintTicketText, CodecWordsAndCode) {
  Bytes out{9, 9};
  EXPECT_TRUE(decodeBase64Url("Kg", &out));
  EXPECT_EQ(out, Bytes{0x2A});
  for (const char* bad : {"Kh", "K", "A"}) {
    Bytes keep{9, 9};
    EXPECT_FALSE(decodeBase64Url(bad, &keep)) << bad;
    EXPECT_EQ(keep, (Bytes{9, 9})) << bad;
  }
  EXPECT_TRUE(decodeBase64Url("", &out));
  EXPECT_TRUE(out.empty());

  const char* words[] = {"none",         "missing",     "bad_format",   "bad_cert",           "cert_expired",
                         "key_revoked",  "bad_signature", "wrong_shop", "wrong_token",        "wrong_digest",
                         "wrong_nonce",  "wrong_amount", "page_count_mismatch", "page_out_of_range",
                         "colour_unsupported", "duplex_unsupported", "spec_changed"};
  for (int i = 0; i <= 16; ++i) EXPECT_STREQ(ticketErrorName(static_cast<TicketError>(i)), words[i]) << i;
  EXPECT_STREQ(ticketErrorName(static_cast<TicketError>(17)), "missing");
  EXPECT_STREQ(ticketErrorName(static_cast<TicketError>(-1)), "missing");

  for (const std::string& text : {std::string(), std::string("x"), v().ticket}) {
    const std::string code = ticketCode(text);
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << code;
  }
  // As the independent generator writes it.
  EXPECT_EQ(ticketCode(""), "4OYMIQUY");
}

TEST(PrintTicketText, SelectionsReadAndWriteOneForm) {
  struct Case {
    const char* text;
    int docPages;
    std::vector<int> pages;  // empty = refused
  } cases[] = {
      {"1-3,5,9-10", 12, {1, 2, 3, 5, 9, 10}}, {"7", 12, {7}}, {"1-12", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"3-1", 12, {}},  {"3-3", 12, {}},   {"1-3,4", 12, {}}, {"1-3,2-5", 12, {}}, {"05", 12, {}}, {"1,1", 12, {}},
      {"0", 12, {}},    {"1-13", 12, {}},  {"", 12, {}},      {"1,,3", 12, {}},    {"1,", 12, {}},  {",1", 12, {}},
      {" 1", 12, {}},   {"+1", 12, {}},    {"1-2-3", 12, {}}, {"-3", 12, {}},      {"3-", 12, {}},  {"2,1", 12, {}},
      {"1", 0, {}},     {"1", 1001, {}},   {"1000", 1000, {1000}}, {"10000", 1000, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> pages{-1};
    const bool ok = parseTicketSelection(c.text, c.docPages, &pages);
    EXPECT_EQ(ok, !c.pages.empty()) << c.text << " of " << c.docPages;
    EXPECT_EQ(pages, c.pages.empty() ? std::vector<int>{-1} : c.pages) << c.text;
  }
  // Odd pages up to 281, then one more page: 512 characters are read, 513 are not.
  std::string text;
  for (int p = 1; p <= 281; p += 2) text += (text.empty() ? "" : ",") + std::to_string(p);
  ASSERT_EQ(text.size(), 508u);
  EXPECT_TRUE(parseTicketSelection(text + ",999", 1000, nullptr));
  EXPECT_EQ((text + ",999").size(), 512u);
  EXPECT_FALSE(parseTicketSelection(text + ",1000", 1000, nullptr));
  std::vector<int> many;
  for (int p = 1; p <= 281; p += 2) many.push_back(p);
  many.push_back(999);
  EXPECT_EQ(canonicalTicketSelection(many, false, 1000), text + ",999");
  many.back() = 1000;
  EXPECT_EQ(canonicalTicketSelection(many, false, 1000), "");  // never cut short

  EXPECT_EQ(canonicalTicketSelection({3, 1, 2, 2}, false, 12), "1-3");
  EXPECT_EQ(canonicalTicketSelection({}, true, 40), "1-40");
  EXPECT_EQ(canonicalTicketSelection({}, true, 1), "1");
  EXPECT_EQ(canonicalTicketSelection({}, true, 0), "");
  EXPECT_EQ(canonicalTicketSelection({13}, false, 12), "");
  EXPECT_EQ(canonicalTicketSelection({}, false, 12), "");
  EXPECT_EQ(explicitPageRanges({10, 9, 0, -2, 9}), "9-10");
  EXPECT_EQ(explicitPageRanges({0, -1}), "");
}

TEST(PrintTicketText, SpecLineReprintRuleAndRecordMatch) {
  PrintJobRecord r = phoneRecord(QStringLiteral("#TRK-1"), 12);
  EXPECT_EQ(verifiedSpecLine(r), QString());
  r.ticketCode = QStringLiteral("ABCDEFGH");
  r.selectedPages = {1, 2, 3, 5, 9, 10};
  r.selectedPagesStr = QStringLiteral("1, 2, 3, 5, 9, 10");
  r.copies = 2;
  r.colorMode = QStringLiteral("Black & White");
  r.duplexMode = QStringLiteral("Double");
  EXPECT_EQ(verifiedSpecLine(r).toStdString(),
            "6 pages \xC2\xB7 2 copies \xC2\xB7 black & white \xC2\xB7 both sides \xC2\xB7 verified");
  r.selectedPages = {4};
  r.selectedPagesStr = QStringLiteral("4");
  r.copies = 1;
  r.colorMode = QStringLiteral("Color");
  r.duplexMode = QStringLiteral("Single");
  EXPECT_EQ(verifiedSpecLine(r).toStdString(), "1 page \xC2\xB7 1 copy \xC2\xB7 colour \xC2\xB7 one side \xC2\xB7 verified");

  PrintJobRecord cash = phoneRecord(QStringLiteral("#TRK-1"), 3);
  EXPECT_TRUE(manualReprintAllowed(cash));
  cash.paidPaise = 2400;
  EXPECT_FALSE(manualReprintAllowed(cash));
  cash.paidPaise = 0;
  cash.ticket = QStringLiteral("twt1.x");
  EXPECT_FALSE(manualReprintAllowed(cash));

  PrintTicket t;
  ASSERT_EQ(verifyTicketFirst(v().ticket, v().context, &t), TicketError::None);
  const PrintJobRecord fitted = fittedRecord(v().ticket);
  EXPECT_TRUE(ticketSpecMatchesRecord(t, fitted));
  PrintJobRecord odd = fitted;
  odd.colorMode = QStringLiteral("Grey");  // black and white is exactly "Black & White"
  EXPECT_FALSE(ticketSpecMatchesRecord(t, odd));
  odd = fitted;
  odd.duplexMode = QStringLiteral("double");
  EXPECT_FALSE(ticketSpecMatchesRecord(t, odd));
  odd = fitted;
  odd.selectedPages = {1, 2, 3, 5, 10, 9};  // same pages, another order
  EXPECT_FALSE(ticketSpecMatchesRecord(t, odd));
}
