/*
 * Settles a start event with the service and then, when asked for, a healthy event. The worker
 * classifies the start by comparing the stored acknowledgement with the running version, builds a
 * JSON body from cleaned system values and posts it, backing off between failures. A 2xx answer to
 * a start event moves the stored version forward, so the next run compares against the new one.
 * Callers and worker share the wanted and done flags under the reporter's mutex, which the worker
 * releases before it touches settings or the network.
 */
#include "health/version_ack.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>

#include <cstdint>
#include <mutex>
#include <utility>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "foundation/selftest_rule.h"
#include "health/reporter_clock.h"
#include "net/http_fetch.h"
#include "updates/update_policy.h"

namespace VersionAck {
namespace {

ReporterThread g_reporter;  // its mutex guards the state below but g_failures
bool g_startDone = false;
bool g_healthyWanted = false;
bool g_healthyDone = false;
// The version stored before the start event was settled. The healthy event needs it, because by
// then the settings may already hold the running version.
QString g_startFrom;
std::string g_platform = "linux-x64";
std::string g_lastStatus;
int g_failures = 0;

// Failed attempts wait 60, 120, 240, 480 and 960 s; the next doubling would give 1920 s and is cut
// to 1800 s, where it stays.
constexpr std::int64_t kFirstDelayMs = 60000;
constexpr std::int64_t kMaxDelayMs = 1800000;
// While the node serves no outlet the worker polls at this fixed pace, without touching the
// back-off delay.
constexpr std::int64_t kInactiveCheckMs = 5000;

// Cleans the value again, so buildBody may be given a raw OsInfo: what fails the safe set becomes
// JSON null.
QJsonValue orNull(const QString& value) {
  const QString clean = sanitizeOsField(value);
  return clean.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(clean);
}

QString describe(Event event, const QString& previous) {
  switch (event) {
    case Event::FirstRun: return QStringLiteral("first run");
    case Event::Updated: return QStringLiteral("updated from %1").arg(previous);
    case Event::RolledBack: return QStringLiteral("rolled back from %1").arg(previous);
    case Event::Started: return QStringLiteral("started");
    case Event::Healthy: return QStringLiteral("healthy after probation");
  }
  return QStringLiteral("started");
}

bool versionAckSleepFor(long long ms) { return g_reporter.sleepFor(ms); }

// Empty when nothing was stored, which eventFor takes as a first run.
QString readAcked() {
  QString acked;
  node_settings::use([&](QSettings& s) { acked = s.value(QStringLiteral("version_ack/acked")).toString().trimmed(); });
  return acked;
}

void writeAcked(const QString& version) {
  node_settings::use([&](QSettings& s) {
    // sync writes the value out at once, so a crash soon afterwards does not make the next run
    // report the same update again.
    s.setValue(QStringLiteral("version_ack/acked"), version);
    s.sync();
  });
}

// Takes the line from the caller, so the log shows the place of the message and not this helper.
void log(Logger::Level level, const QString& text, int line) { Logger::log(level, text.toStdString(), __FILE__, line); }

// Reads up to max bytes of a small system file; empty when it cannot be opened.
QByteArray readHead(const char* path, qint64 max, bool* opened) {
  // opened tells a missing file from an empty one; both give empty bytes.
  QFile f(QString::fromLatin1(path));
  *opened = f.open(QIODevice::ReadOnly);
  return *opened ? f.read(max) : QByteArray();
}

QString latin1UpToNul(const QByteArray& bytes) {
  const int nul = bytes.indexOf('\0');
  return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

// The outer loop runs once per settled event and gives each a fresh delay and a fresh first
// warning. The inner loop runs once per attempt and decides anew what to send, so nothing is
// carried over from a failed attempt but the delay and the logged flag. A stop leaves through the
// state check or through a wait that returns false.
void versionAckWorkerLoop(ReporterLink link) {
  const QString running = QStringLiteral(TW_VERSION);
  for (;;) {
    std::int64_t delay = kFirstDelayMs;
    bool failureLogged = false;
    for (;;) {
      bool healthy = false;
      QString previous;
      {
        std::unique_lock<std::mutex> lk(g_reporter.mu);
        for (;;) {
          if (g_reporter.stopping) return;
          // The start event goes first, even when healthy has already been asked for; that request
          // stays in its flag until the start is settled.
          if (!g_startDone) break;
          if (g_healthyWanted && !g_healthyDone) {
            healthy = true;
            previous = g_startFrom;
            break;
          }
          // Nothing is left to send: sleeps without a time limit until reportHealthy or stop
          // notifies. The loop tests the flags again after each wake-up, so a spurious one does no
          // harm.
          g_reporter.cv.wait(lk);
        }
      }
      if (link.activation() != 1) {
        if (!versionAckSleepFor(kInactiveCheckMs)) return;
        continue;
      }
      Event event = Event::Healthy;
      if (!healthy) {
        // Read again on each attempt. A failed post leaves the stored version alone, so a retry
        // finds the same event, for example Updated from 0.30.3 to 0.31.0.
        previous = readAcked();
        event = eventFor(previous, running);
      }
      const std::string word = platform();
      if (word.empty()) return;
      const QByteArray body =
          buildBody(QString::fromStdString(word), running, previous, event, collectOsInfo());

      QString reason;
      bool settled = false;
      // Asked a second time because the outlet may have been given up while the settings and
      // system files were read. Here it counts as a failed attempt and takes the back-off delay,
      // not the 5 s poll.
      if (link.activation() != 1) {
        reason = QStringLiteral("not active");
      } else {
        const std::string origin = link.apiOrigin();
        const std::string token = link.accessToken();
        if (origin.empty() || token.empty()) {
          reason = QStringLiteral("no credential yet");
        } else {
          const HttpFetch::Result r = HttpFetch::post(origin + "/api/node/version", body.toStdString(),
                                                      "application/json", 4096, 10000, token);
          // Hands back the very token that was sent, so the node can tell it from a newer one. The
          // 401 is then retried like a passing failure.
          if (r.status == 401) link.invalidateToken(token);
          if (r.status >= 200 && r.status <= 299) {
            // The status code alone is the acknowledgement; the reply body is only read for the
            // log and lastStatus. A healthy event does not write, since it follows a start event
            // of the same version.
            if (event != Event::Healthy) writeAcked(running);
            const QJsonObject reply = json_reader::parse(QByteArray::fromStdString(r.body)).object();
            const QString status = reply.value(QStringLiteral("status")).toString();
            const QString latest = reply.value(QStringLiteral("latest")).toString();
            QString line = QStringLiteral("[Version] acknowledged %1 (%2)").arg(running, describe(event, previous));
            if (!status.isEmpty()) {
              line += QStringLiteral("; server says %1").arg(status);
              if (!latest.isEmpty() && latest != running) line += QStringLiteral(" (latest %1)").arg(latest);
            }
            log(Logger::INFO, line, __LINE__);
            // A reply without a status word leaves the last known one in place.
            if (!status.isEmpty()) {
              std::lock_guard<std::mutex> lk(g_reporter.mu);
              g_lastStatus = status.toStdString();
            }
            settled = true;
          } else {
            if (r.status != 0) {
              reason = QStringLiteral("HTTP %1").arg(r.status);
            } else if (!r.error.empty()) {
              reason = QString::fromStdString(r.error);
            } else {
              reason = QStringLiteral("no answer");
            }
            // Repeating a refused request would get the same answer, so other 4xx codes end the
            // event. 401, 408 and 429 can pass with a new token or with time and are retried, as
            // are 5xx answers and no answer at all.
            if (r.status >= 400 && r.status <= 499 && r.status != 401 && r.status != 408 && r.status != 429) {
              log(Logger::WARN,
                  QStringLiteral("[Version] the server refused the version report (%1); not sending it again until "
                                 "the next start")
                      .arg(reason),
                  __LINE__);
              // Settled without writeAcked: this run stops asking, but the stored version stays
              // old, so the next run reports the same start event again.
              settled = true;
            }
          }
        }
      }
      if (settled) {
        std::lock_guard<std::mutex> lk(g_reporter.mu);
        // The flag is set under the mutex before the outer loop looks again, otherwise the same
        // event would be sent twice. A refused start also counts as done, so a healthy event can
        // still follow it.
        if (event == Event::Healthy) {
          g_healthyDone = true;
        } else {
          g_startDone = true;
          g_startFrom = previous;
        }
        break;
      }
      // One warning per event; later failures of the same event stay out of the log.
      if (!failureLogged) {
        failureLogged = true;
        log(Logger::WARN,
            QStringLiteral("[Version] could not report %1 yet (%2); retrying in the background").arg(running, reason),
            __LINE__);
      }
      // Waits first and doubles afterwards, so the first retry comes after 60 s and the second
      // after a further 120 s.
      if (!versionAckSleepFor(delay)) return;
      delay = std::min(delay * 2, kMaxDelayMs);
    }
  }
}

void versionAckCheck(bool ok, const char* sentence) {
  logSelfTestRule(ok, "[VersionAckSelfTest]", "FAILED:", sentence, g_failures, __FILE__, __LINE__);
}

}  // namespace

const char* eventName(Event e) {
  switch (e) {
    case Event::FirstRun: return "first_run";
    case Event::Updated: return "updated";
    case Event::RolledBack: return "rolled_back";
    case Event::Started: return "started";
    case Event::Healthy: return "healthy";
  }
  return "started";
}

// Tests both directions: stored 0.9.0 with running 0.10.0 is Updated, the reverse is RolledBack.
// When neither is newer, the result is Started.
Event eventFor(const QString& stored, const QString& current) {
  if (stored.trimmed().isEmpty()) return Event::FirstRun;
  if (isNewerVersion(stored, current)) return Event::Updated;
  if (isNewerVersion(current, stored)) return Event::RolledBack;
  return Event::Started;
}

// One bad character drops the whole value instead of being cut out, so no altered remainder is
// sent. Trimming comes first because $ also matches before a final newline, which would otherwise
// let that newline through.
QString sanitizeOsField(const QString& value) {
  static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9 ._()+/,-]*$"));
  const QString t = value.trimmed();
  if (t.isEmpty() || t.size() > 64) return QString();
  return safe.match(t).hasMatch() ? t : QString();
}

// The keys are present in every body, with null for an empty value, so the shape does not depend
// on the machine. Only the os fields are cleaned here; platform, version and previous go in as
// given, apart from trimming previous.
QByteArray buildBody(const QString& platform, const QString& version, const QString& previous, Event event,
                     const OsInfo& os) {
  const QString prev = previous.trimmed();
  QJsonObject osObject;
  osObject.insert(QStringLiteral("name"), orNull(os.name));
  osObject.insert(QStringLiteral("version"), orNull(os.version));
  osObject.insert(QStringLiteral("kernel"), orNull(os.kernel));
  osObject.insert(QStringLiteral("arch"), orNull(os.arch));
  osObject.insert(QStringLiteral("hw_model"), orNull(os.hwModel));
  QJsonObject o;
  o.insert(QStringLiteral("platform"), platform);
  o.insert(QStringLiteral("version"), version);
  o.insert(QStringLiteral("previous_version"), prev.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(prev));
  o.insert(QStringLiteral("event"), QString::fromLatin1(eventName(event)));
  o.insert(QStringLiteral("os"), osObject);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

OsInfo collectOsInfo() {
  OsInfo os;
  os.name = QStringLiteral("linux");
  // A colon is outside the safe set and would cost the whole field, so it becomes a space;
  // simplified then closes the double gap, turning "A: B" into "A B".
  os.version = QSysInfo::prettyProductName().replace(QLatin1Char(':'), QLatin1Char(' ')).simplified();
  bool opened = false;
  // When this file exists and has text, its release replaces the general product name: "17.0"
  // becomes "piCore 17.0".
  const QByteArray tc = readHead("/usr/share/doc/tc/release.txt", 64, &opened);
  if (opened) {
    const QString text = latin1UpToNul(tc).trimmed();
    if (!text.isEmpty()) os.version = QStringLiteral("piCore ") + text;
  }
  os.kernel = QSysInfo::kernelVersion();
  os.arch = QSysInfo::currentCpuArchitecture();
  // Device-tree strings end in a NUL, which is outside the safe set and would drop the model.
  // Trailing NULs and newlines are removed, then the text is cut at the first NUL left inside.
  QByteArray model = readHead("/proc/device-tree/model", 128, &opened);
  if (opened) {
    while (!model.isEmpty() && (model.endsWith('\0') || model.endsWith('\n'))) model.chop(1);
    os.hwModel = latin1UpToNul(model);
  }
  // Comes last so that it covers both sources of the version; a field over 64 characters ends up
  // empty here.
  for (QString* field : {&os.name, &os.version, &os.kernel, &os.arch, &os.hwModel}) *field = sanitizeOsField(*field);
  return os;
}

void setPlatform(const std::string& word) {
  std::lock_guard<std::mutex> lk(g_reporter.mu);
  g_platform = word;
}

std::string platform() {
  std::lock_guard<std::mutex> lk(g_reporter.mu);
  return g_platform;
}

std::string lastStatus() {
  std::lock_guard<std::mutex> lk(g_reporter.mu);
  return g_lastStatus;
}

// platform() takes and releases the reporter's mutex before start locks it again; holding it
// across both would deadlock. The lambda is mutable so that the link can be moved on into the
// worker.
void startWith(ReporterLink link) {
  if (platform().empty()) return;
  g_reporter.start([link = std::move(link)]() mutable { versionAckWorkerLoop(std::move(link)); });
}

void stop() { g_reporter.stop(); }

// May be called before the start event is settled, as the flag keeps the request. Repeated calls
// return early. The notification can also wake a back-off wait, which goes on to its deadline
// because stop is not set.
void reportHealthy() {
  {
    std::lock_guard<std::mutex> lk(g_reporter.mu);
    if (g_healthyWanted) return;
    g_healthyWanted = true;
  }
  g_reporter.cv.notify_all();
}

namespace detail {
// The platform word and the version stored in the settings stay, so a test that wants a first run
// has to clear the latter itself.
void forgetRunForTest() {
  std::lock_guard<std::mutex> lk(g_reporter.mu);
  g_startDone = false;
  g_healthyWanted = false;
  g_healthyDone = false;
  g_startFrom.clear();
  g_lastStatus.clear();
}
}  // namespace detail

int runVersionAckSelfTest() {
  // Reset so that a second call does not return the failures of the first.
  g_failures = 0;
  versionAckCheck(eventFor(QString(), QStringLiteral("0.31.0")) == Event::FirstRun, "no stored ack is a first run");
  versionAckCheck(eventFor(QStringLiteral("0.30.3"), QStringLiteral("0.31.0")) == Event::Updated, "older stored ack is an update");
  versionAckCheck(eventFor(QStringLiteral("0.31.0"), QStringLiteral("0.30.3")) == Event::RolledBack,
        "newer stored ack is a rollback");
  versionAckCheck(eventFor(QStringLiteral("0.31.0"), QStringLiteral("0.31.0")) == Event::Started, "same version is a plain start");
  versionAckCheck(eventFor(QStringLiteral("0.9.0"), QStringLiteral("0.10.0")) == Event::Updated,
        "versions compare numerically, not as text");
  versionAckCheck(QString::fromLatin1(eventName(Event::FirstRun)) == QLatin1String("first_run") &&
            QString::fromLatin1(eventName(Event::Updated)) == QLatin1String("updated") &&
            QString::fromLatin1(eventName(Event::RolledBack)) == QLatin1String("rolled_back") &&
            QString::fromLatin1(eventName(Event::Started)) == QLatin1String("started") &&
            QString::fromLatin1(eventName(Event::Healthy)) == QLatin1String("healthy"),
        "the five wire words are the service's list of version events");
  const QString board = QStringLiteral("Raspberry Pi 3 Model B Rev 1.2");
  versionAckCheck(sanitizeOsField(board) == board, "a board model passes the safe set");
  const QString kernel = QStringLiteral("6.18.37-piCore-v7");
  versionAckCheck(sanitizeOsField(kernel) == kernel, "a kernel string passes");
  versionAckCheck(sanitizeOsField(QStringLiteral("Bob's PC")).isEmpty(), "an apostrophe (a hostname-like name) drops the field");
  versionAckCheck(sanitizeOsField(QString::fromUtf8("Caf\xc3\xa9 PC")).isEmpty(), "non-ASCII drops the field");
  // The newline sits inside the text, so trimming cannot remove it and the pattern has to reject
  // it.
  versionAckCheck(sanitizeOsField(QStringLiteral("ab\ncd")).isEmpty(), "a newline drops the field");
  versionAckCheck(sanitizeOsField(QString(65, QLatin1Char('a'))).isEmpty() &&
            sanitizeOsField(QString(64, QLatin1Char('a'))).size() == 64,
        "64 characters is the cap");

  OsInfo pi;
  pi.name = QStringLiteral("linux");
  pi.version = QStringLiteral("piCore 17.0");
  pi.kernel = kernel;
  pi.arch = QStringLiteral("arm");
  // The @ is outside the safe set, so this value shows that buildBody cleans a field the caller
  // did not.
  pi.hwModel = QStringLiteral("maria@shop-pc");
  const QJsonObject body =
      json_reader::parse(buildBody(QStringLiteral("linux-armhf-picore17"), QStringLiteral("0.31.0"),
                                        QStringLiteral("0.30.3"), Event::Updated, pi))
          .object();
  QStringList keys = body.keys();
  keys.sort();
  versionAckCheck(keys == QStringList({QStringLiteral("event"), QStringLiteral("os"), QStringLiteral("platform"),
                             QStringLiteral("previous_version"), QStringLiteral("version")}),
        "body has exactly the five section 14.1 keys");
  versionAckCheck(body.value(QStringLiteral("platform")).toString() == QLatin1String("linux-armhf-picore17") &&
            body.value(QStringLiteral("version")).toString() == QLatin1String("0.31.0") &&
            body.value(QStringLiteral("previous_version")).toString() == QLatin1String("0.30.3") &&
            body.value(QStringLiteral("event")).toString() == QLatin1String("updated"),
        "body values are the ones given");
  const QJsonObject os = body.value(QStringLiteral("os")).toObject();
  versionAckCheck(os.value(QStringLiteral("name")).toString() == QLatin1String("linux") &&
            os.value(QStringLiteral("version")).toString() == QLatin1String("piCore 17.0") &&
            os.value(QStringLiteral("arch")).toString() == QLatin1String("arm") &&
            os.value(QStringLiteral("kernel")).toString() == kernel,
        "os block carries the safe fields");
  versionAckCheck(os.contains(QStringLiteral("hw_model")) && os.value(QStringLiteral("hw_model")).isNull(),
        "an unsafe OS field is sent as null, never verbatim");

  const QByteArray bare =
      buildBody(QStringLiteral("windows-x64"), QStringLiteral("0.31.0"), QString(), Event::FirstRun, OsInfo());
  const QString bareText = QString::fromUtf8(bare);
  versionAckCheck(!bareText.contains(QStringLiteral("maria")) && !bareText.contains(QStringLiteral("host"), Qt::CaseInsensitive) &&
            !bareText.contains(QStringLiteral("user"), Qt::CaseInsensitive),
        "no hostname or user field in the body");
  const QJsonObject bareBody = json_reader::parse(bare).object();
  const QJsonObject bareOs = bareBody.value(QStringLiteral("os")).toObject();
  versionAckCheck(bareBody.value(QStringLiteral("previous_version")).isNull() &&
            bareBody.value(QStringLiteral("event")).toString() == QLatin1String("first_run") &&
            bareOs.value(QStringLiteral("hw_model")).isNull() && bareOs.value(QStringLiteral("name")).isNull(),
        "empty previous and empty OS fields are JSON null");

  // Runs on the real machine, so it compares each field with its own cleaned form instead of fixed
  // values; cleaning twice must change nothing.
  const OsInfo here = collectOsInfo();
  versionAckCheck(here.name == sanitizeOsField(here.name) && here.version == sanitizeOsField(here.version) &&
            here.kernel == sanitizeOsField(here.kernel) && here.arch == sanitizeOsField(here.arch) &&
            here.hwModel == sanitizeOsField(here.hwModel),
        "collectOsInfo only returns sanitized fields");
  versionAckCheck(!here.arch.isEmpty(), "collectOsInfo names the CPU architecture");
  return g_failures;
}

}  // namespace VersionAck
