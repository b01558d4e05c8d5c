#pragma once
// The job-event outbox: the payload rules of each event kind, the durable
// outbox file ("job_outbox.jsonl"), the queue with its flusher thread, and the
// wire of the events exchange and the open-jobs reply.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/tw_thread.h"

// Payload rules.
bool isOutboxEventKind(const std::string& kind);
QJsonObject sanitizeEventPayload(const std::string& kind, const QJsonObject& payload);

// One queued job event.
struct OutboxEvent {
  std::string eventId;  // 32 lower-case hex
  std::string token;    // 1..128 bytes
  std::string kind;
  qint64 at = 0;        // epoch ms
  QJsonObject payload;  // already reduced to the kind's fields
};

void osRandomBytes(unsigned char* buffer, std::size_t n);
std::string newOutboxEventId();
QJsonObject eventToJson(const OutboxEvent& event);
QByteArray serializeOutboxEvent(const OutboxEvent& event);
bool parseOutboxEventLine(const QByteArray& line, OutboxEvent* out);
std::vector<OutboxEvent> parseOutboxFile(const QByteArray& bytes, std::size_t* unreadable);
std::vector<OutboxEvent> compactAfterAck(const std::vector<OutboxEvent>& events, const std::set<std::string>& ackedIds);
std::vector<std::string> readLegacyJobJournal(const QString& path, std::size_t* unreadable);

// The service's answer on one event.
struct OutboxResult {
  std::string eventId;
  bool applied = false;
  std::string state;
  std::string directive;
  qint64 refundPaise = -1;
};

struct OutboxSendResult {
  bool ok = false;
  std::vector<OutboxResult> results;
};

struct OutboxVerdict {
  std::string eventId;
  std::string token;
  std::string kind;
  bool applied = false;
  std::string state;
  std::string directive;
  qint64 refundPaise = -1;
};

enum class OutboxServerSupport : int { Unknown = 0, TakesEvents = 1, NoEventsEndpoint = 2 };

qint64 outboxBackoffMs(int failures, double jitter, qint64 baseMs, qint64 capMs);
double osJitterUnit();

class JobOutbox {
 public:
  using Sender = std::function<OutboxSendResult(const std::vector<OutboxEvent>&)>;
  using VerdictFn = std::function<void(const OutboxVerdict&)>;

  struct Options {
    int maxBatch = 100;
    qint64 backoffBaseMs = 2000;
    qint64 backoffCapMs = 300000;
    std::uint64_t maxEvents = 20000;
    std::function<double()> jitter;   // empty = osJitterUnit
    std::function<qint64()> clock;    // empty = the wall clock
  };

  JobOutbox(const QString& path, Sender sender, VerdictFn onVerdict, Options options);
  JobOutbox(const QString& path, Sender sender, VerdictFn onVerdict);
  ~JobOutbox();
  JobOutbox(const JobOutbox&) = delete;
  JobOutbox& operator=(const JobOutbox&) = delete;

  std::size_t load();
  void start();
  void stop();
  // The new event's id, empty when it is refused. *stored tells whether it
  // reached the file: an event held in memory only is lost by a restart.
  std::string enqueue(const std::string& token, const std::string& kind, const QJsonObject& payload, qint64 atMs,
                      bool* stored = nullptr);
  void notifyReconnect();
  int consecutiveFailures() const;
  int flushOnce();

  std::vector<OutboxEvent> pending() const;
  std::set<std::string> pendingTokens() const;
  std::size_t pendingCount() const;
  QString tempPath() const;

 private:
  void run();
  bool rewriteLocked();
  bool appendLocked(const OutboxEvent& event);

  QString path;
  Sender sender;
  VerdictFn onVerdict;
  Options options;
  mutable std::mutex queueMutex;
  std::condition_variable queueChanged;
  std::deque<OutboxEvent> queue;
  int failures = 0;
  qint64 nextAttemptMs = 0;
  bool wakeRequested = false;
  bool stopRequested = false;
  bool rewriteNeeded = false;
  std::mutex flushMutex;
  std::mutex threadMutex;
  tw::detail::native_handle flusher = 0;
  std::atomic<std::uint32_t> flusherThreadId{0};
};

// The events exchange.
QByteArray outboxRequestBody(const std::string& shopcode, const std::vector<OutboxEvent>& events);
OutboxSendResult parseOutboxResponse(const QByteArray& body);
OutboxSendResult outboxResultFromHttp(int status, bool ok, const QByteArray& body,
                                      OutboxServerSupport* support = nullptr);

// The open-jobs reply.
struct ServerOpenJob {
  std::string token;
  std::string state;
  std::string digest;
  bool staged = false;
  qint64 deadlineAt = 0;
  std::string directive;
};
bool parseOpenJobsResponse(const QByteArray& body, std::vector<ServerOpenJob>* out);

// The outbox self-test is in app/job_outbox_selftest.h.
