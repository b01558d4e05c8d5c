/*
 * Answers WebRTC offers that arrive over signalling and hands the data of the peers' channels to
 * the node. A checked offer either gets its earlier answer again or a new connection, which is
 * registered before the offer is applied because the answer leaves from a library callback. One
 * mutex guards the tables of peers, channels and unconnected peers; entries are moved out under it
 * and the node's callbacks run after its release. The call gate shuts out callbacks once the
 * manager ends, and pointer comparisons keep a replaced connection's descriptions and end reports
 * from being taken for the current one's.
 */
#include "core/webrtc_manager.h"

#include <QJsonValue>
#include <QString>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "core/webrtc_text.h"
#include "foundation/call_gate.h"
#include "foundation/json_reader.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "jobs/order_number.h"
#include "platform/tick_clock.h"

// The public STUN server every connection is given (deployment
// configuration, like the service's addresses; a build may set its own).
#ifndef TW_DEFAULT_STUN_HOST
#define TW_DEFAULT_STUN_HOST "stun.l.google.com"
#endif

using json_reader::stringMember;
using namespace webrtc_detail;

namespace {

// The file and line logged are those of this helper, not of its caller.
void logAt(Logger::Level level, const std::string& text) { Logger::log(level, text, __FILE__, __LINE__); }

const char* envOrNull(const char* name) { return std::getenv(name); }

// Drops the references on a fresh thread, never on the adapter's callback
// thread that reported the end. When no thread can be started the task (and
// with it the references) goes here.
void releaseDetached(std::shared_ptr<rtc::PeerConnection> connection, std::shared_ptr<rtc::DataChannel> channel) {
  // Both references move into the task, so the caller keeps none and the last release can happen
  // on the new thread. The lambda is mutable because reset() changes its captures.
  tw::thread t([c = std::move(connection), d = std::move(channel)]() mutable {
    c.reset();
    d.reset();
  });
}

// fn on every entry; an error skips the rest of that entry only.
template <class Map, class Fn>
void eachQuietly(Map& entries, Fn fn) {
  // Each entry is dereferenced unchecked, so the maps must hold no null pointers. The code keeps
  // to this by erasing an entry right after moving its pointer out.
  for (auto& kv : entries) {
    try {
      fn(*kv.second);
    } catch (...) {
    }
  }
}

}  // namespace

namespace webrtc_detail {

// Reads the leading number and keeps its low 16 bits: "5000x" gives 5000 and "70000" gives 4464
// (70000 - 65536). Unset, non-numeric or out-of-range text gives the default port. errno is
// cleared first because strtol sets it on overflow but does not reset it on success.
std::uint16_t turnPortSetting(const char* value) {
  if (!value) return WebRtcManager::TURN_DEFAULT_PORT;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(value, &end, 10);
  if (end == value || errno == ERANGE || v < INT_MIN || v > INT_MAX) return WebRtcManager::TURN_DEFAULT_PORT;
  return static_cast<std::uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu);
}

// The STUN server is always in the list; TURN is added only when its host is set and not empty and
// both user name and credential are set. The environment is read anew for each connection, so two
// connections can differ. turnConfigured may be null.
std::vector<rtc::IceServer> iceServersFromEnvironment(bool* turnConfigured) {
  std::vector<rtc::IceServer> servers;
  servers.emplace_back(std::string("stun:") + TW_DEFAULT_STUN_HOST + ":" + std::to_string(WebRtcManager::STUN_PORT));
  const char* host = envOrNull("TARNWICK_TURN_HOST");
  const char* user = envOrNull("TARNWICK_TURN_USERNAME");
  const char* credential = envOrNull("TARNWICK_TURN_CREDENTIAL");
  const bool turn = host && *host && user && credential;
  if (turn) {
    const std::uint16_t port = turnPortSetting(envOrNull("TARNWICK_TURN_PORT"));
    servers.emplace_back(host, port, user, credential, rtc::IceServer::RelayType::TurnUdp);
    TW_LOG_LIMITED(INFO, std::string("[ICE] TURN relay configured (UDP only): ") + host + ":" + std::to_string(port));
  } else {
    TW_LOG_LIMITED(INFO,
          "[ICE] No TURN configured (STUN only) \xE2\x80\x94 set TARNWICK_TURN_HOST/_USERNAME/_CREDENTIAL to enable "
          "relay candidates");
  }
  if (turnConfigured) *turnConfigured = turn;
  return servers;
}

}  // namespace webrtc_detail

