/*
 * Keeps the bounded in-memory books of what became of each token's document and which value is
 * bound to it, and derives the digests and proofs around them. An arriving document is classed
 * from the stored state, the resend flag and the outcome of a digest comparison. Customer control
 * is a chain: the job secret gives a proof, the proof gives a binding, and judgeJobControl
 * recomputes the binding from a presented proof. Each book guards its containers with its own
 * mutex. The digest functions answer malformed hex with an empty string, and the self-test pins
 * the rules with fixed values.
 */
#include "jobs/job_recovery.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <vector>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"

const char* deliveryStateWire(int state) {
  switch (state) {
    case DeliveryHeld: return "held";
    case DeliveryDone: return "done";
    case DeliveryFailed: return "failed";
    case DeliveryLost: return "lost";
    default: return "unknown";
  }
}

// A token that was never set and one pushed out by the size limit both read as DeliveryUnknown.
DeliveryState DeliveryBook::get(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = states_.find(token);
  return it == states_.end() ? DeliveryUnknown : it->second;
}

// order_ holds each token of states_ once, by first insertion. Updating a known token does not
// move it, so eviction goes by first arrival and not by last use, and its digest stays in place.
void DeliveryBook::set(const std::string& token, DeliveryState state) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (states_.find(token) == states_.end()) {
    if (order_.size() >= kMaxTokens) {
      // Copied rather than referenced, because pop_front destroys the string that both erase calls
      // still need.
      const std::string oldest = order_.front();
      order_.pop_front();
      states_.erase(oldest);
      digests_.erase(oldest);
    }
    order_.push_back(token);
  }
  states_[token] = state;
}

// The check and the write share one lock. With a separate get and set, another thread could record
// DeliveryDone in between and the release would overwrite it.
bool DeliveryBook::releaseIfHeld(const std::string& token, DeliveryState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = states_.find(token);
  if (it == states_.end() || it->second != DeliveryHeld) return false;
  it->second = state;
  return true;
}

std::size_t DeliveryBook::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_.size();
}

// Never yields DeliveryHeld. Lost still leaves a way in, through the server check in
// classifyArrival, while done and failed both end there as AlreadyFinished. Printing, stalled,
// refunded, unpaid and unknown statuses all take the default.
DeliveryState DeliveryBook::stateAfterRestart(const PrintJobRecord& job) {
  const QString s = job.status.trimmed().toUpper();
  // Tested by name because jobPhase has no entry for COLLECTED: it would return Unknown, and the
  // switch would make the job failed.
  if (s == QLatin1String("COLLECTED")) return DeliveryDone;
  switch (jobPhase(s)) {
    case JobPhase::Waiting: return DeliveryLost;
    case JobPhase::Succeeded: return DeliveryDone;
    default: return DeliveryFailed;  // it may have reached the printer: never resent on its own
  }
}

std::string DeliveryBook::digestOf(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = digests_.find(token);
  return it == digests_.end() ? std::string() : it->second;
}

// Needs a state first, so call set before this. That keeps the tokens of digests_ within those of
// order_, which is how eviction finds a digest to drop.
void DeliveryBook::setDigest(const std::string& token, const std::string& digest) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (states_.find(token) == states_.end()) return;
  digests_[token] = digest;
}

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowerHex(const QByteArray& raw) { return raw.toHex().toStdString(); }

// QByteArray::fromHex skips characters that are not hex digits instead of failing, so callers
// check with isHexOfLength first. Otherwise a damaged text would decode to other bytes and still
// give a digest.
QByteArray decodeHex(const std::string& hex) { return QByteArray::fromHex(QByteArray::fromStdString(hex)); }

}  // namespace

