#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "jobs/job_outbox.h"
#include "reconcile/remote_decision.h"
#include "reprints/free_reprint.h"
#include "support/log_capture.h"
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
      entry({{"id", "0123456789abcdef0123456789abcde"}}),
      entry({{"id", "0123456789abcdef0123456789abcdef0"}}),
      entry({{"subject", "Hold"}}),
      entry({{"jobToken", ""}}),
      entry({{"jobToken", QString(129, QLatin1Char('t'))}}),
      entry({{"choice", "refund_all"}}),
      entry({{"expiresInMs", "soon"}}),
      entry({{"expiresInMs", gone}}),
      entry({{"deciderName", 5}}),
      entry({{"deciderName", QJsonObject{{"n", 1}}}}),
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

TEST(RemoteDecisionSelfTest, PassesWithNoFailedLine) {
  tw_test::LogCapture log;
  EXPECT_EQ(runRemoteDecisionSelfTest(), 0);
  EXPECT_EQ(log.count("[RemoteDecisionSelfTest] FAILED: "), 0);
  EXPECT_GE(log.countPrefix(Logger::INFO, "[RemoteDecisionSelfTest] PASS "), 40);
  EXPECT_EQ(log.countPrefix("[RemoteDecisionSelfTest]"), log.countPrefix("[RemoteDecisionSelfTest] PASS "));
}

TEST(RemoteDecisionParse, RoundingPagesAndNames) {
  QString odd;  // 1,3,...,281: 508 characters
  for (int p = 1; p <= 281; p += 2) odd += (odd.isEmpty() ? "" : ",") + QString::number(p);
  const QString limitPages = odd + ",283";  // 512: accepted
  const QString longPages = odd + ",1000";  // 513: refused, though every page is fine
  ASSERT_EQ(limitPages.size(), 512);
  ASSERT_EQ(longPages.size(), 513);
  const QJsonArray list{entry({{"expiresInMs", 2.5}, {"pages", longPages}}),
                        entry({{"expiresInMs", -2.5}, {"pages", limitPages}, {"deciderName", QJsonValue::Null}}),
                        entry({{"reprintRef", "tok-1#2"}, {"deciderName", " Ravi "}}),
                        entry({{"expiresInMs", 1e300}})};
  std::vector<RemoteDecision> out;
  ASSERT_TRUE(parseRemoteDecisions(decisionsBody(list), &out, nullptr));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].expiresInMs, 3);
  EXPECT_TRUE(out[0].pagesMalformed);
  EXPECT_TRUE(out[0].pages.isEmpty());  // never cut to fit
  EXPECT_EQ(out[1].expiresInMs, -3);
  EXPECT_FALSE(out[1].pagesMalformed);
  EXPECT_EQ(out[1].pages, limitPages);
  EXPECT_TRUE(out[1].deciderName.isEmpty());
  EXPECT_TRUE(out[2].reprintRef.isEmpty());
  EXPECT_EQ(out[2].deciderName, QStringLiteral("Ravi"));
  EXPECT_GT(out[3].expiresInMs, 0);  // a far-off expiry never wraps into an expired one
}

