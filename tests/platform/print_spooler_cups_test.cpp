// The print-spooler layer over CUPS. The mapping tests run anywhere; the rest
// need the private CUPS server of scripts/test.d/cups.sh (they fail without it
// under scripts/test, and skip when it could not be provided).
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/print_spooler_cups.h"
#include "platform/print_spooler_cups_internal.h"
#include "platform/print_spooler_jobs.h"
#include "platform/print_spooler_notifications.h"
#include "platform/print_spooler_printers.h"
#include "platform/print_spooler_raw_job.h"
#include "platform/tick_clock.h"
#include "platform/usb_device_presence.h"
#include "support/private_cups.h"
#include "support/test_support.h"

using namespace spool;

namespace {

using tw_test::privateCupsDir;

bool waitFor(const std::function<bool()>& ok, int ms) {
  int64_t end = platform::monotonicMs() + ms;
  while (platform::monotonicMs() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// A queue the tests share may still hold an earlier run's job while CUPS
// finishes it (the same test run again): CUPS's own list says when it has none.
bool queueHoldsNoJobs(PrinterHandle* handle) {
  return waitFor([&] {
    std::vector<JobInfo> jobs;
    return enumJobs(handle, 0, 255, &jobs) && jobs.empty();
  }, 30000);
}

uint32_t printerStatus(const std::string& q, PrinterInfo* info = nullptr) {
  auto h = openPrinter(q);
  PrinterInfo pi;
  if (!h || !getPrinter(h.get(), &pi)) return 0xffffffffu;
  if (info) *info = pi;
  return pi.status;
}

uint32_t submitRaw(PrinterHandle* h, const std::string& doc, const std::string& bytes,
                   const DocOptions& opt = DocOptions()) {
  uint32_t id = startDocPrinter(h, doc, opt);
  if (!id) return 0;
  for (size_t off = 0; off < bytes.size(); off += 4096) {
    size_t n = std::min<size_t>(4096, bytes.size() - off), w = 0;
    if (!writePrinter(h, bytes.data() + off, n, &w) || w != n) return 0;
  }
  return endDocPrinter(h) ? id : 0;
}

// Follows one job on a handle the way a tracker does: every look until it has
// left the queue. Returns the statuses seen, in order (deduplicated).
struct Followed {
  std::vector<uint32_t> statuses;
  bool left = false;
  uint32_t last() const { return statuses.empty() ? 0 : statuses.back(); }
};
Followed follow(PrinterHandle* h, uint32_t id, int ms, const std::function<void(uint32_t)>& onLook = nullptr) {
  Followed f;
  bool seen = false;
  waitFor([&] {
    std::vector<JobInfo> jobs;
    if (!enumJobs(h, 0, 255, &jobs)) return false;
    for (const auto& j : jobs)
      if (j.jobId == id) {
        seen = true;
        if (f.statuses.empty() || f.statuses.back() != j.status) f.statuses.push_back(j.status);
        if (onLook) onLook(j.status);
        return false;
      }
    f.left = seen;
    return seen;
  }, ms);
  return f;
}

std::string randomBytes(size_t n) {
  std::mt19937 rng(1234);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void clearFault(const std::string& queue) {
  std::ofstream(privateCupsDir() + "/simfault/clear-" + queue) << "";
}

}  // namespace

// ---------------------------------------------------------------- mappings

TEST(PrintSpoolerMapping, PrinterReasonsBecomeStatusBits) {
  struct Case { int state; std::vector<std::string> reasons; bool accepting; uint32_t want; };
  const Case cases[] = {
      {3, {"none"}, true, 0},
      {4, {"none"}, true, PRINTER_STATUS_PRINTING},
      {4, {"media-jam-error"}, true, PRINTER_STATUS_PRINTING | PRINTER_STATUS_PAPER_JAM},
      {3, {"media-empty-error"}, true, PRINTER_STATUS_PAPER_OUT},
      {3, {"media-needed"}, true, PRINTER_STATUS_PAPER_OUT},
      {3, {"media-empty-warning", "media-low-report"}, true, PRINTER_STATUS_PAPER_PROBLEM},
      {3, {"door-open-error"}, true, PRINTER_STATUS_DOOR_OPEN},
      {3, {"cover-open-report"}, true, PRINTER_STATUS_DOOR_OPEN},
      {3, {"toner-low-warning"}, true, PRINTER_STATUS_TONER_LOW},
      {3, {"toner-empty-error"}, true, PRINTER_STATUS_NO_TONER},
      {3, {"toner-empty-warning"}, true, PRINTER_STATUS_TONER_LOW},
      {3, {"offline-report"}, true, PRINTER_STATUS_OFFLINE},
      {3, {"input-tray-missing-error"}, true, PRINTER_STATUS_USER_INTERVENTION},
      {3, {"fuser-over-temp-error"}, true, PRINTER_STATUS_ERROR},
      {3, {"cups-insecure-filter-warning"}, true, 0},  // warnings of other kinds are no fault
      {5, {"paused"}, true, 0},                         // a stopped queue is an attribute, not a status
      {3, {"none"}, false, PRINTER_STATUS_NOT_AVAILABLE},
  };
  for (const auto& c : cases) {
    std::string label = c.reasons.empty() ? "" : c.reasons[0];
    EXPECT_EQ(printerStatusFromCups(c.state, c.reasons, c.accepting), c.want) << label << " state " << c.state;
  }
}

TEST(PrintSpoolerMapping, StoppedQueueIsWorkOfflineAndNothingIsDirect) {
  uint32_t idle = printerAttributesFromCups(3, false, false, "simfault:/ok");
  uint32_t stopped = printerAttributesFromCups(5, true, true, "ipp://10.0.0.9/ipp/print");
  EXPECT_EQ(idle & PRINTER_ATTRIBUTE_WORK_OFFLINE, 0u);
  EXPECT_NE(stopped & PRINTER_ATTRIBUTE_WORK_OFFLINE, 0u);
  for (uint32_t a : {idle, stopped}) {
    EXPECT_EQ(a & PRINTER_ATTRIBUTE_DIRECT, 0u);
    EXPECT_NE(a & PRINTER_ATTRIBUTE_QUEUED, 0u);
    EXPECT_NE(a & PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST, 0u);
  }
  EXPECT_NE(idle & PRINTER_ATTRIBUTE_LOCAL, 0u);
  EXPECT_NE(stopped & PRINTER_ATTRIBUTE_NETWORK, 0u);
  EXPECT_NE(stopped & PRINTER_ATTRIBUTE_DEFAULT, 0u);
  EXPECT_NE(stopped & PRINTER_ATTRIBUTE_SHARED, 0u);
}

TEST(PrintSpoolerMapping, JobStatesBecomeStatusBits) {
  struct Case { int state; std::vector<std::string> reasons; uint32_t want; };
  const Case cases[] = {
      {3, {"none"}, 0},
      {3, {"printer-stopped"}, JOB_STATUS_BLOCKED_DEVQ},
      {4, {"job-incoming"}, JOB_STATUS_SPOOLING},
      {4, {"job-hold-until-specified"}, JOB_STATUS_PAUSED},
      {4, {"resources-are-not-ready"}, JOB_STATUS_ERROR},
      {5, {"job-printing"}, JOB_STATUS_PRINTING},
      {5, {"processing-to-stop-point"}, JOB_STATUS_PRINTING | JOB_STATUS_DELETING},
      {6, {"job-printing"}, JOB_STATUS_PRINTING | JOB_STATUS_BLOCKED_DEVQ},
      // finished jobs are judged by their state alone
      {7, {"processing-to-stop-point"}, JOB_STATUS_DELETED},
      {8, {"processing-to-stop-point"}, JOB_STATUS_DELETED | JOB_STATUS_ERROR},
      {9, {"processing-to-stop-point"}, JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE},
  };
  for (const auto& c : cases) EXPECT_EQ(jobStatusFromCups(c.state, c.reasons), c.want) << "state " << c.state;
}

TEST(PrintSpoolerMapping, VirtualDevicesAndHiddenPasswords) {
  EXPECT_TRUE(deviceIsVirtual("cups-pdf:/"));
  EXPECT_TRUE(deviceIsVirtual("file:///tmp/out.prn"));
  EXPECT_TRUE(deviceIsVirtual("file:/dev/null"));
  EXPECT_FALSE(deviceIsVirtual("file:/dev/usb/lp0"));  // a real port
  EXPECT_FALSE(deviceIsVirtual("usb://HP/LaserJet?serial=1"));
  EXPECT_FALSE(deviceIsVirtual("ipp://printer.local/ipp/print"));
  EXPECT_EQ(detail::withoutUserInfo("smb://shop:s3cret@server/queue"), "smb://server/queue");
  EXPECT_EQ(detail::withoutUserInfo("ipp://user@10.0.0.5:631/ipp/print"), "ipp://10.0.0.5:631/ipp/print");
  EXPECT_EQ(detail::withoutUserInfo("usb://HP/LaserJet%20P1102?serial=A@B"), "usb://HP/LaserJet%20P1102?serial=A@B");
}

// A fake kernel USB device list: one printer (with or without a serial) and a mouse.
static std::string fakeSysfs(bool withPrinter, bool serialReadable) {
  std::string root = tw_test::makeTempDir("sysfs");
  auto mk = [&](const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    mkdir((root + "/" + dir).c_str(), 0755);
    for (const auto& f : files) tw_test::writeFile(root + "/" + dir + "/" + f.first, f.second + "\n");
  };
  mk("1-1", {{"manufacturer", "Logitech"}, {"product", "USB Mouse"}, {"serial", "M1"}});
  mk("1-1:1.0", {{"bInterfaceClass", "03"}});
  if (withPrinter) {
    if (serialReadable) mk("1-2", {{"manufacturer", "Test"}, {"product", "Printer One"}, {"serial", "TW0001"}});
    else mk("1-2", {{"manufacturer", "Test Inc."}, {"product", "Printer One"}});
    mk("1-2:1.0", {{"bInterfaceClass", "07"}});
  }
  return root;
}

TEST(UsbDevicePresence, AnswersFromTheKernelDeviceList) {
  using platform::UsbDevicePresence;
  std::string on = fakeSysfs(true, true), off = fakeSysfs(false, true), noSerial = fakeSysfs(true, false);
  struct Case { std::string uri, root; UsbDevicePresence want; };
  const Case cases[] = {
      {"usb://Test/Printer%20One?serial=TW0001", on, UsbDevicePresence::Present},
      {"usb://Test/Printer%20One?serial=OTHER", on, UsbDevicePresence::Absent},
      {"usb://Test/Printer%20One?serial=TW0001", off, UsbDevicePresence::Absent},  // unplugged
      {"usb://Test/Printer%20One?serial=TW0001", noSerial, UsbDevicePresence::Unknown},
      {"usb://Test/Printer%20One", noSerial, UsbDevicePresence::Present},   // by make and model
      {"usb://Other/Model%209", noSerial, UsbDevicePresence::Unknown},      // a printer we cannot tell apart
      {"usb://Other/Model%209", off, UsbDevicePresence::Absent},
      {"usb://Test/Printer%20One?serial=TW0001", on + "/missing", UsbDevicePresence::Unknown},
      {"ipp://10.0.0.5/ipp/print", on, UsbDevicePresence::NotProbed},
      {"simfault:/ok", on, UsbDevicePresence::NotProbed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::usbDevicePresence(c.uri, c.root), c.want) << c.uri << " in " << c.root;
  EXPECT_STREQ(platform::usbDevicePresenceWord(UsbDevicePresence::Absent), "ABSENT");
}

// ---------------------------------------------------------------- against the private server

TEST(PrintSpoolerCups, ListsTheTestQueuesAndTheDefault) {
  NEED_PRIVATE_CUPS();
  auto list = enumPrinters();
  ASSERT_EQ(lastSpoolerErrorCode(), 0) << lastSpoolerError().text;
  auto find = [&](const std::string& n) -> const PrinterListEntry* {
    for (const auto& e : list)
      if (e.name == n) return &e;
    return nullptr;
  };
  for (const char* q : {"capture", "rawfile", "pdf", "jam", "empty", "door", "toner", "fail", "hold", "usbq"})
    ASSERT_NE(find(q), nullptr) << q;
  EXPECT_TRUE(find("pdf")->virtualDevice);
  EXPECT_TRUE(find("rawfile")->virtualDevice);
  EXPECT_FALSE(find("capture")->virtualDevice);
  EXPECT_TRUE(find("capture")->isDefault);
  EXPECT_EQ(defaultPrinterName(), "capture");

  PrinterInfo pi;
  auto h = openPrinter("USBQ");  // queue names are not case-sensitive
  ASSERT_TRUE(h) << lastSpoolerError().text;
  EXPECT_EQ(printerHandleName(h.get()), "usbq");
  ASSERT_TRUE(getPrinter(h.get(), &pi));
  EXPECT_EQ(pi.portName, "usb://Test/Printer%20One?serial=TW0001");
  EXPECT_EQ(pi.datatype, "RAW");
  EXPECT_NE(pi.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE, 0u);  // the hook stops it
  EXPECT_EQ(platform::usbDevicePresence(pi.portName, fakeSysfs(true, true)), platform::UsbDevicePresence::Present);
}

TEST(PrintSpoolerCups, MissingQueueFailsToOpen) {
  NEED_PRIVATE_CUPS();
  auto h = openPrinter("no-such-queue");
  EXPECT_FALSE(h);
  EXPECT_EQ(lastSpoolerErrorCode(), IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_FALSE(lastSpoolerError().text.empty());
  EXPECT_FALSE(openPrinter(""));
  EXPECT_EQ(printerCanDuplex("no-such-queue"), -1);
  EXPECT_EQ(printerCanColour("no-such-queue"), -1);
}

TEST(PrintSpoolerCups, CapabilitiesComeFromTheQueuesDriver) {
  NEED_PRIVATE_CUPS();
  EXPECT_EQ(printerCanDuplex("capture"), 1);
  EXPECT_EQ(printerCanColour("capture"), 1);
  EXPECT_EQ(printerCanDuplex("pdf"), 0);
  EXPECT_EQ(printerCanColour("pdf"), 1);
  auto res = printerResolutions("pdf");
  EXPECT_NE(std::find(res.begin(), res.end(), std::make_pair(300, 300)), res.end());
  EXPECT_NE(std::find(res.begin(), res.end(), std::make_pair(600, 600)), res.end());
  EXPECT_TRUE(printerResolutions("no-such-queue").empty());
  EXPECT_NE(printerCanDuplex("plain"), 1);  // no driver: nothing declared
  // No colour attribute and printer-type's black-and-white bit alone: CUPS says black and white.
  EXPECT_EQ(printerCanColour("plain"), 0);
}

struct FaultCase {
  const char* queue;
  uint32_t bit;
};
class PrintSpoolerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PrintSpoolerFault, ShowsWithinASecondAndClears) {
  NEED_PRIVATE_CUPS();
  const FaultCase c = GetParam();
  auto h = openPrinter(c.queue);
  ASSERT_TRUE(h) << lastSpoolerError().text;
  ASSERT_TRUE(queueHoldsNoJobs(h.get())) << c.queue;
  ::unlink((privateCupsDir() + "/simfault/clear-" + c.queue).c_str());
  ASSERT_EQ(printerStatus(c.queue) & c.bit, 0u);
  int64_t t0 = platform::monotonicMs();
  uint32_t id = submitRaw(h.get(), "tarnwick - fault", "job");
  ASSERT_NE(id, 0u) << lastSpoolerError().text;
  ASSERT_TRUE(waitFor([&] { return (printerStatus(c.queue) & c.bit) != 0; }, 1000)) << c.queue;
  EXPECT_LE(platform::monotonicMs() - t0, 1000);
  // While the fault stands the job is printing.
  std::vector<JobInfo> jobs;
  ASSERT_TRUE(enumJobs(h.get(), 0, 255, &jobs));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].jobId, id);
  EXPECT_EQ(jobs[0].document, "tarnwick - fault");
  EXPECT_EQ(jobs[0].status, JOB_STATUS_PRINTING);
  EXPECT_EQ(jobs[0].bytesPrinted, -1);

  clearFault(c.queue);
  Followed f = follow(h.get(), id, 5000);
  EXPECT_TRUE(f.left);
  EXPECT_EQ(f.last(), JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE);
  EXPECT_TRUE(waitFor([&] { return (printerStatus(c.queue) & c.bit) == 0; }, 1000));
}

INSTANTIATE_TEST_SUITE_P(Queues, PrintSpoolerFault,
                         ::testing::Values(FaultCase{"jam", PRINTER_STATUS_PAPER_JAM},
                                           FaultCase{"empty", PRINTER_STATUS_PAPER_OUT},
                                           FaultCase{"door", PRINTER_STATUS_DOOR_OPEN},
                                           FaultCase{"toner", PRINTER_STATUS_TONER_LOW}),
                         [](const auto& info) { return std::string(info.param.queue); });

TEST(PrintSpoolerCups, StoppedQueueReadsWorkOfflineAndDirectIsRefused) {
  NEED_PRIVATE_CUPS();
  auto h = openPrinter("pausable");
  ASSERT_TRUE(h);
  ASSERT_TRUE(queueHoldsNoJobs(h.get()));
  PrinterInfo pi;
  ASSERT_TRUE(getPrinter(h.get(), &pi));
  ASSERT_EQ(pi.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE, 0u);

  EXPECT_FALSE(setPrinterAttributes(h.get(), pi.attributes | PRINTER_ATTRIBUTE_DIRECT, "RAW"));
  EXPECT_EQ(lastSpoolerErrorCode(), kSpoolErrorNotSupported);
  EXPECT_FALSE(setPrinterAttributes(h.get(), pi.attributes, "NT EMF 1.008"));
  EXPECT_EQ(lastSpoolerErrorCode(), kSpoolErrorInvalidDatatype);

  ASSERT_TRUE(setPrinterAttributes(h.get(), pi.attributes | PRINTER_ATTRIBUTE_WORK_OFFLINE, "RAW"))
      << lastSpoolerError().text;
  ASSERT_TRUE(getPrinter(h.get(), &pi));
  EXPECT_NE(pi.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE, 0u);
  EXPECT_EQ(pi.status & PRINTER_STATUS_PAUSED, 0u);
  uint32_t id = submitRaw(h.get(), "tarnwick - offline", "x");
  ASSERT_NE(id, 0u);
  std::vector<JobInfo> jobs;
  ASSERT_TRUE(enumJobs(h.get(), 0, 255, &jobs));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, 0u);  // waiting, like a job behind a printer set offline
  EXPECT_EQ(pi.jobs, 0);
  ASSERT_TRUE(getPrinter(h.get(), &pi));
  EXPECT_EQ(pi.jobs, 1);
  EXPECT_FALSE(pi.stoppedByCups);  // stopped by someone, not by CUPS after a failure

  ASSERT_TRUE(setPrinterAttributes(h.get(), pi.attributes & ~PRINTER_ATTRIBUTE_WORK_OFFLINE, ""));
  ASSERT_TRUE(getPrinter(h.get(), &pi));
  EXPECT_EQ(pi.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE, 0u);
  Followed f = follow(h.get(), id, 5000);
  EXPECT_TRUE(f.left);
  EXPECT_EQ(f.last(), JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE);
}

TEST(PrintSpoolerCups, RawJobArrivesByteForByteAndLeavesAsPrinted) {
  NEED_PRIVATE_CUPS();
  const std::string bytes = randomBytes(300000);
  struct Case { const char* queue; std::string output; };
  const std::string dir = privateCupsDir();
  std::vector<uint32_t> ids;
  for (const Case& c : {Case{"capture", ""}, Case{"rawfile", dir + "/out/rawfile.out"}}) {
    auto h = openPrinter(c.queue);
    ASSERT_TRUE(h);
    uint32_t id = submitRaw(h.get(), "tarnwick - raw", bytes);
    ASSERT_NE(id, 0u) << lastSpoolerError().text;
    Followed f = follow(h.get(), id, 5000);
    EXPECT_TRUE(f.left) << c.queue;
    EXPECT_EQ(f.last(), JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE) << c.queue;
    // Once gone, it stays gone for this handle.
    for (int i = 0; i < 3; ++i) {
      std::vector<JobInfo> again;
      ASSERT_TRUE(enumJobs(h.get(), 0, 255, &again));
      for (const auto& j : again) EXPECT_NE(j.jobId, id) << c.queue;
    }
    std::string out = c.output.empty() ? dir + "/simfault/job-" + std::to_string(id) + ".bin" : c.output;
    EXPECT_TRUE(tw_test::readFile(out) == bytes) << c.queue << ": output differs";
    ids.push_back(id);
  }
  // A handle opened after the jobs had finished does not list them at all
  // (server times are whole seconds, so wait for the next one).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const char* q : {"capture", "rawfile"}) {
    auto h2 = openPrinter(q);
    std::vector<JobInfo> jobs;
    ASSERT_TRUE(enumJobs(h2.get(), 0, 255, &jobs));
    for (const auto& j : jobs)
      for (uint32_t id : ids) EXPECT_NE(j.jobId, id);
  }
}

