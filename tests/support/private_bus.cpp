/*
 * Starts a dbus-daemon from a configuration written into a temporary folder, and puts a double of
 * the login manager on it. The bus constructor writes the file, launches the daemon and reads the
 * socket address from its output; a step that fails leaves its reason in the error text. The
 * double connects to the address it is given, claims the login1 name, answers Inhibit with one end
 * of a pipe, and later polls the ends it kept to count the locks still open.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>

namespace tw_test {

PrivateBus::PrivateBus() {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary folder");
    return;
  }
  const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (exe.isEmpty()) {
    error_ = QStringLiteral("dbus-daemon is not installed (scripts/setup installs it)");
    return;
  }
  const QString config = dir_.filePath(QStringLiteral("bus.conf"));
  QFile f(config);
  if (!f.open(QIODevice::WriteOnly)) {
    error_ = QStringLiteral("cannot write the bus configuration");
    return;
  }
  f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n"
                         "  <listen>unix:path=%1</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow user=\"*\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "    <allow send_destination=\"*\"/>\n"
                         "    <allow receive_sender=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n")
              .arg(dir_.filePath(QStringLiteral("bus")))
              .toUtf8());
  f.close();
  daemon_.setProgram(exe);
  daemon_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
  daemon_.start();
  if (!daemon_.waitForStarted(5000)) {
    error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
    return;
  }
  // The address may arrive in pieces, so reading goes on until a newline. It also ends when five
  // seconds pass without output or the daemon exits, and whatever came by then is used.
  QByteArray out;
  while (!out.contains('\n') && daemon_.waitForReadyRead(5000)) out += daemon_.readAllStandardOutput();
  address_ = QString::fromUtf8(out).trimmed();
  if (address_.isEmpty()) error_ = QStringLiteral("dbus-daemon printed no address: ") + daemon_.readAllStandardError();
}

PrivateBus::~PrivateBus() {
  // The daemon has to end before the members are destroyed, since its socket and configuration lie
  // in dir_.
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.terminate();
    if (!daemon_.waitForFinished(3000)) {
      daemon_.kill();
      daemon_.waitForFinished(3000);
    }
  }
}

// The object's own address goes into the connection name, so two doubles alive at once do not
// share a connection. name_ is declared before bus_ because bus_ is built from it.
FakeLogind::FakeLogind(const QString& address)
    : name_(QStringLiteral("fake-logind-%1").arg(reinterpret_cast<quintptr>(this))),
      bus_(QDBusConnection::connectToBus(address, name_)) {
  owned_ = bus_.isConnected() && bus_.registerService(QStringLiteral("org.freedesktop.login1")) &&
           bus_.registerObject(QStringLiteral("/org/freedesktop/login1"), this,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
}

FakeLogind::~FakeLogind() {
  bus_.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
  QDBusConnection::disconnectFromBus(name_);
  for (int fd : readEnds_) ::close(fd);
}

// The poll does not wait: it returns 0 while a write end is open and nothing was written. With
// three inhibitors handed out and one closed everywhere, the result is 2.
int FakeLogind::held() const {
  int n = 0;
  for (int fd : readEnds_) {
    pollfd p{fd, POLLIN, 0};
    // The read end hangs up once every copy of the write end is closed.
    if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) ++n;
  }
  return n;
}

QDBusUnixFileDescriptor FakeLogind::Inhibit(const QString& what, const QString& who, const QString& why,
                                            const QString& mode) {
  calls_ << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
  int ends[2];
  // Close-on-exec keeps a program started later from inheriting an end, which would make a
  // released lock look held. When no pipe can be made, the call is already in calls_ and the
  // caller gets an invalid descriptor.
  if (::pipe2(ends, O_CLOEXEC) != 0) return QDBusUnixFileDescriptor();
  readEnds_.push_back(ends[0]);
  // The local write end has to be closed after this, or the read end would never hang up.
  QDBusUnixFileDescriptor handed(ends[1]);  // a copy of its own
  ::close(ends[1]);
  return handed;
}

}  // namespace tw_test
