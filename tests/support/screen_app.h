#pragma once
// The application of one screen test: a private X server, Qt's xcb platform
// drawing on it, the theme's sheet, and the window's printer start-ups held
// for as long as it lives.
#include <QApplication>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/window_test_access.h"
#include "support/x_server.h"
#include "window/ui_theme.h"

namespace tw_test {

class ScreenApp {
 public:
  explicit ScreenApp(const char* name) : name_(name) { argv_[0] = &name_[0]; }
  ~ScreenApp() {
    if (app_) WindowTestAccess::holdPrinterStarts(false);
    app_.reset();
  }
  ScreenApp(const ScreenApp&) = delete;
  ScreenApp& operator=(const ScreenApp&) = delete;

  // Starts the X server and points Qt at it; false, with error(), when it
  // did not come up. A tray host or the like may be started after this and
  // before open().
  bool startServer(const std::string& screen = "1600x1000x24") {
    if (!x_.start(15000, screen)) return false;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", x_.display().c_str(), 1);
    return true;
  }
  // The application, with the node's fonts and the theme's sheet when asked.
  QApplication& open(bool themed = true) {
    app_ = std::make_unique<QApplication>(argc_, argv_);
    if (themed) {
      Ui::useNodeFonts();
      app_->setStyleSheet(Ui::styleSheet());
    }
    WindowTestAccess::holdPrinterStarts(true);
    return *app_;
  }
  const std::string& display() const { return x_.display(); }
  const std::string& error() const { return x_.error(); }

 private:
  XServer x_;
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Shows a window at the top left of the screen at that size.
inline void showAt(QWidget& window, const QSize& size) {
  window.move(0, 0);
  window.resize(size);
  window.show();
}

}  // namespace tw_test
