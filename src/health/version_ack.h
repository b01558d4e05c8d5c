#pragma once
// Tells the service, once per run, which version the node runs and how it
// came to run it (first run, update, rollback, plain start), and once more
// when a freshly installed build ends its probation. The last version the
// service acknowledged is kept in the node's settings (group "version_ack",
// key "acked"). One background thread; nothing about the machine but values
// from a safe character set is sent.
#include <QByteArray>
#include <QString>

#include <string>

#include "health/reporter_link.h"

namespace VersionAck {

enum class Event { FirstRun = 0, Updated = 1, RolledBack = 2, Started = 3, Healthy = 4 };

struct OsInfo {
  QString name;
  QString version;
  QString kernel;
  QString arch;
  QString hwModel;
};

// The wire word; "started" for a value outside the list.
const char* eventName(Event e);
// The start event for a stored acknowledgement and the running version.
Event eventFor(const QString& stored, const QString& current);
// The value trimmed when it is 1..64 characters of the safe set, else "".
QString sanitizeOsField(const QString& value);
// The compact JSON body of one report.
QByteArray buildBody(const QString& platform, const QString& version, const QString& previous, Event event,
                     const OsInfo& os);
// This machine's description, every field already cleaned.
OsInfo collectOsInfo();

void setPlatform(const std::string& word);
std::string platform();
std::string lastStatus();

// Starts the reporter thread once (while none exists and the platform word
// is known); stop ends every wait at once and joins it.
void startWith(ReporterLink link);
template <class Node>
void start(Node& node) {
  startWith(reporterLinkFor(node));
}
void stop();
// Asks for the healthy event (sent after the start event is settled).
void reportHealthy();

// The rules; returns the failed checks.
int runVersionAckSelfTest();

namespace detail {
// Tests only: forgets what this process settled, as a new run would.
void forgetRunForTest();
}  // namespace detail

}  // namespace VersionAck
