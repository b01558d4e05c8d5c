/*
 * Checks when the window runs its ad client, when it agrees to print a sponsored page, and how job
 * rows become the facts handed to the client. The on/off choice is kept in the stored application
 * settings, which the tests write before building a window because construction reads them.
 * Printing passes several gates in turn: the setting, the page bytes, then the choice of a
 * physical printer, whose sources a test can replace. The job context is a plain function and is
 * tested without a window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "support/cups_jobs.h"
#include "support/log_capture.h"
#include "render/sandboxed_document.h"
#include "support/private_cups.h"
#include "support/test_support.h"
#include "support/window_test_access.h"
#include "window/main_window.h"
#include "window/qt_gui_ads.h"

namespace {

using A = WindowTestAccess;

// The organisation and application names must match those the window uses, or it would read a
// different store. sync() writes the value out at once. The store outlives a test, so each test
// that builds a window sets the value first.
void setAds(bool on) {
  QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
  s.setValue(QStringLiteral("adsEnabled"), on);
  s.sync();
}

class WindowAds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = "http://127.0.0.1:1";
    node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("window-ads")));
  }
  void TearDown() override {
    // The replaced printer sources belong to the process rather than to this window, so they are
    // reset here to keep one test's printers out of the next.
    setAdPrinterSourcesForTest(nullptr, nullptr);
    window.reset();
    node.reset();
  }
  // Separate from SetUp because the setting must be stored before the constructor runs; a value
  // written afterwards would miss the choice made at start.
  void makeWindow() {
    window = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
    window->setNodeApp(node.get());
  }

  int argc = 1;
  char name[16] = "window_ads";
  char* argv[1] = {name};
  std::unique_ptr<QApplication> app;
  std::unique_ptr<PrinterNodeApp> node;
  std::unique_ptr<PrinterNodeMainWindow> window;
};

TEST_F(WindowAds, OffAtStartNoClientThenOneClientFromTheFirstSwitchOn) {
  setAds(false);
  tw_test::LogCapture log;
  makeWindow();
  EXPECT_EQ(log.countExact(Logger::INFO, "[Ads] sponsored pages are off; not starting the ad client. Turn them on in "
                                         "Settings to enable them."),
            1);
  EXPECT_EQ(A::adClient(*window), nullptr);
  window->setAdsEnabled(true);
  AdClient* first = A::adClient(*window);
  ASSERT_NE(first, nullptr);
  window->setAdsEnabled(false);
  EXPECT_FALSE(window->adsEnabled());
  window->setAdsEnabled(true);
  // The same pointer after off and on shows that switching off keeps the client. That is why the
  // start line appears once while the enabled line, written at both switch-ons, appears twice.
  EXPECT_EQ(A::adClient(*window), first);
  EXPECT_EQ(log.countExact(Logger::INFO, "[Ads] ad client started; the playbook is fetched in the background"), 1);
  EXPECT_EQ(log.countExact(Logger::INFO, "[Ads] sponsored pages ENABLED by the shop"), 2);
  EXPECT_EQ(log.countExact(Logger::INFO, "[Ads] sponsored pages disabled by the shop"), 1);
  // A newly opened settings object reads the value back, so the switch has to be stored and not
  // merely held by the window.
  EXPECT_TRUE(QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).value("adsEnabled").toBool());
}

TEST_F(WindowAds, OnAtStartTheClientStartsWithTheNode) {
  setAds(true);
  tw_test::LogCapture log;
  makeWindow();
  EXPECT_NE(A::adClient(*window), nullptr);
  window.reset();  // the client goes with the window, its callbacks closed first
}

TEST_F(WindowAds, APageNeedsTheSettingAPdfAndAPhysicalPrinter) {
  setAds(false);
  makeWindow();
  tw_test::LogCapture log;
  const std::string pdf = "%PDF-1.4 tiny";
  const auto* bytes = reinterpret_cast<const unsigned char*>(pdf.data());
  EXPECT_FALSE(window->printAdPage(bytes, pdf.size(), QStringLiteral("tarnwick - sponsored")));
  EXPECT_EQ(log.countExact(Logger::INFO, "[Ads] refusing to print a sponsored page: the shop has them turned off"), 1);
  // The setting is changed behind the window's back, and the calls below get past the first
  // refusal, so printAdPage has to look at the stored value on each call.
  setAds(true);
  // Four bytes are just the %PDF mark, too short for a page; the next call has a plausible length
  // but no bytes. Neither may be logged.
  EXPECT_FALSE(window->printAdPage(bytes, 4, QStringLiteral("x")));
  EXPECT_FALSE(window->printAdPage(nullptr, 100, QStringLiteral("x")));
  // Only the page rules are looked at: the window logs its own start-up meanwhile.
  EXPECT_EQ(log.count("[Ads]"), 1) << "a missing or short page is refused without a line";
  // The default and both listed names are virtual devices, so the search runs to the end and the
  // page is skipped with a warning.
  setAdPrinterSourcesForTest([] { return QStringLiteral("Microsoft Print to PDF"); },
                             [] { return QStringList{QStringLiteral("Fax"), QStringLiteral("XPS writer")}; });
  EXPECT_FALSE(window->printAdPage(bytes, pdf.size(), QStringLiteral("x")));
  EXPECT_EQ(log.countExact(Logger::WARN, "[Ads] no physical printer; the ad page is skipped"), 1);
}

TEST_F(WindowAds, AVirtualDefaultIsPassedOverForTheFirstPhysicalPrinter) {
  NEED_PRIVATE_CUPS();
  setAds(true);
  makeWindow();
  RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  // The default and the first listed printer are both virtual, so the page must land on capture,
  // the second entry, where the job can be counted.
  setAdPrinterSourcesForTest([] { return QStringLiteral("Office PDF writer"); },
                             [] { return QStringList{QStringLiteral("XPS writer"), QStringLiteral("capture")}; });
  const std::string pdf = tw_test::readFile(std::string(TW_SOURCE_DIR) + "/tests/data/pdf/one_page.pdf");
  ASSERT_FALSE(pdf.empty());
  // The process id in the title separates this job from one left in the queue by another run, so a
  // count of 1 is meaningful.
  const std::string name = "tarnwick - sponsored " + std::to_string(::getpid());
  EXPECT_TRUE(window->printAdPage(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(),
                                  QString::fromStdString(name)));
  EXPECT_EQ(tw_test::cupsJobsNamed("capture", name).size(), 1u);
  RenderWorker::setWorkerPathForTest("");
}

TEST(WindowAdsContext, WaitingJobsAndAnotherOwnerFromTheJobRows) {
  auto row = [](const char* owner, const char* status) {
    PrintJobRecord r;
    r.owner = QString::fromUtf8(owner);
    r.status = QString::fromUtf8(status);
    return r;
  };
  struct Case {
    std::vector<PrintJobRecord> rows;
    int waiting;
    // In the first row QUEUED and printing give 2 waiting jobs, in either letter case, and
    // COMPLETED adds none. Rows with an empty owner count as waiting but not as another owner, and
    // a row owned by "me" counts the same way.
    bool another;
  } cases[] = {
      {{row("b", "QUEUED"), row("c", "printing"), row("d", "COMPLETED")}, 2, true},
      {{row("", "QUEUED"), row("", "PENDING"), row("x", "failed")}, 2, false},
      {{row("me", "PRINTING"), row("x", "Refunded")}, 1, false},
      {{row("b", "COLLECTED")}, 1, true},
      {{}, 0, false},
  };
  for (const Case& c : cases) {
    // The owner, token and failed flag come back unchanged in the context; the rows decide the
    // waiting count and whether another owner is waiting.
    const AdClient::JobContext j = adJobContext(c.rows, QStringLiteral("me"), QStringLiteral("#T"), true);
    EXPECT_EQ(j.waitingJobs, c.waiting);
    EXPECT_EQ(j.anotherOwnerWaiting, c.another);
    EXPECT_EQ(j.owner, "me");
    EXPECT_EQ(j.jobToken, "#T");
    EXPECT_TRUE(j.failed);
  }
}

}  // namespace
