/*
 * Checks the key agreement and decryption that protect documents crossing the relay. A phone's
 * hello carries a transfer id and a public key; the node answers with its own public key and keeps
 * a session under that id, which later opens the frames the phone seals. The session table belongs
 * to one shared instance, so tests that use it clear it first; leftovers from one would change the
 * counts of another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/e2ee.h"
#include "foundation/base64.h"
#include "foundation/hex.h"
#include "identity/node_identity_key.h"
#include "support/log_capture.h"
#include "support/relay_phone.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kAuthWarn[] =
    "[E2EE] frame failed authentication for transfer 0a1b2c3d — discarded (wrong key, or the frame was altered in "
    "transit)";

// The bound is the largest time value, so sessions created before it go, whatever their age.
void clearTable() { E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max()); }

// A valid phone point from the identity key generator.
std::string freshPoint() {
  std::string key;
  EXPECT_TRUE(IdentityKey::generate(key));
  return IdentityKey::publicB64(key);
}

TEST(E2ee, LabelIsTheEighteenSharedBytes) {
  const std::string label(kRelayKeyLabel);
  EXPECT_EQ(label.size(), 18u);
  EXPECT_EQ(label, "tarnwick-rlye2e-v1");
  // The phone reads the same bytes from the header.
  tw_test::RelayPhone phone;
  EXPECT_EQ(phone.labelHex(), lowerHex(reinterpret_cast<const unsigned char*>(label.data()), label.size()));
}

TEST(E2ee, PythonPhoneAgreesTheKeyAndTamperingIsRefused) {
  clearTable();
  tw_test::RelayPhone phone;
  const std::string phonePub = phone.hello();
  tw_test::LogCapture log;
  const std::string nodePub = E2EE::instance().handleHello("0a1b2c3d", phonePub);
  // 65 key bytes make 22 base64 groups, the last one padded, so 22 * 4 = 88 characters.
  ASSERT_EQ(nodePub.size(), 88u);
  EXPECT_EQ(log.countExact(Logger::INFO,
                           "[E2EE] key agreed for transfer 0a1b2c3d — this document will cross the relay encrypted"),
            1);

  const std::string plain = "{\"token\":\"#TRK-1\",\"fileName\":\"a.pdf\"}";
  Bytes frame = phone.seal(nodePub, plain);
  Bytes out;
  ASSERT_TRUE(E2EE::instance().decrypt("0a1b2c3d", frame, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);

  // Each of nonce, ciphertext and tag is covered; the session stays.
  for (std::size_t at : {std::size_t{0}, std::size_t{13}, frame.size() - 1}) {
    Bytes bad = frame;
    bad[at] ^= 0x01;
    const int before = log.countExact(Logger::WARN, kAuthWarn);
    EXPECT_FALSE(E2EE::instance().decrypt("0a1b2c3d", bad, out)) << at;
    // On the first round out still held the plaintext of the good frame, so this shows that a
    // failed call empties it.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.countExact(Logger::WARN, kAuthWarn), before + 1);
    // If a bad frame ended the session, good frames arriving after it could no longer be opened.
    EXPECT_TRUE(E2EE::instance().hasKey("0a1b2c3d"));
  }

  // Too short, or no session: false and silent.
  const int lines = log.size();
  EXPECT_FALSE(E2EE::instance().decrypt("0a1b2c3d", Bytes(27, 0), out));
  EXPECT_FALSE(E2EE::instance().decrypt("0e0e0e0e", frame, out));
  EXPECT_EQ(log.size(), lines);

  // Re-keying replaces the key: the old phone's frames no longer open.
  ASSERT_FALSE(E2EE::instance().handleHello("0a1b2c3d", freshPoint()).empty());
  // The frame is unaltered and opened before; it fails now only because the id has a new key.
  EXPECT_FALSE(E2EE::instance().decrypt("0a1b2c3d", frame, out));
  clearTable();
}

TEST(E2ee, PhoneKeysAndIdsThatAreRefused) {
  clearTable();
  const std::string good = freshPoint();
  Bytes raw;
  ASSERT_TRUE(base64::decodeStrict(good, raw));
  Bytes offCurve = raw;
  // Flips one bit in the last byte: the key keeps its 65 bytes, so the length check passes and it
  // must be refused as a point.
  offCurve[64] ^= 0x01;
  // A null warn means that only the outcome is checked. Line breaks inside the base64 are skipped,
  // but decoding ends at a space: the 40 characters before it give 40 / 4 * 3 = 30 bytes, the
  // number in the expected warning.
  struct Case {
    const char* what;
    std::string id, key;
    bool agreed;
    const char* warn;
  } cases[] = {
      {"good", "0a1b2c3d", good, true, nullptr},
      {"blanks skipped", "0a1b2c3d", good.substr(0, 40) + "\r\n" + good.substr(40), true, nullptr},
      {"a space is foreign", "0a1b2c3d", good.substr(0, 40) + " " + good.substr(40), false,
       "[E2EE] rejected handshake for 0a1b2c3d: public key is 30 bytes, expected 65"},
      {"64 bytes", "0a1b2c3d", base64::encode(raw.data(), 64), false,
       "[E2EE] rejected handshake for 0a1b2c3d: public key is 64 bytes, expected 65"},
      {"not on the curve", "0a1b2c3d", base64::encode(offCurve.data(), offCurve.size()), false, nullptr},
      {"upper case id", "0A1B2C3D", good, false,
       "[E2EE] rejected handshake: transferId is not 8 lowercase hex characters"},
      {"short id", "0a1b2c3", good, false, "[E2EE] rejected handshake: transferId is not 8 lowercase hex characters"},
      {"path id", "../../x", good, false, "[E2EE] rejected handshake: transferId is not 8 lowercase hex characters"},
  };
  for (const Case& c : cases) {
    clearTable();
    tw_test::LogCapture log;
    const std::string pub = E2EE::instance().handleHello(c.id, c.key);
    EXPECT_EQ(!pub.empty(), c.agreed) << c.what;
    EXPECT_EQ(E2EE::instance().keyCount(), c.agreed ? 1u : 0u) << c.what;
    if (c.warn) {
      EXPECT_EQ(log.countExact(Logger::WARN, c.warn), 1) << c.what;
    }
  }
  clearTable();
}

TEST(E2ee, ThirtyTwoSessionsAtMostWhileOneOfThemMayReKey) {
  clearTable();
  const std::string pub = freshPoint();
  // Ids run from 00000000 to 0000001f, and the buffer holds 8 digits and the closing null.
  for (int i = 0; i < 32; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08x", i);
    ASSERT_FALSE(E2EE::instance().handleHello(id, pub).empty()) << id;
  }
  tw_test::LogCapture log;
  EXPECT_TRUE(E2EE::instance().handleHello("000000ff", pub).empty());
  EXPECT_EQ(log.countExact(Logger::WARN, "[E2EE] refused a handshake: 32 relay sessions already open (limit 32)"), 1);
  // 0000001f is the last of the 32, so this replaces a key instead of adding a session and is
  // allowed at the limit.
  EXPECT_FALSE(E2EE::instance().handleHello("0000001f", pub).empty());
  EXPECT_EQ(E2EE::instance().keyCount(), 32u);
  EXPECT_FALSE(E2EE::instance().hasKey("000000ff"));
  clearTable();
  EXPECT_EQ(E2EE::instance().keyCount(), 0u);
}

TEST(E2ee, IdleAndCreationBoundaries) {
  clearTable();
  const std::string pub = freshPoint();
  ASSERT_FALSE(E2EE::instance().handleHello("00000001", pub).empty());
  ASSERT_FALSE(E2EE::instance().handleHello("00000002", pub).empty());
  // The numbers are creation time and last use. At 100000 with a limit of 60000, the first session
  // has been idle for exactly 60000 and stays, while the second, idle for 60001, goes.
  ASSERT_TRUE(E2EE::instance().setTimesForTest("00000001", 1000, 40000));
  ASSERT_TRUE(E2EE::instance().setTimesForTest("00000002", 2000, 39999));
  EXPECT_EQ(E2EE::instance().expireIdle(100000, 60000), std::vector<std::string>{"00000002"});
  EXPECT_TRUE(E2EE::instance().hasKey("00000001"));
  // Created strictly before: a session made at the connect time stays.
  EXPECT_TRUE(E2EE::instance().forgetCreatedBefore(1000).empty());
  EXPECT_EQ(E2EE::instance().forgetCreatedBefore(1001), std::vector<std::string>{"00000001"});
  EXPECT_EQ(E2EE::instance().keyCount(), 0u);
}

}  // namespace