// The node's functions are stored once and then called without the mutex; each may be empty and is
// tested before use. The gate is shared because library callbacks hold it and may outlive the
// manager. The clock is monotonic, so changes to the system time do not move connect deadlines.
WebRtcManager::WebRtcManager(SignalOut out, OnMessage message, OnClosed closed)
    : signalOut(std::move(out)),
      onMessage(std::move(message)),
      onClosed(std::move(closed)),
      clock([] { return platform::monotonicMs(); }),
      gate(std::make_shared<tw::CallGate>()) {}

WebRtcManager::~WebRtcManager() {
  // Waits for callbacks inside the manager; none enters afterwards, also
  // from connections held only by a release thread.
  gate->close();
  // Unlike closeAll, this closes on the calling thread, so it does not return while a worker still
  // has to close something. Callbacks are removed before close(), which could otherwise trigger
  // them.
  PeerMap takenPeers;
  ChannelMap takenChannels;
  takeAll(takenPeers, takenChannels);
  eachQuietly(takenChannels, [](rtc::DataChannel& d) { d.resetCallbacks(); });
  eachQuietly(takenPeers, [](rtc::PeerConnection& c) {
    c.resetCallbacks();
    c.close();
  });
  takenChannels.clear();
  takenPeers.clear();
}

void WebRtcManager::setAnswerSigner(AnswerSigner signer) {
  // Declared before the lock guard and therefore destroyed after it: whatever the old signer
  // captured is released without the mutex held.
  AnswerSigner old;
  std::lock_guard<std::mutex> lk(lock);
  old = std::move(answerSigner);
  answerSigner = std::move(signer);
}

// Text that yields no object with a handled type returns false, like any other message that is not
// for this class.
bool WebRtcManager::handleSignalingMessage(const std::string& text) {
  QJsonObject message;
  json_reader::readObject(text, &message);
  return handleSignalingMessage(message);
}

// False means the message is of another type and the caller may deal with it. True means it was
// consumed, which includes offers and candidates that were ignored or refused.
bool WebRtcManager::handleSignalingMessage(const QJsonObject& message) {
  const std::string type = stringMember(message, "type");
  if (type != "offer" && type != "candidate") return false;
  const std::string peerId = stringMember(message, "from");
  if (peerId.empty()) {
    TW_LOG_LIMITED(WARN, "[WEBRTC] Ignoring " + type + " with no sender id");
    return true;
  }
  if (type == "offer") {
    const QJsonValue sdpValue = message.value(QLatin1String("sdp"));
    // The SDP is accepted nested, as {"sdp":{"sdp":"..."}}, or directly as a string.
    const std::string sdp = sdpValue.isObject() ? stringMember(sdpValue.toObject(), "sdp") : stringMember(message, "sdp");
    if (sdp.empty()) {
      TW_LOG_LIMITED(ERROR, "[WEBRTC] Offer from " + jobRef(peerId) + " carried no SDP");
      return true;
    }
    // The count is requested up to one above the limit, which is enough to tell a full offer from
    // one over the limit. That is also why the log says "more than" and gives no exact number.
    const std::size_t candidates = sdpAttributeCount(sdp, "candidate", MAX_OFFER_CANDIDATES + 1);
    if (sdp.size() > MAX_OFFER_SDP_BYTES || candidates > MAX_OFFER_CANDIDATES) {
      TW_LOG_LIMITED(WARN, "[WEBRTC] Refused an offer from peer " + jobRef(peerId) + ": its SDP of " +
                               std::to_string(sdp.size()) + " bytes" +
                               (candidates > MAX_OFFER_CANDIDATES
                                    ? " with more than " + std::to_string(MAX_OFFER_CANDIDATES) + " candidates"
                                    : std::string()) +
                               " is larger than any phone sends (limits " + std::to_string(MAX_OFFER_SDP_BYTES) +
                               " bytes, " + std::to_string(MAX_OFFER_CANDIDATES) + " candidates)");
      if (signalOut)
        signalOut("{\"type\":\"OFFER_REFUSED\",\"target\":\"" + jsonEscape(peerId) +
                  "\",\"reason\":\"too_large\"}");
      return true;
    }
    std::string nonce = stringMember(message, "idNonce");
    // An unusable nonce does not stop the offer; an empty one only means that the answer goes out
    // unsigned.
    if (nonce.size() != 32 || !isValidIdNonce(nonce)) nonce.clear();
    handleOffer(peerId, sdp, nonce);
    return true;
  }
  const QJsonValue candidate = message.value(QLatin1String("candidate"));
  std::string line, mid;
  if (candidate.isObject()) {
    line = stringMember(candidate.toObject(), "candidate");
    mid = stringMember(candidate.toObject(), "sdpMid");
  } else {
    // In the flat form no media id is read, so mid stays empty and handleCandidate builds the
    // candidate from the line alone.
    line = stringMember(message, "candidate");
  }
  if (line.size() > MAX_CANDIDATE_LINE_BYTES) {
    TW_LOG_LIMITED(WARN, "[WEBRTC] Ignored a candidate from peer " + jobRef(peerId) + ": its line of " +
                             std::to_string(line.size()) + " bytes is longer than any real one (limit " +
                             std::to_string(MAX_CANDIDATE_LINE_BYTES) + ")");
    return true;
  }
  // An empty line is still consumed, but there is nothing to add to the connection.
  if (!line.empty()) handleCandidate(peerId, line, mid);
  return true;
}

