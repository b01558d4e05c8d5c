// The bounds of uploads held in memory: 50 MiB a document, the in-flight
// budget for all of them together (claimed at the header when declared, by
// buffer capacity otherwise), and the sweep of uploads that stopped sending.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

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

}  // namespace

std::uint64_t PrinterNodeApp::committedTransferBytesLocked(const std::string& key) const {
  std::uint64_t sum = 0;
  for (const auto& kv : transfers) {
    if (kv.first == key) continue;
    const TransferState& t = kv.second;
    std::uint64_t claim = t.buffer.capacity();
    const bool stopped = t.oversized || t.lost || t.refusedForBudget;
    if (!stopped && t.fileSize > 0 && static_cast<std::uint64_t>(t.fileSize) > claim)
      claim = static_cast<std::uint64_t>(t.fileSize);
    sum += claim;
  }
  return sum;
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
  const std::uint64_t committed = committedTransferBytesLocked(key);
  const std::uint64_t cap = state.buffer.capacity();
  std::uint64_t grown = std::max(cap * 2, need);
  if (grown > kTransferDocumentLimit) grown = kTransferDocumentLimit;
  if (inFlightBudget < committed || inFlightBudget - committed < grown) {
    state.refusedForBudget = true;
    wipeBuffer(state.buffer);
    sendTransferBusy(state.token);
    return false;
  }
  // Never left to the vector: the old block is zeroed before it goes.
  std::vector<unsigned char> bigger;
  bigger.reserve(static_cast<std::size_t>(grown));
  bigger.assign(state.buffer.begin(), state.buffer.end());
  wipeBuffer(state.buffer);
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
      // The pace: an upload that moved less than the floor's worth over a
      // window, with bytes still owed, holds its share of the budget no
      // longer. A stopped one claims nothing and waits for its end.
      const bool stopped = t.oversized || t.lost || t.refusedForBudget;
      if (t.paceMarkMs == 0) {
        t.paceMarkMs = nowMs;  // an upload put in the table without a header
        t.paceMarkBytes = t.movedBytes;
      } else if (!stopped && nowMs - t.paceMarkMs > kUploadFloorWindowMs) {
        const std::uint64_t moved = t.movedBytes - t.paceMarkBytes;
        const bool owed = t.fileSize < 0 || static_cast<std::uint64_t>(t.fileSize) > t.buffer.size();
        if (owed && moved < kUploadFloorBytesPerSecond * (kUploadFloorWindowMs / 1000)) slow.push_back(it->first);
        t.paceMarkMs = nowMs;
        t.paceMarkBytes = t.movedBytes;
      }
      ++it;
    }
  }
  E2EE& sessions = E2EE::instance();
  for (const std::string& id : relayIds) sessions.forget(id);
  int ended = 0;
  for (const std::string& key : slow) {
    if (!endTransferAsBusy(key, "it moved slower than " + std::to_string(kUploadFloorBytesPerSecond >> 10) +
                                    " KiB/s over " + std::to_string(kUploadFloorWindowMs / 1000) +
                                    " s, so its share of the in-flight budget went to others"))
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
