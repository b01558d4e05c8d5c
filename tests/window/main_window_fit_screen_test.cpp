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

#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/printer_node_app.h"
#include "support/process_checks.h"
#include "support/test_support.h"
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

// The QR code as drawn on the screen: what a reader decodes from a shot of
// it, and the pixels of its side, quiet zone left out.
struct DrawnCode {
  std::string text;
  int modules = 0;
  int side = 0;
};
DrawnCode drawnCode(const QLabel* qr) {
  DrawnCode d;
  const QImage shot =
      QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(QRect(qr->mapToGlobal(QPoint(0, 0)), qr->size()));
  const std::string file = tw_test::makeTempDir("fit_qr") + "/qr.png";
  if (!shot.save(QString::fromStdString(file))) return d;
  const tw_test::RunResult read = tw_test::runProgram("/usr/bin/zbarimg", {"--raw", "-q", file});
  if (read.exitCode != 0) return d;
  d.text = read.out;
  while (!d.text.empty() && d.text.back() == '\n') d.text.pop_back();
  d.modules = qrcodegen::QrCode::encodeText(d.text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM).getSize();
  int left = shot.width(), right = -1;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (qGray(shot.pixel(x, y)) < 64) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  d.side = right >= left ? right - left + 1 : 0;
  return d;
}

// The desktop the owner sees: a signed-in outlet with its printers, one of
// them jammed, and finished and waiting jobs.
void fillLikeTheShop(PrinterNodeMainWindow& w, PrinterNodeApp& node) {
  w.setNodeApp(&node);
  WindowTestAccess::registry(w).assignNumber(S("Counter-Laser"), 1);
  w.applyPrinterList({S("Counter-Laser"), S("Back-Inkjet"), S("Jam-Queue"), S("Photo-A4"), S("Office-Mono")},
                     S("Counter-Laser"), {QString(), QString(), S("Paper jam"), QString(), QString()});
  for (int i = 0; i < 3; ++i) w.updateJobRow(finished(i, i == 0 ? "AWAITING_PAYMENT" : "QUEUED"));
  for (int i = 3; i < 13; ++i) w.updateJobRow(finished(i, i % 3 ? "COMPLETED" : "FAILED"));
}

// Whether a lies wholly above b, both on the screen.
bool above(const QWidget* a, const QWidget* b) { return onScreen(a).bottom() < onScreen(b).top(); }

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
  // Signed in to no service: nothing is sent anywhere.
  std::unique_ptr<PrinterNodeApp> servingNode() const {
    NodeConfig c = outlet();
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = "http://127.0.0.1:1";
    auto node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("fit_node")));
    node->activateForTest(c.shopcode);
    return node;
  }

  tw_test::ScreenApp screen{"main_window_fit_screen_test"};
  std::unique_ptr<Helper> wm;
  std::unique_ptr<Helper> panel;
  QRect free;
};

TEST_F(LaptopScreen, TheWindowOpensInsideTheFreeAreaWithEveryDashboardControl) {
  const std::unique_ptr<PrinterNodeApp> node = servingNode();
  PrinterNodeMainWindow w{outlet()};
  fillLikeTheShop(w, *node);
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
  // A customer scans the code from across the counter: 4 px a module, the
  // printers list scrolling inside itself for it.
  auto* qr = w.findChild<QLabel*>(S("qrLabel"));
  ASSERT_TRUE(qr && qr->isVisible());
  const DrawnCode code = drawnCode(qr);
  EXPECT_EQ(code.text, "https://print.example/k7m2p9qa");
  ASSERT_GT(code.modules, 0);
  EXPECT_GE(code.side, 4 * code.modules) << "the code is drawn " << code.side << " px for " << code.modules
                                         << " modules";
  auto* printers = w.findChild<QListWidget*>(S("printerList"));
  ASSERT_NE(printers, nullptr);
  EXPECT_TRUE(side->viewport()->rect().contains(QRect(printers->mapTo(side->viewport(), QPoint(0, 0)),
                                                      printers->size())));
}

TEST_F(LaptopScreen, AtTheMinimumSizeEveryHeaderAndTheTodayFiguresAreWhole) {
  const std::unique_ptr<PrinterNodeApp> node = servingNode();
  PrinterNodeMainWindow w{outlet()};
  fillLikeTheShop(w, *node);
  w.show();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return free.contains(w.frameGeometry()); }, 10000));
  // The shop's day: a job on the card and the notice of a changed printer.
  PrintJobRecord printing = finished(20, "PRINTING");
  w.updateJobRow(printing);
  w.startJobProgressTimer(printing.token, printing.fileName, S("Counter-Laser"), 4, 1, false);
  WindowTestAccess::showRemoteDecisionNotice(
      w, S("Customers' jobs now print on Back-Inkjet instead of Counter-Laser: this PC's default printer changed."));
  w.resize(w.minimumSize());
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
  ASSERT_TRUE(qr && qr->isVisible());
  EXPECT_TRUE(view.contains(onScreen(qr)));
  const DrawnCode code = drawnCode(qr);
  EXPECT_EQ(code.text, "https://print.example/k7m2p9qa");
  EXPECT_GE(code.side, 3 * code.modules) << "the code is drawn " << code.side << " px for " << code.modules
                                         << " modules";
  // Nothing is drawn over anything else: the notice, the card and the two
  // tables' cards one below the other, each table above its buttons.
  std::vector<QWidget*> column;
  for (const char* name : {"remoteDecisionNotice", "activeJobGroup", "waitingGroup", "completedGroup"}) {
    QWidget* c = w.findChild<QWidget*>(S(name));
    ASSERT_NE(c, nullptr) << name;
    ASSERT_TRUE(c->isVisible()) << name;
    EXPECT_GE(c->height(), c->minimumSizeHint().height()) << name << " is squeezed";
    column.push_back(c);
  }
  for (std::size_t i = 1; i < column.size(); ++i)
    EXPECT_TRUE(above(column[i - 1], column[i])) << column[i]->objectName().toStdString() << " overlaps";
  for (const auto& pair : {std::pair<const char*, const char*>{"waitingTable", "printNowButton"},
                           {"completedTable", "markCollectedButton"},
                           {"completedTable", "showHistoryButton"}}) {
    QWidget* table = w.findChild<QWidget*>(S(pair.first));
    QWidget* button = w.findChild<QWidget*>(S(pair.second));
    ASSERT_TRUE(table && button);
    EXPECT_TRUE(above(table, button)) << pair.second << " is drawn over " << pair.first;
    EXPECT_TRUE(free.contains(onScreen(button))) << pair.second;
  }
}

}  // namespace
