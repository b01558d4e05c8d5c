/*
 * Tests the signature check of an update along its whole chain: a root key signs a certificate for
 * a release key, and that key signs the installer digest or the statement. The first part calls
 * verifyRaw with a key pair made here; later tests run the certified checks over vectors loaded
 * once by uv(), bend their fields and compare verdicts. Successful checks also raise a floor kept
 * in the epoch store, whose path is shared by the process, so tests that set it clear it
 * afterwards. The last tests check the vector generator and the repository itself.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/hex.h"
#include "payments/print_ticket.h"
#include "payments/print_ticket_labels.h"
#include "support/test_support.h"
#include "updates/update_signature.h"
#include "updates/update_statement_fixture.h"

namespace {

struct Signed {
  std::array<unsigned char, 32> pub{};
  std::array<unsigned char, 64> sig{};
  std::string message = "tarnwick release digest, 32 bytes";
};

// The seed is fixed and Ed25519 signing is deterministic, so repeated calls give the same keys and
// signature. sodium_init returns 1 when the library is already set up, which is why the test is
// for 0 or more. The null length pointer is allowed because a detached signature has a fixed 64
// bytes.
Signed signedMessage() {
  EXPECT_GE(sodium_init(), 0);
  Signed s;
  std::array<unsigned char, 32> seed{};
  seed.fill(7);
  std::array<unsigned char, 64> secret{};
  crypto_sign_seed_keypair(s.pub.data(), secret.data(), seed.data());
  crypto_sign_detached(s.sig.data(), nullptr, reinterpret_cast<const unsigned char*>(s.message.data()),
                       s.message.size(), secret.data());
  return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

TEST(UpdateSignature, VerifyRawTakesOnlyAValidSignatureOfExactlyTheseBytes) {
  const Signed s = signedMessage();
  const unsigned char* m = bytes(s.message);
  const std::size_t n = s.message.size();
  EXPECT_TRUE(UpdateSignature::verifyRaw(m, n, s.sig.data(), 64, s.pub.data()));

  // The first 64 bytes are still the valid signature, so the refusal has to come from the length
  // 65.
  std::vector<unsigned char> longer(s.sig.begin(), s.sig.end());
  longer.push_back(0);
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, longer.data(), 65, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, s.sig.data(), 63, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, 0, s.sig.data(), 64, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(nullptr, n, s.sig.data(), 64, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, nullptr, 64, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, s.sig.data(), 64, nullptr));
  // One byte less, or one byte changed, is another message.
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n - 1, s.sig.data(), 64, s.pub.data()));
  std::string other = s.message;
  other[0] ^= 1;
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(other), n, s.sig.data(), 64, s.pub.data()));
  std::array<unsigned char, 64> bent = s.sig;
  bent[5] ^= 0x10;
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, bent.data(), 64, s.pub.data()));
}

// The second encoding of S (S + L) is refused by the library on this build.
TEST(UpdateSignature, VerifyRawRefusesTheSecondEncodingOfS) {
  const Signed s = signedMessage();
  // Adds L to S, the little-endian number in bytes 32 to 63, byte by byte with a carry: a sum of
  // 0x110 stores 0x10 and carries 1. L times the base point is the neutral element, so the
  // signature equation would still hold for the new S, and it takes a range check on S to turn it
  // down. S is below L, so the sum fits in the 32 bytes.
  std::array<unsigned char, 64> prime = s.sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = prime[32 + i] + kEd25519L[i] + carry;
    prime[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(s.message), s.message.size(), prime.data(), 64, s.pub.data()));
}

TEST(UpdateSignature, RootKeyHexMatchesTheKeyAndTheZeroKeyVerifiesNothing) {
  const char* hex = UpdateSignature::rootPublicKeyHex();
  EXPECT_EQ(std::strlen(hex), 64u);
  EXPECT_EQ(hex, lowerHex(UpdateSignature::rootPublicKey(), 32));
  // This line and the next compare pointers, not contents: a second call must return the same
  // buffer, and tickets and updates must share one root key in memory.
  EXPECT_EQ(UpdateSignature::rootPublicKeyHex(), hex);  // computed once
  EXPECT_EQ(productionTicketRootKey(), UpdateSignature::rootPublicKey());

  // A build without the service's key holds 32 zero bytes: nothing passes.
  const Signed s = signedMessage();
  const std::array<unsigned char, 32> zero{};
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(s.message), s.message.size(), s.sig.data(), 64, zero.data()));
}

// --- Certified checks over the committed vectors (made by tests/data/update_vectors.py) ---

namespace {

using UpdateSignature::ReleaseCert;
using UpdateSignature::Verdict;
using Bytes = std::vector<unsigned char>;

std::string sourcePath(const std::string& rel) { return std::string(TW_SOURCE_DIR) + "/" + rel; }

struct UpdateVectors {
  QJsonObject fx;
  Bytes root, otherRoot, installer, digest;

  UpdateVectors() {
    QFile f(QString::fromStdString(sourcePath("tests/data/update_vectors.json")));
    // An EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    fx = QJsonDocument::fromJson(f.readAll()).object();
    root = UpdateSignature::fromBase64(fx.value("testRootPublicKey").toString().toStdString());
    otherRoot = UpdateSignature::fromBase64(fx.value("otherRootPublicKey").toString().toStdString());
    const std::string bytes = tw_test::readFile(sourcePath(fx["installer"].toObject()["path"].toString().toStdString()));
    installer.assign(bytes.begin(), bytes.end());
    const QByteArray d = QByteArray::fromHex(fx["installer"].toObject()["sha256"].toString().toLatin1());
    digest.assign(d.begin(), d.end());
  }
  // A missing member turns into an empty string or 0 without an error, and a keyNotAfter of 0
  // means no expiry. Numbers pass through a double, which holds whole numbers exactly up to 2^53.
  static ReleaseCert certOf(const QJsonObject& o) {
    ReleaseCert c;
    c.releaseKey = o["releaseKey"].toString().toStdString();
    c.keyEpoch = static_cast<std::uint64_t>(o["keyEpoch"].toDouble());
    c.keyNotAfter = static_cast<std::uint64_t>(o["keyNotAfter"].toDouble());
    c.keyCertSig = o["keyCertSig"].toString().toStdString();
    return c;
  }
  // Returns the first certificate of that epoch. An unknown epoch is reported as a failure and
  // gives an empty object, from which certOf makes a certificate without a key.
  QJsonObject certObject(std::uint64_t epoch) const {
    for (const QJsonValue& c : fx["certificates"].toArray()) {
      if (static_cast<std::uint64_t>(c.toObject()["keyEpoch"].toDouble()) == epoch) return c.toObject();
    }
    ADD_FAILURE() << "no certificate of epoch " << epoch;
    return {};
  }
  ReleaseCert cert(std::uint64_t epoch) const { return certOf(certObject(epoch)); }
  std::string installerSig(std::uint64_t epoch) const {
    return certObject(epoch)["installerSig"].toString().toStdString();
  }
  std::string field(const char* object, const char* key) const {
    return fx[object].toObject()[key].toString().toStdString();
  }
};

// Built on the first call. C++ lets one thread run the setup of a local static while others wait,
// which matters when eight threads call uv() together further down.
const UpdateVectors& uv() {
  static const UpdateVectors vectors;
  return vectors;
}

// The installer check under the test root.
Verdict checkInstaller(const ReleaseCert& cert, const std::string& sig, std::uint64_t now, bool fullBytes = false) {
  const Bytes& m = fullBytes ? uv().installer : uv().digest;
  return UpdateSignature::verifyCertifiedUnderRoot(uv().root.data(), cert, m.data(), m.size(), sig, now);
}

std::string toUrlAlphabet(std::string s) {
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Line breaks and blanks every few characters, and extra padding.
std::string brokenAcrossLines(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The breaks alternate: at 7 the remainder by 14 is 7 and a CR LF goes in, at 14 it is 0 and a
    // blank with LF goes in.
    if (i && i % 7 == 0) out += i % 14 ? "\r\n" : " \n";
    out += s[i];
  }
  return "==" + out + "===\n";
}

// Points the epoch store at a fresh folder for one test and unsets it after.
struct EpochStore {
  std::string path;
  // With write false the file stays absent, which is a different case from an empty file made with
  // write true. The path is one setting for the process, so two of these must not live at the same
  // time: the first to go would unset the path of the other.
  explicit EpochStore(const std::string& initial = std::string(), bool write = false)
      : path(tw_test::makeTempDir("epoch") + "/update_key_epoch") {
    if (write) {
      EXPECT_TRUE(tw_test::writeFile(path, initial));
    }
    UpdateSignature::setEpochStorePath(path);
  }
  ~EpochStore() { UpdateSignature::setEpochStorePath(std::string()); }
  std::string text() const { return tw_test::readFile(path); }
};

}  // namespace

TEST(UpdateSignature, VerifyRawOverACommittedVector) {
  const std::string statement = PiStatementFixture::k_statement;
  const Bytes key = UpdateSignature::fromBase64(PiStatementFixture::k_release_key);
  const Bytes sig = UpdateSignature::fromBase64(PiStatementFixture::k_statement_sig);
  // verifyRaw gets the key as a bare pointer and the signature length as a plain 64, so shorter
  // vectors would be read past their end. ASSERT stops the test before that.
  ASSERT_EQ(key.size(), 32u);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(UpdateSignature::verifyRaw(bytes(statement), statement.size(), sig.data(), 64, key.data()));
  std::string flipped = statement;
  flipped[40] ^= 0x01;
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(flipped), flipped.size(), sig.data(), 64, key.data()));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(statement), statement.size(), longer.data(), 65, key.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(statement), statement.size(), sig.data(), 63, key.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(statement), 0, sig.data(), 64, key.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(statement), statement.size(), sig.data(), 64, nullptr));
  // The release key signs the digest, not the statement, and vice versa.
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(statement), statement.size(), sig.data(), 64, uv().root.data()));
}

TEST(UpdateSignature, Base64IsReadAsTheServicePublishesIt) {
  using UpdateSignature::fromBase64;
  EXPECT_EQ(fromBase64("Zm9v"), Bytes({'f', 'o', 'o'}));
  EXPECT_EQ(fromBase64("Zm\r\n9 v=="), Bytes({'f', 'o', 'o'}));
  EXPECT_EQ(fromBase64("=Zm8="), Bytes({'f', 'o'}));  // padding is skipped wherever it stands
  EXPECT_EQ(fromBase64("Zm8"), Bytes({'f', 'o'}));    // leftover bits dropped
  // + is 62 and / is 63: the bits 011001 100110 111110 111111 regroup into 0x66, 0x6F and 0xBF.
  EXPECT_EQ(fromBase64("Zm+/"), Bytes({'f', 'o', 0xBF}));
  // One foreign character refuses the whole text and gives an empty result, not the bytes read so
  // far. Tab is foreign too, although blank, CR and LF are skipped.
  for (const char* refused : {"Zm-v", "Zm_v", "Zm9v\t", "Zm9v.", "Zm9\xc3\xa9"}) {
    EXPECT_TRUE(fromBase64(refused).empty()) << refused;
  }
  // The explicit length 4 keeps the zero byte and the v in the string; built from the bare literal
  // it would stop after Zm.
  EXPECT_EQ(fromBase64(std::string("Zm\0v", 4)), Bytes());
  EXPECT_TRUE(fromBase64("").empty());
  const std::string key = uv().field("fixture", "releaseKey");
  EXPECT_EQ(fromBase64(brokenAcrossLines(key)), fromBase64(key));
}

TEST(UpdateSignature, DescribeWordsEveryVerdict) {
  using UpdateSignature::describe;
  EXPECT_STREQ(describe(Verdict::Ok), "ok");
  EXPECT_STREQ(describe(Verdict::NoCertificate), "the server published no release-key certificate");
  EXPECT_STREQ(describe(Verdict::CertificateNotByRoot), "the release-key certificate is not signed by our root key");
  EXPECT_STREQ(describe(Verdict::CertificateExpired), "the release-key certificate has expired");
  EXPECT_STREQ(describe(Verdict::EpochTooOld), "the certificate is older than one this node has already accepted");
  EXPECT_STREQ(describe(Verdict::BadSignature),
               "the installer signature does not verify against the certified release key");
  EXPECT_STREQ(describe(static_cast<Verdict>(6)), "unknown");
  EXPECT_STREQ(describe(static_cast<Verdict>(-1)), "unknown");
}

TEST(UpdateSignature, CertifiedCheckUnderTheTestRootInItsOrder) {
  const ReleaseCert good = uv().cert(7);
  const std::string sig = uv().installerSig(7);
  const ReleaseCert expired = UpdateVectors::certOf(uv().fx["expired"].toObject());
  const std::string expiredSig = uv().fx["expired"].toObject()["installerSig"].toString().toStdString();
  const ReleaseCert other = UpdateVectors::certOf(uv().fx["otherRoot"].toObject());
  const std::string otherSig = uv().fx["otherRoot"].toObject()["installerSig"].toString().toStdString();
  const ReleaseCert noExpiry = UpdateVectors::certOf(uv().fx["neverExpires"].toObject());
  const std::string noExpirySig = uv().fx["neverExpires"].toObject()["installerSig"].toString().toStdString();
  const std::uint64_t now = 1800000000;
  // toUrlAlphabet leaves a text without + or / unchanged, and the rows that expect a refusal would
  // then check a valid text.
  ASSERT_NE(toUrlAlphabet(good.releaseKey), good.releaseKey);
  ASSERT_NE(toUrlAlphabet(good.keyCertSig), good.keyCertSig);
  ASSERT_NE(toUrlAlphabet(sig), sig);

  // One change to the valid chain and the verdict it must give. The lambda may edit the
  // certificate, the signature text, the time and the choice of message, in that order.
  struct Row {
    const char* name;
    std::function<void(ReleaseCert&, std::string&, std::uint64_t&, bool&)> change;
    Verdict expect;
  };
  const std::vector<Row> rows = {
      {"the published chain", [](ReleaseCert&, std::string&, std::uint64_t&, bool&) {}, Verdict::Ok},
      {"no release key", [](ReleaseCert& c, std::string&, std::uint64_t&, bool&) { c.releaseKey.clear(); },
       Verdict::NoCertificate},
      {"no certificate signature", [](ReleaseCert& c, std::string&, std::uint64_t&, bool&) { c.keyCertSig.clear(); },
       Verdict::NoCertificate},
      {"no signature text", [](ReleaseCert&, std::string& s, std::uint64_t&, bool&) { s.clear(); },
       Verdict::NoCertificate},
      {"release key in the URL alphabet",
       [](ReleaseCert& c, std::string&, std::uint64_t&, bool&) { c.releaseKey = toUrlAlphabet(c.releaseKey); },
       Verdict::CertificateNotByRoot},
      {"certificate signature in the URL alphabet",
       [](ReleaseCert& c, std::string&, std::uint64_t&, bool&) { c.keyCertSig = toUrlAlphabet(c.keyCertSig); },
       Verdict::CertificateNotByRoot},
      {"release key of 31 bytes",
       [](ReleaseCert& c, std::string&, std::uint64_t&, bool&) {
         // Encoding the first 31 bytes again keeps the text valid Base64, so what is refused is
         // the key's length and not its spelling.
         const Bytes k = UpdateSignature::fromBase64(c.releaseKey);
         c.releaseKey = base64::encode(k.data(), 31);
       },
       Verdict::CertificateNotByRoot},
      {"another epoch than certified", [](ReleaseCert& c, std::string&, std::uint64_t&, bool&) { c.keyEpoch = 8; },
       Verdict::CertificateNotByRoot},
      {"a later expiry than certified",
       [](ReleaseCert& c, std::string&, std::uint64_t&, bool&) { c.keyNotAfter += 1; }, Verdict::CertificateNotByRoot},
      {"certificate by another root, also expired",
       [&](ReleaseCert& c, std::string& s, std::uint64_t&, bool&) {
         // This chain fails on two counts, its root and, as the row says, its date. The verdict
         // names the root, so the date of a certificate is not judged before its signature.
         c = other;
         s = otherSig;
       },
       Verdict::CertificateNotByRoot},
      {"expiry in this very second",
       [&](ReleaseCert& c, std::string& s, std::uint64_t& t, bool&) {
         c = expired;
         s = expiredSig;
         // keyNotAfter is the last second that still passes: a time equal to it is Ok, and one
         // more, in the next row, is expired.
         t = expired.keyNotAfter;
       },
       Verdict::Ok},
      {"expired one second ago",
       [&](ReleaseCert& c, std::string& s, std::uint64_t& t, bool&) {
         c = expired;
         s = expiredSig;
         t = expired.keyNotAfter + 1;
       },
       Verdict::CertificateExpired},
      {"0 never expires",
       [&](ReleaseCert& c, std::string& s, std::uint64_t& t, bool&) {
         c = noExpiry;
         s = noExpirySig;
         // The largest possible time. Were 0 read as an ordinary date, a time above 0 would
         // already be expired.
         t = UINT64_MAX;
       },
       Verdict::Ok},
      {"signature in the URL alphabet",
       [](ReleaseCert&, std::string& s, std::uint64_t&, bool&) { s = toUrlAlphabet(s); }, Verdict::BadSignature},
      {"signature of 63 bytes",
       [](ReleaseCert&, std::string& s, std::uint64_t&, bool&) {
         const Bytes b = UpdateSignature::fromBase64(s);
         s = base64::encode(b.data(), 63);
       },
       Verdict::BadSignature},
      {"signature by another release key",
       [](ReleaseCert&, std::string& s, std::uint64_t&, bool&) { s = uv().installerSig(8); }, Verdict::BadSignature},
      {"signature over the installer's full bytes, checked against its digest",
       [](ReleaseCert&, std::string& s, std::uint64_t&, bool&) { s = uv().field("installer", "fullBytesSig"); },
       Verdict::BadSignature},
      {"digest signature, checked against the full bytes",
       [](ReleaseCert&, std::string&, std::uint64_t&, bool& full) { full = true; }, Verdict::BadSignature},
      {"every field broken across lines and padded",
       [](ReleaseCert& c, std::string& s, std::uint64_t&, bool&) {
         c.releaseKey = brokenAcrossLines(c.releaseKey);
         c.keyCertSig = brokenAcrossLines(c.keyCertSig);
         s = brokenAcrossLines(s);
       },
       Verdict::Ok},
  };
  for (const Row& row : rows) {
    ReleaseCert c = good;
    std::string s = sig;
    std::uint64_t t = now;
    bool full = false;
    row.change(c, s, t, full);
    EXPECT_EQ(checkInstaller(c, s, t, full), row.expect) << row.name;
  }
  // The full bytes do verify with their own signature: only the message differs.
  EXPECT_TRUE(UpdateSignature::verifyRaw(uv().installer.data(), uv().installer.size(),
                                         UpdateSignature::fromBase64(uv().field("installer", "fullBytesSig")).data(),
                                         64, UpdateSignature::fromBase64(good.releaseKey).data()));
}

// These calls take no root and use the built-in one, so vectors that pass under the test root stop
// at the certificate. The statement has to be well formed for this, since verifyStatement answers
// BadSignature to a text that is none. An empty certificate is reported as missing, not as signed
// by someone else.
TEST(UpdateSignature, TheProductionRootDoesNotTrustTheTestRoot) {
  const ReleaseCert c = uv().cert(7);
  const std::string sig = uv().installerSig(7);
  const Bytes& d = uv().digest;
  EXPECT_EQ(UpdateSignature::verifyUpdate(c, d.data(), d.size(), sig, 0), Verdict::CertificateNotByRoot);
  EXPECT_EQ(UpdateSignature::verifyCertifiedMessage(c, d.data(), d.size(), sig, 0), Verdict::CertificateNotByRoot);
  EXPECT_EQ(UpdateSignature::verifyStatement(c, PiStatementFixture::k_statement, PiStatementFixture::k_statement_sig, 0),
            Verdict::CertificateNotByRoot);
  EXPECT_EQ(UpdateSignature::verifyUpdate(ReleaseCert(), d.data(), d.size(), sig, 0), Verdict::NoCertificate);
}

// A build without the service's key has 32 zero bytes as its root: a point of
// small order. With R of small order and S = 0, a verifier that takes such
// points would accept about a quarter of all messages under that key; every
// crafted signature must be refused by each check that the root guards, so a
// change of library cannot quietly let them in. The same forgeries go under a
// small-order key that a sound root certified (release key, ticket key).
TEST(UpdateSignature, CraftedSignaturesForASmallOrderKeyAreRefusedEverywhere) {
  ASSERT_GE(sodium_init(), 0);
  const std::array<unsigned char, 32> zero{};
  // A point is stored as its y coordinate, lowest byte first; y = 1 is the neutral element.
  std::array<unsigned char, 32> identity{};
  identity[0] = 1;
  std::array<unsigned char, 32> orderTwo{};  // y = p - 1
  orderTwo.fill(0xFF);
  // The prime is p = 2^255 - 19, so p - 1 = 2^255 - 20. In little-endian order the lowest byte is
  // 256 - 20 = 236 = 0xEC, then come bytes of 0xFF, and 0x7F ends it because bit 255 is clear.
  orderTwo[0] = 0xEC;
  orderTwo[31] = 0x7F;
  const struct {
    const char* name;
    std::array<unsigned char, 32> r;
  } forgeries[] = {{"identity R", identity}, {"order-2 R", orderTwo}, {"zero-encoded R", zero}};

  std::array<unsigned char, 32> seed{};
  seed.fill(3);
  unsigned char rootPub[32], rootSecret[64];
  crypto_sign_seed_keypair(rootPub, rootSecret, seed.data());
  auto rootSigns = [&](const Bytes& message) {
    Bytes sig(64);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), rootSecret);
    return sig;
  };
  // Appends the number highest byte first: 258 becomes six zero bytes, then 1 and 2.
  auto put64 = [](Bytes& b, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  const std::string certLabel = TW_TICKET_CERT_LABEL;

  for (const auto& f : forgeries) {
    // R goes into the first 32 bytes and S stays 0. The signature does not depend on a message, so
    // one text serves for the whole loop below.
    Bytes sig(64, 0);
    std::memcpy(sig.data(), f.r.data(), 32);
    const std::string sigText = base64::encode(sig.data(), sig.size());
    int raw = 0, update = 0, certifiedKey = 0, ticket = 0, certifiedTicketKey = 0;
    // If a quarter of the messages were accepted, the odds that 64 in a row are refused by chance
    // would be (3/4)^64, about 1 in 100 million.
    for (std::uint64_t i = 1; i <= 64; ++i) {
      const std::string m = "tarnwick forged message " + std::to_string(i);
      raw += UpdateSignature::verifyRaw(bytes(m), m.size(), sig.data(), 64, zero.data());
      raw += UpdateSignature::verifyRaw(bytes(m), m.size(), sig.data(), 64, UpdateSignature::rootPublicKey());

      // The update check: the zero key "certified" by the forgery, then a
      // sound certificate of the zero key with a forged installer signature.
      ReleaseCert forged;
      forged.releaseKey = base64::encode(zero.data(), zero.size());
      forged.keyCertSig = sigText;
      forged.keyEpoch = i;
      // Anything but CertificateNotByRoot counts, not just Ok: BadSignature would mean the forged
      // certificate had passed the root check.
      update += UpdateSignature::verifyCertifiedUnderRoot(zero.data(), forged, bytes(m), m.size(), sigText, 0) !=
                Verdict::CertificateNotByRoot;
      update += UpdateSignature::verifyUpdate(forged, bytes(m), m.size(), sigText, 0) != Verdict::CertificateNotByRoot;
      // The 48 bytes have room for the 32-byte key, the epoch and the expiry, 8 bytes each. The
      // values signed here, i and 0, must match the ones in the struct, or the check would end at
      // the certificate instead of the forged installer signature.
      const std::array<unsigned char, 48> certified = UpdateSignature::certificateMessage(zero.data(), i, 0);
      ReleaseCert sound = forged;
      const Bytes rootSig = rootSigns(Bytes(certified.begin(), certified.end()));
      sound.keyCertSig = base64::encode(rootSig.data(), rootSig.size());
      certifiedKey +=
          UpdateSignature::verifyCertifiedUnderRoot(rootPub, sound, bytes(m), m.size(), sigText, 0) != Verdict::BadSignature;

      // The ticket at payment: a certificate of the zero ticket key signed by
      // the forgery, then one signed soundly with the payload forged.
      Bytes cert(zero.begin(), zero.end());
      put64(cert, i);           // epoch
      put64(cert, 4102444800);  // not after
      put64(cert, 0);           // min epoch
      // Copied before a signature is appended: both certificates share the same 56 bytes, the key
      // of 32 and three numbers of 8.
      Bytes soundCert = cert;
      cert.insert(cert.end(), sig.begin(), sig.end());
      // The root signs the label followed by the certificate, but the label is not part of the
      // ticket text. Just the signature is appended to soundCert, so the verifier has to supply
      // the same label.
      Bytes labelled(certLabel.begin(), certLabel.end());
      labelled.insert(labelled.end(), soundCert.begin(), soundCert.end());
      const Bytes certSig = rootSigns(labelled);
      soundCert.insert(soundCert.end(), certSig.begin(), certSig.end());
      const std::string payload = encodeBase64Url(bytes(m), m.size());
      const std::string sigUrl = encodeBase64Url(sig.data(), sig.size());
      TicketContext context;
      for (const unsigned char* root : {zero.data(), productionTicketRootKey()}) {
        context.rootPublicKey = root;
        const std::string text = "twt1." + encodeBase64Url(cert.data(), cert.size()) + "." + payload + "." + sigUrl;
        ticket += verifyTicketFirst(text, context, nullptr) != TicketError::BadCert;
      }
      context.rootPublicKey = rootPub;
      const std::string text = "twt1." + encodeBase64Url(soundCert.data(), soundCert.size()) + "." + payload + "." + sigUrl;
      // BadSignature shows that the certificate itself was accepted and that the forged payload
      // signature is what failed.
      certifiedTicketKey += verifyTicketFirst(text, context, nullptr) != TicketError::BadSignature;
    }
    EXPECT_EQ(raw, 0) << f.name;
    EXPECT_EQ(update, 0) << f.name;
    EXPECT_EQ(certifiedKey, 0) << f.name;
    EXPECT_EQ(ticket, 0) << f.name;
    EXPECT_EQ(certifiedTicketKey, 0) << f.name;
  }
}

TEST(UpdateSignature, StatementGateComesBeforeAnyCertificateWork) {
  const ReleaseCert c = uv().cert(7);
  const std::string statement = PiStatementFixture::k_statement;
  const std::string sig = PiStatementFixture::k_statement_sig;
  auto check = [&](const std::string& text, const std::string& s) {
    return UpdateSignature::verifyStatementUnderRoot(uv().root.data(), c, text, s, 0);
  };
  EXPECT_EQ(check(statement, sig), Verdict::Ok);
  // The digest is validly signed by the same key, but is no statement.
  const std::string digest(uv().digest.begin(), uv().digest.end());
  // Shows first that key and signature are good for the digest, so the refusal that follows is due
  // to the text not being a statement.
  ASSERT_EQ(UpdateSignature::verifyCertifiedUnderRoot(uv().root.data(), c, uv().digest.data(), 32,
                                                      uv().installerSig(7), 0),
            Verdict::Ok);
  EXPECT_EQ(check(digest, uv().installerSig(7)), Verdict::BadSignature);
  ReleaseCert empty;  // no certificate at all: the gate still answers first
  // Texts that miss the form: empty, grown by 1100 characters, 1025 bare letters, first letter
  // gone, first line without its newline, and a blank before that newline. The first line has 28
  // characters and its newline is the 29th, so substr(29) is the statement from its second line
  // on.
  for (const std::string& text : {std::string(), statement + std::string(1100, 'x'), std::string(1025, 'x'),
                                  statement.substr(1), std::string("tarnwick-update-statement v1"),
                                  std::string("tarnwick-update-statement v1 \n") + statement.substr(29)}) {
    EXPECT_EQ(check(text, sig), Verdict::BadSignature) << text.size();
    // With the real certificate a failed signature would give BadSignature as well. The empty
    // certificate tells the two apart, since a text that got past the gate would give
    // NoCertificate.
    EXPECT_EQ(UpdateSignature::verifyStatementUnderRoot(uv().root.data(), empty, text, sig, 0), Verdict::BadSignature);
  }
  // Past the gate, the certified check runs over the whole text.
  EXPECT_EQ(UpdateSignature::verifyStatementUnderRoot(uv().root.data(), empty, statement, sig, 0),
            Verdict::NoCertificate);
  EXPECT_EQ(check(statement + "deps x.tcz\n", sig), Verdict::BadSignature);
}

TEST(UpdateSignature, TheEpochStoreOnlyMovesUp) {
  EpochStore store("7\n", true);
  EXPECT_EQ(UpdateSignature::highestSeenEpoch(), 7u);
  // An epoch below the stored 7 is refused and leaves the file as it was. An equal one is
  // accepted, so the same certificate can be used again.
  EXPECT_EQ(checkInstaller(uv().cert(6), uv().installerSig(6), 0), Verdict::EpochTooOld);
  EXPECT_EQ(store.text(), "7\n");
  EXPECT_EQ(checkInstaller(uv().cert(7), uv().installerSig(7), 0), Verdict::Ok);
  EXPECT_EQ(store.text(), "7\n");
  EXPECT_EQ(checkInstaller(uv().cert(9), uv().installerSig(9), 0), Verdict::Ok);
  EXPECT_EQ(store.text(), "9\n");
  EXPECT_EQ(UpdateSignature::highestSeenEpoch(), 9u);
  // A refusal after the epoch test writes nothing.
  EXPECT_EQ(checkInstaller(uv().cert(12), uv().installerSig(11), 0), Verdict::BadSignature);
  EXPECT_EQ(store.text(), "9\n");
  // The file is rewritten on every success, also at an equal epoch.
  ASSERT_TRUE(tw_test::writeFile(store.path, "9 and some words\n"));
  EXPECT_EQ(checkInstaller(uv().cert(9), uv().installerSig(9), 0), Verdict::Ok);
  EXPECT_EQ(store.text(), "9\n");
  EXPECT_FALSE(tw_test::fileExists(store.path + ".tmp"));
}

TEST(UpdateSignature, AnUnreadableFloorIsZero) {
  struct Row {
    const char* text;
    std::uint64_t floor;
  };
  // 2^64 - 1 is the largest floor, and one more does not wrap or stop at the limit but gives 0, as
  // other unreadable text does. Signs are refused too: a parser like strtoull would turn -5 into
  // 2^64 - 5, a floor that would shut out real epochs. Blanks and line breaks in front are
  // skipped.
  for (const Row& row : std::vector<Row>{{"12\n", 12},
                                         {" \t\n12", 12},
                                         {"18446744073709551615\n", UINT64_MAX},
                                         {"18446744073709551616\n", 0},
                                         {"99999999999999999999999\n", 0},
                                         {"garbage\n", 0},
                                         {"-5\n", 0},
                                         {"+5\n", 0},
                                         {"", 0}}) {
    EpochStore store(row.text, true);
    EXPECT_EQ(UpdateSignature::highestSeenEpoch(), row.floor) << row.text;
  }
  {
    EpochStore missing;
    EXPECT_EQ(UpdateSignature::highestSeenEpoch(), 0u);
    EXPECT_EQ(checkInstaller(uv().cert(5), uv().installerSig(5), 0), Verdict::Ok);
    EXPECT_EQ(missing.text(), "5\n");
  }
  {
    // A garbage floor of 0 lets epoch 5 in and is replaced.
    EpochStore garbage("junk", true);
    EXPECT_EQ(checkInstaller(uv().cert(5), uv().installerSig(5), 0), Verdict::Ok);
    EXPECT_EQ(garbage.text(), "5\n");
  }
  {
    // A store that cannot be written never fails a check.
    UpdateSignature::setEpochStorePath(tw_test::testRoot() + "/no such folder/update_key_epoch");
    EXPECT_EQ(checkInstaller(uv().cert(8), uv().installerSig(8), 0), Verdict::Ok);
    EXPECT_EQ(UpdateSignature::highestSeenEpoch(), 0u);
    // No EpochStore is used in this block, so the path has to be unset by hand for later tests.
    UpdateSignature::setEpochStorePath(std::string());
  }
}

TEST(UpdateSignature, WithoutAPathNothingIsWritten) {
  const std::string dir = tw_test::makeTempDir("cwd");
  // With the process working in an empty folder, a store file written under a relative name would
  // show up there.
  ASSERT_EQ(QDir::setCurrent(QString::fromStdString(dir)), true);
  UpdateSignature::setEpochStorePath(std::string());
  EXPECT_EQ(checkInstaller(uv().cert(12), uv().installerSig(12), 0), Verdict::Ok);
  EXPECT_EQ(UpdateSignature::highestSeenEpoch(), 0u);
  EXPECT_EQ(checkInstaller(uv().cert(5), uv().installerSig(5), 0), Verdict::Ok);  // no floor was kept
  EXPECT_TRUE(QDir(QString::fromStdString(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                  .isEmpty());
}

TEST(UpdateSignature, OverlappingChecksNeverLowerTheFloor) {
  // Eight checks of epochs 5 to 12 start together on an empty store, again and
  // again: each passes the floor test before any has written, so only reading
  // the floor again before the rewrite keeps a lower epoch from landing last.
  EpochStore store;
  int wrongEnds = 0;
  for (int trial = 0; trial < 25; ++trial) {
    // Sets the floor back, as the 12 left by the trial before would refuse epochs 5 to 11 at once.
    ASSERT_TRUE(tw_test::writeFile(store.path, "0\n"));
    std::atomic<int> ready{0};
    std::atomic<int> oks{0};
    std::vector<std::thread> threads;
    for (std::uint64_t epoch = 5; epoch <= 12; ++epoch) {
      // The epoch is captured by value because the loop variable moves on while the thread runs.
      // The other captures are references, valid since the threads are joined inside the same
      // trial.
      threads.emplace_back([&, epoch] {
        // A simple start line: the threads spin until eight have arrived. The 8 must match the
        // number of epochs from 5 to 12, as a larger one would wait forever.
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        if (checkInstaller(uv().cert(epoch), uv().installerSig(epoch), 0) == Verdict::Ok) ++oks;
      });
    }
    for (std::thread& t : threads) t.join();
    // Lower epochs may lose the race and be refused as too old, so the number of successes varies.
    // Epoch 12 cannot be overtaken, so the floor must end at 12 in each trial.
    EXPECT_GE(oks.load(), 1);
    if (UpdateSignature::highestSeenEpoch() != 12u || store.text() != "12\n") ++wrongEnds;
  }
  EXPECT_EQ(wrongEnds, 0);
}

// A check that passed the floor test while an overlapping one raised the
// floor above it is refused at the end: checking and raising are one step.
TEST(UpdateSignature, AnEpochOvertakenDuringItsCheckIsRefused) {
  struct Row {
    std::uint64_t overtaken, overtaker;
    Verdict first;
    const char* stored;
  };
  // From a floor of 7, epoch 8 passes the first test, 9 is stored meanwhile, and 8 is refused at
  // the end. An equal 9 passes, and 10 goes on to replace the 9.
  for (const Row& row : std::vector<Row>{{8, 9, Verdict::EpochTooOld, "9\n"}, {9, 9, Verdict::Ok, "9\n"},
                                         {10, 9, Verdict::Ok, "10\n"}}) {
    EpochStore store("7\n", true);
    Verdict second = Verdict::NoCertificate;
    bool overtook = false;
    UpdateSignature::setBeforeEpochAcceptForTest([&] {
      if (overtook) return;  // the overtaking check itself runs through
      // The inner check reaches this hook as well, so the mark is set before it starts; otherwise
      // the calls would nest without end.
      overtook = true;
      second = checkInstaller(uv().cert(row.overtaker), uv().installerSig(row.overtaker), 0);
    });
    EXPECT_EQ(checkInstaller(uv().cert(row.overtaken), uv().installerSig(row.overtaken), 0), row.first)
        << row.overtaken;
    // The hook holds references to locals of this round and must be gone before they are.
    UpdateSignature::setBeforeEpochAcceptForTest({});
    // second began as NoCertificate, so Ok also shows that the hook ran.
    EXPECT_EQ(second, Verdict::Ok);
    EXPECT_EQ(store.text(), row.stored) << row.overtaken;
  }
}

// --- The vectors themselves ---------------------------------------------------------------

TEST(UpdateVectors, TheGeneratorRechecksEveryCommittedVector) {
  const tw_test::RunResult r =
      tw_test::runProgram("/usr/bin/python3", {sourcePath("tests/data/update_vectors.py"), "verify"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "every update vector holds\n");
  EXPECT_GE(uv().installer.size(), 100000u);
  EXPECT_EQ(uv().installer[0], '#');
  EXPECT_EQ(uv().installer[1], '!');
}

TEST(UpdateVectors, TheGeneratorKeepsTheProductionSecretOutOfTheRepository) {
  const std::string script = sourcePath("tests/data/update_vectors.py");
  const tw_test::RunResult inside = tw_test::runProgram("/usr/bin/python3", {script, "root", sourcePath("root.pem")});
  EXPECT_EQ(inside.exitCode, 2);
  EXPECT_FALSE(tw_test::fileExists(sourcePath("root.pem")));
  const std::string secret = tw_test::makeTempDir("root") + "/root.pem";
  const tw_test::RunResult r = tw_test::runProgram("/usr/bin/python3", {script, "root", secret});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // 64 hex digits are the 32 bytes of a public key; the secret goes to the file, not to the
  // output.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}\n$").match(QString::fromStdString(r.out)).hasMatch()) << r.out;
  EXPECT_NE(tw_test::readFile(secret).find("PRIVATE KEY"), std::string::npos);
  // Qt's permission flags use one hex digit per class, unlike the octal digits of chmod: 0x0070 is
  // the group and 0x0007 the others.
  EXPECT_EQ(QFile::permissions(QString::fromStdString(secret)) & 0x0077, 0);  // nobody but the owner
  // An existing file is never overwritten.
  EXPECT_EQ(tw_test::runProgram("/usr/bin/python3", {script, "root", secret}).exitCode, 2);
}

TEST(UpdateVectors, NoSecretIsCommitted) {
  // This source file is scanned as well. Its pattern does not match its own text, because a [
  // follows BEGIN and is not in the character class.
  const QRegularExpression pemSecret(QStringLiteral("-----BEGIN [A-Z0-9 ]*PRIVATE") + QStringLiteral(" KEY-----"));
  int files = 0;
  for (const char* dir : {"tests", "fixtures", "src", "assets", "scripts"}) {
    QDirIterator it(QString::fromStdString(sourcePath(dir)), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile f(it.next());
      ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
      ++files;
      EXPECT_FALSE(pemSecret.match(QString::fromLatin1(f.readAll())).hasMatch()) << f.fileName().toStdString();
    }
  }
  // A wrong source path would give an empty scan that passes; the lower bound on the number of
  // files catches it.
  EXPECT_GT(files, 100);
  // The update vectors name only public keys and signatures.
  const QRegularExpression secretName(QStringLiteral("secret|seed|private|jwk"),
                                      QRegularExpression::CaseInsensitiveOption);
  // The lambda calls itself through the std::function's name, which it captures by reference.
  // Member names are tested at any depth, their string values are not.
  std::function<void(const QJsonValue&)> walk = [&](const QJsonValue& v) {
    if (v.isObject()) {
      const QJsonObject o = v.toObject();
      for (auto it = o.begin(); it != o.end(); ++it) {
        EXPECT_FALSE(secretName.match(it.key()).hasMatch()) << it.key().toStdString();
        walk(it.value());
      }
    } else if (v.isArray()) {
      for (const QJsonValue& e : v.toArray()) walk(e);
    }
  };
  walk(uv().fx);
  const std::string header = tw_test::readFile(sourcePath("src/updates/update_statement_fixture.h"));
  const QRegularExpression constant(QStringLiteral("constexpr const char (k_[a-z0-9_]+)\\[\\]"));
  int constants = 0;
  for (auto m = constant.globalMatch(QString::fromStdString(header)); m.hasNext(); ++constants)
    EXPECT_FALSE(secretName.match(m.next().captured(1)).hasMatch());
  // The exact count shows that the pattern still matches the header, and it has to change when a
  // constant is added or removed there.
  EXPECT_EQ(constants, 14);
}
