/*
 * Announces this device to the claim service from a background thread while the node says it
 * should, and passes a claimed enrolment on to the node. loop() decides whether to announce,
 * announceOnce() signs, posts and interprets one exchange and returns the wait before the next,
 * and sleepFor() does the waiting so that stop() can cut it short. The failure count, clock offset
 * and warning flags carry over between announces without a lock, so only one thread may announce
 * at a time; mu_ covers the stop flag and the thread handle. The self-test calls announceOnce()
 * directly over fakes and starts no thread.
 */
#include "identity/claim_announcer.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdint>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "platform/system_random.h"
#include "platform/tick_clock.h"

namespace {

// Scales a 32-bit random value onto the inclusive range by multiply and shift. For -10000 to
// 10000, n is 20001: r = 0 gives -10000, r = 2147483648 gives 0 and the largest r gives 10000, so
// both ends can occur. An empty or reversed range gives low.
std::int64_t defaultJitter(std::int64_t low, std::int64_t high) {
  if (high <= low) return low;
  std::uint64_t n = static_cast<std::uint64_t>(high - low) + 1;
  // Keeps the product with a 32-bit r within 64 bits. A wider range is cut to its lowest
  // 2147483647 values.
  if (n > 2147483647ull) n = 2147483647ull;
  std::uint32_t r = 0;
  platform::systemRandom(&r, sizeof r);
  return low + static_cast<std::int64_t>((static_cast<std::uint64_t>(r) * n) >> 32);
}

}  // namespace

// The transport, clock and jitter are called without a null test later, so they get defaults here.
// The other callbacks may stay unset, because loop() and announceOnce() test each one before
// calling it.
ClaimAnnouncer::ClaimAnnouncer(ClaimAnnouncerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.post) {
    deps_.post = [](const std::string& url, const std::string& body) {
      return HttpFetch::post(url, body, "application/json", 8192, 10000, std::string());
    };
  }
  if (!deps_.nowMs) {
    deps_.nowMs = [] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    };
  }
  if (!deps_.jitter) deps_.jitter = defaultJitter;
}

// The thread's lambda holds this, so it has to be joined before the members go away.
ClaimAnnouncer::~ClaimAnnouncer() { stop(); }

// Does nothing while a thread is already held, so repeated calls do not start a second announcer.
void ClaimAnnouncer::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  // Cleared before the thread exists; a flag left over from an earlier stop() would end the new
  // loop at its first sleep.
  stopping_ = false;
  thread_ = tw::thread([this] { loop(); });
  threadId_ = thread_.id();
}

// Wakes a sleeping loop at once, but does not interrupt a post in progress: the join then lasts
// until that announce has finished and the loop reaches its next sleep.
void ClaimAnnouncer::stop() {
  tw::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // The handle is moved out so that the join runs without mu_. sleepFor() needs that mutex to
    // wake and see the flag, so joining under the lock would deadlock.
    t = std::move(thread_);
    threadId_ = 0;
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

// Returns true when the time has passed and false when the announcer is stopping, which callers
// take as the order to leave the loop. A zero or negative time returns without waiting, and a stop
// requested earlier still gives false.
bool ClaimAnnouncer::sleepFor(std::int64_t ms) {
  const std::int64_t deadline = platform::monotonicMs() + (ms > 0 ? ms : 0);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // The remainder is worked out again after every wake, so a spurious wake neither shortens nor
    // restarts the wait. The monotonic clock keeps changes to the system time out of it.
    const std::int64_t left = deadline - platform::monotonicMs();
    if (left <= 0) return true;
    cv_.wait_for(lock, std::chrono::milliseconds(left));
  }
  return false;
}

