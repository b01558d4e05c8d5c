// The machine's sleep over a private bus with a stand-in logind: the
// inhibitor held while running, the callback before it is let go, taken
// again after the resume; and a missing bus or logind, said once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <memory>

#include "platform/sleep_notice.h"
#include "support/event_pump.h"
#include "support/log_capture.h"
#include "support/private_bus.h"

namespace {

using tw_test::pumpUntil;

class SleepNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows one application object at a time, so one is made only when the test program has
    // none yet.
    if (!QCoreApplication::instance()) app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  static QDBusConnection connect(const QString& address, const char* name) {
    return QDBusConnection::connectToBus(address, QString::fromLatin1(name));
  }

 private:
  // QCoreApplication keeps a reference to argc and uses argv for as long as it lives. These
  // members are declared before app_, so they are destroyed after it.
  int argc_ = 1;
  char arg0_[8] = "tests";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

TEST_F(SleepNoticeTest, TheInhibitorIsLetGoAfterTheCallbackAndTakenAgainAfterTheResume) {
  tw_test::PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << bus.error().toStdString();
  tw_test::FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.owned());

  int calls = 0;
  // Starts at -1, a count logind cannot report, so a callback that never ran is not mistaken for
  // one that saw 0 or 1 held.
  int heldDuringCallback = -1;
  {
    platform::SleepNotice notice(connect(bus.address(), "notice"), [&] {
      ++calls;
      heldDuringCallback = logind.held();
    });
    EXPECT_TRUE(notice.listening());
    ASSERT_TRUE(pumpUntil([&] { return notice.holdsInhibitor() && logind.held() == 1; }, 5000));
    ASSERT_EQ(logind.calls().size(), 1);
    EXPECT_TRUE(logind.calls()[0].startsWith(QStringLiteral("sleep|")));
    EXPECT_TRUE(logind.calls()[0].endsWith(QStringLiteral("|delay")));

    logind.announce(true);
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }, 5000));
    EXPECT_EQ(heldDuringCallback, 1);  // the machine waited for the callback
    EXPECT_FALSE(notice.holdsInhibitor());
    EXPECT_TRUE(pumpUntil([&] { return logind.held() == 0; }, 5000));

    // Resume: the inhibitor again, and nothing else.
    logind.announce(false);
    ASSERT_TRUE(pumpUntil([&] { return notice.holdsInhibitor() && logind.held() == 1; }, 5000));
    EXPECT_EQ(logind.calls().size(), 2);
    // The condition is never true, so this pumps events for the whole 200 ms and gives a wrong
    // second callback time to show itself.
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(calls, 1);
  }
  // Gone with the notice.
  EXPECT_TRUE(pumpUntil([&] { return logind.held() == 0; }, 5000));
}

TEST_F(SleepNoticeTest, NoBusOrNoLogindIsSaidOnceAndNothingElseHappens) {
  tw_test::PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << bus.error().toStdString();
  struct Case {
    const char* name;
    QString address;
    const char* line;
  };
  // The first case has a working bus on which no logind was started, the second an address where
  // no bus can be reached.
  const Case cases[] = {
      {"no-logind", bus.address(), "[Power] no sleep inhibitor from logind"},
      {"no-bus", QStringLiteral("unix:path=/nonexistent/tw-no-bus"), "[Power] no system bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture comes before the notice, so lines logged during its construction are counted
    // too.
    tw_test::LogCapture log;
    int calls = 0;
    platform::SleepNotice notice(connect(c.address, c.name), [&] { ++calls; });
    ASSERT_TRUE(pumpUntil([&] { return log.count(c.line) == 1; }, 5000));
    pumpUntil([] { return false; }, 200);
    // Counts the bare prefix, so a second line with other wording would fail as well as a repeat
    // of the expected one.
    EXPECT_EQ(log.count("[Power]"), 1);
    EXPECT_FALSE(notice.holdsInhibitor());
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
