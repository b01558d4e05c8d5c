// Upload frames: a header, chunks in order, an end frame, reassembled per
// transfer key in memory only. The transfers mutex is held from lookup to the
// last change of an upload (refusals raised on the way are sent with it
// held); the end frame moves the upload out and works after releasing it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "core/e2ee.h"
#include "core/json_text.h"
#include "core/printer_node_app.h"
#include "core/relay_policy.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "jobs/order_number.h"

namespace {

constexpr std::size_t kTransportNotesMax = 512;
constexpr std::size_t kChunkHead = 5;  // type byte and chunk index

// Leading digits of a signed decimal; -1 when none or out of range.
std::int64_t declaredSize(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return -1;
  return v;
}

// The "amount" when its leading part reads as a number, else the default.
double declaredAmount(const std::string& text, double fallback) {
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno == ERANGE) return fallback;
  return v;
}

// The "printSettings" object of a header: from the "{" that follows the key
// (spaces allowed) to its matching "}", braces inside strings not counted.
// Empty when the value is not an object or the object is never closed.
std::string printSettingsObject(const std::string& header) {
  static const std::string kKey = "\"printSettings\":";
  const std::size_t at = header.find(kKey);
  if (at == std::string::npos) return std::string();
  std::size_t start = at + kKey.size();
  while (start < header.size() &&
         (header[start] == ' ' || header[start] == '\t' || header[start] == '\n' || header[start] == '\r'))
    ++start;
  if (start >= header.size() || header[start] != '{') return std::string();
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < header.size(); ++i) {
    const char c = header[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return header.substr(start, i - start + 1);
    }
  }
  return std::string();
}

// Moves the key's upload out of the table, holding the lock only for that.
std::optional<TransferState> takeTransfer(std::mutex& mu, std::map<std::string, TransferState>& table,
                                          const std::string& key) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  std::optional<TransferState> taken(std::move(it->second));
  table.erase(it);
  return taken;
}

}  // namespace

void PrinterNodeApp::handleIncomingFrame(const std::string& key, const std::vector<unsigned char>& frame) {
  if (frame.empty()) return;
  // The state lock alone, before the transfers lock.
  if (activation() != 1) {
    dropTransfer(key);
    return;
  }
  switch (frame[0]) {
    case 0x01:
      handleHeaderFrame(key, frame);
      break;
    case 0x02:
      handleChunkFrame(key, frame);
      break;
    case 0x03:
      handleEndFrame(key);
      break;
    default:
      break;
  }
}

