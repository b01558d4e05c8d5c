/*
 * Runs two detached threads over one shared state: one fetches the playbook at intervals, the
 * other waits for a queued page, fetches its artwork, prints it and reports it. A finished job
 * goes through decide, which picks a slot from the playbook, and then into a queue that holds a
 * single request, so the caller waits for neither network nor printer. Playbook, counters and
 * clock sit under stateMutex, the request under queueMutex, the artwork under cacheMutex. Each
 * start gives its threads a flag of their own; stop clears it and wakes them, and jobs reported
 * while stopped are ignored.
 */
#include "sponsored/ad_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/percent_encoding.h"
#include "foundation/tw_thread.h"
#include "net/http_fetch.h"
#include "platform/performance_counter.h"
#include "platform/system_random.h"
#include "platform/tick_clock.h"

namespace {

constexpr std::uint64_t kPlaybookMaxBytes = 262144;
constexpr int kPlaybookTimeoutMs = 15000;
constexpr std::uint64_t kArtworkMaxBytes = 4194304;
constexpr int kArtworkTimeoutMs = 20000;
constexpr std::uint64_t kCacheMaxBytes = 8388608;
constexpr std::int64_t kDefaultTtl = 900;
constexpr std::int64_t kIdleWaitMs = 5000;

bool isPdf(const std::string& body) { return body.size() > 4 && body.compare(0, 5, "%PDF-") == 0; }

// A policy value: replaced only when present and a whole number, then clamped.
std::int32_t policyValue(const QJsonObject& policy, const char* key, std::int32_t fallback, std::int32_t lo,
                         std::int32_t hi) {
  const QJsonValue v = policy.value(QLatin1String(key));
  if (!v.isDouble()) return fallback;
  const double d = v.toDouble();
  if (!std::isfinite(d) || std::floor(d) != d) return fallback;
  // The range is tested on the double, because converting one that int32_t cannot hold is
  // undefined. For everyNJobs (fallback 3, range 1 to 1000), 0 becomes 1 and 5000 becomes 1000,
  // while 2.5 has already become 3.
  if (d < lo) return lo;
  if (d > hi) return hi;
  return static_cast<std::int32_t>(d);
}

std::int64_t wholeBytes(const QJsonObject& o) {
  const QJsonValue v = o.value(QLatin1String("bytes"));
  if (!v.isDouble()) return 0;
  const double d = std::trunc(v.toDouble());
  if (!std::isfinite(d)) return 0;
  // int64_t ends near 9.22e18, so cutting at 9.0e18 on either side keeps the conversion below
  // defined.
  if (d > 9.0e18) return INT64_C(9000000000000000000);
  if (d < -9.0e18) return -INT64_C(9000000000000000000);
  return static_cast<std::int64_t>(d);
}

std::string text(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString().toStdString() : std::string();
}

}  // namespace

// The methods take stateMutex, queueMutex and cacheMutex themselves. None of these is recursive,
// so a caller must not already hold the one a method needs.
struct AdClient::Shared {
  explicit Shared(Deps d) : deps(std::move(d)) {}

  const Deps deps;

  // State lock.
  mutable std::mutex stateMutex;
  // These three values serve until a playbook arrives; applyPlaybook falls back to the same
  // numbers for a bad policy value.
  std::int32_t everyNJobs = 3;
  std::int32_t separatorMinQueue = 2;
  std::int32_t promoPer1000 = 40;
  std::vector<Slot> standard;
  std::vector<Slot> promo;
  std::int64_t ttlSeconds = kDefaultTtl;
  // Read on the nowMs clock; 0 means no playbook is held, either because none arrived or because
  // the node went idle.
  std::int64_t fetchedAtMs = 0;
  std::string error;
  // Index of the next standard slot, kept below the size of the list while that has entries.
  std::int32_t rotation = 0;
  std::int32_t jobsSinceAd = 0;
  std::int64_t printedCount = 0;
  std::int64_t promoPrintedCount = 0;

  // Queue lock.
  std::mutex queueMutex;
  std::condition_variable queueCv;
  // Stays true from queueing until the service thread is done with the page, so it marks the page
  // in flight as well as one still waiting.
  bool pending = false;
  Slot pendingSlot;
  int pendingTrigger = 0;
  std::string pendingToken;

