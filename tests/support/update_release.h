/*
 * Loads one signed release from the committed test vectors and hands it out in the forms the
 * updater takes: an UpdateInfo, a JSON manifest and a signature check under the test root. The
 * constructor does all the reading; the other methods repackage its fields, so they agree on the
 * same installer and key.
 */
#pragma once
// The committed test installer (tests/data/update_test_installer.sh), its
// signatures and the test root that certified the release key, as
// tests/data/update_vectors.py wrote them.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "updates/auto_updater.h"
#include "updates/update_signature.h"

namespace tw_test {

struct UpdateRelease {
  QString installerPath;  // in the source tree
  QByteArray installer;
  QString sha256, digestSig, fullBytesSig;
  UpdateSignature::ReleaseCert cert;
  std::vector<unsigned char> testRoot;

  // Only opening the vectors file is checked here. A member missing from the JSON reads as an
  // empty string or zero, and shows up later as a failed verification.
  UpdateRelease() {
    QFile f(QStringLiteral(TW_SOURCE_DIR "/tests/data/update_vectors.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject v = QJsonDocument::fromJson(f.readAll()).object();
    const QJsonObject inst = v["installer"].toObject();
    installerPath = inst["path"].toString();
    installer = QByteArray::fromStdString(readFile(std::string(TW_SOURCE_DIR) + "/" + installerPath.toStdString()));
    sha256 = inst["sha256"].toString();
    digestSig = inst["digestSig"].toString();
    fullBytesSig = inst["fullBytesSig"].toString();
    for (const QJsonValue c : v["certificates"].toArray()) {
      const QJsonObject o = c.toObject();
      // The certificate wanted is the one whose installerSig equals the installer's digestSig.
      // Without a match cert keeps its defaults; with several, the last one wins.
      if (o["installerSig"].toString() != digestSig) continue;
      cert.releaseKey = o["releaseKey"].toString().toStdString();
      // JSON numbers arrive as doubles, which hold integers exactly up to 2^53; manifest()
      // converts back the same way.
      cert.keyEpoch = static_cast<std::uint64_t>(o["keyEpoch"].toDouble());
      cert.keyNotAfter = static_cast<std::uint64_t>(o["keyNotAfter"].toDouble());
      cert.keyCertSig = o["keyCertSig"].toString().toStdString();
    }
    testRoot = UpdateSignature::fromBase64(v["testRootPublicKey"].toString().toStdString());
  }

  // Returns a fresh value, so a test can spoil one field without touching the release.
  UpdateInfo info(const QString& version = QStringLiteral("9.0.0")) const {
    UpdateInfo i;
    i.latestVersion = version;
    i.sha256 = sha256;
    i.signature = digestSig;
    i.releaseKey = QString::fromStdString(cert.releaseKey);
    i.keyCertSig = QString::fromStdString(cert.keyCertSig);
    i.keyEpoch = cert.keyEpoch;
    i.keyNotAfter = cert.keyNotAfter;
    return i;
  }
  QJsonObject manifest(const QString& version, const std::string& downloadUrl) const {
    return QJsonObject{{"version", version},
                       {"download_url", QString::fromStdString(downloadUrl)},
                       {"sha256", sha256},
                       {"signature", digestSig},
                       {"release_key", QString::fromStdString(cert.releaseKey)},
                       {"key_cert_sig", QString::fromStdString(cert.keyCertSig)},
                       {"key_epoch", double(cert.keyEpoch)},
                       {"key_not_after", double(cert.keyNotAfter)},
                       {"release_notes", "fixes"}};
  }
  AutoUpdater::CertifiedCheck testRootCheck() const {
    // The lambda owns a copy of the key, so the check may outlive this object and root.data()
    // stays valid.
    const std::vector<unsigned char> root = testRoot;
    return [root](const UpdateSignature::ReleaseCert& c, const unsigned char* m, std::uint64_t n, const std::string& s,
                  std::uint64_t now) { return UpdateSignature::verifyCertifiedUnderRoot(root.data(), c, m, n, s, now); };
  }
};

}  // namespace tw_test
