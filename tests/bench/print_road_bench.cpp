// The print path on the private server's raster queues and on real kinds of
// document, beside the tools a shop would otherwise use, in one run (CUPS_SERVER
// must point at the private server: scripts/test.d/cups.sh start).
//
// Documents: the 20-page text PDF of the other benchmarks, Debian's
// shared-mime-info-spec.pdf (17 pages; when it is not installed a 17-page text
// PDF stands in, and the run says so) and a 10-page photographic PDF made
// here (a JPEG of noisy gradients filling each page).
//
// BM_RoadToCompletionVsLp: from the document to CUPS's "completed", the node
// (the confined worker renders, the node hands the queue its form) beside `lp`
// of the same PDF to the same queue, in turns. The queues are the raster
// drivers of tests/cups (pdftopdf then gstoraster or pdftoraster, 300 and 600
// dpi) on a device that reads the job and keeps nothing.
//
// BM_PrintPathVsTools: from the call to the job handed to CUPS whole, on a
// raster queue and on the capture queue (which takes the PDF), beside
// pdftoppm, pdftocairo and gs rendering the same pages at the same resolution
// and colour; peak RSS of the node and its worker, CPU seconds a page, and the
// time to the first page drawn onto the job.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/print_gdi.h"
#include "render/pdf_render.h"
#include "support/child_run.h"
#include "support/cups_jobs.h"
#include "support/pdf_writer.h"
#include "support/printing_app.h"
#include "support/text_pdf.h"