// Makes one complete exchange and updates the state the next one builds on. It takes no lock, so
// it must not be called from elsewhere while the loop is running.
std::int64_t ClaimAnnouncer::announceOnce() {
  const std::string code = deps_.deviceCode ? deps_.deviceCode() : std::string();
  const std::string pub = deps_.publicKey ? deps_.publicKey() : std::string();
  const std::string base = deps_.apiBase ? deps_.apiBase() : std::string();
  // The uncorrected local time is kept as well as ts, because the offset is measured against the
  // raw clock. Measuring against corrected time would give only the remaining error, not the full
  // offset.
  const std::int64_t sent = deps_.nowMs();
  const std::int64_t ts = ClaimAnnounce::correctedTime(sent, clockOffsetMs_);
  // The signature covers the same code and ts that go into the body; reading either one again for
  // the body could make the two disagree.
  const std::string sig = (deps_.sign && !code.empty()) ? deps_.sign(code, ts) : std::string();

  // Starts out as Failed, so the branch that posts nothing is counted and backed off like a failed
  // request.
  ClaimAnnounce::Reply reply;
  HttpFetch::Result result;
  if (code.empty() || pub.empty() || base.empty() || sig.empty()) {
    result.error = "this node cannot sign an announce";
  } else {
    const std::string body = ClaimAnnounce::buildBody(code, pub, deps_.platform, deps_.version, ts, sig);
    result = deps_.post(base + "/api/node/claim/announce", body);
    reply = ClaimAnnounce::parseReply(result);
    const std::int64_t arrived = deps_.nowMs();
    // Runs before the status is looked at, so a 401 that carries the server time also corrects the
    // clock and the next announce is signed with the new offset. If the local clock stepped back
    // during the request, the midpoint would mean nothing and the old offset stays.
    if (reply.serverTimeMs > 0 && arrived >= sent) {
      clockOffsetMs_ = ClaimAnnounce::clockOffsetFrom(reply, sent, arrived, clockOffsetMs_);
      // Compared with the last logged offset, not the previous one, so slow drift is reported once
      // it adds up to more than a minute. An offset going from 0 to 600000 logs 600 s; a later
      // 630000 stays silent.
      const std::int64_t moved = clockOffsetMs_ - lastLoggedOffsetMs_;
      if (moved > 60000 || moved < -60000) {
        lastLoggedOffsetMs_ = clockOffsetMs_;
        Logger::log(Logger::WARN,
                    "[Claim] this device's clock is " + std::to_string(clockOffsetMs_ / 1000) +
                        " s off the server's; announces are signed on the server's time",
                    __FILE__, __LINE__);
      }
    }
  }

  switch (reply.status) {
    case ClaimAnnounce::Unassigned:
      if (failures_ > 0) Logger::log(Logger::INFO, "[Claim] the server sees this device again; waiting to be added", __FILE__, __LINE__);
      failures_ = 0;
      // Being unassigned means any earlier enrolment is over, so a later Enrolled answer warns
      // again.
      enrolledWarned_ = false;
      break;
    case ClaimAnnounce::Claimed: {
      std::string reason;
      // An unset adopt counts as a refusal with an empty reason. The claim succeeds only when the
      // node accepts it; otherwise the failure count rises and announcing goes on.
      if (deps_.adopt && deps_.adopt(reply.enrolment, &reason)) {
        // Read by loop(): if the node still wants to announce after this adoption, the device ID
        // is logged again.
        adopted_ = true;
        failures_ = 0;
        lastAdoptRefusal_.clear();
        const std::string& shop = reply.enrolment.shopName.empty() ? reply.enrolment.shopcode : reply.enrolment.shopName;
        Logger::log(Logger::INFO, "[Claim] added to shop " + shop, __FILE__, __LINE__);
      } else {
        ++failures_;
        // The same refusal can come back on every retry, so it is logged only when its text
        // changes.
        if (reason != lastAdoptRefusal_) {
          lastAdoptRefusal_ = reason;
          Logger::log(Logger::WARN, "[Claim] a partner added this device, but it cannot start yet: " + reason, __FILE__,
                      __LINE__);
        }
      }
      break;
    }
    // This is a valid answer from a reachable server, so the back-off is cleared. The warning is
    // given once until an Unassigned answer or a new banner in loop() re-arms it.
    case ClaimAnnounce::Enrolled:
      failures_ = 0;
      if (!enrolledWarned_) {
        enrolledWarned_ = true;
        Logger::log(Logger::WARN,
                    "[Claim] the server says this device is already enrolled in a shop, but this node holds no usable "
                    "credentials. Release it in the partner portal (My devices) to add it again.",
                    __FILE__, __LINE__);
      }
      break;
    // Takes Refused, RateLimited and Failed. Only the first failure of a run is logged; the count
    // returns to zero on a good answer or when announcing is switched off, and the next failure is
    // then logged again.
    default: {
      if (failures_ == 0) {
        std::string what;
        if (reply.status == ClaimAnnounce::Refused) what = "refused (HTTP 401; is this device's clock right?)";
        else if (reply.status == ClaimAnnounce::RateLimited) what = "rate limited (HTTP 429)";
        else if (result.status != 0) what = "failed (HTTP " + std::to_string(result.status) + ")";
        else what = "failed (" + result.error + ")";
        Logger::log(Logger::WARN, "[Claim] announce " + what + "; retrying with backoff", __FILE__, __LINE__);
      }
      ++failures_;
      break;
    }
  }
  // The count has already been raised here, so the first failure passes 1 and waits about 30 s,
  // and the second passes 2 and waits about 60 s.
  const std::int64_t jitter = deps_.jitter(-10000, 10000);
  return ClaimAnnounce::delayMs(reply, failures_, jitter);
}

