/*
 * Checks how print-settings JSON becomes a PrintSettings and how a document's page count is
 * settled between the render worker and a scan of the bytes. Settings cases start from shared
 * defaults, small helpers change just the fields a case is about, and one loop compares the parsed
 * result with them. The page-count tests share a fixture that points the process-wide worker path
 * at the test's renderer and clears it afterwards, so a test may change that path freely. The
 * closing test reads the log of a full self-test run and checks which summaries appear and in what
 * order.
 */
#include "pipeline/job_intake.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <string>
#include <vector>

#include "render/pdf_render.h"
#include "render/sandboxed_document.h"
#include "support/log_capture.h"
#include "support/pdf_writer.h"
#include "support/test_support.h"

namespace {

// How the parsed printer name must look.
enum class Name { Empty, Exact, Marked };

// The defaults are the settings expected when the text gives nothing usable, so a case built from
// its JSON alone, such as "{not json" or a top-level array, expects them unchanged.
struct SettingsCase {
  // Borrowed, not copied: the text must outlive the case. Literals do, and longName is declared
  // before the table for the same reason.
  const char* json;
  const char* colour = "Color";
  const char* duplex = "Single";
  // Separate from duplex, because one-sided can be asked for or merely assumed: {"duplex":2} gives
  // Single and stated, while empty text gives Single and not stated.
  bool stated = false;
  int copies = 1;
  const char* pagesShown = "All";
  std::vector<int> pages = {};
  Name name = Name::Empty;
  const char* exactName = "";
};

SettingsCase twoSided(const char* json) {
  SettingsCase c{json};
  c.duplex = "Double";
  c.stated = true;
  return c;
}

// Case does not matter for a known word, so "BW" and "GrayScale" both give "Black & White"; a
// value that is not text, such as 7, leaves "Color".
SettingsCase withColour(const char* json, const char* colour) {
  SettingsCase c{json};
  c.colour = colour;
  return c;
}

// Copies end up between 1 and 100: 5000 becomes 100 and -5 becomes 1. Text and fractions are not
// converted, so "3" and 2.5 also give 1.
SettingsCase withCopies(const char* json, int copies) {
  SettingsCase c{json};
  c.copies = copies;
  return c;
}

// Unusable entries are dropped one by one, while order and repeats stay: [0,-2,4] leaves 4, and
// [3,1,3] is kept whole. With nothing left the list is empty and the shown text is "All".
SettingsCase withPages(const char* json, const char* shown, std::vector<int> pages) {
  SettingsCase c{json};
  c.pagesShown = shown;
  c.pages = std::move(pages);
  return c;
}

// The exact text is compared for Name::Exact alone; for the other two kinds it has no effect.
SettingsCase withName(const char* json, Name name, const char* exact = "") {
  SettingsCase c{json};
  c.name = name;
  c.exactName = exact;
  return c;
}

TEST(JobIntake, SettingsTable) {
  SettingsCase singleStated{R"({"duplex":2})"};
  singleStated.stated = true;
  SettingsCase falseWins{R"({"duplex":false,"duplexMode":"double"})"};
  falseWins.stated = true;
  // 400 letters, well past the 256 that the loop allows for a printer name.
  const std::string longName = "{\"printerName\":\"" + std::string(400, 'P') + "\"}";
  std::vector<SettingsCase> cases = {
      twoSided(R"({"duplex":true})"),
      twoSided(R"({"duplex":"double"})"),
      twoSided(R"({"duplex":"duplex"})"),
      twoSided(R"({"duplex":"true"})"),
      twoSided(R"({"duplex":"long-edge"})"),
      twoSided(R"({"duplex":"short-edge"})"),
      twoSided(R"({"duplex":"two-sided-long-edge"})"),
      twoSided(R"({"duplex":"two-sided-short-edge"})"),
      twoSided(R"({"duplex":"two-sided"})"),
      twoSided(R"({"duplex":"yes"})"),
      twoSided(R"({"duplex":"on"})"),
      twoSided(R"({"duplex":"1"})"),
      twoSided(R"({"duplexMode":"double"})"),
      twoSided(R"({"duplex":"  Long-Edge  "})"),
      falseWins,
      SettingsCase{R"({"duplex":null,"duplexMode":"double"})"},  // a present null hides duplexMode
      singleStated,
      withColour(R"({"color":" bw"})", "Color"),                 // the colour word is not trimmed
      withColour(R"({"color":"GrayScale"})", "Black & White"),
      withColour(R"({"color":"BW"})", "Black & White"),
      withColour(R"({"color":7})", "Color"),
      withCopies(R"({"copies":3})", 3),
      withCopies(R"({"copies":0})", 1),
      withCopies(R"({"copies":-5})", 1),
      withCopies(R"({"copies":"3"})", 1),
      withCopies(R"({"copies":2.5})", 1),
      withCopies(R"({"copies":5000})", 100),
      withCopies(R"({"copies":2147483647})", 100),
      withCopies(R"({"copies":100})", 100),
      withPages(R"({"pages":[0,-2,4]})", "4", {4}),
      withPages(R"({"pages":[3,1,3]})", "3, 1, 3", {3, 1, 3}),
      withPages(R"({"pages":[2,"5",2.5,null]})", "2", {2}),
      withPages(R"({"pages":[]})", "All", {}),
      withPages(R"({"pages":"1,2"})", "All", {}),
      withName(R"({"printerName":42})", Name::Marked),
      withName(R"({"printerName":{"a":1}})", Name::Marked),
      withName(R"({"printerName":null})", Name::Empty),
      withName("{\"printerName\":\"  HP Laser \\t\"}", Name::Exact, "HP Laser"),
      withName(R"({"printerName":"HP\nLaser"})", Name::Marked),
      withName(longName.c_str(), Name::Marked),
      SettingsCase{R"([{"copies":3,"duplex":true}])"},
      SettingsCase{"{not json"},
      SettingsCase{""},
      SettingsCase{R"({"copies":3,"copies":4})"},  // a repeated key is unreadable text
  };
  // U+FFFD, the Unicode replacement character, which must appear in a name that could not be taken
  // as it was given.
  const QChar mark(0xFFFD);
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.json);
    const PrintSettings s = parsePrintSettings(QString::fromUtf8(c.json));
    EXPECT_EQ(s.colorMode, QString::fromUtf8(c.colour));
    EXPECT_EQ(s.duplexMode, QString::fromUtf8(c.duplex));
    EXPECT_EQ(s.duplexStated, c.stated);
    EXPECT_EQ(s.copies, c.copies);
    EXPECT_EQ(s.selectedPagesStr, QString::fromUtf8(c.pagesShown));
    EXPECT_EQ(s.selectedPages, c.pages);
    switch (c.name) {
      case Name::Empty:
        EXPECT_TRUE(s.printerName.isEmpty());
        break;
      case Name::Exact:
        EXPECT_EQ(s.printerName, QString::fromUtf8(c.exactName));
        break;
      case Name::Marked:
        // Only the bounds and the mark are pinned here, so the wording of a marked name may change
        // without breaking the table.
        EXPECT_GE(s.printerName.size(), 1);
        EXPECT_LE(s.printerName.size(), 256);
        EXPECT_TRUE(s.printerName.contains(mark)) << s.printerName.toStdString();
        break;
    }
  }
}