  // The running flag of the threads started last; each start makes a new one,
  // so threads of an earlier run never take a later run's flag for theirs.
  std::mutex runMutex;
  std::shared_ptr<std::atomic<bool>> run;
  std::atomic<bool> running{false};
  std::atomic<std::int32_t> forcePromo{-1};

  std::mutex refreshMutex;
  std::condition_variable refreshCv;

  mutable std::mutex cacheMutex;
  std::vector<CacheEntry> cache;
  std::uint64_t cacheBytes = 0;

  std::function<std::int64_t()> clock;

  // Call with stateMutex held: setClockForTest replaces clock under that lock.
  std::int64_t nowMs() const { return clock ? clock() : platform::monotonicMs(); }

  void log(const std::string& line) const {
    if (deps.log) deps.log(line);
  }
  std::string call(const std::function<std::string()>& f) const { return f ? f() : std::string(); }
  bool nodeActive() const { return !deps.nodeActive || deps.nodeActive(); }

  // Only a text that differs from the last one is logged, so a failure repeated at each refresh
  // gives one line. The log call comes after the lock is released, which lets the callback use
  // lastError or describe.
  void setError(const std::string& t) {
    bool changed;
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      changed = error != t;
      error = t;
    }
    if (changed) log("[Ads] no playbook: " + t);
  }

  // One GET with the device token, retried once after a 401 when the token's
  // owner hands out a different one. aborted: the stop check ended it.
  HttpFetch::Result fetch(const std::string& url, std::uint64_t limit, int timeoutMs, const std::string& token,
                          const HttpFetch::StopCheck& stop) {
    HttpFetch::Result r = HttpFetch::get(url, limit, nullptr, timeoutMs, token, stop);
    // Without a tokenRejected callback the 401 stands. The token is read again only after that
    // call, and an empty or unchanged one sends no second request.
    if (!r.ok && r.status == 401 && deps.tokenRejected) {
      deps.tokenRejected();
      const std::string again = call(deps.deviceToken);
      if (!again.empty() && again != token) r = HttpFetch::get(url, limit, nullptr, timeoutMs, again, stop);
    }
    return r;
  }

  static std::string failureText(const HttpFetch::Result& r) {
    return r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error;
  }

  bool fetchPlaybook(const HttpFetch::StopCheck& stop) {
    const std::string origin = call(deps.apiOrigin);
    const std::string shop = call(deps.shopCode);
    if (origin.empty() || shop.empty()) {
      setError("no API origin or shopcode");
      return false;
    }
    const std::string token = call(deps.deviceToken);
    if (token.empty()) {
      setError("no device token yet (the node has not refreshed or enrolled); retrying");
      return false;
    }
    // The code comes from settings or the service: encoded, it stays one value.
    const std::string url = origin + "/api/node/adplan?shopcode=" + percentEncode(shop);
    const HttpFetch::Result r = fetch(url, kPlaybookMaxBytes, kPlaybookTimeoutMs, token, stop);
    if (r.ok) return applyPlaybook(r.body);
    if (stop && stop()) return false;  // stopped: no failure to remember
    setError(failureText(r));
    return false;
  }

  // Everything is parsed into locals and swapped in under one lock, so decide sees the old
  // playbook or the new one whole. A body that does not parse to an object changes nothing but the
  // error. A missing "standard" or "promo" reads as an empty array and so clears that list.
  bool applyPlaybook(const std::string& body) {
    QJsonParseError pe;
    const QJsonDocument doc = json_reader::parse(QByteArray(body.data(), int(body.size())), &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
      setError("the reply was not JSON: " + pe.errorString().toStdString());
      return false;
    }
    const QJsonObject root = doc.object();
    const QJsonObject policy = root.value(QLatin1String("policy")).toObject();
    const std::int32_t n = policyValue(policy, "everyNJobs", 3, 1, 1000);
    const std::int32_t sep = policyValue(policy, "separatorMinQueue", 2, 1, 100);
    const std::int32_t per = policyValue(policy, "promoPer1000", 40, 0, 1000);
    std::int64_t ttl = kDefaultTtl;
    const QJsonValue ttlValue = root.value(QLatin1String("ttl"));
    if (ttlValue.isDouble()) {
      const double t = std::trunc(ttlValue.toDouble());
      // Out of range gives the default, not the nearest limit: 3600 is kept, while 10 and 100000
      // both give 900.
      if (t >= 30 && t <= 86400) ttl = static_cast<std::int64_t>(t);
    }
    std::vector<Slot> std_, promo_;
    for (const QJsonValue& v : root.value(QLatin1String("standard")).toArray()) {
      const QJsonObject o = v.toObject();
      Slot s;
      s.campaignId = text(o, "campaignId");
      if (s.campaignId.empty()) continue;
      s.sha256 = text(o, "sha256");
      s.bytes = wholeBytes(o);
      std_.push_back(std::move(s));
    }
    for (const QJsonValue& v : root.value(QLatin1String("promo")).toArray()) {
      const QJsonObject o = v.toObject();
      Slot s;
      s.campaignId = text(o, "campaignId");
      s.code = text(o, "code");
      // The code is required too, because artworkUrl and artworkFor treat a slot with an empty
      // code as a standard page.
      if (s.campaignId.empty() || s.code.empty()) continue;
      s.bytes = wholeBytes(o);
      promo_.push_back(std::move(s));
    }
    const std::size_t stdCount = std_.size(), promoCount = promo_.size();
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      everyNJobs = n;
      separatorMinQueue = sep;
      promoPer1000 = per;
      standard = std::move(std_);
      promo = std::move(promo_);
      ttlSeconds = ttl;
      fetchedAtMs = nowMs();
      error.clear();
      if (rotation >= static_cast<std::int32_t>(standard.size())) rotation = 0;
    }
    log("[Ads] playbook: " + std::to_string(stdCount) + " standard, " + std::to_string(promoCount) + " promo, every " +
        std::to_string(n) + " jobs, " + std::to_string(per) + "/1000 promo, ttl " + std::to_string(ttl) + "s");
    return true;
  }

  // Picks at most one page for a finished job and moves the counters under the same lock. A failed
  // job does not count towards the cadence. The promotional draw comes first, so a hit wins even
  // when a cadence or separator page is due. out may be null; the counters move all the same.
  Trigger decide(const JobContext& job, Slot* out) {
    std::lock_guard<std::mutex> lk(stateMutex);
    if (job.failed) return Trigger::None;
    const bool separatorDue = job.anotherOwnerWaiting && job.waitingJobs >= separatorMinQueue;
    const std::int32_t force = forcePromo.load();
    bool hit = false;
    if (force < 0) {
      // randomBelow(1000) gives 0 to 999, so at 40 the values 0 to 39 hit, which is 4 percent.
      if (promoPer1000 > 0) hit = randomBelow(1000) < static_cast<unsigned>(promoPer1000);
    } else {
      hit = force > 0;
    }
    if (hit && !promo.empty()) {
      if (out) *out = promo.back();
      // Each promotional slot is handed out once, the last one first; the next playbook fills the
      // list again.
      promo.pop_back();
      jobsSinceAd = 0;
      return Trigger::Promo;
    }
    // The +1 counts the present job. With everyNJobs at 3, three jobs in a row are tested as 1, 2
    // and 3, and the third gets the page. A separator can come sooner and restarts the count as
    // well.
    if ((jobsSinceAd + 1 >= everyNJobs || separatorDue) && !standard.empty()) {
      const std::int32_t len = static_cast<std::int32_t>(standard.size());
      if (out) *out = standard[static_cast<std::size_t>(rotation % len)];
      rotation = (rotation + 1) % len;
      jobsSinceAd = 0;
      return separatorDue ? Trigger::Separator : Trigger::Cadence;
    }
    ++jobsSinceAd;
    return Trigger::None;
  }

  bool cacheGet(const std::string& key, std::string* out) const {
    std::lock_guard<std::mutex> lk(cacheMutex);
    for (const CacheEntry& e : cache) {
      if (e.key == key) {
        if (out) *out = e.bytes;
        return true;
      }
    }
    return false;
  }

  // Drops the oldest entries by insertion, not by use, until the new one fits. With 6000000 bytes
  // held, one of 4000000 would make 10000000, over the 8388608 allowed, so the front entry goes
  // first.
  void cachePut(const std::string& key, const std::string& artwork) {
    if (artwork.size() > kCacheMaxBytes) return;
    std::lock_guard<std::mutex> lk(cacheMutex);
    for (const CacheEntry& e : cache)
      if (e.key == key) return;
    while (cacheBytes + artwork.size() > kCacheMaxBytes && !cache.empty()) {
      cacheBytes -= cache.front().bytes.size();
      cache.erase(cache.begin());
    }
    cache.push_back(CacheEntry{key, artwork});
    cacheBytes += artwork.size();
  }

  std::string artworkFor(const Slot& slot, const std::string& jobToken, const HttpFetch::StopCheck& stop) {
    const std::string origin = call(deps.apiOrigin);
    if (origin.empty()) return std::string();
    // The key holds neither the job token nor the code, so a reply fetched with either must not be
    // stored under it. A changed sha256 makes a new key, and the artwork is fetched again.
    const bool cacheable = jobToken.empty() && slot.code.empty();
    const std::string key = "c:" + slot.campaignId + ":" + slot.sha256;
    std::string art;
    if (cacheable && cacheGet(key, &art)) return art;
    const std::string token = call(deps.deviceToken);
    if (token.empty()) return std::string();
    const HttpFetch::Result r = fetch(AdClient::artworkUrl(origin, slot, jobToken), kArtworkMaxBytes,
                                      kArtworkTimeoutMs, token, stop);
    if (!r.ok) {
      if (stop && stop()) return std::string();
      log("[Ads] could not fetch artwork for " + slot.campaignId + ": " + failureText(r));
      return std::string();
    }
    if (isPdf(r.body)) {
      if (cacheable) cachePut(key, r.body);
      return r.body;
    }
    log("[Ads] " + slot.campaignId + " did not return a PDF");
    return std::string();
  }

  // Waits towards a monotonic deadline; only a cleared flag cuts it short.
  void waitFor(std::int64_t ms, const std::atomic<bool>& live) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lk(refreshMutex);
    while (live.load() && std::chrono::steady_clock::now() < deadline) refreshCv.wait_until(lk, deadline);
  }

  static void refreshLoop(std::shared_ptr<Shared> self, std::shared_ptr<std::atomic<bool>> live) {
    const HttpFetch::StopCheck stop = [live] { return !live->load(); };
    bool idle = false;
    while (live->load()) {
      if (!self->nodeActive()) {
        // Done once per idle spell, so the log gets one line and not one every five seconds. With
        // the lists empty, decide has no old slots to choose from.
        if (!idle) {
          idle = true;
          {
            std::lock_guard<std::mutex> lk(self->stateMutex);
            self->standard.clear();
            self->promo.clear();
            self->fetchedAtMs = 0;
          }
          self->log("[Ads] idle: this printer is not serving a shop");
        }
        self->waitFor(kIdleWaitMs, *live);
        continue;
      }
      self->fetchPlaybook(stop);
      std::int64_t waitS;
      {
        std::lock_guard<std::mutex> lk(self->stateMutex);
        waitS = self->ttlSeconds < 1 ? kDefaultTtl : self->ttlSeconds;
        // After a failure the wait is at most 60 seconds: 900 becomes 60, while a ttl of 30 stays
        // 30.
        if (!self->error.empty()) waitS = std::min<std::int64_t>(waitS, 60);
      }
      self->waitFor(waitS * 1000, *live);
      idle = false;
    }
  }

  // Serves one request at a time. pending is cleared only after printing and reporting, which
  // keeps onJobFinished from replacing the request in the meantime. The fetch and the print run
  // without queueMutex, so a finishing job is not blocked by them.
  static void serviceLoop(std::shared_ptr<Shared> self, std::shared_ptr<std::atomic<bool>> live) {
    const HttpFetch::StopCheck stop = [live] { return !live->load(); };
    while (true) {
      Slot slot;
      int trigger;
      std::string token;
      {
        std::unique_lock<std::mutex> lk(self->queueMutex);
        self->queueCv.wait(lk, [&] { return self->pending || !live->load(); });
        if (!live->load()) return;
        slot = self->pendingSlot;
        trigger = self->pendingTrigger;
        token = self->pendingToken;
        // Asked again because the node may have gone inactive since the job was queued. The
        // callback runs with queueMutex held, so it must not call onJobFinished or stop.
        if (!self->nodeActive()) {
          self->pending = false;
          continue;
        }
      }
      const std::string art = self->artworkFor(slot, token, stop);
      if (!live->load()) {
        // Stopped while fetching: the request is left unserved.
        std::lock_guard<std::mutex> lk(self->queueMutex);
        self->pending = false;
        return;
      }
      bool failed = true;
      bool report = true;
      if (isPdf(art) && self->deps.print) {
        const std::string name = slot.code.empty() ? "tarnwick - sponsored" : "tarnwick offer - " + slot.code;
        failed = !self->deps.print(reinterpret_cast<const unsigned char*>(art.data()), art.size(), name);
      } else {
        self->log("[Ads] no usable artwork for " + slot.campaignId + "; the customer's document is unaffected");
        // artworkFor returns a PDF or nothing, so artwork present here means there is no print
        // callback: that is reported as failed, while a page without artwork is not reported.
        report = !art.empty();
      }
      if (report && self->deps.impression) self->deps.impression(slot, failed);
      if (!failed) {
        std::lock_guard<std::mutex> lk(self->stateMutex);
        ++self->printedCount;
        if (!slot.code.empty()) ++self->promoPrintedCount;
      }
      self->log("[Ads] " + std::string(triggerName(static_cast<Trigger>(trigger))) + " page for " + slot.campaignId +
                (slot.code.empty() ? std::string() : " code " + slot.code) +
                (failed ? " FAILED at the printer" : " printed"));
      std::lock_guard<std::mutex> lk(self->queueMutex);
      self->pending = false;
    }
  }

  // Ends the current run without waiting for its threads. Only the caller that turns running off
  // goes on, so a second stop, or the destructor after a stop, does nothing.
  void stopRun() {
    std::shared_ptr<std::atomic<bool>> live;
    {
      std::lock_guard<std::mutex> lk(runMutex);
      if (!running.exchange(false)) return;
      live = std::move(run);
    }
    // Cleared before the notifies, because a woken thread that still found it set would go back to
    // waiting.
    if (live) live->store(false);
    // Taking each lock once orders the flag before the waiters' next check.
    { std::lock_guard<std::mutex> lk(queueMutex); }
    queueCv.notify_all();
    { std::lock_guard<std::mutex> lk(refreshMutex); }
    refreshCv.notify_all();
  }
};

