// The bounds of uploads held in memory: 50 MiB a document, the in-flight
// budget for all of them together (claimed at the header when declared, by
// buffer capacity otherwise, and shared by phone when phones contend for
// it), and the sweep of uploads that stopped sending or hold the budget too
// slowly while another phone waits.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>

#include "core/e2ee.h"
#include "core/json_text.h"
#include "core/printer_node_app.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "jobs/order_number.h"

namespace {

constexpr std::int64_t kIdleMs = 60000;

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20); }

// The two refusals without a refusal word, written by hand in their own
// member order.
std::string handBuiltRefusal(const std::string& token, const std::string& reason) {
  return "{\"type\":\"DELIVERY_FAILED\",\"originalType\":\"PRINT_JOB\",\"token\":\"" + jsonString(token, 64) +
         "\",\"reason\":\"" + reason + "\"}";
}

bool stoppedTransfer(const TransferState& t) { return t.oversized || t.lost || t.refusedForBudget; }

// What one upload claims: its buffer, and while it goes on, the part of its
// declared size it has not given up.
std::uint64_t transferClaim(const TransferState& t) {
  const std::uint64_t held = t.buffer.capacity();
  if (stoppedTransfer(t) || t.fileSize <= 0) return held;
  const std::uint64_t declared = static_cast<std::uint64_t>(t.fileSize);
  return std::max(held, declared - std::min(declared, t.heldBack));
}

const std::string& phoneOf(const std::string& key, const TransferState& t) { return t.phone.empty() ? key : t.phone; }

// Keeps a phone map within its bound: the entry that sorts first by its
// time goes.
template <typename Map, typename TimeOf>
void keepWithinBound(Map& map, TimeOf timeOf) {
  while (map.size() > kBudgetPhonesRemembered) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it)
      if (timeOf(it->second) < timeOf(oldest->second)) oldest = it;
    map.erase(oldest);
  }
}

// Forgets the phones whose wait for the budget lapsed.
template <typename Waiters>
void forgetLapsedWaiters(Waiters& waiters, std::int64_t nowMs) {
  for (auto it = waiters.begin(); it != waiters.end();)
    it = nowMs - it->second.sinceMs > kBudgetWaitMs ? waiters.erase(it) : std::next(it);
}

}  // namespace

std::uint64_t PrinterNodeApp::committedTransferBytesLocked(const std::string& key) const {
  std::uint64_t sum = 0;
  for (const auto& kv : transfers)
    if (kv.first != key) sum += transferClaim(kv.second);
  return sum;
}

std::string PrinterNodeApp::transferPhone(const std::string& key) {
  if (!isRelayTransferKey(key)) return key;
  std::lock_guard<std::mutex> lk(sessionOwnersMutex);
  const auto it = sessionOwners.find(key.substr(3));
  return it == sessionOwners.end() || it->second.empty() ? key : it->second;
}

bool PrinterNodeApp::claimTransferBytesLocked(const std::string& key, const TransferState& state, std::uint64_t need,
                                              std::int64_t nowMs) {
  const std::string& phone = phoneOf(key, state);
  forgetLapsedWaiters(budgetWaiters, nowMs);
  const std::uint64_t committed = committedTransferBytesLocked(key);
  if (committed <= inFlightBudget && inFlightBudget - committed >= need) {
    budgetWaiters.erase(phone);
    return true;
  }
  // Contended: the budget is shared evenly by the phones that want it (those
  // with an upload going on, those waiting, and the asker). The asker may
  // take room from phones holding more than their share, within its own.
  struct Holding {
    std::uint64_t claim = 0, held = 0;
  };
  std::map<std::string, Holding> phones;
  std::set<std::string> wanting{phone};
  for (const auto& kv : transfers) {
    if (kv.first == key) continue;
    const std::string& owner = phoneOf(kv.first, kv.second);
    Holding& h = phones[owner];
    h.claim += transferClaim(kv.second);
    h.held += kv.second.buffer.capacity();
    if (!stoppedTransfer(kv.second)) wanting.insert(owner);
  }
  for (const auto& w : budgetWaiters) wanting.insert(w.first);
  const std::uint64_t share = inFlightBudget / wanting.size();
  const std::uint64_t own = phones[phone].claim;
  if (own > share || share - own < need) return false;
  std::vector<std::pair<std::uint64_t, std::string>> over;  // what each phone above its share can give
  std::uint64_t spare = 0;
  for (const auto& p : phones) {
    const std::uint64_t floor = std::max(share, p.second.held);
    if (p.first == phone || p.second.claim <= floor) continue;
    over.emplace_back(p.second.claim - floor, p.first);
    spare += p.second.claim - floor;
  }
  std::uint64_t deficit = committed + need - inFlightBudget;
  if (spare < deficit) {
    budgetWaiters[phone] = BudgetWaiter{nowMs, need};
    keepWithinBound(budgetWaiters, [](const BudgetWaiter& w) { return w.sinceMs; });
    return false;
  }
  // The phone holding most over its share gives first; within a phone, its
  // uploads give what they claim beyond the bytes they hold.
  std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& o : over) {
    std::uint64_t give = std::min(o.first, deficit);
    deficit -= give;
    for (auto& kv : transfers) {
      TransferState& t = kv.second;
      if (give == 0) break;
      if (kv.first == key || phoneOf(kv.first, t) != o.second || stoppedTransfer(t) || t.fileSize <= 0) continue;
      const std::uint64_t claim = transferClaim(t), held = t.buffer.capacity();
      const std::uint64_t part = std::min(give, claim - held);
      t.heldBack += part;
      give -= part;
    }
    if (deficit == 0) break;
  }
  budgetWaiters.erase(phone);
  return true;
}

