#pragma once
// What the private CUPS server holds of a test's jobs: their attributes, and
// the documents its capture backend saved.
#include <cups/raster.h>

#include <string>
#include <vector>

namespace tw_test {

struct CupsJobFacts {
  int id = 0;
  std::string name;
  int state = 0;  // job-state: 7 canceled, 8 aborted, 9 completed
  int copies = 0;  // 0 when the job does not say
  std::string sides;
  std::string colourMode;
  std::string documentHandling;  // multiple-document-handling
  int dpi = 0;                   // printer-resolution, 0 when not asked
  std::string documentFormat;    // document-format-supplied: what the client sent
};

// Every job of the queue (finished ones too) of that name, oldest first.
std::vector<CupsJobFacts> cupsJobsNamed(const std::string& queue, const std::string& name);

// The document the capture backend saved for the job, waited for at most
// timeoutMs; empty when none came.
std::string capturedDocument(int jobId, int timeoutMs);

// A CUPS or PWG raster stream read back with libcups: each page's header and
// pixels, up to the first page that does not read whole.
struct RasterStreamPage {
  cups_page_header2_t header{};
  std::vector<unsigned char> pixels;
};
struct RasterStream {
  bool pwg = false;  // the first header names PwgRaster
  std::vector<RasterStreamPage> pages;
};
RasterStream readRasterStream(const std::string& bytes);

}  // namespace tw_test
