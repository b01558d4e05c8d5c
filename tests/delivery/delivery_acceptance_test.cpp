// What the node does with a complete upload: the phone's answer, the delivery
// book, the control bindings and the hand-off to the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_recovery.h"
#include "support/log_capture.h"
#include "support/recording_window.h"
#include "support/stand_in.h"
#include "support/upload_node.h"
#include "support/waiting.h"

namespace tw_test {
namespace {

// The size and the 0x5A fill describe one document, shared by kDigest, upload() and the byte check
// in HandOffWindow. Changing one without the others makes each upload that declares kDigest look
// damaged.
constexpr std::size_t kBytes = 3000;
// Exactly 32 hex digits in mixed case; the verdict table drops one digit to get a secret that
// yields no proof.
const std::string kSecret = "0123456789abcdefABCDEF0123456789";
const std::string kOtherSecret = "ffffffffffffffffffffffffffffffff";
const std::string kDigest = documentSha256Hex(QByteArray(static_cast<int>(kBytes), 0x5A));
const std::string kIntake = intakeDigest(kSecret, kDigest);
// Same document, different secret: this stands for a held copy whose intake digest does not match
// the arriving one.
const std::string kOtherHeld = intakeDigest(kOtherSecret, kDigest);

// The JSON body expected on both the intake and the verify path. It is compared as a whole string,
// so the order of the members matters.
std::string intakeBody(const std::string& token) {
  return "{\"digest\":\"" + kIntake + "\",\"jobId\":\"" + token + "\",\"shopcode\":\"outlet-u\"}";
}

// Records the intake digest handed on and how many messages went before it
// since the node started (a count the test thread's takeSent leaves alone).
class HandOffWindow : public RecordingWindow {
 public:
  // SetUp fills this in before the window is attached, because calling an empty std::function
  // throws.
  std::function<std::size_t()> sentSoFar;
  struct HandOff {
    std::string token, digest;
    std::size_t sentBefore;
  };
  // Resends are handed on from the verification worker.
  std::vector<HandOff> taken() {
    // Returns a copy made under the lock, so a test can inspect it while a worker adds more.
    std::lock_guard<std::mutex> lk(mu);
    return handOffs;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu);
    handOffs.clear();
  }
  // Takes the place of the base window's handler and checks that each document handed on is whole,
  // whichever test caused it.
  void notifyFileReceived(const std::string& jobId, const std::string&, const std::vector<unsigned char>& bytes,
                          double, const std::string&, const std::string&, const std::string& digest,
                          bool) override {
    EXPECT_EQ(bytes, std::vector<unsigned char>(kBytes, 0x5A));
    // Read before this window's own lock is taken, because sentSoFar locks the fixture's mutex;
    // the two are never held together here.
    const std::size_t before = sentSoFar();
    std::lock_guard<std::mutex> lk(mu);
    handOffs.push_back({jobId, digest, before});
  }

