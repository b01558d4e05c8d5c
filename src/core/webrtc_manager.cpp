#include "core/webrtc_manager.h"

#include <utility>

WebRtcManager::WebRtcManager(SignalOut out, OnMessage message, OnClosed closed)
    : signalOut(std::move(out)), onMessage(std::move(message)), onClosed(std::move(closed)) {}

WebRtcManager::~WebRtcManager() {
  std::lock_guard<std::mutex> lk(lock);
  answerSigner = nullptr;
}

void WebRtcManager::setAnswerSigner(AnswerSigner signer) {
  AnswerSigner old;
  std::lock_guard<std::mutex> lk(lock);
  old = std::move(answerSigner);
  answerSigner = std::move(signer);
}

bool WebRtcManager::handleSignalingMessage(const std::string&) { return false; }

void WebRtcManager::closeAll() {}
