/*
 * Measures the CPU and RAM use of this process and of the whole machine from /proc, and posts
 * averages and peaks to the server once per window. startWith runs workerLoop on the reporter
 * thread, where pairs of snapshots of running counters become samples, samples collect in a
 * Window, and buildBody turns that into JSON for postOnce. The outcome of each post decides how
 * long the next window lasts, or ends the worker. A negative number means not known along the
 * whole path: the window skips it, and a field with no reading is left out of the body instead of
 * being sent as 0.
 */
#include "health/node_usage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "health/node_health.h"
#include "health/reporter_clock.h"
#include "health/version_ack.h"
#include "net/http_fetch.h"
#include "platform/system_random.h"

namespace NodeUsage {
namespace {

ReporterThread g_reporter;  // its mutex guards the state below but g_failures
// Used by the self-test alone, which sets it to 0 at the start and returns it.
int g_failures = 0;

// Upper limit for each kB value sent. As a power of two it is exact in a double, so the cast in
// asKb loses nothing and the self-test can compare with ==.
constexpr double kKbCap = 1099511627776.0;  // 2^40

// Running totals at one moment, which mean something only as the difference between two snapshots.
// The process and machine parts have their own ok flags, so failing to read one does not lose the
// other. procUs is in microseconds; sysBusy and sysTotal stay in clock ticks, as the unit cancels
// out in the ratio.
struct Snapshot {
  bool procOk = false;
  unsigned long long procUs = 0;
  long long wallUs = 0;
  bool sysOk = false;
  unsigned long long sysBusy = 0;
  unsigned long long sysTotal = 0;
};

// None is just the starting value of previousOutcome in workerLoop, so that the first real outcome
// counts as a change and is logged; postOnce does not return it.
enum class PostOutcome { None, Reported, TooSoon, Refused, NotTaken, Failed };

// Limits to 100 first, then rounds: 33.333 becomes 333.33, 333 and finally 33.3.
double roundOneDecimal(double x) { return std::round(std::min(x, 100.0) * 10.0) / 10.0; }

double asPercent(double x) { return (std::isnan(x) || x < 0) ? 0.0 : roundOneDecimal(x); }

// The cap comes before the cast because converting a double that does not fit in the integer type
// is undefined behaviour.
qint64 asKb(double x) {
  if (std::isnan(x) || x < 0) return 0;
  if (x > kKbCap) return static_cast<qint64>(kKbCap);
  return static_cast<qint64>(std::round(x));
}

// Reads until end of stream instead of asking for the size, since files in /proc report a size of
// 0. A file that cannot be opened gives an empty string, which all three parsers here refuse.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Used RAM is total minus available, for example 948304 - 612000 = 336304 kB. The outputs are
// written on success only, and available above total is refused because it would give a negative
// use.
bool readMachineRam(long long* usedKb, long long* totalKb) {
  long long total = 0;
  long long available = 0;
  if (!parseMeminfo(readFile("/proc/meminfo"), &total, &available) || total < available) return false;
  *usedKb = total - available;
  *totalKb = total;
  return true;
}

Snapshot takeSnapshot() {
  Snapshot s;
  s.wallUs = ReporterClock::nowUs();
  unsigned long long ticks = 0;
  const long hz = sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure, so hz is tested before it is used as a divisor. At 100 ticks per
  // second, 325 ticks become 3250000 microseconds.
  if (hz > 0 && parseProcSelfStat(readFile("/proc/self/stat"), &ticks)) {
    s.procOk = true;
    s.procUs = ticks * 1000000ull / static_cast<unsigned long long>(hz);
  }
  unsigned long long busy = 0;
  unsigned long long total = 0;
  if (parseProcStat(readFile("/proc/stat"), &busy, &total)) {
    s.sysOk = true;
    s.sysBusy = busy;
    s.sysTotal = total;
  }
  return s;
}

// CPU comes from the difference between the snapshots, but RSS and machine RAM are read at the
// moment of the call. Each reading that fails leaves its field as Sample sets it up, and the
// others are still filled.
Sample sampleBetween(const Snapshot& a, const Snapshot& b, int cores) {
  Sample s;
  if (a.procOk && b.procOk) s.procCpu = processCpuPercent(a.procUs, b.procUs, a.wallUs, b.wallUs, cores);
  if (a.sysOk && b.sysOk) s.sysCpu = cpuPercent(a.sysBusy, a.sysTotal, b.sysBusy, b.sysTotal);
  const std::int64_t rss = readProcessRssBytes();
  // Bytes to units of 1024; a negative byte count means the read failed.
  if (rss >= 0) s.rssKb = rss >> 10;
  long long used = 0;
  long long total = 0;
  if (readMachineRam(&used, &total)) {
    s.memUsedKb = used;
    s.memTotalKb = total;
  }
  return s;
}

// Gives a value from 0 to bound - 1. The early return also avoids a modulo by zero.
long long jitterMs(long long bound) {
  if (bound <= 0) return 0;
  std::uint32_t r = 0;
  // If the system has no random bytes to give, the low 32 bits of the clock are enough, because
  // this number only spreads out report times.
  if (!platform::systemRandom(&r, sizeof r)) r = static_cast<std::uint32_t>(ReporterClock::nowUs());
  return static_cast<long long>(r % static_cast<unsigned long long>(bound));
}

// A false result means the worker has to stop, and workerLoop returns at once when it sees it.
bool sleepFor(long long ms) { return g_reporter.sleepFor(ms); }

// Makes a single attempt and leaves retry timing to workerLoop. nextSeconds is written only with
// Reported, and reason only with the other outcomes.
PostOutcome postOnce(ReporterLink& link, const QByteArray& body, std::string* reason, int* nextSeconds) {
  const std::string origin = link.apiOrigin();
  const std::string token = link.accessToken();
  // Origin and token are fetched anew for each post, so a missing credential counts as a passing
  // failure and is tried again after the back-off.
  if (origin.empty() || token.empty()) {
    *reason = "no credential yet";
    return PostOutcome::Failed;
  }
  const HttpFetch::Result r =
      HttpFetch::post(origin + "/api/node/usage", body.toStdString(), "application/json", 4096, 10000, token);
  // The rejected token is handed back here, and 401 then falls through to Failed, so a later
  // window tries again with whatever accessToken returns by then.
  if (r.status == 401) link.invalidateToken(token);
  if (r.status >= 200 && r.status <= 299) {
    const QJsonValue next = json_reader::parse(QByteArray::fromStdString(r.body)).object().value("next_s");
    int seconds = 300;
    if (next.isDouble()) {
      const double d = next.toDouble();
      // Only a whole number within int range is taken, and the range test has to come before the
      // cast. A next_s that is missing, not a number or, say, 90.5 keeps the default of 300. The
      // clamp that follows turns 10 into 60 and 86400 into 3600.
      if (d == std::floor(d) && d >= INT_MIN && d <= INT_MAX) seconds = static_cast<int>(d);
    }
    *nextSeconds = std::max(60, std::min(seconds, 3600));
    return PostOutcome::Reported;
  }
  // Status 0 means there was no HTTP answer, so the reason comes from the transport error if there
  // is one.
  if (r.status != 0) {
    *reason = "HTTP " + std::to_string(r.status);
  } else {
    *reason = r.error.empty() ? std::string("no answer") : r.error;
  }
  // 429, 403 and 404 must be tested before the general 4xx line, which would otherwise claim them.
  // 401 and 408 are left out of that line and end as Failed, together with 5xx and no answer at
  // all, because trying again can help there.
  if (r.status == 429) return PostOutcome::TooSoon;
  if (r.status == 403 || r.status == 404) return PostOutcome::NotTaken;
  if (r.status >= 400 && r.status <= 499 && r.status != 401 && r.status != 408) return PostOutcome::Refused;
  return PostOutcome::Failed;
}

// The outer loop waits for activation and the inner loop samples and posts while it lasts. The
// thread ends when sleepFor returns false, when there is no platform word, or when the server does
// not take usage reports.
void workerLoop(ReporterLink link) {
  const std::string platformWord = VersionAck::platform();
  if (platformWord.empty()) return;
  const int cores = QThread::idealThreadCount();
  // These live outside both loops, so losing activation and regaining it neither repeats a log
  // line nor shortens a running back-off.
  PostOutcome previousOutcome = PostOutcome::None;
  int lastNextSeconds = 0;
  long long failureDelayMs = 0;
  Window window;
  for (;;) {
    while (link.activation() != 1) {
      if (!sleepFor(5000)) return;
    }
    // The first window after each activation lasts 120 s plus up to a minute, so nodes activated
    // together do not all post at the same moment.
    long long windowMs = 120000 + jitterMs(60000);
    window.reset();
    Snapshot previous = takeSnapshot();
    long long windowStart = ReporterClock::nowMs();
    long long intervalMs = 30000;
    for (;;) {
      if (!sleepFor(intervalMs)) return;
      // Activation can end during the sleep. The unfinished window is then dropped unsent, and the
      // reset before the next first snapshot clears it.
      if (link.activation() != 1) break;
      const Snapshot now = takeSnapshot();
      window.add(sampleBetween(previous, now, cores));
      // Each sample starts where the last one ended. previous is not renewed when a window closes,
      // so the time spent posting is covered by the first sample of the next window.
      previous = now;
      const long long nowMs = ReporterClock::nowMs();
      // Closes the window at the sample nearest its target. With a 130 s window and 30 s steps,
      // the sample at 120 s gives 120 + 15 >= 130 and closes it, rather than waiting until 150 s.
      // It also stops a wake-up slightly before the target from adding a whole extra step.
      if (nowMs + intervalMs / 2 >= windowStart + windowMs) {
        // The actual length is sent, not the planned one, and it is limited before narrowing to
        // int.
        const int seconds = static_cast<int>(std::min<long long>((nowMs - windowStart) / 1000, INT_MAX));
        std::string reason;
        int nextSeconds = 0;
        const PostOutcome outcome = postOnce(link, buildBody(platformWord, seconds, cores, window), &reason,
                                             &nextSeconds);
        // Has to be worked out before previousOutcome is updated below. It keeps a long run of the
        // same outcome down to one log line.
        const bool changed = outcome != previousOutcome;
        switch (outcome) {
          case PostOutcome::Reported:
            // A new interval from the server is logged too, even when the outcome is unchanged.
            if (changed || nextSeconds != lastNextSeconds) {
              Logger::log(Logger::INFO, "[Usage] reporting CPU and RAM every " + std::to_string(nextSeconds) + " s",
                          __FILE__, __LINE__);
            }
            lastNextSeconds = nextSeconds;
            windowMs = nextSeconds * 1000LL;
            // Only a successful report clears the back-off; TooSoon and Refused leave it where it
            // was.
            failureDelayMs = 0;
            break;
          case PostOutcome::TooSoon:
            if (changed) Logger::log(Logger::INFO, "[Usage] the server said too soon; waiting a window", __FILE__, __LINE__);
            windowMs = 300000;
            break;
          case PostOutcome::Refused:
            if (changed) {
              Logger::log(Logger::WARN,
                          "[Usage] the server refused a usage report (" + reason +
                              "); dropping it and trying a fresh window later",
                          __FILE__, __LINE__);
            }
            windowMs = 1800000;
            break;
          case PostOutcome::NotTaken:
            // Needs no test for a change, because the return below ends the worker and the line
            // cannot repeat within one run.
            Logger::log(Logger::WARN,
                        "[Usage] the server does not take usage reports (" + reason +
                            "); not sending them again until the next start",
                        __FILE__, __LINE__);
            return;
          case PostOutcome::Failed:
          case PostOutcome::None:
            if (changed) {
              Logger::log(Logger::WARN,
                          "[Usage] could not report CPU and RAM (" + reason + "); dropping windows until it can",
                          __FILE__, __LINE__);
            }
            // Doubles from 5 minutes up to a limit of 30: 300000, 600000, 1200000, then 1800000
            // for as long as posts keep failing.
            failureDelayMs = failureDelayMs == 0 ? 300000 : std::min(failureDelayMs * 2, 1800000LL);
            windowMs = failureDelayMs;
            break;
        }
        previousOutcome = outcome;
        // Samples are discarded whatever the outcome, so a failed window is not merged into the
        // next one and each body describes one window.
        window.reset();
        windowStart = ReporterClock::nowMs();
      }
      // Keeps a window to about 90 samples, below the 100 that buildBody will state. A window of
      // 3600000 ms gives steps of 40000 ms, while one of 1800000 ms keeps the 30 s step and has 60
      // samples.
      intervalMs = windowMs < 2700090 ? 30000 : windowMs / 90;
    }
  }
}

// Moves at past the word it returns, so repeated calls walk through the text. When only blanks are
// left it returns false and changes neither output.
bool readWord(const std::string& text, std::size_t* at, std::string* word) {
  std::size_t i = *at;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= text.size()) return false;
  std::size_t j = i;
  while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
  *word = text.substr(i, j - i);
  *at = j;
  return true;
}

// The test for empty is needed because all_of is true for an empty range.
bool allDigits(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A signed decimal after "Key:", leading blanks skipped, anything after ignored.
bool readKb(const std::string& line, std::size_t from, long long* out) {
  std::size_t i = from;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  bool negative = false;
  // Steps over the sign and remembers whether it was a minus; a negative value is refused further
  // down.
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
  long long v = 0;
  std::size_t digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    // Tested before the multiplication, so that v * 10 + 9 still fits in a long long and the sum
    // cannot overflow.
    if (v > (LLONG_MAX - 9) / 10) return false;
    v = v * 10 + (line[i++] - '0');
    ++digits;
  }
  if (digits == 0 || negative) return false;
  *out = v;
  return true;
}

void nodeUsageCheck(bool ok, const char* sentence) {
  logSelfTestRule(ok, "[NodeUsageSelfTest]", "FAILED:", sentence, g_failures, __FILE__, __LINE__);
}

}  // namespace