void PrinterNodeApp::handleHeaderFrame(const std::string& key, const std::vector<unsigned char>& frame) {
  const std::size_t headerBytes = frame.size() - 1;
  if (headerBytes > kTransferHeaderLimit) {
    // Keep nothing of it; whatever the key held goes, as a new header would
    // replace it, so every text kept from a header is bounded by the
    // header's own limit. Only the token is read, for the refusal, and the
    // refusal echoes at most its first bytes.
    dropTransfer(key);
    logRelayPolicy(true, "refused an upload header of " + std::to_string(headerBytes) + " bytes (the limit is " +
                             std::to_string(kTransferHeaderLimit) + ")");
    std::string token = getJsonValue(std::string(frame.begin() + 1, frame.end()), "token");
    if (token.empty()) token = "#TRK-P2P";
    sendDeliveryRefusal(utf8Prefix(token, kEchoedTokenBytes), "corrupt",
                        "The document arrived damaged. It will be sent again.");
    return;
  }
  const std::string header(frame.begin() + 1, frame.end());
  const std::string phone = transferPhone(key);
  std::unique_lock<std::mutex> lk(transfersMutex);
  const bool repeated = transfers.count(key) != 0;
  TransferState& t = transfers[key];
  const std::int64_t now = E2EE::clockMs();
  // A repeated header restarts the upload from nothing, stop flags included,
  // but not the pace of one that held a share of the budget: starting again
  // is no progress. One refused its share starts afresh.
  const bool keepPace = repeated && !t.refusedForBudget && !t.oversized;
  const std::uint64_t moved = keepPace ? t.movedBytes : 0, markBytes = keepPace ? t.paceMarkBytes : 0;
  const std::int64_t markMs = keepPace ? t.paceMarkMs : now;
  const bool slow = keepPace && t.slow;
  wipeBuffer(t.buffer);
  t = TransferState();
  t.phone = phone;
  t.createdMs = t.lastFrameMs = now;
  t.movedBytes = moved;
  t.paceMarkBytes = markBytes;
  t.paceMarkMs = markMs;
  t.slow = slow;
  t.token = getJsonValue(header, "token");
  if (t.token.empty()) t.token = "#TRK-P2P";
  if (t.token.size() > kJobTokenBytesMax) {
    // No job's token is this long: nothing of the upload is kept.
    const std::string echoed = utf8Prefix(t.token, kEchoedTokenBytes);
    transfers.erase(key);
    TW_LOG_LIMITED(WARN, "[TRANSFER] refused an upload whose token is longer than " +
                             std::to_string(kJobTokenBytesMax) + " bytes");
    sendDeliveryRefusal(echoed, "corrupt", "The document arrived damaged. It will be sent again.");
    return;
  }
  t.owner = getJsonValue(header, "owner");
  t.fileName = getJsonValue(header, "fileName");
  if (t.fileName.empty()) t.fileName = "print_document.pdf";

  const std::string size = getJsonValue(header, "fileSize");
  if (rejectIfTooLarge(t, size)) return;
  if (!size.empty()) t.fileSize = declaredSize(size);

  if (t.fileSize < 0) t.fileSize = -1;
  // The declared size is claimed from now on but not allocated: the buffer
  // grows with the bytes, so what a header costs does not depend on the
  // size it declares. A phone ended for its pace is refused while it cools
  // down.
  const auto cooling = paceCoolDowns.find(t.phone);
  const bool coolingDown = cooling != paceCoolDowns.end() && cooling->second > now;
  const std::uint64_t claim = t.fileSize > 0 ? static_cast<std::uint64_t>(t.fileSize) : 0;
  if (coolingDown) {
    t.refusedForBudget = true;
    TW_LOG_LIMITED(WARN, "[TRANSFER] job " + jobRef(t.token) +
                             " refused: its phone was ended for its pace less than a minute ago");
    sendBusyRefusal(t.token);
    return;
  }
  if (!claimTransferBytesLocked(key, t, claim, now)) {
    t.refusedForBudget = true;
    sendTransferBusy(t.token);
    return;
  }

  t.amount = declaredAmount(getJsonValue(header, "amount"), t.amount);
  t.sha256 = getJsonValue(header, "sha256");
  t.jobSecret = getJsonValue(header, "jobSecret");
  t.resend = getJsonValue(header, "resend") == "true";
  t.staged = getJsonValue(header, "staged") == "true";
  readReprintHeaderFields(header, &t);
  t.printSettings = printSettingsObject(header);
  lk.unlock();
  // A relay session lives on its upload's progress: beginning one is (a
  // restart of one that held its share is not).
  if (!keepPace && isRelayTransferKey(key)) E2EE::instance().noteProgress(key.substr(3));
}

void PrinterNodeApp::handleChunkFrame(const std::string& key, const std::vector<unsigned char>& frame) {
  if (!appendChunk(key, frame) || !isRelayTransferKey(key)) return;
  // Bytes taken are the progress that keeps a relay session.
  E2EE::instance().noteProgress(key.substr(3));
}

