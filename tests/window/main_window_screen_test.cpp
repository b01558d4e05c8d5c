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
#include <QScrollBar>
#include <QSpinBox>
#include <QComboBox>
#include <QStackedWidget>
#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>

#include "support/qt_text.h"
#include "support/window_test_access.h"
#include "support/screen_app.h"
#include "support/screen_pixels.h"
#include "support/x_server.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

using tw_test::S;

using tw_test::at;
using tw_test::hex;
using tw_test::settle;

// Clicks through the X server's test extension, as a mouse would.
class XClicker {
 public:
  // Both libraries are loaded at run time and their functions looked up by name, so the test needs
  // no link-time dependency on them. A missing library or function leaves dpy_ null, as does a
  // failed XOpenDisplay, so ready() covers these failures and has to be asked before click() or
  // wheelDown().
  explicit XClicker(const char* display) {
    x11_ = dlopen("libX11.so.6", RTLD_NOW);
    xtst_ = dlopen("libXtst.so.6", RTLD_NOW);
    if (!x11_ || !xtst_) return;
    open_ = reinterpret_cast<void* (*)(const char*)>(dlsym(x11_, "XOpenDisplay"));
    flush_ = reinterpret_cast<int (*)(void*)>(dlsym(x11_, "XFlush"));
    close_ = reinterpret_cast<int (*)(void*)>(dlsym(x11_, "XCloseDisplay"));
    motion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(dlsym(xtst_, "XTestFakeMotionEvent"));
    button_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(dlsym(xtst_, "XTestFakeButtonEvent"));
    // This is a connection of its own, apart from the one Qt holds, so the events reach the window
    // by way of the server.
    if (open_ && flush_ && close_ && motion_ && button_) dpy_ = open_(display);
  }
  ~XClicker() {
    if (dpy_) close_(dpy_);
  }
  bool ready() const { return dpy_ != nullptr; }
  void click(const QWidget* w) { press(w, 1); }
  // One notch of the wheel, down, with the pointer over the widget.
  void wheelDown(const QWidget* w) { press(w, 5); }

 private:
  // Calls the looked-up functions without testing them, so it relies on ready() being true. The
  // button numbers are X's: 1 is the left button, and 5 is one wheel step down, which X also
  // reports as a press and a release.
  void press(const QWidget* w, unsigned which) {
    // Qt's global position is used directly as an X screen position; the two agree as long as Qt
    // applies no display scaling.
    const QPoint p = w->mapToGlobal(w->rect().center());
    // Screen -1 means the screen the pointer is already on, and the last 0 asks for no delay.
    motion_(dpy_, -1, p.x(), p.y(), 0);
    // Xlib buffers requests, so without the flush the motion could still be waiting in this
    // process during the pause. The window should have the pointer over the widget before the
    // button goes down.
    flush_(dpy_);
    settle(100);
    button_(dpy_, which, 1, 0);
    button_(dpy_, which, 0, 0);
    flush_(dpy_);
    settle(300);
  }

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
  // Declared before the application and the window, so it is destroyed after them and the server
  // outlives its client.
  tw_test::XServer x;
  ASSERT_TRUE(x.start()) << x.error();
  // Qt picks its platform and display while QApplication is constructed, so both variables have to
  // be set before that.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  // QApplication keeps references to argc and argv, so they are locals that live as long as it
  // does.
  int argc = 1;
  char name[] = "main_window_screen_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), S("xcb"));
  app.setStyleSheet(Ui::styleSheet());
  // Stays on until the window's block has closed, so the window is both built and destroyed under
  // the hold.
  WindowTestAccess::holdPrinterStarts(true);
  {
    PrinterNodeMainWindow w{NodeConfig()};
    w.move(0, 0);
    w.show();
    settle(800);
    ASSERT_EQ(w.size(), QSize(1200, 800));
    // Window 0 stands for the whole screen, so the colours below are what the server displays, not
    // what a widget would paint into an image.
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
    // With a header of height h, row h-1 must have the line's colour and row h-2 must not, which
    // limits the line to one pixel.
    EXPECT_NE(hex(at(shot, header, header->width() / 2, header->height() - 2)), S("#DDE0E7"));
    // The sidebar left of the pages, at least its minimum wide.
    EXPECT_LT(sideScroll->mapTo(&w, QPoint(0, 0)).x(), stack->mapTo(&w, QPoint(0, 0)).x());
    EXPECT_GE(sideScroll->width(), 318);
    // The "Ready" pill is tinted.
    EXPECT_EQ(hex(at(shot, ready, 3, ready->height() / 2)), S("#E5F2EA"));

    XClicker clicker(x.display().c_str());
    ASSERT_TRUE(clicker.ready());
    // Index 2 is the Settings page and index 0 the page the window returns to.
    clicker.click(w.findChild<QPushButton*>(S("settingsButton")));
    EXPECT_EQ(stack->currentIndex(), 2);
    clicker.click(w.findChild<QPushButton*>(S("settingsBackButton")));
    EXPECT_EQ(stack->currentIndex(), 0);
  }
  WindowTestAccess::holdPrinterStarts(false);
}

