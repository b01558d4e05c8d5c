// Print preparation on the private CUPS server with the real render worker:
// decoded images through Qt's printing and the surface fallback, batches, and
// decoding that happens only in the worker.
#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include <QGuiApplication>

#include <chrono>
#include <memory>
#include <string>

#include "pipeline/print_prepare.h"
#include "render/sandboxed_document.h"
#include "support/cups_jobs.h"
#include "support/image_writer.h"
#include "support/log_capture.h"
#include "support/pdf_writer.h"
#include "support/private_cups.h"
#include "support/test_support.h"

namespace {

// SetUp points the worker path at the render worker before each test, so a test may redirect it
// freely; TearDown clears it even when an ASSERT has ended the test early.
class PrintPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows one application object per process, so an existing one is reused; one made here
    // belongs to the fixture and goes with it.
    if (!QGuiApplication::instance()) app_ = std::make_unique<QGuiApplication>(argc_, argv_);
    RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  }
  void TearDown() override { RenderWorker::setWorkerPathForTest(""); }
  // The process id keeps this run's job names apart from another run's, so a lookup by name counts
  // only jobs sent here.
  static QString token(const char* t) { return QString::fromLatin1(t) + QString::number(getpid()); }
  static QImage redImage() {
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    return image;
  }

  // Qt keeps references to the argument count and array, so they are members declared before app_
  // and are destroyed after it.
  int argc_ = 1;
  char arg0_[8] = "tests";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};

TEST_F(PrintPrepare, EachCopyOfAnImageIsItsOwnQtJob) {
  NEED_PRIVATE_CUPS();
  const QString t = token("qt-copies");
  // Starting at -1, which is no valid count, shows that the call itself wrote the 3 checked below.
  int started = 0, copies = -1;
  PrintImageOptions options;
  options.copies = 3;
  EXPECT_TRUE(printDecodedImage(redImage(), QStringLiteral("capture"), t, options, [&] { ++started; }, &copies));
  // The start callback runs once for the whole request, not once for each of the three copies.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(copies, 3);
  const auto jobs = tw_test::cupsJobsNamed("capture", spoolDocName(t).toStdString());
  ASSERT_EQ(jobs.size(), 3u);
  // Three queued jobs could still be empty, so each one's captured output must hold bytes.
  for (const auto& job : jobs) EXPECT_FALSE(tw_test::capturedDocument(job.id, 10000).empty());
}

TEST_F(PrintPrepare, APrinterQtDoesNotListGoesToTheSurfaceAsOneJob) {
  NEED_PRIVATE_CUPS();
  tw_test::LogCapture log;
  const QString t = token("unlisted");
  int copies = -1;
  PrintImageOptions options;
  options.copies = 3;
  // Qt lists "capture", not "CAPTURE"; the surface finds the queue itself.
  EXPECT_TRUE(printDecodedImage(redImage(), QStringLiteral("CAPTURE"), t, options, nullptr, &copies));
  EXPECT_EQ(copies, 3);
  // The return value is true on either path; only the log shows that Qt's printing was passed over
  // for the surface.
  EXPECT_GE(log.count("[AutoPrint] QPrinterInfo is NULL"), 1);
  EXPECT_GE(log.count("via the CUPS print surface to 'CAPTURE'!"), 1);
  const auto jobs = tw_test::cupsJobsNamed("capture", spoolDocName(t).toStdString());
  // Here the count travels inside a single job, where Qt's path above made three jobs for the same
  // request.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.front().copies, 3);

  // No such printer anywhere: nothing printed, and it says so.
  EXPECT_FALSE(printDecodedImage(redImage(), QStringLiteral("no-such-queue"), t, options, nullptr, &copies));
  // copies still holds 3 from the call before, so 0 proves that a failed print resets it.
  EXPECT_EQ(copies, 0);
  EXPECT_GE(log.count("both failed for image job"), 1);
}

