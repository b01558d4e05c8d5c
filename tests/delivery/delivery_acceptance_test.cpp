// What the node does with a complete upload: the phone's answer, the delivery
// book, the control bindings and the hand-off to the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/job_recovery.h"
#include "support/log_capture.h"
#include "support/recording_window.h"
#include "support/upload_node.h"

namespace tw_test {
namespace {

constexpr std::size_t kBytes = 3000;
const std::string kSecret = "0123456789abcdefABCDEF0123456789";
const std::string kOtherSecret = "ffffffffffffffffffffffffffffffff";

// Records the intake digest handed on and how many messages went before it.
class HandOffWindow : public RecordingWindow {
 public:
  std::function<std::size_t()> sentSoFar;
  struct HandOff {
    std::string token, digest;
    std::size_t sentBefore;
  };
  std::vector<HandOff> handOffs;
  void notifyFileReceived(const std::string& jobId, const std::string&, const std::vector<unsigned char>& bytes,
                          double, const std::string&, const std::string&, const std::string& digest,
                          bool) override {
    EXPECT_EQ(bytes, std::vector<unsigned char>(kBytes, 0x5A));
    handOffs.push_back({jobId, digest, sentSoFar()});
  }
};

class DeliveryAcceptance : public UploadNode {
 protected:
  void SetUp() override {
    UploadNode::SetUp();
    win.sentSoFar = [this] {
      std::lock_guard<std::mutex> lk(mu);
      return sent.size();
    };
    node->setMainWindow(&win);
  }
  void TearDown() override {
    node->setMainWindow(nullptr);
    UploadNode::TearDown();
  }
  void upload(const std::string& headerJson, unsigned char fill = 0x5A) {
    header("peer1", headerJson);
    frame("peer1", chunkFrame(0, kBytes, fill));
    end("peer1");
  }
  DeliveryBook& book() { return NodeTestAccess::deliveryBook(*node); }

