#pragma once
// A private dbus-daemon for one test, on a socket in the test's own folder,
// that lets anyone own any name; and a stand-in for systemd-logind on it that
// hands out sleep inhibitors (the write end of a pipe, whose read end it
// keeps, so it sees when every copy is closed) and announces sleep and resume.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <vector>

namespace tw_test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start; error() then says why.
  QString address() const { return address_; }
  QString error() const { return error_; }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  QString error_;
};

class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  // Owns org.freedesktop.login1 on the bus at that address; owned() says whether it does.
  explicit FakeLogind(const QString& address);
  ~FakeLogind() override;
  bool owned() const { return owned_; }
  // Inhibitors handed out whose every copy the taker has not yet closed.
  int held() const;
  // The arguments of each Inhibit call, joined by "|".
  QStringList calls() const { return calls_; }
  void announce(bool sleeping) { emit PrepareForSleep(sleeping); }

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode);

 signals:
  void PrepareForSleep(bool start);

 private:
  QString name_;
  QDBusConnection bus_;
  bool owned_ = false;
  QStringList calls_;
  std::vector<int> readEnds_;
};

}  // namespace tw_test