// Leaves only through a sleepFor() that returns false, so each path has to sleep before it goes
// round again; a path without a sleep would spin and ignore stop().
void ClaimAnnouncer::loop() {
  bool warned = false;
  bool announcing = false;
  for (;;) {
    // While announcing is not wanted the question is asked again every 5 s. Clearing the failures
    // and the announcing flag makes the next period begin with a fresh back-off and a new banner.
    if (!deps_.shouldAnnounce || !deps_.shouldAnnounce()) {
      failures_ = 0;
      if (!sleepFor(5000)) return;
      announcing = false;
      continue;
    }
    const std::string code = deps_.deviceCode ? deps_.deviceCode() : std::string();
    const std::string base = deps_.apiBase ? deps_.apiBase() : std::string();
    // Both values are read anew each round, so a key or server that turns up later is picked up
    // within a minute. The warning is given once per run of the thread.
    if (code.empty() || base.empty()) {
      if (!warned) {
        Logger::log(Logger::WARN,
                    "[Claim] this node has no identity key or no server configured, so it cannot be added by device "
                    "ID; sign in instead",
                    __FILE__, __LINE__);
      }
      if (!sleepFor(60000)) return;
      warned = true;
      continue;
    }
    bool banner = !announcing;
    if (adopted_) {
      adopted_ = false;
      banner = true;
    }
    if (banner) {
      // A new banner opens a new period, so warnings silenced in the last one may appear again.
      enrolledWarned_ = false;
      lastAdoptRefusal_.clear();
      Logger::log(Logger::INFO, "[Claim] device ID " + code + " -- add it in the partner portal", __FILE__, __LINE__);
    }
    const std::int64_t delay = announceOnce();
    if (!sleepFor(delay)) return;
    announcing = true;
  }
}

// ---- self-test ----

namespace {

// Logs the outcome either way and adds a failure to the caller's counter, so one failed rule does
// not stop the rest.
void rule(bool ok, const std::string& sentence, int& failures) {
  if (ok) {
    Logger::log(Logger::INFO, "[ClaimAnnouncerSelfTest] PASS " + sentence, __FILE__, __LINE__);
  } else {
    Logger::log(Logger::ERROR, "[ClaimAnnouncerSelfTest] FAILED: " + sentence, __FILE__, __LINE__);
    ++failures;
  }
}

HttpFetch::Result answer(int status, const std::string& body) {
  HttpFetch::Result r;
  r.status = status;
  r.ok = status >= 200 && status <= 299;
  r.body = body;
  if (!r.ok) r.error = "HTTP " + std::to_string(status);
  return r;
}

// Stands in for the node and the network. The callbacks hold this, so the object must stay in
// place and outlive the announcer; the tests declare it first for that reason. canned is read at
// each post, so a test can change the answer between two announces.
struct Fakes {
  std::vector<std::string> urls, bodies;
  std::vector<ClaimAnnounce::Enrolment> adopted;
  HttpFetch::Result canned;
  // Sent and arrival times are equal under a fixed clock, so the midpoint is exactly now and
  // offsets come out without rounding.
  std::int64_t now = 1767225600000;  // fixed clock
  bool canSign = true;

