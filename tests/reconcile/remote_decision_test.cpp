#include <gtest/gtest.h>

#include <QJsonDocument>

#include "jobs/job_outbox.h"
#include "reconcile/remote_decision.h"
#include "reprints/free_reprint.h"
#include "support/test_support.h"

TEST(RemoteDecisionPayloads, ResultPayloadAndReprintReport) {
  const QString id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(remoteDecisionResultPayload(id, RemoteOutcome::PrinterNotReady),
            (QJsonObject{{"remoteDecisionId", id}, {"outcome", "printer_not_ready"}}));
  EXPECT_TRUE(remoteDecisionResultPayload("not-an-id", RemoteOutcome::Applied).isEmpty());
  EXPECT_TRUE(remoteDecisionResultPayload(id, RemoteOutcome::Duplicate).isEmpty());
  EXPECT_STREQ(reprintStateWire(static_cast<ReprintState>(42)), "refused");

  ReprintHold hold;
  hold.record.token = "#TRK-B";
  hold.record.reprintRequests = 2;
  hold.record.fileName = "holiday photos.pdf";
  hold.pages = {1, 4};
  hold.pagesText = "1,4";
  hold.atMs = 1000;
  QJsonObject p;
  ASSERT_TRUE(reprintReportPayload(hold, ReprintState::Pending, 61000, &p));
  EXPECT_EQ(p, (QJsonObject{{"ref", "#TRK-B#2"}, {"jobToken", "#TRK-B"}, {"pagesCount", 2}, {"state", "pending"},
                            {"expiresInMs", 540000}}));
  ASSERT_TRUE(reprintReportPayload(hold, ReprintState::Pending, 700000, &p));
  EXPECT_EQ(p.value("expiresInMs").toDouble(), 0);
  ASSERT_TRUE(reprintReportPayload(hold, ReprintState::Pending, 10, &p));  // clock went back
  EXPECT_EQ(p.value("expiresInMs").toDouble(), 600000);
  ASSERT_TRUE(reprintReportPayload(hold, ReprintState::Printed, 61000, &p));
  EXPECT_FALSE(p.contains("expiresInMs"));
  ASSERT_TRUE(reprintReportPayload(hold, ReprintState::Refused, 61000, &p));
  EXPECT_EQ(p.value("state").toString(), "failed");
  const QByteArray text = QJsonDocument(p).toJson();
  EXPECT_FALSE(text.contains("holiday"));
  EXPECT_FALSE(text.contains("1,4"));
  QJsonObject untouched{{"x", 1}};
  hold.record.reprintRequests = 0;
  EXPECT_FALSE(reprintReportPayload(hold, ReprintState::Pending, 1, &untouched));
  EXPECT_EQ(untouched, (QJsonObject{{"x", 1}}));
  hold.record.reprintRequests = 1;
  EXPECT_FALSE(reprintReportPayload(hold, static_cast<ReprintState>(8), 1, &untouched));
}

TEST(JobOutbox, UnappliedResultsAcknowledgeEveryKind) {
  const QString id = "0123456789abcdef0123456789abcdef";
  ReprintHold hold;
  hold.record.token = "#TRK-9";
  hold.record.reprintRequests = 1;
  QJsonObject reprint;
  ASSERT_TRUE(reprintReportPayload(hold, ReprintState::Approved, 0, &reprint));
  std::vector<OutboxVerdict> verdicts;
  JobOutbox box(
      QString::fromStdString(tw_test::makeTempDir("unapplied")) + "/job_outbox.jsonl",
      [](const std::vector<OutboxEvent>& batch) {
        OutboxSendResult r;
        r.ok = true;
        for (const OutboxEvent& e : batch) r.results.push_back({e.eventId, false, "", "none", -1});
        return r;
      },
      [&](const OutboxVerdict& v) { verdicts.push_back(v); });
  EXPECT_FALSE(box.enqueue("#TRK-9", "remote_decision_result",
                           remoteDecisionResultPayload(id, RemoteOutcome::UnknownHold), 0).empty());
  EXPECT_FALSE(box.enqueue("#TRK-9", "reprint", reprint, 0).empty());
  EXPECT_FALSE(box.enqueue("#TRK-9", "decision", QJsonObject{{"choice", "refund"}, {"remoteDecisionId", id}}, 0).empty());
  EXPECT_EQ(box.flushOnce(), 3);
  EXPECT_EQ(box.pendingCount(), 0u);
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_FALSE(verdicts[0].applied);
  EXPECT_EQ(verdicts[0].kind, "remote_decision_result");
}

TEST(RemoteDecisionWire, NudgesMatchOnlyTheServicesOwnTextAndThePathIsPercentEncoded) {
  EXPECT_TRUE(isDecisionsNudge("{\"type\":\"DECISIONS_WAITING\"}"));
  EXPECT_TRUE(isCommandsNudge("{\"type\":\"COMMANDS_WAITING\"}"));
  for (const char* text : {"{\"type\":\"DECISIONS_WAITING\",\"from\":\"peer1\",\"role\":\"customer\"}",
                           " {\"type\":\"DECISIONS_WAITING\"}", "{\"type\" : \"DECISIONS_WAITING\"}",
                           "{\"type\":\"NOTE\",\"text\":\"DECISIONS_WAITING\"}", "{\"type\":\"COMMANDS_WAITING\"}",
                           "{\"type\":\"DECISIONS_WAITING\"}\n", ""}) {
    EXPECT_FALSE(isDecisionsNudge(text)) << text;
  }
  EXPECT_FALSE(isCommandsNudge("{\"type\":\"DECISIONS_WAITING\"}"));
  EXPECT_FALSE(isCommandsNudge("{\"type\":\"COMMANDS_WAITING\",\"from\":\"p\"}"));

  EXPECT_EQ(remoteDecisionsPath("ABC123"), "/api/node/decisions?shopcode=ABC123");
  EXPECT_EQ(remoteDecisionsPath("a b&c"), "/api/node/decisions?shopcode=a%20b%26c");
  EXPECT_EQ(remoteDecisionsPath("x-y._~\xc3\xa9#="), "/api/node/decisions?shopcode=x-y._~%C3%A9%23%3D");
}