void Window::Field::add(double x) {
  // Written as a negation so that NaN, which fails every comparison, is skipped along with the
  // negative values that mean not known.
  if (!(x >= 0)) return;
  // The first reading sets the peak whatever peak held before, so the result does not depend on
  // its starting value.
  if (count == 0 || x > peak) peak = x;
  sum += x;
  ++count;
}

// samples goes up even when nothing could be read, while each field keeps a count of its own.
// Averages must divide by the field's count, never by samples. Total RAM is not averaged: the
// latest positive value stands.
void Window::add(const Sample& s) {
  ++samples;
  procCpu.add(s.procCpu);
  sysCpu.add(s.sysCpu);
  rssKb.add(static_cast<double>(s.rssKb));
  memUsedKb.add(static_cast<double>(s.memUsedKb));
  if (s.memTotalKb > 0) memTotalKb = s.memTotalKb;
}

// Assigning a fresh Window means that a member added later is reset too, with no list to keep up
// to date.
void Window::reset() { *this = Window(); }

double cpuPercent(unsigned long long busyA, unsigned long long totalA, unsigned long long busyB,
                  unsigned long long totalB) {
  // Equal totals would divide by zero, and a counter that went backwards would wrap to a huge
  // unsigned difference. Both give -1, which Window leaves out.
  if (totalB <= totalA || busyB < busyA) return -1;
  return roundOneDecimal(static_cast<double>(busyB - busyA) * 100.0 / static_cast<double>(totalB - totalA));
}