  HandOffWindow win;
};

const std::string kDigest = documentSha256Hex(QByteArray(static_cast<int>(kBytes), 0x5A));
const std::string kIntake = intakeDigest(kSecret, kDigest);
const std::string kOtherHeld = intakeDigest(kOtherSecret, kDigest);

enum class Sha { None, Lower, Upper, Wrong };
enum class Proof { Intake, None, OtherHeld };

struct Case {
  const char* name;
  DeliveryState prior;
  std::string priorDigest;  // the held digest before the arrival
  std::string secret;
  Sha sha;
  bool resend;
  // Expected: an ack with this proof, or a refusal word; then the book.
  Proof proof;
  std::string refusal;
  bool handedOn;
  DeliveryState after;
  std::string digestAfter;
  std::string logLine;
};

std::string headerFor(const std::string& token, const Case& c) {
  std::string h = "{\"token\":\"" + token + "\",\"fileName\":\"a.pdf\",\"fileSize\":\"" + std::to_string(kBytes) + "\"";
  if (!c.secret.empty()) h += ",\"jobSecret\":\"" + c.secret + "\"";
  if (c.sha == Sha::Lower) h += ",\"sha256\":\"" + kDigest + "\"";
  if (c.sha == Sha::Upper) h += ",\"sha256\":\"" + QString::fromStdString(kDigest).toUpper().toStdString() + "\"";
  if (c.sha == Sha::Wrong) h += ",\"sha256\":\"" + std::string(64, 'e') + "\"";
  if (c.resend) h += ",\"resend\":true";
  return h + "}";
}

const std::string kDamaged = "The document arrived damaged. It will be sent again.";
const std::string kNoRecord = "The outlet could not confirm this is the document it received before.";
const std::string kFinished = "This document has already been handled by the outlet.";
const std::string kUnverifiable = "The outlet could not check this document right now. It will be tried again.";

TEST_F(DeliveryAcceptance, VerdictTable) {
  const std::string held = " arrived again while already held; re-acknowledged";
  const std::string heldOther = " arrived again with a DIFFERENT digest from the copy held; the held copy is kept";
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
      {"lost, resend not checkable here", DeliveryLost, "", kSecret, Sha::Lower, true, Proof::None, "unverifiable",
       false, DeliveryLost, "", ""},
  };
  const std::map<std::string, std::string> reasons = {{"corrupt", kDamaged},
                                                      {"already_finished", kFinished},
                                                      {"no_record", kNoRecord},
                                                      {"unverifiable", kUnverifiable}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "#TRK-V" + std::to_string(n++);
    if (c.prior != DeliveryUnknown) book().set(token, c.prior);
    if (!c.priorDigest.empty()) book().setDigest(token, c.priorDigest);
    win.handOffs.clear();
    LogCapture log;
    upload(headerFor(token, c));
    const std::vector<std::string> out = takeSent();
    ASSERT_EQ(out.size(), 1u);
    if (c.refusal.empty()) {
      const std::string& proof = c.proof == Proof::Intake ? kIntake : c.proof == Proof::OtherHeld ? kOtherHeld : "";
      const std::string want = proof.empty() ? "{\"token\":\"" + token + "\",\"type\":\"DOC_ACK\"}"
                                             : "{\"proof\":\"" + proof + "\",\"token\":\"" + token +
                                                   "\",\"type\":\"DOC_ACK\"}";
      EXPECT_EQ(out[0], want);
    } else {
      EXPECT_EQ(member(out[0], "type"), "DELIVERY_FAILED");
      EXPECT_EQ(member(out[0], "refusal"), c.refusal);
      EXPECT_EQ(member(out[0], "reason"), reasons.at(c.refusal));
      EXPECT_EQ(member(out[0], "token"), token);
    }
    ASSERT_EQ(win.handOffs.size(), c.handedOn ? 1u : 0u);
    if (c.handedOn) {
      EXPECT_EQ(win.handOffs[0].token, token);
      EXPECT_EQ(win.handOffs[0].digest, c.digestAfter);
      EXPECT_EQ(win.handOffs[0].sentBefore, 1u) << "the ack goes before the window sees the document";
    }
    EXPECT_EQ(book().get(token), c.after);
    EXPECT_EQ(book().digestOf(token), c.digestAfter);
    if (!c.logLine.empty())
      EXPECT_EQ(log.count(c.proof == Proof::OtherHeld ? Logger::WARN : Logger::INFO, logRef(token) + c.logLine), 1);
    EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "peer1"));
  }
}

TEST_F(DeliveryAcceptance, ArrivalUnderAnotherPhonesJobKeepsTheFirstBinding) {
  const std::string token = "#TRK-BOUND";
  const std::string first = jobControlBinding(jobControlAuth(kOtherSecret));
  ASSERT_TRUE(jobControlBook().bind(token, first));
  LogCapture log;
  upload("{\"token\":\"" + token + "\",\"jobSecret\":\"" + kSecret + "\"}");
  EXPECT_EQ(member(takeSent().at(0), "proof"), kIntake);
  EXPECT_EQ(jobControlBook().get(token), first);
  EXPECT_EQ(jobDocCheckBook().get(token), "");
  EXPECT_EQ(log.count(Logger::WARN,
                      "[Control] a document arrived under a job already bound to another phone; the original "
                      "binding is kept"),
            1);

  // The job's own phone gets its binding and the document check.
  const std::string own = "#TRK-OWN";
  upload("{\"token\":\"" + own + "\",\"jobSecret\":\"" + kSecret + "\"}");
  EXPECT_EQ(jobControlBook().get(own), jobControlBinding(jobControlAuth(kSecret)));
  EXPECT_EQ(jobDocCheckBook().get(own), reprintDocCheck(kIntake));
}

TEST_F(DeliveryAcceptance, FreeReprintNeverReachesTheBook) {
  upload("{\"token\":\"#TRK-FREE\",\"freeReprint\":true,\"jobSecret\":\"" + kSecret + "\"}");
  EXPECT_EQ(book().get("#TRK-FREE"), DeliveryUnknown);
  EXPECT_TRUE(win.handOffs.empty());
  EXPECT_TRUE(takeSent().empty());
}

}  // namespace
}  // namespace tw_test