TEST(RemoteDecisionWire, NudgeLengthsAndTheWaitingCount) {
  EXPECT_EQ(std::string("{\"type\":\"DECISIONS_WAITING\"}").size(), 28u);
  EXPECT_EQ(std::string("{\"type\":\"COMMANDS_WAITING\"}").size(), 27u);
  const struct {
    const char* reply;
    int count;
  } cases[] = {
      {"{\"ok\":true,\"decisionsWaiting\":2}", 2}, {"{\"decisionsWaiting\":1000000}", 1000000},
      {"{\"decisionsWaiting\":0}", 0},           {"{\"decisionsWaiting\":\"3\"}", 0},
      {"{\"decisionsWaiting\":1.5}", 0},         {"{\"decisionsWaiting\":-1}", 0},
      {"{\"decisionsWaiting\":1000001}", 0},     {"{\"decisionsWaiting\":1e300}", 0},
      {"{\"ok\":true}", 0},                      {"not json", 0},
      {"[2]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(decisionsWaitingFromReply(QByteArray(c.reply)), c.count) << c.reply;
}

TEST(RemoteDecisionWords, DeciderNamesAndBannerSentences) {
  const struct {
    QString in;
    QString out;
  } names[] = {
      {QString(60, 'a'), QString(40, 'a')},
      {QString("Ann\aLee"), "AnnLee"},
      {QString("Ann \t \t Lee"), "Ann Lee"},
      {QString("Ann") + QChar(0x200B) + " Lee", "Ann Lee"},
      {QString("Ann ") + QChar(0x200B) + "Lee", "Ann Lee"},  // a dropped unit keeps the pending space
      {QString("Ann") + QChar(0xD800) + " Lee", "Ann Lee"},  // a lone surrogate half
      {QString("\t\n Ann Lee \r\n"), "Ann Lee"},
      {QString(39, 'a') + "  bcd", QString(39, 'a')},  // cut at 40, then trimmed
      {QString(), QString()},
  };
  for (const auto& n : names) EXPECT_EQ(printableDeciderName(n.in), n.out) << n.in.toStdString();

  const struct {
    RemoteChoice choice;
    const char* who;
    const char* text;
  } notices[] = {
      {RemoteChoice::Approve, "Ann", "Reprint approved by Ann from the portal"},
      {RemoteChoice::Decline, "", "Reprint declined by a maintainer from the portal"},
      {RemoteChoice::Reprint, "Ann", "Jammed job sent to print again by Ann from the portal"},
      {RemoteChoice::Refund, "Ann", "Jammed job refunded by Ann from the portal"},
      {RemoteChoice::KeepCharge, "", "Jammed job closed as printed by a maintainer from the portal"},
  };
  for (const auto& n : notices) {
    RemoteDecision d;
    d.choice = n.choice;
    d.deciderName = QString::fromUtf8(n.who);
    EXPECT_EQ(remoteDecisionNotice(d), QString::fromUtf8(n.text));
  }
  EXPECT_STREQ(remoteChoiceWire(static_cast<RemoteChoice>(9)), "refund");
  EXPECT_STREQ(remoteChoiceWire(RemoteChoice::KeepCharge), "keep_charge");
  EXPECT_STREQ(remoteSubjectWire(static_cast<RemoteSubject>(9)), "hold");
  EXPECT_STREQ(remoteSubjectWire(RemoteSubject::Reprint), "reprint");
  EXPECT_STREQ(remoteOutcomeWire(static_cast<RemoteOutcome>(9)), "refused");
}

TEST(RemoteDecisionIds, RememberingAgainNeitherMovesNorRefreshes) {
  RemoteDecisionIds ids;
  auto idOf = [](int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); };
  for (int i = 0; i < 256; ++i) ids.remember(idOf(i));
  ids.remember(idOf(0));  // known: stays the oldest
  ids.remember(idOf(256));
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_FALSE(ids.contains(idOf(0)));
  EXPECT_TRUE(ids.contains(idOf(1)));
  EXPECT_TRUE(ids.contains(idOf(256)));
}

namespace {

RemoteDecision judged(RemoteSubject subject, RemoteChoice choice) {
  RemoteDecision d;
  d.id = "0123456789abcdef0123456789abcdef";
  d.subject = subject;
  d.jobToken = "#TRK-B";
  d.reprintRef = subject == RemoteSubject::Reprint ? "#TRK-B#2" : "";
  d.choice = choice;
  d.expiresInMs = 300000;
  return d;
}

RemoteHoldView openView(qint64 msLeft) {
  RemoteHoldView v;
  v.exists = true;
  v.open = true;
  v.msLeft = msLeft;
  v.requestNo = 2;
  v.refundSettlesRemotely = true;
  v.keepChargeOffered = true;
  return v;
}

}  // namespace

TEST(RemoteDecisionRule, Table) {
  using S = RemoteSubject;
  using C = RemoteChoice;
  using O = RemoteOutcome;
  auto pages = [](RemoteDecision d, const char* p) {
    d.hasPages = true;
    d.pages = p;
    return d;
  };
  auto ref = [](RemoteDecision d, const char* r) {
    d.reprintRef = r;
    return d;
  };
  RemoteHoldView chosen = openView(900000);
  chosen.needsPages = true;
  chosen.customerChosePages = true;
  chosen.customerPages = "2-4";
  RemoteHoldView gone;
  RemoteHoldView endedHere;
  endedHere.endedHere = true;
  RemoteHoldView cash = openView(900000);
  cash.refundSettlesRemotely = false;
  cash.keepChargeOffered = false;
  RemoteHoldView closed = openView(900000);
  closed.open = false;
  const struct {
    const char* name;
    RemoteDecision d;
    bool duplicate;
    RemoteHoldView view;
    bool ready;
    O want;
  } cases[] = {
      {"hold margin exactly", judged(S::Hold, C::Reprint), false, openView(180000), true, O::Applied},
      {"hold margin short", judged(S::Hold, C::Reprint), false, openView(179999), true, O::Expired},
      {"reprint margin exactly", judged(S::Reprint, C::Approve), false, openView(120000), true, O::Applied},
      {"reprint margin short", judged(S::Reprint, C::Approve), false, openView(119999), true, O::Expired},
      {"earlier request", ref(judged(S::Reprint, C::Approve), "#TRK-B#1"), false, openView(300000), true,
       O::AlreadyDecided},
      {"later request", ref(judged(S::Reprint, C::Approve), "#TRK-B#3"), false, openView(300000), true,
       O::UnknownHold},
      {"refund, printer not ready", judged(S::Hold, C::Refund), false, openView(900000), false, O::Applied},
      {"refund, customer pages open", judged(S::Hold, C::Refund), false, chosen, false, O::Applied},
      {"refund with pages", pages(judged(S::Hold, C::Refund), "2-4"), false, chosen, true, O::Refused},
      {"refund the counter settles", judged(S::Hold, C::Refund), false, cash, true, O::Refused},
      {"keep charge not offered", judged(S::Hold, C::KeepCharge), false, cash, true, O::Refused},
      {"duplicate before a bad choice", judged(S::Hold, C::Approve), true, gone, false, O::Duplicate},
      {"duplicate before a missing hold", judged(S::Hold, C::Refund), true, gone, true, O::Duplicate},
      {"choice before existence", judged(S::Reprint, C::Refund), false, gone, true, O::Refused},
      {"bad ref before existence", ref(judged(S::Reprint, C::Approve), "#TRK-Z#2"), false, gone, true, O::Refused},
      {"existence before pages", pages(judged(S::Hold, C::Refund), "2-4"), false, gone, true, O::UnknownHold},
      {"ended here before printer", judged(S::Hold, C::Reprint), false, endedHere, false, O::AlreadyDecided},
      {"existence before money", judged(S::Hold, C::Refund), false, endedHere, true, O::AlreadyDecided},
      {"existence before margin", judged(S::Reprint, C::Approve), false, gone, true, O::UnknownHold},
      {"request number before openness", ref(judged(S::Reprint, C::Approve), "#TRK-B#3"), false, closed, true,
       O::UnknownHold},
      {"closed before expiry", judged(S::Hold, C::Reprint), false,
       [] {
         RemoteHoldView v = openView(0);
         v.open = false;
         return v;
       }(),
       true, O::AlreadyDecided},
      {"service expiry before pages", pages([] {
         RemoteDecision d = judged(S::Hold, C::Refund);
         d.expiresInMs = 0;
         return d;
       }(), "2-4"),
       false, openView(900000), true, O::Expired},
      {"expiry before printer", judged(S::Hold, C::Reprint), false, openView(1000), false, O::Expired},
      {"decline ignores the printer", judged(S::Reprint, C::Decline), false, openView(300000), false, O::Applied},
      {"approve with pages", pages(judged(S::Reprint, C::Approve), "1"), false, openView(300000), true, O::Refused},
      {"jam reprint with the customer's pages", pages(judged(S::Hold, C::Reprint), "2-4"), false, chosen, false,
       O::PrinterNotReady},
      {"jam reprint without pages", judged(S::Hold, C::Reprint), false, chosen, true, O::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(judgeRemoteDecision(c.d, c.duplicate, c.view, c.ready), c.want) << c.name;
}
