/*
 * Checks the device code derived from a node's public key and the clean-up of codes as people type
 * them. The module's own self-test runs against its embedded vectors; then one fixed public key
 * and a table of typed forms go through the two functions, which answer with an empty string for
 * input they refuse.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "identity/device_code.h"
#include "support/log_capture.h"

namespace {

std::string generatorPoint() {
  return QByteArray::fromBase64(
             "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=")
      .toStdString();
}

}  // namespace

TEST(DeviceCode, SelfTestWithEmbeddedFixture) {
  ASSERT_TRUE(QFile::exists(QStringLiteral(":/fixtures/device_code_vectors.json")));
  tw_test::LogCapture log;
  EXPECT_EQ(runDeviceCodeSelfTest(true), 0);
  // 3 point rules, the count rule, 2 per vector (4 vectors), 12 normalisation rules.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[DeviceCodeSelfTest] PASS "), 3 + 1 + 8 + 12);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[DeviceCodeSelfTest] FAILED: "), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[DeviceCodeSelfTest] PASS fixture vector TW-D65Y-MRYW-8J (derived TW-D65Y-MRYW-8J)"), 1);
}

TEST(DeviceCode, FromPub) {
  std::string g = generatorPoint();
  ASSERT_EQ(g.size(), 65u);
  EXPECT_EQ(deviceCodeFromPub(g), "TW-D65Y-MRYW-8J");
  // A key must be exactly 65 bytes and start with 0x04; one byte less, one more, or the tag 0x02
  // gives no code.
  EXPECT_EQ(deviceCodeFromPub(g.substr(0, 64)), "");
  EXPECT_EQ(deviceCodeFromPub(g + "x"), "");
  std::string t = g;
  t[0] = 0x02;
  EXPECT_EQ(deviceCodeFromPub(t), "");
  // Not checked for lying on the curve.
  EXPECT_EQ(deviceCodeFromPub("\x04" + std::string(64, '\x11')).size(), 15u);
}

TEST(DeviceCode, Normalisation) {
  const std::string c = "TW-D65Y-MRYW-8J";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TW-D65Y-MRYW-8J", c},
      {"tw-d65y-mryw-8j", c},
      {"d65ymryw8j", c},
      {"  TW D65Y MRYW 8J \t", c},
      {"tW-\tD65Y--MRYW-8J", c},
      {"TW-D65Y-MRYW-8O", "TW-D65Y-MRYW-80"},
      {"TW-D65Y-MRYW-8o", "TW-D65Y-MRYW-80"},
      {"TW-ilIL-MRYW-8J", "TW-1111-MRYW-8J"},
      {"TW-D65Y-MRYW-8U", ""},
      {"TW-D65Y-MRYW-8u", ""},
      {"TW-D65Y-MRYW-8*", ""},
      {"TW-D65Y-MRYW-8", ""},
      {"TW-D65Y-MRYW-8JK", ""},
      {"TWTWD65YMRYW", "TW-TWD6-5YMR-YW"},
      {"TWD65YMRYW", "TW-TWD6-5YMR-YW"},
      {"XXD65YMRYW8J", ""},
      {"", ""},
      {"TW-", ""},
      {"   ", ""},
      {std::string("TW-D65Y-MRYW-8") + '\0', ""},
      {"TW-D65Y-MRYW-8\xc3\xa9", ""},
      {std::string(32, '-') + "d65ymryw8j", c},
      {std::string(33, 'A'), ""},
      {std::string(40, '*'), ""},
      {std::string(32, 'A'), ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(normaliseDeviceCode(tc.first), tc.second) << '"' << tc.first << '"';
}
