// The main road with the real programs: a Chromium phone sends a document
// through the service's signalling and a data channel to the built
// tarnwick_node, which prints it through the private CUPS server while the
// phone, the service and the shop's window follow it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <string>
#include <vector>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "jobs/job_recovery.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "support/accessible_tree.h"
#include "support/cups_jobs.h"
#include "support/image_writer.h"
#include "support/pdf_writer.h"
#include "support/private_cups.h"
#include "support/road_rig.h"
#include "support/rtc_pair.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace tw_test {
namespace {

constexpr int kRoadMs = 120000;

// Three A4 pages of text.
std::string threePages() {
  return pdfPages(595, 842, {"BT /F1 24 Tf 72 700 Td (one) Tj ET", "BT /F1 24 Tf 72 700 Td (two) Tj ET",
                             "BT /F1 24 Tf 72 700 Td (three) Tj ET"});
}

// A phone's job for the queue: three A4 pages unless other bytes are given
// later; extra goes into the print settings.
PhoneJob jobFor(const std::string& token, const std::string& queue, const std::string& extra = std::string()) {
  PhoneJob job;
  job.token = token;
  job.bytes = threePages();
  job.settings = "{" + extra + "\"printerName\":\"" + queue + "\"}";
  return job;
}

std::string cupsName(const std::string& token) {
  return "tarnwick - " + jobRef(token);
}

// The status the jobs file holds for the token, "" when no row.
std::string storedStatus(const std::string& token) {
  for (const QJsonValue& v : jobs_db_detail::readJobsArray(nodeDataDir() + "/jobs_db.json"))
    if (v.toObject().value("token").toString().toStdString() == token)
      return v.toObject().value("status").toString().toStdString();
  return std::string();
}

// The CUPS job id the jobs file holds for the token, 0 when none.
int storedCupsJobId(const std::string& token) {
  for (const QJsonValue& v : jobs_db_detail::readJobsArray(nodeDataDir() + "/jobs_db.json"))
    if (v.toObject().value("token").toString().toStdString() == token)
      return v.toObject().value("cupsJobId").toInt();
  return 0;
}

// A page whose drawing never ends: each form draws the next one twice, forty
// deep (2^40 rectangles), so the worker rendering it hangs.
std::string endlessPage() {
  constexpr int kDepth = 40;
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
                                   "/Resources << /XObject << /X0 5 0 R >> >> >>",
                                   pdfStream("", "/X0 Do")};
  for (int i = 0; i < kDepth; ++i) {
    const std::string next = "/X" + std::to_string(i + 1);
    objs.push_back(i + 1 < kDepth ? pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << "
                                              "/XObject << " + next + " " + std::to_string(6 + i) + " 0 R >> >>",
                                              next + " Do " + next + " Do")
                                  : pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 595 842]", "0 0 1 1 re f"));
  }
  return pdfFile(objs);
}

// Files of the node's data and temporary folders that hold these bytes.
std::vector<std::string> filesHolding(const std::string& bytes) {
  std::vector<std::string> found;
  for (const QString& dir : {nodeDataDir(), QDir::tempPath()}) {
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (QFileInfo(path).size() == static_cast<qint64>(bytes.size()) && readFile(path.toStdString()) == bytes)
        found.push_back(path.toStdString());
    }
  }
  return found;
}

// A spare worker, started before any document, still waits for one: its
// document section (descriptor 3) is empty.
bool waitsForADocument(const QString& pid) {
  struct stat st {};
  return ::stat(("/proc/" + pid.toStdString() + "/fd/3").c_str(), &st) == 0 && st.st_size == 0;
}

// Render workers the node has running for documents (children named
// tarnwick_render, spares left out).
int workersOf(int nodePid) {
  int n = 0;
  for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
    const std::string stat = readFile("/proc/" + pid.toStdString() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(tarnwick_render") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == nodePid && state != 'Z' &&
        !waitsForADocument(pid))
      ++n;
  }
  return n;
}

// The shop's window read over its accessibility bus: the active-job card's
// shown labels and the rows of the waiting and finished tables (none while a
// table is hidden).
struct ShopView {
  std::string error;
  std::vector<std::string> card;
  std::vector<std::vector<std::string>> waiting, finished;