std::vector<std::string> PrinterNodeApp::paceEndingsLocked(std::int64_t nowMs) {
  for (auto it = paceCoolDowns.begin(); it != paceCoolDowns.end();)
    it = it->second <= nowMs ? paceCoolDowns.erase(it) : std::next(it);
  std::uint64_t claimed = 0;
  for (const auto& kv : transfers) claimed += transferClaim(kv.second);
  std::uint64_t free = claimed < inFlightBudget ? inFlightBudget - claimed : 0;
  // The most any phone still waiting asked for (one that found room since,
  // or whose wait lapsed, waits no longer).
  forgetLapsedWaiters(budgetWaiters, nowMs);
  std::uint64_t need = 0;
  for (const auto& w : budgetWaiters)
    if (w.second.need > free) need = std::max(need, w.second.need);
  std::vector<std::string> ended;
  if (need == 0) return ended;
  std::vector<std::pair<std::uint64_t, std::string>> slow;
  for (const auto& kv : transfers)
    if (kv.second.slow && !stoppedTransfer(kv.second)) slow.emplace_back(transferClaim(kv.second), kv.first);
  std::sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& s : slow) {
    if (free >= need) break;
    free += s.first;
    ended.push_back(s.second);
    const std::string phone = phoneOf(s.second, transfers.at(s.second));
    budgetWaiters.erase(phone);
    paceCoolDowns[phone] = nowMs + kPaceCoolDownMs;
    keepWithinBound(paceCoolDowns, [](std::int64_t until) { return until; });
  }
  return ended;
}

bool PrinterNodeApp::rejectIfTooLarge(TransferState& state, const std::string& declared) {
  if (declared.empty()) return false;
  // The unsigned conversion on purpose: a leading minus wraps to a huge value
  // and is refused with it.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(declared.c_str(), &end, 10);
  if (end == declared.c_str() || errno == ERANGE) return false;
  if (value <= kTransferDocumentLimit) return false;
  state.oversized = true;
  TW_LOG_LIMITED(WARN, "[SECURITY] refusing job " + jobRef(state.token) + ": sender declared " + megabytes(value) +
                           " MB, limit is " + megabytes(kTransferDocumentLimit) + " MB");
  sendTooLargeRefusal(state.token);
  return true;
}

void PrinterNodeApp::sendTooLargeRefusal(const std::string& token) {
  sendWebSocketMessage(handBuiltRefusal(token, "This file is larger than the " + megabytes(kTransferDocumentLimit) +
                                                   " MB limit. Try splitting it or reducing the quality."));
}

void PrinterNodeApp::sendTransferBusy(const std::string& token) {
  // The budget, not the bytes in use: the figure the shop can act on.
  TW_LOG_LIMITED(WARN, "[TRANSFER] job " + jobRef(token) + " refused: in-flight documents already hold " +
                           megabytes(inFlightBudget) + " MB");
  sendBusyRefusal(token);
}

void PrinterNodeApp::sendBusyRefusal(const std::string& token) {
  sendWebSocketMessage(
      handBuiltRefusal(token, "The outlet is receiving other documents right now. Try again in a minute."));
}

bool PrinterNodeApp::endTransferAsBusy(const std::string& key, const std::string& why) {
  std::optional<TransferState> taken;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    auto it = transfers.find(key);
    if (it == transfers.end()) return false;
    taken.emplace(std::move(it->second));
    transfers.erase(it);
  }
  wipeBuffer(taken->buffer);
  // A phone refused already was told then.
  if (!taken->oversized && !taken->refusedForBudget && !taken->token.empty()) {
    TW_LOG_LIMITED(WARN, "[TRANSFER] job " + jobRef(taken->token) + " ended: " + why);
    sendBusyRefusal(taken->token);
  }
  return true;
}

