// The threads that keep the signalling loop running: the signalling thread
// (starts the loop again after an exception), the supervisor (closes the
// socket of a stuck loop, starts a replacement for a dead one) and the
// watchdog (only reports). Both judges tell a stuck loop from a process that
// did not run at all (the machine slept, or it was paused), take no lock of
// the node and never touch the thread they judge.
#include "core/signalling_supervisor.h"

#include <algorithm>
#include <exception>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "platform/process_threads.h"

QString describeThreadState(unsigned long threadId, bool listed, char state) {
  if (threadId == 0) return QStringLiteral("no thread id was recorded");
  const QString head = QStringLiteral("os tid %1, ").arg(threadId);
  // An ended thread leaves the process's task list at once; only a thread
  // the kernel still keeps as a zombie shows that it returned.
  if (state == 'Z' || state == 'X') return head + QStringLiteral("thread has EXITED (it ran and returned)");
  if (!listed) return head + QStringLiteral("thread NO LONGER EXISTS");
  QString text = head + QStringLiteral("thread still EXISTS");
  if (state == 0)
    text += QStringLiteral(", suspend count unreadable");
  else if (state == 'T' || state == 't')
    text += QStringLiteral(", suspend count 1 -- NEVER RESUMED");
  else
    text += QStringLiteral(", suspend count 0");
  return text;
}

QString describeThreadStall(void*, unsigned long threadId) {
  if (threadId == 0) return describeThreadState(0, false, 0);
  const std::uint32_t tid = static_cast<std::uint32_t>(threadId);
  const char state = platform::threadState(tid);
  const std::vector<std::uint32_t> ids = platform::listProcessThreadIds();
  const bool listed = std::find(ids.begin(), ids.end(), tid) != ids.end();
  return describeThreadState(threadId, listed, state);
}

int processThreadCount() { return platform::countProcessThreads(); }

void PrinterNodeApp::signallingThreadMain() {
  signallingAlive.store(true);
  loopBeatMs.store(liveClockMs());
  const bool isRunning = running.load();
  Logger::log(Logger::INFO,
              std::string("[NativeWS] signalling thread started (isRunning=") + (isRunning ? "true" : "false") + ")",
              __FILE__, __LINE__);
  if (!isRunning) {
    Logger::log(Logger::ERROR,
                "[NativeWS] signalling thread started with isRunning=false - it will exit immediately and this node "
                "will never register. This is the silent-offline bug; please report the log.",
                __FILE__, __LINE__);
  }
  for (;;) {
    if (!running.load()) {
      Logger::log(Logger::WARN, "[NativeWS] signalling thread has exited; the supervisor will start a new one",
                  __FILE__, __LINE__);
      signallingAlive.store(false);
      return;
    }
    try {
      connectSignaling();
      signallingAlive.store(false);
      return;
    } catch (const std::exception& e) {
      Logger::log(Logger::ERROR,
                  std::string("[NativeWS] signalling thread unwound: ") + e.what() + " - restarting it in 2s", __FILE__,
                  __LINE__);
    } catch (...) {
      Logger::log(Logger::ERROR, "[NativeWS] signalling thread unwound on a non-standard exception - restarting it in 2s",
                  __FILE__, __LINE__);
    }
    threads.sleepFor(timings.restartPauseMs);
  }
}

void PrinterNodeApp::replacementThreadMain() {
  signallingAlive.store(true);
  loopBeatMs.store(liveClockMs());
  try {
    connectSignaling();
  } catch (const std::exception& e) {
    Logger::log(Logger::ERROR, std::string("[NativeWS] restarted signalling thread unwound: ") + e.what(), __FILE__,
                __LINE__);
  } catch (...) {
    Logger::log(Logger::ERROR, "[NativeWS] restarted signalling thread unwound", __FILE__, __LINE__);
  }
  // No retry here: the supervisor starts another one when needed.
  signallingAlive.store(false);
}

