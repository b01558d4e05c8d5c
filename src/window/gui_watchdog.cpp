/*
 * Detects a GUI thread that has stopped responding and logs where it is. The latest heartbeat time
 * is kept in an atomic, and a detached thread wakes every two seconds to hand it to
 * GuiWatchdogRounds::round, which tells a real stall from a pause of the whole process, samples
 * the threads once per stall and reports the recovery. watchdogVerdict states the same rule as a
 * pure function for the self-test; round does not call it, so a change to the rule belongs in
 * both.
 */
#include "window/gui_watchdog.h"

#include <QStringList>

#include <chrono>
#include <thread>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "health/node_telemetry.h"
#include "platform/process_threads.h"
#include "platform/thread_sampler.h"
#include "platform/tick_clock.h"

std::atomic<bool> g_guiWatchdogRunning{false};
std::atomic<qint64> g_guiHeartbeat{0};
std::atomic<std::uint32_t> g_guiThreadHandle{0};

namespace {

// Must stay well above the two seconds between rounds, or ordinary rounds would count as a pause.
constexpr qint64 kSleptAfterMs = 5000;
constexpr qint64 kStalledAfterMs = 6000;
constexpr qint64 kGraceMs = 15000;
constexpr int kMaxFrames = 8;
constexpr int kMaxOtherThreads = 12;

// Stack bounds of the GUI thread, read at start; written before the watchdog
// thread exists and read only by it.
platform::SampleTarget g_guiTarget;

}  // namespace

void noteGuiHeartbeat() { g_guiHeartbeat.store(platform::bootTimeMs()); }

int watchdogVerdict(qint64 now, qint64 lastRound, qint64 lastHeartbeat, qint64 graceUntil) {
  // Tested first, because after a pause of the whole process the heartbeat is old as well and
  // would look like a stall. The results are 0 for fine, 1 for a pause and 2 for a stall.
  if (lastRound > 0 && now - lastRound > kSleptAfterMs) return 1;
  if (lastHeartbeat <= 0 || now < graceUntil || now - lastHeartbeat <= kStalledAfterMs) return 0;
  return 2;
}

QString guiDescribeAddr(quint64 address) { return QString::fromStdString(platform::describeCodeAddress(address)); }

// Runs on the watchdog thread, which leaves itself out of the list. If the GUI thread cannot be
// sampled, the other threads are still logged.
void sampleGuiStall() {
  const auto self = static_cast<std::uint32_t>(platform::currentThreadId());
  platform::ThreadSample s;
  if (platform::sampleThread(g_guiTarget, &s)) {
    // Described only now: the handler has returned and the GUI thread runs on.
    const auto exec = platform::executableRanges();
    QStringList frames{guiDescribeAddr(s.ip)};
    for (int i = 0; i < s.wordCount && frames.size() < kMaxFrames; ++i) {
      const std::uint64_t v = s.words[i];
      // Keeps the words that point into executable memory. This is a filter, not an unwound call
      // chain, so a listed frame may be left over from a call that has already returned.
      if (v <= 0xFFFF || !platform::inRanges(exec, v)) continue;
      const QString frame = guiDescribeAddr(v);
      if (frame != frames.last()) frames << frame;
    }
    TW_LOG(ERROR, QStringLiteral("[Watchdog] GUI thread is at: %1").arg(frames.join(QStringLiteral(" <- "))));
  }
  QStringList others;
  for (const std::uint32_t tid : platform::listProcessThreadIds()) {
    if (others.size() >= kMaxOtherThreads) break;
    if (tid == self || tid == g_guiTarget.tid) continue;
    // Only the thread id is filled in, as just the instruction address is used for these threads.
    platform::SampleTarget t;
    t.tid = tid;
    platform::ThreadSample o;
    if (!platform::sampleThread(t, &o) || o.ip == 0) continue;
    others << QStringLiteral("%1:%2").arg(tid).arg(guiDescribeAddr(o.ip));
  }
  if (!others.isEmpty())
    TW_LOG(ERROR, QStringLiteral("[Watchdog] other threads: %1").arg(others.join(QStringLiteral("  "))));
}

GuiWatchdogRounds::GuiWatchdogRounds() : sample(sampleGuiStall) {}