 private:
  std::mutex mu;
  std::vector<HandOff> handOffs;
};

const char kIntakePath[] = "/api/node/jobs/intake";
const char kVerifyPath[] = "/api/node/jobs/verify";

// The node's service API is the stand-in, which records intakes and confirms
// every resend unless a test scripts otherwise.
class DeliveryAcceptance : public ServedUploadNode {
 protected:
  void SetUp() override {
    ServedUploadNode::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(svc.answer({Answer::ok(kIntakePath, "{}"), Answer::ok(kVerifyPath, "{\"ok\":true}")}));
    // Set before setMainWindow, so that no hand-off can find the callback empty.
    win.sentSoFar = [this] { return sentSoFar(); };
    node->setMainWindow(&win);
  }
  void TearDown() override {
    ServedUploadNode::TearDown();
    // The window is a member of this class and is destroyed before the members of the base class,
    // so the node must not keep a pointer to it. The null check covers a setup that failed before
    // a node existed.
    if (node) node->setMainWindow(nullptr);
  }
  // The body of every request to that path so far.
  std::vector<std::string> bodiesTo(const std::string& path) {
    std::vector<std::string> out;
    for (const RecordedRequest& r : svc.requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }
  // Waits for at least n messages but returns all that are there, so callers check the exact size
  // to catch extra ones. A timeout is a non-fatal failure and may return fewer, which is why they
  // assert the size before indexing.
  std::vector<std::string> waitSent(std::size_t n) {
    EXPECT_TRUE(waitUntil(
        [&] {
          std::lock_guard<std::mutex> lk(mu);
          return sent.size() >= n;
        },
        15000));
    return takeSent();
  }
  std::size_t sentSoFar() {
    // Also reached from the window during a hand-off, possibly on a worker, so the caller must not
    // already hold this mutex.
    std::lock_guard<std::mutex> lk(mu);
    return sentEver;
  }

  // Plays a whole transfer from one peer: the header, a single frame with all kBytes bytes, then
  // the end. The default fill is the one kDigest was computed from.
  void upload(const std::string& headerJson, unsigned char fill = 0x5A) {
    header("peer1", headerJson);
    frame("peer1", chunkFrame(0, kBytes, fill));
    end("peer1");
  }
  // The node's live book, which lets a test plant an earlier state and read the outcome directly.
  DeliveryBook& book() { return NodeTestAccess::deliveryBook(*node); }

  HandOffWindow win;
};


// What the header declares about the document's SHA-256: nothing, the right digest in either case,
// or a wrong one.
enum class Sha { None, Lower, Upper, Wrong };
// Which proof the acknowledgement must carry. Rows that expect a refusal use None, and it is not
// looked at there.
enum class Proof { Intake, None, OtherHeld };

// One row of the verdict table: the state before the arrival, what the header says, and the
// expected answer, book entry and log line.
struct Case {
  const char* name;
  DeliveryState prior;
  std::string priorDigest;  // the held digest before the arrival
  // When empty, the header leaves out the jobSecret member altogether.
  std::string secret;
  Sha sha;
  bool resend;
  // Expected: an ack with this proof, or a refusal word; then the book.
  Proof proof;
  // Empty means an acknowledgement is expected; otherwise this is the exact refusal word.
  std::string refusal;
  bool handedOn;
  DeliveryState after;
  // Also the digest the window must be given when the document is handed on.
  std::string digestAfter;
  // The text after the job reference; when empty, the log is not checked.
  std::string logLine;
};

// Optional members are left out, not sent empty, so the rows test a header that really lacks them.
std::string headerFor(const std::string& token, const Case& c) {
  std::string h = "{\"token\":\"" + token + "\",\"fileName\":\"a.pdf\",\"fileSize\":\"" + std::to_string(kBytes) + "\"";
  if (!c.secret.empty()) h += ",\"jobSecret\":\"" + c.secret + "\"";
  if (c.sha == Sha::Lower) h += ",\"sha256\":\"" + kDigest + "\"";
  if (c.sha == Sha::Upper) h += ",\"sha256\":\"" + QString::fromStdString(kDigest).toUpper().toStdString() + "\"";
  // Well formed at 64 hex digits, so the refusal comes from the comparison and not from the
  // format.
  if (c.sha == Sha::Wrong) h += ",\"sha256\":\"" + std::string(64, 'e') + "\"";
  if (c.resend) h += ",\"resend\":true";
  return h + "}";
}

const std::string kDamaged = "The document arrived damaged. It will be sent again.";
// Shared by several refusals: no_record, too_many and digest_mismatch all show this text.
const std::string kNoRecord = "The outlet could not confirm this is the document it received before.";
const std::string kFinished = "This document has already been handled by the outlet.";
const std::string kUnverifiable = "The outlet could not check this document right now. It will be tried again.";

TEST_F(DeliveryAcceptance, VerdictTable) {
  const std::string held = " arrived again while already held; re-acknowledged";
  const std::string heldOther = " arrived again with a DIFFERENT digest from the copy held; the held copy is kept";
  // The rows also fix the order of the checks. A wrong digest is answered with "corrupt" even for
  // a finished job, so damage is judged before the book. A short secret still gets its document
  // accepted, but without a proof or a stored digest. For a held job the proof is that of the copy
  // held, not of the one arriving. A resend or lost job without a secret is refused as
  // "no_record".
  const std::vector<Case> cases = {
      {"first arrival", DeliveryUnknown, "", kSecret, Sha::Lower, false, Proof::Intake, "", true, DeliveryHeld,
       kIntake, ""},
      {"31-hex secret", DeliveryUnknown, "", kSecret.substr(1), Sha::Lower, false, Proof::None, "", true,
       DeliveryHeld, "", ""},
      {"no digest declared", DeliveryUnknown, "", kSecret, Sha::None, false, Proof::Intake, "", true, DeliveryHeld,
       kIntake, ""},
      {"upper-case digest", DeliveryUnknown, "", kSecret, Sha::Upper, false, Proof::Intake, "", true, DeliveryHeld,
       kIntake, ""},
      {"mismatch", DeliveryUnknown, "", kSecret, Sha::Wrong, false, Proof::None, "corrupt", false, DeliveryUnknown,
       "", ""},
      {"mismatch of a done job", DeliveryDone, "", kSecret, Sha::Wrong, false, Proof::None, "corrupt", false,
       DeliveryDone, "", ""},
      {"held, same copy", DeliveryHeld, kIntake, kSecret, Sha::Lower, false, Proof::Intake, "", false, DeliveryHeld,
       kIntake, held},
      {"held, other copy", DeliveryHeld, kOtherHeld, kSecret, Sha::Lower, false, Proof::OtherHeld, "", false,
       DeliveryHeld, kOtherHeld, heldOther},
      {"done", DeliveryDone, "", kSecret, Sha::Lower, false, Proof::None, "already_finished", false, DeliveryDone, "",
       ""},
      {"failed", DeliveryFailed, "", kSecret, Sha::Lower, false, Proof::None, "already_finished", false,
       DeliveryFailed, "", ""},
      {"unknown resend, no secret", DeliveryUnknown, "", "", Sha::Lower, true, Proof::None, "no_record", false,
       DeliveryUnknown, "", ""},
      {"lost, no secret", DeliveryLost, "", "", Sha::Lower, false, Proof::None, "no_record", false, DeliveryLost, "",
       ""},
  };
  const std::map<std::string, std::string> reasons = {
      {"corrupt", kDamaged}, {"already_finished", kFinished}, {"no_record", kNoRecord}};
  std::vector<std::string> intakes;  // the bodies the service must get
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh token for each row, because the book keeps its entries for the whole test.
    const std::string token = "#TRK-V" + std::to_string(n++);
    // An unknown job is left out of the book, so the row covers a token that has no entry at all.
    if (c.prior != DeliveryUnknown) book().set(token, c.prior);
    if (!c.priorDigest.empty()) book().setDigest(token, c.priorDigest);
    win.clear();
    LogCapture log;
    const std::size_t before = sentSoFar();
    upload(headerFor(token, c));
    // Taken without waiting: these verdicts have to be out by the time the upload call returns,
    // unlike the resends checked on a worker.
    const std::vector<std::string> out = takeSent();
    ASSERT_EQ(out.size(), 1u);
    if (c.refusal.empty()) {
      // The last branch is a literal, so the whole expression yields a temporary string, which the
      // const reference keeps alive to the end of the block.
      const std::string& proof = c.proof == Proof::Intake ? kIntake : c.proof == Proof::OtherHeld ? kOtherHeld : "";
      // Without a proof the member is missing, not empty. The exact text also pins the order of
      // the members.
      const std::string want = proof.empty() ? "{\"token\":\"" + token + "\",\"type\":\"DOC_ACK\"}"
                                             : "{\"proof\":\"" + proof + "\",\"token\":\"" + token +
                                                   "\",\"type\":\"DOC_ACK\"}";
      EXPECT_EQ(out[0], want);
    } else {
      EXPECT_EQ(member(out[0], "type"), "DELIVERY_FAILED");
      EXPECT_EQ(member(out[0], "refusal"), c.refusal);
      // A new refusal word needs an entry in the map above, since at() throws for an unlisted one.
      EXPECT_EQ(member(out[0], "reason"), reasons.at(c.refusal));
      EXPECT_EQ(member(out[0], "token"), token);
    }
    const auto handOffs = win.taken();
    ASSERT_EQ(handOffs.size(), c.handedOn ? 1u : 0u);
    if (c.handedOn) {
      EXPECT_EQ(handOffs[0].token, token);
      EXPECT_EQ(handOffs[0].digest, c.digestAfter);
      // If 4 messages had gone out before the upload, the acknowledgement makes 5, and the window
      // must see 5 when it is called. A count of 4 would mean the hand-off came first.
      EXPECT_EQ(handOffs[0].sentBefore, before + 1) << "the ack goes before the window sees the document";
      // The row with the 31-digit secret is handed on but has no digest, so it must not produce an
      // intake record.
      if (!c.digestAfter.empty()) intakes.push_back(intakeBody(token));
    }
    EXPECT_EQ(book().get(token), c.after);
    EXPECT_EQ(book().digestOf(token), c.digestAfter);
    if (!c.logLine.empty()) {
      EXPECT_EQ(log.count(c.proof == Proof::OtherHeld ? Logger::WARN : Logger::INFO, logRef(token) + c.logLine), 1);
    }
    // The transfer is released after a refusal as well as after an acknowledgement, which leaves
    // the peer free for the next row.
    EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "peer1"));
  }
  // One intake record for each first arrival that could verify, no other.
  svc.waitForRequests(kIntakePath, intakes.size(), 10000);
  // Reaching the expected count does not show that nothing follows, so a surplus record gets time
  // to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> got = bodiesTo(kIntakePath);
  // Both sides are sorted, so the order in which the records reach the service does not matter.
  // Three are expected, from the rows with tokens V0, V2 and V3.
  std::sort(got.begin(), got.end());
  std::sort(intakes.begin(), intakes.end());
  EXPECT_EQ(got, intakes);
}

