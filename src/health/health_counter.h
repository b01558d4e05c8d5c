#pragma once
#include <cstdint>

// One named counter of the health line.
struct HealthCounter {
  const char* name = "";     // static text
  std::int64_t value = 0;
  bool bytes = false;        // the value is a byte count
};