// Three steps whose order matters: recognise a repeated offer, make room and take out the peer's
// old connection, then create, register and apply the new one. The mutex is released before each
// call into the library, whose callbacks take it themselves.
void WebRtcManager::handleOffer(const std::string& peerId, const std::string& sdp, const std::string& nonce) {
  if (answerAgainIfSameNegotiation(peerId, sdp, nonce)) return;

  std::shared_ptr<rtc::PeerConnection> replaced;
  PeerMap gaveWay;
  ChannelMap gaveWayChannels;
  {
    std::lock_guard<std::mutex> lk(lock);
    auto it = peers.find(peerId);
    const bool registered = it != peers.end();
    if (!mayOpenPeer(peers.size(), registered, MAX_LIVE_PEERS)) {
      // A full table makes room: the oldest connection that has not
      // connected yet gives way to the new phone.
      auto oldest = unconnected.end();
      // Picks the entry with the smallest start time. Connected peers are not in this table, so a
      // running upload is not sacrificed; if every peer has connected, the new offer is refused.
      for (auto u = unconnected.begin(); u != unconnected.end(); ++u)
        if (oldest == unconnected.end() || u->second < oldest->second) oldest = u;
      if (oldest == unconnected.end()) {
        TW_LOG_LIMITED(WARN, "[WEBRTC] Refused an offer: " + std::to_string(peers.size()) +
                                 " peer connections already open (limit " + std::to_string(MAX_LIVE_PEERS) + ")");
        return;
      }
      // Passes a copy of the id, because takePeerLocked erases the entry that owns this key while
      // it still uses its argument.
      takePeerLocked(std::string(oldest->first), gaveWay, gaveWayChannels);
      it = peers.find(peerId);
    }
    if (registered) {
      replaced = std::move(it->second);
      peers.erase(it);
    }
    // The replaced channel reference goes under the lock.
    channels.erase(peerId);
    unconnected.erase(peerId);
  }
  if (!gaveWay.empty()) {
    TW_LOG_LIMITED(WARN, "[WEBRTC] The peer connections are all open: peer " + jobRef(gaveWay.begin()->first) +
                             ", not connected yet, gave way to a new offer");
    // Called after the mutex is released, since it reports the peer to the node through onClosed.
    closeTaken(std::move(gaveWay), std::move(gaveWayChannels));
  }
  // Neither closed nor stripped of its callbacks: its late ones find another
  // connection registered and are ignored.
  replaced.reset();

  std::shared_ptr<rtc::PeerConnection> connection;
  try {
    connection = createPeer(peerId, nonce);
  } catch (const std::exception& e) {
    TW_LOG_LIMITED(ERROR, "[WEBRTC] Could not create peer connection for " + jobRef(peerId) + ": " + e.what());
    return;
  } catch (...) {
    TW_LOG_LIMITED(ERROR, "[WEBRTC] Could not create peer connection for " + jobRef(peerId) + " (unknown error)");
    return;
  }
  {
    std::lock_guard<std::mutex> lk(lock);
    // Must come before the offer is applied: that produces the answer, and sendLocalDescription
    // drops a description whose connection is not the registered one.
    peers[peerId] = connection;
    // The connect deadline runs from here. The entry goes when the connection is established, ends
    // or is replaced.
    unconnected[peerId] = clock();
  }
  TW_LOG_LIMITED(INFO, "[WEBRTC] Answering offer from peer " + jobRef(peerId));
  try {
    connection->setRemoteDescription(rtc::Description(sdp, "offer"));
  } catch (const std::exception& e) {
    TW_LOG_LIMITED(ERROR, "[WEBRTC] Failed to apply offer from " + jobRef(peerId) + ": " + e.what());
    std::shared_ptr<rtc::PeerConnection> failed;
    {
      std::lock_guard<std::mutex> lk(lock);
      auto it = peers.find(peerId);
      // Another offer or a state change may have altered the table while the offer was being
      // applied, so only this very connection is removed.
      if (it != peers.end() && it->second == connection) {
        failed = std::move(it->second);
        peers.erase(it);
        unconnected.erase(peerId);
      }
    }
  }
}