// A resend is asked of the service on a worker: the job shows as held
// meanwhile, is handed on without an intake record when confirmed, and goes
// back to what it was on any refusal.
TEST_F(DeliveryAcceptance, ResendsAreCheckedWithTheService) {
  struct Resend {
    const char* name;
    DeliveryState prior;
    // Either this flag or a prior state of DeliveryLost is enough to make the node ask the
    // service; the second row has only the state.
    bool resendFlag;
    int status;
    std::string reply;
    std::string refusal;  // empty: confirmed
  };
  // Only a 200 with "ok":true confirms. A 200 with "ok":false and an unlisted reason word both end
  // as "unverifiable", so words from the service are not passed on blindly.
  const std::vector<Resend> cases = {
      {"unknown resend, confirmed", DeliveryUnknown, true, 200, "{\"ok\":true}", ""},
      {"lost, confirmed", DeliveryLost, false, 200, "{\"ok\":true}", ""},
      {"too many", DeliveryLost, true, 409, "{\"reason\":\"too_many\"}", "too_many"},
      {"digest mismatch", DeliveryUnknown, true, 409, "{\"reason\":\"digest_mismatch\"}", "digest_mismatch"},
      {"a word outside the list", DeliveryLost, true, 409, "{\"reason\":\"nonsense\"}", "unverifiable"},
      {"ok false", DeliveryUnknown, true, 200, "{\"ok\":false}", "unverifiable"},
  };
  int n = 0;
  for (const Resend& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "#TRK-R" + std::to_string(n++);
    if (c.prior != DeliveryUnknown) book().set(token, c.prior);
    Answer a = Answer::withStatus(kVerifyPath, c.status, c.reply);
    // Scripted for a single request, so each case gets its own reply and the general one from
    // SetUp stays in place behind it.
    a.times = 1;
    a.first = true;
    // Keeps the question open long enough for the test to see the held state; with an instant
    // refusal the book could already be back at its prior state.
    a.delayMs = 300;
    ASSERT_TRUE(svc.answer(a));
    win.clear();
    LogCapture log;
    upload("{\"token\":\"" + token + "\",\"jobSecret\":\"" + kSecret + "\",\"sha256\":\"" + kDigest + "\"" +
           (c.resendFlag ? ",\"resend\":true" : "") + "}");
    EXPECT_EQ(book().get(token), DeliveryHeld) << "held while the service is asked";
    const std::vector<std::string> out = waitSent(1);
    ASSERT_EQ(out.size(), 1u);
    const std::vector<std::string> asked = bodiesTo(kVerifyPath);
    ASSERT_FALSE(asked.empty());
    // The service is asked with the same body an intake would carry, so the secret itself is not
    // sent.
    EXPECT_EQ(asked.back(), intakeBody(token));
    if (c.refusal.empty()) {
      EXPECT_EQ(out[0], "{\"proof\":\"" + kIntake + "\",\"token\":\"" + token + "\",\"type\":\"DOC_ACK\"}");
      // The acknowledgement goes out before the hand-off, so having the message does not yet mean
      // the window was called.
      ASSERT_TRUE(waitUntil([&] { return win.taken().size() == 1; }, 5000));
      EXPECT_EQ(win.taken()[0].digest, kIntake);
      EXPECT_EQ(book().get(token), DeliveryHeld);
      EXPECT_EQ(book().digestOf(token), kIntake);
      EXPECT_EQ(log.count(Logger::INFO, "[Recovery] job " + logRef(token) + " resent and verified; queued again"), 1);
    } else {
      EXPECT_EQ(member(out[0], "refusal"), c.refusal);
      EXPECT_EQ(member(out[0], "reason"), c.refusal == "unverifiable" ? kUnverifiable : kNoRecord);
      EXPECT_EQ(book().get(token), c.prior);
      // The digest noted for the check has to go as well, or a later copy could be measured
      // against one that was never confirmed.
      EXPECT_EQ(book().digestOf(token), "");
      EXPECT_TRUE(win.taken().empty());
    }
  }
  // A job the service already has gets no intake record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Nothing clears the recorded requests in this test, so this covers all the cases above,
  // confirmed and refused.
  EXPECT_TRUE(bodiesTo(kIntakePath).empty());

  // A service out of reach gives no verdict: checked again next time.
  svc.stop();
  // The header below has neither a resend flag nor a declared digest, so the lost state alone
  // leads to the check.
  book().set("#TRK-RGONE", DeliveryLost);
  upload("{\"token\":\"#TRK-RGONE\",\"jobSecret\":\"" + kSecret + "\"}");
  const std::vector<std::string> out = waitSent(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(member(out[0], "refusal"), "unverifiable");
  EXPECT_EQ(member(out[0], "reason"), kUnverifiable);
  EXPECT_EQ(book().get("#TRK-RGONE"), DeliveryLost);
}

// A second copy of a resent document arrives while the first copy is being
// verified: it is re-acknowledged and never handed on, the service's verdict
// on the first copy comes after it, and only a confirmed copy stays held.
TEST_F(DeliveryAcceptance, ASecondCopyDuringTheResendCheckIsAcknowledgedAndNeverHandedOnTwice) {
  const struct {
    const char* name;
    int status;  // 0: the service stops before it answers
    std::string reply;
    std::string refusal;  // empty: confirmed
  } cases[] = {
      {"confirmed", 200, "{\"ok\":true}", ""},
      {"too many", 409, "{\"reason\":\"too_many\"}", "too_many"},
      {"service stopped", 0, "", "unverifiable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "#TRK-D" + std::to_string(n++);
    book().set(token, DeliveryLost);
    // Status 0 is only a marker for the hanging case; the 200 put in its place is not meant to be
    // sent.
    Answer a = Answer::withStatus(kVerifyPath, c.status ? c.status : 200, c.reply);
    a.times = 1;
    a.first = true;
    if (c.status)
      a.delayMs = 4000;  // the second copy arrives meanwhile
    else
      a.action = Answer::Hang;
    ASSERT_TRUE(svc.answer(a));
    // Clears the previous case's requests, so that the later count of one question covers this
    // document only.
    svc.clearRequests();
    win.clear();
    const std::string copy = "{\"token\":\"" + token + "\",\"jobSecret\":\"" + kSecret + "\",\"sha256\":\"" +
                             kDigest + "\",\"resend\":true}";
    upload(copy);
    // The second copy may only start once the first one's question has reached the service;
    // otherwise the overlap under test would not be certain.
    ASSERT_FALSE(svc.waitForRequests(kVerifyPath, 1, 10000).empty());
    LogCapture log;
    upload(copy);
    const std::string ack = "{\"proof\":\"" + kIntake + "\",\"token\":\"" + token + "\",\"type\":\"DOC_ACK\"}";
    // The first message out belongs to the second copy, because the service has not answered for
    // the first one yet.
    std::vector<std::string> out = waitSent(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], ack) << "the second copy is re-acknowledged";
    EXPECT_EQ(
        log.count(Logger::INFO, "[Recovery] job " + logRef(token) + " arrived again while already held; re-acknowledged"),
        1);
    // Stopping the service ends the hanging request without a reply. It is not started again, so
    // this case has to stay last in the table.
    if (!c.status) svc.stop();
    out = waitSent(1);
    ASSERT_EQ(out.size(), 1u);
    // Counted once the verdict is out, so it includes both acknowledgements; the hand-off must
    // have seen exactly this number.
    const std::size_t verdictSent = sentSoFar();
    // Leaves time for a second question or a second hand-off to show up before the counts are
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (c.status) {
      EXPECT_EQ(bodiesTo(kVerifyPath).size(), 1u) << "one question to the service";
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(out[0], ack);
      ASSERT_TRUE(waitUntil([&] { return !win.taken().empty(); }, 10000));
      ASSERT_EQ(win.taken().size(), 1u);
      EXPECT_EQ(win.taken()[0].sentBefore, verdictSent) << "handed on after the verified acknowledgement";
      EXPECT_EQ(book().get(token), DeliveryHeld);
      EXPECT_EQ(book().digestOf(token), kIntake);
    } else {
      EXPECT_EQ(member(out[0], "type"), "DELIVERY_FAILED");
      EXPECT_EQ(member(out[0], "refusal"), c.refusal);
      EXPECT_EQ(member(out[0], "reason"), c.refusal == "unverifiable" ? kUnverifiable : kNoRecord);
      EXPECT_TRUE(win.taken().empty());
      EXPECT_EQ(book().get(token), DeliveryLost) << "the next resend is checked again";
      EXPECT_EQ(book().digestOf(token), "");
    }
  }
}

TEST_F(DeliveryAcceptance, ArrivalUnderAnotherPhonesJobKeepsTheFirstBinding) {
  const std::string warn =
      "[Control] a document arrived under a job already bound to another phone; the original binding is kept";
  // Derived from the other secret, which plays the part of the phone that bound the job first.
  const std::string first = jobControlBinding(jobControlAuth(kOtherSecret));
  // A first arrival, and a verified resend from another phone.
  for (const DeliveryState prior : {DeliveryUnknown, DeliveryLost}) {
    const std::string token = prior == DeliveryUnknown ? "#TRK-BOUND" : "#TRK-BOUNDLOST";
    SCOPED_TRACE(token);
    // Bound before the upload, so the arriving document finds the job already taken.
    ASSERT_TRUE(jobControlBook().bind(token, first));
    book().set(token, prior);
    LogCapture log;
    upload("{\"token\":\"" + token + "\",\"jobSecret\":\"" + kSecret + "\"}");
    // The conflict does not refuse the document: it is still acknowledged with the sender's proof.
    // Waiting covers both the direct answer and the one from the worker.
    EXPECT_EQ(member(waitSent(1).at(0), "proof"), kIntake);
    // For the resend the warning may come from the worker after the acknowledgement, so it is
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return log.count(Logger::WARN, warn) == 1; }, 5000));
    EXPECT_EQ(jobControlBook().get(token), first);
    // The second phone must not gain a document check either, since that would link its copy to a
    // job it does not control.
    EXPECT_EQ(jobDocCheckBook().get(token), "");
  }

  // The job's own phone gets its binding and the document check.
  const std::string own = "#TRK-OWN";
  upload("{\"token\":\"" + own + "\",\"jobSecret\":\"" + kSecret + "\"}");
  // Read without a wait, because a first arrival is bound before the upload call returns.
  EXPECT_EQ(jobControlBook().get(own), jobControlBinding(jobControlAuth(kSecret)));
  EXPECT_EQ(jobDocCheckBook().get(own), reprintDocCheck(kIntake));
}

