#pragma once
// WebRTC peer connections and data channels (namespace rtc), built on
// GStreamer's webrtcbin. The names and behaviour follow what the node expects
// of a libdatachannel-style API:
// - every callback runs on the connection's own dispatcher thread, one at a
//   time and in order; none runs once resetCallbacks() has returned;
// - setRemoteDescription() of an offer returns with the answer already set as
//   the local description (and reported through onLocalDescription);
// - the answering side gets the phone's channel through onDataChannel;
// - the last reference may be dropped on any thread of ours, including inside
//   a callback;
// - errors are thrown as std::exception with a text.
// Messages are limited to 65536 bytes: webrtcbin advertises no larger
// a=max-message-size, so both ends fall back to it. Upload chunk frames carry
// a 5-byte prefix, so a phone's chunk holds at most 65531 document bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp, TurnTls };

  // "stun:host:port" (or "stun:host", port 3478); throws std::invalid_argument.
  explicit IceServer(const std::string& url);
  IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
            RelayType relayType = RelayType::TurnUdp);

  std::string hostname;
  uint16_t port = 3478;
  Type type = Type::Stun;
  std::string username;
  std::string password;
  RelayType relayType = RelayType::TurnUdp;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> iceServers;
  // Gather only on this local address (e.g. "127.0.0.1", which is never
  // gathered by default); empty: every interface.
  std::optional<std::string> bindAddress;
  TransportPolicy iceTransportPolicy = TransportPolicy::All;
};

class Description {
 public:
  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
  Description(const std::string& sdp, const std::string& typeString);
  Description(const std::string& sdp, Type type);

  Type type() const { return type_; }
  std::string typeString() const;
  std::string generateSdp() const { return sdp_; }
  operator std::string() const { return sdp_; }
  // The mid of every m-line, in m-line order (empty where an m-line has none).
  std::vector<std::string> mids() const;

  static Type stringToType(const std::string& typeString);
  static std::string typeToString(Type type);

 private:
  std::string sdp_;
  Type type_;
};

class Candidate {
 public:
  // "candidate:..." or "a=candidate:...", with or without a line end;
  // throws std::invalid_argument for anything else.
  explicit Candidate(const std::string& candidate);
  Candidate(const std::string& candidate, const std::string& mid);

  std::string mid() const { return mid_; }
  std::string candidate() const { return "a=" + line_; }
  // "a=candidate:..."
  operator std::string() const { return candidate(); }
  // Without "a=", as webrtcbin and browsers carry it.
  const std::string& bareLine() const { return line_; }

 private:
  std::string line_;
  std::string mid_;
};

namespace impl {
struct PcCore;
struct DcCore;
}  // namespace impl

class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  bool isOpen() const;
  bool isClosed() const;
  size_t bufferedAmount() const;
  size_t maxMessageSize() const { return 65536; }
  void setBufferedAmountLowThreshold(size_t amount);

  // Throw when the channel is closed, the message is larger than
  // maxMessageSize(), or empty: webrtcbin tears the channel down after an
  // empty message (binary or text).
  bool send(message_variant data);
  bool send(const std::byte* data, size_t size);
  void close();

  void onOpen(std::function<void()> callback);
  void onClosed(std::function<void()> callback);
  void onError(std::function<void(std::string)> callback);
  void onMessage(std::function<void(message_variant)> callback);
  void onMessage(std::function<void(binary)> binaryCallback, std::function<void(std::string)> stringCallback);
  void onBufferedAmountLow(std::function<void()> callback);
  void resetCallbacks();

 private:
  friend struct impl::PcCore;
  friend class PeerConnection;
  explicit DataChannel(std::shared_ptr<impl::DcCore> core);
  std::shared_ptr<impl::DcCore> core_;
};

class PeerConnection {
 public:
  enum class State { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
  enum class GatheringState { New = 0, InProgress = 1, Complete = 2 };

  // Throws std::runtime_error when webrtcbin cannot be created.
  explicit PeerConnection(const Configuration& config = Configuration());
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void onLocalDescription(std::function<void(Description)> callback);
  void onLocalCandidate(std::function<void(Candidate)> callback);
  void onStateChange(std::function<void(State)> callback);
  void onGatheringStateChange(std::function<void(GatheringState)> callback);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);
  void resetCallbacks();

  // An offer: applied, then answered; returns once the answer is the local
  // description. An answer: applied. Throws with webrtcbin's error text.
  void setRemoteDescription(const Description& description);
  // Creates an offer and sets it (no-op when a local description exists).
  void setLocalDescription();
  // Throws std::logic_error before a remote description, and
  // std::invalid_argument for a mid the remote description does not have.
  void addRemoteCandidate(const Candidate& candidate);
  std::optional<Description> localDescription() const;
  std::optional<Description> remoteDescription() const;
  bool getSelectedCandidatePair(Candidate* local, Candidate* remote);

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label);
  State state() const;
  GatheringState gatheringState() const;
  void close();

 private:
  std::shared_ptr<impl::PcCore> core_;
};

const char* toString(PeerConnection::State state);

}  // namespace rtc
