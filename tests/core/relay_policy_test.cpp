#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/relay_policy.h"
#include "support/log_capture.h"

namespace {

std::vector<unsigned char> frame(unsigned char type, std::size_t payload) {
  std::vector<unsigned char> f{type, 0x0a, 0x1b, 0x2c, 0x3d};
  f.resize(5 + payload, 0x42);
  return f;
}

TEST(RelayPolicy, BinaryFramesPassOnlyWhenEncryptedAndLongEnough) {
  struct Case {
    std::vector<unsigned char> frame;
    RelayVerdict want;
    const char* what;
  } cases[] = {
      {frame(0x11, 20), RelayVerdict::Refuse, "plaintext header"},
      {frame(0x11, 0), RelayVerdict::Refuse, "plaintext header of 5 bytes"},
      {{0x11, 0x0a}, RelayVerdict::Drop, "two-byte plaintext header"},
      {frame(0x12, 36), RelayVerdict::Drop, "plaintext chunk"},
      {frame(0x13, 36), RelayVerdict::Drop, "plaintext end"},
      {frame(0x21, 36), RelayVerdict::Pass, "encrypted header"},
      {frame(0x22, 36), RelayVerdict::Pass, "encrypted chunk"},
      {frame(0x23, 28), RelayVerdict::Pass, "encrypted end of 33 bytes"},
      {frame(0x23, 27), RelayVerdict::Drop, "encrypted end of 32 bytes"},
      {frame(0x21, 10), RelayVerdict::Drop, "short encrypted header"},
      {{0x01, 'h', 'i'}, RelayVerdict::Drop, "id-less data-channel frame"},
      {frame(0x7f, 40), RelayVerdict::Drop, "unknown type"},
      {{}, RelayVerdict::Drop, "empty frame"},
  };
  for (const Case& c : cases) EXPECT_EQ(relayBinaryPolicy(c.frame), c.want) << c.what;
}

TEST(RelayPolicy, JsonUploadsAreRefusedAtTheHeaderOrWhenTheyCarryTheDocument) {
  for (bool doc : {false, true}) {
    EXPECT_EQ(relayJsonPolicy("FILE_HEADER", doc), RelayVerdict::Refuse);
    EXPECT_EQ(relayJsonPolicy("FILE_CHUNK", doc), RelayVerdict::Drop);
    EXPECT_EQ(relayJsonPolicy("FILE_END", doc), RelayVerdict::Drop);
    EXPECT_EQ(relayJsonPolicy("NEW_JOB", doc), doc ? RelayVerdict::Refuse : RelayVerdict::Pass);
    EXPECT_EQ(relayJsonPolicy("PRINT_JOB_META", doc), doc ? RelayVerdict::Refuse : RelayVerdict::Pass);
    EXPECT_EQ(relayJsonPolicy("file_header", doc), RelayVerdict::Pass);  // exact, case-sensitive
    EXPECT_EQ(relayJsonPolicy("USER_VISITED", doc), RelayVerdict::Pass);
  }
}

TEST(RelayPolicy, EachKindWritesOneLinePerTenSecondsAndCountsTheRest) {
  RelayLogLimiter limiter;
  const std::int64_t t = 5000000;
  std::int64_t suppressed = -1;
  EXPECT_TRUE(limiter.admit(true, t, &suppressed));
  EXPECT_EQ(suppressed, 0);
  EXPECT_FALSE(limiter.admit(true, t + 9999, &suppressed));
  // A drop in between is its own kind.
  EXPECT_TRUE(limiter.admit(false, t + 5000, &suppressed));
  EXPECT_EQ(suppressed, 0);
  EXPECT_FALSE(limiter.admit(false, t + 6000, &suppressed));
  EXPECT_TRUE(limiter.admit(true, t + 10000, &suppressed));
  EXPECT_EQ(suppressed, 1);
  EXPECT_TRUE(limiter.admit(false, t + 15000, &suppressed));
  EXPECT_EQ(suppressed, 1);
  EXPECT_TRUE(limiter.admit(true, t + 30000, &suppressed));
  EXPECT_EQ(suppressed, 0);

  tw_test::LogCapture log;
  logRelayPolicy(true, "refused something");
  logRelayPolicy(true, "refused something else");
  EXPECT_EQ(log.countExact(Logger::WARN, "[SECURITY] refused something"), 1);
  EXPECT_EQ(log.size(), 1);
}

TEST(RelayPolicy, TheNextLineOfAKindCountsWhatWasNotWritten) {
  RelayLogLimiter limiter;
  const std::int64_t t = 7000000;
  tw_test::LogCapture log;
  logRelayPolicy(limiter, t, true, "refused a frame");
  logRelayPolicy(limiter, t + 1, true, "refused another frame");
  logRelayPolicy(limiter, t + 2, false, "dropped a frame");
  logRelayPolicy(limiter, t + 10000, true, "refused a third frame");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[SECURITY] refused a frame", "[SECURITY] dropped a frame",
                             "[SECURITY] refused a third frame (1 more like it since the last line)"}));
}

}  // namespace
