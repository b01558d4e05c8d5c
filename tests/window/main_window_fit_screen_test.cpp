// The window on a laptop's screen: 1366x768 under a window manager with a
// 32 px panel along the bottom. It opens inside the free area, every control
// of the dashboard with it, and at its minimum size every column header and
// the "Today" figures are whole.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/process_checks.h"
#include "support/qt_text.h"
#include "support/screen_app.h"
#include "support/screen_pixels.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

namespace {

using tw_test::S;

using tw_test::settle;
using tw_test::WindowHarness;

// A helper program of the test, ended by its pid.
struct Helper {
  pid_t pid = -1;
  explicit Helper(const std::vector<std::string>& args) : pid(tw_test::spawnProgram(args)) {}
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
};

// What xprop prints for a root window property.
std::string rootProperty(const char* name) {
  std::string out;
  FILE* p = popen((std::string("xprop -root ") + name + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The window's record in a job table.
PrintJobRecord finished(int i, const char* status) {
  PrintJobRecord r;
  r.token = QStringLiteral("#TRK-00000001%1").arg(i, 2, 10, QLatin1Char('0'));
  r.orderDay = S("2026-12-16");
  r.orderSeq = 100 + i;
  r.fileName = S("Customer invoice for March 2026 - final version with the signed annex.pdf");
  r.status = S(status);
  r.colorMode = S("Black & White");
  r.duplexMode = S("Double");
  r.selectedPagesStr = S("1-3,7");
  r.totalPages = 12;
  r.amount = 250.5;
  return r;
}

// Where a widget lies on the screen.
QRect onScreen(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

class LaptopScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen.startServer("1366x768x24")) << screen.error();
    wm = std::make_unique<Helper>(std::vector<std::string>{"openbox", "--sm-disable"});
    // Openbox names its screen's work area once it has set the screen up,
    // after its check window.
    ASSERT_TRUE(WindowHarness::pumpUntil(
        [] { return rootProperty("_NET_WORKAREA").find("= 0, 0, 1366, 768") != std::string::npos; }, 15000))
        << "openbox did not come up (scripts/packages.d/window.txt lists it)";
    // The window manager leaves the panel out of the free area once it has
    // taken the panel on. Now and then it drops the request of a panel that
    // shows while it is still starting, and that panel never appears: it is
    // started again until the work area holds.
    bool held = false;
    for (int attempt = 0; attempt < 6 && !held; ++attempt) {
      panel.reset();
      panel = std::make_unique<Helper>(std::vector<std::string>{
          "trayer", "--edge", "bottom", "--align", "left", "--widthtype", "percent", "--width", "100",
          "--heighttype", "pixel", "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true",
          "--transparent", "false"});
      held = WindowHarness::pumpUntil(
          [] { return rootProperty("_NET_WORKAREA").find("0, 0, 1366, 736") != std::string::npos; }, 5000);
    }
    ASSERT_TRUE(held) << rootProperty("_NET_WORKAREA");
    screen.open();
    ASSERT_TRUE(WindowHarness::pumpUntil(
        [] { return QGuiApplication::primaryScreen()->availableGeometry() == QRect(0, 0, 1366, 736); }, 15000))
        << "Qt sees a free area of " << QGuiApplication::primaryScreen()->availableGeometry().height() << " px";
    free = QGuiApplication::primaryScreen()->availableGeometry();
  }

  NodeConfig outlet() const {
    NodeConfig c;
    c.shopcode = "k7m2p9qa";
    c.publicUrl = "https://print.example";
    return c;
  }

  tw_test::ScreenApp screen{"main_window_fit_screen_test"};
  std::unique_ptr<Helper> wm;
  std::unique_ptr<Helper> panel;
  QRect free;
};

TEST_F(LaptopScreen, TheWindowOpensInsideTheFreeAreaWithEveryDashboardControl) {
  PrinterNodeMainWindow w{outlet()};
  w.show();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return free.contains(w.frameGeometry()); }, 10000))
      << "frame " << w.frameGeometry().y() << "+" << w.frameGeometry().height() << " in " << free.height();
  settle(500);
  ASSERT_TRUE(free.contains(w.frameGeometry()));
  int checked = 0;
  for (QWidget* c : w.findChildren<QWidget*>()) {
    if (!c->isVisible() || c->isWindow()) continue;
    if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QLabel*>(c) && !qobject_cast<QTableView*>(c) &&
        !qobject_cast<QListWidget*>(c))
      continue;
    ++checked;
    EXPECT_TRUE(free.contains(onScreen(c))) << c->objectName().toStdString() << " "
                                            << c->metaObject()->className() << " at " << onScreen(c).y() << "+"
                                            << onScreen(c).height();
  }
  EXPECT_GT(checked, 20);
  for (const char* name : {"markCollectedButton", "showHistoryButton", "statsEarningsLabel", "clearQueueButton"}) {
    QWidget* c = w.findChild<QWidget*>(S(name));
    ASSERT_NE(c, nullptr) << name;
    EXPECT_TRUE(c->isVisible() && free.contains(onScreen(c))) << name << " at " << onScreen(c).y();
  }
  auto* side = w.findChild<QScrollArea*>(S("sidebarScroll"));
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->verticalScrollBar()->maximum(), 0) << "the sidebar scrolls";
}

