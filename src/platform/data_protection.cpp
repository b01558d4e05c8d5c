/*
 * Seals byte strings with AES-256-GCM under a random key kept in a file of the user's own, and
 * opens them again. Both directions load the key through loadKey, which checks the file anew at
 * each call, and hold it in a buffer that is wiped on return. Sealing creates a missing key;
 * opening and the usability test do not. The first load also sweeps away unfinished key files,
 * before this process can make one. No key is cached between calls, so what lasts is the file, the
 * once-only sweep and the once-only warning.
 */
#include "platform/data_protection.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include "platform/file_sync.h"
#include "platform/log_hook.h"
#include "platform/shell_folders.h"
#include "platform/system_random.h"

namespace platform {
namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
static_assert(kNonceLen + kTagLen == kProtectOverheadBytes, "a blob's overhead is its nonce and tag");

// Holds the raw key for one call; the destructor wipes it on early error returns as well as on
// success.
struct KeyBuf {
  unsigned char bytes[kKeyLen];
  KeyBuf() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
  ~KeyBuf() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
};

std::string keyFolder() {
  std::string cfg = configDir();
  return cfg.empty() ? std::string() : cfg + "/tarnwick";
}

void warnUnsafeOnce(const std::string& path, const char* why) {
  // One flag serves all paths and reasons, so a second, different refusal is not logged; callers
  // still get it through whyOut.
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  logLine(kLogWarn,
          "[SecureStore] the user's key file " + path + " is refused: " + why +
              ". Sealed credentials cannot be stored or read until it is private to this user (mode 0600)",
          __FILE__, __LINE__);
}

bool readAll(int fd, unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 is end of file, so a file that ends before n bytes counts as a failure.
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Writes a fresh key beside the final name and links it into place, so a
// reader never sees a half-written key and two first uses racing keep one key.
std::uint32_t createKeyFile(const std::string& path) {
  std::string folder = keyFolder();
  if (folder.empty() || !makePath(folder, 0700)) return errno ? static_cast<std::uint32_t>(errno) : ENOENT;
  KeyBuf key;
  unsigned char tag[8];
  if (!systemRandom(key.bytes, kKeyLen) || !systemRandom(tag, sizeof tag)) return errno ? errno : EIO;
  // At most a dot, 10 pid digits, a dot, 8 hex digits and the terminator: 21 of the 24 bytes.
  // isKeyInMaking parses this form, so the two must change together.
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%d.%02x%02x%02x%02x", static_cast<int>(getpid()), tag[0], tag[1], tag[2],
                tag[3]);
  std::string tmp = path + ".new" + suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return static_cast<std::uint32_t>(errno);
  std::uint32_t err = 0;
  // The umask can take bits from the mode given to open; fchmod sets exactly 0600. The key is
  // synced before it is linked, so the final name is not given to data still unwritten.
  if (fchmod(fd, 0600) != 0 || !writeAll(fd, key.bytes, kKeyLen) || !syncFd(fd)) err = errno ? errno : EIO;
  ::close(fd);
  // Unlike rename, link never replaces an existing file. EEXIST means another maker won; it counts
  // as success, and the caller then reads the winner's key.
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = static_cast<std::uint32_t>(errno);
  ::unlink(tmp.c_str());
  if (err == 0) syncParentDir(path);
  return err;
}

// Whether name is a key being made ("user_data.key.new.<pid>.<8 hex>") and
// its maker, alive or not; *pid is the maker.
bool isKeyInMaking(const std::string& name, long* pid) {
  static const std::string head = "user_data.key.new.";
  if (name.compare(0, head.size(), head) != 0) return false;
  const std::string rest = name.substr(head.size());
  const std::string::size_type dot = rest.find('.');
  // The dot's index is the number of pid digits, 1 to 10. For "1234.0a1b2c3d" the dot is at 4 and
  // 13 - 4 - 1 leaves the 8 hex digits.
  if (dot == std::string::npos || dot == 0 || dot > 10 || rest.size() - dot - 1 != 8) return false;
  for (std::string::size_type i = 0; i < rest.size(); ++i) {
    if (i == dot) continue;
    const char c = rest[i];
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f');
    // A second dot fails here too, as it is not a hex digit.
    if (i < dot ? !digit : !hex) return false;
  }
  *pid = std::strtol(rest.c_str(), nullptr, 10);
  return true;
}

// Removes the keys in making that a killed maker left: their maker is gone,
// or they are older than any making takes. A plain unlink, never a wipe: a
// maker killed after its link leaves a second name of the key in use.
void removeOrphanedKeys(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const time_t now = time(nullptr);
  while (const dirent* e = readdir(dir)) {
    long pid = 0;
    if (!isKeyInMaking(e->d_name, &pid)) continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    // This process makes no key before the sweep is done: a name with its
    // id is an earlier process's.
    const bool makerGone = pid <= 0 || static_cast<pid_t>(pid) == getpid() ||
                           (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    // Ten minutes; this catches leftovers whose pid now belongs to some other running process.
    const bool stale = now - st.st_mtime > 600;
    if (!makerGone && !stale) continue;
    if (::unlink(path.c_str()) == 0) {
      logLine(kLogInfo, "[SecureStore] removed " + path + ", left behind when the process making the user's key ended",
              __FILE__, __LINE__);
    }
  }
  closedir(dir);
}

// Reads the user's key; the file must be a regular file of this user, closed
// to everyone else, of exactly 32 bytes. Checked on every use.
std::uint32_t loadKey(KeyBuf& key, bool createIfMissing, std::string* whyOut = nullptr) {
  std::string path = userDataKeyPath();
  if (path.empty()) return ENOENT;
  static std::once_flag swept;
  // Other threads wait here until the sweep ends, so none can be making a key under this pid while
  // it runs.
  std::call_once(swept, [] { removeOrphanedKeys(keyFolder()); });
  // The first pass may create the file; the second opens whatever now bears the name, this
  // process's key or a rival's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NONBLOCK keeps a FIFO under this name from hanging the open; the regular file test then
    // refuses it. O_NOFOLLOW turns a symbolic link into ELOOP.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT && createIfMissing && attempt == 0) {
        std::uint32_t c = createKeyFile(path);
        if (c != 0) return c;
        continue;
      }
      if (e == ELOOP) {
        warnUnsafeOnce(path, "it is a symbolic link");
        if (whyOut) *whyOut = "it is a symbolic link";
        return kProtectKeyUnsafe;
      }
      if (whyOut) *whyOut = std::strerror(e);
      return static_cast<std::uint32_t>(e);
    }
    struct stat st {};
    const char* why = nullptr;
    // The checks use the open descriptor, so they concern the very file that is read even if the
    // name is changed meanwhile. Mode 0640 & 077 gives 040 and is refused; 0600 gives 0 and
    // passes.
    if (fstat(fd, &st) != 0) why = "it cannot be examined";
    else if (!S_ISREG(st.st_mode)) why = "it is not a regular file";
    else if (st.st_uid != geteuid()) why = "it belongs to another user";
    else if ((st.st_mode & 077) != 0) why = "other users may read or change it";
    else if (st.st_size != static_cast<off_t>(kKeyLen)) why = "it does not hold a 32-byte key";
    if (why) {
      ::close(fd);
      warnUnsafeOnce(path, why);
      if (whyOut) *whyOut = why;
      return kProtectKeyUnsafe;
    }
    bool ok = readAll(fd, key.bytes, kKeyLen);
    ::close(fd);
    if (!ok && whyOut) *whyOut = "it cannot be read";
    return ok ? 0 : kProtectKeyUnsafe;
  }
  return ENOENT;
}

}  // namespace

