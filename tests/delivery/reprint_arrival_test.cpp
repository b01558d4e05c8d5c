// The header members that make an upload a free reprint; reprint uploads and
// reprint requests as they enter the node.
#include <gtest/gtest.h>

#include <string>

#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/node_events.h"
#include "delivery/transfer_state.h"
#include "jobs/job_recovery.h"
#include "jobs/jobs_db.h"
#include "support/log_capture.h"
#include "support/recording_window.h"
#include "support/upload_node.h"

namespace {

// The pages are pasted in without escaping, so a raw control character or a quote in them would
// change the JSON itself.
std::string pagesHeader(const std::string& pages) {
  return "{\"freeReprint\":true,\"reprintPages\":\"" + pages + "\"}";
}

TEST(ReprintHeaderFields, OnlyTheTopLevelLiteralTrueOfAnObjectCounts) {
  std::string e256;
  // Two bytes per character tell a byte limit from a character limit: 256 of them fill the 512
  // bytes exactly, and one more "1" makes 513 bytes but only 257 characters.
  for (int i = 0; i < 256; ++i) e256 += "\xC3\xA9";  // 512 bytes, 256 characters
  struct Case {
    std::string header;
    bool reprint;
    std::string pages;
  };
  // Two kinds of bad input differ here. Pages that are too long or not a string are read as empty
  // and the upload stays a reprint; a flag that is not literally true, or a header that is cut
  // short, not an object or refused by the reader, makes it no reprint.
  const Case cases[] = {
      {R"({"freeReprint":true,"reprintPages":"1-3,5","printSettings":{"freeReprint":false,"reprintPages":"9"}})", true,
       "1-3,5"},
      {R"({"printSettings":{"freeReprint":false},"freeReprint":true})", true, ""},
      {R"({"printSettings":{"freeReprint":true,"reprintPages":"2"}})", false, ""},
      {R"({"freeReprint":"true","reprintPages":"2"})", false, ""},
      {R"({"freeReprint":1})", false, ""},
      {R"({"freeReprint":true,"reprintPages":"1-3)", false, ""},
      {R"([{"freeReprint":true}])", false, ""},
      {R"({"freeReprint":true,"reprintPages":4})", true, ""},
      {pagesHeader(std::string(512, '1')), true, std::string(512, '1')},
      {pagesHeader(std::string(513, '1')), true, ""},
      {pagesHeader(e256), true, e256},
      {pagesHeader(e256 + "1"), true, ""},
      {"", false, ""},
      // The strict reader's refusals read as no reprint at all.
      {R"({"freeReprint":false,"freeReprint":true})", false, ""},
      {R"({"freeReprint":true,"reprintPages":"1","reprintPages":"2-9"})", false, ""},
      {"{\"" + std::string(1, '\0') + "a\":[1],\"" + std::string(1, '\0') + "b\":2,\"freeReprint\":true}", false, ""},
      {"{\"freeReprint\":true,\"reprintPages\":\"1\t2\"}", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 80));
    TransferState t;
    // Both fields start with leftovers, so a reader that returned early without resetting them
    // would fail the cases that expect false or empty pages.
    t.freeReprint = true;
    t.reprintPages = "stale";
    readReprintHeaderFields(c.header, &t);
    EXPECT_EQ(t.freeReprint, c.reprint);
    EXPECT_EQ(t.reprintPages, c.pages);
  }
  // A null target must be tolerated; the check is that the call returns.
  readReprintHeaderFields(pagesHeader("1"), nullptr);
}

}  // namespace

// Reprint uploads through the delivery path and reprint requests through the
// signalling dispatcher, on a serving node whose messages are collected.

namespace tw_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Both secrets have 32 characters. The upload table also tries the first with one character cut
// off, and those 31 are not accepted as proof.
const std::string kSecretA = "0f350fa8b87de1acbbe2f137352116a0";
const std::string kSecretB = "a165cb8f39d5adc3adbaed3f9c7576b2";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string digestOf(const Bytes& b) {
  return documentSha256Hex(QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())));
}
// Goes the same way as a real job: secret to proof, proof to the binding that the control book
// holds.
std::string bindingOf(const std::string& secret) { return jobControlBinding(jobControlAuth(secret)); }
// The check depends on both the secret and the document's digest, so a change in either one gives
// a different value.
std::string checkOf(const std::string& secret, const Bytes& doc) {
  return reprintDocCheck(intakeDigest(secret, digestOf(doc)));
}

