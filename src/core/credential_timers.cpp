// The credential and liveness timing rules of the node core.
#include "core/printer_node_app.h"

#include <QDir>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "identity/node_identity.h"
#include "jobs/job_outbox.h"
#include "platform/tick_clock.h"

namespace {

// Wide enough that no pair of 64-bit readings can overflow.
using Wide = __int128;

// Added to the round period before a round counts as late: a 5000 ms round is late once more than
// 10000 ms have passed since the last one, a 15000 ms round after 20000 ms.
constexpr std::int64_t kLateRoundSlackMs = 5000;
constexpr std::int64_t kCredentialTimersRenewMarginMs = 300000;
constexpr std::int64_t kCredentialTimersRefusalRepeatWindowMs = 1800000;
// The rules below compare the retry schedule with this limit. A longer gap or timeout must still
// leave room for a resend within it.
constexpr std::int64_t kServerRotationGraceMs = 600000;
constexpr std::int64_t kRefreshTimeoutMs = 20000;

// The file and line passed on are those of this helper, so the tag and sentence have to identify
// the rule that failed.
void credentialTimersRule(const char* tag, int& failures, bool ok, const char* sentence) {
  logSelfTestRule(ok, tag, "FAIL", sentence, failures, __FILE__, __LINE__);
}

NodeConfig scratchConfig() {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  c.apiUrl = "http://127.0.0.1:1";
  return c;
}

// The top-level string member key of body, or "".
std::string jsonField(const std::string& body, const char* key) {
  QJsonObject object;
  json_reader::readObject(body, &object);
  return json_reader::stringMember(object, key);
}

// Answers with the status the test sets; 200 gives numbered tokens. Notes
// whether every request after a non-200 answer kept the rotation_id.
struct FakeExchange {
  // The tests use 0 for a request that got no answer and any other value as the HTTP status of a
  // reply.
  std::atomic<int> status{0};
  std::atomic<int> calls{0};
  std::atomic<int> resends{0};
  // Once cleared it stays cleared, so one wrong resend anywhere in a run is still visible at the
  // end.
  std::atomic<bool> resendsKeptId{true};
  std::string lastId;
  bool lastFailed = false;
  std::pair<int, std::string> answer(const std::string& body) {
    // Failed calls are numbered too. After six failures the seventh call mints access-7, so a
    // token's number tells which call produced it.
    const int n = calls.fetch_add(1) + 1;
    const std::string id = jsonField(body, "rotation_id");
    // The comparison must come before lastId is overwritten, or each id would be compared with
    // itself.
    if (lastFailed) {
      resends.fetch_add(1);
      if (id != lastId) resendsKeptId.store(false);
    }
    lastId = id;
    const int s = status.load();
    lastFailed = s != 200;
    if (s != 200) return {s, std::string()};
    const std::string k = std::to_string(n);
    // The lifetime is sent as a quoted string here and as a bare number in RecordingExchange, so
    // the two fakes exercise both forms.
    return {200, "{\"refresh_token\":\"refresh-" + k + "\",\"access_token\":\"access-" + k +
                     "\",\"expires_in\":\"3600\"}"};
  }
};

// Records each request with the in-flight record on disk when it was sent.
struct RecordingExchange {
  int status = 0;
  std::string body;
  bool numbered = false;
  std::vector<std::pair<std::string, std::string>> sent;  // body, record
  std::pair<int, std::string> answer(const PrinterNodeApp& node, const std::string& request) {
    // The record is read while the request is being answered, which is how a test can show that it
    // was written before sending and not afterwards.
    sent.emplace_back(request, node.loadSealed("rotationInFlight", nullptr));
    // Numbering follows the count of requests including this one, and applies to 200 alone. Any
    // other status returns the body the test set.
    if (numbered && status == 200) {
      const std::string k = std::to_string(sent.size());
      return {200, "{\"refresh_token\":\"rot-refresh-" + k + "\",\"access_token\":\"rot-access-" + k +
                       "\",\"expires_in\":3600}"};
    }
    return {status, body};
  }
  std::size_t count() const { return sent.size(); }
  std::string field(std::size_t i, const char* key) const {
    // An index past the last request gives an empty string, so a request that was not sent fails
    // its rule and nothing is read out of bounds.
    return i < sent.size() ? jsonField(sent[i].first, key) : std::string();
  }
  std::string recordAt(std::size_t i) const { return i < sent.size() ? sent[i].second : std::string(); }
};

}  // namespace

std::int64_t PrinterNodeApp::liveClockMs() { return platform::bootTimeMs(); }

