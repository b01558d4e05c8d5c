// The tray on a real X server with a real tray host: the icon is embedded and
// drawn, clicks the X server delivers hide and show the window, closing goes
// to the tray, and the sidebar's printer rows carry their colours.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdlib>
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
#include "support/x_server.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

using tw_test::S;

using tw_test::hex;
using tw_test::settle;

// A program run to its end; its exit code, or -1.
int run(const std::vector<std::string>& args) {
  const pid_t pid = tw_test::spawnProgram(args);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The tray host, ended by its pid.
struct TrayHost {
  pid_t pid = -1;
  ~TrayHost() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A tray host across the top right of the screen, on white.
pid_t startTrayHost() {
  return tw_test::spawnProgram({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                "96", "--heighttype", "pixel", "--height", "32", "--SetDockType", "false",
                                "--SetPartialStrut", "false", "--transparent", "false", "--tint", "0xffffff"});
}

// Whether the tray host took the tray within 10 s.
bool trayTaken() {
  for (int i = 0; i < 100; ++i) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
    settle(100);
  }
  return false;
}

// Where the tray host placed the icon, once it has (empty after 10 s).
QRect placedIcon(QSystemTrayIcon* tray) {
  QRect icon;
  for (int i = 0; i < 100 && (icon.isEmpty() || icon.topLeft() == QPoint(0, 0)); ++i) {
    settle(100);
    icon = tray->geometry();
  }
  return icon;
}

// A real click of the first button where the pointer is moved to.
bool clickAt(const QPoint& p) {
  return run({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y()), "click", "1"}) == 0;
}

TEST(TrayScreen, TheIconShowsClicksHideAndShowAndClosingGoesToTheTray) {
  tw_test::XServer x;
  ASSERT_TRUE(x.start()) << x.error();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  ASSERT_EQ(run({"sh", "-c", "command -v trayer >/dev/null && command -v xdotool >/dev/null"}), 0)
      << "trayer and xdotool are listed in scripts/packages.d/window.txt; run scripts/setup";
  TrayHost host;
  host.pid = startTrayHost();
  ASSERT_GT(host.pid, 0);

  // The window's tray icon is read from the working folder.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QImage logo(32, 32, QImage::Format_RGB32);
  logo.fill(QColor(S("#D02020")));
  ASSERT_TRUE(logo.save(dir.filePath(S("logo.png"))));
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));

  int argc = 1;
  char name[] = "tray_screen_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), S("xcb"));
  ASSERT_TRUE(trayTaken()) << "the tray host did not take the tray";
  WindowTestAccess::holdPrinterStarts(true);
  {
    PrinterNodeMainWindow w{NodeConfig()};
    QSystemTrayIcon* tray = WindowTestAccess::tray(w);
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    EXPECT_FALSE(tray->icon().isNull()) << "read from the working folder";
    EXPECT_EQ(tray->toolTip(), S("tarnwick \u2014 print service running"));
    ASSERT_NE(tray->contextMenu(), nullptr);
    QStringList entries;
    for (QAction* a : tray->contextMenu()->actions()) entries << (a->isSeparator() ? S("-") : a->text());
    EXPECT_EQ(entries, QStringList({S("Open Control Panel"), S("Set Up Printer"), S("Clear stuck print queue"),
                                    S("Check for updates"), S("-"), S("Exit tarnwick")}));
    w.move(0, 40);
    w.show();
    const QRect icon = placedIcon(tray);
    ASSERT_FALSE(icon.isEmpty());
    settle(500);
    {
      // Embedded in the tray host at the top right, where the clicks below land.
      QWidget* embedded = nullptr;
      for (QWidget* top : QApplication::topLevelWidgets())
        if (QString::fromLatin1(top->metaObject()->className()) == S("QSystemTrayIconSys")) embedded = top;
      ASSERT_NE(embedded, nullptr) << "the icon is not embedded in the tray";
      EXPECT_TRUE(embedded->isVisible());
      EXPECT_GE(icon.left(), 1600 - 96);
      EXPECT_LE(icon.bottom(), 32);
    }
    // The sidebar: a numbered ready printer and an unnumbered one that is not.
    WindowTestAccess::registry(w).assignNumber(S("Laser"), 7);
    w.applyPrinterList({S("Laser"), S("Inkjet")}, S("Laser"), {QString(), S("Paper jam")});
    settle(500);
    auto* list = w.findChild<QListWidget*>(S("printerList"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2);
    {
      const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      const QRect laser = list->visualItemRect(list->item(0));
      const QRect inkjet = list->visualItemRect(list->item(1));
      ASSERT_EQ(laser.height(), 32);
      auto px = [&](const QRect& row, int dx, int dy) {
        return hex(shot.pixelColor(list->viewport()->mapToGlobal(row.topLeft() + QPoint(dx, dy))));
      };
      EXPECT_EQ(px(laser, 12, 16), S("#1F2547")) << "the number's badge";
      EXPECT_EQ(px(laser, laser.width() - 15, 15), S("#1C7A4A")) << "ready";
      EXPECT_EQ(px(inkjet, inkjet.width() - 15, 15), S("#BA3226")) << "not ready";
      EXPECT_NE(px(inkjet, 12, 16), S("#1F2547")) << "no number, no badge";
    }

    // Clicks on the icon, as the X server delivers them.
    ASSERT_TRUE(w.isVisible());
    ASSERT_TRUE(clickAt(icon.center()));
    settle(600);
    EXPECT_FALSE(w.isVisible()) << "a click on the shown window hides it";
    ASSERT_TRUE(clickAt(icon.center()));
    settle(600);
    EXPECT_TRUE(w.isVisible()) << "another click shows it";

    // Closing keeps the node running in the tray, saying so once.
    auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok, 5000);
    w.close();
    EXPECT_TRUE(box->shown);
    EXPECT_EQ(box->title, S("Still running in the background"));
    EXPECT_FALSE(w.isVisible());
    w.show();
    settle(300);
    auto again = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok, 500);
    w.close();
    settle(700);
    EXPECT_FALSE(again->shown) << "the notice comes once";
    EXPECT_FALSE(w.isVisible());
  }
  WindowTestAccess::holdPrinterStarts(false);
  QDir::setCurrent(before);
}

