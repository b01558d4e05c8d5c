// The printer state bits, the printing budget and deadline, the generic-error
// wedge and the texts of the tracker's lines.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/print_spooler_cups.h"
#include "spooler/pass_rules.h"
#include "spooler/spool_watch.h"

namespace {

using namespace spool;

// Checks the tracker's decision rules with plain values, without a queue or a clock, so edge cases
// can be listed as table rows. Printer flags are folded into a small set of reason bits, and
// status words decide whether a job is wedged on a generic error. The budget and elapsed-time
// functions work as a pair: a pass is late once its elapsed time, less stalls and spooling credit,
// exceeds the budget computed for its sheets.
TEST(PassRules, PrinterStateBits) {
  struct Row {
    uint32_t status, attributes, bits;
  };
  // Several flags can share one reason: the four activity flags all give kPrnBusy, and offline
  // comes from a status or an attribute. Low toner or a full output bin gives none. With every
  // input bit set the result is 0x3ff, the ten reasons and nothing above them.
  const Row rows[] = {
      {0, 0, 0},
      {0, PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST | PRINTER_ATTRIBUTE_LOCAL, 0},
      {PRINTER_STATUS_PAPER_JAM, 0, kPrnJam},
      {PRINTER_STATUS_PAPER_OUT, 0, kPrnPaperOut},
      {PRINTER_STATUS_DOOR_OPEN, 0, kPrnDoor},
      {PRINTER_STATUS_USER_INTERVENTION, 0, kPrnIntervention},
      {PRINTER_STATUS_NO_TONER, 0, kPrnNoToner},
      {PRINTER_STATUS_ERROR, 0, kPrnError},
      {PRINTER_STATUS_PAUSED, 0, kPrnPaused},
      {PRINTER_STATUS_OFFLINE, 0, kPrnOffline},
      {0, PRINTER_ATTRIBUTE_WORK_OFFLINE, kPrnOffline},  // a stopped queue
      {PRINTER_STATUS_NOT_AVAILABLE, 0, kPrnNotAvailable},
      {PRINTER_STATUS_BUSY, 0, kPrnBusy},
      {PRINTER_STATUS_PRINTING, 0, kPrnBusy},
      {PRINTER_STATUS_PROCESSING, 0, kPrnBusy},
      {PRINTER_STATUS_WARMING_UP, 0, kPrnBusy},
      {PRINTER_STATUS_PRINTING | PRINTER_STATUS_PROCESSING | PRINTER_STATUS_BUSY, 0, kPrnBusy},
      {PRINTER_STATUS_PRINTING | PRINTER_STATUS_PAPER_OUT, 0, kPrnBusy | kPrnPaperOut},
      {PRINTER_STATUS_TONER_LOW | PRINTER_STATUS_PAPER_PROBLEM | PRINTER_STATUS_POWER_SAVE |
           PRINTER_STATUS_OUTPUT_BIN_FULL | PRINTER_STATUS_MANUAL_FEED | PRINTER_STATUS_OUT_OF_MEMORY,
       0, 0},
      {0xffffffffu, 0xffffffffu, 0x3ff},
  };
  for (const Row& r : rows) EXPECT_EQ(printerStateBits(r.status, r.attributes), r.bits) << std::hex << r.status;
}

TEST(PassRules, BudgetAndDeadline) {
  const int64_t budget = spoolerPrintingBudgetMs(20, 1, 0);
  EXPECT_EQ(budget, 600000);
  // Pages times copies make the sheets, so 5 x 4 equals 20 x 1. Below, a negative copy count acts
  // as one copy, and a negative or NaN third argument as 0.
  EXPECT_EQ(spoolerPrintingBudgetMs(5, 4, 0), budget);
  EXPECT_EQ(spoolerPrintingBudgetMs(20, -2, 0), budget);
  EXPECT_EQ(spoolerPrintingBudgetMs(20, 1, -5), budget);
  EXPECT_EQ(spoolerPrintingBudgetMs(20, 1, std::nan("")), budget);
  EXPECT_EQ(spoolerPrintingBudgetMs(0, 1, 0), spoolerPrintingBudgetMs(1, 1, 0));
  // Sheets are counted in 64 bits: huge page and copy counts do not wrap.
  EXPECT_EQ(spoolerPrintingBudgetMs(2000000000, 2000000000, 0), spoolerPrintingBudgetMs(1000000, 1, 0));
  // The equality above shows that the budget stops growing at a million sheets or sooner; this
  // shows that the capped value has not wrapped negative.
  EXPECT_GT(spoolerPrintingBudgetMs(1000000, 1, 0), 0);

  struct Row {
    int64_t sinceStart, stalled, spooling;
    bool past;
  };
  // Elapsed is the time since the start, less the stalled time, less the spooling time up to one
  // budget. For 1300000 ms the credit is cut to 600000, leaving 700000, which is late; 1200000
  // leaves exactly 600000, which is not.
  const Row rows[] = {
      {700000, 0, 200000, false},
      {700000, 0, 0, true},
      {700000, 150000, 0, false},
      {1300000, 0, 1000000000, true},  // the spooling credit is capped at one budget
      {1200000, 0, 1000000000, false},
      {600000, 0, 0, false},  // exceeding, not reaching, gives up
      {600001, 0, 0, true},
      {700000, -50000, 0, true},  // a negative stalled time counts as none
  };
  for (const Row& r : rows) {
    EXPECT_EQ(spoolerPrintingElapsedMs(r.sinceStart, r.stalled, r.spooling, budget) > budget, r.past)
        << r.sinceStart << " " << r.stalled << " " << r.spooling;
  }
  EXPECT_EQ(spoolerPrintingElapsedMs(700000, 0, 200000, 0), 700000) << "no credit without a budget";
}

TEST(PassRules, GenericWedge) {
  struct Row {
    const char* job;
    const char* printer;
    bool wedge;
  };
  // A wedge leads the tracker to delete the job or purge the queue, so a condition a person can
  // clear, such as paper out or an open door, must rule it out. PRINTING counts just when the
  // printer itself reports an error.
  const Row rows[] = {
      {"ERROR", "", true},
      {"ERROR", "reporting an error", true},
      {"PRINTING", "reporting an error", true},
      {"ERROR", "out of paper", false},
      {"ERROR", "paper jam", false},
      {"ERROR", "out of toner", false},
      {"ERROR", "door open", false},
      {"ERROR", "paused", false},
      {"ERROR", "offline", false},
      {"ERROR", "not available", false},
      {"PAPER_OUT", "reporting an error", false},
      {"OFFLINE", "", false},
      {"NEEDS_ATTENTION", "reporting an error", false},
      {"PAUSED", "reporting an error", false},
      {"PRINTING", "", false},
      {"PRINTING", "needs attention", false},
  };
  for (const Row& r : rows) EXPECT_EQ(isGenericWedge(r.job, r.printer), r.wedge) << r.job << " / " << r.printer;
}

TEST(PassRules, LineTexts) {
  // Eight upper-case digits, padded with zeros, so statuses line up in the log.
  EXPECT_EQ(statusHex(0), "00000000");
  EXPECT_EQ(statusHex(0x2010), "00002010");
  EXPECT_EQ(statusHex(0xdeadbeef), "DEADBEEF");
  EXPECT_EQ(bytesText(-1), "unknown");
  EXPECT_EQ(bytesText(-99), "unknown");
  // Zero is a real reading, that the device took nothing, and must stay distinct from the negative
  // values meaning unknown.
  EXPECT_EQ(bytesText(0), "0");
  EXPECT_EQ(bytesText(4096), "4096");
  EXPECT_EQ(bytesText(5000000000LL), "5000000000");
}

}  // namespace
