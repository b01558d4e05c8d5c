/*
 * Gathers process readings and formats them, with the caller's named counters, into one health
 * line; also keeps the heartbeat file's time current. Readings use -1 for unknown, and the
 * formatters rely on that to leave fields out. healthLineDue holds no state, so the caller
 * remembers when the last line was written.
 */
#include "health/node_health.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "platform/process_stats.h"
#include "platform/process_threads.h"

const std::chrono::steady_clock::time_point g_processStart = std::chrono::steady_clock::now();

// Uses the steady clock, so a change of the wall clock does not move the uptime.
std::int64_t processUptimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_processStart)
      .count();
}

std::int64_t readProcessRssBytes() { return platform::readProcessRss(); }

ProcessHealth readProcessHealth() {
  ProcessHealth h;
  const platform::ProcessMemory mem = platform::readProcessMemory();
  h.rssBytes = mem.rssBytes;
  h.peakRssBytes = mem.peakBytes;
  const std::vector<std::uint32_t> tids = platform::listProcessThreadIds();
  // An empty list means the threads could not be read, so the field stays unknown instead of
  // showing 0.
  if (!tids.empty()) h.threads = static_cast<std::int32_t>(tids.size());
  h.fds = platform::countOpenFds();
  const platform::HeapUsage heap = platform::readHeapUsage();
  h.heapUsedBytes = heap.usedBytes;
  h.heapFreeBytes = heap.freeBytes;
  h.heapArenaBytes = heap.arenaBytes;
  return h;
}

// Shows the two largest units, cut rather than rounded. A negative uptime gives 0m.
std::string formatHealthUptime(std::int64_t ms) {
  const std::int64_t m = ms < 0 ? 0 : ms;
  if (ms < 3600000) return std::to_string(m / 60000) + "m";
  if (ms < 86400000) return std::to_string(m / 3600000) + "h" + std::to_string((m / 60000) % 60) + "m";
  return std::to_string(m / 86400000) + "d" + std::to_string((m / 3600000) % 24) + "h";
}

std::string formatHealthBytes(std::int64_t n) {
  if (n < 0) return "?";
  if (n < 1024) return std::to_string(n) + "B";
  if (n < 1048576) return std::to_string(n / 1024) + "KB";
  // Tenths of a megabyte in integer arithmetic, with half the divisor added to round: 13737000
  // gives 137894288 / 1048576 = 131, shown as 13.1MB.
  const std::int64_t t = (n * 10 + 524288) / 1048576;
  return std::to_string(t / 10) + "." + std::to_string(t % 10) + "MB";
}

namespace {

// Keeps spaces, capitals and dots out of names, so the line stays a plain run of names and values.
bool counterNameOk(const char* name) {
  if (!name || !(*name >= 'a' && *name <= 'z')) return false;
  for (const char* p = name + 1; *p; ++p)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_')) return false;
  return true;
}

void appendSize(std::string& line, const char* label, std::int64_t v) {
  if (v >= 0) line += std::string(" ") + label + " " + formatHealthBytes(v);
}

void appendCount(std::string& line, const char* label, std::int64_t v) {
  if (v >= 0) line += std::string(" ") + label + " " + std::to_string(v);
}

std::int64_t fileSizeOrUnknown(const QString& path) {
  if (path.isEmpty()) return -1;
  const QFileInfo fi(path);
  // An empty file gives 0, a missing one -1.
  return fi.exists() ? fi.size() : -1;
}

}  // namespace

std::string formatHealthLine(std::int64_t uptimeMs, const ProcessHealth& h, const std::vector<HealthCounter>& counters) {
  std::string line = "[Health] up " + formatHealthUptime(uptimeMs);
  appendSize(line, "rss", h.rssBytes);
  appendSize(line, "peak", h.peakRssBytes);
  appendCount(line, "threads", h.threads);
  appendCount(line, "fds", h.fds);
  appendCount(line, "handles", h.handles);
  appendSize(line, "heap_used", h.heapUsedBytes);
  appendSize(line, "heap_free", h.heapFreeBytes);
  appendSize(line, "heap_arena", h.heapArenaBytes);
  for (const HealthCounter& c : counters) {
    if (!counterNameOk(c.name)) continue;
    // Unlike the process fields, an unknown counter stays in the line: a byte counter of -1 prints
    // as a question mark, a plain one as -1.
    line += std::string(" ") + c.name + " " + (c.bytes ? formatHealthBytes(c.value) : std::to_string(c.value));
  }
  return line;
}

bool healthLineDue(std::int64_t nowMs, std::int64_t lastMs) {
  // Both times must come from the same clock, counted from process start, for the five minutes to
  // hold.
  if (lastMs < 0) return nowMs >= 300000;
  return nowMs - lastMs >= 3600000;
}

std::vector<HealthCounter> fileHealthCounters() {
  return {
      {"jobs_db", fileSizeOrUnknown(jobsDbPath()), true},
      {"log", fileSizeOrUnknown(QString::fromStdString(Logger::getLogFilePathStd())), true},
  };
}

void releaseFreedHeap() { platform::trimHeap(); }

QString heartbeatFilePath() {
  const char* dir = std::getenv("TARNWICK_RUNDIR");
  // An empty variable counts as unset.
  const QString folder = (dir && *dir) ? QString::fromLocal8Bit(dir) : QStringLiteral("/tmp/tarnwick");
  return folder + QStringLiteral("/alive");
}

bool touchHeartbeatFile(const QString& path) {
  QFile f(path);
  // Append creates a missing file without emptying an existing one, and Qt can set the time only
  // on an open file.
  if (!f.open(QIODevice::Append)) return false;
  const bool ok = f.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
  f.close();
  return ok;
}
