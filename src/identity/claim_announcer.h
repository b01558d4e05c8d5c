#pragma once
// Announces this device for a claim by its device code while the node is not
// signed in, and hands a claimed enrolment to the node. The node's start-up
// does not start it. It reaches the node only through ClaimAnnouncerDeps.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/tw_thread.h"
#include "identity/claim_announce.h"
#include "net/http_fetch.h"

struct ClaimAnnouncerDeps {
  std::function<bool()> shouldAnnounce;                            // not signed in to any outlet
  std::function<std::string()> apiBase;                            // API base URL
  std::function<std::string()> publicKey;                          // base64 of the 65-byte point
  std::function<std::string()> deviceCode;                         // "TW-XXXX-XXXX-XX"
  std::function<std::string(const std::string&, std::int64_t)> sign;  // base64 signature, empty when it cannot
  std::function<bool(const ClaimAnnounce::Enrolment&, std::string*)> adopt;
  std::function<HttpFetch::Result(const std::string&, const std::string&)> post;  // default: HttpFetch::post
  std::function<std::int64_t()> nowMs;                             // default: system clock, Unix ms
  std::function<std::int64_t(std::int64_t, std::int64_t)> jitter;  // default: system random in [low, high]
  std::string platform;
  std::string version;
};

class ClaimAnnouncer {
 public:
  explicit ClaimAnnouncer(ClaimAnnouncerDeps deps);
  ~ClaimAnnouncer();
  ClaimAnnouncer(const ClaimAnnouncer&) = delete;
  ClaimAnnouncer& operator=(const ClaimAnnouncer&) = delete;

  // Binds members 1 to 6 to a node (PrinterNodeApp, which must outlive the
  // announcer), sets the platform word and the node's version, and leaves the
  // transport, clock and jitter to their defaults. A template so that this
  // layer does not depend on the node core; it is instantiated by the node
  // core's adoption self-test.
  template <class Node>
  static ClaimAnnouncerDeps depsFor(Node& node, const std::string& platformWord);

  void start();
  // Ends every wait at once and joins the thread. Never from the announcer
  // thread itself.
  void stop();

  // One announce; milliseconds until the next.
  std::int64_t announceOnce();

  std::int32_t failures() const { return failures_; }
  std::int64_t clockOffsetMs() const { return clockOffsetMs_; }

 private:
  bool sleepFor(std::int64_t ms);
  void loop();

  ClaimAnnouncerDeps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  tw::thread thread_;
  tw::thread_id threadId_ = 0;

  // Touched only by the thread that announces.
  std::int32_t failures_ = 0;
  std::int64_t clockOffsetMs_ = 0;
  std::int64_t lastLoggedOffsetMs_ = 0;
  bool enrolledWarned_ = false;
  bool adopted_ = false;
  std::string lastAdoptRefusal_;
};

namespace claim_announcer_detail {
inline std::string toStd(const std::string& s) { return s; }
template <class QStringLike>
auto toStd(const QStringLike& s) -> decltype(s.toStdString()) {
  return s.toStdString();
}
}  // namespace claim_announcer_detail

template <class Node>
ClaimAnnouncerDeps ClaimAnnouncer::depsFor(Node& node, const std::string& platformWord) {
  using claim_announcer_detail::toStd;
  ClaimAnnouncerDeps d;
  d.shouldAnnounce = [&node] { return static_cast<int>(node.activation()) == 0; };
  d.apiBase = [&node] { return toStd(node.apiOrigin()); };
  d.publicKey = [&node] { return toStd(node.identityPublicKeyB64()); };
  d.deviceCode = [&node] { return toStd(node.identityDeviceCode()); };
  d.sign = [&node](const std::string& code, std::int64_t ts) { return toStd(node.signClaimAnnounce(code, ts)); };
  d.adopt = [&node](const ClaimAnnounce::Enrolment& e, std::string* reason) {
    return node.adoptClaimedDevice(e.shopcode, e.deviceId, e.refreshToken, e.accessToken, e.identity, reason);
  };
  d.platform = platformWord;
  d.version = TW_VERSION;
  return d;
}

// Rules 1-32: the protocol and the announcer over fakes; rule 33: the node
// core's claim adoption on a scratch node, through the hook below. Returns the
// number of failed rules; no summary line.
int runClaimAnnouncerSelfTest();

// The node core installs its adoption self-test here (a scratch node adopts a
// claim; returns its failed rules). Without it rule 33 counts as failed.
void setClaimAdoptSelfTest(std::function<int()> adoptSelfTest);
