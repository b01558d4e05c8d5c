/*
 * Measures slow start-up steps, runs the late background checks and works out the opening window
 * rectangle. The worker bodies take their sleep and calls as functions: startDeferredWorkers binds
 * them to the thread group, and a sleep that answers false ends the worker at that point. The
 * verdict is an atomic shared with whoever passed it in.
 */
#include "window/window_startup.h"

#include <QDateTime>

#include <algorithm>

#include "foundation/logger.h"

// startMs_ is declared after clock_, so now() already finds the clock in place; declared above it,
// it would read a member not yet constructed.
StartupPhase::StartupPhase(const QString& name, std::function<qint64()> clock)
    : name_(name), clock_(std::move(clock)), startMs_(now()) {}

StartupPhase::~StartupPhase() {
  const qint64 took = now() - startMs_;
  if (took <= 1000) return;
  Logger::log(Logger::WARN,
              QStringLiteral("[Startup] '%1' took %2 ms on the GUI thread").arg(name_).arg(took).toStdString(),
              __FILE__, __LINE__);
}

qint64 StartupPhase::now() const { return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch(); }

void runSandboxVerification(const std::shared_ptr<std::atomic<int>>& verdict, const WorkerSleep& sleep,
                            const std::function<int()>& verify) {
  if (!sleep(8000)) return;
  for (;;) {
    const int result = verify();
    // Stored before the result is judged, so negative and positive answers reach the holder of the
    // verdict too.
    verdict->exchange(result);
    if (result == 0) {
      TW_LOG(INFO,
             "[Security] Sandbox verified: the PDF/image renderer cannot write outside itself or reach the network.");
      return;
    }
    if (result < 0) {
      TW_LOG(WARN,
             "[Security] Could not verify the renderer sandbox on this machine. Documents may be parsed with less "
             "isolation than intended.");
      return;
    }
    TW_LOG(ERROR, "[Security] RENDERER IS NOT CONFINED - " + std::to_string(result) +
                      " of 2 escape checks succeeded. A malformed document could reach this PC's files or the "
                      "network. Check that the Linux render sandbox (user namespaces and seccomp) is ON and that "
                      "the 'tarnwick PDF renderer (no network)' rule exists (reinstalling restores it).");
    if (!sleep(60000)) return;
  }
}

void runSpoolingRestore(const WorkerSleep& sleep, const std::function<bool()>& restore) {
  if (!sleep(5000)) return;
  // restore() runs before the count is tested: the tenth call is made with calls at 10, after nine
  // waits of 20 s, so the last try starts at least 185 s in.
  for (int calls = 1; !restore() && calls < 10; ++calls) {
    if (!sleep(20000)) return;
  }
}

void startDeferredWorkers(tw::ThreadGroup& group, const std::shared_ptr<std::atomic<int>>& verdict,
                          DeferredStartupCalls calls) {
  // The closures outlive this call and copy only this pointer, so the group must outlive its
  // threads.
  tw::ThreadGroup* g = &group;
  const WorkerSleep sleep = [g](int ms) { return g->sleepFor(ms); };
  group.spawn([sleep, log = std::move(calls.logDriverSettings)] {
    if (sleep(3000)) log();
  });
  // The sandbox worker keeps only its share of the verdict, never the window.
  group.spawn([sleep, verdict, verify = std::move(calls.verifySandbox)] {
    runSandboxVerification(verdict, sleep, verify);
  });
  group.spawn([sleep, restore = std::move(calls.restoreSpooling)] { runSpoolingRestore(sleep, restore); });
}

QRect openingGeometry(const QSize& wanted, const QSize& minimum, const QRect& available, const QMargins& frame) {
  const int roomW = available.width() - frame.left() - frame.right();
  const int roomH = available.height() - frame.top() - frame.bottom();
  // The minimum is applied last and wins: wanted 1200, room 1000 and minimum 1100 give 1100, and
  // the offset below becomes max(0, -50) = 0.
  const int w = std::max(minimum.width(), std::min(wanted.width(), roomW));
  const int h = std::max(minimum.height(), std::min(wanted.height(), roomH));
  // Centred; a window larger than the room keeps its top left corner on it.
  const int x = available.left() + frame.left() + std::max(0, (roomW - w) / 2);
  const int y = available.top() + frame.top() + std::max(0, (roomH - h) / 2);
  return QRect(x, y, w, h);
}
