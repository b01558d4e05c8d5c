// The node's side of the job-event outbox: the one outbox of a node, its
// sender (one batch to the service while the node serves the events' outlet)
// and its verdict callback, the report methods that queue events, and the
// direct report of a sponsored page.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/json_text.h"
#include "core/printer_node_app.h"
#include "core/report_journal.h"
#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "jobs/order_number.h"
#include "net/http_fetch.h"
#include "platform/file_sync.h"
#include "reconcile/remote_decision.h"
#include "reprints/free_reprint.h"

namespace {

// Upper bounds for the replies, in bytes, and for the waiting time, in milliseconds, handed to
// HttpFetch::post. The event batch gets larger ones than the single sponsored page report.
constexpr std::uint64_t kEventsReplyMax = 262144;
constexpr int kEventsTimeoutMs = 10000;
constexpr std::uint64_t kAdReplyMax = 4096;
constexpr int kAdTimeoutMs = 8000;
// Limit per job, not for the whole node: how many events may wait in memory behind one job's
// "received" event.
constexpr std::size_t kWaitingEventsMax = 16;

// Gives the log the status and size of a reply, not its text.
std::string replyDetail(const HttpFetch::Result& r) {
  return "HTTP " + std::to_string(r.status) + " (" + std::to_string(r.body.size()) + " bytes)";
}

// Shared by all threads of the process, so two reports made in the same millisecond still get
// different ids.
std::atomic<std::uint32_t> adSeq{0};

constexpr qint64 kStampFileMax = 4096;

// The binding sits next to its data file: job_outbox.jsonl is paired with job_outbox.jsonl.shop.
QString stampFileOf(const QString& dataFile) { return dataFile + QStringLiteral(".shop"); }

// Path in the file system's own encoding, as the platform calls need it, rather than the UTF-8
// that toStdString would give.
std::string nativeName(const QString& path) { return QFile::encodeName(path).toStdString(); }

// What a binding file says: nothing (there is none), a shop, or that it is
// damaged (it exists and what it holds is not one line of UTF-8 text naming a
// shop) or could not be opened now.
struct Binding {
  // The states are kept apart because restoreStampsFromFiles treats them differently: Damaged is
  // moved aside, Unopened is left in place since it may be readable later, and Absent alone allows
  // the stored outlet to be assumed.
  enum State { Absent, Shop, Damaged, Unopened } state = Absent;
  std::string shop;
  // Filled for Damaged and Unopened, as the reason put in the log; shop is filled for Shop only.
  std::string why;
};

// Reads the whole file through a descriptor so that errno can tell a missing file from one that
// exists but cannot be opened or read. Only the missing one comes back as Absent.
Binding readBinding(const QString& path) {
  Binding b;
  const int fd = platform::openForReading(nativeName(path));
  if (fd < 0) {
    if (errno != ENOENT) {
      b.state = Binding::Unopened;
      b.why = std::strerror(errno);
    }
    return b;
  }
  QByteArray bytes;
  char piece[1024];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    // A signal interrupted the read before any data came; this is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the normal end of the file. A negative count makes the result Unopened, and the
      // bytes read so far are not judged, since a partial name could pass for a whole one.
      if (n < 0) {
        b.state = Binding::Unopened;
        b.why = std::strerror(errno);
      }
      break;
    }
    bytes.append(piece, static_cast<int>(n));
    // Reading stops once the limit is passed, however large the file is. Four full pieces make
    // exactly 4096 bytes, which is still allowed, so a fifth read decides whether there is more.
    if (bytes.size() > kStampFileMax) break;
  }
  ::close(fd);
  if (b.state == Binding::Unopened) return b;
  // Damaged is assumed from here on; only text that passes each test below turns it into Shop.
  b.state = Binding::Damaged;
  // Trimming removes the newline that bindStampFile writes after the name. The length test uses
  // the untrimmed bytes, so padding counts towards the limit.
  const QByteArray text = bytes.trimmed();
  if (bytes.size() > kStampFileMax) {
    b.why = "it is longer than " + std::to_string(kStampFileMax) + " bytes";
  } else if (text.isEmpty()) {
    b.why = "it is empty";
  } else if (std::any_of(text.begin(), text.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    // A newline left after trimming lies inside the text and is caught as a byte below 0x20. The
    // cast to unsigned char matters: where char is signed, the bytes of non-ASCII UTF-8 letters
    // would be negative and be refused as control characters.
    b.why = "it is not one line of text";
  } else if (QString::fromUtf8(text).toUtf8() != text) {
    // The settings would hold a repaired copy, and the two never agree.
    b.why = "it is not UTF-8 text";
  } else {
    b.state = Binding::Shop;
    b.shop = text.toStdString();
    b.why.clear();
  }
  return b;
}

