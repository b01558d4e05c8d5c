#pragma once
// What the screen tests of the window read off a screen shot.
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPoint>
#include <QString>
#include <QThread>
#include <QWidget>

namespace tw_test {

// Runs the GUI thread's events for ms, so that what was shown is drawn.
inline void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

// "#RRGGBB" in capitals.
inline QString hex(const QColor& c) { return c.name().toUpper(); }

// The shot's colour at a point of the widget.
inline QColor at(const QImage& shot, const QWidget* w, int x, int y) {
  return shot.pixelColor(w->mapToGlobal(QPoint(x, y)));
}

}  // namespace tw_test
