/*
 * Builds small JSON bodies out of listed words and numbers and hands them to an installed sender.
 * The reporting functions share one path: under g_mu they copy the sender and version and count
 * themselves as in flight, then let the lock go, build the body, ask the limiter and call the
 * sender. Deferred events wait in a short queue until a flush or the next sendable report.
 * uninstall clears the shared state and waits for the in-flight count to reach zero. The readiness
 * and choice code towards the end touches none of that state; it maps printer states and refusals
 * to listed words.
 */
#include "health/node_telemetry.h"

#include "foundation/json_escape.h"

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace NodeTelemetry {

// The bound is repeated in the header and must change with the words: a spare slot would be a null
// pointer, which inList would compare with a std::string.
const char* const kEvents[19] = {
    "node_start",     "printers_enumerated", "job_failed",     "job_collected",    "update_check",
    "update_applied", "update_failed",       "setup_step",     "printer_availability", "jam_remedy",
    "duplex_turn",    "staged_expired",      "ticket_refused", "reprint_decision", "gui_stall",
    "poster_printed", "spooler_fix",         "printer_profiled", "job_timing",
};

const char* const kChoices[38] = {
    "node_win",          "node_mac",           "node_linux",        "otp_sent",          "otp_verified",
    "assign_code",       "setup_bad_code",     "setup_no_account",  "setup_pending_kyc", "setup_shop_online",
    "setup_open_jobs",   "setup_other",        "printer_ready",     "na_paper",          "na_offline",
    "na_missing",        "na_error",           "na_other",          "jam_reprinted",     "jam_refunded",
    "jam_kept",          "jam_expired",        "colour_unsupported", "duplex_unsupported", "spec_mismatch",
    "ticket_other",      "reprint_approve",    "reprint_decline",   "reprint_timeout",   "probation_rollback",
    "poster_fetch_failed", "poster_not_pdf",   "poster_spool_failed", "conv_lt_2s",      "conv_lt_5s",
    "conv_lt_10s",       "conv_lt_20s",        "conv_ge_20s",
};

const char* const kReasons[9] = {
    "paper_jam",  "printer_offline", "signature_invalid", "download_failed", "install_failed",
    "known_model", "learned_pjl",    "learned_silent",    "learned_duplex",
};

const char* const kTargets[4] = {"pages_1", "pages_2_5", "pages_6_20", "pages_gt_20"};

const char* const kOutcomes[4] = {"ok", "fail", "timeout", "cancel"};

namespace {

template <std::size_t N>
bool inList(const std::string& word, const char* const (&list)[N]) {
  for (const char* entry : list)
    if (word == entry) return true;
  return false;
}

// Once 8 events wait, a further one is dropped and the oldest stay.
constexpr std::size_t kMaxDeferred = 8;

using Sender = std::function<void(const std::string&)>;

// Guards the globals below except g_limiter, which has its own lock. It is never held while a
// sender runs.
std::mutex g_mu;
Sender g_sender;
std::string g_version;
std::string g_shop;
std::vector<std::pair<std::string, Fields>> g_deferred;
int g_inFlight = 0;
std::condition_variable g_idle;
Limiter g_limiter;  // lives for the process: install and uninstall keep its hours

// One send pass: counted from its start under g_mu until it ends, on every
// path, so that uninstall can wait for it.
class InFlight {
 public:
  InFlight() = default;  // created under g_mu, after the increment
  ~InFlight() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (--g_inFlight == 0) g_idle.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

std::string esc(const std::string& s) {
  std::string out;
  jsonEscapeInto(out, s);
  return out;
}

// The body comes first, so a refused event uses up none of the hourly quota. The limiter counts
// before the sender is called, so a send that throws still costs a slot. Held events are counted
// at the hour they are sent, not the hour they were reported.
void sendNow(const Sender& sender, const std::string& event, const std::string& shopcode,
             const std::string& version, const Fields& fields) {
  const std::string body = toJson(event, shopcode, version, fields);
  if (body.empty() || !sender) return;
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!g_limiter.allow(event, nowMs)) return;
  sender(body);
}

}  // namespace

void install(std::function<void(const std::string&)> sender, const std::string& version) {
  // Declared outside the locked block so that the replaced sender, with whatever it captured, is
  // destroyed after g_mu is released. Passes that already copied it may still call it after
  // install returns.
  Sender old;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    old = std::move(g_sender);
    g_sender = std::move(sender);
    g_version = version;
  }
}

