#include "app/stop_on_signal.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <string>

#include "foundation/logger.h"
#include "platform/stop_signals.h"

bool quitEventLoopOnStopSignals(QCoreApplication& app) {
  const int fd = platform::installStopSignalPipe();
  if (fd < 0) {
    Logger::log(Logger::WARN, "[Shutdown] stop signals cannot be caught; SIGTERM will end the node without its shutdown",
                __FILE__, __LINE__);
    return false;
  }
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
    static bool asked = false;
    const int sig = platform::drainStopSignals(fd);
    if (sig == 0 || asked) return;
    asked = true;
    Logger::log(Logger::INFO, std::string("[Shutdown] ") + platform::stopSignalName(sig) + " received: shutting down",
                __FILE__, __LINE__);
    QCoreApplication::exit(0);
  });
  return true;
}