std::string userDataKeyPath() {
  std::string folder = keyFolder();
  return folder.empty() ? std::string() : folder + "/user_data.key";
}

bool userKeyUnusable(std::string* why) {
  KeyBuf key;
  std::string reason;
  const std::uint32_t e = loadKey(key, false, &reason);
  // A missing key is not unusable, since protectData can still create one.
  if (e == 0 || e == ENOENT) return false;
  if (why) *why = reason.empty() ? "error " + std::to_string(e) : reason;
  return true;
}

bool protectData(const std::string& plain, const std::string& entropy, std::string* blob, std::uint32_t* error) {
  std::uint32_t dummy = 0;
  if (!error) error = &dummy;
  // Cleared first, so a failure leaves it empty; blob must therefore not point at plain.
  if (blob) blob->clear();
  KeyBuf key;
  if (std::uint32_t e = loadKey(key, true)) {
    *error = e;
    return false;
  }
  // The layout is nonce, ciphertext, tag: 5 bytes of text give 33, with the nonce at 0-11, the
  // ciphertext at 12-16 and the tag at 17-32.
  std::vector<unsigned char> out(kNonceLen + plain.size() + kTagLen);
  // Each call needs a new nonce, as GCM loses its protection when one repeats under the same key.
  if (!systemRandom(out.data(), kNonceLen)) {
    *error = errno ? errno : EIO;
    return false;
  }
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.bytes, 256);
  if (rc == 0) {
    // The entropy is authenticated but not stored in the blob, so the same string must be given to
    // unprotectData.
    rc = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), out.data(), kNonceLen,
                                   reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size(),
                                   reinterpret_cast<const unsigned char*>(plain.data()), out.data() + kNonceLen,
                                   kTagLen, out.data() + kNonceLen + plain.size());
  }
  mbedtls_gcm_free(&gcm);
  if (rc != 0) {
    *error = kProtectCipher;
    return false;
  }
  if (blob) blob->assign(reinterpret_cast<const char*>(out.data()), out.size());
  return true;
}

