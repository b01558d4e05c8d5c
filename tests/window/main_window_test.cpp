/*
 * Checks the percent the window reports to a phone for a job's status, and when the periodic
 * health line is written. The phone tests run on a fixture with a settable clock; notePhonePercent
 * works from the active-job card and from a book of last percents by token, and may write both, so
 * the calls within a test build on each other. The health test makes its own window, replaces the
 * uptime source and calls the tick directly instead of waiting for the timer.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <memory>

#include "support/log_capture.h"
#include "support/qt_text.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

namespace {

using tw_test::S;

constexpr qint64 kT0 = 1767225600000;

class PhonePercent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows one QApplication per process and needs it before the first widget, so an existing
    // one is reused.
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    window = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
    // The lambda reads the field at each call, so a test moves time by assigning to now.
    WindowTestAccess::setWallClock(*window, [this] { return now; });
  }
  // The card prints #CARD with a 10 s estimate, started at kT0.
  ActiveJobProgress& startCard() {
    ActiveJobProgress& c = WindowTestAccess::card(*window);
    c.token = S("#CARD");
    c.startedAtMs = kT0;
    c.estimateMs = 10000;
    return c;
  }
  int note(const char* token, const char* status, bool owns, const char* cardStatus = nullptr) {
    return window->notePhonePercent(S(token), S(status), S(cardStatus ? cardStatus : status), owns);
  }
  QHash<QString, int>& book() { return WindowTestAccess::phoneBook(*window); }

  // The window goes while the application and the field its clock reads still exist.
  void TearDown() override { window.reset(); }

  // QApplication keeps referring to argc and argv, so they are members declared ahead of app and
  // outlive it.
  int argc = 1;
  char name[17] = "main_window_test";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  std::unique_ptr<PrinterNodeMainWindow> window;
  // 6 s into the 10 s estimate, which makes the card's percent 60.
  qint64 now = kT0 + 6000;
};

TEST_F(PhonePercent, AJobWithoutTheCardKeepsItsOwnLastPercent) {
  ActiveJobProgress& card = startCard();
  book().insert(S("#OTHER"), 40);
  EXPECT_EQ(note("#OTHER", "PRINTING", false), 40);
  EXPECT_EQ(note("#NEW", "QUEUED", false), 0);
  // The default of -1 tells a stored 0 from no entry.
  EXPECT_EQ(book().value(S("#NEW"), -1), 0);
  EXPECT_EQ(card.lastPhonePercent, -1);  // the card is not touched
  EXPECT_TRUE(card.lastPhoneStatus.isEmpty());
}

TEST_F(PhonePercent, TheCardsJobGetsTheCardsPacing) {
  ActiveJobProgress& card = startCard();
  EXPECT_EQ(note("#CARD", "PRINTING", true, "PAUSED"), 60);
  EXPECT_EQ(card.lastPhonePercent, 60);
  EXPECT_EQ(card.lastPhoneStatus, S("PAUSED"));
  EXPECT_EQ(book().value(S("#CARD")), 60);
  now = kT0 + 8000;
  EXPECT_EQ(note("#CARD", "PRINTING", true), 80);
  EXPECT_EQ(card.lastPhoneStatus, S("PRINTING"));

  // Owning an idle card, or one without an estimate, falls back to the book.
  card.estimateMs = 0;
  // No percent can be paced from a zero estimate: the 80 is the one the call before left in the
  // book.
  EXPECT_EQ(note("#CARD", "PRINTING", true), 80);
  EXPECT_EQ(card.lastPhonePercent, 80);
  card.token.clear();
  book().insert(S("#IDLE"), 33);
  EXPECT_EQ(note("#IDLE", "QUEUED", true), 33);
}

TEST_F(PhonePercent, FinishedJobsAreToldTheEndAndForgotten) {
  ActiveJobProgress& card = startCard();
  book().insert(S("#A"), 70);
  book().insert(S("#B"), 70);
  EXPECT_EQ(note("#A", "COMPLETED", false), 100);
  EXPECT_EQ(note("#B", "FAILED", false), 0);
  EXPECT_FALSE(book().contains(S("#A")) || book().contains(S("#B")));
  EXPECT_EQ(card.lastPhonePercent, -1);

  // The card's own failed job keeps the word the card showed.
  EXPECT_EQ(note("#CARD", "FAILED", true, "PAUSED"), 0);
  EXPECT_EQ(card.lastPhonePercent, 0);
  EXPECT_EQ(card.lastPhoneStatus, S("PAUSED"));
  // Without a card percent it stores the status itself; success always does.
  card.estimateMs = 0;
  EXPECT_EQ(note("#CARD", "FAILED", true, "PAUSED"), 0);
  EXPECT_EQ(card.lastPhoneStatus, S("FAILED"));
  card.estimateMs = 10000;
  EXPECT_EQ(note("#CARD", "COMPLETED", true, "PAUSED"), 100);
  EXPECT_EQ(card.lastPhonePercent, 100);
  EXPECT_EQ(card.lastPhoneStatus, S("COMPLETED"));
  // A refund closes the job too.
  book().insert(S("#R"), 12);
  note("#R", "REFUNDED", false);
  EXPECT_FALSE(book().contains(S("#R")));
}

TEST_F(PhonePercent, TheBookEmptiesOnlyAboveSixtyFourEntries) {
  for (int i = 0; i < 64; ++i) book().insert(QStringLiteral("#J%1").arg(i), i);
  // At exactly 64 entries nothing is cleared, so #NEW makes 65; #NEXT then finds more than 64, the
  // book is emptied and only #NEXT is stored.
  note("#NEW", "QUEUED", false);
  EXPECT_EQ(book().size(), 65);
  note("#NEXT", "PRINTING", false);
  EXPECT_EQ(book().size(), 1);
  EXPECT_TRUE(book().contains(S("#NEXT")));
  // A finished job's note never empties it.
  for (int i = 0; i < 70; ++i) book().insert(QStringLiteral("#K%1").arg(i), i);
  // #NEXT and the 70 new entries make 71, and forgetting #K1 leaves 70.
  note("#K1", "COMPLETED", false);
  EXPECT_EQ(book().size(), 70);
}

TEST_F(PhonePercent, TheWindowsClockIsTheWallClockUntilReplaced) {
  PrinterNodeMainWindow plain{NodeConfig()};
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  const qint64 read = WindowTestAccess::now(plain);
  EXPECT_GE(read, before);
  EXPECT_LE(read, QDateTime::currentMSecsSinceEpoch());
  EXPECT_EQ(WindowTestAccess::now(*window), kT0 + 6000);
}

}  // namespace

namespace {

// The minute's tick writes the line at five minutes of uptime, then hourly.
TEST(WindowHealthLog, TickWritesTheLineWhenDue) {
  int argc = 1;
  char name[] = "main_window_test";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
  PrinterNodeMainWindow window{NodeConfig()};
  ASSERT_NE(WindowTestAccess::healthTimer(window), nullptr);
  EXPECT_TRUE(WindowTestAccess::healthTimer(window)->isActive());
  EXPECT_EQ(WindowTestAccess::healthTimer(window)->interval(), 60000);

  std::int64_t uptime = 299999;
  WindowTestAccess::setUptime(window, [&] { return uptime; });
  tw_test::LogCapture log;
  // Counts are running totals. The line written at 300000 ms puts the next one at 300000 + 3600000
  // = 3900000, so 3899999 still shows one.
  const std::pair<std::int64_t, int> ticks[] = {{299999, 0}, {300000, 1}, {360000, 1}, {3899999, 1}, {3900000, 2}};
  for (const auto& t : ticks) {
    uptime = t.first;
    WindowTestAccess::healthTick(window);
    EXPECT_EQ(log.count("[Health] up "), t.second) << t.first;
  }
  EXPECT_EQ(log.count("[Health] up 5m rss "), 1);
  EXPECT_EQ(log.count(" jobs_db ? log "), 2);
}

}  // namespace
