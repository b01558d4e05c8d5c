#pragma once
// A UTF-8 literal as a QString, for the many tests that compare Qt text.
#include <QString>

namespace tw_test {

inline QString S(const char* s) { return QString::fromUtf8(s); }

}  // namespace tw_test