// UTC keeps the names independent of the local time zone, and the format has no colons or spaces.
QString utcSuffix() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// A free name for path set aside as `kind` ("damaged", "unbound").
QString asideName(const QString& path, const char* kind) {
  const QString base = path + QLatin1Char('.') + QLatin1String(kind) + QLatin1Char('-') + utcSuffix();
  QString target = base;
  // If the base name is taken, "-2", "-3" and so on are tried. The symlink test is needed because
  // exists() follows links and reports a dangling one as missing.
  for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
    target = base + QStringLiteral("-%1").arg(n);
  return target;
}

// QFile::rename does not overwrite an existing target, so records set aside earlier survive.
// Syncing the directory makes the new name last through a power loss; the result tells only
// whether the rename worked.
bool moveAsideTo(const QString& from, const QString& to) {
  if (!QFile::rename(from, to)) return false;
  platform::syncParentDir(nativeName(to));
  return true;
}

const char* recordsName(bool forOutbox) { return forOutbox ? "the job outbox's" : "the job journal's"; }
const char* logTag(bool forOutbox) { return forOutbox ? "[Jobs] " : "[Ledger] "; }

// Set in memory only when records of an unknown shop could not be moved
// apart: it names no shop, so nothing sends them and no other shop's
// records are queued beside them.
const char* const kUnknownShop = "(unknown shop)";

}  // namespace

// The flag forOutbox picks between the two stamped files, true for the outbox and false for the
// journal, in this method and in the others that take it.
QString PrinterNodeApp::stampedDataFile(bool forOutbox) const {
  return forOutbox ? stateDir() + QStringLiteral("/job_outbox.jsonl") : jobJournalPath(stateFolder);
}

// Makes the file beside the records name stamp, or removes that file when stamp is empty. A
// failure is only logged.
void PrinterNodeApp::bindStampFile(bool forOutbox, const std::string& stamp) const {
  const QString side = stampFileOf(stampedDataFile(forOutbox));
  const Binding now = readBinding(side);
  // Nothing is written when the file already says the same. A damaged or unopened binding equals
  // no stamp, so it falls through to be replaced; callers that want to keep such a file must not
  // call this.
  if (now.state == Binding::Shop ? now.shop == stamp : (now.state == Binding::Absent && stamp.empty())) return;
  bool ok = false;
  if (stamp.empty()) {
    // A file that is already gone counts as success.
    ok = !QFile::exists(side) || (QFile::remove(side) && platform::syncParentDir(nativeName(side)));
  } else {
    QDir().mkpath(QFileInfo(side).absolutePath());
    // QSaveFile writes to a temporary file and renames it on commit, so a crash leaves either the
    // old binding or the new one, not half a name. The content is synced before that rename and
    // the directory after it; in the other order the new name could outlive its content.
    QSaveFile f(side);
    const QByteArray bytes = QByteArray::fromStdString(stamp) + '\n';
    ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush() && platform::syncFd(f.handle());
    if (ok)
      ok = f.commit() && platform::syncParentDir(nativeName(side));
    else
      f.cancelWriting();
  }
  if (!ok) {
    Logger::log(Logger::WARN,
                std::string("[Jobs] could not record beside the ") + (forOutbox ? "job outbox" : "job journal") +
                    " which shop its records belong to (" + side.toStdString() + "); the settings still name it",
                __FILE__, __LINE__);
  }
}

