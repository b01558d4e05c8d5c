#include "updates/update_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/hex.h"
#include "platform/file_sync.h"
#include "updates/update_statement.h"

namespace UpdateSignature {

namespace {

std::mutex g_epochMutex;
std::string g_epochPath;  // empty until set; guarded by g_epochMutex

// The floor in the file at g_epochPath; the caller holds g_epochMutex.
std::uint64_t readFloorLocked() {
  if (g_epochPath.empty()) return 0;
  std::FILE* f = std::fopen(g_epochPath.c_str(), "rb");
  if (!f) return 0;
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::size_t i = 0;
  while (i < n && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\n' || buf[i] == '\r' || buf[i] == '\v' ||
                   buf[i] == '\f'))
    ++i;
  if (i == n || buf[i] < '0' || buf[i] > '9') return 0;
  std::uint64_t value = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(buf[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;  // too large for 64 bits
    value = value * 10 + digit;
  }
  if (i == n && n == sizeof buf) return 0;  // digits run past what was read
  return value;
}

bool updateSignatureWriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Accepts epoch against the floor and raises the store to it, both under the
// one lock: a check that overlapped another never passes an epoch below the
// floor the other raised meanwhile, nor lowers it. The new text goes to a
// temporary file that replaces the store, so a crash mid-write never leaves
// an empty store (which would read as floor 0). A failed write leaves the
// old file and still accepts.
bool acceptEpoch(std::uint64_t epoch) {
  std::lock_guard<std::mutex> lock(g_epochMutex);
  if (g_epochPath.empty()) return true;
  if (epoch < readFloorLocked()) return false;
  const std::string tmp = g_epochPath + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  const bool written = updateSignatureWriteAll(fd, std::to_string(epoch) + "\n") && platform::syncFd(fd);
  ::close(fd);
  if (!written || !platform::replaceFile(tmp, g_epochPath)) std::remove(tmp.c_str());
  return true;
}

std::function<void()> g_beforeEpochAccept;  // test seam, set while no check runs

void putBigEndian(unsigned char* at, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<unsigned char>(value & 0xFF);
}

}  // namespace

bool verifyRaw(const unsigned char* message, std::uint64_t messageLength, const unsigned char* signature,
               std::uint64_t signatureLength, const unsigned char* publicKey) {
  if (!message || !signature || !publicKey || signatureLength != crypto_sign_BYTES || messageLength == 0) return false;
  if (messageLength > SIZE_MAX - crypto_sign_BYTES) return false;
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) return false;
  // The signed-message form: the signature, then the message.
  const std::size_t n = static_cast<std::size_t>(messageLength);
  std::vector<unsigned char> signedMessage(crypto_sign_BYTES + n);
  std::memcpy(signedMessage.data(), signature, crypto_sign_BYTES);
  std::memcpy(signedMessage.data() + crypto_sign_BYTES, message, n);
  std::vector<unsigned char> opened(signedMessage.size());
  unsigned long long openedLength = 0;
  // Unlike TweetNaCl, libsodium itself refuses a signature whose S is at or
  // above the group order (the second encoding S + L of a valid signature);
  // the print-ticket reader keeps its own S < L test in front, which its
  // check counter shows. Keys of small order, such as 32 zero bytes, verify
  // nothing.
  if (crypto_sign_ed25519_open(opened.data(), &openedLength, signedMessage.data(), signedMessage.size(), publicKey) != 0)
    return false;
  return openedLength == messageLength && std::memcmp(opened.data(), message, n) == 0;
}

const unsigned char* rootPublicKey() { return kRootPublicKey.data(); }

const char* rootPublicKeyHex() {
  static const std::string hex = lowerHex(kRootPublicKey.data(), kRootPublicKey.size());
  return hex.c_str();
}

std::vector<unsigned char> fromBase64(const std::string& text) {
  std::vector<unsigned char> out;
  base64::decodeSkippingBlanks(text, out);
  return out;
}

std::array<unsigned char, 48> certificateMessage(const unsigned char* releaseKey, std::uint64_t keyEpoch,
                                                 std::uint64_t keyNotAfter) {
  std::array<unsigned char, 48> m{};
  std::memcpy(m.data(), releaseKey, 32);
  putBigEndian(m.data() + 32, keyEpoch);
  putBigEndian(m.data() + 40, keyNotAfter);
  return m;
}