void uninstall() {
  Sender old;
  {
    std::unique_lock<std::mutex> lk(g_mu);
    old = std::move(g_sender);
    g_sender = nullptr;
    g_shop.clear();
    g_version.clear();
    g_deferred.clear();
    // The wait releases g_mu, which ~InFlight needs to lower the count. With g_sender already
    // empty, no new pass can start meanwhile unless a sender is installed again.
    g_idle.wait(lk, [] { return g_inFlight == 0; });
  }
  // The old sender goes after the lock is released.
}

void setShopcode(const std::string& code) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Held events are not sent from here; they wait for flushDeferred or the next report.
  g_shop = code;
}

void flushDeferred() {
  try {
    Sender sender;
    std::string shop, version;
    std::vector<std::pair<std::string, Fields>> queued;
    // Lives outside the locked block because its destructor takes g_mu; ending it inside would
    // deadlock.
    std::unique_ptr<InFlight> pass;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      if (g_deferred.empty() || !g_sender || g_shop.empty()) return;
      sender = g_sender;
      shop = g_shop;
      version = g_version;
      // Taking the whole queue under the lock means two concurrent flushes cannot send the same
      // event twice. If the sender throws, the rest of this batch is lost.
      queued.swap(g_deferred);
      ++g_inFlight;
      pass = std::make_unique<InFlight>();
    }
    for (const auto& e : queued) sendNow(sender, e.first, shop, version, e.second);
  } catch (...) {
    // telemetry never fails towards its caller
  }
}

void report(const std::string& event, const Fields& fields, bool defer) {
  try {
    Sender sender;
    std::string shop, version;
    std::unique_ptr<InFlight> pass;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      if (g_sender && !g_shop.empty()) {
        sender = g_sender;
        shop = g_shop;
        version = g_version;
        ++g_inFlight;
        pass = std::make_unique<InFlight>();
      } else {
        if (defer && g_deferred.size() < kMaxDeferred) g_deferred.emplace_back(event, fields);
        return;
      }
    }
    // Must run after g_mu is released, since it locks it again. It counts as a second pass inside
    // this one.
    flushDeferred();  // what waited goes out first
    sendNow(sender, event, shop, version, fields);
  } catch (...) {
    // telemetry never fails towards its caller
  }
}

void reportFor(const std::string& shopcode, const std::string& event, const Fields& fields) {
  try {
    Sender sender;
    std::string version;
    std::unique_ptr<InFlight> pass;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      if (!g_sender || shopcode.empty()) return;
      sender = g_sender;
      version = g_version;
      ++g_inFlight;
      pass = std::make_unique<InFlight>();
    }
    sendNow(sender, event, shopcode, version, fields);
  } catch (...) {
    // telemetry never fails towards its caller
  }
}

std::string toJson(const std::string& event, const std::string& shopcode, const std::string& version,
                   const Fields& fields) {
  if (!inList(event, kEvents) || shopcode.empty()) return std::string();
  std::string b = "{\"event\":\"" + esc(event) + "\",\"shopcode\":\"" + esc(shopcode) + "\",\"version\":\"" +
                  esc(version) + "\"";
  // An unlisted word drops just its own field, and the event still goes out.
  if (!fields.outcome.empty() && inList(fields.outcome, kOutcomes)) b += ",\"outcome\":\"" + esc(fields.outcome) + "\"";
  if (!fields.reason.empty() && inList(fields.reason, kReasons)) b += ",\"reason\":\"" + esc(fields.reason) + "\"";
  if (!fields.choice.empty() && inList(fields.choice, kChoices)) b += ",\"choice\":\"" + esc(fields.choice) + "\"";
  if (!fields.target.empty() && inList(fields.target, kTargets)) b += ",\"target\":\"" + esc(fields.target) + "\"";
  // Zero is a real value and is written; a negative number leaves the field out.
  if (fields.durationMs >= 0) b += ",\"durationMs\":" + std::to_string(fields.durationMs);
  if (fields.count >= 0) b += ",\"count\":" + std::to_string(fields.count);
  b += "}";
  return b;
}

void reportSince(const std::string& event, const std::string& outcome, std::chrono::steady_clock::time_point start,
                 std::int64_t count) {
  Fields f;
  f.outcome = outcome;
  f.count = count;
  // The steady clock keeps the duration right when the wall clock is changed.
  f.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  report(event, f, false);
}

