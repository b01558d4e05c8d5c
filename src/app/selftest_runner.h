#pragma once
#include <string>
#include <vector>

// "--print-selftest": runs every built-in self-test in its fixed order and
// returns the total of failed rules.
int runAllSelfTests();

// The names of the full run, in its order.
std::vector<std::string> selfTestNames();