bool PrinterNodeApp::growTransferBufferLocked(const std::string& key, TransferState& state, std::uint64_t need) {
  const std::uint64_t cap = state.buffer.capacity();
  std::uint64_t grown = std::max(cap * 2, need);
  if (grown > kTransferDocumentLimit) grown = kTransferDocumentLimit;
  // A declared upload grows no further than what it claims (its size, less
  // what it gave up to other phones) while that holds the need: the bytes,
  // not the declaration, are what is held.
  if (state.fileSize > 0) grown = std::min(grown, std::max(need, transferClaim(state)));
  if (!claimTransferBytesLocked(key, state, grown, E2EE::clockMs())) {
    state.refusedForBudget = true;
    wipeBuffer(state.buffer);
    sendTransferBusy(state.token);
    return false;
  }
  // Never left to the vector: the old block is zeroed before it goes, and
  // given back as its bytes move, so that a growth does not hold them twice.
  std::vector<unsigned char> bigger;
  bigger.reserve(static_cast<std::size_t>(grown));
  moveBufferInto(state.buffer, bigger);
  state.buffer.swap(bigger);
  return true;
}

int PrinterNodeApp::sweepIdleTransfers(std::int64_t nowMs) {
  std::vector<TransferState> dropped;
  std::vector<std::string> relayIds, slow;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    for (auto it = transfers.begin(); it != transfers.end();) {
      TransferState& t = it->second;
      if (nowMs - t.lastFrameMs > kIdleMs) {
        if (isRelayTransferKey(it->first)) relayIds.push_back(it->first.substr(3));
        dropped.push_back(std::move(t));
        it = transfers.erase(it);
        continue;
      }
      // The pace: an upload that moved less than the floor's worth over its
      // last window, with bytes still owed, is slow, and gives way when a
      // phone waits for the budget. A stopped one claims nothing and waits
      // for its end.
      if (t.paceMarkMs == 0) {
        t.paceMarkMs = nowMs;  // an upload put in the table without a header
        t.paceMarkBytes = t.movedBytes;
      } else if (!stoppedTransfer(t) && nowMs - t.paceMarkMs > kUploadFloorWindowMs) {
        const std::uint64_t moved = t.movedBytes - t.paceMarkBytes;
        const bool owed = t.fileSize < 0 || static_cast<std::uint64_t>(t.fileSize) > t.buffer.size();
        t.slow = owed && moved < kUploadFloorBytesPerSecond * (kUploadFloorWindowMs / 1000);
        t.paceMarkMs = nowMs;
        t.paceMarkBytes = t.movedBytes;
      }
      ++it;
    }
    slow = paceEndingsLocked(nowMs);
  }
  E2EE& sessions = E2EE::instance();
  for (const std::string& id : relayIds) sessions.forget(id);
  int ended = 0;
  for (const std::string& key : slow) {
    if (!endTransferAsBusy(key, "it moved slower than " + std::to_string(kUploadFloorBytesPerSecond >> 10) +
                                    " KiB/s over " + std::to_string(kUploadFloorWindowMs / 1000) +
                                    " s while another phone waited, so its share of the in-flight budget went to "
                                    "the phone waiting"))
      continue;
    ++ended;
    if (isRelayTransferKey(key)) sessions.forget(key.substr(3));
  }
  // Sessions without progress for the idle limit, or past their lifetime,
  // end with whatever upload they still carry.
  const std::vector<std::string> expired = sessions.expireIdle(nowMs, kIdleMs, E2EE::kLifetimeMs);
  pruneE2eeOwners();
  for (const std::string& id : expired) {
    std::lock_guard<std::mutex> lk(transfersMutex);
    auto it = transfers.find("ws-" + id);
    if (it == transfers.end()) continue;
    dropped.push_back(std::move(it->second));
    transfers.erase(it);
  }
  for (TransferState& t : dropped) {
    TW_LOG_LIMITED(WARN, "[TRANSFER] job " + jobRef(t.token) + ": no frame for 60s after " +
                             std::to_string(t.buffer.size()) + " bytes - upload abandoned, dropped");
    wipeBuffer(t.buffer);
    if (!t.oversized && !t.refusedForBudget && !t.token.empty())
      sendDeliveryRefusal(t.token, "corrupt", "The upload stopped before it finished. It will be sent again.");
  }
  if (!expired.empty())
    TW_LOG_LIMITED(INFO, "[E2EE] forgot " + std::to_string(expired.size()) + " idle relay session key(s)");
  return static_cast<int>(dropped.size()) + ended;
}