TEST_F(PrintPrepare, ABatchWithAnyFileEntryIsImageFilesAndAMissingOneFailsIt) {
  NEED_PRIVATE_CUPS();
  const std::string dir = tw_test::makeTempDir("batch");
  // This image is good, so the failure below can come only from the other entry.
  ASSERT_TRUE(redImage().save(QString::fromStdString(dir + "/a.png")));
  const QString t = token("mixed-batch");
  tw_test::LogCapture log;
  // One file path makes the whole list file names: "pdfpage:0" is then looked up as a file, is not
  // found, and fails the batch. The log counts from 1, so this first entry is page 1.
  EXPECT_FALSE(printPageBatch({QStringLiteral("pdfpage:0"), QString::fromStdString(dir + "/a.png")}, true,
                              QStringLiteral("capture"), t, QByteArray(), 1, false, false, PrintProgress()));
  EXPECT_GE(log.count("[GDI-Print] Could not load the image for page 1"), 1);
  EXPECT_GE(log.count("[AutoPrint] the CUPS print surface failed to print batch to 'capture'"), 1);

  const std::string pdf = tw_test::pdfPages(595, 842, {"", ""});
  // With no file path in the list, both entries refer to pages of the PDF passed along, numbered
  // from 0.
  EXPECT_TRUE(printPageBatch({QStringLiteral("pdfpage:1"), QStringLiteral("pdfpage:0")}, true, QStringLiteral("capture"),
                             t, QByteArray(pdf.data(), int(pdf.size())), 1, false, false, PrintProgress()));
  EXPECT_GE(log.count("[AutoPrint] Successfully printed batch (2 pages, 1 copies, Duplex: NO) via the CUPS print surface "
                      "to 'capture'"),
            1)
      << "double-sided without hardware duplex is single-sided";
}

TEST_F(PrintPrepare, OnlyTheWorkerDecodesAnUploadedImage) {
  tw_test::LogCapture log;
  QImage out;
  bool started = false;
  const std::string pdf = tw_test::pdfPages(595, 842, {""});
  // The length is given because the data may hold zero bytes, at which a QByteArray built from the
  // pointer alone would stop.
  EXPECT_FALSE(decodeUploadedImage(QByteArray(pdf.data(), int(pdf.size())), QStringLiteral("t"), false, &out, &started));
  // False with started set means a worker ran and found no image; false without it, as at the end
  // of this test, means no worker ran.
  EXPECT_TRUE(started);
  EXPECT_EQ(log.countPrefix("[AutoPrint]"), 0) << "a PDF is no image, and that is no failure";

  tw_test::Rgba blue;
  // Four bytes a pixel in RGBA order: 35 pixels make 140 bytes.
  for (int i = 0; i < 7 * 5; ++i) blue.insert(blue.end(), {0, 0, 255, 255});
  const std::string png = tw_test::writePng(7, 5, blue);
  ASSERT_TRUE(decodeUploadedImage(QByteArray(png.data(), int(png.size())), QStringLiteral("t"), false, &out, &started));
  EXPECT_EQ(out.size(), QSize(7, 5));
  // The mask drops alpha from 0xAARRGGBB. Red and blue swapped on the way would read 0xff0000
  // here.
  EXPECT_EQ(out.pixel(6, 4) & 0xffffff, 0x0000ffu);

  // The new directory holds no worker. The PNG that has just decoded is now refused, so there is
  // no falling back to decoding in this process.
  RenderWorker::setWorkerPathForTest(tw_test::makeTempDir("noworker") + "/tarnwick_render");
  EXPECT_FALSE(decodeUploadedImage(QByteArray(png.data(), int(png.size())), QStringLiteral("t"), false, &out, &started));
  EXPECT_FALSE(started);
  EXPECT_GE(log.countPrefix(Logger::ERROR, "[AutoPrint] REFUSING TO DECODE job "), 1);
}