// forcePromo refers into the shared state, so shared_ must be built first; the class declares it
// earlier, and that fixes the order.
AdClient::AdClient(Deps deps) : shared_(std::make_shared<Shared>(std::move(deps))), forcePromo(shared_->forcePromo) {}

AdClient::~AdClient() { stop(); }

// Does nothing while a run is on. After a stop it can begin a new run even if the old threads are
// still finishing.
void AdClient::start() {
  std::shared_ptr<std::atomic<bool>> live;
  {
    std::lock_guard<std::mutex> lk(shared_->runMutex);
    if (shared_->running.load()) return;
    live = std::make_shared<std::atomic<bool>>(true);
    shared_->run = live;
    shared_->running.store(true);
  }
  tw::thread(&Shared::refreshLoop, shared_, live).detach();
  tw::thread(&Shared::serviceLoop, shared_, live).detach();
}

void AdClient::stop() { shared_->stopRun(); }

void AdClient::onJobFinished(const JobContext& job) {
  if (!shared_->running.load()) return;
  if (!shared_->nodeActive()) return;
  Slot slot;
  const Trigger t = shared_->decide(job, &slot);
  if (t == Trigger::None) return;
  {
    std::lock_guard<std::mutex> lk(shared_->queueMutex);
    if (shared_->pending) {
      shared_->log("[Ads] an ad page is already in flight; skipping this one");
      return;
    }
    shared_->pendingSlot = slot;
    shared_->pendingTrigger = static_cast<int>(t);
    shared_->pendingToken = job.jobToken;
    shared_->pending = true;
  }
  shared_->queueCv.notify_one();
}

