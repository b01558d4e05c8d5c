#pragma once
// What every part of the window's free-reprint flow shares outside the window
// class.
#include <QtGlobal>

// Files the usage event of the outlet's answer to a request ("reprint_approve",
// "reprint_decline", "reprint_timeout"); the wait is given only when the
// request's hold time is known (heldAtMs above 0). Never kept for later.
void reportReprintDecision(const char* choice, qint64 heldAtMs, qint64 nowMs);
