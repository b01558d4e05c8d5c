// What the service learns of an accepted document: the retried intake record,
// the resend check's edges, the "received" event that waits for the job's
// first save, and the delivery book's start from the stored jobs.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_outbox.h"
#include "jobs/job_recovery.h"
#include "jobs/jobs_db.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/upload_node.h"
#include "support/waiting.h"

namespace tw_test {
namespace {

const char kRecordsIntakePath[] = "/api/node/jobs/intake";
const std::string kRecordsSecret = "00112233445566778899aabbccddeeff";
// 64 characters, the length of a SHA-256 in hex. It is used where a digest is only passed along,
// not compared with a document.
const std::string kRecordsDigest(64, 'a');

class IntakeRecords : public ServedUploadNode {
 protected:
  // Keeps the order in which the service recorded the requests, so index 0 is the first attempt
  // and differences in monoMs are the waits between attempts.
  std::vector<RecordedRequest> intakes() {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : svc.requests())
      if (r.path == kRecordsIntakePath) out.push_back(r);
    return out;
  }
  // A complete upload of 100 bytes under the secret; the node acknowledges it.
  void accept(const std::string& token, const std::string& key = "peer1") {
    // The header must name the token and secret before the frame and the end arrive under the same
    // key. The key also decides the reported transport: one test passes a "ws-" key and expects
    // "relay".
    header(key, "{\"token\":\"" + token + "\",\"jobSecret\":\"" + kRecordsSecret + "\"}");
    frame(key, chunkFrame(0, 100));
    end(key);
    // at(0) throws if the node sent nothing. A failed ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_EQ(member(takeSent().at(0), "type"), "DOC_ACK");
  }
  // The outbox's events as "kind token".
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const OutboxEvent& e : node->jobOutbox()->pending()) out.push_back(e.kind + " " + e.token);
    return out;
  }
  // Sets only token and status; a test that depends on other fields fills them in itself.
  static PrintJobRecord record(const std::string& token, const char* status) {
    PrintJobRecord r;
    r.token = QString::fromStdString(token);
    r.status = QString::fromLatin1(status);
    return r;
  }
};

std::string attemptLine(const std::string& token, int attempt, const std::string& why) {
  // With an empty reason the result ends after "): ", which lets a test look for an attempt
  // whatever its cause; with a reason it is the full line for an exact match.
  return "[Recovery] intake for job " + logRef(token) + " not recorded (attempt " + std::to_string(attempt) +
         "): " + why;
}

TEST_F(IntakeRecords, AFailingIntakeIsTriedThreeTimesTwoThenFourSecondsApart) {
  ASSERT_TRUE(svc.answer(Answer::withStatus(kRecordsIntakePath, 500)));
  LogCapture log;
  node->recordIntake("#TRK-I500", kRecordsDigest);
  // The third attempt is due about 2 + 4 = 6 seconds after the first, well within the 15 second
  // limit.
  ASSERT_TRUE(waitUntil([&] { return log.count(Logger::WARN, attemptLine("#TRK-I500", 3, "")) == 1; }, 15000));
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(log.countExact(Logger::WARN, attemptLine("#TRK-I500", k, "HTTP 500 (0 bytes)")), 1) << k;
  const auto reqs = intakes();
  ASSERT_EQ(reqs.size(), 3u);
  // The wait doubles from 2000 to 4000 ms, each with 500 ms of tolerance either way.
  EXPECT_NEAR(reqs[1].monoMs - reqs[0].monoMs, 2000, 500);
  EXPECT_NEAR(reqs[2].monoMs - reqs[1].monoMs, 4000, 500);
  // Compared as raw text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(reqs[0].body, "{\"digest\":\"" + kRecordsDigest + "\",\"jobId\":\"#TRK-I500\",\"shopcode\":\"outlet-u\"}");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization").rfind("Bearer ", 0), 0u);
}

TEST_F(IntakeRecords, AnIntakeAnswered401DropsTheTokenAndIsTriedAgain) {
  Answer refused = Answer::withStatus(kRecordsIntakePath, 401);
  // The refusal is used up by the first request, so the second one gets the 200 answer.
  refused.times = 1;
  ASSERT_TRUE(svc.answer({refused, Answer::ok(kRecordsIntakePath, "{}")}));
  // Taken as a baseline because the check is for an increase, not for a fixed number of
  // invalidations.
  const int before = NodeTestAccess::tokenInvalidations(*node);
  node->recordIntake("#TRK-I401", kRecordsDigest);
  const auto reqs = svc.waitForRequests(kRecordsIntakePath, 2, 10000);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NEAR(reqs[1].monoMs - reqs[0].monoMs, 2000, 500);
  EXPECT_GT(NodeTestAccess::tokenInvalidations(*node), before);
}

