// The main road with the real programs, in one run (a child process, which
// enters the private network namespace): a Chromium phone's 1-page PDF from
// the end of its upload to the CUPS job created, beside `lp` submitting the
// same file to the same queue; the whole road (phone opens → "COMPLETED")
// for a 1-page and a 50-page PDF; and the peak resident sizes of the node and
// of its render worker for a 50 MB document. The 1-page road ends when CUPS
// has completed the job: the printer is then the next job's, while the
// tracker's wait for the last sheet (20 s for a simplex job, the printer's
// time to finish, not the node's) runs on beside it before "COMPLETED"
// reaches the phone (road_1_page_to_completed_ms). Needs root, Chromium and
// the private CUPS server (scripts/test.d/cups.sh start).
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <unistd.h>

#include <QDir>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobs/order_number.h"
#include "support/child_run.h"
#include "support/cups_jobs.h"
#include "support/pdf_writer.h"
#include "support/road_rig.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

double wallMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

std::string pages(int n, std::size_t padBytes = 0) {
  std::vector<std::string> contents;
  const std::string pad = padBytes ? std::string("%") + std::string(padBytes / n, 'x') + "\n" : std::string();
  for (int i = 0; i < n; ++i) contents.push_back(pad + "BT /F1 24 Tf 72 700 Td (page " + std::to_string(i + 1) + ") Tj ET");
  return tw_test::pdfPages(595, 842, contents);
}

std::string cupsName(const std::string& token) {
  return "tarnwick - " + jobRef(token);
}

// VmHWM of a process in KiB, 0 when gone.
long peakKb(int pid) {
  const std::string s = tw_test::readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = s.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(s.c_str() + at + 6);
}

// VmRSS of a process in KiB, 0 when gone.
long rssKb(int pid) {
  const std::string s = tw_test::readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = s.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(s.c_str() + at + 6);
}

// The largest VmHWM of the node's render workers right now.
long workerPeakKb(int nodePid) {
  long best = 0;
  for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
    const std::string stat = tw_test::readFile("/proc/" + pid.toStdString() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(tarnwick_render") == std::string::npos) continue;
    char st = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &st, &ppid) == 2 && ppid == nodePid)
      best = std::max(best, peakKb(pid.toInt()));
  }
  return best;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

struct Figures {
  double uploadToJobMs = -1, lpMs = -1, road1Ms = -1, road1CompletedMs = -1, road50Ms = -1, nodeMiB = -1,
         nodeStartMiB = -1, workerMiB = -1, docMiB = -1;
};

// One document down the road; returns the ms from the phone's start to
// "COMPLETED" (-1 when it did not come), the end of upload → CUPS job, and
// the phone's start → CUPS completed the job.
double road(tw_test::RoadRig& rig, const std::string& token, const std::string& bytes, double* uploadToJob,
            long* workerKb, double* toCupsDone = nullptr) {
  tw_test::PhoneJob job;
  job.token = token;
  job.bytes = bytes;
  job.settings = "{\"printerName\":\"" + rig.captureQueue() + "\"}";
  const double t0 = wallMs();
  if (!rig.sendFromPhone(job).empty()) return -1;
  // The CUPS job is looked for alone, as for `lp`: asking the service what
  // the phone heard takes longer than the step measured.
  double jobAt = -1;
  tw_test::waitUntil(
      [&] {
        if (workerKb) *workerKb = std::max(*workerKb, workerPeakKb(rig.nodePid()));
        return !tw_test::cupsJobsNamed(rig.captureQueue(), cupsName(token)).empty();
      },
      600000);
  jobAt = wallMs();
  double cupsDoneAt = -1;
  const bool done = tw_test::waitUntil(
      [&] {
        if (workerKb) *workerKb = std::max(*workerKb, workerPeakKb(rig.nodePid()));
        if (cupsDoneAt < 0) {
          const auto facts = tw_test::cupsJobsNamed(rig.captureQueue(), cupsName(token));
          if (!facts.empty() && facts.back().state == 9) cupsDoneAt = wallMs();
        }
        return rig.told(token, "PRINT_PROGRESS", "COMPLETED");
      },
      600000);
  if (toCupsDone) *toCupsDone = cupsDoneAt < 0 ? -1 : cupsDoneAt - t0;
  if (!done) return -1;
  if (uploadToJob) {
    for (const tw_test::RecordedRequest& r : rig.service().requests())
      if (r.kind == "phone_note" && r.json.value("message").toObject().value("kind").toString() == "sent")
        *uploadToJob = jobAt - r.json.value("time").toDouble() * 1000.0;
  }
  return wallMs() - t0;
}

