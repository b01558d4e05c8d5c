#pragma once
#include <QString>

#include <cstdint>
#include <functional>

#include "core/node_config.h"

class NodeEvents;

// The node core: keeps the node signed in, holds the signalling connection and
// reports to the service.
class PrinterNodeApp {
 public:
  explicit PrinterNodeApp(const NodeConfig& config, const QString& stateDir = QString());
  ~PrinterNodeApp();
  PrinterNodeApp(const PrinterNodeApp&) = delete;
  PrinterNodeApp& operator=(const PrinterNodeApp&) = delete;

  void setMainWindow(NodeEvents* window);
  void start();
  void stop();

  // 1 while serving an outlet.
  int activation() const;
  QString shopcode() const;
  bool claimWithPhone(const QString& login, const QString& code, const QString& outletName,
                      const QString& takeoverShopcode, QString* refusal, QString* outletNameOut,
                      QString* reasonWord, int* httpStatus);

  // --- Credential and liveness timing rules (credential_timers.cpp) ---------
  // All times are signed milliseconds; the rules stay correct when a reading
  // goes backwards or below zero.

  // The shortest gap between two token refresh attempts.
  static constexpr std::int64_t REFRESH_MIN_GAP_MS = 20000;

  // The liveness clock (keeps counting while the machine sleeps).
  static std::int64_t liveClockMs();
  // The credential clock: the test hook's reading when set, else the
  // liveness clock.
  std::int64_t credClockMs() const;
  // Replaces the credential clock (self-tests only; empty restores it). Set
  // only while no other thread uses this node.
  void setCredClockHook(std::function<std::int64_t()> hook);

  // 0 = fine, 1 = the judging round itself came late (the process was not
  // running), 2 = the loop is stuck.
  static int signallingLoopVerdict(std::int64_t now, std::int64_t lastRoundStart, std::int64_t roundPeriod,
                                   std::int64_t lastBeat, std::int64_t resumedAt, std::int64_t limit);
  // Whether a wait of gap that began at last has run out.
  static bool credGapElapsed(std::int64_t now, std::int64_t last, std::int64_t gap);
  // Whether a token may still be used without a refresh.
  static bool accessTokenFresh(std::int64_t now, std::int64_t obtainedAt, std::int64_t expiresAt,
                               std::int64_t margin);
  // The gap before the next refresh after that many failed attempts in a row.
  static std::int64_t refreshRetryGapMs(int failures);

  static int runSignallingLivenessSelfTest();
  // Checks the pure clock rules; the rules that drive a node's token refresh
  // need the node core's token code and count as failed until it exists.
  static int runCredentialClockSelfTest();
  // Needs the node core's token refresh and job outbox; counts as failed
  // until they exist.
  static int runTokenRotationSelfTest();

 private:
  NodeConfig config_;
  QString stateDir_;
  NodeEvents* window_ = nullptr;
  bool running_ = false;
  std::function<std::int64_t()> credClockHook_;
};
