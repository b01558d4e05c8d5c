// One-page jobs queued back to back for the capture queue of the private
// CUPS server, through the window, the pipeline and the render worker: the
// printer's idle time between one job leaving CUPS and the next one reaching
// it (goal: under 2 s a job), and the time per job from the first document
// to the last job's "COMPLETED". Each job's wait for its last sheet (20 s on
// a simplex job) runs beside the next job. Needs root and the private CUPS
// server (scripts/test.d/cups.sh start).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobs/order_number.h"
#include "render/sandboxed_document.h"
#include "support/child_run.h"
#include "support/cups_jobs.h"
#include "support/text_pdf.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

constexpr int kJobs = 6;

struct QueueFigures {
  double idleMeanMs = -1;
  double idleMaxMs = -1;
  double perJobMs = -1;
};

double sinceMs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int backToBack(QueueFigures* out) {
  using tw_test::WindowHarness;
  const std::string queue = "capture";
  RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  h.attachNode();
  h.service().command(QJsonObject{{"cmd", "payment_mode"}, {"mode", "disabled"}});
  w.handleRefreshPrinters();
  if (!WindowHarness::pumpUntil(
          [&] { return WindowTestAccess::registry(w).snapshot().names.contains(QString::fromStdString(queue)); },
          20000))
    return 3;

  const std::string pdf = tw_test::textPdf(1);
  const std::vector<unsigned char> bytes(pdf.begin(), pdf.end());
  std::vector<std::string> tokens, names;
  for (int i = 0; i < kJobs; ++i) {
    tokens.push_back("#TRK-BQ" + std::to_string(::getpid()) + "-" + std::to_string(i));
    names.push_back("tarnwick - " + jobRef(QString::fromStdString(tokens.back())).toStdString());
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& token : tokens)
    w.notifyFileReceived(token, "doc.pdf", bytes, 10.0, R"({"printerName":")" + queue + R"(","color":"bw"})",
                         "owner-1", "", false);

  // When each job first shows in CUPS, when CUPS first shows it completed,
  // and when its phone heard it completed.
  std::vector<double> created(kJobs, -1), completed(kJobs, -1), told(kJobs, -1);
  auto allTold = [&] { return std::all_of(told.begin(), told.end(), [](double t) { return t >= 0; }); };
  const bool done = WindowHarness::pumpUntil(
      [&] {
        // The printer takes them in turn: the first not done, and the one after it.
        int looked = 0;
        for (int i = 0; i < kJobs && looked < 2; ++i) {
          if (completed[i] >= 0) continue;
          ++looked;
          const std::vector<tw_test::CupsJobFacts> facts = tw_test::cupsJobsNamed(queue, names[i]);
          if (facts.empty()) continue;
          if (created[i] < 0) created[i] = sinceMs(t0);
          if (facts.back().state == 9) completed[i] = sinceMs(t0);
        }
        for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS")) {
          for (int i = 0; i < kJobs; ++i)
            if (told[i] < 0 && o.value("token").toString() == QString::fromStdString(tokens[i]) &&
                o.value("status").toString() == QLatin1String("COMPLETED"))
              told[i] = sinceMs(t0);
        }
        return allTold();
      },
      600000);
  if (!done) return 4;
  std::vector<double> idle;
  for (int i = 0; i + 1 < kJobs; ++i) {
    if (completed[i] < 0 || created[i + 1] < 0) return 5;
    idle.push_back(std::max(0.0, created[i + 1] - completed[i]));
  }
  double sum = 0;
  for (double v : idle) sum += v;
  out->idleMeanMs = sum / idle.size();
  out->idleMaxMs = *std::max_element(idle.begin(), idle.end());
  out->perJobMs = *std::max_element(told.begin(), told.end()) / kJobs;
  WindowHarness::pump(500);
  h.destroy();
  return 0;
}

void BM_BackToBackOnePageJobsOnTheCaptureQueue(benchmark::State& state) {
  if (!getenv("CUPS_SERVER")) {
    state.SkipWithError("CUPS_SERVER is not set: start the private server (scripts/test.d/cups.sh start)");
    return;
  }
  QueueFigures f;
  for (auto _ : state) {
    const tw_test::ChildRun child = tw_test::inChildFilling(&f, [](QueueFigures* filled) { return backToBack(filled); });
    if (child.status != 0) {
      state.SkipWithError(("the queue child failed with " + std::to_string(child.status)).c_str());
      return;
    }
    state.SetIterationTime(f.perJobMs / 1000.0);
  }
  state.counters["jobs"] = kJobs;
  state.counters["printer_idle_between_jobs_mean_ms"] = f.idleMeanMs;
  state.counters["printer_idle_between_jobs_max_ms"] = f.idleMaxMs;
  state.counters["per_job_to_completed_ms"] = f.perJobMs;
  state.counters["idle_goal_ms"] = 2000;
}
BENCHMARK(BM_BackToBackOnePageJobsOnTheCaptureQueue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
