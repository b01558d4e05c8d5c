#pragma once
// Answers phones' WebRTC offers for the node. Not part of this build yet: the
// manager keeps its callbacks and answer signer, takes no signalling message
// and holds no peer.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class WebRtcManager {
 public:
  using SignalOut = std::function<void(const std::string& text)>;
  using OnMessage = std::function<void(const std::string& peerId, const std::vector<unsigned char>& bytes)>;
  using OnClosed = std::function<void(const std::string& peerId)>;
  // (id nonce, answer SDP) -> "" or one JSON member to splice into the answer.
  using AnswerSigner = std::function<std::string(const std::string& idNonce, const std::string& answerSdp)>;

  WebRtcManager(SignalOut signalOut, OnMessage onMessage, OnClosed onClosed);
  // Takes every peer out and closes it with its callbacks removed first.
  ~WebRtcManager();
  WebRtcManager(const WebRtcManager&) = delete;
  WebRtcManager& operator=(const WebRtcManager&) = delete;

  void setAnswerSigner(AnswerSigner signer);
  // True when the text was an offer or a candidate and the manager took it.
  bool handleSignalingMessage(const std::string& text);
  // Closes every peer connection and data channel, on a worker thread.
  void closeAll();

 private:
  friend struct NodeTestAccess;

  SignalOut signalOut;
  OnMessage onMessage;
  OnClosed onClosed;
  std::mutex lock;
  AnswerSigner answerSigner;
};
