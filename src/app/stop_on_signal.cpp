#include "app/stop_on_signal.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "platform/stop_signals.h"

namespace {

// Starting: the start runs and a request is the watcher's to answer.
// MainHasIt: the event loop runs, or main took the request between its steps.
// CutShort: the watcher ends the process.
enum StartState { Starting, MainHasIt, CutShort };
std::atomic<int> g_start{Starting};
std::atomic<bool> g_logged{false};

constexpr auto kPoll = std::chrono::milliseconds(20);
// How long a busy start step is given to reach main's next check.
constexpr auto kGrace = std::chrono::milliseconds(1000);

void logReceived(int sig) {
  if (g_logged.exchange(true)) return;
  Logger::log(Logger::INFO, std::string("[Shutdown] ") + platform::stopSignalName(sig) + " received: shutting down",
              __FILE__, __LINE__);
}

void watchTheStart(std::function<void()> releaseLock) {
  int sig = 0;
  while (g_start.load() == Starting && (sig = platform::stopSignalArrived()) == 0) std::this_thread::sleep_for(kPoll);
  if (sig == 0) return;
  logReceived(sig);
  const auto until = std::chrono::steady_clock::now() + kGrace;
  while (g_start.load() == Starting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPoll);
  int expected = Starting;
  if (!g_start.compare_exchange_strong(expected, CutShort)) return;
  if (releaseLock) releaseLock();
  Logger::log(Logger::INFO,
              "[Shutdown] the start was still loading; exiting with code 0 before the node started, nothing "
              "half-written",
              __FILE__, __LINE__);
  Logger::flush();
  _exit(0);
}

}  // namespace

bool quitEventLoopOnStopSignals(QCoreApplication& app, std::function<void()> releaseLock) {
  const int fd = platform::installStopSignalPipe();
  if (fd < 0) {
    Logger::log(Logger::WARN, "[Shutdown] stop signals cannot be caught; SIGTERM will end the node without its shutdown",
                __FILE__, __LINE__);
    return false;
  }
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
    static bool asked = false;
    const int sig = platform::drainStopSignals(fd);
    if (sig == 0 || asked) return;
    asked = true;
    logReceived(sig);
    QCoreApplication::exit(0);
  });
  // The first pass of the event loop ends the start.
  QTimer::singleShot(0, &app, [] {
    int expected = Starting;
    g_start.compare_exchange_strong(expected, MainHasIt);
  });
  std::thread(watchTheStart, std::move(releaseLock)).detach();
  return true;
}

bool stopRequestedDuringStart() {
  const int sig = platform::stopSignalArrived();
  if (sig == 0) return false;
  int expected = Starting;
  g_start.compare_exchange_strong(expected, MainHasIt);
  logReceived(sig);
  return true;
}