bool unprotectData(const std::string& blob, const std::string& entropy, std::string* plain, std::uint32_t* error) {
  std::uint32_t dummy = 0;
  if (!error) error = &dummy;
  if (plain) plain->clear();
  // Guards the subtraction below from wrapping round. Exactly 28 bytes is valid and holds an empty
  // text.
  if (blob.size() < kNonceLen + kTagLen) {
    *error = kProtectBadBlob;
    return false;
  }
  KeyBuf key;
  // Never creates a key here: a new one could not open an existing blob.
  if (std::uint32_t e = loadKey(key, false)) {
    *error = e;
    return false;
  }
  const std::size_t len = blob.size() - kNonceLen - kTagLen;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  // At least one byte, so data() is a real pointer even for an empty text.
  std::vector<unsigned char> out(len ? len : 1);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.bytes, 256);
  if (rc == 0) {
    rc = mbedtls_gcm_auth_decrypt(&gcm, len, in, kNonceLen, reinterpret_cast<const unsigned char*>(entropy.data()),
                                  entropy.size(), in + kNonceLen + len, kTagLen, in + kNonceLen, out.data());
    // A failed tag check stays distinct from other errors. It covers another key, different
    // entropy or an altered blob alike, all reported as kProtectWrongKey.
    if (rc != 0 && rc != MBEDTLS_ERR_GCM_AUTH_FAILED) rc = -1;
  }
  mbedtls_gcm_free(&gcm);
  if (rc != 0) {
    mbedtls_platform_zeroize(out.data(), out.size());
    *error = rc == MBEDTLS_ERR_GCM_AUTH_FAILED ? kProtectWrongKey : kProtectCipher;
    return false;
  }
  // Uses len, not out.size(), which is 1 for an empty text.
  if (plain) plain->assign(reinterpret_cast<const char*>(out.data()), len);
  mbedtls_platform_zeroize(out.data(), out.size());
  return true;
}

}  // namespace platform