AdClient::Trigger AdClient::decide(const JobContext& job, Slot* out) { return shared_->decide(job, out); }

bool AdClient::refreshNow() { return shared_->fetchPlaybook(HttpFetch::StopCheck()); }

bool AdClient::fetchPlaybook() { return shared_->fetchPlaybook(HttpFetch::StopCheck()); }

bool AdClient::applyPlaybook(const std::string& body) { return shared_->applyPlaybook(body); }

std::string AdClient::describe() const {
  const Shared& s = *shared_;
  std::lock_guard<std::mutex> lk(s.stateMutex);
  // The error is shown only while no playbook is held; after a later failure the counts and the
  // growing age stay on show.
  if (!s.error.empty() && s.fetchedAtMs == 0) return "ads: " + s.error;
  std::string age = "never fetched";
  if (s.fetchedAtMs != 0) {
    const std::int64_t ms = s.nowMs() - s.fetchedAtMs;
    // A clock up to 999 ms behind the fetch counts as 0s old; 90500 ms gives "90s old".
    if (ms >= -999) age = std::to_string(ms < 0 ? 0 : ms / 1000) + "s old";
  }
  return "ads: " + std::to_string(s.standard.size()) + " standard + " + std::to_string(s.promo.size()) + " promo, " +
         std::to_string(s.printedCount) + " printed (" + std::to_string(s.promoPrintedCount) + " promo), playbook " +
         age;
}