TEST_F(LaptopScreen, AtTheMinimumSizeEveryHeaderAndTheTodayFiguresAreWhole) {
  PrinterNodeMainWindow w{outlet()};
  w.show();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return free.contains(w.frameGeometry()); }, 10000));
  w.resize(w.minimumSize());
  for (int i = 0; i < 3; ++i) w.updateJobRow(finished(i, i == 0 ? "AWAITING_PAYMENT" : "QUEUED"));
  for (int i = 3; i < 13; ++i) w.updateJobRow(finished(i, i % 3 ? "COMPLETED" : "FAILED"));
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return w.size() == QSize(950, 650); }, 5000))
      << w.width() << "x" << w.height();
  settle(600);
  // On a loaded machine the tables' columns may be laid out after that: the
  // checks below are of the settled window.
  WindowHarness::pumpUntil(
      [&] {
        for (const char* name : {"waitingTable", "completedTable"}) {
          auto* t = w.findChild<QTableView*>(S(name));
          if (!t || t->horizontalScrollBar()->maximum() != 0) return false;
          for (int c = 0; c < t->model()->columnCount(); ++c)
            if (!t->isColumnHidden(c) && t->horizontalHeader()->sectionViewportPosition(c) +
                                                 t->horizontalHeader()->sectionSize(c) >
                                             t->viewport()->width())
              return false;
        }
        return true;
      },
      10000);

  for (const char* name : {"waitingTable", "completedTable"}) {
    SCOPED_TRACE(name);
    auto* t = w.findChild<QTableView*>(S(name));
    ASSERT_NE(t, nullptr);
    ASSERT_GT(t->model()->rowCount(), 0);
    EXPECT_EQ(t->horizontalScrollBar()->maximum(), 0) << "scrolls sideways";
    QHeaderView* header = t->horizontalHeader();
    for (int c = 0; c < t->model()->columnCount(); ++c) {
      if (t->isColumnHidden(c)) continue;
      const QString title = t->model()->headerData(c, Qt::Horizontal).toString();
      EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << title.toStdString() << " is cut";
      EXPECT_LE(header->sectionViewportPosition(c) + header->sectionSize(c), t->viewport()->width())
          << title.toStdString() << " lies outside the table";
    }
  }
  auto* side = w.findChild<QScrollArea*>(S("sidebarScroll"));
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->verticalScrollBar()->maximum(), 0) << "the sidebar scrolls";
  QGroupBox* today = nullptr;
  for (QGroupBox* g : w.findChildren<QGroupBox*>())
    if (g->title() == S("Today")) today = g;
  ASSERT_NE(today, nullptr);
  const QRect view(side->viewport()->mapToGlobal(QPoint(0, 0)), side->viewport()->size());
  EXPECT_TRUE(view.contains(onScreen(today))) << "Today at " << onScreen(today).y() << "+" << today->height()
                                              << " of " << view.y() << "+" << view.height();
  for (const char* name : {"statsJobsDoneLabel", "statsPagesPrintedLabel", "statsEarningsLabel"}) {
    auto* l = w.findChild<QLabel*>(S(name));
    ASSERT_NE(l, nullptr) << name;
    EXPECT_GE(l->width(), l->sizeHint().width()) << name;
    EXPECT_GE(l->height(), l->sizeHint().height()) << name;
    EXPECT_TRUE(view.contains(onScreen(l))) << name;
  }
  // A code a phone reads at arm's length: 3 px a module at least.
  auto* qr = w.findChild<QLabel*>(S("qrLabel"));
  ASSERT_NE(qr, nullptr);
  EXPECT_GE(qr->width(), 3 * 33) << "the QR code is " << qr->width() << " px";
  EXPECT_TRUE(view.contains(onScreen(qr)));
}

}  // namespace