// Settles, for the outbox and then the journal, which shop the records on disk belong to. A
// readable binding file wins over the settings, the settings win over the stored outlet, and
// records that none of them can place are set apart.
void PrinterNodeApp::restoreStampsFromFiles() {
  // The outlet the stored settings name (served, else prior): what records
  // an earlier build left with no stamp at all belong to.
  std::string storedOutlet;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    storedOutlet = outletCode.empty() ? priorOutletCode : outletCode;
  }
  for (const bool forOutbox : {true, false}) {
    const QString data = stampedDataFile(forOutbox);
    const QFileInfo info(data);
    if (info.isDir()) {
      Logger::log(Logger::ERROR,
                  forOutbox ? "[Outbox] the job outbox at " + data.toStdString() +
                                  " is a folder, not a file: job events are held in memory only until it is moved "
                                  "away"
                            : "[Ledger] the job journal at " + data.toStdString() +
                                  " is a folder, not a file: job reports cannot be kept until it is moved away",
                  __FILE__, __LINE__);
      continue;
    }
    const QString side = stampFileOf(data);
    const Binding bound = readBinding(side);
    // The stamp held in memory at this point, copied so that stampMutex is not held during the
    // file work and logging below.
    std::string remembered;
    {
      std::lock_guard<std::mutex> lk(stampMutex);
      remembered = forOutbox ? outboxStamp : journalStamp;
    }
    if (bound.state == Binding::Shop) {
      // Memory and settings are both brought in line with the file. If they agree already, there
      // is nothing to write or log.
      if (bound.shop != remembered) {
        {
          std::lock_guard<std::mutex> lk(stampMutex);
          (forOutbox ? outboxStamp : journalStamp) = bound.shop;
        }
        std::unique_ptr<QSettings> s = nodeSettings();
        s->setValue(forOutbox ? QStringLiteral("outboxShopcode") : QStringLiteral("journalShopcode"),
                    QString::fromStdString(bound.shop));
        s->sync();
        const std::string what = forOutbox ? "[Jobs] the job outbox's" : "[Ledger] the job journal's";
        Logger::log(remembered.empty() ? Logger::INFO : Logger::WARN,
                    what + " records belong to shop '" + bound.shop + "', as the file beside them says" +
                        (remembered.empty() ? std::string(" (the settings had lost it)")
                                            : " (the settings named '" + remembered + "')") +
                        "; they are sent only while this printer serves that shop",
                    __FILE__, __LINE__);
      }
      continue;
    }
    // An empty data file counts as no records, so there is nothing to bind or set apart.
    const bool records = info.exists() && info.size() > 0;
    // True while a file that must not be overwritten still stands at the binding's path: one that
    // could not be opened now, or a damaged one that could not be moved. The settings' shop is
    // then not written over it.
    bool bindingInPlace = bound.state == Binding::Unopened;
    if (bound.state == Binding::Damaged) {
      const QString target = asideName(side, "damaged");
      const bool moved = moveAsideTo(side, target);
      bindingInPlace = !moved;
      const std::string follows =
          !records               ? "no records wait beside it"
          : !remembered.empty()  ? "the settings name shop '" + remembered + "', and the records stay bound to it"
                                 : "the records it bound belong to no shop known for certain";
      Logger::log(Logger::ERROR,
                  std::string(logTag(forOutbox)) + "the file " + side.toStdString() + " that names the shop of " +
                      recordsName(forOutbox) + " records could not be read (" + bound.why + ")" +
                      (moved ? "; it was moved to " + target.toStdString() : "; it could not be moved aside") + ": " +
                      follows,
                  __FILE__, __LINE__);
    }
    // This comes after the damaged binding was moved away, so that a bad file is cleared even when
    // no records wait beside it.
    if (!records) continue;
    if (!remembered.empty()) {
      // The settings name the shop: it is written beside the records again
      // (records an earlier build left unbound, a binding lost or damaged).
      if (!bindingInPlace) bindStampFile(forOutbox, remembered);
      continue;
    }
    // Only a missing binding allows this assumption. A damaged or unopened one shows that a shop
    // had been recorded, and it may be another than the stored outlet.
    if (bound.state == Binding::Absent && !storedOutlet.empty()) {
      // Records of a build that kept no stamp at all: the stored outlet's.
      stampIfEmpty(forOutbox, true);
      continue;
    }
    keepRecordsApart(forOutbox,
                     bound.state == Binding::Absent
                         ? "neither the settings nor a file beside them name it"
                         : "the file beside them that named it could not be read, and the settings do not name it");
  }
}

