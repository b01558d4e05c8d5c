// The active-job card on the window's clock, and the queue message the
// phones get (read at the stand-in service).
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProgressBar>
#include <QSettings>

#include "support/status_window.h"

namespace {

using tw_test::WindowHarness;

class ActiveCard : public tw_test::StatusWindow {
 protected:
  QJsonObject entry(const QJsonArray& q, const char* token) {
    for (const QJsonValue& v : q)
      if (v.toObject().value("token").toString() == S(token)) return v.toObject();
    return QJsonObject();
  }
  QProgressBar* bar() { return w->findChild<QProgressBar*>(S("activeJobProgress")); }
  QVariant storedSpeed() { return QSettings(S("tarnwick"), S("PrinterTimings")).value(S("speed_card printer")); }
};

TEST_F(ActiveCard, SheetsPerCopy) {
  struct Case {
    int pages;
    bool duplex;
    int sheets;
  } cases[] = {{1, true, 1}, {2, true, 1}, {3, true, 2}, {5, true, 3}, {0, false, 1}, {4, false, 4}};
  for (const Case& c : cases) {
    startCard("#S", c.pages, 1, c.duplex);
    EXPECT_EQ(card().sheets, c.sheets) << c.pages << (c.duplex ? " duplex" : " simplex");
  }
}

TEST_F(ActiveCard, TheEstimateAndTheActiveEntrysWaitingTime) {
  startCard("#E", 4, 2, false);
  EXPECT_EQ(card().estimateMs, 20000);
  now += 5000;
  w->broadcastQueueUpdate();
  const QJsonObject e = entry(lastQueue(), "#E");
  EXPECT_EQ(e.value("status").toString(), S("PRINTING"));
  EXPECT_EQ(e.value("etaSeconds").toInt(-1), 15);
}

TEST_F(ActiveCard, AStallDoesNotCountAndHidesTheWaitingTime) {
  row("#R", "QUEUED", 2);
  startCard("#E", 4, 2, false);
  now += 2000;
  w->setActiveJobStalled(true);
  now += 5000;
  w->broadcastQueueUpdate();
  const QJsonArray q = lastQueue();
  EXPECT_EQ(entry(q, "#E").value("status").toString(), S("PAUSED"));
  EXPECT_FALSE(entry(q, "#E").contains("etaSeconds"));
  EXPECT_EQ(entry(q, "#R").value("etaSeconds").toInt(-1), 5);  // 2 pages from 0
  now += 5000;
  w->setActiveJobStalled(false);
  now += 3000;
  EXPECT_EQ(card().effectiveElapsedMs(now), 5000);
}

TEST_F(ActiveCard, WaitingRowsAddTheirPagesTimesCopiesOnePerJob) {
  row("#E", "PRINTING");
  row("#R1", "QUEUED", 3, 1);
  row("#STAGED", "AWAITING_PAYMENT", 5, 1);
  row("#R2", "QUEUED", 1, 2);
  startCard("#E", 2, 1, false);  // 5000 ms
  now += 1000;                   // 4000 ms left
  w->broadcastQueueUpdate();
  const QJsonArray q = lastQueue();
  ASSERT_EQ(q.size(), 3) << QJsonDocument(q).toJson().toStdString();
  EXPECT_EQ(q[0].toObject().value("token").toString(), S("#E"));
  EXPECT_EQ(q[1].toObject().value("etaSeconds").toInt(), 11);
  EXPECT_EQ(q[2].toObject().value("etaSeconds").toInt(), 16);
  EXPECT_EQ(q[2].toObject().value("receivedAtMs").toInt(), 1000);
}

TEST_F(ActiveCard, APhoneHearsOnlyOfAChange) {
  startCard("#E", 4, 1, false);  // the start tells 0
  now += 2500;
  w->refreshActiveJobProgress();
  w->refreshActiveJobProgress();
  const auto msgs = told("PRINT_PROGRESS", "#E");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].value("percent").toInt(), 0);
  EXPECT_EQ(msgs[1].value("percent").toInt(), 25);
  EXPECT_EQ(msgs[1].value("status").toString(), S("PRINTING"));
  EXPECT_EQ(bar()->value(), 25);
}

TEST_F(ActiveCard, OnlyACleanJobLongerThan200MsTeachesTheSpeed) {
  startCard("#Q", 1, 1, false);
  now += 150;
  w->stopJobProgressTimer(true);
  EXPECT_FALSE(storedSpeed().isValid());

  startCard("#F", 4, 1, false);
  now += 5000;
  w->refreshActiveJobProgress();
  w->stopJobProgressTimer(false);
  EXPECT_EQ(bar()->value(), 50);
  EXPECT_FALSE(storedSpeed().isValid());

  startCard("#OK", 1, 1, false);
  now += 5000;
  w->stopJobProgressTimer(true);
  EXPECT_EQ(bar()->value(), 100);
  EXPECT_DOUBLE_EQ(storedSpeed().toDouble(), 2500 * 0.7 + 5000 * 0.3);
}

TEST_F(ActiveCard, TheJobAfterADuplexJobStartsAtZero) {
  startCard("#D", 4, 1, true);
  w->planActiveJobPasses(S("#D"), {2, 2});
  w->noteActiveJobPassLeftSpooler(S("#D"), 1);
  card().lastDataSent(now + 1000);
  w->stopJobProgressTimer(true);
  startCard("#N", 4, 1, false);
  EXPECT_EQ(card().percentAt(now), 0);
  EXPECT_TRUE(card().passPages.empty());
  EXPECT_EQ(card().lastByteElapsedMs, 0);
}

TEST_F(ActiveCard, AQueueRequestFromAnotherThreadIsSentByTheEventLoop) {
  const std::size_t before = h.phoneMessages("QUEUE_UPDATE").size();
  std::thread node([&] { w->requestQueueBroadcast(); });
  node.join();
  EXPECT_EQ(h.phoneMessages("QUEUE_UPDATE").size(), before);
  WindowHarness::pump(30);
  EXPECT_EQ(h.phoneMessages("QUEUE_UPDATE").size(), before + 1);
}

}  // namespace
