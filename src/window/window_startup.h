#pragma once
// What the window's constructor times and starts beside its own work: the
// scope timer of its slow steps and the bodies of its deferred workers, with
// the clocks and calls tests replace.
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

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

// Sleeps the given ms; false ends the worker (tests end the endless ones so).
using WorkerSleep = std::function<bool(int ms)>;
WorkerSleep realWorkerSleep();

// The renderer-sandbox check: after 8 s, verify and store the answer; a leaky
// sandbox is checked again every 60 s for as long as it leaks.
void runSandboxVerification(const std::shared_ptr<std::atomic<int>>& verdict, const WorkerSleep& sleep,
                            const std::function<int()>& verify);

// Puts spooling back on physical printers: after 5 s, then every 20 s while
// it fails, ten calls at most.
void runSpoolingRestore(const WorkerSleep& sleep, const std::function<bool()>& restore);
