/*
 * Keeps a CUPS pull subscription and turns its events into PRINTER_CHANGE_* flags and job endings.
 * findFirstPrinterChangeNotification creates it; afterwards waitForPrinterChange and
 * findJobCompletedEvent both fetch new events through pollOnce, which adds flags to pending and
 * endings to a short list. findNextPrinterChangeNotification hands out the flags and clears them,
 * which ends the signalled state. A failed renewal or poll sets lost for good, and the caller must
 * then subscribe anew. The fields are used without a lock, so a subscription belongs to one thread
 * at a time; only keepWaiting is meant to be changed from another.
 */
#include "platform/print_spooler_notifications.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/print_spooler_cups_internal.h"
#include "platform/tick_clock.h"

namespace spool {

namespace {
// CUPS does not honour notify-wait, so a wait polls; 100 ms keeps a change
// well inside a second.
constexpr int64_t kPollMs = 100;
// The lease is renewed long before it runs out; an abandoned subscription ends
// with it.
constexpr int kLeaseSeconds = 3600;
// Half the lease. Renewal happens only inside a wait or a search for a job ending, so this leaves
// another 1800 seconds for such a call to come along before the server drops the subscription.
constexpr int64_t kRenewAfterMs = 1800 * 1000;
// Job endings kept per subscription: a tracker asks soon after its job left.
constexpr size_t kEndingsKept = 256;
}  // namespace

// Owned through ChangeNotificationPtr, whose closer ends it. It has its own connection and its own
// copy of the URI, so it does not need the printer handle after creation.
struct ChangeNotification {
  http_t* http = nullptr;
  std::string uri;
  int subscriptionId = 0;
  // The lowest event number not read yet; each poll asks from here on, so an event is not counted
  // twice.
  int nextSequence = 1;
  uint32_t pending = 0;  // flags not yet read
  // Once true it stays true, and no further request is sent for this subscription, not even a
  // cancel.
  bool lost = false;
  // Monotonic milliseconds, so setting the system clock does not disturb the renewal.
  int64_t renewedAt = 0;
  std::deque<JobEnding> endings;  // of the job-completed events read, oldest first
};

void ChangeNotificationCloser::operator()(ChangeNotification* n) const {
  if (!n) return;
  // A lost subscription is not canceled, since the server has dropped it or does not answer. The
  // result of a cancel is ignored: if it fails, the lease ends the subscription later.
  if (n->http && n->subscriptionId > 0 && !n->lost) {
    ipp_t* req = detail::newPrinterRequest(IPP_OP_CANCEL_SUBSCRIPTION, n->uri);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", n->subscriptionId);
    ippDelete(cupsDoRequest(n->http, req, "/"));
  }
  if (n->http) httpClose(n->http);
  delete n;
}

// Exact names must be tested before the prefixes: "printer-added" also begins with "printer-" and
// would otherwise count as a mere change of the printer. The same holds for the job events. An
// unknown event gives no flag.
static uint32_t flagsOfEvent(const char* ev) {
  if (!ev) return 0;
  if (!strcmp(ev, "printer-added")) return PRINTER_CHANGE_ADD_PRINTER;
  if (!strcmp(ev, "printer-deleted")) return PRINTER_CHANGE_DELETE_PRINTER;
  if (!strncmp(ev, "printer-", 8)) return PRINTER_CHANGE_SET_PRINTER;
  if (!strcmp(ev, "job-created")) return PRINTER_CHANGE_ADD_JOB;
  if (!strcmp(ev, "job-completed")) return PRINTER_CHANGE_DELETE_JOB;
  if (!strcmp(ev, "job-progress")) return PRINTER_CHANGE_SET_JOB | PRINTER_CHANGE_WRITE_JOB;
  if (!strncmp(ev, "job-", 4)) return PRINTER_CHANGE_SET_JOB;
  return 0;
}

ChangeNotificationPtr findFirstPrinterChangeNotification(PrinterHandle* handle, uint32_t flags) {
  if (!handle) {
    detail::setError(kSpoolErrorInvalidHandle, "no handle");
    return ChangeNotificationPtr();
  }
  std::vector<const char*> events;
  if (flags & PRINTER_CHANGE_ADD_PRINTER) events.push_back("printer-added");
  if (flags & PRINTER_CHANGE_SET_PRINTER) {
    events.push_back("printer-state-changed");
    events.push_back("printer-config-changed");
    events.push_back("printer-modified");
  }
  if (flags & PRINTER_CHANGE_DELETE_PRINTER) events.push_back("printer-deleted");
  if (flags & PRINTER_CHANGE_ADD_JOB) events.push_back("job-created");
  if (flags & PRINTER_CHANGE_SET_JOB) {
    events.push_back("job-state-changed");
    events.push_back("job-config-changed");
  }
  // One event serves both flags, so it is asked for once even when both are set. flagsOfEvent
  // answers it with both bits, so a caller that asked only for PRINTER_CHANGE_WRITE_JOB also sees
  // PRINTER_CHANGE_SET_JOB.
  if (flags & (PRINTER_CHANGE_SET_JOB | PRINTER_CHANGE_WRITE_JOB)) events.push_back("job-progress");
  if (flags & PRINTER_CHANGE_DELETE_JOB) events.push_back("job-completed");
  if (events.empty()) {
    detail::setError(kSpoolErrorInvalidParameter, "no change flags CUPS can report");
    return ChangeNotificationPtr();
  }
  // A separate connection from the handle's, closed by the closer. Until the ChangeNotification
  // takes it over, every failing path below has to close it itself.
  http_t* http = detail::connectServer();
  if (!http) return ChangeNotificationPtr();
  ipp_t* req = detail::newPrinterRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, handle->uri);
  ippAddString(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  ippAddStrings(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", static_cast<int>(events.size()),
                nullptr, events.data());
  ippAddInteger(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
  ipp_t* resp = detail::doRequest(http, req, "/");
  if (!resp) {
    httpClose(http);
    return ChangeNotificationPtr();
  }
  ipp_attribute_t* a = ippFindAttribute(resp, "notify-subscription-id", IPP_TAG_INTEGER);
  int id = a ? ippGetInteger(a, 0) : 0;
  ippDelete(resp);
  if (id <= 0) {
    detail::setError(IPP_STATUS_ERROR_INTERNAL, "the server gave no subscription id");
    httpClose(http);
    return ChangeNotificationPtr();
  }
  auto* n = new ChangeNotification;
  n->http = http;
  n->uri = handle->uri;
  n->subscriptionId = id;
  n->renewedAt = platform::monotonicMs();
  detail::clearError();
  return ChangeNotificationPtr(n);
}

namespace {

// One event's attributes, as far as they are read.
struct EventRead {
  std::string event;
  JobEnding ending;
};

// Only collects. The event name and the job's details come as separate attributes, so whether the
// ending is worth keeping is decided in keepJobEnding, once the group is complete.
void readEventAttribute(ipp_attribute_t* a, const char* name, EventRead* ev) {
  const char* s = nullptr;
  if (!strcmp(name, "notify-subscribed-event")) ev->event = (s = ippGetString(a, 0, nullptr)) ? s : "";
  else if (!strcmp(name, "notify-job-id")) ev->ending.jobId = static_cast<uint32_t>(ippGetInteger(a, 0));
  else if (!strcmp(name, "job-state")) ev->ending.cupsState = ippGetInteger(a, 0);
  else if (!strcmp(name, "job-name")) ev->ending.document = (s = ippGetString(a, 0, nullptr)) ? s : "";
  else if (!strcmp(name, "notify-text")) ev->ending.text = (s = ippGetString(a, 0, nullptr)) ? s : "";
  else if (!strcmp(name, "job-impressions-completed")) ev->ending.pagesPrinted = ippGetInteger(a, 0);
  else if (!strcmp(name, "job-state-reasons")) {
    for (int i = 0; i < ippGetCount(a); ++i)
      if ((s = ippGetString(a, i, nullptr))) ev->ending.cupsReasons.emplace_back(s);
  }
}

// Appends at the back and drops from the front, so the deque stays in reading order with the
// newest last, which findJobCompletedEvent relies on.
void keepJobEnding(ChangeNotification* n, const EventRead& ev) {
  if (ev.event != "job-completed" || ev.ending.jobId == 0) return;
  n->endings.push_back(ev.ending);
  while (n->endings.size() > kEndingsKept) n->endings.pop_front();
}

}  // namespace

// One Get-Notifications; false when the subscription is gone.
static bool pollOnce(ChangeNotification* n) {
  ipp_t* req = detail::newPrinterRequest(IPP_OP_GET_NOTIFICATIONS, n->uri);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", n->subscriptionId);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", n->nextSequence);
  ipp_t* resp = detail::doRequest(n->http, req, "/");
  if (!resp) return false;
  // Each event is a group of its own; a separator or another group ends it.
  EventRead ev;
  bool inEvent = false;
  for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
    const char* name = ippGetName(a);
    if (!name || ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION) {
      if (inEvent) keepJobEnding(n, ev);
      ev = EventRead();
      inEvent = false;
      continue;
    }
    inEvent = true;
    if (!strcmp(name, "notify-sequence-number")) {
      int seq = ippGetInteger(a, 0);
      // Never moves backwards. From 4, events 4, 5 and 6 bring it to 7; an event numbered 3 would
      // leave it as it is.
      if (seq >= n->nextSequence) n->nextSequence = seq + 1;
    } else {
      // Flags add up over several polls until they are read, so two changes of the same kind show
      // as one bit.
      if (!strcmp(name, "notify-subscribed-event")) n->pending |= flagsOfEvent(ippGetString(a, 0, nullptr));
      readEventAttribute(a, name, &ev);
    }
  }
  // The last event has no separator after it and would be missed without this.
  if (inEvent) keepJobEnding(n, ev);
  ippDelete(resp);
  return true;
}