// An empty side leaves nothing to compare and counts as agreement, so true does not prove that two
// digests were equal.
bool sameHeldCopy(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return true;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The order of the tests is the rule. A digest mismatch wins over any state, so even a held token
// gives Corrupt. Held and finished tokens then answer from the book, whatever resend and canVerify
// say. A lost token goes to the server even on a first send, or gives NoRecord when canVerify is
// false.
ArrivalClass classifyArrival(DeliveryState state, bool resend, bool digestMatches, bool canVerify) {
  if (!digestMatches) return ArrivalClass::Corrupt;
  switch (state) {
    case DeliveryHeld: return ArrivalClass::AlreadyHeld;
    case DeliveryDone:
    case DeliveryFailed: return ArrivalClass::AlreadyFinished;
    case DeliveryLost: return canVerify ? ArrivalClass::VerifyWithServer : ArrivalClass::NoRecord;
    default: break;
  }
  // The state is unknown here. A first send is simply new, but a resend points to an earlier
  // delivery the book does not remember, perhaps because its token was evicted, so it is not
  // accepted outright.
  if (!resend) return ArrivalClass::Accept;
  return canVerify ? ArrivalClass::VerifyWithServer : ArrivalClass::NoRecord;
}

std::string documentSha256Hex(const QByteArray& bytes) {
  return lowerHex(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
}

// The length counts characters, two per byte: 32 for a 16-byte secret, 64 for a SHA-256 value.
bool isHexOfLength(const std::string& text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// HMAC-SHA256 over the 32 decoded digest bytes, keyed with the 16 decoded secret bytes. Qt takes
// the message first and the key second; swapping them still compiles but no longer matches the
// customer page's value.
std::string intakeDigest(const std::string& jobSecret, const std::string& documentDigest) {
  if (!isHexOfLength(jobSecret, 32) || !isHexOfLength(documentDigest, 64)) return {};
  return lowerHex(QMessageAuthenticationCode::hash(decodeHex(documentDigest), decodeHex(jobSecret),
                                                   QCryptographicHash::Sha256));
}

std::string jobControlAuth(const std::string& jobSecret) {
  if (!isHexOfLength(jobSecret, 32)) return {};
  // The explicit length keeps the literal's closing NUL out of the message: 25 bytes go in, not
  // 26.
  const QByteArray label(job_labels::kJobControl, int(job_labels::kLength));
  return lowerHex(QMessageAuthenticationCode::hash(label, decodeHex(jobSecret), QCryptographicHash::Sha256));
}

// Hashes the 32 decoded bytes and not the 64 characters, so a proof in either case gives the same
// binding. A stored binding can check a proof without the proof itself being stored.
std::string jobControlBinding(const std::string& proof) {
  if (!isHexOfLength(proof, 64)) return {};
  return lowerHex(QCryptographicHash::hash(decodeHex(proof), QCryptographicHash::Sha256));
}

// The source is looked at first, then the job, then the proof, and the first to decide names the
// verdict. An unbound job therefore gives OutletOnly even with a well-formed proof. Presenting the
// binding itself gives ProofMismatch, because it is hashed once more before the comparison.
ControlVerdict judgeJobControl(ControlSource source, const std::string& storedBinding, const std::string& proof) {
  if (source == ControlSource::OutletWindow) return ControlVerdict::Allowed;
  if (!isHexOfLength(storedBinding, 64)) return ControlVerdict::OutletOnly;
  const std::string computed = jobControlBinding(proof);
  if (computed.empty()) return ControlVerdict::NoProof;
  // The computed binding is in lower case while the stored one may be in either, so a lowered copy
  // is compared.
  std::string stored = storedBinding;
  for (char& c : stored) c = lowerAscii(c);
  if (stored.size() != computed.size()) return ControlVerdict::ProofMismatch;
  // No early exit: the time taken must not tell where the texts differ.
  unsigned char diff = 0;
  // Equal bytes XOR to 0, and the OR keeps any difference once seen: 'a' against 'b' gives 0x61 ^
  // 0x62 = 0x03, and diff stays non-zero to the end.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    diff |= static_cast<unsigned char>(stored[i] ^ computed[i]);
  }
  return diff == 0 ? ControlVerdict::Allowed : ControlVerdict::ProofMismatch;
}

const char* controlVerdictName(ControlVerdict verdict) {
  switch (verdict) {
    case ControlVerdict::Allowed: return "allowed";
    case ControlVerdict::OutletOnly: return "job has no customer binding (outlet only)";
    case ControlVerdict::NoProof: return "no proof of ownership";
    case ControlVerdict::ProofMismatch: return "proof does not match the job";
    default: return "refused";
  }
}

// Hashes the 25 label bytes, a colon and 64 hex characters, 90 bytes in all. The digest goes in as
// text here, unlike in intakeDigest, so without lowering it the same digest in upper case would
// give another result.
std::string reprintDocCheck(const std::string& digest) {
  if (!isHexOfLength(digest, 64)) return {};
  std::string lowered = digest;
  for (char& c : lowered) c = lowerAscii(c);
  QByteArray message(job_labels::kReprintDocument, int(job_labels::kLength));
  message.append(':');
  message.append(lowered.data(), int(lowered.size()));
  return lowerHex(QCryptographicHash::hash(message, QCryptographicHash::Sha256));
}

// True means the token carries this value, whether from now or from before. The comparison with an
// earlier value is on exact text, so the same digits in another case count as a different value.
bool JobControlBook::bind(const std::string& token, const std::string& value) {
  if (token.empty() || !isHexOfLength(value, 64)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(token);
  // The first binding wins: a second document under the same token cannot take the job over.
  if (it != values_.end()) return it->second == value;
  // Known tokens have returned by now, so only a new one evicts. The map entry goes first, since
  // front() is a reference that pop_front would leave dangling.
  if (order_.size() >= kMaxTokens) {
    values_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(token);
  values_[token] = value;
  return true;
}

std::string JobControlBook::get(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(token);
  return it == values_.end() ? std::string() : it->second;
}

std::size_t JobControlBook::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.size();
}

JobControlBook& jobControlBook() {
  static JobControlBook book;
  return book;
}

// A separate object from jobControlBook, so a token can have a binding and a document check side
// by side, and each book counts its own 2000 tokens.
JobControlBook& jobDocCheckBook() {
  static JobControlBook book;
  return book;
}

// ---------------------------------------------------------------------------
// Self-test

namespace {

// A fixed job secret and the values the customer's page computes for it.
constexpr char kTestSecret[] = "00112233445566778899aabbccddeeff";
constexpr char kTestIntakeOfAbc[] = "0198492c33e87c73d764d93c59c6664978ed867f1e7ebe4abdb230614249d767";
constexpr char kTestProof[] = "4a503a4d980b1c760d434dd0420d8892eb6c6d012302f12003bbef8227767e22";
constexpr char kTestBinding[] = "5183a4a7b44efd33101d3811cd5749bc71c85d93476af3bde7fbba36f0c728b3";
constexpr char kTestDocCheckOfAbc[] = "8d1451b8458cdc11f1ab58db3cdd6d5be05727732d79a9e6ff967ad73cbe4520";
constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct Checker {
  int failures = 0;
  void operator()(bool ok, const char* rule) {
    logSelfTestRule(ok, "[JobRecoverySelfTest]", "FAILED:", rule, failures, __FILE__, __LINE__);
  }
};

PrintJobRecord withStatus(const char* status) {
  PrintJobRecord r;
  r.status = QString::fromLatin1(status);
  return r;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// Returns the failure count. The blocks build their own books, so the process-wide ones stay
// untouched.
int runJobRecoverySelfTest() {
  Checker check;

  {
    DeliveryBook book;
    book.set("a", DeliveryHeld);
    check(book.releaseIfHeld("a", DeliveryFailed) && book.get("a") == DeliveryFailed,
          "a held token released with failed becomes failed");
    book.set("b", DeliveryDone);
    check(!book.releaseIfHeld("b", DeliveryFailed) && book.get("b") == DeliveryDone,
          "a release never turns a printed job into a failed one");
    // The size of 2 stands for a and b: a lookup through operator[] instead of find would insert
    // the unseen token and break this.
    check(!book.releaseIfHeld("never", DeliveryFailed) && book.get("never") == DeliveryUnknown && book.size() == 2,
          "releasing a token the book never had changes nothing");
    book.setDigest("stateless", "abc");
    check(book.digestOf("stateless").empty(), "a digest for a token without a state is not kept");
    book.set("c", DeliveryHeld);
    book.setDigest("c", "d1");
    book.set("c", DeliveryHeld);
    check(book.digestOf("c") == "d1", "marking a token held again keeps its first digest");
    book.set("", DeliveryHeld);
    check(book.size() == 3, "an empty token is ignored");
  }
  {
    DeliveryBook book;
    // 2005 tokens go into a book of 2000, so t0 to t4 are pushed out and t5 is the oldest left.
    for (int i = 0; i <= 2004; ++i) book.set("t" + std::to_string(i), DeliveryHeld);
    check(book.get("t0") == DeliveryUnknown && book.get("t2004") == DeliveryHeld && book.size() == 2000,
          "the book forgets its oldest token beyond 2000");
  }
  check(sameHeldCopy(kAbcSha256, upper(kAbcSha256)), "the same digest in upper case is the same held copy");
  check(!sameHeldCopy(kAbcSha256, kTestBinding), "two different digests are not the same held copy");
  check(sameHeldCopy("", kAbcSha256), "nothing to compare is not a disagreement");

  struct Row {
    DeliveryState state;
    bool resend, match, verify;
    ArrivalClass want;
  };
  // A row reads state, resend, match, verify, wanted class. The first one fails if the digest test
  // ever moves below the switch.
  const Row rows[] = {
      {DeliveryHeld, false, false, true, ArrivalClass::Corrupt},
      {DeliveryHeld, true, true, false, ArrivalClass::AlreadyHeld},
      {DeliveryHeld, false, true, true, ArrivalClass::AlreadyHeld},
      {DeliveryDone, false, true, false, ArrivalClass::AlreadyFinished},
      {DeliveryDone, true, true, true, ArrivalClass::AlreadyFinished},
      {DeliveryFailed, true, true, true, ArrivalClass::AlreadyFinished},
      {DeliveryLost, true, true, true, ArrivalClass::VerifyWithServer},
      {DeliveryLost, false, true, true, ArrivalClass::VerifyWithServer},
      {DeliveryLost, true, true, false, ArrivalClass::NoRecord},
      {DeliveryUnknown, false, true, false, ArrivalClass::Accept},
      {DeliveryUnknown, false, true, true, ArrivalClass::Accept},
      {DeliveryUnknown, true, true, true, ArrivalClass::VerifyWithServer},
      {DeliveryUnknown, true, true, false, ArrivalClass::NoRecord},
      {DeliveryUnknown, false, false, false, ArrivalClass::Corrupt},
  };
  bool tableOk = true;
  for (const Row& r : rows) tableOk = tableOk && classifyArrival(r.state, r.resend, r.match, r.verify) == r.want;
  check(tableOk, "classifyArrival follows its table, a digest mismatch first");

  check(DeliveryBook::stateAfterRestart(withStatus("QUEUED")) == DeliveryLost, "a queued job is lost after a restart");
  check(DeliveryBook::stateAfterRestart(withStatus("COMPLETED")) == DeliveryDone &&
            DeliveryBook::stateAfterRestart(withStatus("COLLECTED")) == DeliveryDone,
        "a completed or collected job is done after a restart");
  check(DeliveryBook::stateAfterRestart(withStatus("FAILED")) == DeliveryFailed &&
            DeliveryBook::stateAfterRestart(withStatus("PAPER_OUT")) == DeliveryFailed &&
            DeliveryBook::stateAfterRestart(withStatus("PRINTING")) == DeliveryFailed,
        "a failed, stalled or printing job is failed after a restart");

  check(documentSha256Hex(QByteArray("abc")) == kAbcSha256, "documentSha256Hex of abc is the published value");
  const std::string intake = intakeDigest(kTestSecret, kAbcSha256);
  check(intake == kTestIntakeOfAbc && intakeDigest(kTestSecret, kAbcSha256) == intake,
        "the intake digest equals the customer page's value and is stable");
  check(intakeDigest("ffeeddccbbaa99887766554433221100", kAbcSha256) != intake && intake != kAbcSha256,
        "another job secret gives another intake digest, and it differs from the document's SHA-256");
  check(intakeDigest(upper(kTestSecret), upper(kAbcSha256)) == intake, "hex input is read in either case");
  check(intakeDigest("abcde", kAbcSha256).empty() && intakeDigest(kTestSecret, "zz").empty(),
        "a malformed secret or digest gives no intake digest");
  check(std::string(deliveryStateWire(DeliveryUnknown)) == "unknown" &&
            std::string(deliveryStateWire(DeliveryHeld)) == "held" &&
            std::string(deliveryStateWire(DeliveryDone)) == "done" &&
            std::string(deliveryStateWire(DeliveryFailed)) == "failed" &&
            std::string(deliveryStateWire(DeliveryLost)) == "lost" && std::string(deliveryStateWire(9)) == "unknown",
        "the delivery wire names are those the customer's page knows");

  // Job control.
  const std::string proof = jobControlAuth(kTestSecret);
  const std::string binding = jobControlBinding(proof);
  check(proof == kTestProof && binding == kTestBinding, "proof and binding equal the customer page's values");
  check(binding != proof && proof != kTestSecret && proof != intake,
        "the binding, the proof, the secret and the intake digest all differ");
  check(judgeJobControl(ControlSource::CustomerPhone, binding, proof) == ControlVerdict::Allowed &&
            judgeJobControl(ControlSource::CustomerPhone, binding, upper(proof)) == ControlVerdict::Allowed,
        "the uploading phone's proof is allowed, in either case");
  const std::string otherProof = jobControlAuth("ffeeddccbbaa99887766554433221100");
  check(judgeJobControl(ControlSource::CustomerPhone, binding, otherProof) == ControlVerdict::ProofMismatch &&
            judgeJobControl(ControlSource::CustomerPhone, binding, binding) == ControlVerdict::ProofMismatch,
        "another customer's proof, or the binding itself, does not match");
  check(judgeJobControl(ControlSource::CustomerPhone, binding, "") == ControlVerdict::NoProof &&
            judgeJobControl(ControlSource::CustomerPhone, binding, "xyz") == ControlVerdict::NoProof,
        "an empty or malformed proof is no proof");
  check(judgeJobControl(ControlSource::CustomerPhone, "", proof) == ControlVerdict::OutletOnly,
        "an unbound job is outlet only");
  check(judgeJobControl(ControlSource::OutletWindow, "", "") == ControlVerdict::Allowed &&
            judgeJobControl(ControlSource::OutletWindow, binding, otherProof) == ControlVerdict::Allowed,
        "the outlet's window is always allowed");
  check(std::string(controlVerdictName(ControlVerdict::Allowed)) == "allowed" &&
            std::string(controlVerdictName(ControlVerdict::ProofMismatch)) == "proof does not match the job" &&
            std::string(controlVerdictName(static_cast<ControlVerdict>(7))) == "refused",
        "verdict names are a closed vocabulary");
  {
    JobControlBook book;
    const std::string other(64, 'b');
    check(book.bind("#TRK-A", binding) && book.get("#TRK-A") == binding, "a first binding is kept");
    check(!book.bind("#TRK-A", other) && book.get("#TRK-A") == binding, "a second value never takes a job over");
    check(book.bind("#TRK-A", binding), "rebinding the same value is harmless");
    check(!book.bind("#TRK-B", "") && book.get("#TRK-B").empty(), "an empty value binds nothing");
    JobControlBook big;
    big.bind("first", binding);
    // With "first" this makes 2004 bindings, so "first", c0, c1 and c2 are dropped and c3 to c2002
    // remain.
    for (int i = 0; i <= 2002; ++i) big.bind("c" + std::to_string(i), binding);
    check(big.get("first").empty() && big.get("c2002") == binding && big.size() == 2000,
          "the book forgets its oldest token beyond 2000");
  }
  const std::string dc = reprintDocCheck(kAbcSha256);
  check(dc == kTestDocCheckOfAbc && reprintDocCheck(upper(kAbcSha256)) == dc && dc.size() == 64,
        "the document check equals the customer page's value, in either case");
  check(reprintDocCheck(intake) != dc, "another digest gives another document check");
  check(reprintDocCheck("").empty() && reprintDocCheck(std::string(kAbcSha256).substr(0, 63)).empty(),
        "a malformed digest gives no document check");
  return check.failures;
}