TEST_F(IntakeRecords, WithoutCredentialsNothingIsSent) {
  // The access token has run out and the service will not renew it.
  ASSERT_FALSE(svc.command(QJsonObject{{"cmd", "token_mode"}, {"mode", "503"}}).isEmpty());
  // Puts the node's credential clock one hour (3,600,000 ms) ahead. Both steps are needed: with
  // the clock alone the node could renew its token, and with the 503 alone it could go on using
  // the one it holds.
  node->setCredClockHook([] { return PrinterNodeApp::liveClockMs() + 3600000; });
  LogCapture log;
  node->recordIntake("#TRK-INOCRED", kRecordsDigest);
  const std::string line = "[Recovery] intake for job " + logRef("#TRK-INOCRED") + " not recorded: no device credentials";
  ASSERT_TRUE(waitUntil([&] { return log.count(Logger::WARN, line) > 0; }, 10000));
  // Leaves a moment for a repeated warning or a late request to show up before the counts are
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.count(Logger::WARN, line), 1);
  EXPECT_TRUE(intakes().empty());
}

TEST_F(IntakeRecords, AResendWithoutADigestIsRefusedUnasked) {
  std::string word;
  EXPECT_FALSE(node->verifyResend("#TRK-NODIGEST", "", word));
  EXPECT_EQ(word, "no_record");
  // The node must give "no_record" by itself, so no request to the verify path may have reached
  // the service.
  for (const RecordedRequest& r : svc.requests()) EXPECT_NE(r.path, "/api/node/jobs/verify");
}

TEST_F(IntakeRecords, TheFirstSaveQueuesOneReceivedEventWithTheJobsFacts) {
  ASSERT_TRUE(svc.answer(Answer::ok(kRecordsIntakePath, "{}")));
  const std::string token = "#TRK-RCV";
  accept(token, "ws-0a1b2c3d");  // over the relay
  PrintJobRecord r = record(token, "QUEUED");
  // These values show how the payload is normalised: " Black & White " becomes "bw", "Double"
  // becomes duplex true, the three selected pages win over the total of 10, and a docPages of -4
  // is raised to 0.
  r.copies = 2;
  r.colorMode = QStringLiteral(" Black & White ");
  r.duplexMode = QStringLiteral("Double");
  r.totalPages = 10;
  r.selectedPagesStr = QStringLiteral("1-3");
  r.selectedPages = {1, 2, 3};
  r.docPages = -4;
  node->onJobSaved(r);
  node->onJobSaved(r);  // a later save of the same job queues nothing
  const std::vector<OutboxEvent> events = node->jobOutbox()->pending();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "received");
  const QJsonObject p = events[0].payload;
  EXPECT_EQ(p.value("transport").toString(), "relay");
  EXPECT_EQ(p.value("copies").toInt(), 2);
  EXPECT_EQ(p.value("colorMode").toString(), "bw");
  EXPECT_EQ(p.value("duplex").toBool(), true);
  EXPECT_EQ(p.value("pages").toInt(), 3);
  // The default of -1 makes a missing key fail instead of reading as 0; toBool(true) below does
  // the same for staged.
  EXPECT_EQ(p.value("docPages").toInt(-1), 0);
  EXPECT_EQ(p.value("staged").toBool(true), false);
  // The digest is the proof for the 100 bytes of 0x5A that accept() uploaded, keyed with the job's
  // secret, and not the plain SHA-256.
  EXPECT_EQ(p.value("digest").toString().toStdString(),
            intakeDigest(kRecordsSecret, documentSha256Hex(QByteArray(100, 0x5A))));
  EXPECT_EQ(p.value("controlBinding").toString().toStdString(), jobControlBinding(jobControlAuth(kRecordsSecret)));
  EXPECT_EQ(NodeTestAccess::receivedFiled(*node, token), p);
}