  bool cardSays(const std::string& text) const { return std::find(card.begin(), card.end(), text) != card.end(); }
  static const std::vector<std::string>* rowOf(const std::vector<std::vector<std::string>>& rows,
                                               const std::string& fileName) {
    for (const std::vector<std::string>& row : rows)
      if (std::find(row.begin(), row.end(), fileName) != row.end()) return &row;
    return nullptr;
  }
  static bool says(const std::vector<std::string>* row, const std::string& text) {
    return row && std::find(row->begin(), row->end(), text) != row->end();
  }
};

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : " | ") + t;
  return out;
}

std::string describe(const ShopView& v) {
  std::string out = v.error + "\ncard: " + joined(v.card) + "\nwaiting:";
  for (const auto& row : v.waiting) out += "\n  " + joined(row);
  out += "\nfinished:";
  for (const auto& row : v.finished) out += "\n  " + joined(row);
  return out;
}

ShopView shopView(const RoadRig& rig) {
  ShopView v;
  Accessible windows;
  v.error = rig.widgets(&windows);
  if (!v.error.empty()) return v;
  auto rows = [&](const char* group) {
    const Accessible* g = windows.find("panel", group);
    const Accessible* t = g ? g->table() : nullptr;
    return t && t->showing ? t->rows : std::vector<std::vector<std::string>>();
  };
  if (const Accessible* card = windows.find("panel", "Printing now")) v.card = card->shownLabels();
  else v.error = "no card named \"Printing now\" among the window's widgets";
  v.waiting = rows("Waiting to print");
  v.finished = rows("Finished recently");
  return v;
}

// Reads the window until the view holds; the last view read.
ShopView shopViewWhen(const RoadRig& rig, const std::function<bool(const ShopView&)>& holds, int ms = 30000) {
  ShopView v;
  waitUntil(
      [&] {
        v = shopView(rig);
        return v.error.empty() && holds(v);
      },
      ms);
  return v;
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_PRIVATE_CUPS();
    const std::string why = rig.start();
    ASSERT_EQ(why, "");
    const std::string node = rig.startNode();
    ASSERT_EQ(node, "");
  }
  RoadRig rig;
};

TEST_F(MainRoad, ACashPdfIsPrintedOnTheCaptureQueueAndFollowedToTheEnd) {
  // Signed in by its enrolment code at start, the node asks the shop nothing
  // about signing in (the first-run prompt comes 600 ms after the window).
  waitUntil([&] { return false; }, 1000);
  const std::vector<std::string> titles = rig.windowTitles();
  EXPECT_FALSE(titles.empty());
  for (const std::string& title : titles) EXPECT_EQ(title.find("Already signed in"), std::string::npos) << title;
  const PhoneJob job = jobFor("#TRK-ROAD1", rig.captureQueue(), "\"copies\":2,\"color\":\"bw\",");
  ASSERT_EQ(rig.sendFromPhone(job), "");
  ASSERT_TRUE(waitUntil([&] { return rig.told(job.token, "DOC_ACK"); }, kRoadMs)) << rig.nodeOutput();
  const bool done = waitUntil([&] { return rig.told(job.token, "PRINT_PROGRESS", "COMPLETED"); }, kRoadMs);
  rig.screenshot("cash-finished");
  ASSERT_TRUE(done) << rig.nodeOutput();

  const std::vector<QJsonObject> told = rig.toPhones(job.token);
  const QJsonObject ack = told.front();
  EXPECT_EQ(ack.value("type").toString(), "DOC_ACK");
  EXPECT_EQ(ack.value("proof").toString().toStdString(), intakeDigest(job.secret, sha256Hex(job.bytes.data(), job.bytes.size())));
  const QJsonObject last = told.back();
  EXPECT_EQ(last.value("status").toString(), "COMPLETED");
  EXPECT_EQ(last.value("percent").toInt(), 100);
  bool queueUpdate = false;
  for (const RecordedRequest& r : rig.service().requests())
    queueUpdate |= r.kind == "phone_down" && r.json.value("message").toString().contains("QUEUE_UPDATE");
  EXPECT_TRUE(queueUpdate);

  // What CUPS printed: one job, three A4 pages, two copies.
  const std::vector<CupsJobFacts> jobs = cupsJobsNamed(rig.captureQueue(), cupsName(job.token));
  ASSERT_EQ(jobs.size(), 1u);
  const PdfFacts printed = pdfFacts(capturedDocument(jobs[0].id, 20000));
  EXPECT_EQ(printed.pages * std::max(1, jobs[0].copies), 6) << printed.pages << " pages, " << jobs[0].copies
                                                            << " copies";
  EXPECT_NEAR(printed.width, 595, 2);
  EXPECT_NEAR(printed.height, 842, 2);

  // The service heard the job received, then its end, each once.
  ASSERT_TRUE(waitUntil([&] { return rig.eventKinds(job.token).size() >= 2; }, 30000));
  const std::vector<std::string> kinds = rig.eventKinds(job.token);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "received");
  EXPECT_EQ(kinds.back(), "finished");
  for (const std::string& k : {std::string("received"), std::string("finished")})
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), k), 1) << k;

  // The shop's record of it, and no copy of the document left on disk.
  EXPECT_EQ(storedStatus(job.token), "COMPLETED");
  EXPECT_EQ(filesHolding(job.bytes), std::vector<std::string>());
}