// Moves records without a known owner to a name of their own instead of deleting them or letting
// them go out under the wrong shop.
void PrinterNodeApp::keepRecordsApart(bool forOutbox, const std::string& why) {
  const QString data = stampedDataFile(forOutbox);
  const QString target = asideName(data, "unbound");
  bool moved = false;
  {
    // The data file and the journal's head marker are renamed under one hold of journalMutex, so
    // no other holder sees one moved without the other. The marker is moved only after the data
    // has been.
    std::lock_guard<std::mutex> lk(journalMutex);
    moved = QFile::rename(data, target);
    // The journal's head marker goes with it: its sent lines stay sent.
    if (moved && !forOutbox && QFile::exists(journalHeadPath(data)))
      QFile::rename(journalHeadPath(data), journalHeadPath(target));
    if (moved) platform::syncParentDir(nativeName(target));
  }
  if (!moved) {
    std::lock_guard<std::mutex> lk(stampMutex);
    (forOutbox ? outboxStamp : journalStamp) = kUnknownShop;
  }
  Logger::log(Logger::ERROR,
              std::string(logTag(forOutbox)) + recordsName(forOutbox) + " records at " + data.toStdString() +
                  " belong to a shop that is not known for certain (" + why + "): " +
                  (moved ? "they were moved to " + target.toStdString() + " and are kept there"
                         : "they could not be moved apart and stay where they are") +
                  ", unsent and undeleted; no sign-in sends them",
              __FILE__, __LINE__);
}

// Creates the outbox on first use, under outboxMutex, so that two threads cannot open the same
// file twice. The node keeps ownership; callers get a plain pointer and must not delete it.
JobOutbox* PrinterNodeApp::jobOutbox() {
  std::lock_guard<std::mutex> lk(outboxMutex);
  if (outbox) return outbox.get();
  const QString folder = stateDir();
  QDir().mkpath(folder);
  // Both callbacks capture this, so the outbox must not call them after the node is gone.
  outbox = std::make_unique<JobOutbox>(
      folder + QStringLiteral("/job_outbox.jsonl"),
      [this](const std::vector<OutboxEvent>& events) { return sendOutboxBatch(events); },
      [this](const OutboxVerdict& verdict) { onOutboxVerdict(verdict); });
  const std::size_t n = outbox->load();
  if (n > 0) {
    Logger::log(Logger::INFO,
                "[Jobs] " + std::to_string(n) + " job event(s) from the last run are waiting for the server", __FILE__,
                __LINE__);
  }
  return outbox.get();
}

// Sends one batch for the outbox. The early returns give a default result without contacting the
// service.
OutboxSendResult PrinterNodeApp::sendOutboxBatch(const std::vector<OutboxEvent>& events) {
  // Read once and used for both the stamp check and the request body, so a change of outlet in
  // between cannot address the batch to a shop it was not checked against.
  const std::string outlet = shopcode();
  if (activation() != 1 || !outboxMaySend(outboxStampNow(), outlet)) return OutboxSendResult{};
  const std::string origin = apiOrigin();
  if (origin.empty()) return OutboxSendResult{};
  const std::string token = currentAccessToken();
  if (token.empty()) return OutboxSendResult{};

  const QByteArray body = outboxRequestBody(outlet, events);
  const HttpFetch::Result r = HttpFetch::post(origin + "/api/node/jobs/events", body.toStdString(),
                                              "application/json", kEventsReplyMax, kEventsTimeoutMs, token,
                                              stopCheck());
  // The refused token is passed along to say which one failed; a later batch asks
  // currentAccessToken again.
  if (r.status == 401) invalidateAccessToken(token);

  // Stays Unknown unless the reply settles whether the endpoint exists, so a reply that says
  // nothing about it does not overwrite what was learned before.
  OutboxServerSupport support = OutboxServerSupport::Unknown;
  OutboxSendResult result = outboxResultFromHttp(r.status, r.ok, QByteArray::fromStdString(r.body), &support);
  if (support != OutboxServerSupport::Unknown) {
    // Exchanged: only the thread that changes the value logs the change.
    const int old = eventsSupport.exchange(static_cast<std::int32_t>(support));
    if (old != static_cast<int>(support)) {
      Logger::log(Logger::INFO,
                  support == OutboxServerSupport::TakesEvents
                      ? "[Jobs] the server tracks job lifecycles; reporting job events"
                      : "[Jobs] the server does not take job events yet (404); they are kept and the ledger is "
                        "reported the old way",
                  __FILE__, __LINE__);
    }
  }
  // A missing endpoint is left out because the change was logged above; warning here would repeat
  // it for each batch.
  if (!result.ok && support != OutboxServerSupport::NoEventsEndpoint) {
    Logger::log(Logger::WARN,
                "[Jobs] " + std::to_string(events.size()) + " job event(s) not accepted: " +
                    (r.error.empty() ? replyDetail(r) : r.error) + "; kept for the next try",
                __FILE__, __LINE__);
  }
  return result;
}