double viaLp(const std::string& queue, const std::string& bytes) {
  const std::string file = tw_test::makeTempDir("road-lp") + "/one.pdf";
  tw_test::writeFile(file, bytes);
  static int n = 0;
  const std::string name = "lp road " + std::to_string(getpid()) + "-" + std::to_string(++n);
  const double t0 = wallMs();
  tw_test::runProgram("/usr/bin/lp", {"-d", queue, "-t", name, file});
  if (!tw_test::waitUntil([&] { return !tw_test::cupsJobsNamed(queue, name).empty(); }, 30000)) return -1;
  return wallMs() - t0;
}

void BM_MainRoadWithTheRealPrograms(benchmark::State& state) {
  if (!getenv("CUPS_SERVER")) {
    state.SkipWithError("CUPS_SERVER is not set: start the private server (scripts/test.d/cups.sh start)");
    return;
  }
  Figures f;
  for (auto _ : state) {
    const tw_test::ChildRun child = tw_test::inChildFilling(&f, [&](Figures* filled) {
      Figures& out = *filled;
      {
        tw_test::RoadRig rig;
        if (!rig.start().empty() || !rig.startNode().empty()) return 1;
        const std::string one = pages(1);
        road(rig, "#TRK-BWARM", one, nullptr, nullptr);  // warms the caches
        viaLp(rig.captureQueue(), one);
        // The median of three of each, taken in turns.
        std::vector<double> roads, completes, uploads, lps;
        for (int i = 0; i < 3; ++i) {
          double upload = -1;
          double cupsDone = -1;
          completes.push_back(road(rig, "#TRK-B1-" + std::to_string(i), one, &upload, nullptr, &cupsDone));
          roads.push_back(cupsDone);
          uploads.push_back(upload);
          lps.push_back(viaLp(rig.captureQueue(), one));
        }
        out.road1Ms = median(roads);
        out.road1CompletedMs = median(completes);
        out.uploadToJobMs = median(uploads);
        out.lpMs = median(lps);
        out.road50Ms = road(rig, "#TRK-B50", pages(50), nullptr, nullptr);
        // Just under the largest document a phone may send (50 MiB).
        const std::string big = pages(5, 49u << 20);
        out.docMiB = big.size() / 1048576.0;
        out.nodeStartMiB = rssKb(rig.nodePid()) / 1024.0;
        long workerKb = 0;
        road(rig, "#TRK-BBIG", big, nullptr, &workerKb);
        out.workerMiB = workerKb / 1024.0;
        out.nodeMiB = peakKb(rig.nodePid()) / 1024.0;
      }
      return 0;
    });
    if (child.status != 0) {
      state.SkipWithError(("the road child failed with " + std::to_string(child.status)).c_str());
      break;
    }
    state.SetIterationTime(f.road1Ms / 1000.0);
  }
  state.counters["upload_end_to_cups_job_ms"] = f.uploadToJobMs;
  state.counters["lp_to_cups_job_ms"] = f.lpMs;
  state.counters["upload_end_behind_lp_ms"] = f.uploadToJobMs - f.lpMs;
  state.counters["road_1_page_ms"] = f.road1Ms;
  state.counters["road_1_page_to_completed_ms"] = f.road1CompletedMs;
  state.counters["road_50_pages_ms"] = f.road50Ms;
  state.counters["doc_MiB"] = f.docMiB;
  state.counters["node_peak_MiB"] = f.nodeMiB;
  state.counters["node_before_MiB"] = f.nodeStartMiB;
  state.counters["worker_peak_MiB"] = f.workerMiB;
}
BENCHMARK(BM_MainRoadWithTheRealPrograms)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
