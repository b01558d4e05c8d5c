#pragma once
// The tests' view of the node's private members (the class names this struct
// as a friend). One definition for every test file.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/printer_node_app.h"
#include "core/webrtc_manager.h"

struct NodeTestAccess {
  // A configuration whose service endpoints lead nowhere (port 1 of loopback).
  static NodeConfig nowhereConfig() {
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = "http://127.0.0.1:1";
    return c;
  }
  static NativeWebSocketClient& webSocket(PrinterNodeApp& node) { return node.webSocket; }
  static void setSendHook(PrinterNodeApp& node, std::function<void(const std::string&)> hook) {
    node.sendHook = std::move(hook);
  }
  static void setRelayFrameHook(PrinterNodeApp& node,
                                std::function<void(const std::string&, const std::vector<unsigned char>&)> hook) {
    node.relayFrameHook = std::move(hook);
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
  static std::uint64_t inFlightBudget(PrinterNodeApp& node) {
    std::lock_guard<std::mutex> lk(node.transfersMutex);
    return node.inFlightBudget;
  }
  static void setInFlightBudget(PrinterNodeApp& node, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lk(node.transfersMutex);
    node.inFlightBudget = bytes;
  }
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
  static bool hasTransfer(PrinterNodeApp& node, const std::string& key) {
    std::lock_guard<std::mutex> lk(node.transfersMutex);
    return node.transfers.count(key) != 0;
  }
  // A copy of the key's upload, read under the transfers lock.
  static std::optional<TransferState> transfer(PrinterNodeApp& node, const std::string& key) {
    std::lock_guard<std::mutex> lk(node.transfersMutex);
    auto it = node.transfers.find(key);
    if (it == node.transfers.end()) return std::nullopt;
    return it->second;
  }
  // The key's buffer size and capacity, read together under the transfers
  // lock; {0, 0} when the key holds no upload.
  struct BufferExtent {
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  static BufferExtent transferBuffer(PrinterNodeApp& node, const std::string& key) {
    std::lock_guard<std::mutex> lk(node.transfersMutex);
    auto it = node.transfers.find(key);
    if (it == node.transfers.end()) return {};
    return {it->second.buffer.size(), it->second.buffer.capacity()};
  }

  // The signalling loop and its judges.
  static PrinterNodeApp::SignallingTimings& timings(PrinterNodeApp& node) { return node.timings; }
  static void connectSignaling(PrinterNodeApp& node) { node.connectSignaling(); }
  static std::atomic<bool>& loopEntered(PrinterNodeApp& node) { return node.loopEntered; }
  static std::int64_t loopBeatMs(PrinterNodeApp& node) { return node.loopBeatMs.load(); }
  static bool signallingAlive(PrinterNodeApp& node) { return node.signallingAlive.load(); }
  static std::int64_t framesSeen(PrinterNodeApp& node) { return node.framesSeen.load(); }
  static std::int64_t pongsSeen(PrinterNodeApp& node) { return node.pongsSeen.load(); }
  static std::int64_t lastActivityMs(PrinterNodeApp& node) { return node.lastActivityMs.load(); }
  static int connectAttempts(PrinterNodeApp& node) { return node.connectAttempts.load(); }
  static bool signInRefused(PrinterNodeApp& node) { return node.signInRefused.load(); }
  static int tokenInvalidations(PrinterNodeApp& node) { return node.tokenInvalidations.load(); }
  static int shopDrops(PrinterNodeApp& node) { return node.shopDrops.load(); }
  // Identity, enrolment and sign-in.
  // The node as one whose identity key could not be read.
  static void forgetIdentityKey(PrinterNodeApp& node) {
    std::lock_guard<std::mutex> lk(node.identityMutex);
    node.identityKey.clear();
  }
  static std::string identityKey(PrinterNodeApp& node) {
    std::lock_guard<std::mutex> lk(node.identityMutex);
    return node.identityKey;
  }
  static std::int64_t accessLifetimeMs(PrinterNodeApp& node) {
    std::lock_guard<std::mutex> lk(node.stateMutex);
    return node.accessExpiresAt - node.accessObtainedAt;
  }
  static std::int64_t lastConflictLogMs(PrinterNodeApp& node) {
    std::lock_guard<std::mutex> lk(node.stateMutex);
    return node.lastConflictLogMs;
  }
  static std::int64_t enrolRetryGapMs(PrinterNodeApp& node) { return node.enrolRetryGapMs; }
  static void setLastEnrolAttemptMs(PrinterNodeApp& node, std::int64_t ms) { node.lastEnrolAttemptMs = ms; }
  static int enrolAttempts(PrinterNodeApp& node) { return node.enrolAttempts.load(); }
  static void parkWhileInactive(PrinterNodeApp& node) { node.parkWhileInactive(); }
  static std::mutex& decisionsMutex(PrinterNodeApp& node) { return node.decisionsMutex; }
  static bool decisionsRunning(PrinterNodeApp& node) { return node.decisionsRunning; }  // decisionsMutex held
  static bool relayTransportNoted(PrinterNodeApp& node, const std::string& token) {
    std::lock_guard<std::mutex> lk(node.ledgerMutex);
    auto it = node.relayTransport.find(token);
    return it != node.relayTransport.end() && it->second;
  }
  // The job's transport note: none, false (data channel) or true (relay).
  static std::optional<bool> transportNote(PrinterNodeApp& node, const std::string& token) {
    std::lock_guard<std::mutex> lk(node.ledgerMutex);
    auto it = node.relayTransport.find(token);
    if (it == node.relayTransport.end()) return std::nullopt;
    return it->second;
  }
  static std::size_t transportNoteCount(PrinterNodeApp& node) {
    std::lock_guard<std::mutex> lk(node.ledgerMutex);
    return node.relayTransport.size();
  }
  // The relay owner records (which phone set up which transfer id).
  static void setSessionOwner(PrinterNodeApp& node, const std::string& transferId, const std::string& from) {
    std::lock_guard<std::mutex> lk(node.sessionOwnersMutex);
    node.sessionOwners[transferId] = from;
  }
  static bool hasSessionOwner(PrinterNodeApp& node, const std::string& transferId) {
    std::lock_guard<std::mutex> lk(node.sessionOwnersMutex);
    return node.sessionOwners.count(transferId) != 0;
  }

  // Reconciliation.
  static int reconcilePasses(PrinterNodeApp& node) { return node.reconcilePasses.load(); }
  static void setEventsSupport(PrinterNodeApp& node, int value) { node.eventsSupport.store(value); }
  static DeliveryBook& deliveryBook(PrinterNodeApp& node) { return node.deliveryBook; }
  // A "received" payload filed for the job, as the delivery code keeps it.
  static void fileReceived(PrinterNodeApp& node, const std::string& token, const QJsonObject& payload) {
    std::lock_guard<std::mutex> lk(node.receivedMutex);
    node.sentReceived[token] = payload;
  }
  // A received document whose job is not saved yet.
  static void holdReceived(PrinterNodeApp& node, const std::string& token) {
    std::lock_guard<std::mutex> lk(node.receivedMutex);
    node.pendingReceived[token];
  }
  // Job events waiting behind the job's "received" event.
  static std::size_t waitingEvents(PrinterNodeApp& node, const std::string& token) {
    std::lock_guard<std::mutex> lk(node.receivedMutex);
    auto it = node.pendingReceived.find(token);
    return it == node.pendingReceived.end() ? 0 : it->second.deferred.size();
  }
  static std::atomic<bool>& journalFlushing(PrinterNodeApp& node) { return node.journalFlushing; }
  // Received documents whose jobs are not saved yet, and the payloads filed.
  static std::size_t pendingReceivedCount(PrinterNodeApp& node) {
    std::lock_guard<std::mutex> lk(node.receivedMutex);
    return node.pendingReceived.size();
  }
  static bool receivedPending(PrinterNodeApp& node, const std::string& token) {
    std::lock_guard<std::mutex> lk(node.receivedMutex);
    return node.pendingReceived.count(token) != 0;
  }
  static QJsonObject receivedFiled(PrinterNodeApp& node, const std::string& token) {
    std::lock_guard<std::mutex> lk(node.receivedMutex);
    auto it = node.sentReceived.find(token);
    return it == node.sentReceived.end() ? QJsonObject() : it->second;
  }
};
