#pragma once

// "--print-selftest": runs every built-in self-test in its fixed order and
// returns the total of failed rules.
int runAllSelfTests();