// 100 means that all cores were busy for the whole interval. For example, 3 s of CPU time over 30
// s on 4 cores is 3 / 120, or 2.5 percent. The two CPU times come first in the argument list, then
// the two wall times.
double processCpuPercent(unsigned long long cpuUsA, unsigned long long cpuUsB, long long wallUsA, long long wallUsB,
                         int cores) {
  if (cores < 1 || cpuUsB < cpuUsA || wallUsB <= wallUsA) return -1;
  return roundOneDecimal(static_cast<double>(cpuUsB - cpuUsA) * 100.0 /
                         (static_cast<double>(wallUsB - wallUsA) * cores));
}

// Limits the header numbers to fixed ranges: window_s to 30..3600, samples to 1..100 and cores to
// at most 256. A core count of 0 or less is left out.
QByteArray buildBody(const std::string& platform, int windowSeconds, int cores, const Window& w) {
  QJsonObject o;
  o.insert("platform", QString::fromStdString(platform));
  o.insert("window_s", std::max(30, std::min(windowSeconds, 3600)));
  o.insert("samples", std::max(1, std::min(w.samples, 100)));
  if (cores > 0) o.insert("cores", std::min(cores, 256));
  // Adds the average and the peak together or not at all. The test on count also keeps the
  // division away from zero.
  const auto percents = [&o](const char* avg, const char* max, const Window::Field& f) {
    if (f.count == 0) return;
    o.insert(avg, asPercent(f.sum / f.count));
    o.insert(max, asPercent(f.peak));
  };
  const auto kbs = [&o](const char* avg, const char* max, const Window::Field& f) {
    if (f.count == 0) return;
    o.insert(avg, asKb(f.sum / f.count));
    o.insert(max, asKb(f.peak));
  };
  percents("cpu_proc_avg", "cpu_proc_max", w.procCpu);
  percents("cpu_sys_avg", "cpu_sys_max", w.sysCpu);
  kbs("rss_kb_avg", "rss_kb_max", w.rssKb);
  // Sent as a single value, and only if some sample in the window had a positive total.
  if (w.memTotalKb > 0) o.insert("mem_total_kb", asKb(static_cast<double>(w.memTotalKb)));
  kbs("mem_used_kb_avg", "mem_used_kb_max", w.memUsedKb);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

bool parseProcStat(const std::string& text, unsigned long long* busy, unsigned long long* total) {
  // The blank after cpu tells the aggregate line from the per-core ones such as cpu0. It has to be
  // the first line of the text.
  if (text.size() < 4 || text.compare(0, 4, "cpu ") != 0) return false;
  const std::size_t end = text.find('\n');
  const std::string line = text.substr(4, end == std::string::npos ? std::string::npos : end - 4);
  std::vector<unsigned long long> values;
  std::size_t at = 0;
  std::string word;
  // Takes at most eight numbers: user, nice, system, idle, iowait, irq, softirq and steal. The
  // guest columns after them are already contained in user and nice, so adding them would count
  // that time twice.
  while (values.size() < 8 && readWord(line, &at, &word) && allDigits(word)) {
    values.push_back(std::stoull(word));
  }
  // Idle is the fourth number, so a shorter line cannot be used. A missing iowait merely counts as
  // 0.
  if (values.size() < 4) return false;
  unsigned long long sum = 0;
  for (unsigned long long v : values) sum += v;
  const unsigned long long idle = values[3] + (values.size() > 4 ? values[4] : 0);
  if (sum < idle) return false;
  *total = sum;
  *busy = sum - idle;
  return true;
}

bool parseProcSelfStat(const std::string& text, unsigned long long* cpuTicks) {
  // The process name stands in parentheses and may itself hold blanks and parentheses, as in (a
  // (b) c). Only the last closing one marks its end reliably.
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  std::size_t at = paren + 1;
  std::string word;
  std::string utime;
  std::string stime;
  // The first word after the name is field 3, so counting from there puts utime at 14 and stime at
  // 15. A line that ends earlier is refused.
  for (int field = 3; field <= 15; ++field) {
    if (!readWord(text, &at, &word)) return false;
    if (field == 14) utime = word;
    if (field == 15) stime = word;
  }
  // Nineteen digits always fit in an unsigned long long, so neither stoull call can throw.
  if (!allDigits(utime) || !allDigits(stime) || utime.size() > 19 || stime.size() > 19) return false;
  *cpuTicks = std::stoull(utime) + std::stoull(stime);
  return true;
}

// The two lines may come in any order and others are skipped. If one is missing the whole read
// fails, as on older kernels that do not print MemAvailable, and the outputs keep their old
// values.
bool parseMeminfo(const std::string& text, long long* totalKb, long long* availableKb) {
  long long total = -1;
  long long available = -1;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    long long* into = nullptr;
    std::size_t from = 0;
    if (line.compare(0, 9, "MemTotal:") == 0) {
      into = &total;
      from = 9;
    } else if (line.compare(0, 13, "MemAvailable:") == 0) {
      into = &available;
      from = 13;
    }
    // A wanted line that cannot be read fails the whole parse, so a damaged number is not mistaken
    // for a missing line.
    if (into && !readKb(line, from, into)) return false;
  }
  // An available value of 0 is a real reading, but a total of 0 is not.
  if (total < 1 || available < 0) return false;
  *totalKb = total;
  *availableKb = available;
  return true;
}

