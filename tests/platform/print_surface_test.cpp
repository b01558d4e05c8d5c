// The print surface on the private CUPS server: the device numbers of a
// queue's paper, a document that streams into its job, and a cancelled one.
// Which form of raster a PPD's filter lines ask for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/print_spooler_driver_form.h"

#include "platform/print_surface.h"
#include "support/cups_jobs.h"
#include "support/private_cups.h"
#include "support/test_support.h"

namespace {

TEST(PrintSurface, DeviceNumbersComeFromTheQueuesPaper) {
  NEED_PRIVATE_CUPS();
  struct Case {
    const char* queue;
    int dpi;  // the job's; 0 the queue's own
    int numbers[8];  // HORZRES VERTRES PHYSICALWIDTH PHYSICALHEIGHT OFFSETX OFFSETY LOGPIXELSX LOGPIXELSY
  };
  const Case cases[] = {
      // A4 (209.9 x 297.04 mm) with 4.23 mm margins at 300 dpi.
      {"capture", 0, {2379, 3408, 2479, 3508, 50, 50, 300, 300}},
      {"capture", 600, {4758, 6817, 4958, 7017, 100, 100, 600, 600}},
      // A queue without a driver declares nothing: A4, no margins, 300 dpi.
      {"plain", 0, {2480, 3508, 2480, 3508, 0, 0, 300, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.queue) + " " + std::to_string(c.dpi));
    platform::PrintSurface surface;
    spool::DocOptions options;
    options.dpi = c.dpi;
    ASSERT_TRUE(surface.open(c.queue, options));
    for (int cap = platform::HORZRES; cap <= platform::LOGPIXELSY; ++cap)
      EXPECT_EQ(surface.deviceCaps(platform::SurfaceCap(cap)), c.numbers[cap]) << "cap " << cap;
  }
  platform::PrintSurface none;
  EXPECT_FALSE(none.open("no-such-queue", spool::DocOptions()));
  EXPECT_NE(none.lastError(), 0);
}

TEST(PrintSurface, TheJobExistsFromStartDocAndAnAbortPrintsNothing) {
  NEED_PRIVATE_CUPS();
  static const unsigned char grey[4 * 8] = {0};
  for (bool finish : {true, false}) {
    const std::string name = (finish ? "surface finished " : "surface aborted ") + std::to_string(getpid());
    platform::PrintSurface surface;
    ASSERT_TRUE(surface.open("capture", spool::DocOptions()));
    ASSERT_TRUE(surface.startDoc(name));
    const auto whileDrawing = tw_test::cupsJobsNamed("capture", name);
    ASSERT_EQ(whileDrawing.size(), 1u) << "the queue lists the job before its end";
    ASSERT_TRUE(surface.startPage());
    EXPECT_TRUE(surface.blit(-10, -10, grey, 8, 4, 8, true)) << "into the margin";
    EXPECT_FALSE(surface.blit(0, 0, grey, 8, 4, 7, true)) << "a stride below a row";
    ASSERT_TRUE(surface.endPage());
    EXPECT_TRUE(finish ? surface.endDoc() : surface.abortDoc());
    const std::string captured = tw_test::capturedDocument(whileDrawing.front().id, finish ? 10000 : 300);
    EXPECT_EQ(!captured.empty(), finish);
    if (finish) {
      EXPECT_EQ(captured.compare(0, 5, "%PDF-"), 0);
    }
    // A finished job completes; a cancelled one is removed from the queue.
    EXPECT_TRUE(tw_test::waitFor(
        [&] {
          const auto jobs = tw_test::cupsJobsNamed("capture", name);
          return finish ? jobs.size() == 1 && jobs.front().state == 9 : jobs.empty();
        },
        10000));
  }
}

TEST(DriverForm, TheFilterLinesSayWhatTheDriverTakes) {
  using spool::DriverForm;
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    DriverForm form;
  };
  const Case cases[] = {
      {"no PPD filters: a raw device", {}, DriverForm::Pdf},
      {"a raster driver that CUPS feeds by gstoraster",
       {"application/vnd.cups-raster application/vnd.cups-raster 0 -",
        "application/vnd.cups-pdf application/vnd.cups-raster 0 gstoraster"},
       DriverForm::CupsRaster},
      {"an old-style raster driver line", {"application/vnd.cups-raster 50 rastertoepson"}, DriverForm::CupsRaster},
      {"a driverless printer of PWG raster only", {"image/pwg-raster image/pwg-raster 0 -"}, DriverForm::PwgRaster},
      {"a driverless printer that takes PDF itself",
       {"application/pdf application/pdf 0 -", "image/pwg-raster image/pwg-raster 100 -"},
       DriverForm::Pdf},
      {"a pass-through filter of PDF", {"application/pdf 0 gziptoany", "application/vnd.cups-raw 0 gziptoany"},
       DriverForm::Pdf},
      {"a PostScript printer", {"application/vnd.cups-postscript 0 -"}, DriverForm::Pdf},
      {"a line of the wrong shape", {"application/vnd.cups-raster"}, DriverForm::Pdf},
  };
  for (const Case& c : cases) EXPECT_EQ(spool::driverFormOfFilters(c.lines), c.form) << c.what;
}

}  // namespace
