#pragma once
// The health line: one log line, shortly after start and then hourly, with the
// process's readings and the named counters of what the node holds. Free
// functions; nothing here keeps state except the process start time.
#include <QString>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One reading of this process; -1 for what is not known.
struct ProcessHealth {
  std::int64_t rssBytes = -1;
  std::int64_t peakRssBytes = -1;
  std::int32_t threads = -1;
  std::int32_t fds = -1;
  std::int32_t handles = -1;  // no counterpart on Linux: stays -1
  std::int64_t heapArenaBytes = -1;
  std::int64_t heapUsedBytes = -1;
  std::int64_t heapFreeBytes = -1;
};

// One named counter of the health line. The name is static text (may be null);
// the vector of counters never owns it.
struct HealthCounter {
  const char* name = "";
  std::int64_t value = 0;
  bool bytes = false;  // print the value as a size
};

// Taken during static initialisation, before main.
extern const std::chrono::steady_clock::time_point g_processStart;

std::int64_t processUptimeMs();
std::int64_t readProcessRssBytes();
ProcessHealth readProcessHealth();

std::string formatHealthUptime(std::int64_t ms);
std::string formatHealthBytes(std::int64_t n);
// The whole line without a line end. Counters whose name is not
// [a-z][a-z0-9_]* are dropped.
std::string formatHealthLine(std::int64_t uptimeMs, const ProcessHealth& health,
                             const std::vector<HealthCounter>& counters);

// The first line is due at five minutes of uptime, then one an hour after the
// last (lastMs -1: no line yet).
bool healthLineDue(std::int64_t nowMs, std::int64_t lastMs);

// "jobs_db" then "log": their file sizes, -1 when absent.
std::vector<HealthCounter> fileHealthCounters();

// Hands freed heap memory back to the system.
void releaseFreedHeap();

// $TARNWICK_RUNDIR (else /tmp/tarnwick) + "/alive".
QString heartbeatFilePath();
// Creates the file when missing (empty) and sets its time to now; no folder
// is created.
bool touchHeartbeatFile(const QString& path);

// The rules above and the printers' readiness rules; returns the failed checks.
int runNodeHealthSelfTest();
