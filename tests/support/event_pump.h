#pragma once
// Waiting in a test that owns the GUI thread: queued signals and calls are
// delivered only while its events run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace tw_test {

// Runs the GUI thread's events until cond holds or ms have passed; cond's last answer.
inline bool pumpUntil(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace tw_test