TEST(PrintSpoolerCups, JobsFollowedOnSeveralThreadsAtOnce) {
  NEED_PRIVATE_CUPS();
  // Every job of the node has its own tracker thread; libcups keeps its
  // state per thread, and every handle has its own connection.
  constexpr int kThreads = 6;
  std::atomic<int> good(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &good] {
      const std::string bytes = "job of thread " + std::to_string(t) + std::string(20000, static_cast<char>('a' + t));
      auto h = openPrinter("capture");
      if (!h) return;
      uint32_t id = submitRaw(h.get(), "tarnwick - thread " + std::to_string(t), bytes);
      if (!id) return;
      Followed f = follow(h.get(), id, 8000);
      if (f.left && f.last() == (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE) &&
          tw_test::readFile(privateCupsDir() + "/simfault/job-" + std::to_string(id) + ".bin") == bytes)
        ++good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads);
}

TEST(PrintSpoolerCups, AbortedDocumentPrintsNothing) {
  NEED_PRIVATE_CUPS();
  auto h = openPrinter("capture");
  ASSERT_TRUE(h);
  uint32_t id = startDocPrinter(h.get(), "tarnwick - aborted");
  ASSERT_NE(id, 0u);
  size_t w = 0;
  ASSERT_TRUE(writePrinter(h.get(), "half a job", 10, &w));
  EXPECT_FALSE(startDocPrinter(h.get(), "second"));  // one document per handle
  ASSERT_TRUE(abortDocPrinter(h.get())) << lastSpoolerError().text;
  std::vector<JobInfo> jobs;
  ASSERT_TRUE(waitFor([&] {
    enumJobs(h.get(), 0, 255, &jobs);
    for (const auto& j : jobs)
      if (j.jobId == id) return false;
    return true;
  }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(tw_test::fileExists(privateCupsDir() + "/simfault/job-" + std::to_string(id) + ".bin"));
  EXPECT_FALSE(writePrinter(h.get(), "x", 1, &w));
}

TEST(PrintSpoolerCups, PdfJobPrintsOnTheVirtualAndThePassThroughQueue) {
  NEED_PRIVATE_CUPS();
  int argc = 1;
  char* argv[] = {(char*)"t", nullptr};
  QGuiApplication app(argc, argv);
  QByteArray pdf;
  {
    QBuffer buf(&pdf);
    buf.open(QIODevice::WriteOnly);
    QPdfWriter w(&buf);
    QPainter p(&w);
    p.fillRect(QRect(100, 100, 2000, 1000), Qt::red);
    w.newPage();
    p.fillRect(QRect(300, 300, 1000, 1000), Qt::blue);
  }
  ASSERT_TRUE(pdf.startsWith("%PDF"));
  const std::string bytes(pdf.constData(), static_cast<size_t>(pdf.size()));
  DocOptions opt;
  opt.datatype = "application/pdf";
  opt.duplex = 2;

  auto h = openPrinter("capture");
  ASSERT_TRUE(h);
  uint32_t id = submitRaw(h.get(), "tarnwick - pdf", bytes, opt);
  ASSERT_NE(id, 0u) << lastSpoolerError().text;
  Followed f = follow(h.get(), id, 5000);
  EXPECT_EQ(f.last(), JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE);
  EXPECT_TRUE(tw_test::readFile(privateCupsDir() + "/simfault/job-" + std::to_string(id) + ".bin") == bytes);

  auto hp = openPrinter("pdf");
  ASSERT_TRUE(hp);
  opt.duplex = 0;
  uint32_t pid = submitRaw(hp.get(), "tarnwick - pdf", bytes, opt);
  ASSERT_NE(pid, 0u) << lastSpoolerError().text;
  Followed fp = follow(hp.get(), pid, 15000);
  EXPECT_TRUE(fp.left);
  EXPECT_EQ(fp.last(), JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE);
  // cups-pdf names its file after the title, ending in -job_<id>.pdf
  std::string suffix = "-job_" + std::to_string(pid) + ".pdf";
  auto r = tw_test::runProgram("/bin/sh", {"-c", "ls " + privateCupsDir() + "/pdf/*" + suffix});
  ASSERT_EQ(r.exitCode, 0) << "no cups-pdf output " << suffix;
  std::string path = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(tw_test::readFile(path).substr(0, 4), "%PDF");
}

TEST(PrintSpoolerCups, HeldJobIsDeletedAndPurgeEmptiesAQueue) {
  NEED_PRIVATE_CUPS();
  auto h = openPrinter("hold");
  ASSERT_TRUE(h);
  ASSERT_TRUE(queueHoldsNoJobs(h.get()));
  uint32_t id = submitRaw(h.get(), "tarnwick - held", "x");
  ASSERT_NE(id, 0u);
  uint32_t status = 0;
  ASSERT_TRUE(waitFor([&] {
    std::vector<JobInfo> jobs;
    enumJobs(h.get(), 0, 255, &jobs);
    status = jobs.size() == 1 ? jobs[0].status : 0;
    return status == JOB_STATUS_PAUSED;
  }, 3000)) << std::hex << status;
  ASSERT_TRUE(setJob(h.get(), id, JOB_CONTROL_DELETE)) << lastSpoolerError().text;
  std::vector<JobInfo> jobs;
  ASSERT_TRUE(enumJobs(h.get(), 0, 255, &jobs));
  EXPECT_TRUE(jobs.empty());
  EXPECT_FALSE(setJob(h.get(), id, JOB_CONTROL_DELETE));  // gone for good

  auto p = openPrinter("purge");
  ASSERT_TRUE(p);
  ASSERT_TRUE(queueHoldsNoJobs(p.get()));
  for (int i = 0; i < 3; ++i) ASSERT_NE(submitRaw(p.get(), "tarnwick - purge", "x"), 0u);
  ASSERT_TRUE(enumJobs(p.get(), 0, 255, &jobs));
  EXPECT_EQ(jobs.size(), 3u);
  ASSERT_TRUE(enumJobs(p.get(), 1, 1, &jobs));  // a window of the list
  ASSERT_EQ(jobs.size(), 1u);
  // The second job waits behind the first: pause and resume it.
  uint32_t second = jobs[0].jobId;
  ASSERT_TRUE(setJob(p.get(), second, JOB_CONTROL_PAUSE)) << lastSpoolerError().text;
  ASSERT_TRUE(enumJobs(p.get(), 1, 1, &jobs));
  EXPECT_EQ(jobs[0].status, JOB_STATUS_PAUSED);
  ASSERT_TRUE(setJob(p.get(), second, JOB_CONTROL_RESUME)) << lastSpoolerError().text;
  ASSERT_TRUE(enumJobs(p.get(), 1, 1, &jobs));
  EXPECT_EQ(jobs[0].status, 0u);
  EXPECT_FALSE(setJob(p.get(), second, 99));
  EXPECT_EQ(lastSpoolerErrorCode(), kSpoolErrorNotSupported);
  ASSERT_TRUE(setPrinterControl(p.get(), PRINTER_CONTROL_PURGE)) << lastSpoolerError().text;
  EXPECT_TRUE(waitFor([&] { return enumJobs(p.get(), 0, 255, &jobs) && jobs.empty(); }, 3000));
  PrinterInfo pi;
  ASSERT_TRUE(getPrinter(p.get(), &pi));
  EXPECT_EQ(pi.jobs, 0);
}

TEST(PrintSpoolerCups, JobOnAFailingQueueEndsInTheDeletedErrorBranch) {
  NEED_PRIVATE_CUPS();
  auto h = openPrinter("fail");
  ASSERT_TRUE(h);
  uint32_t id = submitRaw(h.get(), "tarnwick - fail", "x");
  ASSERT_NE(id, 0u);
  Followed f = follow(h.get(), id, 5000);
  EXPECT_TRUE(f.left);
  EXPECT_EQ(f.last(), JOB_STATUS_DELETED | JOB_STATUS_ERROR);
  EXPECT_EQ(f.last() & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE), 0u);
}

TEST(PrintSpoolerCups, QueueStoppedByAFailedJobReadsWorkOffline) {
  NEED_PRIVATE_CUPS();
  // failstop: the stop-printer policy after a jam; stop: a backend that stops the queue.
  struct Case { const char* queue; uint32_t status; };
  for (const Case& c : {Case{"failstop", PRINTER_STATUS_PAPER_JAM}, Case{"stop", 0u}}) {
    auto h = openPrinter(c.queue);
    ASSERT_TRUE(h);
    uint32_t id = submitRaw(h.get(), "tarnwick - stopped", "x");
    ASSERT_NE(id, 0u);
    PrinterInfo pi;
    ASSERT_TRUE(waitFor([&] {
      return getPrinter(h.get(), &pi) && (pi.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE);
    }, 2000)) << c.queue;
    EXPECT_EQ(pi.status & ~PRINTER_STATUS_ERROR, c.status) << c.queue;
    EXPECT_TRUE(pi.stoppedByCups) << c.queue;
    std::vector<JobInfo> jobs;
    ASSERT_TRUE(enumJobs(h.get(), 0, 255, &jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, JOB_STATUS_BLOCKED_DEVQ) << c.queue;  // pending: printer-stopped
    ASSERT_TRUE(setJob(h.get(), id, JOB_CONTROL_DELETE));
    ASSERT_TRUE(setPrinterControl(h.get(), PRINTER_CONTROL_RESUME));
  }
}

TEST(PrintSpoolerCups, OfflineDeviceShowsOfflineThenTheJobWaitsInError) {
  NEED_PRIVATE_CUPS();
  auto h = openPrinter("offline");
  ASSERT_TRUE(h);
  uint32_t id = submitRaw(h.get(), "tarnwick - offline", "x");
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(waitFor([&] { return (printerStatus("offline") & PRINTER_STATUS_OFFLINE) != 0; }, 1000));
  uint32_t status = 0;
  EXPECT_TRUE(waitFor([&] {
    std::vector<JobInfo> jobs;
    enumJobs(h.get(), 0, 255, &jobs);
    status = jobs.empty() ? 0 : jobs[0].status;
    return status == JOB_STATUS_ERROR;  // held for a retry
  }, 3000)) << std::hex << status;
  ASSERT_TRUE(setJob(h.get(), id, JOB_CONTROL_DELETE));
}

TEST(PrintSpoolerCups, DeletedQueueFailsTheJobList) {
  NEED_PRIVATE_CUPS();
  // The print server's subscription hears of queues added and deleted.
  auto server = openPrintServer();
  ASSERT_TRUE(server) << lastSpoolerError().text;
  EXPECT_TRUE(isPrintServerHandle(server.get()));
  auto n = findFirstPrinterChangeNotification(server.get(), PRINTER_CHANGE_ADD_PRINTER | PRINTER_CHANGE_DELETE_PRINTER);
  ASSERT_TRUE(n) << lastSpoolerError().text;
  uint32_t all = 0, flags = 0;
  auto collect = [&](uint32_t want) {
    return waitFor([&] {
      if (waitForPrinterChange(n.get(), 50) == ChangeWait::Signalled && findNextPrinterChangeNotification(n.get(), &flags))
        all |= flags;
      return (all & want) != 0;
    }, 2000);
  };
  auto r = tw_test::runProgram("/usr/sbin/lpadmin", {"-p", "doomed", "-E", "-v", "simfault:/ok"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto h = openPrinter("doomed");
  ASSERT_TRUE(h);
  std::vector<JobInfo> jobs;
  ASSERT_TRUE(enumJobs(h.get(), 0, 255, &jobs));  // empty, and fine
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(collect(PRINTER_CHANGE_ADD_PRINTER));
  r = tw_test::runProgram("/usr/sbin/lpadmin", {"-x", "doomed"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(collect(PRINTER_CHANGE_DELETE_PRINTER));
  EXPECT_FALSE(enumJobs(h.get(), 0, 255, &jobs));
  EXPECT_EQ(lastSpoolerErrorCode(), IPP_STATUS_ERROR_NOT_FOUND);
  PrinterInfo pi;
  EXPECT_FALSE(getPrinter(h.get(), &pi));
}

TEST(PrintSpoolerCups, PrinterChangeArrivesWithinASecond) {
  NEED_PRIVATE_CUPS();
  auto h = openPrinter("notify");
  ASSERT_TRUE(h);
  auto n = findFirstPrinterChangeNotification(h.get(), PRINTER_CHANGE_SET_PRINTER | PRINTER_CHANGE_JOB);
  ASSERT_TRUE(n) << lastSpoolerError().text;
  // The shared server is busy with the other tests; wait for a quiet moment.
  uint32_t flags = 0;
  for (int i = 0; i < 10 && waitForPrinterChange(n.get(), 300) == ChangeWait::Signalled; ++i)
    findNextPrinterChangeNotification(n.get(), &flags);

  int64_t t0 = platform::monotonicMs();
  ASSERT_TRUE(setPrinterControl(h.get(), PRINTER_CONTROL_PAUSE));
  ASSERT_EQ(waitForPrinterChange(n.get(), 1000), ChangeWait::Signalled);
  EXPECT_LT(platform::monotonicMs() - t0, 1000);
  ASSERT_TRUE(findNextPrinterChangeNotification(n.get(), &flags));
  EXPECT_NE(flags & PRINTER_CHANGE_SET_PRINTER, 0u);
  ASSERT_TRUE(setPrinterControl(h.get(), PRINTER_CONTROL_RESUME));

  // Job events: a job created and finished.
  waitForPrinterChange(n.get(), 200);
  findNextPrinterChangeNotification(n.get(), &flags);
  ASSERT_NE(submitRaw(h.get(), "tarnwick - notify", "x"), 0u);
  uint32_t all = 0;
  waitFor([&] {
    if (waitForPrinterChange(n.get(), 100) == ChangeWait::Signalled) {
      findNextPrinterChangeNotification(n.get(), &flags);
      all |= flags;
    }
    return (all & PRINTER_CHANGE_DELETE_JOB) != 0;
  }, 3000);
  EXPECT_NE(all & PRINTER_CHANGE_ADD_JOB, 0u);
  EXPECT_NE(all & PRINTER_CHANGE_DELETE_JOB, 0u);

  while (waitForPrinterChange(n.get(), 300) == ChangeWait::Signalled) findNextPrinterChangeNotification(n.get(), &flags);
  std::atomic<bool> keep(false);
  EXPECT_EQ(waitForPrinterChange(n.get(), 5000, &keep), ChangeWait::Interrupted);
}

// A cupsd of this test's own, killed and started again.
TEST(PrintSpoolerCups, LostSubscriptionIsReportedAndRebuilt) {
  NEED_PRIVATE_CUPS();
  tw_test::OwnCupsServer own;
  ASSERT_EQ(own.error(), "");

  auto h = openPrinter("own");
  ASSERT_TRUE(h) << lastSpoolerError().text;
  auto n = findFirstPrinterChangeNotification(h.get(), PRINTER_CHANGE_SET_PRINTER);
  ASSERT_TRUE(n);
  EXPECT_EQ(waitForPrinterChange(n.get(), 300), ChangeWait::Timeout);  // nothing changes here
  ASSERT_TRUE(own.kill());
  ASSERT_EQ(waitForPrinterChange(n.get(), 3000), ChangeWait::Lost);
  EXPECT_NE(lastSpoolerErrorCode(), 0);
  EXPECT_EQ(lastSpoolerError().text.rfind("subscription lost", 0), 0u) << lastSpoolerError().text;
  uint32_t flags;
  EXPECT_FALSE(findNextPrinterChangeNotification(n.get(), &flags));
  n.reset();

  ASSERT_EQ(own.restart(), "");
  auto h2 = openPrinter("own");
  ASSERT_TRUE(h2) << lastSpoolerError().text;
  auto n2 = findFirstPrinterChangeNotification(h2.get(), PRINTER_CHANGE_SET_PRINTER);
  ASSERT_TRUE(n2) << lastSpoolerError().text;
  EXPECT_EQ(waitForPrinterChange(n2.get(), 300), ChangeWait::Timeout);
  int64_t t0 = platform::monotonicMs();
  ASSERT_TRUE(setPrinterControl(h2.get(), PRINTER_CONTROL_PAUSE));
  EXPECT_EQ(waitForPrinterChange(n2.get(), 1000), ChangeWait::Signalled);
  EXPECT_LT(platform::monotonicMs() - t0, 1000);
  ASSERT_TRUE(findNextPrinterChangeNotification(n2.get(), &flags));
  EXPECT_EQ(flags, PRINTER_CHANGE_SET_PRINTER);
}