// The steady clock has no defined starting point, so its readings are useful as differences and
// not as times of day.
std::int64_t PrinterNodeApp::steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Credential timing reads the clock through here, so a test hook can move hours without sleeping.
// An empty hook falls back to the live clock.
std::int64_t PrinterNodeApp::credClockMs() const { return credClockHook_ ? credClockHook_() : liveClockMs(); }

void PrinterNodeApp::setCredClockHook(std::function<std::int64_t()> hook) { credClockHook_ = std::move(hook); }

// Returns 0 when there is nothing to report, 1 when the process itself was not running and 2 when
// the loop is stuck. Lateness is tested first: with a 5000 ms period, a round 28000 ms after the
// last one gives 1, even though a beat 58000 ms old is past a 45000 ms limit. A lastRoundStart of
// 0 marks the first round and skips that test.
int PrinterNodeApp::signallingLoopVerdict(std::int64_t now, std::int64_t lastRoundStart, std::int64_t roundPeriod,
                                          std::int64_t lastBeat, std::int64_t resumedAt, std::int64_t limit) {
  // A round that came late says nothing about the loop: the process was not
  // running (paused, suspended, the PC asleep).
  if (lastRoundStart > 0 && Wide(now) - lastRoundStart > Wide(roundPeriod) + kLateRoundSlackMs) return 1;
  // Zero is reserved for a loop that has not beaten yet, which gives nothing to measure from.
  if (lastBeat == 0) return 0;
  // After a pause the loop is judged from the resume, not a pre-pause beat.
  // resumedAt 0 means "never resumed", not a time, even when a beat reads
  // below zero.
  const std::int64_t base = (resumedAt != 0 && resumedAt > lastBeat) ? resumedAt : lastBeat;
  // The limit itself is still allowed: with 45000, a silence of 45000 ms gives 0 and 45001 ms
  // gives 2.
  return Wide(now) - base > Wide(limit) ? 2 : 0;
}

// A last of 0 means no earlier attempt, so the wait is over. With last at T and a gap of 20000 the
// answer is false at T + 19999, true at T + 20000, and also true at T - 1.
bool PrinterNodeApp::credGapElapsed(std::int64_t now, std::int64_t last, std::int64_t gap) {
  // A clock that went back past the start ends the wait instead of stretching it.
  return last == 0 || last > now || Wide(now) - last >= Wide(gap);
}

// The token must have more than the margin left. Issued at T, expiring at T + 1800000 with a
// margin of 300000, it is fresh at T + 1499999 and stale at T + 1500000.
bool PrinterNodeApp::accessTokenFresh(std::int64_t now, std::int64_t obtainedAt, std::int64_t expiresAt,
                                      std::int64_t margin) {
  // A reading before the issue time makes the token stale: renew at once
  // rather than trust it for as long as the clock is wrong.
  return now >= obtainedAt && Wide(now) + margin < Wide(expiresAt);
}

// Gives the wait before the next attempt from the number of failures in a row. Zero and negative
// counts get the shortest gap, and from the third failure on the gap stays at 60000 ms, so a long
// outage cannot push a resend past the server's grace.
std::int64_t PrinterNodeApp::refreshRetryGapMs(int failures) {
  if (failures <= 1) return REFRESH_MIN_GAP_MS;
  if (failures == 2) return 40000;
  return 60000;
}