// True when the lease is fresh enough or was renewed. The time is taken before the request, so the
// recorded start is not later than the server's and the next renewal comes early rather than late.
static bool renewIfDue(ChangeNotification* n) {
  int64_t now = platform::monotonicMs();
  if (now - n->renewedAt < kRenewAfterMs) return true;
  ipp_t* req = detail::newPrinterRequest(IPP_OP_RENEW_SUBSCRIPTION, n->uri);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", n->subscriptionId);
  ippAddInteger(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
  ipp_t* resp = detail::doRequest(n->http, req, "/");
  if (!resp) return false;
  ippDelete(resp);
  n->renewedAt = now;
  return true;
}

ChangeWait waitForPrinterChange(ChangeNotification* n, int64_t timeoutMs, const std::atomic<bool>* keepWaiting) {
  if (!n) {
    detail::setError(kSpoolErrorInvalidHandle, "no subscription");
    return ChangeWait::Lost;
  }
  // A negative timeout counts as 0, which still polls once, because the deadline is tested only
  // after a poll.
  int64_t deadline = platform::monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (n->lost) {
      detail::setError(IPP_STATUS_ERROR_NOT_FOUND, "subscription lost");
      return ChangeWait::Lost;
    }
    // Flags left unread by an earlier call answer at once, without a request.
    if (n->pending) return ChangeWait::Signalled;
    if (!renewIfDue(n) || !pollOnce(n)) {
      n->lost = true;
      // The cause has to be fetched before setError replaces it.
      SpoolerError why = lastSpoolerError();
      detail::setError(why.code ? why.code : IPP_STATUS_ERROR_NOT_FOUND,
                       "subscription lost: " + (why.text.empty() ? std::string("no answer") : why.text));
      return ChangeWait::Lost;
    }
    if (n->pending) return ChangeWait::Signalled;
    int64_t now = platform::monotonicMs();
    if (now >= deadline) return ChangeWait::Timeout;
    if (keepWaiting && !keepWaiting->load()) return ChangeWait::Interrupted;
    // The last nap is cut to the time left, and one more poll follows it. Leaving request time
    // aside, a timeout of 250 ms polls at 0, 100, 200 and 250.
    int64_t nap = std::min<int64_t>(kPollMs, deadline - now);
    std::this_thread::sleep_for(std::chrono::milliseconds(nap));
    // Looked at again after the nap, so a caller that is stopping does not wait for another
    // request.
    if (keepWaiting && !keepWaiting->load()) return ChangeWait::Interrupted;
  }
}