// What the shop sees, read from the running window as a screen reader reads
// it: the job waiting in the queue while its printer is switched off at CUPS,
// then in the waiting table and on the card while the printer holds it, then
// in the finished table with the card free again; a screenshot of each stage
// is kept.
TEST_F(MainRoad, TheShopSeesTheJobWaitPrintAndFinish) {
  PhoneJob job = jobFor("#TRK-SHOP1", rig.slow().name(), "\"color\":\"bw\",");
  job.fileName = "first.pdf";
  ASSERT_TRUE(rig.slow().run("/usr/sbin/cupsdisable"));
  // The service holds it open to print, so the node's look at the open jobs
  // keeps the waiting copy.
  rig.service().command(QJsonObject{
      {"cmd", "jobs_open_set"},
      {"jobs", QJsonArray{QJsonObject{
                   {"token", QString::fromStdString(job.token)}, {"state", "delivered"}, {"directive", "print"}}}}});
  ASSERT_EQ(rig.sendFromPhone(job), "");
  ASSERT_TRUE(waitUntil([&] { return rig.told(job.token, "PRINT_PROGRESS", "OFFLINE"); }, kRoadMs))
      << rig.nodeOutput();
  ShopView v = shopViewWhen(rig, [](const ShopView& s) { return ShopView::rowOf(s.waiting, "first.pdf") != nullptr; });
  rig.screenshot("shop-waiting");
  ASSERT_EQ(v.error, "");
  EXPECT_TRUE(v.cardSays("Nothing printing")) << describe(v);
  EXPECT_FALSE(v.cardSays("first.pdf")) << describe(v);
  EXPECT_FALSE(ShopView::says(ShopView::rowOf(v.waiting, "first.pdf"), "Printing")) << describe(v);
  EXPECT_EQ(storedStatus(job.token), "QUEUED");
  EXPECT_TRUE(cupsJobsNamed(rig.slow().name(), cupsName(job.token)).empty());

  // Switched on again: the queue looks again and the job goes to the printer.
  ASSERT_TRUE(rig.slow().run("/usr/sbin/cupsenable"));
  ASSERT_TRUE(waitUntil([&] { return !cupsJobsNamed(rig.slow().name(), cupsName(job.token)).empty(); }, kRoadMs))
      << rig.nodeOutput();
  v = shopViewWhen(rig, [](const ShopView& s) {
    return s.cardSays("first.pdf") && ShopView::rowOf(s.waiting, "first.pdf") != nullptr;
  });
  rig.screenshot("shop-printing");
  ASSERT_EQ(v.error, "");
  EXPECT_TRUE(v.cardSays("first.pdf")) << describe(v);
  EXPECT_TRUE(v.cardSays("Printing")) << describe(v);
  EXPECT_FALSE(v.cardSays("Nothing printing")) << describe(v);
  EXPECT_TRUE(ShopView::says(ShopView::rowOf(v.waiting, "first.pdf"), "Printing")) << describe(v);
  EXPECT_EQ(ShopView::rowOf(v.finished, "first.pdf"), nullptr) << describe(v);

  // The printer lets it go: it is finished, and the card is free again.
  rig.slow().clearFault();
  ASSERT_TRUE(waitUntil([&] { return rig.told(job.token, "PRINT_PROGRESS", "COMPLETED"); }, kRoadMs))
      << rig.nodeOutput();
  v = shopViewWhen(rig, [](const ShopView& s) {
    return ShopView::says(ShopView::rowOf(s.finished, "first.pdf"), "Completed") && s.cardSays("Nothing printing");
  });
  rig.screenshot("shop-finished");
  ASSERT_EQ(v.error, "");
  EXPECT_TRUE(ShopView::says(ShopView::rowOf(v.finished, "first.pdf"), "Completed")) << describe(v);
  EXPECT_EQ(ShopView::rowOf(v.waiting, "first.pdf"), nullptr) << describe(v);
  EXPECT_TRUE(v.cardSays("Nothing printing")) << describe(v);
  EXPECT_TRUE(v.cardSays("Ready")) << describe(v);
}

