/*
 * Checks the node's identity key: which private key texts are accepted, how signatures are made
 * and verified, how the signed payloads are built, and what happens when the random generator
 * cannot be seeded or is used by several threads. Signatures and the device code are compared with
 * a separate Python implementation, whose questions are gathered first and asked in one run.
 * Functions that return text signal refusal with an empty string, so many checks compare with "".
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
// Private keys are accepted from 1 to this value minus 1; the tests probe both sides of that
// limit.
const std::string kOrderN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

std::string script() { return std::string(TW_SOURCE_DIR) + "/tests/data/identity_vectors.py"; }

// The independent tool (Python cryptography, which the set-up installs for
// the system's interpreter), asked everything a test needs in one run: each
// start costs a second on a busy machine.
struct Reference {
  // An entry in sign is a private key in hex and a payload in hex; one in verify is a public key
  // in base64, a payload in hex and a signature; one in code is a public key. Answers come back in
  // the order asked.
  QJsonArray sign, verify, code;
};
// A failed write or run is recorded but does not stop here. The result is then an empty object, so
// callers must check the array sizes before they index into the answers.
QJsonObject askReference(const Reference& questions) {
  const std::string file = tw_test::testRoot() + "/identity_questions.json";
  const QJsonObject request{{"sign", questions.sign}, {"verify", questions.verify}, {"code", questions.code}};
  EXPECT_TRUE(tw_test::writeFile(file, QJsonDocument(request).toJson().toStdString()));
  const tw_test::RunResult r = tw_test::runProgram("/usr/bin/python3", {script(), "batch", file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

// Payloads may hold bytes such as 00 and ff, which are not plain JSON text, so they travel as hex.
QString hexOf(const std::string& bytes) { return QString::fromLatin1(QByteArray::fromStdString(bytes).toHex()); }

std::string b64(const IdentityKey::Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())).toBase64().toStdString();
}

}  // namespace

TEST(IdentityKey, SelfTestHoldsAllTwentyRules) {
  tw_test::LogCapture log;
  EXPECT_EQ(IdentityKey::runSelfTest(), 0);
  // The return value of 0 says that no rule failed; the count also shows that none was skipped.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[IdentityKeySelfTest] PASS "), 20);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[IdentityKeySelfTest] FAIL "), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO,
                            "[IdentityKeySelfTest] all identity-key checks hold (pinned vector matches)"),
            1);
}

TEST(IdentityKey, SignaturesMatchAnIndependentImplementationBothWays) {
  std::string fresh;
  ASSERT_TRUE(IdentityKey::generate(fresh));
  IdentityKey::Bytes freshPub, testPub;
  ASSERT_TRUE(IdentityKey::publicRaw(fresh, freshPub));
  ASSERT_TRUE(IdentityKey::publicRaw(kTestKey, testPub));
  const std::vector<std::string> payloads = {
      IdentityKey::wsConnect("shop42", "access|token"), IdentityKey::registerProof(freshPub),
      IdentityKey::registerProofBound(freshPub, "", "refresh"), std::string("\x00\xff|", 3), ""};
  const QString freshB64 = QString::fromStdString(b64(freshPub)), testB64 = QString::fromStdString(b64(testPub));
  Reference q;
  std::vector<std::string> ours;
  for (const std::string& p : payloads) {
    const QString payload = hexOf(p);
    ours.push_back(IdentityKey::sign(fresh, p));
    // 64 signature bytes fill 22 groups of four base64 characters, the last one padded: 88 in all.
    ASSERT_EQ(ours.back().size(), 88u);
    const QString sig = QString::fromStdString(ours.back());
    // Each payload adds two questions to both lists, which fixes the indexes used below. At 2i are
    // the signature under the test key and the check with the right public key; at 2i + 1 are the
    // signature under the fresh key and the check with the wrong one.
    q.sign.append(QJsonArray{QString::fromLatin1(kTestKey), payload});
    q.sign.append(QJsonArray{QString::fromStdString(fresh), payload});
    q.verify.append(QJsonArray{freshB64, payload, sig});
    q.verify.append(QJsonArray{testB64, payload, sig});
  }
  q.code.append(freshB64);
  const QJsonObject a = askReference(q);
  const QJsonArray signs = a.value("sign").toArray(), verdicts = a.value("verify").toArray();
  ASSERT_EQ(signs.size(), int(2 * payloads.size()));
  ASSERT_EQ(verdicts.size(), int(2 * payloads.size()));
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& p = payloads[i];
    // Deterministic signing: the same r||s as the other implementation.
    EXPECT_EQ(IdentityKey::sign(kTestKey, p), signs[int(2 * i)].toString().toStdString());
    // Our signature under a fresh key verifies there; theirs verifies here.
    EXPECT_TRUE(verdicts[int(2 * i)].toBool());
    EXPECT_TRUE(IdentityKey::verify(freshPub, p, signs[int(2 * i + 1)].toString().toStdString()));
    // And a wrong key is refused there too.
    EXPECT_FALSE(verdicts[int(2 * i + 1)].toBool());
    // toBool() gives false for a missing or non-boolean value too, so this shows that the refusal
    // was a real answer.
    EXPECT_TRUE(verdicts[int(2 * i + 1)].isBool());
  }
  // The device code of a fresh key agrees as well.
  EXPECT_EQ(deviceCodeFromPub(std::string(freshPub.begin(), freshPub.end())),
            a.value("code").toArray().at(0).toString().toStdString());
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

  // The order ends in the digit 1, so changing it to 0 gives the largest valid key and changing it
  // to 2 the first value above the order.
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
    // Starting with three bytes shows that a refused key clears the output instead of leaving old
    // data in it.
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
  // This sets the lowest unused bit. A proper signature has A, Q, g or w here, so A (0) turns into
  // B (1), for example. A lax decoder would still get the same 64 bytes, which would give one
  // signature several accepted texts.
  nonCanonical[85] = alpha[(alpha.find(sig[85]) | 1)];
  QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(sig));
  std::string sig63 = raw.left(63).toBase64().toStdString();
  // 65 bytes also encode to 88 characters, only with one padding sign instead of two, so the text
  // length alone cannot tell this from a good signature. The line break case below likewise keeps
  // 88 characters by dropping the last padding sign.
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

  // A bar separates the payload fields, so a field followed by another may not contain one: "a|b"
  // with "t" would read the same as "a" with "b|t". The last field may, as "t|oken" shows. Points
  // must have all 65 bytes and the tag 0x04; empty text fields are allowed.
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
  // kid is less strict than registerProof: it asks for 65 bytes but accepts the tag 0x02. The tag
  // enters the result, so the two ids differ.
  EXPECT_EQ(IdentityKey::kid(tagged02).size(), 16u);
  EXPECT_NE(IdentityKey::kid(tagged02), IdentityKey::kid(pub));
}

TEST(IdentityKey, FailedSeedFailsThenRecovers) {
  std::string key;
  IdentityKey::testhooks::failNextSeeds(1);
  EXPECT_FALSE(IdentityKey::generate(key));
  EXPECT_TRUE(key.empty());
  // The failure is used up by one call, so it is armed again for each function. publicRaw and sign
  // report it too, although the key is good and their results are not random.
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
  // Each thread counts in its own slot and the slots are read after the joins, so no lock is
  // needed. A lock here could also hide a race in the shared generator.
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
        // Payloads differ between threads, for example p203 for thread 2 on pass 3, so a mixed-up
        // signature would not verify.
        std::string payload = "p" + std::to_string(t * 100 + i);
        if (!IdentityKey::verify(p, payload, IdentityKey::sign(k, payload))) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}