// Passing null for flags still resets the signal. After a loss the call fails and gives 0, even if
// flags were pending.
bool findNextPrinterChangeNotification(ChangeNotification* n, uint32_t* flags) {
  if (flags) *flags = 0;
  if (!n || n->lost) {
    detail::setError(kSpoolErrorInvalidHandle, "the subscription is gone");
    return false;
  }
  if (flags) *flags = n->pending;
  n->pending = 0;
  detail::clearError();
  return true;
}

bool findJobCompletedEvent(ChangeNotification* n, uint32_t jobId, const std::string& docName,
                           const std::vector<uint32_t>& notThese, JobEnding* out) {
  if (!n || !out) {
    detail::setError(kSpoolErrorInvalidHandle, "no subscription");
    return false;
  }
  // A loss does not end the search: endings read earlier are still looked through. Flags that this
  // poll brings in stay pending for the next wait.
  if (!n->lost && (!renewIfDue(n) || !pollOnce(n))) n->lost = true;
  // Newest first, so a name used twice finds the later job. With "a" ended as 41 and then 44, id 0
  // gives 44, or 41 when notThese holds 44. notThese is ignored when an id is given.
  for (auto it = n->endings.rbegin(); it != n->endings.rend(); ++it) {
    const bool match = jobId != 0 ? it->jobId == jobId
                                  : !docName.empty() && it->document == docName &&
                                        std::find(notThese.begin(), notThese.end(), it->jobId) == notThese.end();
    if (match) {
      *out = *it;
      detail::clearError();
      return true;
    }
  }
  detail::setError(IPP_STATUS_ERROR_NOT_FOUND, n->lost ? "subscription lost" : "no such job ending read");
  return false;
}

int changeSubscriptionId(const ChangeNotification* n) { return n ? n->subscriptionId : 0; }

}  // namespace spool