void PrinterNodeApp::supervisorLoop() {
  std::int64_t lastRound = 0;
  std::int64_t resumedAt = 0;
  while (running.load()) {
    if (!threads.sleepFor(timings.supervisorPeriodMs) || !running.load()) return;
    const std::int64_t now = liveClockMs();
    const std::int64_t beat = loopBeatMs.load();
    const int verdict =
        signallingLoopVerdict(now, lastRound, timings.supervisorPeriodMs, beat, resumedAt, timings.supervisorLimitMs);
    const bool alive = signallingAlive.load();

    if (verdict == 1) {
      // The round itself came late: the process did not run. Judge from now.
      resumedAt = now;
      if (alive) {
        lastRound = now;
        continue;
      }
    } else if (alive) {
      if (verdict == 2) {
        // Alive but blocked: unblock its socket call instead of starting a
        // second loop beside it.
        Logger::log(Logger::ERROR,
                    "[NativeWS] signalling thread has not looped for " + std::to_string((now - beat) / 1000) +
                        "s but is still alive - closing its socket to unblock it rather than starting a second one. "
                        "Supervisor was at '" + stage.load() + "', reader at '" + webSocket.readerStage.load() + "'.",
                    __FILE__, __LINE__);
        Logger::log(Logger::ERROR,
                    "[NativeWS] stalled thread post-mortem: " +
                        describeThreadStall(nullptr, signallingThreadId.load()).toStdString(),
                    __FILE__, __LINE__);
        webSocket.close();
      }
      lastRound = now;
      continue;
    }

    // No signalling thread runs.
    Logger::log(Logger::ERROR,
                "[NativeWS] signalling supervisor: thread is not running - restarting it. The node was not "
                "reachable. (spawned " + std::to_string(liveClockMs() - signallingSpawnMs) + " ms ago, process has " +
                    std::to_string(processThreadCount()) + " threads)",
                __FILE__, __LINE__);
    Logger::log(Logger::ERROR,
                "[NativeWS] signalling thread post-mortem: " +
                    describeThreadStall(nullptr, signallingThreadId.load()).toStdString(),
                __FILE__, __LINE__);
    // The id and spawn time printed later stay those of the first thread.
    if (threads.spawn([this] { replacementThreadMain(); }, "tw-signalling") == 0 && !stopping()) {
      Logger::log(Logger::ERROR, "[NativeWS] supervisor could not start a signalling thread", __FILE__, __LINE__);
    }
    lastRound = now;
  }
}

void PrinterNodeApp::watchdogLoop() {
  std::int64_t lastRound = 0;
  std::int64_t resumedAt = 0;
  std::int64_t lastStuckReport = 0;
  while (running.load()) {
    if (!threads.sleepFor(timings.watchdogPeriodMs) || !running.load()) return;
    const std::int64_t now = liveClockMs();
    const std::int64_t beat = loopBeatMs.load();
    const int verdict =
        signallingLoopVerdict(now, lastRound, timings.watchdogPeriodMs, beat, resumedAt, timings.watchdogLimitMs);
    if (verdict == 1) {
      Logger::log(Logger::INFO,
                  "[Watchdog] this process did not run for " + std::to_string((now - lastRound) / 1000) +
                      "s (the PC slept, or the VM was paused); the connection loop is judged from now, not from before "
                      "that",
                  __FILE__, __LINE__);
      resumedAt = now;
    } else if (beat != 0 && verdict == 2 && now - lastStuckReport > timings.watchdogRepeatMs) {
      Logger::log(Logger::ERROR,
                  std::string("[Watchdog] The connection supervisor has been stuck at '") + stage.load() + "' for " +
                      std::to_string((now - beat) / 1000) + "s, while the reader is at '" +
                      webSocket.readerStage.load() + "'. It is not reconnecting.",
                  __FILE__, __LINE__);
      lastStuckReport = now;
    }
    lastRound = now;
  }
}