  ClaimAnnouncerDeps deps() {
    ClaimAnnouncerDeps d;
    d.shouldAnnounce = [] { return true; };
    d.apiBase = [] { return std::string("https://api.tarnwick.example"); };
    d.publicKey = [] { return std::string("BPUB"); };
    d.deviceCode = [] { return std::string("TW-7K3M-Q9XZ-4P"); };
    d.sign = [this](const std::string& code, std::int64_t ts) {
      return canSign ? "sig(" + ClaimAnnounce::signBytes(code, ts) + ")" : std::string();
    };
    d.adopt = [this](const ClaimAnnounce::Enrolment& e, std::string*) {
      adopted.push_back(e);
      return true;
    };
    d.post = [this](const std::string& url, const std::string& body) {
      urls.push_back(url);
      bodies.push_back(body);
      return canned;
    };
    d.nowMs = [this] { return now; };
    d.jitter = [](std::int64_t, std::int64_t) { return std::int64_t{0}; };
    d.platform = "linux-x64";
    d.version = TW_VERSION;
    return d;
  }
};

QJsonObject parsed(const std::string& body) {
  return json_reader::parse(QByteArray::fromStdString(body)).object();
}

// Guards the hook below, which may be installed from another thread than the one running the
// self-test.
std::mutex g_adoptMu;
std::function<int()> g_adoptSelfTest;

const char* kClaimed =
    "{\"state\":\"claimed\",\"next_s\":30,\"enrol\":{\"shopcode\":\"S1\",\"shop_name\":\"Corner Copies\","
    "\"device_id\":\"dev-9\",\"access_token\":\"at-1\",\"refresh_token\":\"rt-1\"},\"identity\":\"registered\"}";
const char* kClaimedNoRefresh =
    "{\"state\":\"claimed\",\"enrol\":{\"shopcode\":\"S1\",\"shop_name\":\"Corner Copies\",\"device_id\":\"dev-9\","
    "\"access_token\":\"at-1\"}}";

}  // namespace