TEST_F(MainRoad, APhonesJpegPrintsAsOnePage) {
  PhoneJob job = jobFor("#TRK-ROADJPG", rig.captureQueue(), "\"color\":\"color\",");
  job.fileName = "photo.jpg";
  job.bytes = writeJpeg(240, 320, Rgba(240 * 320 * 4, 0x80));
  ASSERT_EQ(rig.sendFromPhone(job), "");
  ASSERT_TRUE(waitUntil([&] { return rig.told(job.token, "PRINT_PROGRESS", "COMPLETED"); }, kRoadMs))
      << rig.nodeOutput();
  const std::vector<CupsJobFacts> jobs = cupsJobsNamed(rig.captureQueue(), cupsName(job.token));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(pdfFacts(capturedDocument(jobs[0].id, 20000)).pages, 1);
  EXPECT_EQ(storedStatus(job.token), "COMPLETED");
}

TEST_F(MainRoad, AJamIsToldToThePhoneAndNothingIsReportedPrinted) {
  const PhoneJob job = jobFor("#TRK-ROADJAM", rig.jamQueue(), "\"color\":\"bw\",");
  ASSERT_EQ(rig.sendFromPhone(job), "");
  const bool jammed = waitUntil([&] { return rig.told(job.token, "PRINT_PROGRESS", "PAPER_JAM"); }, kRoadMs);
  ASSERT_TRUE(jammed) << rig.nodeOutput();
  // The shop sees the jam on the card and on the job's row, which stays
  // among the jobs waiting to print.
  const ShopView v = shopViewWhen(rig, [](const ShopView& s) {
    return ShopView::says(ShopView::rowOf(s.waiting, "doc.pdf"), "Paper jam") && s.cardSays("Paper jam");
  });
  rig.screenshot("jam-standing");
  ASSERT_EQ(v.error, "");
  EXPECT_TRUE(ShopView::says(ShopView::rowOf(v.waiting, "doc.pdf"), "Paper jam")) << describe(v);
  EXPECT_TRUE(v.cardSays("doc.pdf")) << describe(v);
  EXPECT_TRUE(v.cardSays("Paper jam")) << describe(v);
  EXPECT_EQ(ShopView::rowOf(v.finished, "doc.pdf"), nullptr) << describe(v);
  waitUntil([&] { return false; }, 3000);
  // The spooler holds the job at the jammed printer rather than failing it.
  EXPECT_NE(rig.nodeOutput().find("is waiting: the printer is paper jam. Holding it for up to 10 minutes."),
            std::string::npos);
  EXPECT_EQ(rig.eventKinds(job.token), (std::vector<std::string>{"received", "started"}));
  EXPECT_FALSE(rig.told(job.token, "PRINT_PROGRESS", "COMPLETED"));
  EXPECT_NE(storedStatus(job.token), "COMPLETED");
}

