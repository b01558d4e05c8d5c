#pragma once
// The node's own WebSocket client (client side of RFC 6455) for the
// signalling connection: plain sockets, with a TlsSocket over them for wss.
// One reader thread per session, one dispatcher thread per client that hands
// whole messages to onMessage, and any number of senders.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tw_thread.h"

class TlsSocket;

class NativeWebSocketClient {
 public:
  struct Inbound {
    std::string text;                 // a text message's payload
    std::vector<unsigned char> bytes; // a binary message's payload
    bool binary = false;
    std::string sender;               // whose share of the inbox it takes (senderOf)
  };

  static constexpr std::uint64_t FRAME_MAX_BYTES = 1048576;
  static constexpr std::uint64_t MESSAGE_MAX_BYTES = 8388608;
  static constexpr std::size_t INBOX_MAX = 256;
  static constexpr std::uint64_t INBOX_MAX_BYTES = 33554432;

  NativeWebSocketClient();
  ~NativeWebSocketClient();
  NativeWebSocketClient(const NativeWebSocketClient&) = delete;
  NativeWebSocketClient& operator=(const NativeWebSocketClient&) = delete;

  // Closes any session, then connects, upgrades and starts the reader. True
  // when the session is open.
  bool connect(const std::string& host, int port, const std::string& path, bool useTls, const std::string& bearer);
  bool connectSocket(const std::string& host, int port, const std::string& path, bool useTls,
                     const std::string& bearer);
  // Ends the session; any thread, any time, repeatedly.
  void close();

  void sendText(const std::string& text);
  void sendBinary(const std::vector<unsigned char>& bytes);

  static std::string describeReadEnd(int result, int err, bool tls, std::int64_t aliveMs);
  static bool tlsSupported() { return true; }
  static int runInboxSelfTest();
  // 24 characters: 22 of the base64 alphabet, then "==".
  static std::string generateWebSocketKey();
  // The upgrade request with that key (a bearer unusable in a header is left
  // out with a warning).
  static std::string upgradeRequest(const std::string& host, int port, const std::string& path, bool useTls,
                                    const std::string& bearer, const std::string& key);

  // Public state, read by the node core.
  int httpStatus = 0;
  std::atomic<std::uint64_t> sock;
  std::atomic<bool> connected{false};
  tw::thread readerThread;
  std::function<void(const std::string&, const std::vector<unsigned char>&, bool)> onMessage;
  std::atomic<TlsSocket*> tls{nullptr};
  std::mutex sendMutex;
  std::atomic<std::int32_t> activeSenders{0};
  std::function<void(const char*)> onStage;
  std::function<void()> onActivity;
  // Names whose share of the inbox a message takes, on the reader thread
  // (unset: every message is one sender's). A full inbox makes room from
  // the sender holding the most, while that is more than the new message's
  // sender holds, so one sender's flood never pushes another's message out.
  std::function<std::string(const std::string& text, const std::vector<unsigned char>& bytes, bool binary)> senderOf;
  std::atomic<std::int32_t> closeCode{0};
  std::atomic<std::int32_t> lastReadResult{1};
  std::atomic<std::int32_t> lastReadErrno{0};
  std::atomic<std::int64_t> connectedAtMs{0};
  std::mutex closeReasonMutex;
  std::string closeReason;
  std::atomic<const char*> readerStage{"not started"};
  std::deque<Inbound> inbox;
  std::uint64_t inboxBytes = 0;
  bool inboxOverflowLogged = false;
  std::map<std::string, std::size_t> inboxShares;  // messages held per sender (inbox mutex)
  std::mutex inboxMutex;
  std::condition_variable inboxReady;
  tw::thread dispatcherThread;
  std::atomic<bool> dispatcherRunning{false};

  // Test seam: the resolver thread waits this long before asking the system,
  // as a name service that does not answer would (0: no delay).
  static void setResolverDelayForTest(int delayMs);

 private:
  void sendFrame(unsigned char opcode, const unsigned char* data, std::uint64_t len);
  int transportSend(const unsigned char* data, std::size_t len);
  int transportRecv(unsigned char* buf, std::size_t len);
  bool transportRecvAll(unsigned char* buf, std::size_t n);
  bool enqueueInbound(std::vector<unsigned char>&& bytes, bool binary);
  // Drops the newest message of the senders holding the most, when they
  // hold more than sender does (inbox mutex held). False when none may go.
  bool makeRoomLocked(const std::string& sender);
  // Takes one message's length and share out of the counts (inbox mutex held).
  void uncountLocked(const Inbound& in);
  void readLoop();
  void dispatchLoop();
  void closeSocket();
  void stage(const char* text);
  bool onReaderThread() const;

  std::mutex threadMutex_;  // guards readerThread being replaced or taken out
  std::atomic<tw::thread_id> readerId_{0};
};