// The explicit length keeps zero bytes inside a PDF from cutting the copy short.
QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())); }

// Page counts through the real confined worker.
class PageCount : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so no count is judged without a usable PDF
    // library.
    ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
    RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  }
  void TearDown() override { RenderWorker::setWorkerPathForTest(""); }
};

TEST_F(PageCount, WorkerCountStandsAndTheScanDecidesOnlyWithoutOne) {
  // The count starts 102400 bytes in and is followed by as many again, which puts it more than 64
  // KiB from either end.
  std::string middle(100 * 1024, 'x');
  middle += "/Count 9";
  middle += std::string(100 * 1024, 'x');
  std::string tail(200 * 1024, 'x');
  tail += "/Count 9\n";
  // pages is the returned count and workerPages what the out-parameter receives. Where workerPages
  // is 0 the scan decides, and 1 is returned if it finds no acceptable number.
  struct Case {
    const char* what;
    QByteArray document;
    int pages;
    int workerPages;
  };
  const std::vector<Case> cases = {
      {"three pages", bytes(tw_test::pdfPages(200, 200, {"", "", ""})), 3, 3},
      // The scan would meet the outline's count first.
      {"one page with an outline count",
       bytes(tw_test::pdfPages(200, 200, {""}, "/Outlines << /Type /Outlines /Count 5 >>")), 1, 1},
      {"a bare /Count 7", QByteArrayLiteral("%PDF-1.4\n1 0 obj\n<< /Type /Pages /Count 7 >>\nendobj\n"), 7, 0},
      {"empty", QByteArray(), 1, 0},
      {"/Count 0", QByteArrayLiteral("%PDF-1.4\n<< /Count 0 >>\n"), 1, 0},
      {"a count past int", QByteArrayLiteral("%PDF-1.4\n<< /Count 99999999999 >>\n"), 1, 0},
      {"/Count only in the unscanned middle", bytes(middle), 1, 0},
      {"/Count in the last 64 KiB", bytes(tail), 9, 0},
      // A count the document's bytes could not hold is no count.
      {"/Count 500 in 25 bytes", QByteArrayLiteral("%PDF-1.4\n<< /Count 500 >>\n"), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a value no case expects, so a 0 afterwards proves that the call wrote it.
    int worker = -1;
    EXPECT_EQ(countPdfPages(c.document, QStringLiteral("doc.pdf"), &worker), c.pages);
    EXPECT_EQ(worker, c.workerPages);
  }
  EXPECT_EQ(countPdfPages(bytes(tw_test::pdfPages(200, 200, {"", ""})), QString()), 2);  // no out-parameter
}

TEST_F(PageCount, APageTreeThatClaimsMorePagesThanTheBytesHoldCountsOne) {
  // A few hundred bytes whose page tree says 2147483647 pages: whatever the
  // worker makes of it, neither its count nor the scan's stands.
  const std::string pdf = tw_test::pdfFile({"<< /Type /Catalog /Pages 2 0 R >>",
                                            "<< /Type /Pages /Kids [3 0 R] /Count 2147483647 >>",
                                            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"});
  // Guards the premise: the claimed page count is impossible only while the file stays this small.
  ASSERT_LT(pdf.size(), 1024u);
  int worker = -1;
  EXPECT_EQ(countPdfPages(bytes(pdf), QStringLiteral("doc.pdf"), &worker), 1);
  // Either 0 or 1 is acceptable from the worker; the huge claim must not come through.
  EXPECT_LE(worker, 1);
}

TEST_F(PageCount, MissingWorkerIsLoggedAndTheScanCounts) {
  RenderWorker::setWorkerPathForTest("/nonexistent/tarnwick_render");
  tw_test::LogCapture log;
  int worker = -1;
  EXPECT_EQ(countPdfPages(bytes(tw_test::pdfPages(200, 200, {"", "", ""})), QStringLiteral("a.pdf"), &worker), 3);
  EXPECT_EQ(worker, 0);
  // Checked before the second call, which also runs without a worker and could log its own
  // warning.
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[HandleFile] page count unavailable ("), 1);
  // The same document counts as 1 when the worker answers. Here the scan meets the outline's
  // /Count 5 first and returns 5.
  EXPECT_EQ(countPdfPages(bytes(tw_test::pdfPages(200, 200, {""}, "/Outlines << /Type /Outlines /Count 5 >>")),
                          QString()),
            5);
}

TEST_F(PageCount, SelfTestHolds) { EXPECT_EQ(runJobIntakeSelfTest(), 0); }

// Both self-tests run in the node's full run, before the jobs file's.
TEST(PipelineSelfTests, WiredIntoTheFullRun) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  for (const char* name : {"runPrintQueueSelfTest", "runJobIntakeSelfTest"}) {
    EXPECT_EQ(log.find(std::string("[SelfTest] ") + name + " is not part of this build"), std::string::npos) << name;
  }
  EXPECT_EQ(log.find("[PrintQueueSelfTest] FAILED"), std::string::npos);
  EXPECT_EQ(log.find("[JobIntakeSelfTest] FAILED"), std::string::npos);
  const std::size_t queue = log.find("[PrintQueueSelfTest] all print-queue rules hold");
  const std::size_t intake = log.find("[JobIntakeSelfTest] all job-intake rules hold");
  const std::size_t jobsDb = log.find("[JobsDbSelfTest]");
  // The positions must be known to exist before they are compared: npos is the largest size_t, so
  // a missing jobs summary would otherwise pass the last order check.
  ASSERT_NE(queue, std::string::npos);
  ASSERT_NE(intake, std::string::npos);
  ASSERT_NE(jobsDb, std::string::npos);
  EXPECT_LT(queue, intake);
  EXPECT_LT(intake, jobsDb);
}

}  // namespace
