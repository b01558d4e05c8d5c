#include "updates/auto_updater.h"

#include <QTimer>

AutoUpdater::AutoUpdater(const QString& currentVersion, const QString& serverUrl, QObject* parent)
    : QObject(parent), currentVersion_(currentVersion), serverUrl_(serverUrl) {}

void AutoUpdater::checkForUpdates(std::function<void(const UpdateInfo&)> callback, bool silent) {
  (void)silent;
  if (!callback) return;
  UpdateInfo info;
  info.currentVersion = currentVersion_;
  QTimer::singleShot(0, this, [callback = std::move(callback), info] { callback(info); });
}