bool Limiter::allow(const std::string& name, std::int64_t nowMs) {
  std::lock_guard<std::mutex> lk(mutex_);
  // A window covers 3600000 ms: one started at 1000 still holds at 3600999 and is over at 3601000.
  // A start later than nowMs means the clock went back, and the window restarts rather than
  // blocking until the clock catches up.
  const auto expired = [nowMs](std::int64_t start) { return nowMs - start > kHourMs - 1 || start > nowMs; };
  if (expired(windowStartMs_)) {
    windowStartMs_ = nowMs;
    total_ = 0;
  }
  auto it = windows_.find(name);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxNames) {
      // Stale names are swept out only when the map is full. If all 64 are still current, a new
      // name is refused.
      for (auto w = windows_.begin(); w != windows_.end();) w = expired(w->second.startMs) ? windows_.erase(w) : ++w;
      if (windows_.size() >= kMaxNames) return false;
    }
    it = windows_.emplace(name, Window{nowMs, 0}).first;
  }
  Window& w = it->second;
  // The hour is fixed from a name's first event, not sliding, so 50 events late in one window and
  // 50 early in the next can follow closely.
  if (expired(w.startMs)) {
    w.startMs = nowMs;
    w.count = 0;
  } else if (w.count >= kPerName) {
    return false;
  }
  // Checked before either counter moves, so a refusal here does not use up the name's own share.
  if (total_ >= kTotal) return false;
  ++w.count;
  ++total_;
  return true;
}

void ReadinessDebounce::observe(bool ready, const std::string& word, std::int64_t nowMs) {
  const int next = ready ? 1 : 0;
  // state is -1 before the first observation, 0 for not ready and 1 for ready. Repeats leave since
  // alone, so polling does not restart the 10 s wait.
  if (state == next) return;  // a different not-ready word does not replace the first
  state = next;
  bucket = ready ? "printer_ready" : word;
  since = nowMs;
  settled = false;
}

bool ReadinessDebounce::settle(std::int64_t nowMs, Change* out) {
  // A change seen at 1000 is still pending at 10999 and settles at 11000. settled then keeps later
  // calls quiet until the state changes again.
  if (settled || state == -1 || nowMs - since <= 9999) return false;
  settled = true;
  // A short flap ends here: ready, down for 3 s, then ready again settles to what was last
  // reported.
  if (state == reported) return false;
  const int old = reported;
  reported = state;
  Change c;
  if (state == 1) {
    // A first state of not ready, by contrast, is reported.
    if (old == -1) return false;  // the first ready state is the baseline
    c.choice = "printer_ready";
    // Time from the start of the outage to the start of readiness, without the settling wait: down
    // at 1000 and ready at 61000 gives 60000. A clock set back would make it negative, hence the
    // floor of 0.
    c.durationMs = since - downSince < 0 ? 0 : since - downSince;
  } else {
    downSince = since;
    c.choice = bucket;
    c.durationMs = -1;
  }
  if (out) *out = c;
  return true;
}

const char* platformChoice() { return "node_linux"; }

std::string ticketRefusalChoice(const std::string& refusal) {
  if (refusal == "colour_unsupported" || refusal == "duplex_unsupported" || refusal == "spec_mismatch") return refusal;
  return "ticket_other";
}

std::string printerNotReadyChoice(const std::string& sentence) {
  std::string s = sentence;
  // Lowers ASCII letters only; the bytes of multi-byte UTF-8 characters fall outside A to Z and
  // stay intact.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto has = [&s](std::initializer_list<const char*> phrases) {
    for (const char* p : phrases)
      if (s.find(p) != std::string::npos) return true;
    return false;
  };
  // The first match wins, so the order matters: "Paper jam" must give na_error before the paper
  // test sees it, and "not connected" counts as missing even if the sentence also says offline.
  if (has({"jam"})) return "na_error";
  if (has({"paper"})) return "na_paper";
  if (has({"toner", "door"})) return "na_other";
  if (has({"no printer", "not connected", "not at this outlet", "not at this shop", "not at the outlet",
           "not at the shop", "no capable"}))
    return "na_missing";
  if (has({"offline", "not responding", "not available", "did not receive"})) return "na_offline";
  if (has({"error"})) return "na_error";
  // A sentence with none of these English phrases, such as a translated one, ends here.
  return "na_other";
}

std::string setupRefusalChoice(int status, const std::string& code) {
  // The status decides only when there is no code: 401 with an empty code is setup_bad_code, while
  // 401 with an unknown code is setup_other.
  if (code.empty()) return (status == 400 || status == 401 || status == 403) ? "setup_bad_code" : "setup_other";
  if (code == "bad_code") return "setup_bad_code";
  if (code == "no_account") return "setup_no_account";
  if (code == "account_pending_kyc") return "setup_pending_kyc";
  if (code == "shop_online") return "setup_shop_online";
  if (code == "open_jobs") return "setup_open_jobs";
  return "setup_other";
}

}  // namespace NodeTelemetry
