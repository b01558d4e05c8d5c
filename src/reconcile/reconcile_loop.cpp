// The reconciliation thread of the node: it asks the service for the outlet's
// open jobs, compares them with the jobs database and the delivery book, and
// carries the repair steps out (job events, book changes, directives to the
// window). Nothing goes to phones from here, and the jobs database is never
// written.
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <chrono>
#include <exception>
#include <map>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "foundation/percent_encoding.h"
#include "identity/node_identity.h"
#include "jobs/job_outbox.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "net/http_fetch.h"
#include "reconcile/job_reconcile.h"

namespace {

constexpr std::int64_t kIdlePassMs = 300000;          // without requests
constexpr std::int64_t kPassSpacingMs = 30000;        // between two pass starts
constexpr std::int64_t kNoEndpointProbeMs = 1800000;  // while the service has no events endpoint
// The cap on the reply body, 1 MiB, handed to the fetch.
constexpr std::uint64_t kOpenJobsMaxBytes = 1048576;
constexpr int kOpenJobsTimeoutMs = 10000;

// The last pass let through while the service had no job-events endpoint
// (wall-clock ms), for the whole process.
std::atomic<std::int64_t> lastV1Probe{0};

// After a restart or a lost trace the node cannot say how many pages came out, so the event
// carries -1 instead of a count.
QJsonObject pagesOutUnknown() {
  QJsonObject o;
  o.insert(QStringLiteral("pagesOut"), -1);
  return o;
}

// Serves a failed request and a 2xx reply that does not parse alike; without a transport error the
// line gives status and size, such as "HTTP 200, 512 bytes", and leaves the body out of the log.
void logNotRead(const HttpFetch::Result& r) {
  const std::string reason =
      !r.error.empty() ? r.error : "HTTP " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) + " bytes";
  Logger::log(Logger::WARN, "[Reconcile] open jobs not read (" + reason + "); nothing changed", __FILE__, __LINE__);
}

}  // namespace

// Any function left empty falls back to the real clock or wait. No lock is taken, so this has to
// happen before the loop thread starts reading the clock.
void PrinterNodeApp::setReconcileClock(ReconcileClock clock) { reconcileClock = std::move(clock); }

std::int64_t PrinterNodeApp::reconcileMonoMs() const {
  return reconcileClock.monotonicMs ? reconcileClock.monotonicMs() : steadyMs();
}

// Wall time serves the probe interval in reconcileOnce(); the waits of the loop use monotonic
// time, so setting the system clock does not move them.
std::int64_t PrinterNodeApp::reconcileWallMs() const {
  return reconcileClock.wallMs ? reconcileClock.wallMs() : QDateTime::currentMSecsSinceEpoch();
}

// The caller holds lk, which is released during the wait and held again on return. The wait may
// end early, so callers loop and test their condition again.
void PrinterNodeApp::reconcileWaitUntil(std::unique_lock<std::mutex>& lk, std::int64_t deadlineMs) {
  if (reconcileClock.waitUntil) {
    reconcileClock.waitUntil(lk, reconcileWake, deadlineMs);
    return;
  }
  // The fallback measures against steadyMs(). A clock that replaces monotonicMs therefore has to
  // bring its own waitUntil, or deadline and time left would come from different clocks.
  const std::int64_t left = deadlineMs - steadyMs();
  if (left > 0) reconcileWake.wait_for(lk, std::chrono::milliseconds(left));
}

void PrinterNodeApp::requestReconcile() {
  {
    // Setting the flag under the mutex closes the gap between the loop's test and its wait, where
    // a notification alone would be lost. Several requests before a pass merge into one.
    std::lock_guard<std::mutex> lk(reconcileMutex);
    reconcileRequested = true;
  }
  reconcileWake.notify_all();
}