// Returns true when the offer needs no new connection. Without this, a phone that repeats its
// offer would lose a connection that is just being set up.
bool WebRtcManager::answerAgainIfSameNegotiation(const std::string& peerId, const std::string& sdp,
                                                 const std::string& nonce) {
  std::shared_ptr<rtc::PeerConnection> connection;
  {
    std::lock_guard<std::mutex> lk(lock);
    auto it = peers.find(peerId);
    if (it == peers.end()) return false;
    // The copied reference keeps the connection alive while its descriptions are read without the
    // mutex.
    connection = it->second;
  }
  const std::optional<rtc::Description> remote = connection->remoteDescription();
  // No remote description means that the earlier offer has not been applied, so there is nothing
  // to compare and the offer counts as new.
  if (!remote) return false;
  if (!isSameNegotiation(std::string(*remote), sdp)) return false;
  const std::optional<rtc::Description> local = connection->localDescription();
  if (local && local->type() == rtc::Description::Type::Answer) {
    TW_LOG_LIMITED(INFO, "[WEBRTC] Repeated offer from peer " + jobRef(peerId) +
                            " (same ICE credentials) -- keeping its connection, sending its answer again");
    // The stored answer is sent again but signed with the nonce of this offer, so the phone gets a
    // signature for the nonce it sent last.
    sendLocalDescription(peerId, connection.get(), nonce, "answer", std::string(*local));
  } else {
    TW_LOG_LIMITED(INFO, "[WEBRTC] Repeated offer from peer " + jobRef(peerId) +
                            " (same ICE credentials) before its answer existed -- ignored, connection kept");
  }
  return true;
}

