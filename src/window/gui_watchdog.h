#pragma once
// The GUI stall watchdog: one thread for the life of the process that notices
// when the GUI thread stops beating, tells a frozen window apart from a PC
// that slept or a paused virtual machine, logs what the GUI thread was doing
// and where it is stuck, logs the recovery and files one event per stall. It
// only reports; it never restarts, kills or changes anything.
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>

#include "window/gui_activity.h"

extern std::atomic<bool> g_guiWatchdogRunning;
// platform::bootTimeMs() of the GUI thread's last heartbeat; 0: none yet.
extern std::atomic<qint64> g_guiHeartbeat;
// The GUI thread's kernel id, taken at start (0: not started).
extern std::atomic<std::uint32_t> g_guiThreadHandle;

// On the GUI thread, once; later calls do nothing.
void startGuiStallWatchdog();
// On the GUI thread, every 1000 ms.
void noteGuiHeartbeat();
// 0 fine, 1 the whole process did not run (sleep or pause), 2 the GUI thread
// is stalled.
int watchdogVerdict(qint64 now, qint64 lastRound, qint64 lastHeartbeat, qint64 graceUntil);
// Module file name and offset of a code address, else its hexadecimal form.
QString guiDescribeAddr(quint64 address);
// The number of verdict rules that fail; each rule is logged.
int runGuiWatchdogSelfTest();

// One round of the watchdog's loop after its 2 s sleep, with the state the
// loop keeps between rounds. sample logs where the threads are on a new stall
// (by default the GUI thread and the others).
class GuiWatchdogRounds {
 public:
  GuiWatchdogRounds();
  void round(qint64 now, qint64 beat);
  bool stalled() const { return stalled_; }

  std::function<void()> sample;

 private:
  qint64 lastRound_ = 0;
  qint64 graceUntil_ = 0;
  bool stalled_ = false;
  qint64 stallStart_ = 0;
};

// Logs "[Watchdog] GUI thread is at: ..." and "[Watchdog] other threads: ..."
// for the GUI thread recorded at start.
void sampleGuiStall();