// The reprint side of the window: what it was asked, and the copies it keeps.
class ReprintWindow : public RecordingWindow {
 public:
  struct Reprint {
    std::string token, pages, docCheck;
    Bytes bytes;
    // All four members must match, so a reprint with the right token but other bytes, pages or
    // check does not pass.
    bool operator==(const Reprint& o) const {
      return token == o.token && pages == o.pages && docCheck == o.docCheck && bytes == o.bytes;
    }
  };
  std::vector<Reprint> reprints;
  // Token to the copy's bytes and its document check.
  std::map<std::string, std::pair<Bytes, std::string>> kept;
  // Chooses the route the window offers. When false, the node has to look up the copy and then
  // hand it back through notifyReprintRequested; when true, a single call does both.
  bool oneStep = false;
  int lookups = 0;
  int oneStepCalls = 0;

  void notifyReprintRequested(const std::string& token, const std::string& pages, const Bytes& bytes,
                              const std::string& docCheck) override {
    reprints.push_back({token, pages, docCheck, bytes});
  }
  // Counts the lookup even when nothing is found, and leaves both outputs untouched in that case.
  bool retainedCopyFor(const std::string& token, Bytes* bytes, std::string* docCheck) override {
    ++lookups;
    auto it = kept.find(token);
    if (it == kept.end()) return false;
    *bytes = it->second.first;
    *docCheck = it->second.second;
    return true;
  }
  // The call is counted only when the route is offered, so a node that asks and is told NotOffered
  // still shows zero. A handled request is recorded in the same list as the two-step route, which
  // lets one check serve both.
  RetainedReprintResult reprintFromRetainedCopy(const std::string& token, const std::string& pages) override {
    if (!oneStep) return RetainedReprintResult::NotOffered;
    ++oneStepCalls;
    auto it = kept.find(token);
    if (it == kept.end()) return RetainedReprintResult::NoCopyKept;
    reprints.push_back({token, pages, it->second.second, it->second.first});
    return RetainedReprintResult::Handled;
  }
};

class ReprintArrival : public ServedUploadNode {
 protected:
  void SetUp() override {
    ServedUploadNode::SetUp();
    node->setMainWindow(&win);
  }
  void TearDown() override {
    ServedUploadNode::TearDown();
    // The window is a member of this fixture and is destroyed before the inherited members, the
    // node among them, so the node's pointer to it has to be cleared here.
    node->setMainWindow(nullptr);
  }
  std::int64_t receivedPending() {
    for (const HealthCounter& c : node->healthCounters())
      if (std::string(c.name) == "received_pending") return c.value;
    // No counter has that name.
    return -1;
  }
  void text(const std::string& message) { node->handleWebSocketMessage(message, {}, false); }
  // The values go in unescaped, so they must not contain quotes or backslashes.
  std::string request(const std::string& token, const std::string& jobAuth, const std::string& pages) {
    return "{\"type\":\"REPRINT_REQUEST\",\"token\":\"" + token + "\",\"jobAuth\":\"" + jobAuth + "\",\"pages\":\"" +
           pages + "\"}";
  }

  ReprintWindow win;
};