void startWith(ReporterLink link) {
  if (VersionAck::platform().empty()) return;
  // The link is moved into the lambda and then on into the worker, so the lambda can run once
  // only. mutable is needed because a captured value is otherwise const and could not be moved
  // from.
  g_reporter.start([link = std::move(link)]() mutable { workerLoop(std::move(link)); });
}

void stop() { g_reporter.stop(); }

// Fixed numbers come first and live readings of this machine last. It does not touch g_reporter,
// and it returns the number of failed rules.
int runNodeUsageSelfTest() {
  g_failures = 0;
  nodeUsageCheck(cpuPercent(100, 1000, 350, 2000) == 25.0, "machine CPU is busy delta over total delta");
  nodeUsageCheck(cpuPercent(0, 0, 1, 3) == 33.3, "machine CPU is rounded to one decimal");
  nodeUsageCheck(cpuPercent(10, 500, 20, 500) == -1, "no elapsed total is unknown, not 0");
  nodeUsageCheck(cpuPercent(50, 500, 40, 900) == -1, "a counter going backwards is unknown");
  // 500 busy over 100 total would be 500 percent.
  nodeUsageCheck(cpuPercent(0, 100, 500, 200) == 100, "machine CPU is clamped to 100");
  nodeUsageCheck(processCpuPercent(0, 1000000, 0, 2000000, 4) == 12.5,
        "process CPU is its time over wall x cores (1 s of 2 s on 4 cores = 12.5)");
  nodeUsageCheck(processCpuPercent(0, 9000000, 0, 1000000, 1) == 100, "process CPU is clamped to 100");
  nodeUsageCheck(processCpuPercent(0, 1000, 5000, 5000, 4) == -1, "no wall time is unknown");
  nodeUsageCheck(processCpuPercent(0, 1000, 0, 5000, 0) == -1, "zero cores is unknown");
  nodeUsageCheck(processCpuPercent(2000, 1000, 0, 5000, 4) == -1, "process time going backwards is unknown");

  Window w;
  // The columns are process CPU, machine CPU, RSS, used RAM and total RAM, with -1 for a failed
  // reading. Process CPU therefore averages (1 + 3) / 2 = 2, and used RAM (2000000 + 2600000) / 2
  // = 2300000.
  const Sample three[] = {{1.0, 10, 40000, 2000000, 4000000},
                          {3.0, 60, 50000, -1, 4000000},
                          {-1, 20, 42000, 2600000, 4000000}};
  for (const Sample& s : three) w.add(s);
  nodeUsageCheck(w.samples == 3, "the window counts every sample");
  nodeUsageCheck(w.procCpu.count == 2 && w.procCpu.sum / w.procCpu.count == 2 && w.procCpu.peak == 3,
        "an unknown process CPU sample is not averaged in");
  nodeUsageCheck(w.sysCpu.count == 3 && w.sysCpu.sum / w.sysCpu.count == 30 && w.sysCpu.peak == 60,
        "machine CPU average and peak");
  nodeUsageCheck(w.memUsedKb.count == 2 && w.memUsedKb.sum / w.memUsedKb.count == 2300000 && w.memUsedKb.peak == 2600000,
        "an unknown machine RAM sample is not averaged in");
  const QByteArray text = buildBody("windows-x64", 300, 4, w);
  const QJsonObject body = json_reader::parse(text).object();
  // The odd default makes a missing key differ from each expected number.
  const auto num = [&body](const char* key) { return body.value(key).toDouble(-12345); };
  nodeUsageCheck(body.value("platform").toString() == QLatin1String("windows-x64") && num("window_s") == 300 &&
            num("samples") == 3 && num("cores") == 4,
        "body header fields");
  nodeUsageCheck(num("cpu_proc_avg") == 2 && num("cpu_proc_max") == 3 && num("cpu_sys_avg") == 30 && num("cpu_sys_max") == 60,
        "body CPU fields");
  nodeUsageCheck(num("rss_kb_avg") == 44000 && num("rss_kb_max") == 50000 && num("mem_total_kb") == 4000000 &&
            num("mem_used_kb_avg") == 2300000 && num("mem_used_kb_max") == 2600000,
        "body kB fields are integers");
  // Four header keys, four for CPU, two for RSS and three for RAM. A key added to buildBody has to
  // be counted here.
  nodeUsageCheck(body.size() == 13, "body has exactly the section 15.1 keys");
  // Checked on the raw text, because parsing would hide whether 44000 was written with a decimal
  // point.
  nodeUsageCheck(!text.contains("44000.") && text.contains("\"rss_kb_avg\":44000"), "kB are written as integers");

  Window one;
  // Only machine CPU is known here, and the window of 10 s and the core count of 0 lie below their
  // limits.
  one.add(Sample{-1, 12.34, -1, -1, -1});
  const QJsonObject small = json_reader::parse(buildBody("linux-armhf-picore17", 10, 0, one)).object();
  nodeUsageCheck(!small.contains("cpu_proc_avg") && !small.contains("rss_kb_avg") && !small.contains("mem_total_kb") &&
            !small.contains("mem_used_kb_avg") && !small.contains("cores"),
        "a field never read is omitted, never sent as 0");
  nodeUsageCheck(std::fabs(small.value("cpu_sys_avg").toDouble() - 12.3) < 1e-9, "percentages carry one decimal");
  nodeUsageCheck(small.value("window_s").toInt() == 30 && small.value("samples").toInt() == 1,
        "window_s and samples are clamped to their minimums");

  Window many;
  for (int i = 0; i < 150; ++i) many.add(Sample());
  const QJsonObject big = json_reader::parse(buildBody("linux-x64", 99999, 999, many)).object();
  nodeUsageCheck(big.value("samples").toInt() == 100 && big.value("window_s").toInt() == 3600 && big.value("cores").toInt() == 256,
        "samples, window_s and cores are clamped to their maximums");
  Window huge;
  // 2^50 kB lies far above the cap, so the body must show exactly kKbCap.
  huge.add(Sample{-1, -1, 1LL << 50, -1, -1});
  nodeUsageCheck(json_reader::parse(buildBody("linux-x64", 60, 1, huge)).object().value("rss_kb_max").toDouble() ==
            kKbCap,
        "kB are capped at 2^40");
  w.reset();
  nodeUsageCheck(w.samples == 0 && w.procCpu.count == 0 && w.sysCpu.count == 0 && w.rssKb.count == 0 &&
            w.memUsedKb.count == 0 && w.memTotalKb == -1,
        "reset empties the window");

  unsigned long long busy = 0;
  unsigned long long total = 0;
  // The first eight numbers add up to 1010. Idle 800 plus iowait 50 leaves 160 busy, and the 7 in
  // the guest column is not counted.
  nodeUsageCheck(parseProcStat("cpu  100 20 30 800 50 5 5 0 7 0\ncpu0 50 10 15 400 25 2 3 0 3 0\n", &busy, &total) &&
            total == 1010 && busy == 160,
        "/proc/stat aggregate: total excludes guest, busy excludes idle and iowait");
  nodeUsageCheck(!parseProcStat("cpu0 1 2 3 4\n", &busy, &total), "/proc/stat: a per-core line is not the aggregate");
  nodeUsageCheck(!parseProcStat("cpu  1 2\n", &busy, &total), "/proc/stat: a short line is refused");
  unsigned long long ticks = 0;
  nodeUsageCheck(parseProcSelfStat("1234 (tarnwick_node) S 1 1234 1234 0 -1 4194560 500 0 0 0 250 75 0 0 20 0 9 0 100",
                          &ticks) &&
            ticks == 325,
        "/proc/self/stat utime + stime");
  nodeUsageCheck(parseProcSelfStat("77 (a (b) c) R 1 77 77 0 -1 0 0 0 0 0 11 22 0 0", &ticks) && ticks == 33,
        "/proc/self/stat: comm with spaces and parentheses");
  nodeUsageCheck(!parseProcSelfStat("77 (x) R 1 2 3", &ticks), "/proc/self/stat: a truncated line is refused");
  nodeUsageCheck(!parseProcSelfStat("no paren here", &ticks), "/proc/self/stat: no comm is refused");
  long long memTotal = 0;
  long long memAvailable = 0;
  nodeUsageCheck(parseMeminfo("MemTotal:         948304 kB\nMemFree:          100000 kB\nMemAvailable:     612000 kB\n",
                     &memTotal, &memAvailable) &&
            memTotal == 948304 && memAvailable == 612000,
        "/proc/meminfo MemTotal and MemAvailable");
  nodeUsageCheck(!parseMeminfo("MemTotal:  948304 kB\nMemFree:  100 kB\n", &memTotal, &memAvailable),
        "/proc/meminfo without MemAvailable is refused (field omitted)");

  const int cores = QThread::idealThreadCount();
  nodeUsageCheck(cores > 0, "the core count is known");
  const Snapshot a = takeSnapshot();
  const long long until = ReporterClock::nowUs() + 50000;
  // Keeps the CPU busy for 50 ms so that the process and machine counters have time to move
  // between the two snapshots.
  volatile unsigned long long spin = 0;
  while (ReporterClock::nowUs() < until) spin = spin + 1;
  const Snapshot b = takeSnapshot();
  const Sample live = sampleBetween(a, b, cores);
  nodeUsageCheck(a.procOk && b.procOk && live.procCpu >= 0 && live.procCpu <= 100, "process CPU is read and in range");
  // -1 is accepted here, because the machine counters may not have advanced in so short a time.
  nodeUsageCheck(a.sysOk && b.sysOk && live.sysCpu >= -1 && live.sysCpu <= 100, "machine CPU is read and in range");
  nodeUsageCheck(live.rssKb > 0, "the node's RSS is read through NodeHealth");
  nodeUsageCheck(live.memTotalKb > 0 && live.memUsedKb > 0 && live.memUsedKb <= live.memTotalKb,
        "machine RAM is read and used <= total");
  bool bounded = jitterMs(0) == 0;
  for (int i = 0; i < 64 && bounded; ++i) bounded = jitterMs(60000) >= 0 && jitterMs(60000) < 60000;
  nodeUsageCheck(bounded, "jitter stays inside its bound");
  return g_failures;
}

}  // namespace NodeUsage
