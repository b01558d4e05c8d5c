#include <gtest/gtest.h>

#include <QByteArray>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "identity/device_code.h"
#include "identity/node_identity_key.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

const char kTestKey[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const std::string kOrderN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

std::string script() { return std::string(TW_SOURCE_DIR) + "/tests/data/identity_vectors.py"; }

// The independent tool (Python cryptography); tests that need it skip
// without it.
bool haveReference() {
  static int have = -1;
  if (have < 0) {
    tw_test::RunResult r =
        tw_test::runProgram("/usr/bin/env", {"python3", "-c", "import cryptography.hazmat.primitives.asymmetric.ec"});
    have = r.exitCode == 0 ? 1 : 0;
  }
  return have == 1;
}

tw_test::RunResult reference(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"python3", script()};
  a.insert(a.end(), args.begin(), args.end());
  return tw_test::runProgram("/usr/bin/env", a);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string b64(const IdentityKey::Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())).toBase64().toStdString();
}

}  // namespace

TEST(IdentityKey, SelfTestHoldsAllTwentyRules) {
  tw_test::LogCapture log;
  EXPECT_EQ(IdentityKey::runSelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[IdentityKeySelfTest] PASS "), 20);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[IdentityKeySelfTest] FAIL "), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO,
                            "[IdentityKeySelfTest] all identity-key checks hold (pinned vector matches)"),
            1);
}

TEST(IdentityKey, SignaturesMatchAnIndependentImplementationBothWays) {
  if (!haveReference()) GTEST_SKIP() << "python3 with the cryptography package is not installed";
  std::string fresh;
  ASSERT_TRUE(IdentityKey::generate(fresh));
  IdentityKey::Bytes freshPub, testPub;
  ASSERT_TRUE(IdentityKey::publicRaw(fresh, freshPub));
  ASSERT_TRUE(IdentityKey::publicRaw(kTestKey, testPub));
  const std::vector<std::string> payloads = {
      IdentityKey::wsConnect("shop42", "access|token"), IdentityKey::registerProof(freshPub),
      IdentityKey::registerProofBound(freshPub, "", "refresh"), std::string("\x00\xff|", 3), ""};
  std::string file = tw_test::testRoot() + "/payload.bin";
  for (const std::string& p : payloads) {
    ASSERT_TRUE(tw_test::writeFile(file, p));
    // Deterministic signing: the same r||s as the other implementation.
    tw_test::RunResult ref = reference({"sign", kTestKey, file});
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    EXPECT_EQ(IdentityKey::sign(kTestKey, p), trimmed(ref.out));
    // Our signature under a fresh key verifies there; theirs verifies here.
    std::string ours = IdentityKey::sign(fresh, p);
    ASSERT_EQ(ours.size(), 88u);
    EXPECT_EQ(reference({"verify", b64(freshPub), file, ours}).exitCode, 0);
    tw_test::RunResult theirs = reference({"sign", fresh, file});
    EXPECT_TRUE(IdentityKey::verify(freshPub, p, trimmed(theirs.out)));
    // And a wrong key is refused there too.
    EXPECT_EQ(reference({"verify", b64(testPub), file, ours}).exitCode, 1);
  }
  // The device code of a fresh key agrees as well.
  tw_test::RunResult code = reference({"code", b64(freshPub)});
  EXPECT_EQ(deviceCodeFromPub(std::string(freshPub.begin(), freshPub.end())), trimmed(code.out));
}

TEST(IdentityKey, PrivateKeyTexts) {
  IdentityKey::Bytes lower, upper;
  ASSERT_TRUE(IdentityKey::publicRaw(kTestKey, lower));
  std::string up = kTestKey;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(IdentityKey::publicRaw(up, upper));
  EXPECT_EQ(lower, upper);
  EXPECT_EQ(IdentityKey::sign(up, "p"), IdentityKey::sign(kTestKey, "p"));
  EXPECT_EQ(IdentityKey::sign(kTestKey, "p"), IdentityKey::sign(kTestKey, "p"));

  std::string nMinus1 = kOrderN;
  nMinus1.back() = '0';
  IdentityKey::Bytes p;
  EXPECT_TRUE(IdentityKey::publicRaw(nMinus1, p));
  std::string nPlus1 = kOrderN;
  nPlus1.back() = '2';
  const std::vector<std::string> bad = {std::string(kTestKey).substr(0, 63), std::string(kTestKey) + "0",
                                        std::string(kTestKey).substr(0, 63) + "g", std::string(64, '0'), kOrderN,
                                        nPlus1, std::string(64, 'f'), "", std::string(kTestKey).substr(0, 62) + " 1"};
  for (const std::string& k : bad) {
    IdentityKey::Bytes out = {1, 2, 3};
    EXPECT_FALSE(IdentityKey::publicRaw(k, out)) << k;
    EXPECT_TRUE(out.empty()) << k;
    EXPECT_EQ(IdentityKey::publicB64(k), "") << k;
    EXPECT_EQ(IdentityKey::sign(k, "p"), "") << k;
    EXPECT_EQ(IdentityKey::signUrl(k, "p"), "") << k;
  }
}

