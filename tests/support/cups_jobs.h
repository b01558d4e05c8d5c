#pragma once
// What the private CUPS server holds of a test's jobs: their attributes, and
// the documents its capture backend saved.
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

}  // namespace tw_test