// Checks the verdict function with made-up readings around a base time, so no thread, socket or
// real waiting is involved.
int PrinterNodeApp::runSignallingLivenessSelfTest() {
  const char* tag = "[LivenessSelfTest]";
  int f = 0;
  const std::int64_t T = 10000000;
  const std::int64_t kHours8 = 8LL * 3600 * 1000;
  credentialTimersRule(tag, f, signallingLoopVerdict(T, T - 5000, 5000, T - 2000, 0, 45000) == 0,
       "a loop that beat 2 s ago, seen by an on-time round, is fine");
  credentialTimersRule(tag, f, signallingLoopVerdict(T, T - 5000, 5000, T - 50000, 0, 45000) == 2,
       "a loop silent 50 s, seen by an on-time watchdog round, is stuck");
  credentialTimersRule(tag, f, signallingLoopVerdict(T, T - 15000, 15000, T - 61000, 0, 60000) == 2,
       "a loop silent 61 s, seen by an on-time supervisor round, is stuck");
  // The gap of 9000 ms lies under 5000 plus the 5000 slack, so the round is judged normally, and
  // 9000 ms of silence is under the limit.
  credentialTimersRule(tag, f, signallingLoopVerdict(T, T - 9000, 5000, T - 9000, 0, 45000) == 0,
       "a round 4 s late on a busy machine is neither a pause nor a stall");
  credentialTimersRule(tag, f, signallingLoopVerdict(T, 0, 5000, T - 50000, 0, 45000) == 2,
       "the first round has no gap to judge and still catches a stuck loop");
  credentialTimersRule(tag, f, signallingLoopVerdict(T, T - 5000, 5000, 0, 0, 45000) == 0, "no beat yet is not a stall");
  credentialTimersRule(tag, f, signallingLoopVerdict(T, T - 28000, 5000, T - 58000, 0, 45000) == 1,
       "a 5 s watchdog round that took 28 s means the process was not running; it is not reported as a loop stuck "
       "for 58 s");
  credentialTimersRule(tag, f, signallingLoopVerdict(T, T - 84000, 15000, T - 86000, 0, 60000) == 1,
       "a 15 s supervisor round that took 84 s does not close the socket as a loop silent for 86 s");
  credentialTimersRule(tag, f, signallingLoopVerdict(T + kHours8, T, 5000, T - 1000, 0, 45000) == 1,
       "a round 8 hours late is the PC asleep, not a stuck loop");
  // The base moves to the resume, 15000 ms before now. Measured from the old beat, the silence
  // would be over 8 hours and give 2.
  credentialTimersRule(tag, f, signallingLoopVerdict(T + kHours8 + 5000, T + kHours8, 5000, T - 1000, T + kHours8 - 10000, 45000) == 0,
       "after a pause the loop is judged from the resume, not from its pre-sleep beat");
  // Measured from the resume the silence is 46000 ms, just over the limit of 45000.
  credentialTimersRule(tag, f, signallingLoopVerdict(T + kHours8 + 46000, T + kHours8 + 41000, 5000, T - 1000, T + kHours8, 45000) == 2,
       "a loop that never beats after the resume is still reported once the limit has passed since the resume");
  return f;
}

