// The credential and liveness timing rules of the node core.
#include "core/printer_node_app.h"

#include <chrono>
#include <string>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "identity/node_identity.h"
#include "platform/tick_clock.h"

namespace {

// Wide enough that no pair of 64-bit readings can overflow.
using Wide = __int128;

constexpr std::int64_t kLateRoundSlackMs = 5000;
constexpr std::int64_t kRenewMarginMs = 300000;
constexpr std::int64_t kRefusalRepeatWindowMs = 1800000;
constexpr std::int64_t kServerRotationGraceMs = 600000;
constexpr std::int64_t kRefreshTimeoutMs = 20000;

void rule(const char* tag, int& failures, bool ok, const char* sentence) {
  logSelfTestRule(ok, tag, "FAIL", sentence, failures, __FILE__, __LINE__);
}

}  // namespace

std::int64_t PrinterNodeApp::liveClockMs() { return platform::bootTimeMs(); }

std::int64_t PrinterNodeApp::steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t PrinterNodeApp::credClockMs() const { return credClockHook_ ? credClockHook_() : liveClockMs(); }

void PrinterNodeApp::setCredClockHook(std::function<std::int64_t()> hook) { credClockHook_ = std::move(hook); }

int PrinterNodeApp::signallingLoopVerdict(std::int64_t now, std::int64_t lastRoundStart, std::int64_t roundPeriod,
                                          std::int64_t lastBeat, std::int64_t resumedAt, std::int64_t limit) {
  // A round that came late says nothing about the loop: the process was not
  // running (paused, suspended, the PC asleep).
  if (lastRoundStart > 0 && Wide(now) - lastRoundStart > Wide(roundPeriod) + kLateRoundSlackMs) return 1;
  if (lastBeat == 0) return 0;
  // After a pause the loop is judged from the resume, not a pre-pause beat.
  // resumedAt 0 means "never resumed", not a time, even when a beat reads
  // below zero.
  const std::int64_t base = (resumedAt != 0 && resumedAt > lastBeat) ? resumedAt : lastBeat;
  return Wide(now) - base > Wide(limit) ? 2 : 0;
}

bool PrinterNodeApp::credGapElapsed(std::int64_t now, std::int64_t last, std::int64_t gap) {
  // A clock that went back past the start ends the wait instead of stretching it.
  return last == 0 || last > now || Wide(now) - last >= Wide(gap);
}

bool PrinterNodeApp::accessTokenFresh(std::int64_t now, std::int64_t obtainedAt, std::int64_t expiresAt,
                                      std::int64_t margin) {
  // A reading before the issue time makes the token stale: renew at once
  // rather than trust it for as long as the clock is wrong.
  return now >= obtainedAt && Wide(now) + margin < Wide(expiresAt);
}

std::int64_t PrinterNodeApp::refreshRetryGapMs(int failures) {
  if (failures <= 1) return REFRESH_MIN_GAP_MS;
  if (failures == 2) return 40000;
  return 60000;
}

int PrinterNodeApp::runSignallingLivenessSelfTest() {
  const char* tag = "[LivenessSelfTest]";
  int f = 0;
  const std::int64_t T = 10000000;
  const std::int64_t kHours8 = 8LL * 3600 * 1000;
  rule(tag, f, signallingLoopVerdict(T, T - 5000, 5000, T - 2000, 0, 45000) == 0,
       "a loop that beat 2 s ago, seen by an on-time round, is fine");
  rule(tag, f, signallingLoopVerdict(T, T - 5000, 5000, T - 50000, 0, 45000) == 2,
       "a loop silent 50 s, seen by an on-time watchdog round, is stuck");
  rule(tag, f, signallingLoopVerdict(T, T - 15000, 15000, T - 61000, 0, 60000) == 2,
       "a loop silent 61 s, seen by an on-time supervisor round, is stuck");
  rule(tag, f, signallingLoopVerdict(T, T - 9000, 5000, T - 9000, 0, 45000) == 0,
       "a round 4 s late on a busy machine is neither a pause nor a stall");
  rule(tag, f, signallingLoopVerdict(T, 0, 5000, T - 50000, 0, 45000) == 2,
       "the first round has no gap to judge and still catches a stuck loop");
  rule(tag, f, signallingLoopVerdict(T, T - 5000, 5000, 0, 0, 45000) == 0, "no beat yet is not a stall");
  rule(tag, f, signallingLoopVerdict(T, T - 28000, 5000, T - 58000, 0, 45000) == 1,
       "a 5 s watchdog round that took 28 s means the process was not running; it is not reported as a loop stuck "
       "for 58 s");
  rule(tag, f, signallingLoopVerdict(T, T - 84000, 15000, T - 86000, 0, 60000) == 1,
       "a 15 s supervisor round that took 84 s does not close the socket as a loop silent for 86 s");
  rule(tag, f, signallingLoopVerdict(T + kHours8, T, 5000, T - 1000, 0, 45000) == 1,
       "a round 8 hours late is the PC asleep, not a stuck loop");
  rule(tag, f, signallingLoopVerdict(T + kHours8 + 5000, T + kHours8, 5000, T - 1000, T + kHours8 - 10000, 45000) == 0,
       "after a pause the loop is judged from the resume, not from its pre-sleep beat");
  rule(tag, f, signallingLoopVerdict(T + kHours8 + 46000, T + kHours8 + 41000, 5000, T - 1000, T + kHours8, 45000) == 2,
       "a loop that never beats after the resume is still reported once the limit has passed since the resume");
  return f;
}

