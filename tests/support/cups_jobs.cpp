/*
 * Queries the CUPS server for a queue's jobs over IPP, fetches the file saved for one job, and
 * decodes raster bytes into pages. The steps chain: the id in a job's facts names the saved file,
 * and that file's bytes can go to the raster reader. Nothing is kept between calls, and a failure
 * shows as an empty or shorter result, not as an error.
 */
#include "support/cups_jobs.h"

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/private_cups.h"
#include "support/test_support.h"

namespace tw_test {

namespace {

// An attribute whose value is not a string makes ippGetString return null, which must not reach
// std::string, so it becomes an empty string.
std::string keyword(ipp_t* resp, ipp_attribute_t* a) {
  (void)resp;
  const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
  return s ? s : std::string();
}

}  // namespace

std::vector<CupsJobFacts> cupsJobsNamed(const std::string& queue, const std::string& name) {
  std::vector<CupsJobFacts> out;
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  static const char* const attrs[] = {"job-id", "job-name", "job-state", "copies", "sides", "print-color-mode",
                                      "multiple-document-handling", "printer-resolution",
                                      "document-format-supplied"};
  // The 9 is the length of attrs and must change with it: too small drops names from the request,
  // too large reads past the array.
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 9, nullptr, attrs);
  // cupsDoRequest frees the request itself, so just the response is deleted below.
  ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
  if (resp) {
    CupsJobFacts job;
    bool inJob = false;
    // The response is one flat run of attributes with a nameless separator between groups, so a
    // job is complete only at a separator or at the end. The name is compared here because it may
    // arrive after the job's other attributes.
    auto flush = [&] {
      if (inJob && job.name == name) out.push_back(job);
      job = CupsJobFacts();
      inJob = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
      if (!ippGetName(a)) {
        flush();
        continue;
      }
      if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
      inJob = true;
      const std::string n = ippGetName(a);
      if (n == "job-id") job.id = ippGetInteger(a, 0);
      else if (n == "job-name") job.name = keyword(resp, a);
      else if (n == "job-state") job.state = ippGetInteger(a, 0);
      else if (n == "copies") job.copies = ippGetInteger(a, 0);
      else if (n == "sides") job.sides = keyword(resp, a);
      else if (n == "print-color-mode") job.colourMode = keyword(resp, a);
      else if (n == "multiple-document-handling") job.documentHandling = keyword(resp, a);
      else if (n == "document-format-supplied") job.documentFormat = keyword(resp, a);
      else if (n == "printer-resolution") {
        int y = 0;
        ipp_res_t units;
        ippGetResolution(a, 0, &y, &units);
        job.dpi = y;
      }
    }
    flush();
    ippDelete(resp);
  }
  return out;
}

std::string capturedDocument(int jobId, int timeoutMs) {
  const std::string path = privateCupsDir() + "/simfault/job-" + std::to_string(jobId) + ".bin";
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string bytes = readFile(path);
    if (!bytes.empty()) return bytes;
    // The file is tried before the clock is checked, so a timeout of 0 still gets one read.
    if (std::chrono::steady_clock::now() > until) return std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RasterStream readRasterStream(const std::string& bytes) {
  RasterStream out;
  // The name follows the four bytes of the sync word. The size is tested first because compare
  // throws when its start lies past the end.
  out.pwg = bytes.size() > 13 && bytes.compare(4, 9, "PwgRaster") == 0;
  struct Cursor {
    const std::string* bytes;
    std::size_t at = 0;
  } cursor{&bytes};
  // Without captures the lambda converts to the plain function pointer libcups takes, and its
  // state travels through ctx. Once the bytes are used up it returns 0, which ends the stream.
  auto read = [](void* ctx, unsigned char* buf, size_t len) -> ssize_t {
    Cursor* c = static_cast<Cursor*>(ctx);
    const std::size_t n = std::min(len, c->bytes->size() - c->at);
    std::memcpy(buf, c->bytes->data() + c->at, n);
    c->at += n;
    return ssize_t(n);
  };
  cups_raster_t* r = cupsRasterOpenIO(read, &cursor, CUPS_RASTER_READ);
  if (!r) return out;
  RasterStreamPage page;
  while (cupsRasterReadHeader2(r, &page.header)) {
    // Widened before multiplying, so that a large page does not overflow 32 bits. 100 bytes a line
    // and 50 lines give 5000 bytes.
    page.pixels.resize(std::size_t(page.header.cupsBytesPerLine) * page.header.cupsHeight);
    if (cupsRasterReadPixels(r, page.pixels.data(), unsigned(page.pixels.size())) != page.pixels.size()) break;
    out.pages.push_back(std::move(page));
    page = RasterStreamPage();
  }
  cupsRasterClose(r);
  return out;
}

}  // namespace tw_test
