// The whole window on a real X server: its look between and on the cards, and
// page switching by clicks the X server itself delivers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <cstdlib>
#include <dlfcn.h>

#include "support/window_test_access.h"
#include "support/screen_pixels.h"
#include "support/x_server.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

using tw_test::at;
using tw_test::hex;
using tw_test::settle;

// Clicks through the X server's test extension, as a mouse would.
class XClicker {
 public:
  explicit XClicker(const char* display) {
    x11_ = dlopen("libX11.so.6", RTLD_NOW);
    xtst_ = dlopen("libXtst.so.6", RTLD_NOW);
    if (!x11_ || !xtst_) return;
    open_ = reinterpret_cast<void* (*)(const char*)>(dlsym(x11_, "XOpenDisplay"));
    flush_ = reinterpret_cast<int (*)(void*)>(dlsym(x11_, "XFlush"));
    close_ = reinterpret_cast<int (*)(void*)>(dlsym(x11_, "XCloseDisplay"));
    motion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(dlsym(xtst_, "XTestFakeMotionEvent"));
    button_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(dlsym(xtst_, "XTestFakeButtonEvent"));
    if (open_ && flush_ && close_ && motion_ && button_) dpy_ = open_(display);
  }
  ~XClicker() {
    if (dpy_) close_(dpy_);
  }
  bool ready() const { return dpy_ != nullptr; }
  void click(const QWidget* w) {
    const QPoint p = w->mapToGlobal(w->rect().center());
    motion_(dpy_, -1, p.x(), p.y(), 0);
    flush_(dpy_);
    settle(100);
    button_(dpy_, 1, 1, 0);
    button_(dpy_, 1, 0, 0);
    flush_(dpy_);
    settle(300);
  }

 private:
  void* x11_ = nullptr;
  void* xtst_ = nullptr;
  void* dpy_ = nullptr;
  void* (*open_)(const char*) = nullptr;
  int (*flush_)(void*) = nullptr;
  int (*close_)(void*) = nullptr;
  int (*motion_)(void*, int, int, int, unsigned long) = nullptr;
  int (*button_)(void*, unsigned, int, unsigned long) = nullptr;
};

TEST(MainWindowScreen, TheWindowsLookAndAClickBetweenPages) {
  tw_test::XServer x;
  ASSERT_TRUE(x.start()) << x.error();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  int argc = 1;
  char name[] = "main_window_screen_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), S("xcb"));
  app.setStyleSheet(Ui::styleSheet());
  WindowTestAccess::holdPrinterStarts(true);
  {
    PrinterNodeMainWindow w{NodeConfig()};
    w.move(0, 0);
    w.show();
    settle(800);
    ASSERT_EQ(w.size(), QSize(1200, 800));
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();

    auto* header = w.findChild<QWidget*>(S("headerFrame"));
    auto* stack = w.findChild<QStackedWidget*>(S("pageStack"));
    auto* sideScroll = w.findChild<QScrollArea*>();
    auto* activeCard = w.findChild<QGroupBox*>(S("activeJobGroup"));
    auto* ready = w.findChild<QLabel*>(S("activeJobStatePill"));
    ASSERT_TRUE(header && stack && sideScroll && activeCard && ready);

    // The desk between the header and the cards, the card's face.
    EXPECT_EQ(hex(at(shot, w.centralWidget(), 8, 8)), S("#ECEEF2"));
    EXPECT_EQ(hex(at(shot, activeCard, activeCard->width() - 6, activeCard->height() - 6)), S("#FFFFFF"));
    // A 1 px line under the header.
    EXPECT_EQ(hex(at(shot, header, header->width() / 2, header->height() - 1)), S("#DDE0E7"));
    EXPECT_NE(hex(at(shot, header, header->width() / 2, header->height() - 2)), S("#DDE0E7"));
    // The sidebar left of the pages, at least its minimum wide.
    EXPECT_LT(sideScroll->mapTo(&w, QPoint(0, 0)).x(), stack->mapTo(&w, QPoint(0, 0)).x());
    EXPECT_GE(sideScroll->width(), 318);
    // The "Ready" pill is tinted.
    EXPECT_EQ(hex(at(shot, ready, 3, ready->height() / 2)), S("#E5F2EA"));

    XClicker clicker(x.display().c_str());
    ASSERT_TRUE(clicker.ready());
    clicker.click(w.findChild<QPushButton*>(S("settingsButton")));
    EXPECT_EQ(stack->currentIndex(), 2);
    clicker.click(w.findChild<QPushButton*>(S("settingsBackButton")));
    EXPECT_EQ(stack->currentIndex(), 0);
  }
  WindowTestAccess::holdPrinterStarts(false);
}

}  // namespace