// Checks the pure timing functions first, then drives a real node through the same schedule with a
// hand-set clock and a counting exchange. The steps of the second half build on each other:
// inserting or dropping one shifts the call counts and token numbers of those after it.
int PrinterNodeApp::runCredentialClockSelfTest() {
  const char* tag = "[CredClockSelfTest]";
  int f = 0;
  const std::int64_t T = 100000000;
  credentialTimersRule(tag, f, credGapElapsed(T, 0, REFRESH_MIN_GAP_MS) && credGapElapsed(-T, 0, refreshRetryGapMs(5)),
       "a refresh never attempted may go at once");
  credentialTimersRule(tag, f, !credGapElapsed(T + 19999, T, 20000) && credGapElapsed(T + 20000, T, 20000),
       "a gap holds for exactly its length");
  credentialTimersRule(tag, f, credGapElapsed(T - 12LL * 3600 * 1000, T, 60000),
       "a clock that went backwards counts as elapsed, not as hours still to wait");
  // The previous refusal time is 0 before the first refusal: it is a repeat
  // only when the repeat window has not elapsed since then.
  credentialTimersRule(tag, f,
       credGapElapsed(T, 0, kCredentialTimersRefusalRepeatWindowMs) && credGapElapsed(1000, 0, kCredentialTimersRefusalRepeatWindowMs) &&
           credGapElapsed(-5000, 0, kCredentialTimersRefusalRepeatWindowMs),
       "the first refusal never counts as a repeat, whatever the clock reads, even a reading below 30 minutes or "
       "below zero");
  // In numbers: 60000 of back-off plus two timeouts of 20000 is 100000 ms, against a grace of
  // 600000.
  credentialTimersRule(tag, f, refreshRetryGapMs(1000) + kRefreshTimeoutMs * 2 < kServerRotationGraceMs,
       "even fully backed off (60 s), an unanswered rotation is resent well inside the server's grace");
  credentialTimersRule(tag, f,
       refreshRetryGapMs(-1) == 20000 && refreshRetryGapMs(0) == 20000 && refreshRetryGapMs(1) == 20000 &&
           refreshRetryGapMs(2) == 40000 && refreshRetryGapMs(3) == 60000 && refreshRetryGapMs(100) == 60000,
       "failed refreshes back off 20 s, 40 s, then 60 s for good");
  const std::int64_t expires = T + 1800000;
  credentialTimersRule(tag, f,
       accessTokenFresh(T + 1499999, T, expires, kCredentialTimersRenewMarginMs) &&
           !accessTokenFresh(T + 1500000, T, expires, kCredentialTimersRenewMarginMs),
       "a token is renewed five minutes before it expires");
  credentialTimersRule(tag, f, !accessTokenFresh(T - 1, T, expires, kCredentialTimersRenewMarginMs) &&
                   !accessTokenFresh(T - 12LL * 3600 * 1000, T, expires, kCredentialTimersRenewMarginMs),
       "a clock that goes back past the token's issue time reads the token as stale");

  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_credclock_XXXXXX"));
  if (!dir.isValid()) {
    credentialTimersRule(tag, f, false, "the scratch folder of the node-driven rules can be made");
    return f;
  }
  PrinterNodeApp node(scratchConfig(), dir.path());
  std::atomic<std::int64_t> clock{T};
  // The hook reads this variable by reference, so assigning to clock is how the test lets time
  // pass.
  node.setCredClockHook([&clock] { return clock.load(); });
  FakeExchange fake;
  node.setTokenTransport([&fake](const std::string& body) { return fake.answer(body); });
  // Activation sends no exchange of its own, which is why the first call after it is counted as 1.
  node.activateForTest("outlet-c");

  auto calls = [&fake] { return fake.calls.load(); };
  // This reading lies 12.5 hours before the token's issue time, which makes it stale although its
  // expiry is far ahead.
  clock = T - 12LL * 3600 * 1000 - 1800000;
  std::string got = node.currentAccessToken();
  credentialTimersRule(tag, f, calls() == 1 && got.empty(),
       "after the clock goes back 12.5 hours the token is not trusted: one refresh is tried and, failing, gives no "
       "token");
  // From here last holds the time of the latest attempt. Each gap is probed just short of its end
  // and then exactly at it, so both an early and a missing retry would show.
  std::int64_t last = clock;
  clock = last + 2000;
  node.currentAccessToken();
  const bool none2s = calls() == 1;
  clock = last + 20000;
  node.currentAccessToken();
  credentialTimersRule(tag, f, none2s && calls() == 2, "no second refresh 2 s after a failed one; the retry follows 20 s later");
  last = clock;
  clock = last + 39000;
  node.currentAccessToken();
  const bool none39 = calls() == 2;
  clock = last + 40000;
  node.currentAccessToken();
  credentialTimersRule(tag, f, none39 && calls() == 3, "after two failures the next try waits 40 s: none at 39 s, one at 40 s");
  last = clock;
  clock = last + 59000;
  node.currentAccessToken();
  const bool none59 = calls() == 3;
  clock = last + 60000;
  node.currentAccessToken();
  // The attempt at 60000 was the fourth, so 120000 is one more full gap later and makes the fifth.
  clock = last + 120000;
  node.currentAccessToken();
  credentialTimersRule(tag, f, none59 && calls() == 5, "after that every 60 s: none at 59 s, one at 60 s and again 60 s later");
  // The last attempt now lies in the future. The gap counts as elapsed in that case, so a sixth
  // call goes out.
  clock = clock - 5000;
  node.currentAccessToken();
  credentialTimersRule(tag, f, calls() == 6, "a clock that ran backwards after a failed refresh does not park the next one");
  fake.status = 200;
  clock = T;
  got = node.currentAccessToken();
  const std::int64_t minted = clock;
  credentialTimersRule(tag, f, got == "access-7" && node.failedRefreshes.load() == 0,
       "with the network back the next try mints a token and the failure count returns to 0");

  // A negative reading shows that the refusal is kept by its flag and real time, and is not
  // dropped because the clock is below zero.
  clock = -5000;
  node.invalidateAccessToken(std::string());
  bool recorded = false;
  {
    // The test reads the node's fields directly, so it takes the mutex for both and sees them from
    // one moment.
    std::lock_guard<std::mutex> lk(node.stateMutex);
    recorded = node.tokenRefused && node.lastRefusalMs == -5000;
  }
  credentialTimersRule(tag, f, recorded, "a 401 reported while the clock reads below zero is still recorded against the token");
  // Only 5 s have passed since the last refresh, so the gap of 20 s still holds although the token
  // is refused.
  clock = minted + 5000;
  got = node.currentAccessToken();
  const bool keptMeanwhile = got == "access-7" && calls() == 7;
  clock = minted + 20000;
  got = node.currentAccessToken();
  credentialTimersRule(tag, f, keptMeanwhile && got == "access-8" && calls() == 8,
       "the refresh a 401 asks for waits 20 s after the last refresh, handing out the refused token meanwhile");

  const std::int64_t issued = clock;
  // At 25 s the shortest gap is already over, so nothing delays the refresh this refusal asks for.
  clock = issued + 25000;
  node.invalidateAccessToken("access-8");
  got = node.currentAccessToken();
  const bool atOnce = got == "access-9" && calls() == 9;
  // This refusal comes 30 s after the previous one, within the 30-minute repeat window, so it
  // counts as a repeat and earns the one-minute wait.
  const std::int64_t refusedAt = issued + 55000;
  clock = refusedAt;
  node.invalidateAccessToken(std::string());
  // 21 s is past the shortest gap, so a token still held here shows that the longer back-off is in
  // force.
  clock = refusedAt + 21000;
  const bool held21 = node.currentAccessToken() == "access-9";
  clock = refusedAt + 59000;
  const bool held59 = node.currentAccessToken() == "access-9" && calls() == 9;
  // Half a second before the refusal is still 29.5 s after the last refresh, so the shortest gap
  // does not interfere and the backward clock alone ends the wait.
  clock = refusedAt - 500;
  got = node.currentAccessToken();
  credentialTimersRule(tag, f, atOnce && held21 && held59 && got == "access-10" && calls() == 10,
       "a 401 on a 25 s old token refreshes at once; a repeat waits the 1-minute back-off, and a clock gone back past "
       "the refusal ends the wait");

  fake.status = 0;
  // An hour ahead the 3600 s token is past its renewal point, so each call below is due for a
  // refresh and the three unanswered ones raise the count to 13.
  clock = clock + 3600000;
  node.currentAccessToken();
  last = clock;
  clock = last + 20000;
  node.currentAccessToken();
  last = clock;
  clock = last + 40000;
  node.currentAccessToken();
  const int before = calls();
  // Without this refusal the three failures would ask for 60 s, and the call 20 s later would send
  // nothing.
  node.invalidateAccessToken(std::string());
  last = clock;
  clock = last + 20000;
  node.currentAccessToken();
  credentialTimersRule(tag, f, before == 13 && calls() == 14, "a 401 after failed refreshes brings the next try back to the 20 s gap");
  // Calls 2 to 7 and 12 to 14 each follow a failure, which makes nine resends. The lower bound
  // keeps the rule from passing because nothing was resent.
  credentialTimersRule(tag, f, fake.resendsKeptId.load() && fake.resends.load() >= 8,
       "every unanswered resend, backed off or not, carries the same rotation_id");
  return f;
}