const char* describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::NoCertificate:
      return "the server published no release-key certificate";
    case Verdict::CertificateNotByRoot:
      return "the release-key certificate is not signed by our root key";
    case Verdict::CertificateExpired:
      return "the release-key certificate has expired";
    case Verdict::EpochTooOld:
      return "the certificate is older than one this node has already accepted";
    case Verdict::BadSignature:
      return "the installer signature does not verify against the certified release key";
  }
  return "unknown";
}

void setEpochStorePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_epochMutex);
  g_epochPath = path;
}

void setBeforeEpochAcceptForTest(std::function<void()> hook) { g_beforeEpochAccept = std::move(hook); }

std::uint64_t highestSeenEpoch() {
  std::lock_guard<std::mutex> lock(g_epochMutex);
  return readFloorLocked();
}

Verdict verifyCertifiedUnderRoot(const unsigned char* root, const ReleaseCert& cert, const unsigned char* message,
                                 std::uint64_t messageLength, const std::string& signatureBase64,
                                 std::uint64_t nowSeconds) {
  if (cert.releaseKey.empty() || cert.keyCertSig.empty() || signatureBase64.empty()) return Verdict::NoCertificate;
  const std::vector<unsigned char> releaseKey = fromBase64(cert.releaseKey);
  const std::vector<unsigned char> certSig = fromBase64(cert.keyCertSig);
  if (releaseKey.size() != 32 || certSig.size() != 64) return Verdict::CertificateNotByRoot;
  const std::array<unsigned char, 48> certified = certificateMessage(releaseKey.data(), cert.keyEpoch, cert.keyNotAfter);
  if (!verifyRaw(certified.data(), certified.size(), certSig.data(), certSig.size(), root))
    return Verdict::CertificateNotByRoot;
  // Still valid in the second it names.
  if (cert.keyNotAfter != 0 && cert.keyNotAfter < nowSeconds) return Verdict::CertificateExpired;
  if (cert.keyEpoch < highestSeenEpoch()) return Verdict::EpochTooOld;
  const std::vector<unsigned char> signature = fromBase64(signatureBase64);
  if (signature.size() != 64) return Verdict::BadSignature;
  if (!verifyRaw(message, messageLength, signature.data(), signature.size(), releaseKey.data()))
    return Verdict::BadSignature;
  if (g_beforeEpochAccept) g_beforeEpochAccept();
  return acceptEpoch(cert.keyEpoch) ? Verdict::Ok : Verdict::EpochTooOld;
}

Verdict verifyStatementUnderRoot(const unsigned char* root, const ReleaseCert& cert,
                                 const std::string& statementText, const std::string& signatureBase64,
                                 std::uint64_t nowSeconds) {
  // The same release key signs 32-byte installer digests: such a signature
  // must never pass as a statement, so a 32-byte text is refused outright.
  const std::string header = std::string(UpdateStatement::kHeaderLine) + "\n";
  if (statementText.empty() || statementText.size() > UpdateStatement::kMaxBytes || statementText.size() == 32 ||
      statementText.compare(0, header.size(), header) != 0)
    return Verdict::BadSignature;
  return verifyCertifiedUnderRoot(root, cert, reinterpret_cast<const unsigned char*>(statementText.data()),
                                  statementText.size(), signatureBase64, nowSeconds);
}

Verdict verifyCertifiedMessage(const ReleaseCert& cert, const unsigned char* message, std::uint64_t messageLength,
                               const std::string& signatureBase64, std::uint64_t nowSeconds) {
  return verifyCertifiedUnderRoot(kRootPublicKey.data(), cert, message, messageLength, signatureBase64, nowSeconds);
}

Verdict verifyUpdate(const ReleaseCert& cert, const unsigned char* message, std::uint64_t messageLength,
                     const std::string& signatureBase64, std::uint64_t nowSeconds) {
  return verifyCertifiedMessage(cert, message, messageLength, signatureBase64, nowSeconds);
}

Verdict verifyStatement(const ReleaseCert& cert, const std::string& statementText,
                        const std::string& signatureBase64, std::uint64_t nowSeconds) {
  return verifyStatementUnderRoot(kRootPublicKey.data(), cert, statementText, signatureBase64, nowSeconds);
}

}  // namespace UpdateSignature