int runClaimAnnouncerSelfTest() {
  using namespace ClaimAnnounce;
  int f = 0;

  rule(signBytes("TW-7K3M-Q9XZ-4P", 1767225600123) ==
           std::string(kClaimAnnounceContext) + "\nTW-7K3M-Q9XZ-4P\n1767225600123\n",
       "the signed bytes are the context, the code and the time stamp, one line each", f);
  rule(buildBody("TW-7K3M-Q9XZ-4P", "BPUB", "linux-x64", "0.33.1", 1767225600123, "c2ln") ==
           "{\"device_code\":\"TW-7K3M-Q9XZ-4P\",\"identity_pub\":\"BPUB\",\"platform\":\"linux-x64\","
           "\"version\":\"0.33.1\",\"ts\":1767225600123,\"sig\":\"c2ln\"}",
       "the body is the six-key object in order, ts bare", f);
  rule(buildBody("TW-\"x", "", "", "", 0, "").rfind("{\"device_code\":\"TW-\\\"x\",", 0) == 0,
       "body strings are escaped (a double quote in the code)", f);

  {
    Reply r = parseReply(answer(200, "{\"state\":\"unassigned\",\"next_s\":45}"));
    rule(r.status == Unassigned && r.nextS == 45, "an unassigned reply with next_s 45 is Unassigned with 45 s", f);
    r = parseReply(answer(200, kClaimed));
    rule(r.status == Claimed && r.enrolment.shopcode == "S1" && r.enrolment.shopName == "Corner Copies" &&
             r.enrolment.deviceId == "dev-9" && r.enrolment.accessToken == "at-1" && r.enrolment.refreshToken == "rt-1" &&
             r.enrolment.identity == "registered",
         "a claimed reply hands over the enrolment fields", f);
    r = parseReply(answer(200, kClaimedNoRefresh));
    rule(r.status == Failed && r.enrolment.shopcode.empty(), "a claimed reply missing the refresh token is not a claim", f);
    rule(parseReply(answer(200, "{\"state\":\"enrolled\"}")).status == Enrolled, "an enrolled reply is Enrolled", f);
    rule(parseReply(answer(401, "whatever")).status == Refused, "HTTP 401 is Refused", f);
    rule(parseReply(answer(429, "")).status == RateLimited, "HTTP 429 is RateLimited", f);
    rule(parseReply(answer(500, kClaimed)).status == Failed, "a 5xx is a failure, even with a claimed body", f);
    HttpFetch::Result none;
    none.error = "could not connect";
    rule(parseReply(none).status == Failed, "no answer is a failure", f);
    rule(parseReply(answer(200, "<html>")).status == Failed, "a 200 that is not JSON is a failure", f);
    rule(parseReply(answer(200, "{\"state\":\"parked\"}")).status == Failed, "an unknown state word is a failure", f);
  }
  {
    Reply un;
    un.status = Unassigned;
    // A jitter of 99999 still gives 40000, which shows that the jitter itself is limited to 10 s
    // either way.
    rule(delayMs(un, 0, 0) == 30000 && delayMs(un, 0, -10000) == 20000 && delayMs(un, 0, 10000) == 40000 &&
             delayMs(un, 0, 99999) == 40000,
         "unassigned without next_s waits 30 s, give or take 10 s", f);
    Reply n = un;
    n.nextS = 2;
    rule(delayMs(n, 0, 0) == 10000 && delayMs(n, 0, -10000) == 10000, "next_s under 10 is raised to 10 s and never below 10 s",
         f);
    n.nextS = 3600;
    rule(delayMs(n, 0, 0) == 300000, "next_s over 300 is capped at 300 s", f);
    n.nextS = 120;
    rule(delayMs(n, 0, 0) == 120000, "next_s inside 10 to 300 is honoured", f);
    // A default Reply is Failed. The wait doubles from 30 s; the fifth step would be 480 s and is
    // capped at 300 s, and a count of 50 checks that the doubling does not overflow.
    Reply bad;
    rule(delayMs(bad, 1, 0) == 30000 && delayMs(bad, 2, 0) == 60000 && delayMs(bad, 3, 0) == 120000 &&
             delayMs(bad, 4, 0) == 240000 && delayMs(bad, 5, 0) == 300000 && delayMs(bad, 50, 0) == 300000,
         "failures back off 30 s, 60, 120, 240, then 5 min", f);
    rule(delayMs(bad, 50, 10000) == 300000 && delayMs(bad, 1, -10000) == 20000, "jitter never takes the back-off past 5 min",
         f);
    Reply refused;
    refused.status = Refused;
    rule(delayMs(refused, 2, 0) == 60000, "a 401 backs off like a failure", f);
  }
  {
    Reply r = parseReply(answer(401, "{\"server_time_ms\":1767225900000}"));
    rule(r.status == Refused && r.serverTimeMs == 1767225900000, "a 401 reply still hands over server_time_ms", f);
    // The fraction .7 is dropped, not rounded up.
    r = parseReply(answer(200, "{\"state\":\"unassigned\",\"server_time_ms\":1767225900000.7}"));
    rule(r.status == Unassigned && r.serverTimeMs == 1767225900000, "an unassigned reply hands over server_time_ms", f);
    HttpFetch::Result zero;
    zero.body = "{\"server_time_ms\":1767225900000}";
    rule(parseReply(answer(200, "{\"state\":\"unassigned\"}")).serverTimeMs == -1 && parseReply(zero).serverTimeMs == -1,
         "no server_time_ms, or no answer at all, gives no server time", f);
    Reply t;
    t.serverTimeMs = 10000;
    // The round trip of 301 ms is halved to 150, so the midpoint is 1150 and the offset 8850.
    rule(clockOffsetFrom(t, 1000, 1301, 0) == 10000 - 1150, "the offset is the server time minus the request's local midpoint",
         f);
    Reply none;
    rule(clockOffsetFrom(none, 1000, 1300, 777) == 777 && clockOffsetFrom(t, 1300, 1000, 777) == 777,
         "a reply with no server time keeps the last offset", f);
  }
  {
    Fakes fk;
    fk.canned = answer(200, "{\"state\":\"unassigned\",\"next_s\":30}");
    ClaimAnnouncer a(fk.deps());
    const std::int64_t d = a.announceOnce();
    rule(d == 30000 && fk.bodies.size() == 1 && fk.adopted.empty(), "unassigned means one post and nothing adopted", f);
    rule(fk.urls.size() == 1 && fk.urls[0] == "https://api.tarnwick.example/api/node/claim/announce",
         "the post goes to /api/node/claim/announce under the origin", f);
    const QJsonObject b = fk.bodies.empty() ? QJsonObject() : parsed(fk.bodies[0]);
    rule(b.value("device_code").toString() == "TW-7K3M-Q9XZ-4P" && b.value("identity_pub").toString() == "BPUB" &&
             static_cast<std::int64_t>(b.value("ts").toDouble()) == fk.now &&
             b.value("sig").toString().toStdString() == "sig(" + signBytes("TW-7K3M-Q9XZ-4P", fk.now) + ")",
         "the body signs this announce's own code and time stamp", f);
  }
  {
    Fakes fk;
    HttpFetch::Result none;
    none.error = "could not connect";
    fk.canned = none;
    ClaimAnnouncer a(fk.deps());
    const std::int64_t first = a.announceOnce();
    const std::int64_t second = a.announceOnce();
    rule(first == 30000 && second == 60000 && a.failures() == 2, "network failures back off (30000, then 60000)", f);
  }
  {
    // The first answer is a 401 whose server time is 600 s ahead. The second post must carry the
    // shifted time both in ts and inside the signature.
    Fakes fk;
    fk.canned = answer(401, "{\"server_time_ms\":" + std::to_string(fk.now + 600000) + "}");
    ClaimAnnouncer a(fk.deps());
    a.announceOnce();
    fk.canned = answer(200, "{\"state\":\"unassigned\"}");
    a.announceOnce();
    const QJsonObject b = fk.bodies.size() == 2 ? parsed(fk.bodies[1]) : QJsonObject();
    const std::int64_t ts = static_cast<std::int64_t>(b.value("ts").toDouble());
    rule(a.clockOffsetMs() == 600000 && ts == fk.now + 600000 &&
             b.value("sig").toString().toStdString() == "sig(" + signBytes("TW-7K3M-Q9XZ-4P", fk.now + 600000) + ")",
         "after a reply with server_time_ms the announce is signed on the server's time", f);
  }
  {
    Fakes fk;
    fk.canned = answer(200, kClaimed);
    ClaimAnnouncer a(fk.deps());
    a.announceOnce();
    rule(fk.adopted.size() == 1 && fk.adopted[0].shopcode == "S1" && fk.adopted[0].deviceId == "dev-9" &&
             fk.adopted[0].accessToken == "at-1" && fk.adopted[0].refreshToken == "rt-1" && a.failures() == 0,
         "a claimed reply reaches adopt with the outlet, device and both tokens", f);
  }
  {
    Fakes fk;
    fk.canSign = false;
    // The canned answer would reset the failures if it were ever fetched, so a count of 1 also
    // shows that no post took place.
    fk.canned = answer(200, "{\"state\":\"unassigned\"}");
    ClaimAnnouncer a(fk.deps());
    a.announceOnce();
    rule(fk.bodies.empty() && a.failures() == 1, "a node that cannot sign posts nothing", f);
  }
  // The hook is copied under the lock and called after its release, so a hook that installs
  // another one does not deadlock.
  std::function<int()> adopt;
  {
    std::lock_guard<std::mutex> lock(g_adoptMu);
    adopt = g_adoptSelfTest;
  }
  if (adopt) {
    rule(adopt() == 0, "a scratch node adopts a claim", f);
  } else {
    rule(false, "a scratch node adopts a claim (the node core's adoption self-test is not part of this build)", f);
  }
  return f;
}

void setClaimAdoptSelfTest(std::function<int()> adoptSelfTest) {
  std::lock_guard<std::mutex> lock(g_adoptMu);
  g_adoptSelfTest = std::move(adoptSelfTest);
}