// Holds the mutex except during a pass. Each turn waits for a request or for five idle minutes,
// then for the spacing from the previous start, and runs one pass; the stop flag is tested after
// each wait.
void PrinterNodeApp::reconcileLoop() {
  std::unique_lock<std::mutex> lk(reconcileMutex);
  // Lets the first pass run without spacing, since lastStart holds no real start yet.
  bool ranBefore = false;
  std::int64_t lastStart = 0;
  for (;;) {
    if (reconcileStop) return;
    // Every wait below re-reads the clock against an absolute deadline, so
    // spurious wake-ups neither shorten nor stretch it.
    const std::int64_t idleUntil = reconcileMonoMs() + kIdlePassMs;
    while (!reconcileRequested && reconcileMonoMs() < idleUntil) {
      reconcileWaitUntil(lk, idleUntil);
      if (reconcileStop) return;
    }
    reconcileRequested = false;
    // A pass begun at 100000 and a request at 110000 give a next start at 130000.
    if (ranBefore && reconcileMonoMs() - lastStart < kPassSpacingMs) {
      // Requests made meanwhile are taken by the coming pass.
      const std::int64_t spacedUntil = lastStart + kPassSpacingMs;
      while (reconcileMonoMs() < spacedUntil) {
        reconcileWaitUntil(lk, spacedUntil);
        if (reconcileStop) return;
      }
      reconcileRequested = false;
    }
    const std::int64_t passStart = reconcileMonoMs();
    // The pass does network work, so the mutex is given up: requestReconcile() does not block, and
    // a request made during the pass stays set for the next turn.
    lk.unlock();
    reconcilePasses.fetch_add(1);
    // A throw is logged and costs one pass; let through, it would end the loop and with it all
    // later reconciliation.
    try {
      reconcileOnce();
    } catch (const std::exception& e) {
      Logger::log(Logger::ERROR, std::string("[Reconcile] threw: ") + e.what(), __FILE__, __LINE__);
    } catch (...) {
      Logger::log(Logger::ERROR, "[Reconcile] threw a non-standard exception", __FILE__, __LINE__);
    }
    // Spacing counts from the start of the pass: one that took 12 seconds leaves 18 to wait.
    lastStart = passStart;
    ranBefore = true;
    lk.lock();
  }
}

// True only when a list was read and applied. Each false return comes before applyReconcile(), so
// no book entry, event or directive has been touched by then.
bool PrinterNodeApp::reconcileOnce() {
  if (eventsSupport.load() == static_cast<int>(OutboxServerSupport::NoEventsEndpoint)) {
    const std::int64_t now = reconcileWallMs();
    // While the endpoint is missing, one pass in 30 minutes goes on, to notice when the service
    // gains it. The initial 0 lets the first one through.
    if (now - lastV1Probe.load() < kNoEndpointProbeMs) return false;
    lastV1Probe.exchange(now);
  }
  const std::string shop = shopcode();
  if (activation() != 1) return false;
  if (!outboxMaySend(outboxStampNow(), shop)) return false;
  const std::string origin = apiOrigin();
  if (origin.empty()) return false;
  // Kept in a local so that a 401 below invalidates exactly the token that was refused.
  const std::string bearer = currentAccessToken();
  if (bearer.empty()) return false;
  JobOutbox* box = jobOutbox();
  if (!box) return false;

  // Read before the request as well: an event delivered while the list is on its way has left the
  // outbox by the second reading, yet the list may have been made without it.
  std::set<std::string> pending = box->pendingTokens();
  const HttpFetch::Result r = HttpFetch::get(origin + "/api/node/jobs/open?shopcode=" + percentEncode(shop),
                                             kOpenJobsMaxBytes, nullptr, kOpenJobsTimeoutMs, bearer);
  if (r.status == 401) invalidateAccessToken(bearer);
  if (!r.ok || r.status < 200 || r.status > 299) {
    // An old service answers 404. That is remembered instead of logged, and later passes slow down
    // to the probe interval.
    if (r.status == 404) {
      eventsSupport.exchange(static_cast<int>(OutboxServerSupport::NoEventsEndpoint));
      return false;
    }
    logNotRead(r);
    return false;
  }
  std::vector<ServerOpenJob> open;
  // An unreadable reply must not pass for an empty list: with no open jobs the plan would drop
  // held copies and close open rows.
  if (!parseOpenJobsResponse(QByteArray::fromStdString(r.body), &open)) {
    logNotRead(r);
    return false;
  }
  eventsSupport.exchange(static_cast<int>(OutboxServerSupport::TakesEvents));
  std::vector<PrintJobRecord> rows = loadJobsQuietly();
  std::set<std::string> interrupted = jobsInterruptedAtRestart();
  // Events queued when the request started or when it ended both count.
  for (const std::string& token : box->pendingTokens()) pending.insert(token);
  applyReconcile(open, std::move(pending), std::move(rows), std::move(interrupted));
  return true;
}