TEST_F(PrintPrepare, AnImageFromAHostileWorkerIsBoundedInSizeAndTime) {
  // The worker is the untrusted side: the size it claims, how long it takes
  // and whether it sent the pixels at all decide nothing by themselves.
  RenderWorker::setWorkerPathForTest(TW_SANDBOX_PROBE_EXE);
  // The first limit is in milliseconds and appears as "1s" in the expected log line.
  setBandedLimitsForTest(1000, -1);
  struct Case {
    const char* what;
    // Passed as the uploaded bytes, which the probe reads as its orders: for "stall", a delay in
    // milliseconds, then width and height; for "blank", just the size.
    std::string worker;
    bool decoded;
    const char* line;  // a WARN line, or empty
  };
  // The sizes sit close around the bound: 6000x6600 is 39.6 million pixels and is let through,
  // 7000x6000 is 42 million and is refused. The slow case has 200 pixels, so even one byte for
  // each would need 2 s at 10 ms a byte, past the 1 s limit.
  const Case cases[] = {
      {"valid bands at once", "stall 0 10 20", true, ""},
      // 72 and 42 million pixels: past what the worker decodes.
      {"a size no page uses", "stall 0 9000 8000", false,
       "[AutoPrint] job e3b98a4d: the worker reports an image of 9000x8000 pixels, more than a page can use; refused"},
      // 160 MB of pixels claimed, none sent.
      {"a size within the bound, never filled", "blank 6000 6600", false, ""},
      {"a size past the worker's own bound", "blank 7000 6000", false,
       "[AutoPrint] job e3b98a4d: the worker reports an image of 7000x6000 pixels, more than a page can use; refused"},
      {"valid bands, a byte every 10 ms", "stall 10 10 20", false,
       "[AutoPrint] job e3b98a4d: decoding the image took more than 1s - giving up on it"},
      {"a good end without a band", "blank 10 20", false, ""},
  };
  // The address space the process has ever held, which a block taken for
  // the claimed size raises even when it is never written.
  const auto peakKb = [] {
    const std::string status = tw_test::readFile("/proc/self/status");
    const std::size_t at = status.find("VmPeak:");
    // "VmPeak:" is 7 characters long; atol skips the blanks after it and stops before the unit.
    return at == std::string::npos ? -1L : std::atol(status.c_str() + at + 7);
  };
  {
    // The first worker's threads and their heaps are set up outside the
    // measure.
    const std::string warm = "stall 0 10 20";
    QImage out;
    ASSERT_TRUE(decodeUploadedImage(QByteArray(warm.data(), int(warm.size())), QStringLiteral("t"), false, &out, nullptr));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tw_test::LogCapture log;
    QImage out;
    bool started = false;
    // The peak never falls, so the difference is what this case added above the highest level
    // reached before it.
    const long peakBefore = peakKb();
    // Were the line not found, both readings would be -1 and their difference of 0 would pass the
    // memory check.
    ASSERT_GT(peakBefore, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decodeUploadedImage(QByteArray(c.worker.data(), int(c.worker.size())), QStringLiteral("t"), false, &out,
                                  &started),
              c.decoded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // Both sides are in kB, so the limit is 64 MB; a buffer for 6000x6600 pixels at four bytes
    // each would add about 158 MB.
    EXPECT_LT(peakKb() - peakBefore, 64 * 1024) << "kB of memory taken for pixels that never came";
    EXPECT_TRUE(started);
    if (c.decoded) {
      EXPECT_EQ(out.size(), QSize(10, 20));
      // The bottom right pixel is checked because it is filled only once the last band has
      // arrived.
      EXPECT_EQ(out.pixel(9, 19) & 0xffffff, 0x808080u);
    } else {
      // A failed decode must leave no partly filled image behind for a caller to print.
      EXPECT_TRUE(out.isNull());
    }
    if (*c.line) {
      EXPECT_EQ(log.count(c.line), 1);
    }
  }
  // TearDown resets only the worker path, so the limits are put back here for the tests that
  // follow.
  setBandedLimitsForTest(-1, -1);
}

}  // namespace