void GuiWatchdogRounds::round(qint64 now, qint64 beat) {
  // No heartbeat yet, so there is nothing to judge; the round is still noted so that the next one
  // does not look late.
  if (beat == 0) {
    lastRound_ = now;
    return;
  }
  if (lastRound_ > 0 && now - lastRound_ > kSleptAfterMs) {
    TW_LOG(INFO, QStringLiteral("[Watchdog] the whole process did not run for %1 ms (the PC slept or the VM was "
                                "paused); not a frozen window")
                     .arg(now - lastRound_));
    graceUntil_ = now + kGraceMs;
    stalled_ = false;  // an open stall is dropped: its length is unknown
    // Needed before this early return too, or the following rounds would be taken for the same
    // pause again.
    lastRound_ = now;
    return;
  }
  const qint64 gap = now - beat;
  const bool stall = beat > 0 && now >= graceUntil_ && gap > kStalledAfterMs;
  const char* activity = g_guiActivity.load();
  if (stall && !stalled_) {
    TW_LOG(ERROR, QStringLiteral("[Watchdog] GUI THREAD STALLED — no heartbeat for %1 ms while: %2. The window is "
                                 "frozen; this is a hang, not a crash.")
                      .arg(gap)
                      .arg(QString::fromUtf8(activity)));
    if (sample) sample();
    stalled_ = true;
    // The stall is dated from the last heartbeat, not from its discovery: a beat at 1000 ms and a
    // recovery seen at 11000 ms give 10000 ms.
    stallStart_ = beat;
  } else if (stalled_ && gap > kStalledAfterMs) {
    TW_LOG(ERROR, QStringLiteral("[Watchdog] GUI thread still stalled (%1 ms) while: %2")
                      .arg(gap)
                      .arg(QString::fromUtf8(activity)));
  } else if (stalled_) {
    TW_LOG(WARN, QStringLiteral("[Watchdog] GUI thread recovered after %1 ms").arg(now - stallStart_));
    NodeTelemetry::Fields fields;
    fields.outcome = "timeout";
    fields.durationMs = now - stallStart_;
    NodeTelemetry::report("gui_stall", fields, false);
    stalled_ = false;
  }
  lastRound_ = now;
}

void startGuiStallWatchdog() {
  // The exchange lets one caller through, so a second call starts no second thread.
  if (g_guiWatchdogRunning.exchange(true)) return;
  // Gives the first round a heartbeat to measure from, even if the GUI thread freezes before
  // sending one.
  g_guiHeartbeat.store(platform::bootTimeMs());
  // Describes the calling thread, so this function must be called on the GUI thread.
  g_guiTarget = platform::currentThreadTarget();
  g_guiThreadHandle.store(g_guiTarget.tid);
  tw::thread([] {
    platform::setCurrentThreadName("tw-watchdog");
    // Lives on this thread alone, so its state needs no lock.
    GuiWatchdogRounds rounds;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      rounds.round(platform::bootTimeMs(), g_guiHeartbeat.load());
    }
  }).detach();
}

int runGuiWatchdogSelfTest() {
  struct Rule {
    const char* sentence;
    bool holds;
  };
  // Large enough that the earlier times derived from it stay above 0, which would mean none. In
  // the after-grace rule the heartbeat is 16000 - 9000 = 7000 ms old, over the limit of 6000, and
  // the grace ended 1000 ms before.
  const qint64 t = 100000000;           // a round well after boot
  const qint64 late = 52920000;         // 14.7 h
  const Rule rules[] = {
      {"a heartbeat 0.5 s old on an on-time round is fine", watchdogVerdict(t, t - 2000, t - 500, 0) == 0},
      {"no heartbeat for 7 s on an on-time round is a frozen window", watchdogVerdict(t, t - 2000, t - 7000, 0) == 2},
      {"a round 14.7 h late is the PC asleep, not a hang (2026-10-10)",
       watchdogVerdict(t + late, t, t, 0) == 1},
      {"the window gets its grace to catch up after a pause",
       watchdogVerdict(t + late + 2000, t + late, t, t + late + 15000) == 0},
      {"after the grace a real freeze is still reported",
       watchdogVerdict(t + late + 16000, t + late + 14000, t + late + 9000, t + late + 15000) == 2},
      {"the first round has no gap to judge and still catches a freeze", watchdogVerdict(t, 0, t - 7000, 0) == 2},
  };
  int failed = 0;
  for (const Rule& r : rules) {
    if (!r.holds) ++failed;
    TW_LOG(INFO, QStringLiteral("[GuiWatchdogSelfTest] %1 %2")
                     .arg(QLatin1String(r.holds ? "PASS" : "FAILED:"), QString::fromUtf8(r.sentence)));
  }
  return failed;
}