// Follows one rotation through lost replies, error replies, restarts, success and revocation in
// the first folder, then tests refusals from routes on a new node in the second. Requests are
// addressed by index, so an added refresh in the early part moves the indexes after it.
int PrinterNodeApp::runTokenRotationSelfTest() {
  const char* tag = "[TokenRotationSelfTest]";
  int f = 0;
  credentialTimersRule(tag, f, kRefreshTimeoutMs + REFRESH_MIN_GAP_MS < kServerRotationGraceMs,
       "a timed-out refresh (20 s) retried after the 20 s gap stays well inside the server's 10-minute grace for an "
       "unanswered rotation");
  QTemporaryDir dirA(QDir::tempPath() + QStringLiteral("/tarnwick_rotation_XXXXXX"));
  QTemporaryDir dirB(QDir::tempPath() + QStringLiteral("/tarnwick_rotation_XXXXXX"));
  if (!dirA.isValid() || !dirB.isValid()) {
    credentialTimersRule(tag, f, false, "the scratch folders of the rotation rules can be made");
    return f;
  }
  const std::string outlet = "outlet-r";
  std::atomic<std::int64_t> clock{100000000};
  // Held by pointer so that the node can be destroyed and built again on the same folder, which
  // stands for a restart.
  auto node = std::make_unique<PrinterNodeApp>(scratchConfig(), dirA.path());
  node->setCredClockHook([&clock] { return clock.load(); });
  RecordingExchange rec;
  // The transport refers to the node it is installed on, because the in-flight record must be read
  // from the node that sends. A rebuilt node therefore needs its own install before it refreshes.
  auto install = [&rec](PrinterNodeApp& n) {
    n.setTokenTransport([&rec, &n](const std::string& body) { return rec.answer(n, body); });
  };
  install(*node);
  node->activateForTest(outlet);
  const std::string firstRefresh = node->loadSealed("deviceRefresh", nullptr);

  rec.status = 0;
  const bool refreshed = node->refreshAccess();
  credentialTimersRule(tag, f, !refreshed && node->activation() == 1 && node->hasDeviceCredentials(),
       "a refresh whose reply is lost fails, and the node keeps serving with its credentials");
  const std::string id = rec.field(0, "rotation_id");
  // Sixteen bytes are 128 bits, which at 6 bits a character take 22 characters without padding.
  bool shaped = id.size() == 22;
  // The cast is needed because isalnum is undefined for negative char values.
  for (char c : id) shaped = shaped && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  credentialTimersRule(tag, f, shaped, "a refresh request carries a rotation_id of 22 base64url characters");
  // The record is the id, a space and a reference to the refresh token, which ties the id to one
  // token and lets a later start tell whether it still applies.
  credentialTimersRule(tag, f, rec.recordAt(0) == id + " " + refreshTokenRef(firstRefresh),
       "before the request is sent the in-flight record holds the rotation_id and the token's reference");
  credentialTimersRule(tag, f, node->loadSealed("deviceRefresh", nullptr) == firstRefresh,
       "a lost reply keeps the old refresh token on disk");
  node->refreshAccess();
  credentialTimersRule(tag, f, rec.field(1, "rotation_id") == id && rec.field(1, "refresh_token") == firstRefresh,
       "the retry of a lost reply sends the same refresh token and the same rotation_id");
  // Unlike the lost replies before it, this is an answer, but it brings no new token, so the
  // rotation stays open under its id.
  rec.status = 503;
  rec.body = "{\"error\":\"busy\"}";
  node->refreshAccess();
  node->refreshAccess();
  credentialTimersRule(tag, f,
       rec.field(2, "rotation_id") == id && rec.field(3, "rotation_id") == id &&
           rec.field(3, "refresh_token") == firstRefresh,
       "an error reply keeps the same token and id; a new id is drawn only for a new token");
  // The last attempt must be an unanswered one again, since the next rule is about resending while
  // the access token is still usable.
  rec.status = 0;
  rec.body.clear();
  node->refreshAccess();
  {
    std::lock_guard<std::mutex> lk(node->refreshMutex);
    // Zero reads as no earlier attempt, which opens the gap without moving the clock and so
    // without ageing the access token.
    node->lastRefreshAttemptMs = 0;
  }
  const std::size_t sent = rec.count();
  const std::string usable = node->currentAccessToken();
  const bool resent = rec.count() == sent + 1;
  // The resend just made has set the attempt time again, so this call falls inside the gap.
  const std::string again = node->currentAccessToken();
  credentialTimersRule(tag, f, resent && rec.count() == sent + 1 && !usable.empty() && again == usable,
       "an unanswered rotation is resent while the token is still usable, which is handed out meanwhile; an "
       "immediate second call sends nothing");

  auto restarted = std::make_unique<PrinterNodeApp>(scratchConfig(), dirA.path());
  restarted->setCredClockHook([&clock] { return clock.load(); });
  install(*restarted);
  bool readBack = false;
  {
    std::lock_guard<std::mutex> lk(restarted->stateMutex);
    // Checked before the new node sends anything, so the id and the flag can come from nowhere but
    // the folder.
    readBack = restarted->rotationId == id && restarted->rotationUnanswered;
  }
  credentialTimersRule(tag, f, readBack, "a restart reads the in-flight rotation back, with the same id and unanswered");
  node.reset();
  // Moving the pointer leaves the node at the same address, so the reference inside its transport
  // stays valid.
  node = std::move(restarted);
  // The count before a refresh is the index of the request that refresh will send.
  const std::size_t n9 = rec.count();
  node->refreshAccess();
  credentialTimersRule(tag, f, rec.field(n9, "rotation_id") == id && rec.field(n9, "refresh_token") == firstRefresh,
       "after the restart the first refresh resends the same token with the same rotation_id");
  rec.status = 200;
  rec.numbered = true;
  node->refreshAccess();
  const std::string secondRefresh = node->loadSealed("deviceRefresh", nullptr);
  credentialTimersRule(tag, f,
       secondRefresh != firstRefresh && !secondRefresh.empty() &&
           node->loadSealed("rotationInFlight", nullptr).empty(),
       "a 200 stores the new token pair and erases the in-flight record");
  const std::size_t n11 = rec.count();
  node->refreshAccess();
  const std::string nextId = rec.field(n11, "rotation_id");
  credentialTimersRule(tag, f, !nextId.empty() && nextId != id && rec.field(n11, "refresh_token") == secondRefresh,
       "the next refresh, for the new token, draws a new rotation_id");
  const std::string current = node->loadSealed("deviceRefresh", nullptr);
  // The record is forged for the second token while the third is already stored, as if the erase
  // after the last success had not reached the disk.
  node->storeSealed("rotationInFlight", "stalestaleid " + refreshTokenRef(secondRefresh));
  node.reset();
  node = std::make_unique<PrinterNodeApp>(scratchConfig(), dirA.path());
  node->setCredClockHook([&clock] { return clock.load(); });
  install(*node);
  const std::size_t n12 = rec.count();
  node->refreshAccess();
  credentialTimersRule(tag, f,
       current != secondRefresh && rec.field(n12, "rotation_id") != "stalestaleid" &&
           rec.field(n12, "refresh_token") == current,
       "a record bound to a token already replaced is dropped at start-up and never resent");

  // The revocation keeps what is waiting for the outlet.
  node->activateForTest(outlet);
  install(*node);
  node->reportJobStarted("#TRK-ROT1");
  credentialTimersRule(tag, f, node->jobOutbox()->pendingCount() == 1, "a job event raised by reportJobStarted waits in the outbox");
  // A 401 on the refresh itself ends the node's credentials, while the 503 earlier left them in
  // place.
  rec.status = 401;
  rec.numbered = false;
  rec.body = "{\"error\":\"Unauthorized\"}";
  node->refreshAccess();
  credentialTimersRule(tag, f,
       node->inactiveReason() == static_cast<int>(InactiveReason::revoked) && node->activation() == 0 &&
           node->loadSealed("deviceRefresh", nullptr).empty() &&
           node->loadSealed("rotationInFlight", nullptr).empty(),
       "a 401 on the refresh revokes the node and wipes the refresh token and the in-flight record");
  // The stamp must outlive the credentials, because it decides later whether the waiting event may
  // be sent.
  credentialTimersRule(tag, f, node->jobOutbox()->pendingCount() == 1 && node->outboxStampNow() == outlet,
       "the outbox survives the revocation, still stamped for its outlet");
  const std::string sign = "Sign in with outlet code " + outlet + " to bring it back.";
  const std::string waiting = "1 job report is waiting to be sent; it goes when you sign in again.";
  // Both sentences must be present, but other text may stand around them in the line.
  auto namesIt = [&](const std::string& line) {
    return line.find(sign) != std::string::npos && line.find(waiting) != std::string::npos;
  };
  credentialTimersRule(tag, f, namesIt(node->activationStatusLine()),
       "the revoked status line names the outlet that brings the node back and the waiting report");
  auto revokedOnDisk = [](PrinterNodeApp& n) {
    return n.nodeSettings()->value(QStringLiteral("revokedShopcode")).toString().toStdString();
  };
  credentialTimersRule(tag, f, node->takeoverDefault() == outlet && revokedOnDisk(*node) == outlet,
       "after the revocation the takeover default and the stored revoked outlet are the outlet code");
  // The new node starts as never_set_up, so the revoked line and the default have to come from
  // what was stored in the folder.
  node.reset();
  node = std::make_unique<PrinterNodeApp>(scratchConfig(), dirA.path());
  credentialTimersRule(tag, f,
       node->inactiveReason() == static_cast<int>(InactiveReason::never_set_up) &&
           namesIt(node->activationStatusLine()) && node->takeoverDefault() == outlet,
       "a restart keeps the revoked line and the takeover default");
  node->activateForTest(outlet);
  // The stamp and the new sign-in name the same outlet, which is what lets the old event go.
  credentialTimersRule(tag, f, outboxMaySend(node->outboxStampNow(), outlet) && node->jobOutbox()->pendingCount() == 1,
       "after a new sign-in to the same outlet the stranded event may go out");
  credentialTimersRule(tag, f, revokedOnDisk(*node).empty() && node->takeoverDefault().empty() && node->activation() == 1,
       "a sign-in ends the revoked default");
  // A sign-out is a different reason from a revocation and leaves no outlet to offer.
  node->deactivate(InactiveReason::signed_out);
  credentialTimersRule(tag, f, node->takeoverDefault().empty(), "after a sign-out the takeover field stays empty");
  node.reset();

  // Refusals from routes, on a fresh node.
  PrinterNodeApp fresh(scratchConfig(), dirB.path());
  fresh.setCredClockHook([&clock] { return clock.load(); });
  FakeExchange counting;
  counting.status = 200;
  fresh.setTokenTransport([&counting](const std::string& body) { return counting.answer(body); });
  clock = 200000000;
  fresh.activateForTest(outlet);
  // The value is a time on the credential clock and not a duration, and it is read under the mutex
  // that guards it.
  auto until = [&fresh] {
    std::lock_guard<std::mutex> lk(fresh.stateMutex);
    return fresh.backoffUntilMs;
  };
  // A result of zero or less means that no back-off lies ahead.
  auto remaining = [&until, &clock] { return until() - clock.load(); };
  clock = clock + 25000;
  fresh.invalidateAccessToken(std::string());
  std::string tok = fresh.currentAccessToken();
  credentialTimersRule(tag, f, counting.calls.load() == 1 && tok == "access-1", "the first 401 from a route refreshes once, at once");
  clock = clock + 1000;
  fresh.invalidateAccessToken(tok);
  const std::int64_t wait1 = remaining();
  // The three rounds move the clock by 15 s in all, well inside the one-minute wait, so none of
  // them may reach the exchange.
  for (int i = 0; i < 3; ++i) {
    fresh.invalidateAccessToken(tok);
    clock = clock + 5000;
    fresh.currentAccessToken();
  }
  credentialTimersRule(tag, f, counting.calls.load() == 1 && fresh.currentAccessToken() == tok,
       "the new token, refused again, stays in use: three 401s from routes cost one rotation");
  credentialTimersRule(tag, f, wait1 > 55000 && wait1 <= 60000, "the second refusal waits 1 minute");
  const std::int64_t until1 = until();
  fresh.invalidateAccessToken("access-0-gone");
  credentialTimersRule(tag, f, until() == until1 && counting.calls.load() == 1, "a 401 about a token already replaced changes nothing");
  // The clock is set exactly to the end of the wait, where a refresh is already allowed.
  clock = until1;
  tok = fresh.currentAccessToken();
  const int afterBackoff = counting.calls.load();
  fresh.currentAccessToken();
  credentialTimersRule(tag, f, afterBackoff == 2 && counting.calls.load() == 2 && tok == "access-2",
       "after the back-off exactly one refresh happens");
  // A second after its issue the new token is refused too, so the next wait goes from 60000 to
  // 120000 ms.
  clock = clock + 1000;
  fresh.invalidateAccessToken(tok);
  const std::int64_t wait2 = remaining();
  credentialTimersRule(tag, f, wait2 > 115000 && wait2 <= 120000, "refused again, the wait doubles to 2 minutes");
  // An error answer counts like another refusal for the wait, which doubles from 120000 to 240000
  // ms, but it gives no reason to drop the token in use.
  counting.status = 503;
  clock = until();
  tok = fresh.currentAccessToken();
  const std::int64_t wait3 = remaining();
  credentialTimersRule(tag, f, counting.calls.load() == 3 && wait3 > 235000 && wait3 <= 240000 && tok == "access-2",
       "a 401-driven refresh answered with an error backs off to 4 minutes, the token kept");
  counting.status = 0;
  // A route's 401 in the meantime: refused already, it only shortens the gap.
  fresh.invalidateAccessToken(tok);
  clock = until();
  const int n29 = counting.calls.load();
  fresh.currentAccessToken();
  // With no answer the server may already have rotated, so the node must resend soon and may not
  // sit out a longer back-off.
  const bool noWait = counting.calls.load() == n29 + 1 && remaining() <= 0;
  // One millisecond short of the gap nothing may go out. The single millisecond added below
  // completes it.
  clock = clock + REFRESH_MIN_GAP_MS - 1;
  fresh.currentAccessToken();
  const bool heldGap = counting.calls.load() == n29 + 1;
  clock = clock + 1;
  fresh.currentAccessToken();
  credentialTimersRule(tag, f, noWait && heldGap && counting.calls.load() == n29 + 2,
       "a 401-driven refresh that got no answer is not backed off and is resent at the shortest gap");
  counting.status = 200;
  // 40000 ms is the gap after two failures, so the refresh is due even after the two unanswered
  // attempts above.
  clock = clock + 40000;
  tok = fresh.currentAccessToken();
  // Taken after the refresh, so the number in the token must equal the call count, and the next
  // call must leave it unchanged.
  const int n30 = counting.calls.load();
  fresh.currentAccessToken();
  credentialTimersRule(tag, f, tok == "access-" + std::to_string(n30) && counting.calls.load() == n30,
       "an answered refresh ends the resend");
  bool clean = false;
  {
    std::lock_guard<std::mutex> lk(fresh.stateMutex);
    // All three fields are read under one lock. A refusal or id left over would make the new token
    // look refused or its next refresh look like a resend.
    clean = !fresh.tokenRefused && fresh.rotationId.empty() && !fresh.rotationUnanswered;
  }
  credentialTimersRule(tag, f, clean, "a new token starts with no refusal against it and no rotation in flight");
  return f;
}
