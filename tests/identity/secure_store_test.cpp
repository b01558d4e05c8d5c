/*
 * Checks how credentials are kept in the per-user settings file and how the key file beneath
 * protects them. The SecureStore tests write through storeCredential or plant raw settings, then
 * load and look at three things: the value, the CredentialRead state and what is left on disk. The
 * DataProtection tests go one layer down and call protectData and unprotectData directly. Both
 * layers share one key file and one settings folder under the config directory, so tests that
 * change the key's content or mode affect each later load in the same test. Log capture confirms
 * which warnings appear and how often.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QSettings>

#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/base64.h"
#include "foundation/logger.h"
#include "identity/secure_store.h"
#include "platform/data_protection.h"
#include "platform/shell_folders.h"
#include "platform/system_random.h"
#include "support/folder_syncs.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

std::string settingsPath() { return platform::configDir() + "/tarnwick/Node.conf"; }

// Writes past SecureStore, to set up states it would not produce itself, such as a plaintext
// value. The sync puts the value in the file before the code under test opens it.
void plant(const char* key, const QString& value) {
  QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
  s.setValue(QString::fromLatin1(key), value);
  s.sync();
}

bool stored(const char* key) {
  QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
  return s.contains(QString::fromLatin1(key));
}

// A missing key gives an empty string here, so use stored() to tell absent from empty.
QString storedValue(const char* key) {
  QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
  return s.value(QString::fromLatin1(key)).toString();
}

// Replaces the user's key with a different random one (same mode).
void replaceUserKey() {
  std::string path = platform::userDataKeyPath();
  unsigned char key[32];
  // A fatal assertion in a helper leaves just the helper; the calling test goes on.
  ASSERT_TRUE(platform::systemRandom(key, sizeof key));
  ASSERT_TRUE(tw_test::writeFile(path, std::string(reinterpret_cast<char*>(key), sizeof key)));
  // The mode has to stay private: a key open to others is refused with a different error, and the
  // wrong-key path would not be reached.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

}  // namespace

// The return value, the PASS count and the closing summary line are checked separately, so a rule
// that is skipped silently shows up as a count below 18.
TEST(SecureStore, SelfTestHoldsAllEighteenRules) {
  tw_test::LogCapture log;
  EXPECT_EQ(SecureStore::runSelfTest(), 0);
  EXPECT_EQ(log.countPrefix("[SecureStoreSelfTest] PASS "), 18);
  EXPECT_EQ(log.countPrefix("[SecureStoreSelfTest] FAILED: "), 0);
  EXPECT_EQ(log.count(Logger::INFO, "[SecureStoreSelfTest] all credential-storage rules hold"), 1);
}

TEST(SecureStore, StoresOnlySealedCopyAndKeyFileIsPrivate) {
  const std::string secret = "rt-4f1c9a7e-secret-refresh-token";
  ASSERT_TRUE(SecureStore::storeCredential("deviceRefresh", secret));

  std::string file = tw_test::readFile(settingsPath());
  EXPECT_EQ(file.find(secret), std::string::npos) << file;
  // Looks for a fragment as well, since a partly written or split secret would escape the search
  // for the whole.
  EXPECT_EQ(file.find("4f1c9a7e"), std::string::npos);
  std::string::size_type at = file.find("deviceRefresh_dpapi=");
  ASSERT_NE(at, std::string::npos) << file;
  // 20 is the length of "deviceRefresh_dpapi=", so the slice runs from just after the equals sign
  // to the end of the line. It can be read raw because the 32-character secret makes a 60-byte
  // blob, which base64 encodes without "=" padding; QSettings puts quotes around a value that
  // contains "=". A secret of another length may break this slice.
  std::string b64 = file.substr(at + 20, file.find('\n', at) - at - 20);
  // Strict decoding returns an empty array on a bad character, so the size check below also proves
  // that the text is valid base64.
  QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(b64), QByteArray::AbortOnBase64DecodingErrors);
  // nonce | ciphertext | tag
  EXPECT_EQ(static_cast<std::size_t>(blob.size()), 12 + secret.size() + 16) << b64;
  EXPECT_FALSE(stored("deviceRefresh"));

  struct stat st {};
  ASSERT_EQ(stat(platform::userDataKeyPath().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type bits that stat reports in the same
  // field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Starts as the opposite of the expected state, so the check fails if the load does not write
  // it.
  SecureStore::CredentialRead read = SecureStore::CredentialRead::Absent;
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh", &read), secret);
  EXPECT_EQ(read, SecureStore::CredentialRead::Present);

  // The same value sealed twice gives different blobs (fresh nonce).
  QString first = storedValue("deviceRefresh_dpapi");
  ASSERT_TRUE(SecureStore::storeCredential("deviceRefresh", secret));
  // Equal blobs would show that the stored value had not changed, and would mean a nonce used
  // twice with one key.
  EXPECT_NE(storedValue("deviceRefresh_dpapi"), first);

  SecureStore::eraseCredential("deviceRefresh");
  EXPECT_FALSE(stored("deviceRefresh_dpapi"));
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh", &read), "");
  EXPECT_EQ(read, SecureStore::CredentialRead::Absent);
}

// A plaintext value from an older layout is sealed during the first load, which must return it in
// the same call. The blanks and the tab around it check that the caller gets trimmed text.
TEST(SecureStore, LegacyPlaintextMigratesOnFirstRead) {
  tw_test::LogCapture log;
  plant("deviceRefresh", QStringLiteral("  rt-legacy-plain-77\t"));
  SecureStore::CredentialRead read = SecureStore::CredentialRead::Absent;
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh", &read), "rt-legacy-plain-77");
  EXPECT_EQ(read, SecureStore::CredentialRead::Present);
  EXPECT_EQ(log.count(Logger::INFO,
                      "[SecureStore] 'deviceRefresh' was stored in plaintext; it is now encrypted with the user's key "
                      "file and the plaintext copy is gone"),
            1);
  EXPECT_FALSE(stored("deviceRefresh"));
  EXPECT_TRUE(stored("deviceRefresh_dpapi"));
  // Reads the raw file, because a removed key alone would not prove that the text has left the
  // disk.
  EXPECT_EQ(tw_test::readFile(settingsPath()).find("rt-legacy-plain-77"), std::string::npos);
  // Sealed as it was (blanks included); the caller's view is trimmed.
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "rt-legacy-plain-77");
  // The count is still 1 after a second load: that load finds the sealed copy and has nothing to
  // migrate.
  EXPECT_EQ(log.count(Logger::INFO, "was stored in plaintext"), 1);
}

TEST(SecureStore, LegacyValueEdgeCases) {
  // White space only: migrated as it is, read as nothing.
  plant("deviceRefresh", QStringLiteral("   "));
  SecureStore::CredentialRead read = SecureStore::CredentialRead::Present;
  // Trimming leaves nothing, so the caller sees Absent although a sealed copy now exists.
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh", &read), "");
  EXPECT_EQ(read, SecureStore::CredentialRead::Absent);
  EXPECT_TRUE(stored("deviceRefresh_dpapi"));

  // An empty legacy value beside a sealed copy clears both.
  ASSERT_TRUE(SecureStore::storeCredential("identityKey", "k-123"));
  // The plaintext entry takes precedence over the sealed one. Being empty it means "no
  // credential", so k-123 must not come back from the sealed copy.
  plant("identityKey", QString(""));
  EXPECT_EQ(SecureStore::loadCredential("identityKey", &read), "");
  EXPECT_EQ(read, SecureStore::CredentialRead::Absent);
  EXPECT_FALSE(stored("identityKey"));
  EXPECT_FALSE(stored("identityKey_dpapi"));

  // Storing an empty value erases both copies and logs nothing.
  tw_test::LogCapture log;
  ASSERT_TRUE(SecureStore::storeCredential("identityKey", "k-456"));
  plant("identityKey", QStringLiteral("k-older-plain"));
  // Erasing counts as success, and it must take the older plaintext too, or the next load would
  // migrate k-older-plain back in.
  EXPECT_TRUE(SecureStore::storeCredential("identityKey", ""));
  EXPECT_FALSE(stored("identityKey"));
  EXPECT_FALSE(stored("identityKey_dpapi"));
  EXPECT_EQ(log.countPrefix("[SecureStore]"), 0);
}

TEST(SecureStore, BlobUnderAnotherKeyWarnsOnceAndStays) {
  tw_test::LogCapture log;
  ASSERT_TRUE(SecureStore::storeCredential("deviceRefresh", "rt-before-rebuild"));
  QString sealed = storedValue("deviceRefresh_dpapi");
  // The blob was sealed with the old key, so from here on it is intact but cannot be opened.
  replaceUserKey();

  SecureStore::CredentialRead read = SecureStore::CredentialRead::Present;
  // Three loads with one warning expected: the state is reported on each load, the log line just
  // once per run.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SecureStore::loadCredential("deviceRefresh", &read), "");
    EXPECT_EQ(read, SecureStore::CredentialRead::Unreadable);
  }
  const std::string warn = "[SecureStore] 'deviceRefresh' is stored but cannot be decrypted by this user account (error " +
                           std::to_string(platform::kProtectWrongKey) +
                           ") - usually a moved or rebuilt profile. It reads as absent this run and the stored copy "
                           "is left in place";
  EXPECT_EQ(log.count(Logger::WARN, warn), 1);
  // The wider count makes sure that no other SecureStore warning was written beside the expected
  // one.
  EXPECT_EQ(log.count(Logger::WARN, "[SecureStore]"), 1);
  // The blob must stay byte for byte, since it would open again if the right key came back.
  EXPECT_EQ(storedValue("deviceRefresh_dpapi"), sealed);
}

TEST(SecureStore, SealedCopiesAreBoundToTheirName) {
  ASSERT_TRUE(SecureStore::storeCredential("deviceRefresh", "rt-bound"));
  // The copied blob is valid and the key is the right one; just the name differs. It fails because
  // the credential's name takes part in the sealing, so one credential cannot be passed off as
  // another.
  plant("identityKey_dpapi", storedValue("deviceRefresh_dpapi"));
  SecureStore::CredentialRead read = SecureStore::CredentialRead::Present;
  EXPECT_EQ(SecureStore::loadCredential("identityKey", &read), "");
  EXPECT_EQ(read, SecureStore::CredentialRead::Unreadable);
  EXPECT_TRUE(stored("identityKey_dpapi"));
}

TEST(SecureStore, SealedTextWithNothingInItIsUnreadableWithCodeZero) {
  tw_test::LogCapture log;
  // None of these characters belongs to the base64 alphabet, so decoding leaves no bytes to open.
  // That must read as Unreadable and not Absent, because something is stored.
  plant("deviceRefresh_dpapi", QStringLiteral("!!**"));
  SecureStore::CredentialRead read = SecureStore::CredentialRead::Present;
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh", &read), "");
  EXPECT_EQ(read, SecureStore::CredentialRead::Unreadable);
  EXPECT_EQ(log.count(Logger::WARN, "cannot be decrypted by this user account (error 0)"), 1);
  EXPECT_TRUE(stored("deviceRefresh_dpapi"));
}

TEST(SecureStore, KeyFileOpenToOthersIsRefused) {
  ASSERT_TRUE(SecureStore::storeCredential("deviceRefresh", "rt-private"));
  std::string keyPath = platform::userDataKeyPath();
  // Group and others gain read access; the key's content does not change.
  ASSERT_EQ(chmod(keyPath.c_str(), 0644), 0);

  tw_test::LogCapture log;
  SecureStore::CredentialRead read = SecureStore::CredentialRead::Present;
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh", &read), "");
  EXPECT_EQ(read, SecureStore::CredentialRead::Unreadable);
  EXPECT_TRUE(stored("deviceRefresh_dpapi"));

  // A store fails without leaving anything behind, and says why.
  EXPECT_FALSE(SecureStore::storeCredential("identityKey", "k-new"));
  EXPECT_FALSE(stored("identityKey"));
  EXPECT_FALSE(stored("identityKey_dpapi"));
  EXPECT_EQ(log.count(Logger::ERROR, "[SecureStore] could not store 'identityKey' encrypted (error " +
                                         std::to_string(platform::kProtectKeyUnsafe) +
                                         "). The new value is kept in memory for this run only and was NOT written "
                                         "in plaintext; the value stored before it stays in place"),
            1);
  // At least one, as both the load and the store meet the refused key.
  EXPECT_GE(log.count(Logger::WARN, "is refused: other users may read or change it"), 1);
  EXPECT_EQ(tw_test::readFile(settingsPath()).find("k-new"), std::string::npos);

  // Closed again, the same key opens the stored copy: nothing was replaced.
  ASSERT_EQ(chmod(keyPath.c_str(), 0600), 0);
  // Succeeds without a restart, so the refusal is not remembered: the mode is checked again when
  // the key is next needed.
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "rt-private");
}

// Calls the platform layer alone. The entropy string must match between sealing and opening, and a
// change to any part tried here must fail without giving out data.
TEST(DataProtection, BlobsOpenOnlyWithTheirEntropyAndIntact) {
  std::string blob;
  std::uint32_t err = 0;
  ASSERT_TRUE(platform::protectData("payload", "entropy/a", &blob, &err));
  std::string plain;
  ASSERT_TRUE(platform::unprotectData(blob, "entropy/a", &plain, &err));
  EXPECT_EQ(plain, "payload");

  struct Case {
    const char* what;
    std::string blob;
    std::string entropy;
    std::uint32_t code;
  };
  std::string flipped = blob;
  // Bytes 0 to 11 are the nonce, so index 14 is the third byte of the ciphertext. The last byte
  // belongs to the 16-byte tag.
  flipped[14] ^= 0x01;
  std::string tagFlipped = blob;
  tagFlipped.back() ^= 0x80;
  const std::vector<Case> cases = {
      {"other entropy", blob, "entropy/b", platform::kProtectWrongKey},
      {"ciphertext bit", flipped, "entropy/a", platform::kProtectWrongKey},
      {"tag bit", tagFlipped, "entropy/a", platform::kProtectWrongKey},
      {"truncated", blob.substr(0, 27), "entropy/a", platform::kProtectBadBlob},
      {"empty", std::string(), "entropy/a", platform::kProtectBadBlob},
  };
  for (const Case& c : cases) {
    err = 0;
    // Filled beforehand to show that a failed call clears the output, so a caller that ignores the
    // result does not go on with old text.
    plain = "x";
    EXPECT_FALSE(platform::unprotectData(c.blob, c.entropy, &plain, &err)) << c.what;
    EXPECT_EQ(err, c.code) << c.what;
    EXPECT_TRUE(plain.empty()) << c.what;
  }
}

TEST(DataProtection, OpeningNeverCreatesAKeyAndLinksAreRefused) {
  std::string keyPath = platform::userDataKeyPath();
  // Needs a config folder in which no key was made yet; otherwise the ENOENT below could not
  // occur.
  ASSERT_FALSE(tw_test::fileExists(keyPath));
  std::string plain;
  std::uint32_t err = 0;
  // 40 bytes pass the minimum of 28, so the call gets as far as looking for the key. Creating one
  // here would be pointless, as a new key cannot open an existing blob.
  EXPECT_FALSE(platform::unprotectData(std::string(40, 'a'), "e", &plain, &err));
  EXPECT_EQ(err, static_cast<std::uint32_t>(ENOENT));
  EXPECT_FALSE(tw_test::fileExists(keyPath));

  // A key planted as a link to someone else's file is not followed.
  std::string elsewhere = tw_test::makeTempDir("elsewhere") + "/key";
  ASSERT_TRUE(tw_test::writeFile(elsewhere, std::string(32, 'k')));
  // Size and mode are those of a good key, so the link itself is the one thing left to refuse.
  ASSERT_EQ(chmod(elsewhere.c_str(), 0600), 0);
  // Nothing has been stored yet, so the folder that will hold the link has to be made first.
  platform::makePath(platform::configDir() + "/tarnwick", 0700);
  ASSERT_EQ(symlink(elsewhere.c_str(), keyPath.c_str()), 0);
  std::string blob;
  EXPECT_FALSE(platform::protectData("v", "e", &blob, &err));
  EXPECT_EQ(err, platform::kProtectKeyUnsafe);
}

// A stored credential survives a power cut once the store returns: the
// settings folder is synced after the new file took the old one's place.
// A state folder's sealed store holding a value Qt's reader would build a
// stored object from (a crash inside Qt) is set aside with one ERROR before Qt
// reads it, and its credentials read as absent; a sound one reads as before.
TEST(SecureStore, AStateFolderStoreHoldingAStoredObjectIsSetAsideUnread) {
  const std::string dir = tw_test::makeTempDir("sealed-variant");
  const std::string ini = dir + "/node.ini";
  // Never opened in this test: the read below asks for identityKey, which neither file holds, so
  // any text of the right form will do.
  const std::string sealed = base64::encode(std::string(40, '\x5a'));
  struct Case {
    const char* what;
    std::string text;
    bool setAside;
  };
  const Case cases[] = {
      {"a stored variant", "[General]\ndeviceId=dev-1\ndeviceRefresh_dpapi=" + sealed +
                               "\nprinterSecret=@Variant(\\0\\0\\0Gewi)\n", true},
      {"sound", "[General]\ndeviceId=dev-1\ndeviceRefresh_dpapi=" + sealed + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(tw_test::writeFile(ini, c.text));
    tw_test::LogCapture log;
    // Both cases must end as Absent, so this state cannot tell them apart; the file and the log
    // do.
    SecureStore::ReadOutcome read = SecureStore::ReadOutcome::Sealed;
    (void)SecureStore::readSecret(SecureStore::iniFileBackend(ini), SecureStore::userCrypter(), "identityKey", &read);
    EXPECT_EQ(read, SecureStore::ReadOutcome::Absent);
    // Kept means still at its path with the same bytes. Setting aside moves it away, and a rewrite
    // in place would count as not kept.
    const bool kept = tw_test::fileExists(ini) && tw_test::readFile(ini) == c.text;
    EXPECT_EQ(kept, !c.setAside);
    EXPECT_EQ(log.count(Logger::ERROR, "[Settings] the settings file " + ini), c.setAside ? 1 : 0);
    EXPECT_EQ(log.count(Logger::ERROR, ""), c.setAside ? 1 : 0);
  }
}

TEST(SecureStore, AStoreSyncsTheSettingsFolderAfterTheFileIsReplaced) {
  // Makes the folder, the key and a first Node.conf, so the store watched below replaces an
  // existing file.
  ASSERT_TRUE(SecureStore::storeCredential("identityKey", "k-first"));
  const std::string folder = platform::configDir() + "/tarnwick";
  std::vector<std::string> seen;  // Node.conf as each sync of its folder found it
  std::string written;
  {
    // The callback runs at each folder sync and reads the file at that moment, which records
    // whether the new content was already in place.
    tw_test::FolderSyncs syncs([&](const std::string& synced) {
      if (synced == folder) seen.push_back(tw_test::readFile(settingsPath()));
    });
    ASSERT_TRUE(SecureStore::storeCredential("deviceRefresh", "rt-durable"));
    written = tw_test::readFile(settingsPath());
  }
  ASSERT_FALSE(seen.empty());
  // The last sync must have seen the final content. A sync made before the replacement would have
  // recorded the file without the new credential.
  EXPECT_EQ(seen.back(), written);
  EXPECT_NE(written.find("deviceRefresh_dpapi="), std::string::npos);
}

// A kill while the user's key was being made leaves its making file behind;
// the next process removes those of ended makers and keeps a live maker's.
TEST(DataProtection, KeyFilesLeftHalfMadeByEndedProcessesAreRemoved) {
  const std::string folder = platform::configDir() + "/tarnwick";
  ASSERT_TRUE(platform::makePath(folder, 0700));
  // Gives a process id that surely belonged to a process that has ended. Waiting for it matters:
  // until it is reaped, the id still exists and would look alive.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string orphan = folder + "/user_data.key.new." + std::to_string(ended) + ".0a1b2c3d";
  // The parent is a process that is running and is not this one, so its file stands for a key
  // still being made.
  const std::string live = folder + "/user_data.key.new." + std::to_string(getppid()) + ".4e5f6a7b";
  // Without a number there is no maker to look up, so the file has to be left alone.
  const std::string other = folder + "/user_data.key.new.notapid.0a1b2c3d";
  for (const std::string& p : {orphan, live, other}) {
    ASSERT_TRUE(tw_test::writeFile(p, std::string(32, 'k')));
    ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  }
  std::string blob;
  std::uint32_t err = 0;
  // No key exists yet, so sealing has to make one, and the leftovers are cleared on that path.
  ASSERT_TRUE(platform::protectData("v", "e", &blob, &err)) << err;
  EXPECT_FALSE(tw_test::fileExists(orphan));
  EXPECT_TRUE(tw_test::fileExists(live));
  EXPECT_TRUE(tw_test::fileExists(other));
  EXPECT_TRUE(tw_test::fileExists(platform::userDataKeyPath()));
}
