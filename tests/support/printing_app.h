#pragma once
// The Qt application of a test or benchmark that prints (offscreen), and the
// render worker program it starts: the one this build made.
#include <QGuiApplication>

#include <cstdlib>
#include <memory>

#include "render/sandboxed_document.h"

namespace tw_test {

// Creates the application unless one runs already (then returns null) and
// points the render worker at the built program.
inline std::unique_ptr<QGuiApplication> startPrintingApp() {
  static int argc = 1;
  static char name[] = "tests";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::unique_ptr<QGuiApplication> app;
  if (!QGuiApplication::instance()) app = std::make_unique<QGuiApplication>(argc, argv);
  RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  return app;
}

}  // namespace tw_test
