#pragma once
// Answers phones' WebRTC offers for the node: one peer connection per phone
// (named by the "from" of its offer), the node's candidates trickled back,
// the data channel the phone opens kept and its binary messages handed on.
// The node opens no channel of its own.
//
// Threads: handleSignalingMessage runs on the signalling dispatcher, one
// message at a time; the connections' callbacks run on the rtc adapter's
// threads. The lock guards only the two tables and the answer signer and is
// never held around an adapter call or a callback. signalOut, onMessage and
// onClosed may be called concurrently from several threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QJsonObject>

#include "platform/rtc/rtc.h"

namespace tw {
class CallGate;
}

class WebRtcManager {
 public:
  using SignalOut = std::function<void(const std::string& text)>;
  using OnMessage = std::function<void(const std::string& peerId, const std::vector<unsigned char>& bytes)>;
  using OnClosed = std::function<void(const std::string& peerId)>;
  // (id nonce, answer SDP) -> "" or one JSON member to splice into the answer.
  using AnswerSigner = std::function<std::string(const std::string& idNonce, const std::string& answerSdp)>;
  using PeerMap = std::map<std::string, std::shared_ptr<rtc::PeerConnection>>;
  using ChannelMap = std::map<std::string, std::shared_ptr<rtc::DataChannel>>;

  static constexpr std::size_t MAX_LIVE_PEERS = 32;
  // A connection not connected this long after its offer is closed, and its
  // place freed: a phone that cannot connect does not hold one for good.
  static constexpr std::int64_t CONNECT_DEADLINE_MS = 30000;
  // Far above any real offer (a few KB, a handful of candidates): a larger
  // one is refused with an answer before the adapter reads it, as is a
  // trickled candidate line longer than any real one.
  static constexpr std::size_t MAX_OFFER_SDP_BYTES = 65536;
  static constexpr std::size_t MAX_OFFER_CANDIDATES = 64;
  static constexpr std::size_t MAX_CANDIDATE_LINE_BYTES = 1024;
  static constexpr std::uint16_t STUN_PORT = 19302;
  static constexpr std::uint16_t TURN_DEFAULT_PORT = 3478;

  WebRtcManager(SignalOut signalOut, OnMessage onMessage, OnClosed onClosed);
  // Takes every peer out, removes its callbacks and closes it, here. No
  // callback of any connection this manager made reaches it afterwards.
  ~WebRtcManager();
  WebRtcManager(const WebRtcManager&) = delete;
  WebRtcManager& operator=(const WebRtcManager&) = delete;

  void setAnswerSigner(AnswerSigner signer);
  // True when the text was an offer or a candidate and the manager took it,
  // whatever became of it. The text is read once by the strict JSON reader
  // and only its top-level members count: a "from" nested in the SDP or the
  // candidate, or a member written twice, never names another phone. Text
  // the reader refuses is not an offer or a candidate.
  bool handleSignalingMessage(const std::string& text);
  // The same for a message the caller has already read.
  bool handleSignalingMessage(const QJsonObject& message);
  // Empties both tables; the taken connections and channels lose their
  // callbacks before this returns and are closed on a worker thread. Later
  // offers are answered as before.
  void closeAll();
  // Closes every connection still not connected CONNECT_DEADLINE_MS after
  // its offer (as closeAll closes them, telling onClosed); how many.
  std::size_t closeUnconnected();

 private:
  friend struct NodeTestAccess;
  friend struct WebRtcManagerAccess;
  friend int runWebRtcManagerSelfTest();

  void handleOffer(const std::string& peerId, const std::string& sdp, const std::string& nonce);
  bool answerAgainIfSameNegotiation(const std::string& peerId, const std::string& sdp, const std::string& nonce);
  std::shared_ptr<rtc::PeerConnection> createPeer(const std::string& peerId, const std::string& nonce);
  void handleCandidate(const std::string& peerId, const std::string& line, const std::string& mid);
  // Sends one local description when connection is still the peer's
  // registered one; an answer with a nonce is signed.
  void sendLocalDescription(const std::string& peerId, const rtc::PeerConnection* connection,
                            const std::string& nonce, const std::string& type, const std::string& sdp);
  void takeAll(PeerMap& peersOut, ChannelMap& channelsOut);
  // Takes the peer's connection and channel out of the tables (lock held).
  void takePeerLocked(const std::string& peerId, PeerMap& peersOut, ChannelMap& channelsOut);
  // Closes what was taken out as closeAll does, then tells onClosed.
  void closeTaken(PeerMap taken, ChannelMap takenChannels);

  // The callbacks a connection or channel is given.
  void sendLocalCandidate(const std::string& peerId, const rtc::Candidate& candidate);
  void onStateChange(const std::string& peerId, const rtc::PeerConnection* connection,
                     const std::shared_ptr<std::atomic<bool>>& connectedOnce, bool turnConfigured, rtc::PeerConnection::State state);
  void onDataChannel(const std::string& peerId, std::shared_ptr<rtc::DataChannel> channel);
  void onChannelClosed(const std::string& peerId, const rtc::DataChannel* channel);

  SignalOut signalOut;
  OnMessage onMessage;
  OnClosed onClosed;
  std::mutex lock;
  PeerMap peers;
  ChannelMap channels;
  AnswerSigner answerSigner;
  // The registered connections not connected yet: peer id to the time of
  // its offer (the manager's clock).
  std::map<std::string, std::int64_t> unconnected;
  // The steady clock in ms; tests replace it.
  std::function<std::int64_t()> clock;
  // Closed by the destructor: a callback of a connection the manager no
  // longer holds (torn down, replaced, closed by closeAll) passes it first.
  std::shared_ptr<tw::CallGate> gate;
};

// The manager's own rules, with real (never connected) connections and no
// network: one log line per check, the number of failed checks returned.
int runWebRtcManagerSelfTest();

namespace webrtc_detail {

// TARNWICK_TURN_PORT as a port: read like strtol (leading white space and a
// sign allowed, trailing text ignored); null, no leading number or a value
// outside int gives 3478; otherwise the low 16 bits.
std::uint16_t turnPortSetting(const char* value);

// The ICE servers every new connection gets: the STUN server, then TURN when
// TARNWICK_TURN_HOST (non-empty), _USERNAME and _CREDENTIAL are all set.
// *turnConfigured tells which. Logs the "[ICE]" TURN line.
std::vector<rtc::IceServer> iceServersFromEnvironment(bool* turnConfigured);

}  // namespace webrtc_detail
