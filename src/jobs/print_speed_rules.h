#pragma once
// Render resolution under a speed cap, and how long one print job may stay in
// the spool queue before it is judged stuck. Pure.
#include <cstdint>
#include <vector>

// The resolution to render at: the largest supported value not above the cap,
// else the driver's own resolution.
int chooseRenderDpi(int driverDpi, const std::vector<int>& supportedDpi, int capDpi);

// Milliseconds a job of `sheets` sheets may take; msPerSheet <= 0 when no
// speed was learned for the printer.
std::int64_t printingBudgetMs(int sheets, double msPerSheet);

// 300, 600 and 1200 unchanged, anything else 600.
int piGsDpi(int dpi);

// Returns the number of failed rules; writes only failures, to stderr.
int runPrintSpeedRulesSelfTest();