// The wheel over the Settings page scrolls the page, also where the pointer
// passes the printer-number controls, and leaves their values alone.
TEST(MainWindowScreen, TheWheelOverTheSettingsPageScrollsItPastThePrinterControls) {
  tw_test::ScreenApp screen("main_window_screen_test");
  ASSERT_TRUE(screen.startServer()) << screen.error();
  screen.open();
  {
    PrinterNodeMainWindow w{NodeConfig()};
    PrinterRegistry& registry = WindowTestAccess::registry(w);
    registry.assignNumber(S("Laser B"), 3);
    registry.setPrinterList({S("Inkjet A"), S("Laser B"), S("Mono C")}, {QString(), QString(), QString()},
                            S("Inkjet A"));
    w.refreshPrinterConfigUi();
    w.move(0, 0);
    // A small window makes the Settings page taller than its viewport, which the scrolling below
    // depends on.
    w.resize(950, 650);
    w.show();
    w.findChild<QPushButton*>(S("settingsButton"))->click();
    settle(600);
    auto* combo = w.findChild<QComboBox*>(S("printerNumberCombo"));
    auto* spin = w.findChild<QSpinBox*>(S("printerNumberSpin"));
    auto* page = w.findChild<QWidget*>(S("settingsPage"));
    ASSERT_TRUE(combo && spin && page);
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the page fits; nothing to scroll";
    // The controls' row near the viewport's top, with page left below it.
    QScrollBar* bar = scroll->verticalScrollBar();
    // Puts the combo 20 px below the viewport's top, but stops one short of the end so that a
    // notch down can still move the page. With the combo at y 500 and a maximum of 300 the bar
    // goes to min(480, 299) = 299.
    bar->setValue(std::min(combo->mapTo(scroll->widget(), QPoint(0, 0)).y() - 20, bar->maximum() - 1));
    settle(200);
    // From the first of several entries a combo that took the notch would step to the next one, so
    // an unchanged index shows that it did not.
    combo->setCurrentIndex(0);
    const int spinBefore = spin->value();
    XClicker clicker(screen.display().c_str());
    ASSERT_TRUE(clicker.ready());
    // The casts give the braced list one element type, which the loop needs to deduce it.
    for (QWidget* over : {static_cast<QWidget*>(combo), static_cast<QWidget*>(spin)}) {
      const int before = scroll->verticalScrollBar()->value();
      ASSERT_LT(before, scroll->verticalScrollBar()->maximum());
      // The control is where the pointer lands.
      ASSERT_TRUE(scroll->viewport()->rect().contains(over->mapTo(scroll->viewport(), over->rect().center())));
      clicker.wheelDown(over);
      EXPECT_GT(scroll->verticalScrollBar()->value(), before) << over->objectName().toStdString();
      EXPECT_EQ(combo->currentIndex(), 0) << over->objectName().toStdString();
      EXPECT_EQ(spin->value(), spinBefore) << over->objectName().toStdString();
      // Back to the start position, so the spin box is tried from the same place as the combo and
      // has not been scrolled out of reach.
      scroll->verticalScrollBar()->setValue(before);
      settle(100);
    }
  }
}

}  // namespace