TEST_F(IntakeRecords, EventsRaisedBeforeTheSaveGoAfterReceivedAndSurviveARefusal) {
  ASSERT_TRUE(svc.answer(Answer::ok(kRecordsIntakePath, "{}")));
  accept("#TRK-ORDER");
  accept("#TRK-REFUSED");
  // Both jobs are acknowledged but not yet saved, so their started events have to wait for
  // onJobSaved.
  node->reportJobStarted("#TRK-ORDER");
  node->reportJobStarted("#TRK-REFUSED");
  EXPECT_TRUE(queued().empty()) << "held back until each job is saved";
  LogCapture log;
  node->onJobSaved(record("#TRK-ORDER", "QUEUED"));
  // The padded, lower-case status must still count as FAILED. Such a job gets no received event,
  // but its waiting started event is released all the same.
  node->onJobSaved(record("#TRK-REFUSED", " failed "));
  EXPECT_EQ(queued(), (std::vector<std::string>{"received #TRK-ORDER", "started #TRK-ORDER", "started #TRK-REFUSED"}));
  EXPECT_EQ(log.countExact(Logger::INFO, "[Jobs] job " + logRef("#TRK-REFUSED") +
                                             " was refused on arrival; not reported as received"),
            1);
  EXPECT_TRUE(NodeTestAccess::receivedFiled(*node, "#TRK-REFUSED").isEmpty());
}

TEST_F(IntakeRecords, TheTableKeeps512AndEvictsTheSmallestOtherToken) {
  TransferState s;
  s.jobSecret = kRecordsSecret;
  char name[16];
  for (int i = 0; i < 512; ++i) {
    // Zero padding makes string order match numeric order, from #TRK-E000 to #TRK-E511, so the
    // smallest token is known in advance.
    std::snprintf(name, sizeof name, "#TRK-E%03d", i);
    s.token = name;
    node->noteReceivedPending(s, kRecordsDigest);
  }
  // Gives the entry that will be evicted a waiting event, to show that eviction releases it and
  // does not lose it.
  node->reportJobStarted("#TRK-E000");
  ASSERT_EQ(NodeTestAccess::pendingReceivedCount(*node), 512u);
  EXPECT_TRUE(queued().empty());
  // The newcomer is the smallest token of all; the next smallest goes.
  s.token = "#TRK-A";
  // The 513th entry. #TRK-A sorts before #TRK-E000, so evicting simply the smallest token would
  // throw out the job just added.
  node->noteReceivedPending(s, kRecordsDigest);
  EXPECT_EQ(NodeTestAccess::pendingReceivedCount(*node), 512u);
  EXPECT_TRUE(NodeTestAccess::receivedPending(*node, "#TRK-A"));
  EXPECT_FALSE(NodeTestAccess::receivedPending(*node, "#TRK-E000"));
  EXPECT_EQ(queued(), (std::vector<std::string>{"started #TRK-E000"}));
  node->onJobSaved(record("#TRK-E000", "QUEUED"));
  EXPECT_EQ(queued(), (std::vector<std::string>{"started #TRK-E000"})) << "its received event is given up";
}

TEST_F(IntakeRecords, TheBookStartsFromTheStoredJobs) {
  // The warning below counts stored jobs, so any left over from elsewhere could change its "2
  // job(s)".
  clearAllJobs();
  const std::string binding(64, 'c');
  struct Stored {
    const char* token;
    const char* status;
    DeliveryState seeded;
  };
  // QUEUED seeds as lost, COLLECTED and COMPLETED both as done, FAILED as failed. The two QUEUED
  // rows are the 2 in the warning, so adding another changes the expected text.
  const std::vector<Stored> stored = {{"#TRK-SQ1", "QUEUED", DeliveryLost},
                                      {"#TRK-SQ2", "QUEUED", DeliveryLost},
                                      {"#TRK-SCOL", "COLLECTED", DeliveryDone},
                                      {"#TRK-SCOM", "COMPLETED", DeliveryDone},
                                      {"#TRK-SF", "FAILED", DeliveryFailed}};
  for (const Stored& j : stored) {
    PrintJobRecord r = record(j.token, j.status);
    r.controlHash = QString::fromStdString(binding);
    saveJob(r);
  }
  LogCapture log;
  // Runs after the saves because it reads the stored jobs, and after the capture starts so that
  // its warning is seen.
  node->seedDeliveryBook();
  for (const Stored& j : stored) {
    EXPECT_EQ(NodeTestAccess::deliveryBook(*node).get(j.token), j.seeded) << j.token;
    // The control binding comes back for all five jobs, whatever their status.
    EXPECT_EQ(jobControlBook().get(j.token), binding) << j.token;
  }
  EXPECT_EQ(log.countExact(Logger::WARN,
                           "[Recovery] 2 job(s) arrived before the last restart and never printed; their phones will "
                           "be asked to send them again"),
            1);
  clearAllJobs();
}

}  // namespace
}  // namespace tw_test
