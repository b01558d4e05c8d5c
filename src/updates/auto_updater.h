#pragma once
// The window's updater. This build offers no update: every check answers
// "not offered" with the running version.
#include <QObject>
#include <QString>

#include <functional>

struct UpdateInfo {
  bool offered = false;
  QString currentVersion;
  QString offeredVersion;
  QString downloadUrl;
  QString releaseNotes;
};

class AutoUpdater : public QObject {
  Q_OBJECT
 public:
  AutoUpdater(const QString& currentVersion, const QString& serverUrl, QObject* parent = nullptr);

  // The callback runs later on the updater's thread (the GUI thread).
  void checkForUpdates(std::function<void(const UpdateInfo&)> callback, bool silent);

  const QString& serverUrl() const { return serverUrl_; }
  const QString& currentVersion() const { return currentVersion_; }

 private:
  QString currentVersion_;
  QString serverUrl_;
};