TEST_F(DeliveryAcceptance, FreeReprintNeverReachesTheBook) {
  // A complete upload with a valid secret, so only the freeReprint flag sets it apart from an
  // ordinary first arrival. Neither an acknowledgement nor a refusal may follow.
  upload("{\"token\":\"#TRK-FREE\",\"freeReprint\":true,\"jobSecret\":\"" + kSecret + "\"}");
  EXPECT_EQ(book().get("#TRK-FREE"), DeliveryUnknown);
  EXPECT_TRUE(win.taken().empty());
  EXPECT_TRUE(takeSent().empty());
}

// Unencrypted relay uploads are refused by name only where there is one.
TEST_F(DeliveryAcceptance, UnencryptedRefusalsNameOnlyWhatIsKnown) {
  // The members both refusals share, placed where they fall in the alphabetical order of the
  // expected text.
  const std::string reason =
      "\"reason\":\"This upload was not encrypted, so the outlet refused it. Reload the page and try again.\","
      "\"refusal\":\"unencrypted\",";
  // The sender "unknown" is not an address to reply to, so the refusal names the token and has no
  // target.
  node->handleWebSocketMessage(
      "{\"type\":\"FILE_HEADER\",\"token\":\"#TRK-PLAIN\",\"from\":\"unknown\"}", {}, false);
  // The reverse case: the token is empty and is left out, while the known sender becomes the
  // target.
  node->handleWebSocketMessage("{\"type\":\"FILE_HEADER\",\"token\":\"\",\"from\":\"phone-7\",\"dataBase64\":\"AAAA\"}",
                               {}, false);
  EXPECT_EQ(takeSent(),
            (std::vector<std::string>{
                "{\"originalType\":\"PRINT_JOB\"," + reason + "\"token\":\"#TRK-PLAIN\",\"type\":\"DELIVERY_FAILED\"}",
                "{\"originalType\":\"PRINT_JOB\"," + reason + "\"target\":\"phone-7\",\"type\":\"DELIVERY_FAILED\"}"}));
}

}  // namespace
}  // namespace tw_test