int PrinterNodeApp::runCredentialClockSelfTest() {
  const char* tag = "[CredClockSelfTest]";
  int f = 0;
  const std::int64_t T = 100000000;
  rule(tag, f, credGapElapsed(T, 0, REFRESH_MIN_GAP_MS) && credGapElapsed(-T, 0, refreshRetryGapMs(5)),
       "a refresh never attempted may go at once");
  rule(tag, f, !credGapElapsed(T + 19999, T, 20000) && credGapElapsed(T + 20000, T, 20000),
       "a gap holds for exactly its length");
  rule(tag, f, credGapElapsed(T - 12LL * 3600 * 1000, T, 60000),
       "a clock that went backwards counts as elapsed, not as hours still to wait");
  // The previous refusal time is 0 before the first refusal: it is a repeat
  // only when the repeat window has not elapsed since then.
  rule(tag, f,
       credGapElapsed(T, 0, kRefusalRepeatWindowMs) && credGapElapsed(1000, 0, kRefusalRepeatWindowMs) &&
           credGapElapsed(-5000, 0, kRefusalRepeatWindowMs),
       "the first refusal never counts as a repeat, whatever the clock reads, even a reading below 30 minutes or "
       "below zero");
  rule(tag, f, refreshRetryGapMs(1000) + kRefreshTimeoutMs * 2 < kServerRotationGraceMs,
       "even fully backed off (60 s), an unanswered rotation is resent well inside the server's grace");
  rule(tag, f,
       refreshRetryGapMs(-1) == 20000 && refreshRetryGapMs(0) == 20000 && refreshRetryGapMs(1) == 20000 &&
           refreshRetryGapMs(2) == 40000 && refreshRetryGapMs(3) == 60000 && refreshRetryGapMs(100) == 60000,
       "failed refreshes back off 20 s, 40 s, then 60 s for good");
  const std::int64_t expires = T + 1800000;
  rule(tag, f,
       accessTokenFresh(T + 1499999, T, expires, kRenewMarginMs) &&
           !accessTokenFresh(T + 1500000, T, expires, kRenewMarginMs),
       "a token is renewed five minutes before it expires");
  rule(tag, f, !accessTokenFresh(T - 1, T, expires, kRenewMarginMs) &&
                   !accessTokenFresh(T - 12LL * 3600 * 1000, T, expires, kRenewMarginMs),
       "a clock that goes back past the token's issue time reads the token as stale");

  // The rules that drive a node's currentAccessToken/invalidateAccessToken
  // through a fake clock and refresh transport belong with the node core's
  // token code; until it is built they count as one failed rule.
  rule(tag, f, false,
       "the node-driven token refresh rules: the node core's token code is not part of this build");
  return f;
}

int PrinterNodeApp::runTokenRotationSelfTest() {
  const char* tag = "[TokenRotationSelfTest]";
  int f = 0;
  rule(tag, f, kRefreshTimeoutMs + REFRESH_MIN_GAP_MS < kServerRotationGraceMs,
       "a timed-out refresh (20 s) retried after the 20 s gap stays well inside the server's 10-minute grace for an "
       "unanswered rotation");
  // The rotation_id, in-flight record, revocation and outbox rules need the
  // node core's token refresh and job outbox; until they are built they count
  // as one failed rule.
  rule(tag, f, false,
       "the rotation_id, revocation and outbox rules: the node core's token refresh and job outbox are not part of "
       "this build");
  return f;
}
