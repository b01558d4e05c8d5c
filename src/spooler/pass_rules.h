#pragma once
// The pure rules of following one pass of a job in the spool queue: the
// printer state bits, the printing budget and how much of the time counts
// against it, the generic-error wedge, and the texts of the tracker's lines.
#include <cstdint>
#include <string>

// The printer state bits word (kPrn*) of a printer's status and attribute bits.
// Busy states give kPrnBusy alone; an idle healthy printer gives 0.
uint32_t printerStateBits(uint32_t status, uint32_t attributes);

// Milliseconds a pass may print: the budget of min(max(1, pages) x copies,
// 1000000) sheets at the learned speed (copies below 1 count as 1; a speed of
// 0 or less, or not a number, means nothing was learned).
int64_t spoolerPrintingBudgetMs(int32_t pages, int32_t copies, double msPerSheet);

// The time that counts against the budget: the time since the start less the
// stalled time and less the spooling time, the credit for spooling capped at
// one budget (so a renderer that never finishes still meets a deadline).
int64_t spoolerPrintingElapsedMs(int64_t sinceStartMs, int64_t stalledMs, int64_t spoolingMs, int64_t budgetMs);

// A stall nobody can clear by hand: neither text names anything a person could
// fix, and the job reports "ERROR" or the printer text an error.
bool isGenericWedge(const std::string& jobText, const std::string& printerText);

// Eight upper-case hexadecimal digits.
std::string statusHex(uint32_t status);
// The decimal count, or "unknown" below 0.
std::string bytesText(int64_t count);