// Killed while CUPS still prints: CUPS's job outlives the node and CUPS
// completes it meanwhile. The next start asks CUPS how the job ended, by the
// CUPS job id its row kept: completed is printed, reported once as finished
// (never interrupted, never failed), and no event goes missing or twice.
TEST_F(MainRoad, ANodeKilledWhileCupsPrintsRecoversTheJobAtItsNextStart) {
  const PhoneJob job = jobFor("#TRK-ROADKILL", rig.slow().name(), "\"color\":\"bw\",");
  ASSERT_EQ(rig.sendFromPhone(job), "");
  ASSERT_TRUE(waitUntil([&] { return rig.told(job.token, "DOC_ACK"); }, kRoadMs)) << rig.nodeOutput();
  auto has = [&](const char* kind) {
    const std::vector<std::string> kinds = rig.eventKinds(job.token);
    return std::count(kinds.begin(), kinds.end(), kind);
  };
  // In the printer's hands (CUPS processes a job once its whole document is
  // in), the service heard so, and the row keeps its CUPS job.
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::vector<CupsJobFacts> jobs = cupsJobsNamed(rig.slow().name(), cupsName(job.token));
        return jobs.size() == 1 && jobs[0].state == 5 && has("started") > 0 &&
               storedCupsJobId(job.token) == jobs[0].id;
      },
      kRoadMs))
      << rig.nodeOutput();
  EXPECT_EQ(jobPhase(QString::fromStdString(storedStatus(job.token))), JobPhase::Printing);
  // The service holds it as printing, as it would after that event.
  rig.service().command(QJsonObject{
      {"cmd", "jobs_open_set"},
      {"jobs", QJsonArray{QJsonObject{{"token", QString::fromStdString(job.token)}, {"state", "printing"}}}}});
  rig.killNode();
  rig.slow().clearFault();  // the printer finishes what it had while the node is down
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::vector<CupsJobFacts> jobs = cupsJobsNamed(rig.slow().name(), cupsName(job.token));
        return jobs.size() == 1 && jobs[0].state == 9;
      },
      kRoadMs));
  ASSERT_EQ(rig.startNode(), "");

  ASSERT_TRUE(waitUntil([&] { return has("finished") > 0; }, 60000)) << rig.nodeOutput();
  EXPECT_EQ(storedStatus(job.token), "COMPLETED");
  waitUntil([&] { return false; }, 3000);
  for (const char* kind : {"received", "started"}) EXPECT_EQ(has(kind), 1) << kind;
  // The stand-in keeps listing the job as printing, so a later look at its
  // list may report the ending again; never another ending.
  EXPECT_GE(has("finished"), 1);
  EXPECT_EQ(has("interrupted"), 0);
  EXPECT_EQ(has("failed"), 0);
  EXPECT_NE(rig.nodeOutput().find("completed: recorded as printed"), std::string::npos) << rig.nodeOutput();
  EXPECT_EQ(cupsJobsNamed(rig.slow().name(), cupsName(job.token)).size(), 1u);
  std::vector<std::string> ids = rig.deliveredEventIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an event was delivered twice";
}

// Each bad upload gets its refusal at the phone, no render worker stays, and
// the node serves the next phone.
TEST_F(MainRoad, BadUploadsAreRefusedAndTheNextPhoneIsServed) {
  struct Case {
    const char* token;
    const char* fileName;
    std::string bytes;
    const char* mode;
    const char* type;    // what the phone hears, "" for nothing
    const char* status;  // its status or refusal word
  };
  const std::string docx = std::string("PK\x03\x04", 4) + std::string(64, '\0') + "[Content_Types].xml word/document.xml";
  const Case cases[] = {
      {"#TRK-BADSHA", "doc.pdf", threePages(), "badsha", "DELIVERY_FAILED", "corrupt"},
      {"#TRK-CUT", "doc.pdf", threePages(), "cut", "", ""},
      {"#TRK-WORD", "letter.docx", docx, "", "PRINT_PROGRESS", "FAILED"},
      {"#TRK-HANG", "doc.pdf", endlessPage(), "", "PRINT_PROGRESS", "FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    PhoneJob job = jobFor(c.token, rig.captureQueue());
    job.fileName = c.fileName;
    job.bytes = c.bytes;
    job.mode = c.mode;
    ASSERT_EQ(rig.sendFromPhone(job), "");
    if (*c.type) {
      EXPECT_TRUE(waitUntil(
          [&] {
            for (const QJsonObject& m : rig.toPhones(job.token))
              if (m.value("type").toString() == c.type &&
                  (m.value("status").toString() == c.status || m.value("refusal").toString() == c.status))
                return true;
            return false;
          },
          kRoadMs))
          << rig.nodeOutput();
    } else {
      // The phone went away half-way: nothing was acknowledged.
      waitUntil([&] { return false; }, 4000);
      EXPECT_FALSE(rig.told(job.token, "DOC_ACK"));
    }
    EXPECT_FALSE(rig.told(job.token, "PRINT_PROGRESS", "COMPLETED"));
    EXPECT_TRUE(cupsJobsNamed(rig.captureQueue(), cupsName(job.token)).empty());
    EXPECT_TRUE(waitUntil([&] { return workersOf(rig.nodePid()) == 0; }, 10000));
  }
  const PhoneJob next = jobFor("#TRK-NEXT", rig.captureQueue());
  ASSERT_EQ(rig.sendFromPhone(next), "");
  EXPECT_TRUE(waitUntil([&] { return rig.told(next.token, "PRINT_PROGRESS", "COMPLETED"); }, kRoadMs))
      << rig.nodeOutput();
}

}  // namespace
}  // namespace tw_test