void PrinterNodeApp::applyReconcile(const std::vector<ServerOpenJob>& open, std::set<std::string> pending,
                                    std::vector<PrintJobRecord> rows, std::set<std::string> interrupted) {
  ReconcileInputs in;
  in.serverJobs = open;
  in.interruptedAtRestart = std::move(interrupted);
  {
    // The locks here are taken one at a time and released before events are filed or directives
    // forwarded.
    std::lock_guard<std::mutex> lk(interruptionsMutex);
    in.interruptionsFiled = interruptionsFiled;
  }
  {
    std::lock_guard<std::mutex> lk(receivedMutex);
    for (const auto& waiting : pendingReceived) pending.insert(waiting.first);
  }
  in.pendingTokens = std::move(pending);
  // Fixed for the whole call: the steps change the book, not this copy.
  in.book = bookSnapshot(deliveryBook, reconcileTokens(rows, open));
  // Noted before the steps run, because DropRamCopy asks serverKnows() about tokens missing from
  // the present list.
  for (const ServerOpenJob& job : open) noteServerKnows(job.token);
  in.localJobs = std::move(rows);

  std::map<std::string, const PrintJobRecord*> rowOf;
  // Filled after the rows have moved into their final place, since it points at them. The first
  // row of a token counts, as in reconcile().
  for (const PrintJobRecord& row : in.localJobs) rowOf.emplace(row.token.toStdString(), &row);
  auto heldInSnapshot = [&](const std::string& token) {
    auto it = in.book.find(token);
    return it != in.book.end() && it->second == DeliveryHeld;
  };

  // Tokens that got a directive from the plan, so that the closing loop does not send a second
  // one.
  std::set<std::string> directed;
  for (const ReconcileAction& a : reconcile(in)) {
    // Set when a step turns out to have no effect, so the log shows only what was done.
    bool silent = false;
    switch (a.kind) {
      case ReconcileActionKind::ExpectResend:
        deliveryBook.set(a.token, DeliveryLost);
        // An empty digest from the service leaves the one the book may already have.
        if (!a.digest.empty()) deliveryBook.setDigest(a.token, a.digest);
        break;
      case ReconcileActionKind::DropRamCopy:
        // A held copy is dropped through the window, but only if the service lists or once knew
        // the job; otherwise it stays. If the book holds nothing, a listed job gets its "dropped"
        // event directly, as there is no copy to clear.
        if (heldInSnapshot(a.token)) {
          if (!a.serverState.empty() || serverKnows(a.token)) {
            forwardDirective(a.token, a.serverState, "drop");
            directed.insert(a.token);
          } else {
            silent = true;
          }
        } else if (!a.serverState.empty()) {
          enqueueJobEvent(a.token, "dropped", QJsonObject());
        } else {
          silent = true;
        }
        break;
      case ReconcileActionKind::MarkDoneLocally:
        forwardDirective(a.token, std::string(), "settled");
        directed.insert(a.token);
        break;
      case ReconcileActionKind::ReportInterrupted: {
        enqueueJobEvent(a.token, "interrupted", pagesOutUnknown());
        // Marked once the event is filed; from the next pass on, unheldRule() sees the mark and
        // does not file it again.
        std::lock_guard<std::mutex> lk(interruptionsMutex);
        interruptionsFiled.insert(a.token);
        break;
      }
      case ReconcileActionKind::ReportLost:
        enqueueJobEvent(a.token, "lost", QJsonObject());
        break;
      case ReconcileActionKind::RereportReceived: {
        QJsonObject payload;
        {
          std::lock_guard<std::mutex> lk(receivedMutex);
          // A receipt already sent is repeated with the same content. Without one it is rebuilt,
          // which needs both the row and a digest in the book; lacking either, nothing is
          // reported.
          auto filed = sentReceived.find(a.token);
          if (filed != sentReceived.end()) payload = filed->second;
        }
        if (payload.isEmpty()) {
          auto row = rowOf.find(a.token);
          const std::string digest = deliveryBook.digestOf(a.token);
          if (row != rowOf.end() && !digest.empty()) {
            QJsonObject extra;
            extra.insert(QStringLiteral("digest"), QString::fromStdString(digest));
            payload = receivedPayloadFor(*row->second, extra);
          }
        }
        if (payload.isEmpty())
          silent = true;
        else
          enqueueJobEvent(a.token, "received", payload);
        break;
      }
      case ReconcileActionKind::ReportEnding:
        if (a.phase == JobPhase::Succeeded) {
          enqueueJobEvent(a.token, "finished", pagesOutUnknown());
        } else if (a.phase == JobPhase::Failed) {
          // The failure is known but not how far the print got, so both page count and outcome say
          // unknown.
          QJsonObject payload = pagesOutUnknown();
          payload.insert(QStringLiteral("outcome"), QStringLiteral("unknown"));
          enqueueJobEvent(a.token, "failed", payload);
        } else {
          // A refunded ending has no event of its own here.
          silent = true;
        }
        break;
    }
    if (silent) continue;
    std::string line = "[Reconcile] job " + jobRef(a.token) + ": " + reconcileActionName(a.kind);
    if (!a.serverState.empty()) line += " (server: " + a.serverState + ")";
    Logger::log(Logger::INFO, line, __FILE__, __LINE__);
  }

  // Held copies the plan left alone get the service's own word on them; a
  // token listed twice is taken at its first entry, as the rules do.
  for (const ServerOpenJob& job : open) {
    if (!heldInSnapshot(job.token) || in.pendingTokens.count(job.token) != 0) continue;
    // The insert fails for a token directed by the plan or met earlier in this list. A token whose
    // receipt was just reported again is not in the set and gets the service's directive too.
    if (!directed.insert(job.token).second) continue;
    forwardDirective(job.token, job.state, job.directive);
  }
}
