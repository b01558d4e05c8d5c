/*
 * Turns a 65-byte public key into a short device code, and brings a typed code into the same
 * written form so that the two can be compared as strings. Both paths end in group(), which gives
 * the TW-XXXX-XXXX-XX layout, and both report bad input with an empty string. The self-test checks
 * them against a known point, an embedded fixture and typed variants.
 */
#include "identity/device_code.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstring>

#include <mbedtls/sha256.h>

#include "foundation/base64.h"
#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/selftest_rule.h"

namespace {

// The position of a character is its 5-bit value. I, L, O and U are left out; typed I, L and O are
// mapped to digits, while U is refused.
const char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Expects exactly ten characters, which both callers ensure; fewer than eight would make the last
// substr throw.
std::string group(const std::string& s) {
  return "TW-" + s.substr(0, 4) + "-" + s.substr(4, 4) + "-" + s.substr(8, 2);
}

}  // namespace

// Accepts only an uncompressed point, tagged 0x04. The code is the first 50 bits of the key's
// SHA-256, so the same key gives the same code each time.
std::string deviceCodeFromPub(const std::string& pub) {
  if (pub.size() != 65 || static_cast<unsigned char>(pub[0]) != 0x04) return {};
  unsigned char d[32];
  if (mbedtls_sha256(reinterpret_cast<const unsigned char*>(pub.data()), pub.size(), d, 0) != 0) return {};
  std::uint64_t v = 0;
  // Seven bytes make 56 bits; dropping the lowest 6 leaves 50, ten groups of 5. The highest group
  // comes first: a digest starting with the bits 01101 gives index 13, the letter D.
  for (int i = 0; i < 7; ++i) v = v << 8 | d[i];
  v >>= 6;
  std::string chars;
  for (int j = 0; j < 10; ++j) chars += kCrockford[(v >> (45 - 5 * j)) & 31];
  return group(chars);
}

// There is no check digit, so a mistyped but permitted character yields a different valid code,
// not an error.
std::string normaliseDeviceCode(const std::string& typed) {
  std::string s;
  for (unsigned char c : typed) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    // Bounds the work on long input; separators do not count towards the limit.
    if (s.size() == 32) return {};
    // ASCII letters only, whatever the process locale.
    s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  // The prefix is recognised by length alone, since T and W are also code characters: TW65MRYW8J
  // has ten characters and is kept whole.
  if (s.size() == 12) {
    if (s.compare(0, 2, "TW") != 0) return {};
    s.erase(0, 2);
  }
  if (s.size() != 10) return {};
  for (char& c : s) {
    if (c == 'O') c = '0';
    else if (c == 'I' || c == 'L') c = '1';
    // strchr also finds the terminating zero, so a zero byte has to be refused separately.
    if (c == '\0' || !std::strchr(kCrockford, c)) return {};
  }
  return group(s);
}

namespace {

int g_failures = 0;

void deviceCodeRule(bool ok, const std::string& sentence) {
  logSelfTestRule(ok, "[DeviceCodeSelfTest]", "FAILED:", sentence, g_failures, __FILE__, __LINE__);
}

const char kGeneratorB64[] =
    "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=";
const char kGeneratorCode[] = "TW-D65Y-MRYW-8J";
const char kFixture[] = ":/fixtures/device_code_vectors.json";

}  // namespace

int runDeviceCodeSelfTest(bool fixtureRequired) {
  // The counter is global, so it is reset to keep a second run from adding to the first.
  g_failures = 0;
  const std::string g = base64::decodeLenient(kGeneratorB64);
  deviceCodeRule(deviceCodeFromPub(g) == kGeneratorCode, "the generator point derives TW-D65Y-MRYW-8J");
  deviceCodeRule(deviceCodeFromPub(g.substr(0, 64)).empty(), "a 64-byte key derives nothing");
  std::string tagged = g;
  if (!tagged.empty()) tagged[0] = 0x02;
  deviceCodeRule(deviceCodeFromPub(tagged).empty(), "a point not tagged 0x04 derives nothing");

  QFile f(QString::fromLatin1(kFixture));
  if (!f.open(QIODevice::ReadOnly)) {
    // A missing fixture fails only when the caller requires it; otherwise the rule passes and the
    // vectors are skipped.
    deviceCodeRule(!fixtureRequired, std::string("the shared fixture ") + kFixture + " is embedded");
  } else {
    QJsonDocument doc = json_reader::parse(f.readAll());
    // The vectors may be the top-level array or sit under a "vectors" key. Unreadable JSON gives
    // an empty array, which the next rule catches.
    QJsonArray vectors = doc.isArray() ? doc.array() : doc.object().value(QStringLiteral("vectors")).toArray();
    deviceCodeRule(vectors.size() > 3, "the shared fixture has at least four vectors");
    for (const QJsonValue& v : vectors) {
      const QJsonObject o = v.toObject();
      const std::string code = o.value(QStringLiteral("code")).toString().toStdString();
      const std::string derived =
          deviceCodeFromPub(base64::decodeLenient(o.value(QStringLiteral("pub_b64")).toString().toStdString()));
      // An unusable key derives an empty string, so without the empty test a vector lacking both
      // fields would pass.
      deviceCodeRule(!code.empty() && code == derived, "fixture vector " + code + " (derived " + derived + ")");
      deviceCodeRule(!code.empty() && normaliseDeviceCode(code) == code, "a canonical code normalises to itself: " + code);
    }
  }

  const std::string c = kGeneratorCode;
  deviceCodeRule(normaliseDeviceCode("tw-d65y-mryw-8j") == c, "lower case is accepted");
  deviceCodeRule(normaliseDeviceCode("D65YMRYW8J") == c, "no prefix and no dashes is accepted");
  deviceCodeRule(normaliseDeviceCode(" TW D65Y MRYW 8J ") == c, "spaces are ignored");
  deviceCodeRule(normaliseDeviceCode("TW-D65Y-MRYW-8O") == "TW-D65Y-MRYW-80", "O reads as 0");
  deviceCodeRule(normaliseDeviceCode("TW-iIlL-MRYW-8J") == "TW-1111-MRYW-8J", "I and L read as 1");
  deviceCodeRule(normaliseDeviceCode("TW-D65Y-MRYW-8U").empty(), "U is refused");
  deviceCodeRule(normaliseDeviceCode("TW-D65Y-MRYW-8").empty(), "nine characters are refused");
  deviceCodeRule(normaliseDeviceCode("TW-D65Y-MRYW-8JK").empty(), "eleven characters are refused");
  deviceCodeRule(normaliseDeviceCode("TWTW65MRYW8J") == "TW-TW65-MRYW-8J", "a 12-character entry drops only one TW prefix");
  deviceCodeRule(normaliseDeviceCode("TW65MRYW8J") == "TW-TW65-MRYW-8J", "a 10-character entry starting TW is a code, not a prefix");
  deviceCodeRule(normaliseDeviceCode("").empty() && normaliseDeviceCode("TW-").empty(), "empty is refused");
  deviceCodeRule(normaliseDeviceCode("TW-D65Y-MRYW-8*").empty(), "punctuation is refused");
  return g_failures;
}
