#pragma once
// What the window's constructor times and starts beside its own work: the
// scope timer of its slow steps and the bodies of its deferred workers, with
// the clocks and calls tests replace.
#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

#include "foundation/thread_group.h"

// Times one start-up step on the GUI thread; a step above one second leaves a
// warning naming it. The clock is wall-clock ms (the system's when empty).
class StartupPhase {
 public:
  explicit StartupPhase(const QString& name, std::function<qint64()> clock = {});
  ~StartupPhase();
  StartupPhase(const StartupPhase&) = delete;
  StartupPhase& operator=(const StartupPhase&) = delete;

 private:
  qint64 now() const;
  QString name_;
  std::function<qint64()> clock_;
  qint64 startMs_;
};

// Sleeps the given ms; false ends the worker (the stop of its group, or a
// test ending the endless ones).
using WorkerSleep = std::function<bool(int ms)>;

// The renderer-sandbox check: after 8 s, verify and store the answer; a leaky
// sandbox is checked again every 60 s for as long as it leaks.
void runSandboxVerification(const std::shared_ptr<std::atomic<int>>& verdict, const WorkerSleep& sleep,
                            const std::function<int()>& verify);

// Puts spooling back on physical printers: after 5 s, then every 20 s while
// it fails, ten calls at most.
void runSpoolingRestore(const WorkerSleep& sleep, const std::function<bool()>& restore);

// What the deferred workers call, replaced by tests.
struct DeferredStartupCalls {
  std::function<void()> logDriverSettings;  // after 3 s, once
  std::function<int()> verifySandbox;       // as runSandboxVerification
  std::function<bool()> restoreSpooling;    // as runSpoolingRestore
};

// Starts the window's deferred workers on group. They sleep in the group's
// waits, so that its stop ends them within the step under way and its
// stopAndJoin leaves none running; one that cannot start is left out.
void startDeferredWorkers(tw::ThreadGroup& group, const std::shared_ptr<std::atomic<int>>& verdict,
                          DeferredStartupCalls calls);

// Where the window opens on a screen: the wanted size, shrunk so that it and
// its frame lie inside the screen's available area (panels left out), never
// below the minimum; centred in that area. The client area is returned.
QRect openingGeometry(const QSize& wanted, const QSize& minimum, const QRect& available, const QMargins& frame);
