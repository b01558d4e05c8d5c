/*
 * Turns logind's PrepareForSleep signal into a callback that runs while a delay inhibitor, held as
 * an open descriptor, keeps the machine awake. The constructor subscribes and then asks for the
 * descriptor; the answer comes later through a watcher, so fd_ stays -1 until then. Going to sleep
 * closes the descriptor and a resume asks for a new one, while asking_ and sleeping_ keep late
 * answers in step with the signals.
 */
#include "platform/sleep_notice.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include "platform/log_hook.h"

namespace platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

void info(const QString& text) { logLine(kLogInfo, text.toStdString(), __FILE__, __LINE__); }

}  // namespace

SleepNotice::SleepNotice(const QDBusConnection& bus, std::function<void()> beforeSleep, QObject* parent)
    : QObject(parent), bus_(bus), beforeSleep_(std::move(beforeSleep)) {
  if (!bus_.isConnected()) {
    toldMissing_ = true;
    info(QStringLiteral("[Power] no system bus (%1); documents are not wiped before the machine sleeps")
             .arg(bus_.lastError().message()));
    return;
  }
  listening_ = bus_.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                            SLOT(prepareForSleep(bool)));
  takeInhibitor();
}

SleepNotice::~SleepNotice() { letGo(); }

void SleepNotice::takeInhibitor() {
  // One descriptor and one request at most: a resume during a pending call leaves it to that
  // call's answer to fill fd_.
  if (fd_ >= 0 || asking_ || !bus_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("tarnwick node")
       << QStringLiteral("Wiping kept customer documents before the machine sleeps") << QStringLiteral("delay");
  asking_ = true;
  // Being a child of this object, the watcher goes with it, so the lambda cannot run on a
  // destroyed this.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    asking_ = false;
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    if (reply.isError()) {
      if (!toldMissing_) {
        toldMissing_ = true;
        info(QStringLiteral("[Power] no sleep inhibitor from logind (%1); documents are not wiped before the "
                            "machine sleeps")
                 .arg(reply.error().message()));
      }
      return;
    }
    const QDBusUnixFileDescriptor handed = reply.value();
    // Our own descriptor: the reply's copy closes with the reply.
    const int fd = handed.isValid() ? ::fcntl(handed.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    // fd_ stays -1 here, so the next resume asks again.
    if (fd < 0) return;
    // An answer that arrives once the machine is already going to sleep must
    // not hold the sleep back.
    if (sleeping_) {
      ::close(fd);
      return;
    }
    fd_ = fd;
  });
}

void SleepNotice::letGo() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void SleepNotice::prepareForSleep(bool starting) {
  if (starting) {
    // A repeated announcement must not run the callback twice for one sleep.
    if (sleeping_) return;
    sleeping_ = true;
    // Has to finish before letGo(), since closing the descriptor is what tells logind to go on.
    if (beforeSleep_) beforeSleep_();
    letGo();
    return;
  }
  sleeping_ = false;
  takeInhibitor();
}

}  // namespace platform