std::string AdClient::lastError() const {
  std::lock_guard<std::mutex> lk(shared_->stateMutex);
  return shared_->error;
}

void AdClient::setError(const std::string& text) { shared_->setError(text); }

std::string AdClient::artworkFor(const Slot& slot, const std::string& jobToken) {
  return shared_->artworkFor(slot, jobToken, HttpFetch::StopCheck());
}

bool AdClient::cacheGet(const std::string& key, std::string* out) const { return shared_->cacheGet(key, out); }

void AdClient::cachePut(const std::string& key, const std::string& artwork) { shared_->cachePut(key, artwork); }

void AdClient::setClockForTest(std::function<std::int64_t()> clock) {
  std::lock_guard<std::mutex> lk(shared_->stateMutex);
  shared_->clock = std::move(clock);
}

unsigned AdClient::randomBelow(unsigned n) {
  if (n == 0) return 0;
  std::uint32_t v = 0;
  if (platform::systemRandom(&v, sizeof v)) return v % n;
  static std::atomic<std::uint64_t> counter{0};
  // Used when the system source fails. The counter differs on each call, so two calls within one
  // tick still start from different values, and the shifts spread the difference over other bits.
  std::uint64_t x = platform::performanceCounter() ^ (counter.fetch_add(1) * UINT64_C(0x9E3779B97F4A7C15));
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<std::uint32_t>(x) % n;
}

const char* AdClient::triggerName(Trigger trigger) {
  switch (trigger) {
    case Trigger::Separator:
      return "separator";
    case Trigger::Cadence:
      return "cadence";
    case Trigger::Promo:
      return "promo";
    default:
      return "none";
  }
}

std::string AdClient::artworkUrl(const std::string& origin, const Slot& slot, const std::string& jobToken) {
  // The code and campaign come from the service and go out with the device's
  // token: each stays one path segment, dots included, so neither "..", "/"
  // nor "?" can steer the request to another endpoint.
  std::string url = slot.code.empty() ? origin + "/api/node/ad/" + percentEncodeSegment(slot.campaignId)
                                      : origin + "/api/node/promo/" + percentEncodeSegment(slot.code);
  // A standard slot "c1" with token "t1" ends in /api/node/ad/c1?token=t1; with code "X5" it ends
  // in /api/node/promo/X5?token=t1 and the campaign is left out.
  if (!jobToken.empty()) url += "?token=" + percentEncodeKeeping(jobToken, "-");
  return url;
}