namespace {

constexpr const char* kMimeSpec = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

// A page-filling photograph-like picture: soft colour fields with grain, as a
// camera's JPEG has them (it deflates poorly, as photographs do).
std::string photoJpeg(int seed, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 rng{unsigned(seed)};
  {
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(90 + seed * 20, 120, 160));
    for (int i = 0; i < 24; ++i) {
      const QPointF c(rng() % width, rng() % height);
      QRadialGradient g(c, 200 + rng() % 900);
      g.setColorAt(0, QColor(rng() % 256, rng() % 256, rng() % 256, 220));
      g.setColorAt(1, QColor(rng() % 256, rng() % 256, rng() % 256, 0));
      p.fillRect(image.rect(), g);
    }
  }
  std::normal_distribution<double> grain(0, 9);
  for (int y = 0; y < height; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int n = int(grain(rng));
      auto clamp = [](int v) { return std::max(0, std::min(255, v)); };
      line[x] = qRgb(clamp(qRed(line[x]) + n), clamp(qGreen(line[x]) + n), clamp(qBlue(line[x]) + n));
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", 88);
  return bytes.toStdString();
}

// pages A4 pages, each one of three photographs filling it.
std::string photoPdf(int pages) {
  constexpr int kW = 1654, kH = 2339;  // 200 dpi on A4
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::vector<int> images;
  for (int i = 0; i < 3; ++i) {
    images.push_back(int(objs.size()) + 1);
    objs.push_back(tw_test::pdfStream("/Type /XObject /Subtype /Image /Width " + std::to_string(kW) + " /Height " +
                                          std::to_string(kH) +
                                          " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                                      photoJpeg(i, kW, kH)));
  }
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    const int page = int(objs.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    const int im = images[std::size_t(p) % images.size()];
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im " +
                   std::to_string(im) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    objs.push_back(tw_test::pdfStream("", "q 595 0 0 842 0 0 cm /Im Do Q"));
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return tw_test::pdfFile(objs);
}

struct BenchDocument {
  std::string path;
  std::string bytes;
  int pages = 0;
  std::string label;
};

// 0 the text PDF, 1 the shared-mime-info specification, 2 the photographs;
// written once into a folder of their own.
const BenchDocument& benchDocument(int kind) {
  static BenchDocument docs[3];
  static std::string folder;
  if (folder.empty()) {
    char dir[] = "/tmp/tw-roadbench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    folder = dir;
    atexit([] {
      for (const BenchDocument& d : docs)
        if (!d.path.empty()) unlink(d.path.c_str());
      rmdir(folder.c_str());
    });
  }
  BenchDocument& d = docs[kind];
  if (!d.bytes.empty()) return d;
  if (kind == 0) {
    d.bytes = tw_test::textPdf(20);
    d.pages = 20;
    d.label = "text20";
  } else if (kind == 1) {
    d.bytes = tw_test::readAll(kMimeSpec);
    d.pages = 17;
    d.label = "shared-mime-info-spec";
    if (d.bytes.empty()) {
      d.bytes = tw_test::textPdf(17);
      d.label = "text17 (shared-mime-info-spec.pdf not installed)";
    }
  } else {
    d.bytes = photoPdf(10);
    d.pages = 10;
    d.label = "photo10";
  }
  d.path = folder + "/doc" + std::to_string(kind) + ".pdf";
  FILE* f = fopen(d.path.c_str(), "wb");
  if (!f) abort();
  fwrite(d.bytes.data(), 1, d.bytes.size(), f);
  fclose(f);
  return d;
}

const char* const kRasterDrivers[] = {"gs300", "pdf300", "gs600", "pdf600"};

// The benchmarks' raster queue of that driver: its PPD from tests/cups, a
// device that keeps nothing (the output of 600 dpi raster is gigabytes).
std::string rasterQueue(int driver) {
  const std::string name = std::string("bench-raster-") + kRasterDrivers[driver];
  const std::string add = "lpadmin -p " + name + " -E -v simfault:/drop -P " + TW_SOURCE_DIR + "/tests/cups/raster-" +
                          kRasterDrivers[driver] + ".ppd >/dev/null 2>&1";
  return system(add.c_str()) == 0 ? name : std::string();
}

// Waits until the job of that name on the queue is completed: its time, or
// -1 when it ended otherwise or took more than ten minutes.
double waitCompleted(const std::string& queue, const std::string& name,
                     std::chrono::steady_clock::time_point start) {
  for (;;) {
    const auto jobs = tw_test::cupsJobsNamed(queue, name);
    if (!jobs.empty() && jobs.back().state >= 7)
      return jobs.back().state == 9
                 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                 : -1;
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(10)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int g_jobSerial = 0;

std::string jobName(const char* who) {
  return std::string("tarnwick road ") + who + " " + std::to_string(getpid()) + "-" + std::to_string(++g_jobSerial);
}

// What the print child sends back.
struct RoadChildFigures {
  double firstPageSeconds = 0;  // the first page drawn onto the job
  double handedSeconds = 0;  // the call's return: the job is handed to CUPS
  double doneSeconds = 0;    // CUPS says completed
  double cpuSeconds = 0;     // the node's and its worker's
  double nodePeakMiB = 0;
  double workerPeakMiB = 0;
};

// The node prints the document to the queue; with wait, until CUPS completes it.
tw_test::ChildRun nodePrint(const BenchDocument& doc, const std::string& queue, bool grey, bool wait,
                            RoadChildFigures* figures) {
  const std::string name = jobName("node");
  return tw_test::inChildFilling(figures, [&](RoadChildFigures* out) {
    const auto app = tw_test::startPrintingApp();
    PdfRender::available();  // a node's intake has loaded the engine
    QVector<int> list;
    for (int p = 0; p < doc.pages; ++p) list.append(p);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = win32GdiPrintPdfBanded(QString::fromStdString(queue),
                                           reinterpret_cast<const unsigned char*>(doc.bytes.data()), doc.bytes.size(),
                                           list, QString::fromStdString(name), 1, false, grey,
                                           [&](int done, int) {
                                             if (done == 1)
                                               out->firstPageSeconds = std::chrono::duration<double>(
                                                   std::chrono::steady_clock::now() - t0).count();
                                           });
    out->handedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) return 1;
    struct rusage self {}, worker {};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &worker);
    auto cpu = [](const struct rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    out->cpuSeconds = cpu(self) + cpu(worker);
    out->nodePeakMiB = self.ru_maxrss / 1024.0;
    out->workerPeakMiB = worker.ru_maxrss / 1024.0;
    if (wait) {
      out->doneSeconds = waitCompleted(queue, name, t0);
      if (out->doneSeconds < 0) return 3;
    }
    return 0;
  });
}

// range(0): document, range(1): raster driver (kRasterDrivers), range(2): grey.
void BM_RoadToCompletionVsLp(benchmark::State& state) {
  if (!getenv("CUPS_SERVER")) {
    state.SkipWithError("CUPS_SERVER is not set: start the private server (scripts/test.d/cups.sh start)");
    return;
  }
  const BenchDocument& doc = benchDocument(int(state.range(0)));
  const bool grey = state.range(2) != 0;
  const std::string queue = rasterQueue(int(state.range(1)));
  if (queue.empty()) {
    state.SkipWithError("could not add the raster queue");
    return;
  }
  state.SetLabel(doc.label);
  double node = 0, lp = 0;
  int runs = 0;
  for (auto _ : state) {
    RoadChildFigures figures;
    const tw_test::ChildRun run = nodePrint(doc, queue, grey, true, &figures);
    if (run.status != 0) {
      state.SkipWithError(("the node's print child failed with " + std::to_string(run.status)).c_str());
      break;
    }
    const std::string name = jobName("lp");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "lp -d " + queue + " -t '" + name + "'" + (grey ? " -o print-color-mode=monochrome" : "") +
                            " " + doc.path + " >/dev/null";
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("lp failed");
      break;
    }
    const double lpSeconds = waitCompleted(queue, name, t0);
    if (lpSeconds < 0) {
      state.SkipWithError("the lp job did not complete");
      break;
    }
    state.SetIterationTime(figures.doneSeconds);
    node += figures.doneSeconds;
    lp += lpSeconds;
    ++runs;
  }
  (void)system(("lpadmin -x " + queue + " >/dev/null 2>&1").c_str());
  if (runs == 0) return;
  state.counters["node_s"] = node / runs;
  state.counters["lp_s"] = lp / runs;
  // Above 1: the node's road is the shorter.
  state.counters["lp_vs_node"] = node > 0 ? lp / node : 0;
}
BENCHMARK(BM_RoadToCompletionVsLp)
    ->ArgNames({"doc", "driver", "grey"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A tool's whole run on the document, its pages thrown away; its time, or -1.
double toolSeconds(const std::vector<std::string>& argv, double* cpuSeconds = nullptr) {
  const tw_test::ChildRun run = tw_test::inChild([&] {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return 127;
  });
  if (cpuSeconds) *cpuSeconds += run.cpuSeconds;
  return run.status == 0 ? run.seconds : -1;
}

// range(0): document, range(1): dpi, range(2): grey, range(3): 1 the raster
// queue of that resolution (gstoraster's), 0 the capture queue (a PDF).
void BM_PrintPathVsTools(benchmark::State& state) {
  if (!getenv("CUPS_SERVER")) {
    state.SkipWithError("CUPS_SERVER is not set: start the private server (scripts/test.d/cups.sh start)");
    return;
  }
  const BenchDocument& doc = benchDocument(int(state.range(0)));
  const int dpi = int(state.range(1));
  const bool grey = state.range(2) != 0;
  const bool raster = state.range(3) != 0;
  std::string queue = "capture";
  if (raster) queue = rasterQueue(dpi == 600 ? 2 : 0);
  if (!raster && dpi == 600) {
    const std::string add = std::string("lpadmin -p bench-pdf600 -E -v simfault:/drop -P ") + TW_SOURCE_DIR +
                            "/tests/data/cups/resolutions.ppd >/dev/null 2>&1";
    queue = system(add.c_str()) == 0 ? "bench-pdf600" : "";
  }
  if (queue.empty()) {
    state.SkipWithError("could not add the queue");
    return;
  }
  state.SetLabel(doc.label + " on " + queue);
  char shm[] = "/dev/shm/tw-roadbench-XXXXXX";
  const bool haveShm = mkdtemp(shm) != nullptr;
  const std::string r = std::to_string(dpi);
  const std::string cairoOut = std::string(haveShm ? shm : "/tmp") + "/page";
  std::vector<std::string> ppm = {"pdftoppm", "-r", r, doc.path};
  std::vector<std::string> cairo = {"pdftocairo", "-tiff", "-tiffcompression", "none", "-r", r, doc.path, cairoOut};
  std::vector<std::string> gs = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", grey ? "-sDEVICE=pgmraw" : "-sDEVICE=ppmraw",
                                 "-r" + r, "-sOutputFile=/dev/null", doc.path};
  if (grey) {
    ppm.insert(ppm.begin() + 1, "-gray");
    cairo.insert(cairo.begin() + 1, "-gray");
  }
  double node = 0, tPpm = 0, tCairo = 0, tGs = 0, cpu = 0, cpuPpm = 0, peak = 0, peakSum = 0, firstPage = 0;
  int runs = 0;
  for (auto _ : state) {
    RoadChildFigures figures;
    const tw_test::ChildRun run = nodePrint(doc, queue, grey, false, &figures);
    if (run.status != 0) {
      state.SkipWithError(("the node's print child failed with " + std::to_string(run.status)).c_str());
      break;
    }
    const double a = toolSeconds(ppm, &cpuPpm), b = toolSeconds(cairo), c = toolSeconds(gs);
    if (haveShm) (void)system((std::string("rm -f ") + shm + "/page*").c_str());
    if (a < 0 || b < 0 || c < 0) {
      state.SkipWithError("pdftoppm, pdftocairo or gs failed or is not installed");
      break;
    }
    state.SetIterationTime(figures.handedSeconds);
    node += figures.handedSeconds;
    firstPage += figures.firstPageSeconds;
    tPpm += a;
    tCairo += b;
    tGs += c;
    cpu += figures.cpuSeconds;
    peak = std::max(peak, run.peakMiB);
    peakSum = std::max(peakSum, figures.nodePeakMiB + figures.workerPeakMiB);
    ++runs;
  }
  if (haveShm) rmdir(shm);
  if (queue != "capture") (void)system(("lpadmin -x " + queue + " >/dev/null 2>&1").c_str());
  if (runs == 0 || node <= 0) return;
  const double pages = double(doc.pages) * runs;
  state.counters["node_pages_per_s"] = pages / node;
  state.counters["vs_pdftoppm"] = tPpm / node;
  state.counters["vs_pdftocairo"] = tCairo / node;
  state.counters["vs_gs"] = tGs / node;
  state.counters["cpu_s_per_page"] = cpu / pages;
  state.counters["pdftoppm_cpu_s_per_page"] = cpuPpm / pages;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_sum_MiB"] = peakSum;
  // From the call to the first page drawn onto the CUPS job.
  state.counters["first_page_s"] = firstPage / runs;
}
BENCHMARK(BM_PrintPathVsTools)
    ->ArgNames({"doc", "dpi", "grey", "raster"})
    ->ArgsProduct({{0, 1, 2}, {300, 600}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
