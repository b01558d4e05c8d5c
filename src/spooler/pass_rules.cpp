/*
 * Turns raw spooler readings into what the pass tracker decides on: one mask of printer states, a
 * time budget, the time charged against it, and whether a stall is a bare error. The functions
 * keep no state between calls, but the caller must compare the elapsed time with the same budget
 * it passed in, since that budget caps the credit.
 */
#include "spooler/pass_rules.h"

#include <algorithm>
#include <cstdio>

#include "jobs/print_speed_rules.h"
#include "platform/print_spooler_cups.h"
#include "spooler/spool_watch.h"

using namespace spool;

uint32_t printerStateBits(uint32_t status, uint32_t attributes) {
  struct Source {
    uint32_t status;
    uint32_t bit;
  };
  static const Source sources[] = {
      {PRINTER_STATUS_PAPER_JAM, kPrnJam},
      {PRINTER_STATUS_PAPER_OUT, kPrnPaperOut},
      {PRINTER_STATUS_DOOR_OPEN, kPrnDoor},
      {PRINTER_STATUS_USER_INTERVENTION, kPrnIntervention},
      {PRINTER_STATUS_NO_TONER, kPrnNoToner},
      {PRINTER_STATUS_ERROR, kPrnError},
      {PRINTER_STATUS_PAUSED, kPrnPaused},
      {PRINTER_STATUS_OFFLINE, kPrnOffline},
      {PRINTER_STATUS_NOT_AVAILABLE, kPrnNotAvailable},
      {PRINTER_STATUS_BUSY | PRINTER_STATUS_PRINTING | PRINTER_STATUS_PROCESSING | PRINTER_STATUS_WARMING_UP, kPrnBusy},
  };
  uint32_t bits = 0;
  for (const Source& s : sources) {
    if (status & s.status) bits |= s.bit;
  }
  // A stopped queue reads as work-offline.
  if (attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) bits |= kPrnOffline;
  return bits;
}

int64_t spoolerPrintingBudgetMs(int32_t pages, int32_t copies, double msPerSheet) {
  // Multiplied in 64 bits so that huge counts cannot overflow before the cap, which also keeps the
  // cast to int in range.
  const int64_t sheets = std::min<int64_t>(int64_t{std::max(1, pages)} * std::max(1, copies), 1000000);
  return printingBudgetMs(static_cast<int>(sheets), msPerSheet);
}

int64_t spoolerPrintingElapsedMs(int64_t sinceStartMs, int64_t stalledMs, int64_t spoolingMs, int64_t budgetMs) {
  // With a budget of 60000, 200000 ms since the start, 30000 stalled and 90000 spooling, the
  // credit is 60000 and 110000 ms count.
  const int64_t spoolingCredit = (budgetMs > 0 && spoolingMs > 0) ? std::min(budgetMs, spoolingMs) : 0;
  return sinceStartMs - std::max<int64_t>(stalledMs, 0) - spoolingCredit;
}

bool isGenericWedge(const std::string& jobText, const std::string& printerText) {
  // Matching is case-sensitive: the capitals are job words, the lower-case ones printer texts, so
  // "ERROR" beside "out of toner" is no wedge.
  static const char* const actionable[] = {"paper",  "toner",         "jam",       "door",
                                           "paused", "offline",       "not available", "PAPER_OUT",
                                           "OFFLINE", "NEEDS_ATTENTION", "PAUSED"};
  for (const char* word : actionable) {
    if (jobText.find(word) != std::string::npos || printerText.find(word) != std::string::npos) return false;
  }
  return jobText == "ERROR" || printerText.find("error") != std::string::npos;
}

std::string statusHex(uint32_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(status));
  return buf;
}

std::string bytesText(int64_t count) { return count < 0 ? std::string("unknown") : std::to_string(count); }
