#pragma once
// Tells the service how much of the machine the node uses: one background
// thread samples the node's and the machine's CPU share and memory every 30 s
// while the node serves an outlet, and posts each window's averages and
// peaks; the service chooses the next window's length. A window that cannot
// be delivered is dropped, never kept.
#include <QByteArray>

#include <cstdint>
#include <string>

#include "health/reporter_link.h"

namespace NodeUsage {

// One measurement between two readings; -1 is unknown.
struct Sample {
  double procCpu = -1;
  double sysCpu = -1;
  std::int64_t rssKb = -1;
  std::int64_t memUsedKb = -1;
  std::int64_t memTotalKb = -1;
};

// One report window: sums, peaks and counts only.
struct Window {
  struct Field {
    double sum = 0;
    double peak = 0;
    int count = 0;
    void add(double x);  // a value below 0 is unknown and ignored
  };
  int samples = 0;
  Field procCpu;
  Field sysCpu;
  Field rssKb;
  Field memUsedKb;
  std::int64_t memTotalKb = -1;
  void add(const Sample& s);
  void reset();
};

// Machine CPU percent between two readings (one decimal), or -1.
double cpuPercent(unsigned long long busyA, unsigned long long totalA, unsigned long long busyB,
                  unsigned long long totalB);
// Process CPU percent of all cores between two readings (one decimal), or -1.
double processCpuPercent(unsigned long long cpuUsA, unsigned long long cpuUsB, long long wallUsA, long long wallUsB,
                         int cores);
// The compact JSON body of one window.
QByteArray buildBody(const std::string& platform, int windowSeconds, int cores, const Window& window);

// The counter files of a Linux system; outputs are written only on success.
bool parseProcStat(const std::string& text, unsigned long long* busy, unsigned long long* total);
bool parseProcSelfStat(const std::string& text, unsigned long long* cpuTicks);
bool parseMeminfo(const std::string& text, long long* totalKb, long long* availableKb);

// Starts the reporter once, while none exists and the platform word is
// known; a reporter that ended by itself (the service does not take usage
// reports) is started again only after stop.
void startWith(ReporterLink link);
template <class Node>
void start(Node& node) {
  startWith(reporterLinkFor(node));
}
// Ends every wait at once and joins the reporter; harmless when none runs.
void stop();

// The rules; returns the failed checks.
int runNodeUsageSelfTest();

}  // namespace NodeUsage