// Builds a connection with all its callbacks but does not register it; handleOffer does that. Each
// callback holds the gate by shared pointer and must obtain a pass before it uses the manager,
// which may already be gone.
std::shared_ptr<rtc::PeerConnection> WebRtcManager::createPeer(const std::string& peerId, const std::string& nonce) {
  rtc::Configuration config;
  bool turnConfigured = false;
  config.iceServers = iceServersFromEnvironment(&turnConfigured);
  auto connection = std::make_shared<rtc::PeerConnection>(config);
  // A raw pointer, used only for comparison. A shared pointer captured in the connection's own
  // callbacks would form a cycle, and the connection would never be freed.
  rtc::PeerConnection* self = connection.get();
  std::shared_ptr<tw::CallGate> g = gate;

  // The adapter may report the first candidates before the answer; a phone
  // that gets a candidate before the answer throws it away, so they wait.
  struct LocalOrder {
    std::mutex m;
    bool described = false;
    std::vector<rtc::Candidate> early;
  };
  // Shared by the two callbacks below, which may run on different threads.
  auto order = std::make_shared<LocalOrder>();
  connection->onLocalDescription([this, g, peerId, self, nonce, order](rtc::Description d) {
    tw::CallGate::Pass pass(*g);
    if (!pass) return;
    sendLocalDescription(peerId, self, nonce, d.typeString(), std::string(d));
    std::vector<rtc::Candidate> early;
    {
      std::lock_guard<std::mutex> lk(order->m);
      // Set only after the description was handed over. A candidate that arrives during the
      // sending is still queued and goes out below; one that arrives after this may overtake the
      // queued ones but not the description.
      order->described = true;
      early.swap(order->early);
    }
    // Works on the swapped-out list, so signalOut is not called with the mutex held.
    for (const rtc::Candidate& c : early) sendLocalCandidate(peerId, c);
  });
  connection->onLocalCandidate([this, g, peerId, order](rtc::Candidate c) {
    tw::CallGate::Pass pass(*g);
    if (!pass) return;
    {
      std::lock_guard<std::mutex> lk(order->m);
      if (!order->described) {
        // The candidate is moved away here, so the return is needed: the send below would use an
        // empty one.
        order->early.push_back(std::move(c));
        return;
      }
    }
    sendLocalCandidate(peerId, c);
  });
  connection->onGatheringStateChange([g, peerId](rtc::PeerConnection::GatheringState s) {
    tw::CallGate::Pass pass(*g);
    if (!pass) return;
    const int n = static_cast<int>(s);
    TW_LOG_LIMITED(INFO, "[ICE] gathering state for " + jobRef(peerId) + ": " +
                            (n == 0 ? "new" : n == 1 ? "in-progress" : "complete"));
  });
  // Remembers whether this connection was ever established, so that a later failure can be
  // reported as a drop and not as a failed connection attempt.
  auto connectedOnce = std::make_shared<std::atomic<bool>>(false);
  connection->onStateChange([this, g, peerId, self, connectedOnce, turnConfigured](rtc::PeerConnection::State s) {
    tw::CallGate::Pass pass(*g);
    if (!pass) return;
    onStateChange(peerId, self, connectedOnce, turnConfigured, s);
  });
  connection->onDataChannel([this, g, peerId](std::shared_ptr<rtc::DataChannel> channel) {
    tw::CallGate::Pass pass(*g);
    if (!pass) return;
    onDataChannel(peerId, std::move(channel));
  });
  return connection;
}

void WebRtcManager::sendLocalCandidate(const std::string& peerId, const rtc::Candidate& candidate) {
  std::string line = candidate.candidate();
  // The phone expects the bare line: "a=candidate:1 ..." becomes "candidate:1 ...".
  if (line.compare(0, 2, "a=") == 0) line.erase(0, 2);
  TW_LOG_LIMITED(INFO, "[ICE] local candidate for " + jobRef(peerId) + ": " + iceCandidateSummary(line));
  if (signalOut)
    signalOut("{\"type\":\"candidate\",\"target\":\"" + jsonEscape(peerId) + "\",\"candidate\":{\"candidate\":\"" +
              jsonEscape(line) + "\",\"sdpMid\":\"" + jsonEscape(candidate.mid()) + "\"}}");
}

