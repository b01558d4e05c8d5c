#pragma once
// The machine's sleep as systemd-logind announces it on the system D-Bus. A
// "delay" sleep inhibitor is held while running, so that the machine waits
// for us: on PrepareForSleep(true) the callback runs, then the inhibitor is
// let go (the machine may sleep); after the resume it is taken again and
// nothing else happens. Without a bus or without logind one INFO line says
// so and nothing else changes. Lives on the thread that created it (the GUI
// thread); the bus is never waited on.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>

namespace platform {

class SleepNotice : public QObject {
  Q_OBJECT

 public:
  // bus: normally QDBusConnection::systemBus() (which follows
  // DBUS_SYSTEM_BUS_ADDRESS).
  SleepNotice(const QDBusConnection& bus, std::function<void()> beforeSleep, QObject* parent = nullptr);
  ~SleepNotice() override;

  bool listening() const { return listening_; }
  bool holdsInhibitor() const { return fd_ >= 0; }

 private slots:
  void prepareForSleep(bool starting);

 private:
  void takeInhibitor();
  void letGo();

  QDBusConnection bus_;
  std::function<void()> beforeSleep_;
  int fd_ = -1;
  bool asking_ = false;    // an Inhibit call is on its way
  bool sleeping_ = false;  // between PrepareForSleep(true) and (false)
  bool listening_ = false;
  bool toldMissing_ = false;
};

}  // namespace platform
