#pragma once
// What became of each job's document (the delivery book), how an arriving
// document is classed against it, the digests that name a delivery, and the
// proofs by which a customer's phone may act on its own job.
#include <QByteArray>
#include <QString>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "jobs/print_job_record.h"

enum DeliveryState : int { DeliveryUnknown = 0, DeliveryHeld = 1, DeliveryDone = 2, DeliveryFailed = 3, DeliveryLost = 4 };

// "unknown", "held", "done", "failed", "lost"; "unknown" for any other value.
const char* deliveryStateWire(int state);

class DeliveryBook {
 public:
  static constexpr std::size_t kMaxTokens = 2000;

  DeliveryState get(const std::string& token) const;
  void set(const std::string& token, DeliveryState state);
  bool releaseIfHeld(const std::string& token, DeliveryState state);
  std::size_t size() const;
  static DeliveryState stateAfterRestart(const PrintJobRecord& job);
  std::string digestOf(const std::string& token) const;
  void setDigest(const std::string& token, const std::string& digest);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DeliveryState> states_;
  std::map<std::string, std::string> digests_;
  std::deque<std::string> order_;
};

enum class ArrivalClass : int { Accept = 0, AlreadyHeld = 1, VerifyWithServer = 2, AlreadyFinished = 3, Corrupt = 4, NoRecord = 5 };

bool sameHeldCopy(const std::string& a, const std::string& b);
ArrivalClass classifyArrival(DeliveryState state, bool resend, bool digestMatches, bool canVerify);
std::string documentSha256Hex(const QByteArray& bytes);
bool isHexOfLength(const std::string& text, std::size_t n);
std::string intakeDigest(const std::string& jobSecret, const std::string& documentDigest);

// The fixed domain labels shared with the customer's page (25 bytes each).
namespace job_labels {
inline constexpr char kJobControl[] = "tarnwick-print/control/v1";
inline constexpr char kReprintDocument[] = "tarnwick-print/reprint/v1";
inline constexpr std::size_t kLength = 25;
static_assert(sizeof(kJobControl) - 1 == kLength, "job-control label is 25 bytes");
static_assert(sizeof(kReprintDocument) - 1 == kLength, "reprint-document label is 25 bytes");
}  // namespace job_labels

enum class ControlSource : int { OutletWindow = 0, CustomerPhone = 1 };
enum class ControlVerdict : int { Allowed = 0, OutletOnly = 1, NoProof = 2, ProofMismatch = 3 };

std::string jobControlAuth(const std::string& jobSecret);
std::string jobControlBinding(const std::string& proof);
ControlVerdict judgeJobControl(ControlSource source, const std::string& storedBinding, const std::string& proof);
const char* controlVerdictName(ControlVerdict verdict);
std::string reprintDocCheck(const std::string& digest);

class JobControlBook {
 public:
  static constexpr std::size_t kMaxTokens = 2000;
  bool bind(const std::string& token, const std::string& value);
  std::string get(const std::string& token) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::deque<std::string> order_;
};

JobControlBook& jobControlBook();
JobControlBook& jobDocCheckBook();

int runJobRecoverySelfTest();