// The tray's action by its text.
QAction* trayAction(QSystemTrayIcon* tray, const char* text) {
  if (!tray || !tray->contextMenu()) return nullptr;
  for (QAction* a : tray->contextMenu()->actions())
    if (a->text() == S(text)) return a;
  return nullptr;
}

// With the window hidden in the tray, a box the tray opened leaves the node
// running once it is closed; the tray's Exit still ends it.
TEST(TrayScreen, ABoxOpenedFromTheTrayLeavesTheHiddenNodeRunning) {
  tw_test::ScreenApp screen("tray_screen_test");
  ASSERT_TRUE(screen.startServer()) << screen.error();
  TrayHost host;
  host.pid = startTrayHost();
  ASSERT_GT(host.pid, 0);
  QApplication& app = screen.open();
  ASSERT_TRUE(trayTaken()) << "the tray host did not take the tray";
  PrinterNodeMainWindow w{NodeConfig()};
  QSystemTrayIcon* tray = WindowTestAccess::tray(w);
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(tray->isVisible());
  w.show();
  ASSERT_TRUE(tw_test::WindowHarness::pumpUntil([&] { return w.isVisible(); }, 5000));
  auto notice = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok, 5000);
  w.close();
  ASSERT_TRUE(notice->shown);
  ASSERT_FALSE(w.isVisible());

  // The event loop runs as the node's does; the timers below are the owner.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &app, [&] { app.exit(9); });
  auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::No, 10000);
  bool stillRunning = false;
  QTimer::singleShot(0, &app, [&] {
    QAction* clear = trayAction(tray, "Clear stuck print queue");
    ASSERT_NE(clear, nullptr);
    clear->trigger();  // its question, answered No above
    // Well after the box went: a quit it caused would have ended the loop.
    QTimer::singleShot(1500, &app, [&] {
      stillRunning = true;
      app.exit(7);
    });
  });
  guard.start(30000);
  EXPECT_EQ(app.exec(), 7) << "the loop ended when the box closed";
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->title, S("Clear stuck print queue"));
  EXPECT_TRUE(stillRunning);
  EXPECT_FALSE(w.isVisible());

  // The owner's Exit ends it.
  QTimer::singleShot(0, &app, [&] {
    QAction* exit = trayAction(tray, "Exit tarnwick");
    ASSERT_NE(exit, nullptr);
    exit->trigger();
  });
  guard.start(30000);
  EXPECT_EQ(app.exec(), 0);
}

// With no icon file in the working folder the tray and the window show the
// icon built into the program: the navy tile with its green dot, not a blank.
TEST(TrayScreen, TheBuiltInIconIsDrawnInTheTrayAndOnTheWindow) {
  tw_test::ScreenApp screen("tray_screen_test");
  ASSERT_TRUE(screen.startServer()) << screen.error();
  TrayHost host;
  host.pid = startTrayHost();
  ASSERT_GT(host.pid, 0);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));

  screen.open(false);
  ASSERT_TRUE(trayTaken()) << "the tray host did not take the tray";
  {
    PrinterNodeMainWindow w{NodeConfig()};
    EXPECT_FALSE(w.windowIcon().pixmap(32, 32).isNull()) << "the window has no icon to show";
    QSystemTrayIcon* tray = WindowTestAccess::tray(w);
    ASSERT_NE(tray, nullptr);
    ASSERT_FALSE(tray->icon().pixmap(22, 22).isNull());
    w.move(0, 40);
    w.show();
    const QRect icon = placedIcon(tray);
    ASSERT_FALSE(icon.isEmpty());
    settle(500);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(icon);
    int navy = 0, green = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x0 = 0; x0 < shot.width(); ++x0) {
        const QString c = hex(shot.pixelColor(x0, y));
        navy += c == S("#1F2547");
        green += c == S("#1C7A4A");
      }
    EXPECT_GT(navy, icon.width() * icon.height() / 10) << "the tray icon is not drawn";
    EXPECT_GT(green, 0) << "the tray icon is not drawn";
  }
  QDir::setCurrent(before);
}

}  // namespace