// Handles the service's answer to one event. A non-empty state shows that the service knows the
// job, even if it did not apply the event.
void PrinterNodeApp::onOutboxVerdict(const OutboxVerdict& verdict) {
  if (!verdict.state.empty()) noteServerKnows(verdict.token);
  if (!verdict.applied) {
    const std::string r = jobRef(verdict.token);
    // The service being at "printing" already is the state this event asks for, so it is worth a
    // debug line only.
    if (verdict.kind == "started" && verdict.state == "printing") {
      Logger::log(Logger::DEBUG, "[Jobs] server already has job " + r + " as printing", __FILE__, __LINE__);
    } else if (verdict.kind == "reprint" || verdict.kind == "remote_decision_result") {
      Logger::log(Logger::DEBUG, "[Jobs] server did not apply " + verdict.kind + " for job " + r, __FILE__, __LINE__);
    } else {
      Logger::log(Logger::INFO,
                  "[Jobs] server did not apply " + verdict.kind + " for job " + r +
                      (verdict.state.empty() ? std::string(" (no such job)") : " (it is " + verdict.state + ")"),
                  __FILE__, __LINE__);
    }
  }
  // Reached for applied and unapplied events alike, because a directive can come with either.
  forwardDirective(verdict.token, verdict.state, verdict.directive);
}

std::string PrinterNodeApp::outboxStampNow() const {
  std::lock_guard<std::mutex> lk(stampMutex);
  return outboxStamp;
}

std::string PrinterNodeApp::journalStampNow() const {
  std::lock_guard<std::mutex> lk(stampMutex);
  return journalStamp;
}

// The common way into the outbox for the report methods below. receivedMutex is held while
// jobOutbox takes outboxMutex, so code that holds outboxMutex must not wait for receivedMutex, or
// the two threads would block each other.
void PrinterNodeApp::enqueueJobEvent(const std::string& token, const std::string& kind, const QJsonObject& payload) {
  if (token.empty()) return;
  // Held to the end: an event waits behind its job's "received" event or is
  // queued after it, never before.
  std::lock_guard<std::mutex> received(receivedMutex);
  auto waiting = pendingReceived.find(token);
  if (waiting != pendingReceived.end()) {
    // Sixteen events can wait for one job; further ones are not kept while its "received" event is
    // pending.
    if (waiting->second.deferred.size() < kWaitingEventsMax) waiting->second.deferred.emplace_back(kind, payload);
    return;
  }
  JobOutbox* box = jobOutbox();
  // An empty queue takes the outlet served now; queued events keep theirs.
  stampIfEmpty(true, box->pendingCount() == 0);
  // enqueue reports two separate things: an empty return means the event was not recorded at all,
  // while stored staying false means it is queued but did not reach the disk.
  bool stored = false;
  if (box->enqueue(token, kind, payload, 0, &stored).empty()) {
    Logger::log(Logger::WARN, "[Jobs] could not record the " + kind + " event for job " + jobRef(token), __FILE__,
                __LINE__);
  } else if (!stored) {
    Logger::log(Logger::ERROR,
                "[Jobs] the " + kind + " event for job " + jobRef(token) +
                    " is held in memory only: it is lost if the node stops before the server takes it",
                __FILE__, __LINE__);
  }
}

void PrinterNodeApp::reportJobStarted(const std::string& token) { enqueueJobEvent(token, "started", QJsonObject()); }

void PrinterNodeApp::reportJobDropped(const std::string& token) {
  // Tested here as well as in enqueueJobEvent, because the delivery book is touched before that
  // method runs.
  if (token.empty()) return;
  // A copy held for a possible re-delivery is given up.
  deliveryBook.releaseIfHeld(token, DeliveryFailed);
  enqueueJobEvent(token, "dropped", QJsonObject());
}

// The event goes out under the kind "failed". Any negative page count becomes -1, so -7 is sent as
// -1 while 0 and 3 are sent unchanged.
void PrinterNodeApp::reportJobHeld(const std::string& token, const std::string& outcome, int pagesOut) {
  QJsonObject payload;
  payload.insert(QStringLiteral("outcome"), QString::fromStdString(outcome));
  payload.insert(QStringLiteral("pagesOut"), pagesOut < 0 ? -1 : pagesOut);
  enqueueJobEvent(token, "failed", payload);
}

