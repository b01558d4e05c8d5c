/*
 * Keeps named secrets in a settings store as sealed text, and moves a value found in plaintext to
 * a sealed copy when it is read. readSecret and writeSecret reach storage only through a Backend
 * and cryptography only through a Crypter, so the self-test can run them on an in-memory fake.
 * storeCredential, loadCredential and eraseCredential bind them to the node's settings and the
 * user's key file. A non-empty plaintext value is given up only after sealAndVerify has read its
 * sealed copy back and opened it. Seal and open errors travel beside the bool results in one
 * process-wide atomic, reset before each store or load.
 */
#include "identity/secure_store.h"

#include <QSettings>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <mbedtls/platform_util.h>

#include "foundation/base64.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "foundation/selftest_rule.h"
#include "platform/data_protection.h"

namespace SecureStore {
namespace {

// Bound into every seal together with the credential name. Stored blobs open
// only under the prefix they were sealed with: never change it.
constexpr const char kEntropyPrefix[] = "tarnwick-node/secure-store/v1/";
// sizeof counts the terminating zero, hence the minus one. An edit that changes the prefix's
// length stops the build; one that keeps the length passes this check.
static_assert(sizeof(kEntropyPrefix) - 1 == 30, "the entropy prefix is 30 characters");

// The error code of the most recent failed seal or open; 0 = none.
std::atomic<std::uint32_t> g_lastCryptError{0};

// --- Production bundles -----------------------------------------------------

// A backend over a settings store that use() opens for each call.
Backend backendOver(const std::function<void(const std::function<void(QSettings&)>&)>& use) {
  // Results leave the callback through locals captured by reference. If use() did not run its
  // callback, a read or write would report false. Each lambda holds its own copy of use because
  // the Backend outlives this call.
  Backend b;
  b.read = [use](const std::string& key, std::string& out) {
    bool found = false;
    use([&](QSettings& s) {
      const QString k = QString::fromUtf8(key.c_str());
      // contains() tells a stored empty value from a missing key. readSecret depends on the
      // difference: empty means cleared, missing means look for the sealed copy.
      found = s.contains(k);
      if (found) out = s.value(k).toString().toUtf8().toStdString();
    });
    return found;
  };
  b.write = [use](const std::string& key, const std::string& value) {
    bool ok = false;
    use([&](QSettings& s) {
      const QString k = QString::fromUtf8(key.c_str());
      const bool had = s.contains(k);
      // Taken before setValue, which replaces the only other copy; a failed sync restores from it.
      const QVariant before = had ? s.value(k) : QVariant();
      s.setValue(k, QString::fromUtf8(value.data(), static_cast<int>(value.size())));
      ok = node_settings::syncDurably(s);
      if (!ok) {
        // Qt keeps a change it could not write and writes it at the next sync
        // of this file from anywhere in the process: put back what was there.
        if (had) s.setValue(k, before);
        else s.remove(k);
        // The result is not looked at, since ok is already false. What counts is that Qt's pending
        // value is the old one again.
        s.sync();
      }
    });
    return ok;
  };
  b.erase = [use](const std::string& key) {
    use([&](QSettings& s) {
      s.remove(QString::fromUtf8(key.c_str()));
      // Synced at once rather than left to Qt's own later sync, which a crash could forestall.
      node_settings::syncDurably(s);
    });
  };
  return b;
}

Backend settingsBackend() {
  return backendOver([](const std::function<void(QSettings&)>& fn) { node_settings::use(fn); });
}

}  // namespace

// The stand-in for DPAPI: the user's key file (platform/data_protection).
Crypter userCrypter() {
  // The sealed blob is binary and the settings hold text, so it is stored as Base64. The name is
  // part of the entropy: "deviceRefresh" is sealed under
  // "tarnwick-node/secure-store/v1/deviceRefresh", so renaming a credential makes its stored copy
  // unreadable.
  Crypter c;
  c.seal = [](const std::string& name, const std::string& plain, std::string& sealed) {
    std::string blob;
    std::uint32_t err = 0;
    if (!platform::protectData(plain, kEntropyPrefix + name, &blob, &err)) {
      g_lastCryptError.store(err);
      return false;
    }
    sealed = base64::encode(blob);
    return true;
  };
  c.open = [](const std::string& name, const std::string& sealed, std::string& plain) {
    std::string blob = base64::decodeLenient(sealed);
    // Fails without setting g_lastCryptError, so loadCredential then logs error 0.
    if (blob.empty()) return false;
    std::string value;
    std::uint32_t err = 0;
    if (!platform::unprotectData(blob, kEntropyPrefix + name, &value, &err)) {
      g_lastCryptError.store(err);
      return false;
    }
    plain = value;
    // The caller's string holds the value by now. A plain clearing of memory that is about to be
    // freed may be optimised away, which this call prevents.
    mbedtls_platform_zeroize(&value[0], value.size());
    return true;
  };
  return c;
}

Backend iniFileBackend(const std::string& path) {
  const QString file = QString::fromStdString(path);
  return backendOver([file](const std::function<void(QSettings&)>& fn) {
    // Judged by the node's own reading before each use, as the settings store
    // is at start: Qt's reader must never see a file that could crash it. One
    // found unfit is set aside (or, while it cannot be, open gives a scratch).
    node_settings::checkFile(file, node_settings::kMaxFileBytes,
                             QStringLiteral("the credentials sealed in it read as absent, as on a new node"),
                             sealedValueRule());
    // fn has the store for the length of this call only and must not keep the reference.
    fn(*node_settings::open(file));
  });
}

namespace {

// seal, write the sealed key, read it back, open, compare: the first failure
// stops the chain.
bool sealAndVerify(const Backend& backend, const Crypter& crypter, const std::string& name, const std::string& value) {
  // Reading back catches a store that altered the text although write returned true, and the last
  // comparison catches a copy that opens to something else. When a step after the write fails, the
  // bad copy is already stored, so the callers must clean up: readSecret erases it, writeSecret
  // puts the previous one back.
  const std::string sealedKey = name + kSealedSuffix;
  std::string sealed;
  if (!crypter.seal(name, value, sealed)) return false;
  if (!backend.write(sealedKey, sealed)) return false;
  std::string back;
  if (!backend.read(sealedKey, back)) return false;
  std::string opened;
  if (!crypter.open(name, back, opened)) return false;
  return opened == value;
}

}  // namespace

// The plaintext key is read first and, when present, decides alone. Migration and writeSecret both
// erase the plaintext once sealing has worked, so one found beside a sealed copy is taken as the
// later value.
std::string readSecret(const Backend& backend, const Crypter& crypter, const std::string& name,
                       ReadOutcome* outcome) {
  // Lets a caller pass null while the code below sets the outcome unconditionally.
  ReadOutcome dummy;
  if (!outcome) outcome = &dummy;
  const std::string sealedKey = name + kSealedSuffix;
  std::string legacy;
  if (backend.read(name, legacy)) {
    if (legacy.empty()) {
      // The sealed copy must go too, or the next read would bring the cleared credential back.
      eraseSecret(backend, name);
      *outcome = ReadOutcome::Absent;
      return {};
    }
    if (sealAndVerify(backend, crypter, name, legacy)) {
      // Comes only after the sealed copy has been opened and compared; erasing earlier would lose
      // the credential if a step failed.
      backend.erase(name);
      *outcome = ReadOutcome::Migrated;
    } else {
      // Removes whatever is under the sealed key, a bad new copy or an outdated older one. The
      // plaintext stays as the one copy, and the next read tries the migration again.
      backend.erase(sealedKey);
      *outcome = ReadOutcome::PlaintextKept;
    }
    return legacy;
  }
  std::string sealed;
  if (backend.read(sealedKey, sealed)) {
    std::string value;
    if (crypter.open(name, sealed, value)) {
      *outcome = ReadOutcome::Sealed;
      return value;
    }
    *outcome = ReadOutcome::Unreadable;
    // Nothing is erased here: the copy may open again once the user's key file has been put right.
    return {};
  }
  *outcome = ReadOutcome::Absent;
  return {};
}

bool writeSecret(const Backend& backend, const Crypter& crypter, const std::string& name, const std::string& value) {
  // A stored empty value would be read as cleared anyway, so an empty write is an erase.
  if (value.empty()) {
    eraseSecret(backend, name);
    return true;
  }
  const std::string sealedKey = name + kSealedSuffix;
  std::string previous;
  // Kept as the sealed text, not opened, so it can be put back even if it does not decrypt at
  // present.
  const bool hadPrevious = backend.read(sealedKey, previous);
  if (sealAndVerify(backend, crypter, name, value)) {
    backend.erase(name);
    return true;
  }
  // A failed write changes nothing: the previous sealed copy (and a legacy
  // plaintext one) stays stored and readable, so that a full disk does not
  // cost the node its sign-in at the next start.
  std::string now;
  const bool hasNow = backend.read(sealedKey, now);
  // Compared first so that a failure that changed nothing, such as a failed seal, causes no
  // further write. With S1 stored before and a bad S2 there now, S1 is written back; with nothing
  // stored before, S2 is erased.
  if (hasNow != hadPrevious || now != previous) {
    if (hadPrevious) backend.write(sealedKey, previous);
    else backend.erase(sealedKey);
  }
  return false;
}

// The sealed copy goes first. When readSecret clears because the plaintext is empty, a stop
// between the two steps leaves that empty value, and the next read finishes the job. In the other
// order the sealed copy would survive alone and be read as the credential.
void eraseSecret(const Backend& backend, const std::string& name) {
  backend.erase(name + kSealedSuffix);
  backend.erase(name);
}

bool userKeyUnusable(std::string* why) { return platform::userKeyUnusable(why); }

node_settings::ValueRule sealedValueRule() {
  // The rule answers with an empty string when it has no objection, else with the reason.
  return [](const QString& key, const QString& value) {
    const QString suffix = QString::fromLatin1(kSealedSuffix);
    // Only keys with a name before the suffix are judged: "deviceRefresh_dpapi" is, while
    // "deviceRefresh" and a bare "_dpapi" pass.
    if (!key.endsWith(suffix) || key.size() == suffix.size()) return QString();
    std::vector<unsigned char> blob;
    // Text cut after a multiple of four characters can still be valid Base64, so the size is
    // checked as well: a blob shorter than the sealing overhead cannot be whole.
    if (base64::decodeStrict(value.toStdString(), blob) && blob.size() >= platform::kProtectOverheadBytes)
      return QString();
    // The key is cut to 64 characters to keep the message short whatever the file holds, and the
    // value is left out of it.
    return QStringLiteral("the sealed value of '%1' does not decode").arg(key.left(64));
  };
}

// Each outcome that hands back a value counts as Present, a kept plaintext included. There is no
// default case, so a compiler can warn when a ReadOutcome is added and not handled here.
CredentialRead credentialReadOf(ReadOutcome outcome) {
  switch (outcome) {
    case ReadOutcome::Absent:
      return CredentialRead::Absent;
    case ReadOutcome::Unreadable:
      return CredentialRead::Unreadable;
    case ReadOutcome::Sealed:
    case ReadOutcome::Migrated:
    case ReadOutcome::PlaintextKept:
      break;
  }
  return CredentialRead::Present;
}

bool storeCredential(const std::string& name, const std::string& value) {
  // Reset so that the logged code belongs to this attempt. A logged 0 means that no seal or open
  // recorded an error, as when the settings could not be written.
  g_lastCryptError.store(0);
  bool ok = writeSecret(settingsBackend(), userCrypter(), name, value);
  if (!ok) {
    Logger::log(Logger::ERROR,
                "[SecureStore] could not store '" + name + "' encrypted (error " +
                    std::to_string(g_lastCryptError.load()) +
                    "). The new value is kept in memory for this run only and was NOT written in plaintext; the "
                    "value stored before it stays in place",
                __FILE__, __LINE__);
  }
  return ok;
}

std::string loadCredential(const std::string& name, CredentialRead* read) {
  // Names already warned about in this process. A credential may be read often and from several
  // threads, and its plaintext or unreadable state is worth one warning per run.
  static std::mutex warnedMtx;
  static std::set<std::string> warned;
  g_lastCryptError.store(0);
  ReadOutcome outcome = ReadOutcome::Absent;
  std::string raw = readSecret(settingsBackend(), userCrypter(), name, &outcome);
  if (outcome == ReadOutcome::PlaintextKept || outcome == ReadOutcome::Unreadable) {
    bool first;
    {
      // Held for the set alone, so that no thread waits on another's logging.
      std::lock_guard<std::mutex> lock(warnedMtx);
      first = warned.insert(name).second;
    }
    if (first) {
      const std::string code = std::to_string(g_lastCryptError.load());
      if (outcome == ReadOutcome::PlaintextKept) {
        Logger::log(Logger::WARN,
                    "[SecureStore] '" + name + "' is still stored in plaintext: encrypting it failed (error " + code +
                        "). It will be retried on the next read; the credential itself is unaffected",
                    __FILE__, __LINE__);
      } else {
        Logger::log(Logger::WARN,
                    "[SecureStore] '" + name + "' is stored but cannot be decrypted by this user account (error " +
                        code +
                        ") - usually a moved or rebuilt profile. It reads as absent this run and the stored copy is "
                        "left in place",
                    __FILE__, __LINE__);
      }
    }
  } else if (outcome == ReadOutcome::Migrated) {
    Logger::log(Logger::INFO,
                "[SecureStore] '" + name +
                    "' was stored in plaintext; it is now encrypted with the user's key file and the plaintext copy "
                    "is gone",
                __FILE__, __LINE__);
  }
  // Surrounding white space is dropped from what the caller gets, while the stored copy keeps it:
  // "rt-1" with a line break after it comes back as "rt-1".
  QByteArray trimmed = QString::fromUtf8(raw.data(), static_cast<int>(raw.size())).trimmed().toUtf8();
  // raw and later trimmed are overwritten once the next form has been made from them, so these
  // buffers do not carry the secret into freed memory.
  if (!raw.empty()) mbedtls_platform_zeroize(&raw[0], raw.size());
  std::string value(trimmed.constData(), static_cast<std::size_t>(trimmed.size()));
  trimmed.fill('\0');
  if (read) {
    // credentialReadOf is not used here because it would report a value of nothing but white space
    // as Present. Deciding on the trimmed value means that Present always comes with non-empty
    // text.
    if (outcome == ReadOutcome::Unreadable) *read = CredentialRead::Unreadable;
    else if (outcome == ReadOutcome::Absent) *read = CredentialRead::Absent;
    else if (!value.empty()) *read = CredentialRead::Present;
    else *read = CredentialRead::Absent;
  }
  return value;
}

std::string loadCredential(const std::string& name) { return loadCredential(name, nullptr); }

void eraseCredential(const std::string& name) { eraseSecret(settingsBackend(), name); }

// --- Self-test ----------------------------------------------------------------

namespace {

int g_failures = 0;

void secureStoreRule(bool ok, const char* sentence) {
  logSelfTestRule(ok, "[SecureStoreSelfTest]", "FAILED:", sentence, g_failures, __FILE__, __LINE__);
}

// An in-memory store and a toy sealing, with a switch for each step that can fail. The bundles
// capture this, so the Fake must outlive them; in return a switch flipped between two calls takes
// effect at once.
struct Fake {
  std::map<std::string, std::string> map;
  bool sealFails = false;
  bool openFails = false;
  bool writesFail = false;
  bool garbleWrites = false;