// Each case fills the job's books, passes one upload to acceptDelivery, then compares the messages
// sent, what the window was given, and the books before and after.
TEST_F(ReprintArrival, UploadsAreJudgedBeforeTheWindowHearsOfThem) {
  const Bytes doc = bytesOf("%PDF-1.4\n% the document that printed\n");
  const Bytes other = bytesOf("%PDF-1.4\n% something else\n");
  const std::string d = digestOf(doc);
  // Both means the control binding and the document check; BindingOnly leaves out the check.
  // SavedRecord puts neither into the books directly but saves a printed job that carries both
  // values.
  enum class Books { Both, BindingOnly, None, SavedRecord };
  struct Case {
    const char* token;
    std::string boundWith;  // the secret the job's books hold
    Books books;
    DeliveryState state;
    std::string secret;
    const Bytes* bytes;
    std::string declared;  // "=" for the bytes' own digest
    bool window;
    std::vector<std::string> sent;  // "type" or "type reason-or-refusal", in order
    bool reaches;
  };
  // The results show where an upload stops. Without valid proof or a declared digest nothing is
  // sent; a wrong digest is answered as corrupt, with no DOC_ACK. An upload that passes is
  // acknowledged first, and only then may it be refused for a different document, a missing record
  // or an absent window. A digest in upper case is accepted, and so is a job already delivered.
  const Case cases[] = {
      {"#TRK-RA-PROVED", kSecretA, Books::Both, DeliveryUnknown, kSecretA, &doc, "=", true, {"DOC_ACK"}, true},
      {"#TRK-RA-DONE", kSecretA, Books::Both, DeliveryDone, kSecretA, &doc, "=", true, {"DOC_ACK"}, true},
      {"#TRK-RA-OTHER", kSecretB, Books::Both, DeliveryUnknown, kSecretA, &doc, "=", true, {}, false},
      {"#TRK-RA-MISMATCH", kSecretA, Books::Both, DeliveryUnknown, kSecretA, &other, "=", true,
       {"DOC_ACK", "REPRINT_STATE document_mismatch"}, false},
      {"#TRK-RA-NOREC", kSecretA, Books::BindingOnly, DeliveryUnknown, kSecretA, &doc, "=", true,
       {"DOC_ACK", "REPRINT_STATE no_record"}, false},
      {"#TRK-RA-SAVED", kSecretA, Books::SavedRecord, DeliveryUnknown, kSecretA, &doc, "=", true, {"DOC_ACK"}, true},
      {"#TRK-RA-NOBOOK", kSecretA, Books::None, DeliveryUnknown, kSecretA, &doc, "=", true, {}, false},
      {"#TRK-RA-CORRUPT", kSecretA, Books::Both, DeliveryUnknown, kSecretA, &doc, std::string(64, 'f'), true,
       {"DELIVERY_FAILED corrupt"}, false},
      {"#TRK-RA-UPPER", kSecretA, Books::Both, DeliveryUnknown, kSecretA, &doc, QString::fromStdString(d).toUpper().toStdString(),
       true, {"DOC_ACK"}, true},
      {"#TRK-RA-NOSECRET", kSecretA, Books::Both, DeliveryUnknown, "", &doc, "=", true, {}, false},
      {"#TRK-RA-SHORTSECRET", kSecretA, Books::Both, DeliveryUnknown, kSecretA.substr(1), &doc, "=", true, {}, false},
      {"#TRK-RA-NODIGEST", kSecretA, Books::Both, DeliveryUnknown, kSecretA, &doc, "", true, {}, false},
      {"#TRK-RA-NOWINDOW", kSecretA, Books::Both, DeliveryUnknown, kSecretA, &doc, "=", false,
       {"DOC_ACK", "REPRINT_STATE busy"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string token = c.token;
    if (c.books == Books::Both || c.books == Books::BindingOnly) jobControlBook().bind(token, bindingOf(c.boundWith));
    if (c.books == Books::Both) jobDocCheckBook().bind(token, checkOf(c.boundWith, doc));
    if (c.books == Books::SavedRecord) {
      PrintJobRecord saved;
      saved.token = QString::fromStdString(token);
      saved.status = QStringLiteral("PRINTED");
      saved.controlHash = QString::fromStdString(bindingOf(c.boundWith));
      saved.docCheck = QString::fromStdString(checkOf(c.boundWith, doc));
      saveJob(saved);
    }
    // An unknown state is not written, because a token that was never set already reads as
    // DeliveryUnknown.
    if (c.state != DeliveryUnknown) NodeTestAccess::deliveryBook(*node).set(token, c.state);
    // Taken after the books are filled and before the upload, so a difference later can only come
    // from the upload.
    const std::string bindingBefore = jobControlBook().get(token);
    const std::string checkBefore = jobDocCheckBook().get(token);
    const std::int64_t pendingBefore = receivedPending();
    win.reprints.clear();
    // Set for each case, since the one before may have left the node without a window.
    node->setMainWindow(c.window ? &win : nullptr);

    TransferState t;
    t.token = token;
    t.fileName = "x.pdf";
    t.jobSecret = c.secret;
    t.buffer = *c.bytes;
    // "=" declares the true digest of whatever bytes are sent, so the mismatch case passes the
    // corruption check and fails only against the job's record. An empty string is kept as it is
    // and declares nothing.
    t.sha256 = c.declared == "=" ? digestOf(*c.bytes) : c.declared;
    t.freeReprint = true;
    t.reprintPages = "1-2";
    node->acceptDelivery(std::move(t));

    // Each message is reduced to its type, plus the refusal or reason where there is one, so a
    // single comparison covers number, kind and order.
    std::vector<std::string> kinds;
    const std::vector<std::string> out = takeSent();
    for (const std::string& m : out) {
      std::string kind = member(m, "type");
      if (kind == "DELIVERY_FAILED") kind += " " + member(m, "refusal");
      if (kind == "REPRINT_STATE") {
        kind += " " + member(m, "reason");
        EXPECT_EQ(member(m, "state"), "refused");
        EXPECT_FALSE(hasMember(m, "requestsLeft"));
        EXPECT_FALSE(hasMember(m, "pages"));
      }
      // The proof is computed from the bytes that arrived, so in the mismatch case it covers the
      // other document and not the one on record.
      if (kind == "DOC_ACK") { EXPECT_EQ(member(m, "proof"), intakeDigest(c.secret, digestOf(*c.bytes))); }
      EXPECT_EQ(member(m, "token"), token);
      kinds.push_back(kind);
    }
    EXPECT_EQ(kinds, c.sent);
    if (c.reaches) {
      // Must stop the test on failure, because the next line reads the first element.
      ASSERT_EQ(win.reprints.size(), 1u);
      // The expected check can use the first secret and document throughout, since each case that
      // reaches the window is built from them.
      EXPECT_TRUE(win.reprints[0] == (ReprintWindow::Reprint{token, "1-2", checkOf(kSecretA, doc), doc}));
    } else {
      EXPECT_TRUE(win.reprints.empty());
    }
    // A reprint must not also arrive as a new file, change the delivery state, count as pending or
    // rewrite the job's books.
    EXPECT_EQ(win.count("notifyFileReceived"), 0);
    EXPECT_EQ(NodeTestAccess::deliveryBook(*node).get(token), c.state);
    EXPECT_EQ(receivedPending(), pendingBefore);
    EXPECT_EQ(jobControlBook().get(token), bindingBefore);
    EXPECT_EQ(jobDocCheckBook().get(token), checkBefore);
  }
  // No reprint records an intake with the service.
  for (const RecordedRequest& r : svc.requests()) EXPECT_NE(r.path, "/api/node/jobs/intake");
}

// The digest is correct and the job has both its records, so the secret is the only thing wrong.
// The phone hears nothing, while the log gets one line from the control check and one from the
// reprint path.
TEST_F(ReprintArrival, AnOutsidersUploadIsOnlyLogged) {
  const Bytes doc = bytesOf("%PDF-1.4\n% outsider\n");
  jobControlBook().bind("#TRK-RA-LOG", bindingOf(kSecretB));
  jobDocCheckBook().bind("#TRK-RA-LOG", checkOf(kSecretB, doc));
  LogCapture log;
  TransferState t;
  t.token = "#TRK-RA-LOG";
  t.jobSecret = kSecretA;
  t.buffer = doc;
  t.sha256 = digestOf(doc);
  t.freeReprint = true;
  node->acceptDelivery(std::move(t));
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(log.count(Logger::WARN, "[Control] refused a customer's free reprint request: proof does not match the job"),
            1);
  EXPECT_EQ(log.count(Logger::WARN, "[Reprint] free reprint request for job " + logRef("#TRK-RA-LOG") +
                                        " refused: not_allowed"),
            1);
}

TEST_F(ReprintArrival, RequestsGoToTheWindowsKeptCopyOrAskForTheDocument) {
  const Bytes copy = bytesOf("%PDF-1.4\n% kept copy\n");
  const std::string token = "#TRK-RQ-1";
  // Bound once for the whole table; the cases differ in the message and in the window's state,
  // which is reset each time.
  jobControlBook().bind(token, bindingOf(kSecretA));
  const std::string auth = jobControlAuth(kSecretA);
  struct Case {
    const char* what;
    std::string message;
    bool keeps;
    bool oneStep;
    bool window;
    // No value means no reprint reached the window. An empty string means one did, with no pages
    // named, as happens when the pages are too long or not a string.
    std::optional<std::string> reprintPages;  // a reprint reached the window with these pages
    std::string refusal;                      // the REPRINT_STATE reason sent, "" for none
    int lookups;
    int oneStepCalls;
  };
  const std::string authB = jobControlAuth(kSecretB);
  // Zero lookups in the two proof cases show that the proof is judged before the window is asked
  // for a copy. The last case has valid proof and names REPRINT_REQUEST only inside a note, so the
  // message's own type must decide.
  const Case cases[] = {
      {"kept copy", request(token, auth, "1-3,5"), true, false, true, "1-3,5", "", 1, 0},
      {"no kept copy", request(token, auth, "1"), false, false, true, std::nullopt, "need_document", 1, 0},
      {"another job's proof", request(token, authB, "1"), true, false, true, std::nullopt, "", 0, 0},
      {"no proof", "{\"type\":\"REPRINT_REQUEST\",\"token\":\"" + token + "\"}", true, false, true, std::nullopt, "",
       0, 0},
      {"pages too long", request(token, auth, std::string(513, '1')), true, false, true, "", "", 1, 0},
      {"pages not a string", "{\"type\":\"REPRINT_REQUEST\",\"token\":\"" + token + "\",\"jobAuth\":\"" + auth +
                                 "\",\"pages\":[1,2]}",
       true, false, true, "", "", 1, 0},
      {"one-step route", request(token, auth, "2"), true, true, true, "2", "", 0, 1},
      {"one-step, no copy", request(token, auth, "2"), false, true, true, std::nullopt, "need_document", 0, 1},
      {"no window", request(token, auth, "2"), true, false, false, std::nullopt, "busy", 0, 0},
      {"only quoted", "{\"type\":\"JOB_COLLECTED\",\"token\":\"" + token + "\",\"jobAuth\":\"" + auth +
                          "\",\"note\":\"\\\"REPRINT_REQUEST\\\"\"}",
       true, true, true, std::nullopt, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win.reprints.clear();
    win.kept.clear();
    // The check is plain text that no calculation would give, so finding it in the recorded
    // reprint shows that the node passes on the copy's own check.
    if (c.keeps) win.kept[token] = {copy, "check-of-the-copy"};
    win.oneStep = c.oneStep;
    win.lookups = win.oneStepCalls = 0;
    node->setMainWindow(c.window ? &win : nullptr);
    text(c.message);
    const std::vector<std::string> out = takeSent();
    if (c.reprintPages) {
      ASSERT_EQ(win.reprints.size(), 1u);
      EXPECT_TRUE(win.reprints[0] == (ReprintWindow::Reprint{token, *c.reprintPages, "check-of-the-copy", copy}));
    } else {
      EXPECT_TRUE(win.reprints.empty());
    }
    // A request that is carried out sends nothing back, and neither does one without valid proof;
    // only need_document and busy are answered.
    if (c.refusal.empty()) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], "{\"reason\":\"" + c.refusal + "\",\"state\":\"refused\",\"token\":\"" + token +
                            "\",\"type\":\"REPRINT_STATE\"}");
    }
    EXPECT_EQ(win.lookups, c.lookups);
    EXPECT_EQ(win.oneStepCalls, c.oneStepCalls);
    EXPECT_EQ(NodeTestAccess::deliveryBook(*node).get(token), DeliveryUnknown);
  }
  // The request and the window's copy never bind the job anew.
  EXPECT_EQ(jobControlBook().get(token), bindingOf(kSecretA));
  // The job had no document check to begin with, and reprinting from a copy that carries one must
  // not add it.
  EXPECT_EQ(jobDocCheckBook().get(token), "");
}

// Here the lookup succeeds but yields zero bytes. The node must treat that like a missing copy and
// ask for the document instead of passing an empty one to the window.
TEST_F(ReprintArrival, AnEmptyKeptCopyIsNoCopy) {
  jobControlBook().bind("#TRK-RQ-EMPTY", bindingOf(kSecretA));
  win.kept["#TRK-RQ-EMPTY"] = {Bytes(), "check"};
  text(request("#TRK-RQ-EMPTY", jobControlAuth(kSecretA), "1"));
  EXPECT_TRUE(win.reprints.empty());
  const std::vector<std::string> out = takeSent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(member(out[0], "reason"), "need_document");
}

}  // namespace
}  // namespace tw_test
