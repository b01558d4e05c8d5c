#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

namespace {

QByteArray decisionsBody(const QJsonArray& entries) {
  return QJsonDocument(QJsonObject{{"decisions", entries}}).toJson(QJsonDocument::Compact);
}

QJsonObject entry(std::initializer_list<std::pair<const char*, QJsonValue>> changes) {
  QJsonObject o{{"id", "0123456789abcdef0123456789abcdef"}, {"subject", "hold"}, {"jobToken", "tok-1"},
                {"choice", "refund"}, {"expiresInMs", 60000}};
  for (const auto& c : changes) {
    if (c.second.isUndefined())
      o.remove(QLatin1String(c.first));
    else
      o.insert(QLatin1String(c.first), c.second);
  }
  return o;
}

}  // namespace

TEST(RemoteDecisionParse, RefusesOtherShapesAndLeavesTheOutputs) {
  for (const char* body : {"[]", "{\"decisions\":{}}", "not json", "{}", "{\"decisions\":[],\"decisions\":[]}"}) {
    std::vector<RemoteDecision> out(1);
    int skipped = 7;
    EXPECT_FALSE(parseRemoteDecisions(QByteArray(body), &out, &skipped)) << body;
    EXPECT_EQ(out.size(), 1u) << body;
    EXPECT_EQ(skipped, 7) << body;
  }
  std::vector<RemoteDecision> out(1);
  int skipped = 7;
  EXPECT_TRUE(parseRemoteDecisions(QByteArray("{\"decisions\":[]}"), &out, &skipped));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(skipped, 0);
  EXPECT_TRUE(parseRemoteDecisions(QByteArray("{\"decisions\":[]}"), nullptr, nullptr));
}

TEST(RemoteDecisionParse, EntriesBreakingARuleAreSkipped) {
  const QJsonValue gone(QJsonValue::Undefined);
  const std::vector<QJsonValue> bad = {
      QJsonValue(3),
      entry({{"id", "0123456789ABCDEF0123456789abcdef"}}),
      entry({{"id", "0123456789abcdef"}}),
      entry({{"subject", "Hold"}}),
      entry({{"jobToken", ""}}),
      entry({{"jobToken", QString(129, QLatin1Char('t'))}}),
      entry({{"choice", "refund_all"}}),
      entry({{"expiresInMs", "soon"}}),
      entry({{"expiresInMs", gone}}),
      entry({{"deciderName", 5}}),
      entry({{"subject", "reprint"}, {"choice", "approve"}}),
      entry({{"subject", "reprint"}, {"choice", "approve"}, {"reprintRef", "tok-2#1"}}),
      entry({{"subject", "reprint"}, {"choice", "approve"}, {"reprintRef", "tok-1#0"}}),
  };
  for (const QJsonValue& v : bad) {
    std::vector<RemoteDecision> out;
    int skipped = 0;
    ASSERT_TRUE(parseRemoteDecisions(decisionsBody(QJsonArray{v, entry({})}), &out, &skipped));
    EXPECT_EQ(skipped, 1) << QJsonDocument(QJsonArray{v}).toJson().toStdString();
    EXPECT_EQ(out.size(), 1u);
  }
}

TEST(RemoteDecisionParse, KeptValuesAndTheFiftyCap) {
  QJsonArray list{
      entry({{"subject", "reprint"}, {"choice", "approve"}, {"reprintRef", "tok-1#12"}, {"expiresInMs", 1500.5},
             {"deciderName", " \tAnn\n\n Lee\xe2\x80\x8b "}, {"pages", "2-4,6"}}),
      entry({{"reprintRef", "tok-1#3"}, {"expiresInMs", -2.5}, {"deciderName", QJsonValue::Null}, {"pages", "4,2"}}),
      entry({{"pages", QJsonValue::Null}}),
  };
  for (int i = 0; i < 50; ++i) list.append(entry({}));
  std::vector<RemoteDecision> out;
  int skipped = 0;
  ASSERT_TRUE(parseRemoteDecisions(decisionsBody(list), &out, &skipped));
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(skipped, 3);
  EXPECT_EQ(out[0].subject, RemoteSubject::Reprint);
  EXPECT_EQ(out[0].choice, RemoteChoice::Approve);
  EXPECT_EQ(out[0].reprintRef, QStringLiteral("tok-1#12"));
  EXPECT_EQ(out[0].expiresInMs, 1501);
  EXPECT_EQ(out[0].deciderName, QStringLiteral("Ann Lee"));
  EXPECT_TRUE(out[0].hasPages);
  EXPECT_EQ(out[0].pages, QStringLiteral("2-4,6"));
  EXPECT_TRUE(out[1].reprintRef.isEmpty());  // a hold keeps no reference
  EXPECT_EQ(out[1].expiresInMs, -3);
  EXPECT_TRUE(out[1].pagesMalformed);
  EXPECT_TRUE(out[1].pages.isEmpty());
  EXPECT_TRUE(out[2].hasPages);
  EXPECT_TRUE(out[2].pagesMalformed);
  EXPECT_FALSE(out[3].hasPages);
}

TEST(RemoteDecisionParse, RequestNumberOfAReference) {
  const QString t = QStringLiteral("#TRK-B");
  EXPECT_EQ(reprintRefRequestNo(QStringLiteral("#TRK-B#2"), t), 2);
  EXPECT_EQ(reprintRefRequestNo(QStringLiteral("#TRK-B#9999"), t), 9999);
  for (const char* bad : {"#TRK-B#0", "#TRK-B#", "#TRK-B#2a", "#TRK-BX#2", "#TRK-B#10000", "#trk-b#2"})
    EXPECT_EQ(reprintRefRequestNo(QString::fromLatin1(bad), t), -1) << bad;
  EXPECT_EQ(reprintRefRequestNo(QStringLiteral("#1"), QString()), -1);
}