bool PrinterNodeApp::appendChunk(const std::string& key, const std::vector<unsigned char>& frame) {
  if (frame.size() <= kChunkHead) return false;
  std::lock_guard<std::mutex> lk(transfersMutex);
  auto it = transfers.find(key);
  if (it == transfers.end()) return false;
  TransferState& t = it->second;
  if (t.oversized || t.lost || t.refusedForBudget) return false;
  t.lastFrameMs = E2EE::clockMs();

  const std::uint32_t index = (std::uint32_t(frame[1]) << 24) | (std::uint32_t(frame[2]) << 16) |
                              (std::uint32_t(frame[3]) << 8) | std::uint32_t(frame[4]);
  if (index != t.nextChunk) {
    t.lost = true;
    wipeBuffer(t.buffer);
    TW_LOG_LIMITED(WARN, "[TRANSFER] job " + jobRef(t.token) + ": chunk " + std::to_string(index) + " arrived when " +
                             std::to_string(t.nextChunk) + " was due - frames were lost");
    return false;
  }
  t.nextChunk = index + 1;

  const std::size_t bytes = frame.size() - kChunkHead;
  const std::uint64_t need = std::uint64_t(t.buffer.size()) + bytes;
  if (t.fileSize >= 0 && need > static_cast<std::uint64_t>(t.fileSize)) {
    t.lost = true;
    wipeBuffer(t.buffer);
    TW_LOG_LIMITED(WARN, "[TRANSFER] job " + jobRef(t.token) + ": more bytes than the " +
                             std::to_string(t.fileSize) + " declared - not buffering the rest");
    return false;
  }
  if (need > kTransferDocumentLimit) {
    t.oversized = true;
    wipeBuffer(t.buffer);
    std::cerr << "[SECURITY] Dropped oversized payload exceeding " << (kTransferDocumentLimit >> 20) << " MB"
              << std::endl;
    return false;
  }
  if (t.buffer.capacity() < need && !growTransferBufferLocked(key, t, need)) return false;
  t.buffer.insert(t.buffer.end(), frame.begin() + kChunkHead, frame.end());
  t.movedBytes += bytes;
  return true;
}

void PrinterNodeApp::handleEndFrame(const std::string& key) {
  std::optional<TransferState> taken = takeTransfer(transfersMutex, transfers, key);
  if (!taken) return;
  TransferState& t = *taken;
  // No longer in flight: nothing below holds the transfers lock.
  if (t.refusedForBudget) return;
  if (t.oversized) {
    std::cerr << "[SECURITY] Discarded oversized job " << jobRef(t.token) << " \xE2\x80\x94 not sent to the spooler."
              << std::endl;
    sendTooLargeRefusal(t.token);
    return;
  }
  const std::size_t size = t.buffer.size();
  if (t.lost || (t.fileSize >= 0 && static_cast<std::uint64_t>(t.fileSize) != size)) {
    wipeBuffer(t.buffer);
    TW_LOG_LIMITED(WARN, "[TRANSFER] job " + jobRef(t.token) + " incomplete: " + std::to_string(size) + " of " +
                             std::to_string(t.fileSize) + " bytes - not printed");
    sendDeliveryRefusal(t.token, "corrupt", "The document arrived incomplete. It will be sent again.");
    return;
  }
  std::cout << "\x1b[1;32m[MEMORY STREAM]\x1b[0m Transfer Complete. Received " << size << " bytes in RAM" << std::endl;
  const bool relay = isRelayTransferKey(key);
  if (!t.freeReprint) noteTransport(t.token, relay);
  TW_LOG_LIMITED(INFO, std::string("[TRANSFER] via ") + (relay ? "WebSocket relay (binary)" : "P2P DataChannel") +
                           ": complete job " + jobRef(t.token) + " " + std::to_string(size) + " bytes -> intake");
  acceptDelivery(std::move(t));
}

void PrinterNodeApp::dropTransfer(const std::string& key) {
  std::optional<TransferState> taken = takeTransfer(transfersMutex, transfers, key);
  // After the lock: the upload no longer counts against the budget.
  if (taken) wipeBuffer(taken->buffer);
}

void PrinterNodeApp::noteTransport(const std::string& token, bool relay) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lk(ledgerMutex);
  // The smallest token goes, even when this token is already noted.
  if (relayTransport.size() >= kTransportNotesMax) relayTransport.erase(relayTransport.begin());
  relayTransport[token] = relay;
}

void PrinterNodeApp::sendDocumentAck(const std::string& peer, const std::string& token, const std::string&) {
  std::string target = isRelayTransferKey(peer) ? peer.substr(3) : peer;
  if (target == "unknown" || target == "binary") target.clear();
  std::string text = "{\"type\":\"DOC_ACK\",\"token\":\"" + jsonString(token, 200) + "\"";
  if (!target.empty()) text += ",\"target\":\"" + jsonString(target, 200) + "\"";
  text += "}";
  sendWebSocketMessage(text);
  TW_LOG_LIMITED(INFO, "[TRANSFER] acknowledged job " + jobRef(token) + " to " +
                           (target.empty() ? "all clients" : "one client"));
}