// Runs on the library's callback thread. Connected lifts the connect deadline; Disconnected,
// Failed and Closed all end the peer in the same way; other states are only logged.
void WebRtcManager::onStateChange(const std::string& peerId, const rtc::PeerConnection* connection,
                                  const std::shared_ptr<std::atomic<bool>>& connectedOnce, bool turnConfigured,
                                  rtc::PeerConnection::State state) {
  const int n = static_cast<int>(state);
  TW_LOG_LIMITED(INFO, "[WEBRTC] Peer " + jobRef(peerId) + " state: " + std::to_string(n));
  if (state == rtc::PeerConnection::State::Connected) {
    connectedOnce->store(true);
    std::shared_ptr<rtc::PeerConnection> registered;
    {
      std::lock_guard<std::mutex> lk(lock);
      auto it = peers.find(peerId);
      if (it == peers.end()) return;
      registered = it->second;
      // A late report from a replaced connection must not lift the deadline of its successor.
      if (registered.get() == connection) unconnected.erase(peerId);
    }
    // The two candidates only provide storage for getSelectedCandidatePair to overwrite; their
    // text is not logged unless the call succeeds.
    rtc::Candidate local("candidate:0 1 UDP 1 0.0.0.0 9 typ host"), remote = local;
    if (registered->getSelectedCandidatePair(&local, &remote))
      TW_LOG_LIMITED(INFO, "[ICE] SELECTED pair for " + jobRef(peerId) + ": local " +
                              iceCandidateSummary(local.candidate()) + ", remote " +
                              iceCandidateSummary(remote.candidate()));
    return;
  }
  if (state == rtc::PeerConnection::State::Failed) {
    if (connectedOnce->load())
      TW_LOG_LIMITED(WARN, "[ICE] Peer " + jobRef(peerId) +
                              " dropped after connecting (ICE consent timeout \xE2\x80\x94 the DataChannel went idle or "
                              "the peer was orphaned). The path worked; this is not a NAT issue.");
    else
      TW_LOG_LIMITED(WARN,
            "[ICE] Peer " + jobRef(peerId) + " FAILED before connecting: no candidate pair succeeded. TURN configured: " +
                (turnConfigured ? "yes" : "no") +
                ". See the [ICE] candidate lines above for what each side offered. Causes seen in practice, in rough "
                "order of likelihood: inbound UDP blocked by a firewall at either end; a network that egresses via "
                "more than one WAN link (the mapping STUN reported is not the one packets arrive from); a peer that "
                "offered only mDNS .local or ICE-TCP candidates, which this node cannot use; or a genuinely "
                "address-dependent (symmetric) NAT. Only the last is fixed by TURN \xE2\x80\x94 measure with "
                "scripts/nat_check before assuming it.");
  }
  if (state != rtc::PeerConnection::State::Disconnected && state != rtc::PeerConnection::State::Failed &&
      state != rtc::PeerConnection::State::Closed)
    return;

  std::shared_ptr<rtc::PeerConnection> takenConnection;
  std::shared_ptr<rtc::DataChannel> takenChannel;
  {
    std::lock_guard<std::mutex> lk(lock);
    // Only a different registered connection stops the report. When none is registered, the peer
    // is still reported as closed, so one connection can lead to more than one onClosed call.
    auto it = peers.find(peerId);
    // Replaced by a newer offer: the phone's current connection is not ours to end.
    if (it != peers.end() && it->second.get() != connection) return;
    auto ch = channels.find(peerId);
    if (ch != channels.end()) {
      takenChannel = std::move(ch->second);
      channels.erase(ch);
    }
    if (it != peers.end()) {
      takenConnection = std::move(it->second);
      peers.erase(it);
      unconnected.erase(peerId);
    }
  }
  if (takenConnection || takenChannel) releaseDetached(std::move(takenConnection), std::move(takenChannel));
  if (onClosed) onClosed(peerId);
}

// The callbacks are attached before the channel enters the table. A peer has one channel of
// record: a second one takes the place of the first, whose closing is then no longer reported.
void WebRtcManager::onDataChannel(const std::string& peerId, std::shared_ptr<rtc::DataChannel> channel) {
  TW_LOG_LIMITED(INFO, "[WEBRTC] DataChannel \"" + channel->label() + "\" opened by peer " + jobRef(peerId));
  std::shared_ptr<tw::CallGate> g = gate;
  // The first function receives binary messages, the second text messages, which are dropped.
  channel->onMessage(
      [this, g, peerId](rtc::binary data) {
        tw::CallGate::Pass pass(*g);
        if (!pass) return;
        std::vector<unsigned char> bytes(data.size());
        // Skipped for an empty message, because the data pointers may then be null, which memcpy
        // does not permit even for zero bytes. The empty message is still passed on.
        if (!data.empty()) std::memcpy(bytes.data(), data.data(), data.size());
        if (onMessage) onMessage(peerId, bytes);
      },
      [](std::string) {});
  // Kept only for comparison; a shared pointer inside the channel's own callback would keep the
  // channel alive for good.
  const rtc::DataChannel* self = channel.get();
  channel->onClosed([this, g, peerId, self] {
    tw::CallGate::Pass pass(*g);
    if (!pass) return;
    onChannelClosed(peerId, self);
  });
  std::shared_ptr<rtc::DataChannel> replaced;
  std::lock_guard<std::mutex> lk(lock);
  std::shared_ptr<rtc::DataChannel>& slot = channels[peerId];
  replaced = std::move(slot);
  slot = std::move(channel);
  // The replaced channel's reference goes here, under the lock.
  replaced.reset();
}