TEST(IdentityKey, VerifyIsStrict) {
  IdentityKey::Bytes pub;
  ASSERT_TRUE(IdentityKey::publicRaw(kTestKey, pub));
  std::string sig;
  // Find a signature whose last data character has unused bits to play with.
  std::string payload = "verify-me";
  sig = IdentityKey::sign(kTestKey, payload);
  ASSERT_EQ(sig.size(), 88u);
  ASSERT_TRUE(IdentityKey::verify(pub, payload, sig));
  ASSERT_EQ(sig.substr(86), "==");

  std::string url = IdentityKey::signUrl(kTestKey, payload);
  std::string padded = url + "==";
  std::string nonCanonical = sig;
  // 64 bytes end with one byte in the last quad: the 4 low bits of the
  // second character carry no data.
  const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  nonCanonical[85] = alpha[(alpha.find(sig[85]) | 1)];
  QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(sig));
  std::string sig63 = raw.left(63).toBase64().toStdString();
  std::string sig65 = (raw + QByteArray(1, '\0')).toBase64().toStdString();
  const std::vector<std::pair<std::string, const char*>> refused = {
      {url, "URL form"},          {padded, "URL alphabet with padding"}, {nonCanonical, "non-canonical bits"},
      {sig63, "63 bytes"},        {sig65, "65 bytes"},                   {sig.substr(0, 87), "length not 4k"},
      {"=" + sig.substr(1), "padding in front"}, {sig.substr(0, 40) + "\n" + sig.substr(40, 47), "line break"},
      {"", "empty"},
  };
  for (const auto& c : refused) {
    if (c.first == sig) continue;  // a URL form without "-" or "_" padded again is the signature itself
    EXPECT_FALSE(IdentityKey::verify(pub, payload, c.first)) << c.second;
  }
  IdentityKey::Bytes shortPub(pub.begin(), pub.end() - 1);
  EXPECT_FALSE(IdentityKey::verify(shortPub, payload, sig));
  IdentityKey::Bytes offCurve = pub;
  offCurve[64] ^= 1;
  EXPECT_FALSE(IdentityKey::verify(offCurve, payload, sig));
}

TEST(IdentityKey, PayloadRules) {
  IdentityKey::Bytes pub;
  ASSERT_TRUE(IdentityKey::publicRaw(kTestKey, pub));
  std::string pubB64 = IdentityKey::publicB64(kTestKey);
  IdentityKey::Bytes untagged(pub.begin() + 1, pub.end());
  IdentityKey::Bytes compressed(pub.begin(), pub.begin() + 33);
  compressed[0] = 0x02;
  IdentityKey::Bytes tagged02 = pub;
  tagged02[0] = 0x02;

  EXPECT_EQ(IdentityKey::e2eeReady("s", "t", b64(untagged), pubB64), "");
  EXPECT_EQ(IdentityKey::e2eeReady("s", "t", pubB64, b64(compressed)), "");
  EXPECT_EQ(IdentityKey::e2eeReady("s", "t|x", pubB64, pubB64), "");
  EXPECT_NE(IdentityKey::e2eeReady("", "", pubB64, pubB64), "");
  EXPECT_EQ(IdentityKey::sdpAnswer("s", "n|1", "v=0"), "");
  EXPECT_EQ(IdentityKey::sdpAnswer("s|", "n", "v=0"), "");
  EXPECT_EQ(IdentityKey::wsConnect("a|b", "t"), "");
  EXPECT_NE(IdentityKey::wsConnect("ab", "t|oken"), "");
  EXPECT_EQ(IdentityKey::registerProof(tagged02), "");
  EXPECT_EQ(IdentityKey::registerProof(untagged), "");
  EXPECT_EQ(IdentityKey::registerProofBound(tagged02, "s", "c"), "");

  // Points as 130 lower-case hex digits.
  std::string proof = IdentityKey::registerProof(pub);
  ASSERT_EQ(proof.size(), 26u + 130u);
  EXPECT_EQ(proof.find_first_of("ABCDEF", 26), std::string::npos);

  EXPECT_EQ(IdentityKey::kid(untagged), "");
  IdentityKey::Bytes longer = pub;
  longer.push_back(0);
  EXPECT_EQ(IdentityKey::kid(longer), "");
  EXPECT_EQ(IdentityKey::kid(tagged02).size(), 16u);
  EXPECT_NE(IdentityKey::kid(tagged02), IdentityKey::kid(pub));
}

TEST(IdentityKey, FailedSeedFailsThenRecovers) {
  std::string key;
  IdentityKey::testhooks::failNextSeeds(1);
  EXPECT_FALSE(IdentityKey::generate(key));
  EXPECT_TRUE(key.empty());
  IdentityKey::testhooks::failNextSeeds(1);
  IdentityKey::Bytes p;
  EXPECT_FALSE(IdentityKey::publicRaw(kTestKey, p));
  IdentityKey::testhooks::failNextSeeds(1);
  EXPECT_EQ(IdentityKey::sign(kTestKey, "x"), "");
  // The next call seeds again and works.
  EXPECT_TRUE(IdentityKey::generate(key));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(IdentityKey::publicRaw(kTestKey, p));
}

TEST(IdentityKey, ConcurrentUseSharesOneGenerator) {
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 10; ++i) {
        std::string k;
        IdentityKey::Bytes p;
        if (!IdentityKey::generate(k) || !IdentityKey::publicRaw(k, p)) {
          ++bad[t];
          continue;
        }
        std::string payload = "p" + std::to_string(t * 100 + i);
        if (!IdentityKey::verify(p, payload, IdentityKey::sign(k, payload))) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}
