#pragma once
// The tests' view of the node's private members (the class names this struct
// as a friend). One definition for every test file.
#include <functional>
#include <string>

#include "core/printer_node_app.h"
#include "core/webrtc_manager.h"

struct NodeTestAccess {
  static NativeWebSocketClient& webSocket(PrinterNodeApp& node) { return node.webSocket; }
  static void setSendHook(PrinterNodeApp& node, std::function<void(const std::string&)> hook) {
    node.sendHook = std::move(hook);
  }
  static std::string signAnswer(PrinterNodeApp& node, const std::string& nonce, const std::string& sdp) {
    WebRtcManager& m = *node.webrtc;
    WebRtcManager::AnswerSigner signer;
    {
      std::lock_guard<std::mutex> lk(m.lock);
      signer = m.answerSigner;
    }
    return signer ? signer(nonce, sdp) : std::string("<no signer>");
  }
  static const char* stage(PrinterNodeApp& node) { return node.stage.load(); }
  static std::int64_t inFlightBudget(PrinterNodeApp& node) { return node.inFlightBudget; }
  static std::uint32_t signallingThreadId(PrinterNodeApp& node) { return node.signallingThreadId.load(); }
  // Puts an upload in the node's map, as the delivery code does.
  static void putTransfer(PrinterNodeApp& node, const std::string& key, TransferState state) {
    std::lock_guard<std::mutex> lk(node.transfersMutex);
    node.transfers[key] = std::move(state);
  }
  static std::size_t transferCount(PrinterNodeApp& node) {
    std::lock_guard<std::mutex> lk(node.transfersMutex);
    return node.transfers.size();
  }
};
