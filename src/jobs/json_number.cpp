/*
 * Turns JSON doubles into integers, checking finiteness and range before each cast, because
 * casting an out-of-range double is undefined behaviour.
 */
#include "jobs/json_number.h"

#include <climits>
#include <cmath>

qint64 jsonInt64(const QJsonValue& v) {
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  if (!std::isfinite(d)) return 0;
  // This literal is 2^63, one past LLONG_MAX, hence >= and not >.
  if (d >= 9.2233720368547758e18) return LLONG_MAX;
  if (d <= -9.2233720368547758e18) return LLONG_MIN;
  return static_cast<qint64>(d);
}

bool jsonWholeInt(const QJsonValue& v, int* out) {
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  if (!std::isfinite(d) || d != std::trunc(d) || d < double(INT_MIN) || d > double(INT_MAX)) return false;
  *out = static_cast<int>(d);
  return true;
}