  bool has(const std::string& key) const { return map.count(key) != 0; }

  Backend backend() {
    Backend b;
    b.read = [this](const std::string& key, std::string& out) {
      auto it = map.find(key);
      if (it == map.end()) return false;
      out = it->second;
      return true;
    };
    b.write = [this](const std::string& key, const std::string& value) {
      if (writesFail) return false;
      // The write still reports true, so only the read-back can notice. For "rt-plain-9" the
      // stored text ends in "9-nialp-tr~", which opens as "~rt-plain-9" and fails the comparison.
      map[key] = garbleWrites ? value + "~" : value;
      return true;
    };
    b.erase = [this](const std::string& key) { map.erase(key); };
    return b;
  }

  static std::string reversed(const std::string& s) { return std::string(s.rbegin(), s.rend()); }

  Crypter crypter() {
    Crypter c;
    c.seal = [this](const std::string& name, const std::string& plain, std::string& sealed) {
      if (sealFails) return false;
      // Reversing keeps the plain text from appearing in the stored one, which the migration test
      // searches for. The name in the head plays the part of the entropy.
      sealed = "SEALED:" + name + ":" + reversed(plain);
      return true;
    };
    c.open = [this](const std::string& name, const std::string& sealed, std::string& plain) {
      if (openFails) return false;
      const std::string head = "SEALED:" + name + ":";
      if (sealed.compare(0, head.size(), head) != 0) return false;
      plain = reversed(sealed.substr(head.size()));
      return true;
    };
    return c;
  }
};

}  // namespace

// Each block starts from its own Fake, so no case depends on what another left stored. Returns the
// number of broken rules, 0 when all hold.
int runSelfTest() {
  g_failures = 0;
  const std::string name = "deviceRefresh";
  const std::string sealedKey = name + kSealedSuffix;
  ReadOutcome out = ReadOutcome::Absent;

  {
    Fake f;
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v.empty() && out == ReadOutcome::Absent, "nothing stored reads as no credential");
  }
  {
    Fake f;
    f.map[name] = "rt-legacy-41";
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v == "rt-legacy-41" && out == ReadOutcome::Migrated, "a legacy plaintext credential is returned and migrated");
    secureStoreRule(!f.has(name), "after migration the plaintext copy is gone");
    secureStoreRule(f.has(sealedKey) && f.map[sealedKey].find("rt-legacy-41") == std::string::npos,
         "after migration the stored copy is sealed, not the plaintext");
    v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v == "rt-legacy-41" && out == ReadOutcome::Sealed, "the next read opens the sealed copy");
  }
  {
    Fake f;
    f.map[name] = "rt-plain-7";
    f.sealFails = true;
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v == "rt-plain-7" && out == ReadOutcome::PlaintextKept && f.has(name) && !f.has(sealedKey),
         "if encryption fails the plaintext is kept and still returned");
  }
  {
    Fake f;
    f.map[name] = "rt-plain-8";
    f.writesFail = true;
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v == "rt-plain-8" && out == ReadOutcome::PlaintextKept && f.has(name),
         "if the sealed copy cannot be written the plaintext is kept");
  }
  {
    Fake f;
    f.map[name] = "rt-plain-9";
    f.garbleWrites = true;
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v == "rt-plain-9" && out == ReadOutcome::PlaintextKept && f.has(name) && !f.has(sealedKey),
         "a sealed copy that fails verification is discarded and the plaintext kept");
  }
  {
    Fake f;
    writeSecret(f.backend(), f.crypter(), name, "rt-old-1");
    // Set directly in the map, past writeSecret, which would have removed the plaintext.
    f.map[name] = "rt-new-2";
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    std::string opened;
    bool opens = f.has(sealedKey) && f.crypter().open(name, f.map[sealedKey], opened) && opened == "rt-new-2";
    secureStoreRule(v == "rt-new-2" && opens && !f.has(name), "a plaintext value outranks an older sealed one and replaces it");
  }
  {
    Fake f;
    writeSecret(f.backend(), f.crypter(), name, "rt-old-3");
    f.map[name] = "";
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v.empty() && out == ReadOutcome::Absent && !f.has(name) && !f.has(sealedKey),
         "an empty plaintext value means cleared, and clears the sealed copy too");
  }
  {
    Fake f;
    writeSecret(f.backend(), f.crypter(), name, "rt-sealed-4");
    f.openFails = true;
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v.empty() && out == ReadOutcome::Unreadable && f.has(sealedKey),
         "a sealed copy that will not open reads as no credential, and is not deleted");
  }
  {
    Fake f;
    std::string other;
    // Gives a head of "SEALED:identityKey:", which open rejects when asked for deviceRefresh.
    f.crypter().seal("identityKey", "rt-other-5", other);
    f.map[sealedKey] = other;
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v.empty() && out == ReadOutcome::Unreadable, "a value sealed for one name does not open under another");
  }
  {
    Fake f;
    f.map[name] = "rt-legacy-6";
    bool ok = writeSecret(f.backend(), f.crypter(), name, "rt-written-6");
    secureStoreRule(ok && !f.has(name), "a write stores only the sealed copy and removes the legacy plaintext");
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(v == "rt-written-6" && out == ReadOutcome::Sealed, "a written value reads back");
    ok = writeSecret(f.backend(), f.crypter(), name, "");
    secureStoreRule(ok && !f.has(name) && !f.has(sealedKey), "writing an empty value erases both copies");
  }
  {
    Fake f;
    writeSecret(f.backend(), f.crypter(), name, "rt-old-7");
    f.sealFails = true;
    bool ok = writeSecret(f.backend(), f.crypter(), name, "rt-new-7");
    f.sealFails = false;
    f.writesFail = true;
    // The call stands before the || so that it runs whatever the first attempt gave, and a wrong
    // success of either attempt still shows in ok.
    ok = writeSecret(f.backend(), f.crypter(), name, "rt-new-7") || ok;
    f.writesFail = false;
    std::string v = readSecret(f.backend(), f.crypter(), name, &out);
    secureStoreRule(!ok && !f.has(name) && v == "rt-old-7" && out == ReadOutcome::Sealed,
         "a failed write stores nothing in plaintext and leaves the previous sealed copy readable");
  }
  {
    Fake f;
    f.garbleWrites = true;
    bool ok = writeSecret(f.backend(), f.crypter(), name, "rt-new-8");
    secureStoreRule(!ok && !f.has(sealedKey), "a write that fails verification is not kept");
  }
  secureStoreRule(credentialReadOf(ReadOutcome::Unreadable) == CredentialRead::Unreadable,
       "a sealed copy that will not open reads as Unreadable, never as Absent");

  if (g_failures == 0) {
    Logger::log(Logger::INFO, "[SecureStoreSelfTest] all credential-storage rules hold", __FILE__, __LINE__);
  }
  return g_failures;
}

}  // namespace SecureStore
