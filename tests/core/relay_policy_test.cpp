/*
 * Covers how the node treats what arrives over the relay: which frames and messages pass, how
 * refusals and drops are logged, how many messages a sender may put in, and which sender a message
 * is counted under. The policy functions are plain lookups checked by tables. The two limiters
 * take the time as an argument, so the tests step through seconds without waiting. The sender
 * lookup also depends on the process-wide E2EE instance, which the test sets up and tidies itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/e2ee.h"
#include "core/relay_policy.h"
#include "support/log_capture.h"

namespace {

// One type byte and four fixed bytes come before the payload, so the total is payload + 5:
// frame(0x23, 28) has 33 bytes.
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
  // The table pins both edges. An encrypted end of 5 + 28 = 33 bytes passes and one of 32 is
  // dropped. A plaintext header is refused with its five leading bytes present, but dropped with
  // two.
  for (const Case& c : cases) EXPECT_EQ(relayBinaryPolicy(c.frame), c.want) << c.what;
}

TEST(RelayPolicy, JsonUploadsAreRefusedAtTheHeaderOrWhenTheyCarryTheDocument) {
  // Running each type with and without a document shows that the flag changes the verdict for
  // NEW_JOB and PRINT_JOB_META and for none of the others here.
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
  // The window runs from the last line written: 9999 ms later is too early and is counted, and at
  // 10000 ms the next line goes out and reports that 1.
  EXPECT_FALSE(limiter.admit(true, t + 9999, &suppressed));
  // A drop in between is its own kind.
  EXPECT_TRUE(limiter.admit(false, t + 5000, &suppressed));
  EXPECT_EQ(suppressed, 0);
  EXPECT_FALSE(limiter.admit(false, t + 6000, &suppressed));
  EXPECT_TRUE(limiter.admit(true, t + 10000, &suppressed));
  EXPECT_EQ(suppressed, 1);
  EXPECT_TRUE(limiter.admit(false, t + 15000, &suppressed));
  EXPECT_EQ(suppressed, 1);
  // The count starts again with each line written. Nothing was held back after t + 10000, so this
  // one reports 0.
  EXPECT_TRUE(limiter.admit(true, t + 30000, &suppressed));
  EXPECT_EQ(suppressed, 0);

  tw_test::LogCapture log;
  logRelayPolicy(true, "refused something");
  // The text differs but the kind is the same, and the kind decides, so this second line is not
  // written.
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
  // The refusal at t + 1 was held back, and the drop at t + 2 neither used up nor added to its
  // count, so this line ends with 1 more.
  logRelayPolicy(limiter, t + 10000, true, "refused a third frame");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[SECURITY] refused a frame", "[SECURITY] dropped a frame",
                             "[SECURITY] refused a third frame (1 more like it since the last line)"}));
}

}  // namespace

namespace {

// A burst per sender, then one per gap; each sender counted apart, and the
// table of senders bounded without giving a forgotten one more than a burst.
TEST(SenderRate, ABurstPerSenderThenOnePerGap) {
  // A burst of 3, one more per 1000 ms, and at most 4 senders kept: ten tries at time 0 admit
  // three.
  SenderRate rate(3, 1000, 4);
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += rate.admit("a", 0);
  EXPECT_EQ(admitted, 3);
  EXPECT_TRUE(rate.admit("b", 0)) << "another sender has its own burst";
  EXPECT_FALSE(rate.admit("a", 999));
  EXPECT_TRUE(rate.admit("a", 1000));
  EXPECT_FALSE(rate.admit("a", 1000));
  // Past the bound, senders back at their full burst go first, then the one
  // nearest it; those still limited stay limited.
  for (const char* s : {"c", "d"}) EXPECT_TRUE(rate.admit(s, 1000));
  EXPECT_EQ(rate.sendersKept(), 4u);
  // At 1000, b is back at its full burst of 3, c and d have 2 left and a has none. The fifth
  // sender therefore pushes out b, which loses nothing by it, while a stays limited.
  EXPECT_TRUE(rate.admit("e", 1000));
  EXPECT_LE(rate.sendersKept(), 4u);
  EXPECT_FALSE(rate.admit("a", 1000)) << "the limited sender was kept";
  // Ten thousand one-time names must not make the table grow.
  for (int i = 0; i < 10000; ++i) rate.admit("fresh" + std::to_string(i), 5000 + i);
  EXPECT_LE(rate.sendersKept(), 4u);
}

TEST(InboxSender, TheRelaysTopLevelStampOrTheTransferOrTheService) {
  // The instance is shared by the process, so keys from other tests are cleared first; a leftover
  // one could change the verdict on an unknown transfer.
  E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max());
  // The id is the four bytes after the type byte, in hex. Frames with 0a 1b 2c 3d are thus counted
  // under this transfer, and one ending in 3e falls under plain "relay".
  E2EE::instance().installKeyForTest("0a1b2c3d", std::vector<unsigned char>(32, 7));
  struct Case {
    std::string text;
    std::vector<unsigned char> bytes;
    bool binary;
    std::string want;
  } cases[] = {
      {"{\"type\":\"E2EE_HELLO\",\"from\":\"peer9\"}", {}, false, "from peer9"},
      {" { \"from\" : \"peer9\" , \"type\":\"x\"}", {}, false, "from peer9"},
      // Nested, or inside a string, it is the phone's own text.
      {"{\"x\":{\"from\":\"peer7\"},\"from\":\"peer9\"}", {}, false, "from peer9"},
      {"{\"x\":[\"from\",{\"from\":\"peer7\"}],\"from\":\"peer9\"}", {}, false, "from peer9"},
      {"{\"note\":\"\\\"from\\\":\\\"peer7\\\"\",\"from\":\"peer9\"}", {}, false, "from peer9"},
      {"{\"x\":{\"from\":\"peer7\"}}", {}, false, ""},
      {"{\"from\":7}", {}, false, ""},
      {"{\"type\":\"USER_VISITED\"}", {}, false, ""},
      {"pong", {}, false, ""},
      {"{\"from\":\"unterminated", {}, false, "from unterminated"},
      {"{\"from\":\"" + std::string(1 << 20, 'h') + "\"}", {}, false, "from " + std::string(160, 'h')},
      {"", {0x22, 0x0a, 0x1b, 0x2c, 0x3d, 1, 2}, true, "relay 0a1b2c3d"},
      // Frames of made-up transfers share one share.
      {"", {0x22, 0x0a, 0x1b, 0x2c, 0x3e, 1, 2}, true, "relay"},
      {"", {0x22, 0x0a}, true, "relay"},
  };
  for (const Case& c : cases) EXPECT_EQ(inboxSenderOf(c.text, c.bytes, c.binary), c.want) << c.text;
  // Takes the key out again so that later tests do not find this transfer.
  E2EE::instance().forget("0a1b2c3d");
}

}  // namespace
