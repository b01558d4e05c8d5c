/*
 * Runs a table of JSON values through jsonInt64: fractions are cut toward zero, finite values
 * outside the qint64 range become its nearest end, and infinity, NaN and non-numbers give 0.
 */
#include <gtest/gtest.h>

#include <QJsonValue>
#include <QString>

#include <climits>
#include <limits>

#include "jobs/json_number.h"

TEST(JsonNumber, Int64TruncatesClampsAndRefusesNonNumbers) {
  struct Case {
    QJsonValue in;
    qint64 out;
  } cases[] = {
      {QJsonValue(1718000000123.0), 1718000000123LL},
      {QJsonValue(2.9), 2},
      {QJsonValue(-2.9), -2},
      {QJsonValue(1e300), LLONG_MAX},
      {QJsonValue(-1e300), LLONG_MIN},
      {QJsonValue(9.2233720368547758e18), LLONG_MAX},
      {QJsonValue(std::numeric_limits<double>::infinity()), 0},
      {QJsonValue(std::numeric_limits<double>::quiet_NaN()), 0},
      {QJsonValue(QStringLiteral("12")), 0},
      {QJsonValue(true), 0},
      {QJsonValue(), 0},
  };
  // The input 9.2233720368547758e18 is 2^63, one above LLONG_MAX, so it has to clamp.
  for (const auto& c : cases) EXPECT_EQ(jsonInt64(c.in), c.out) << c.out;
}