void WebRtcManager::onChannelClosed(const std::string& peerId, const rtc::DataChannel* channel) {
  std::fputs(("\x1b[1;33m[WEBRTC]\x1b[0m DataChannel closed for peer " + peerId + "\n").c_str(), stdout);
  std::fflush(stdout);
  bool current;
  {
    std::lock_guard<std::mutex> lk(lock);
    auto it = channels.find(peerId);
    // The pointer is compared and not followed. The entry stays in the table; the end of the
    // connection, a new offer or a close takes it out later.
    current = it != channels.end() && it->second.get() == channel;
  }
  // Only the peer's channel of record speaks for it. A channel taken out of
  // the table (closed, replaced by a new offer, all closed at once) has been
  // reported by whoever took it, or must stay silent: a replaced connection's
  // channel closing late must not end the upload of the phone's new channel,
  // which shares the peer id, and nothing reaches the node after closeAll.
  if (current && onClosed) onClosed(peerId);
}

void WebRtcManager::handleCandidate(const std::string& peerId, const std::string& line, const std::string& mid) {
  std::shared_ptr<rtc::PeerConnection> connection;
  {
    std::lock_guard<std::mutex> lk(lock);
    auto it = peers.find(peerId);
    // A candidate creates no connection: without an earlier offer from this peer it is dropped.
    if (it == peers.end()) return;
    connection = it->second;
  }
  const std::string summary = iceCandidateSummary(line);
  TW_LOG_LIMITED(INFO, "[ICE] remote candidate from " + jobRef(peerId) + ": " + summary);
  // Parsing or adding a bad candidate can throw. Catching it here costs that one candidate;
  // otherwise the exception would reach the thread that handles signalling.
  try {
    if (mid.empty())
      connection->addRemoteCandidate(rtc::Candidate(line));
    else
      connection->addRemoteCandidate(rtc::Candidate(line, mid));
  } catch (...) {
    TW_LOG_LIMITED(WARN, "[WEBRTC] Rejected candidate from " + jobRef(peerId) + " (" + summary + ")");
  }
}

void WebRtcManager::sendLocalDescription(const std::string& peerId, const rtc::PeerConnection* connection,
                                         const std::string& nonce, const std::string& type, const std::string& sdp) {
  AnswerSigner signer;
  {
    std::lock_guard<std::mutex> lk(lock);
    auto it = peers.find(peerId);
    if (it == peers.end() || it->second.get() != connection) {
      TW_LOG_LIMITED(INFO, "[WEBRTC] Dropped a " + type + " from a replaced connection for peer " + jobRef(peerId));
      return;
    }
    // Copied under the mutex and called after its release, so setAnswerSigner can replace the
    // signer meanwhile and signing does not hold up the tables.
    signer = answerSigner;
  }
  std::string message = "{\"type\":\"" + type + "\",\"target\":\"" + jsonEscape(peerId) + "\",\"sdp\":{\"type\":\"" +
                        type + "\",\"sdp\":\"" + jsonEscape(sdp) + "\"}}";
  // The signature covers the nonce and the SDP as it is before JSON escaping, which is the text
  // the phone has after parsing. Without a nonce or a signer the answer goes out unsigned.
  if (type == "answer" && !nonce.empty() && signer) message = spliceAnswerFragment(message, signer(nonce, sdp));
  if (signalOut) signalOut(message);
  TW_LOG_LIMITED(INFO, "[WEBRTC] Sent " + type + " to peer " + jobRef(peerId));
}

// The maps passed in must be empty: a swap puts their content into the tables. Nothing is
// destroyed while the mutex is held.
void WebRtcManager::takeAll(PeerMap& peersOut, ChannelMap& channelsOut) {
  std::lock_guard<std::mutex> lk(lock);
  peers.swap(peersOut);
  channels.swap(channelsOut);
  unconnected.clear();
}

