// The bounds of uploads held in memory: 50 MiB a document, the in-flight
// budget for all of them together (claimed at the header when declared, by
// buffer capacity otherwise), and the sweep of uploads that stopped sending.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/e2ee.h"
#include "core/json_text.h"
#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "jobs/order_number.h"

namespace {

constexpr std::int64_t kIdleMs = 60000;

std::string logRef(const std::string& token) { return jobRef(QString::fromStdString(token)).toStdString(); }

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
  Logger::log(Logger::WARN,
              "[SECURITY] refusing job " + logRef(state.token) + ": sender declared " + megabytes(value) +
                  " MB, limit is " + megabytes(kTransferDocumentLimit) + " MB",
              __FILE__, __LINE__);
  sendTooLargeRefusal(state.token);
  return true;
}

void PrinterNodeApp::sendTooLargeRefusal(const std::string& token) {
  sendWebSocketMessage(handBuiltRefusal(token, "This file is larger than the " + megabytes(kTransferDocumentLimit) +
                                                   " MB limit. Try splitting it or reducing the quality."));
}

void PrinterNodeApp::sendTransferBusy(const std::string& token) {
  // The budget, not the bytes in use: the figure the shop can act on.
  Logger::log(Logger::WARN,
              "[TRANSFER] job " + logRef(token) + " refused: in-flight documents already hold " +
                  megabytes(inFlightBudget) + " MB",
              __FILE__, __LINE__);
  sendWebSocketMessage(
      handBuiltRefusal(token, "The outlet is receiving other documents right now. Try again in a minute."));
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
  std::vector<std::string> relayIds;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (nowMs - it->second.lastFrameMs > kIdleMs) {
        if (isRelayTransferKey(it->first)) relayIds.push_back(it->first.substr(3));
        dropped.push_back(std::move(it->second));
        it = transfers.erase(it);
      } else {
        ++it;
      }
    }
  }
  E2EE& sessions = E2EE::instance();
  for (const std::string& id : relayIds) sessions.forget(id);
  const std::size_t expired = sessions.expireIdle(nowMs, kIdleMs).size();
  pruneE2eeOwners();
  for (TransferState& t : dropped) {
    Logger::log(Logger::WARN,
                "[TRANSFER] job " + logRef(t.token) + ": no frame for 60s after " + std::to_string(t.buffer.size()) +
                    " bytes - upload abandoned, dropped",
                __FILE__, __LINE__);
    wipeBuffer(t.buffer);
    if (!t.oversized && !t.refusedForBudget && !t.token.empty())
      sendDeliveryRefusal(t.token, "corrupt", "The upload stopped before it finished. It will be sent again.");
  }
  if (expired != 0)
    Logger::log(Logger::INFO, "[E2EE] forgot " + std::to_string(expired) + " idle relay session key(s)", __FILE__,
                __LINE__);
  return static_cast<int>(dropped.size());
}
