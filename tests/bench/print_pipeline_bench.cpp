// A one-page PDF through the whole print pipeline (runAutoPrint: the job
// worker with the intake's page count, the print step, the banded print
// surface)
// into the private server's capture queue, beside `lp -d capture` of the same
// file: the time to the CUPS job created and to its document finished
// (job-state completed). CUPS_SERVER must point at the private server (start
// it with scripts/test.d/cups.sh). The runs happen in one child process, which
// owns the Qt application; the medians come back through a pipe.
#include <benchmark/benchmark.h>

#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/job_intake.h"
#include "pipeline/page_rules.h"
#include "pipeline/print_pipeline.h"
#include "support/child_run.h"
#include "support/pdf_writer.h"
#include "support/printing_app.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kQueue = "capture";

// The newest job of that name on the queue from firstId on: its id (0 when
// none) and state.
int findJob(const std::string& name, int firstId, int* state) {
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
  const std::string uri = std::string("ipp://localhost/printers/") + kQueue;
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", firstId);
  static const char* const attrs[] = {"job-id", "job-name", "job-state"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, attrs);
  ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
  int found = 0;
  if (resp) {
    int id = 0, st = 0;
    std::string title;
    auto flush = [&] {
      if (id >= firstId && title == name) {
        found = id;
        *state = st;
      }
      id = st = 0;
      title.clear();
    };
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
      if (!ippGetName(a)) {
        flush();
        continue;
      }
      if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
      const std::string n = ippGetName(a);
      if (n == "job-id") id = ippGetInteger(a, 0);
      else if (n == "job-state") st = ippGetInteger(a, 0);
      else if (n == "job-name") title = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
    }
    flush();
    ippDelete(resp);
  }
  return found;
}

// The highest job id the queue has listed so far.
int lastJobId() {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ALL);
  int last = 0;
  for (int i = 0; i < n; ++i) last = std::max(last, jobs[i].id);
  cupsFreeJobs(n, jobs);
  return last;
}

struct Timing {
  double createdMs = -1;
  double finishedMs = -1;
};

// Polls from t0 until the job of that name is created and completed (at most 30 s).
Timing follow(const std::string& name, int firstId, Clock::time_point t0) {
  Timing t;
  const auto until = t0 + std::chrono::seconds(30);
  while (Clock::now() < until) {
    int state = 0;
    const int id = findJob(name, firstId, &state);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (id && t.createdMs < 0) t.createdMs = ms;
    if (id && state == IPP_JSTATE_COMPLETED) {
      t.finishedMs = ms;
      return t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return t;
}

Timing viaPipeline(const QByteArray& pdf, const std::string& token, std::mutex* printMutex) {
  PrintPipelineDeps deps;
  deps.releasePrinter = [] {};
  deps.failRendered = [](const QString&, const QString&, const PrintJobRecord&) {};
  deps.trackSpoolJob = [](const QString&, const QString&, qint64, int, const QString&, int,
                          std::shared_ptr<SpoolPassPlan>) {};
  deps.startProgress = [](const QString&, const QString&, const QString&, int, int, bool) {};
  deps.pageProgress = [](const QString&, const QString&, int, int, int) {};
  deps.stopProgress = [](bool) {};
  deps.broadcastQueue = [] {};
  deps.hardwareDuplex = [](const QString&) { return false; };
  deps.printMutex = printMutex;
  AutoPrintRequest req;
  req.fileName = QStringLiteral("one.pdf");
  req.document = pdf;
  req.token = QString::fromStdString(token);
  req.printerName = QString::fromLatin1(kQueue);
  // As the window's intake hands it over: the print worker started as the
  // document arrived, beside the worker that counted the page (not timed).
  startPrintWorkerAhead(req.token, pdf);
  int counted = 0;
  countPdfPages(pdf, req.fileName, &counted);
  req.record.docPages = counted;
  const int first = lastJobId() + 1;
  const auto t0 = Clock::now();
  runAutoPrint(req, deps);
  return follow(spoolDocName(req.token).toStdString(), first, t0);
}

Timing viaLp(const std::string& file, const std::string& title) {
  const int first = lastJobId() + 1;
  const std::string cmd = std::string("lp -d ") + kQueue + " -t '" + title + "' '" + file + "' >/dev/null 2>&1";
  const auto t0 = Clock::now();
  if (system(cmd.c_str()) != 0) return Timing();
  return follow(title, first, t0);
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_OnePagePdfToCupsBesideLp(benchmark::State& state) {
  if (!getenv("CUPS_SERVER")) {
    state.SkipWithError("CUPS_SERVER is not set: start the private server (scripts/test.d/cups.sh start)");
    return;
  }
  const int runs = int(state.range(0));
  const std::string pdf = tw_test::pdfPages(595, 842, {"0 0 1 rg 100 600 300 80 re f"});
  char dir[] = "/tmp/tw-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string file = std::string(dir) + "/one.pdf";
  if (FILE* f = fopen(file.c_str(), "wb")) {
    fwrite(pdf.data(), 1, pdf.size(), f);
    fclose(f);
  }
  double figures[4] = {-1, -1, -1, -1};  // pipeline created, finished; lp created, finished
  for (auto _ : state) {
    const tw_test::ChildRun child = tw_test::inChildFilling(&figures, [&](double (*out)[4]) {
      const auto app = tw_test::startPrintingApp();
      std::mutex printMutex;
      const QByteArray bytes = QByteArray::fromStdString(pdf);
      std::vector<double> pc, pf, lc, lf;
      const std::string stamp = std::to_string(getpid());
      for (int i = 0; i <= runs; ++i) {  // run 0 warms up
        const Timing p = viaPipeline(bytes, "bench-" + stamp + "-" + std::to_string(i), &printMutex);
        const Timing l = viaLp(file, "lp bench " + stamp + " " + std::to_string(i));
        if (p.finishedMs < 0 || l.finishedMs < 0) return 1;
        // The print step may still be cleaning up: wait for its mutex.
        std::lock_guard<std::mutex> lock(printMutex);
        if (i == 0) continue;
        pc.push_back(p.createdMs);
        pf.push_back(p.finishedMs);
        lc.push_back(l.createdMs);
        lf.push_back(l.finishedMs);
      }
      const double got[4] = {median(pc), median(pf), median(lc), median(lf)};
      std::copy(got, got + 4, *out);
      return 0;
    });
    if (child.status != 0) {
      state.SkipWithError(("the print child failed with " + std::to_string(child.status)).c_str());
      break;
    }
    state.SetIterationTime(figures[1] / 1000.0);
  }
  unlink(file.c_str());
  rmdir(dir);
  state.counters["pipeline_created_ms"] = figures[0];
  state.counters["pipeline_finished_ms"] = figures[1];
  state.counters["lp_created_ms"] = figures[2];
  state.counters["lp_finished_ms"] = figures[3];
  state.counters["finished_behind_lp_ms"] = figures[1] - figures[3];
}
BENCHMARK(BM_OnePagePdfToCupsBesideLp)
    ->ArgNames({"runs"})
    ->Args({10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