void PrinterNodeApp::reportDecision(const std::string& token, const std::string& choice, bool unanswered,
                                    const std::string& remoteDecisionId) {
  // Any other choice is ignored without a log line, so a new one must be added here before it can
  // be reported.
  if (choice != "reprint" && choice != "refund" && choice != "keep_charge") return;
  QJsonObject payload;
  payload.insert(QStringLiteral("choice"), QString::fromStdString(choice));
  // The two fields exclude each other: if unanswered is set, a remote decision id is left out even
  // when one was passed.
  if (unanswered)
    payload.insert(QStringLiteral("unanswered"), true);
  else if (!remoteDecisionId.empty())
    payload.insert(QStringLiteral("remoteDecisionId"), QString::fromStdString(remoteDecisionId));
  enqueueJobEvent(token, "decision", payload);
}

void PrinterNodeApp::reportRemoteDecisionResult(const std::string& token, const std::string& remoteDecisionId,
                                                RemoteOutcome outcome) {
  const QJsonObject payload = remoteDecisionResultPayload(QString::fromStdString(remoteDecisionId), outcome);
  // An empty payload means there is nothing valid to report for these arguments, so no event is
  // queued.
  if (payload.isEmpty()) return;
  enqueueJobEvent(token, "remote_decision_result", payload);
}

void PrinterNodeApp::reportJamRequest(const std::string& token, const QJsonObject& payload) {
  if (token.empty() || payload.isEmpty()) return;
  enqueueJobEvent(token, "jam_request", payload);
}

void PrinterNodeApp::reportReprint(const ReprintHold& hold, ReprintState state) {
  QJsonObject payload;
  // reprintReportPayload decides whether this hold and state call for a report; on false nothing
  // is queued.
  if (!reprintReportPayload(hold, state, QDateTime::currentMSecsSinceEpoch(), &payload)) return;
  enqueueJobEvent(hold.record.token.toStdString(), "reprint", payload);
}

// Bypasses the outbox: the report is posted once from a worker thread, and a failure is logged but
// not kept for another try.
void PrinterNodeApp::reportAdImpression(const std::string& campaignId, const std::string& promoCode, bool failed) {
  const std::string outlet = shopcode();
  const std::string origin = apiOrigin();
  if (campaignId.empty() || activation() != 1 || outlet.empty() || origin.empty()) return;
  // Keeps the low 16 bits, so the number runs from 0 to 65535 and then starts again: a count of
  // 65537 gives 1. The steady clock in front of it tells apart ids with the same number, as in
  // "ad_5000_1".
  const std::uint32_t seq = adSeq.fetch_add(1) & 0xFFFFu;
  const std::string jobId = "ad_" + std::to_string(steadyMs()) + "_" + std::to_string(seq);
  std::string body = "{\"shopcode\":\"" + jsonString(outlet, 64) + "\",\"jobId\":\"" + jsonString(jobId, 64) +
                     "\",\"type\":\"ad\",\"campaignId\":\"" + jsonString(campaignId, 64) +
                     "\",\"pages\":1,\"copies\":1,\"colorMode\":\"color\",\"duplex\":false,\"status\":\"" +
                     (failed ? "failed" : "completed") + "\"";
  // The body is still without its closing brace here, so the optional member can be appended
  // before it is closed.
  if (!promoCode.empty()) body += ",\"promoCode\":\"" + jsonString(promoCode, 32) + "\"";
  body += "}";
  const std::string url = origin + "/api/node/jobs";
  // The strings are captured by copy because this method returns before the worker needs them. The
  // node is captured as a pointer and must outlive the worker.
  startWorker(
      [this, url, body, jobId] {
        // Fetched when the worker runs rather than with the body, so the report uses the token
        // valid at sending.
        const std::string token = currentAccessToken();
        if (token.empty()) {
          Logger::log(Logger::WARN, "[Ads] impression " + jobId + " not recorded: no device credentials", __FILE__,
                      __LINE__);
          return;
        }
        const HttpFetch::Result r =
            HttpFetch::post(url, body, "application/json", kAdReplyMax, kAdTimeoutMs, token, stopCheck());
        if (r.ok) {
          Logger::log(Logger::INFO, "[Ledger] job " + jobRef(jobId) + " recorded", __FILE__, __LINE__);
        } else {
          // An empty body leaves only the transport's error text to log; otherwise the status and
          // size are given.
          Logger::log(Logger::WARN,
                      "[Ledger] job " + jobRef(jobId) + " NOT recorded: " + (r.body.empty() ? r.error : replyDetail(r)),
                      __FILE__, __LINE__);
        }
      },
      "tw-ad-report");
}
