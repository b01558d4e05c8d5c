// The whole road of an update in a process of its own: the check against the
// stand-in, the download of the signed test installer, its checks, and the
// launch from the private folder, after which the process ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/logger.h"
#include "platform/shell_folders.h"
#include "support/event_pump.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/update_release.h"
#include "updates/auto_updater.h"

namespace {

// Runs in the death-test child: never returns when the installer started.
void updateToTheSignedInstaller(const std::string& dir) {
  // Static, so that the tap's lambda can use it without a capture and the file stays open until
  // the process ends. The parent reads this file afterwards, as the child's memory is gone by
  // then.
  static std::FILE* logFile = std::fopen((dir + "/log").c_str(), "a");
  Logger::detail::setTestLineTap(
      [](Logger::Level, const std::string& text) {
        std::fprintf(logFile, "%s\n", text.c_str());
        // Written out line by line, because std::_Exit does not flush stdio buffers.
        std::fflush(logFile);
      },
      Logger::DEBUG);
  int argc = 1;
  char arg0[] = "tarnwick_tests";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);

  const tw_test::UpdateRelease release;
  tw_test::StandIn svc;
  if (!svc.start()) std::_Exit(11);
  // The installer is in place before the manifest that points to it, and both before the check
  // below, which may go straight on to the download.
  svc.command(QJsonObject{{"cmd", "update_installer"},
                          {"name", "setup"},
                          {"path", QStringLiteral(TW_SOURCE_DIR "/") + release.installerPath}});
  svc.command(QJsonObject{{"cmd", "update_manifest"},
                          {"manifest", release.manifest(QStringLiteral("0.34.0"), svc.url("/stand-in/updates/setup"))}});
  AutoUpdater u(QStringLiteral("0.33.1"), QString::fromStdString(svc.baseUrl()));
  // Checks the release against the test root that certified it, in place of the updater's default
  // check.
  u.certifiedCheck = release.testRootCheck();
  u.checkForUpdates(
      [&u](const UpdateInfo& info) {
        // The offer is passed on whole, since its digest and signature are needed once the bytes
        // are in. Progress and result are not listened to.
        if (info.available) u.downloadAndInstallUpdate(info.downloadUrl, info, nullptr, nullptr);
      },
      false);
  // The condition is false on purpose: events run until the process ends by itself or 60 s are
  // over.
  tw_test::pumpUntil([] { return false; }, 60000);
  std::_Exit(12);
}

}  // namespace

TEST(UpdaterLaunch, TheNodeEndsIntoTheVerifiedInstaller) {
  // The death-test child runs this body again: it takes the parent's folder.
  const char* given = std::getenv("TW_UPDATE_LAUNCH_DIR");
  const std::string dir = given ? given : tw_test::makeTempDir("update_launch");
  ::setenv("TW_UPDATE_LAUNCH_DIR", dir.c_str(), 1);
  ::setenv("TW_TEST_INSTALLER_RECORD", (dir + "/record").c_str(), 1);
  const std::string priv = platform::privateTempDir();
  ASSERT_FALSE(priv.empty());
  // The parent plants the leftovers before the child starts; the child finds the variable set and
  // skips this. These two files are the 2 in the log line expected below.
  if (!given) {
    ASSERT_TRUE(tw_test::writeFile(priv + "/tarnwick_setup_update_0.32.0_1", "old"));
    ASSERT_TRUE(tw_test::writeFile(priv + "/tarnwick_setup_update_0.33.0_2", "older"));
  }

  // A code of 0 cannot come from the function's own exits, which are 11 and 12, so it shows that
  // the updater ended the process.
  EXPECT_EXIT(updateToTheSignedInstaller(dir), ::testing::ExitedWithCode(0), "");

  // The installer is a process of its own and may still be at work when the node has ended, so its
  // record is waited for.
  ASSERT_TRUE(tw_test::waitFor([&] { return tw_test::fileExists(dir + "/record"); }, 10000))
      << "the installer did not run; log:\n" << tw_test::readFile(dir + "/log");
  const std::string record = tw_test::readFile(dir + "/record");
  EXPECT_EQ(record.rfind("program /dev/fd/", 0), 0u) << "started from its descriptor: " << record;
  // The line breaks on both sides make this match a whole line, so a subfolder of priv would not
  // pass.
  EXPECT_NE(record.find("\nfolder " + priv + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\nargc 1\narg /S\n"), std::string::npos) << record;
  const std::string log = tw_test::readFile(dir + "/log");
  EXPECT_NE(log.find("[AutoUpdater] cleared 2 leftover installer(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[AutoUpdater] installer launched for 0.34.0; this node is restarting into it now"),
            std::string::npos)
      << log;
  EXPECT_FALSE(tw_test::fileExists(priv + "/tarnwick_setup_update_0.32.0_1"));
  // A new updater in the parent reads the ledger the child left, which shows that the attempt was
  // stored before the child ended.
  AutoUpdater reader(QStringLiteral("0.33.1"), QString());
  const InstallAttempt a = reader.loadLastAttempt();
  EXPECT_EQ(a.attemptFrom, QStringLiteral("0.33.1"));
  EXPECT_EQ(a.attemptTo, QStringLiteral("0.34.0"));
  EXPECT_GT(a.attemptAtMs, 0);
}
