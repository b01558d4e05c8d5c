#pragma once
// A finished job's journal line, numbered n, as the journal benchmarks write it.
#include <string>

#include "core/printer_node_app.h"
#include "core/report_journal.h"

namespace tw_bench {

inline std::string reportLine(int n) {
  PrinterNodeApp::JobReport r;
  r.token = "#TRK-" + std::to_string(n);
  r.pages = 3;
  r.copies = 2;
  r.durationMs = 4200;
  return jobReportLine(r, "relay");
}

}  // namespace tw_bench