// The caller must hold the mutex. Entries are added to the output maps, so several calls can
// collect into the same pair, and they are moved, so no connection is destroyed under the mutex.
void WebRtcManager::takePeerLocked(const std::string& peerId, PeerMap& peersOut, ChannelMap& channelsOut) {
  auto it = peers.find(peerId);
  if (it != peers.end()) {
    peersOut[peerId] = std::move(it->second);
    peers.erase(it);
  }
  auto ch = channels.find(peerId);
  if (ch != channels.end()) {
    channelsOut[peerId] = std::move(ch->second);
    channels.erase(ch);
  }
  unconnected.erase(peerId);
}

namespace {

// The callbacks go before this returns, so nothing of what was taken reaches
// the node afterwards; closing (which waits on the pipelines) goes on a
// worker thread.
void closeOnWorker(std::shared_ptr<WebRtcManager::PeerMap> takenPeers,
                   std::shared_ptr<WebRtcManager::ChannelMap> takenChannels) {
  eachQuietly(*takenChannels, [](rtc::DataChannel& d) { d.resetCallbacks(); });
  eachQuietly(*takenPeers, [](rtc::PeerConnection& c) { c.resetCallbacks(); });
  // The task shares ownership of both maps, so they stay valid after this function returns.
  // Channels are closed before the connections that carry them.
  tw::thread t([takenPeers, takenChannels]() {
    eachQuietly(*takenChannels, [](rtc::DataChannel& d) { d.close(); });
    eachQuietly(*takenPeers, [](rtc::PeerConnection& c) { c.close(); });
    takenChannels->clear();
    takenPeers->clear();
  });
}

}  // namespace

void WebRtcManager::closeTaken(PeerMap taken, ChannelMap takenChannels) {
  // The ids are copied first because the map is moved to the worker. Since the callbacks are
  // removed, these connections can no longer report their own end, so it is done here for each
  // peer.
  std::vector<std::string> ids;
  for (const auto& kv : taken) ids.push_back(kv.first);
  closeOnWorker(std::make_shared<PeerMap>(std::move(taken)), std::make_shared<ChannelMap>(std::move(takenChannels)));
  for (const std::string& id : ids)
    if (onClosed) onClosed(id);
}

// Ends connections that were not established within the deadline and returns how many. They would
// otherwise occupy places in the limited peer table until a new offer pushes them out.
std::size_t WebRtcManager::closeUnconnected() {
  const std::int64_t now = clock();
  PeerMap taken;
  ChannelMap takenChannels;
  {
    std::lock_guard<std::mutex> lk(lock);
    // Collected first, because takePeerLocked erases from the table this loop runs over. A
    // connection is overdue from exactly CONNECT_DEADLINE_MS on, not one millisecond later.
    std::vector<std::string> overdue;
    for (const auto& kv : unconnected)
      if (now - kv.second >= CONNECT_DEADLINE_MS) overdue.push_back(kv.first);
    for (const std::string& id : overdue) takePeerLocked(id, taken, takenChannels);
  }
  // Counted before the map is moved away.
  const std::size_t n = taken.size();
  if (n == 0) return 0;
  TW_LOG_LIMITED(WARN, "[WEBRTC] Closed " + std::to_string(n) + " peer connection(s) not connected " +
                           std::to_string(CONNECT_DEADLINE_MS / 1000) + " s after their offer");
  closeTaken(std::move(taken), std::move(takenChannels));
  return n;
}

// Does not call onClosed, unlike closeTaken: whoever calls this has to deal with the uploads of
// these peers itself.
void WebRtcManager::closeAll() {
  auto takenPeers = std::make_shared<PeerMap>();
  auto takenChannels = std::make_shared<ChannelMap>();
  takeAll(*takenPeers, *takenChannels);
  // With nothing open, neither a log line nor a worker thread is needed, so repeated calls cost
  // little.
  if (takenPeers->empty() && takenChannels->empty()) return;
  logAt(Logger::INFO, "[WEBRTC] Closing " + std::to_string(takenPeers->size()) + " peer connection(s)");
  closeOnWorker(takenPeers, takenChannels);
}
