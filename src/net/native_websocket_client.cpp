/*
 * Speaks the client side of the WebSocket protocol over a plain or TLS socket, using two threads
 * of its own. Connecting resolves the host, opens the socket, optionally does the TLS handshake,
 * and sends the upgrade request. An accepted answer starts a reader thread, which parses frames
 * and queues whole messages in a bounded inbox; a dispatcher thread hands them to onMessage. The
 * connected flag ties it together: sends are dropped and the reader stops once it is false.
 * close() must finish before the next connection starts, and one dispatcher serves all connections
 * until destruction.
 */
#include "net/native_websocket_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>

#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "net/tls_socket.h"
#include "platform/net_socket.h"
#include "platform/performance_counter.h"
#include "platform/system_random.h"
#include "platform/tick_clock.h"

namespace {

constexpr int kResolveWaitSeconds = 10;
// Applies to each address in turn, so a host with two unreachable addresses can take 20 seconds to
// fail.
constexpr int kConnectWaitMs = 10000;
// Also the pace at which an idle reader wakes to check whether it is still connected; it does not
// limit how long a quiet connection may live.
constexpr int kReceiveTimeoutMs = 20000;
constexpr int kSendTimeoutMs = 15000;
constexpr std::size_t kMaxAnswerBytes = 8192;
// Appended to the key before hashing, as the WebSocket protocol fixes it; with any other text here
// no proper answer would be accepted.
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Atomic because the resolver thread reads it while another thread may set it. Any value above
// 10000 outlasts the resolve wait and so forces the give-up path.
std::atomic<int> g_resolverDelayMs{0};

void warn(const std::string& text) { Logger::log(Logger::WARN, text, __FILE__, __LINE__); }

// Random bytes for keys and masks: the kernel's source, or when that fails a
// xorshift over the counter, a use count and the thread id.
void wsRandomBytes(unsigned char* buf, std::size_t len) {
  if (platform::systemRandom(buf, len)) return;
  static std::atomic<std::uint64_t> s_counter{0};
  std::uint64_t prev = s_counter.fetch_add(1);
  // Multiplying by an odd constant keeps different counts different, so two calls on one thread
  // that read the same performance counter still start from different states.
  std::uint64_t x = platform::performanceCounter() ^ (prev * 0x9E3779B97F4A7C15ull) ^
                    (static_cast<std::uint64_t>(tw::this_thread_id()) << 32);
  for (std::size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    buf[i] = static_cast<unsigned char>(x & 0xFF);
  }
}

// Shared by the waiting caller and the detached resolver thread; the shared_ptr keeps it alive for
// whichever finishes last. The mutex guards all the other fields, and exactly one of done and
// abandoned gets set.
struct PendingResolve {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  bool abandoned = false;
  int error = 0;
  std::vector<platform::SocketAddress> result;
};

// Runs the lookup on its own thread because a blocking lookup cannot be interrupted, only left
// behind. Returns false when the thread cannot start, the wait expires, the lookup fails or the
// list is empty; *out is written only on success.
bool resolveWithTimeout(const std::string& host, const std::string& service,
                        std::vector<platform::SocketAddress>* out) {
  auto pending = std::make_shared<PendingResolve>();
  try {
    // Captures by value: the thread may outlive this call, and with it the caller's strings.
    tw::thread resolver([pending, host, service] {
      int delay = g_resolverDelayMs.load();
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::vector<platform::SocketAddress> list;
      int rc = platform::resolveStream(host, service, &list);
      std::lock_guard<std::mutex> lk(pending->mutex);
      if (pending->abandoned) return;  // the waiter gave up; the list goes with this thread
      pending->result = std::move(list);
      pending->error = rc;
      pending->done = true;
      pending->ready.notify_all();
    });
    resolver.detach();
  } catch (...) {
    warn("[NativeWS] could not start a resolver thread");
    return false;
  }
  std::unique_lock<std::mutex> lk(pending->mutex);
  // The predicate is checked again under the lock at expiry, so a result that arrives at the last
  // moment is still used. Otherwise abandoned is set under the same lock and the resolver discards
  // its list.
  if (!pending->ready.wait_for(lk, std::chrono::seconds(kResolveWaitSeconds), [&] { return pending->done; })) {
    pending->abandoned = true;
    warn("[NativeWS] DNS for " + host + " did not answer within " + std::to_string(kResolveWaitSeconds) +
         "s - giving up on this attempt");
    return false;
  }
  if (pending->error != 0 || pending->result.empty()) return false;
  *out = std::move(pending->result);
  return true;
}

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which bytes above 0x7F become where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs at both ends; a string of nothing else becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// SHA-1 of the key and the fixed text, in base64: 20 digest bytes give 28 characters, well within
// the 64-byte buffer. Returns an empty string when either step fails, which upgradeAccepted treats
// as a refusal.
std::string expectedAccept(const std::string& key) {
  std::string in = key + kAcceptGuid;
  unsigned char digest[20];
  if (mbedtls_sha1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest) != 0) return std::string();
  unsigned char out[64];
  size_t n = 0;
  if (mbedtls_base64_encode(out, sizeof out, &n, digest, sizeof digest) != 0) return std::string();
  return std::string(reinterpret_cast<char*>(out), n);
}

// Only a complete answer whose status code is 101, that upgrades to
// "websocket" and proves it read our key, is an accepted upgrade.
bool upgradeAccepted(const std::string& answer, const std::string& key) {
  // The reading loop also stops on a time-out, a disconnect or the size cap; requiring the blank
  // line here rejects those partial answers. It also guarantees that the search for the first line
  // end succeeds.
  if (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) return false;
  size_t eol = answer.find("\r\n");
  std::string statusLine = answer.substr(0, eol);
  if (statusLine.rfind("HTTP/", 0) != 0) return false;
  size_t sp = statusLine.find(' ');
  // For "HTTP/1.1 101 Switching Protocols" the space is at 8, so the code occupies 9 to 11 and the
  // line needs at least 12 characters. The next check wants a space or the end after it, so "1012"
  // does not pass as 101.
  if (sp == std::string::npos || statusLine.size() < sp + 4 || statusLine.compare(sp + 1, 3, "101") != 0) return false;
  if (statusLine.size() > sp + 4 && statusLine[sp + 4] != ' ') return false;
  bool upgrade = false;
  std::string accept;
  bool acceptSeen = false;
  size_t pos = eol + 2;
  while (pos < answer.size()) {
    size_t next = answer.find("\r\n", pos);
    if (next == std::string::npos || next == pos) break;
    std::string line = answer.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "upgrade" && lower(value) == "websocket") upgrade = true;
    if (name == "sec-websocket-accept") {
      // A repeated accept header is refused outright, even if both values agree, so there is no
      // question of which one counts.
      if (acceptSeen) return false;
      acceptSeen = true;
      accept = value;
    }
  }
  const std::string want = expectedAccept(key);
  // Header names and the upgrade value are compared without regard to case, but the accept value
  // must match exactly because base64 is case-sensitive.
  return upgrade && acceptSeen && !want.empty() && accept == want;
}

// Refuses control characters, above all CR and LF, which would end the header line and let the
// rest be read as further headers. Bytes from 0x80 up are let through.
bool usableInHeader(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

// Process-wide: it delays lookups for all clients, not just one.
void NativeWebSocketClient::setResolverDelayForTest(int delayMs) { g_resolverDelayMs.store(delayMs); }

NativeWebSocketClient::NativeWebSocketClient() : sock(platform::kInvalidSocket) {}

// The reader is dealt with first so that it stops feeding the inbox, then the dispatcher is told
// to stop. Messages still queued at that point are not drained: the dispatcher takes at most one
// more before it sees the flag.
NativeWebSocketClient::~NativeWebSocketClient() {
  close();
  if (dispatcherRunning.load()) {
    {
      // Under the inbox lock, so the dispatcher cannot miss the wake-up
      // between its check of the flag and its wait.
      std::lock_guard<std::mutex> lk(inboxMutex);
      dispatcherRunning.store(false);
    }
    inboxReady.notify_all();
    if (dispatcherThread.id() == tw::this_thread_id())
      dispatcherThread.detach();
    else
      dispatcherThread.join();
  }
  delete tls.exchange(nullptr);
}

// The low six bits of each random byte pick one of 64 characters; since 64 divides 256, all are
// equally likely. With the two padding signs the key has 24 characters, the length of 16 bytes in
// base64.
std::string NativeWebSocketClient::generateWebSocketKey() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char raw[22];
  wsRandomBytes(raw, sizeof raw);
  std::string key;
  key.reserve(24);
  for (unsigned char b : raw) key.push_back(alphabet[b & 0x3F]);
  key += "==";
  return key;
}

void NativeWebSocketClient::stage(const char* text) {
  if (onStage) onStage(text);
}

// Zero means no reader has recorded its id yet. close() uses this to avoid joining itself, and
// sendFrame to decide whether to update readerStage.
bool NativeWebSocketClient::onReaderThread() const {
  tw::thread_id id = readerId_.load();
  return id != 0 && id == tw::this_thread_id();
}

// The status is cleared first so an attempt that fails before any answer does not show the
// previous one's. close() must come before connectSocket: assigning a new reader over a thread
// that is still joinable would terminate the program.
bool NativeWebSocketClient::connect(const std::string& host, int port, const std::string& path, bool useTls,
                                    const std::string& bearer) {
  httpStatus = 0;
  close();
  return connectSocket(host, port, path, useTls, bearer);
}

std::string NativeWebSocketClient::upgradeRequest(const std::string& host, int port, const std::string& path,
                                                  bool useTls, const std::string& bearer, const std::string& key) {
  std::string request = "GET " + path + " HTTP/1.1\r\n";
  request += "Host: " + host;
  // The port is left out only when it is the default for the scheme: 443 with TLS, 80 without.
  // Port 443 without TLS is therefore written out.
  if (port != (useTls ? 443 : 80)) request += ":" + std::to_string(port);
  request += "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + key + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  if (!bearer.empty()) {
    if (usableInHeader(bearer))
      request += "Authorization: Bearer " + bearer + "\r\n";
    else
      warn("[NativeWS] the printer secret contains characters that cannot be sent in a header; connecting without it");
  }
  request += "\r\n";
  return request;
}

// For attempts that fail before a reader exists, so the descriptor can be closed at once; close()
// has to wait for other threads first. The exchange means a second call finds nothing to release.
void NativeWebSocketClient::closeSocket() {
  std::uint64_t s = sock.exchange(platform::kInvalidSocket);
  if (s == platform::kInvalidSocket) return;
  platform::shutdownSocket(s);
  platform::closeSocket(s);
}

// Expects close() to have run already. On failure it releases the socket and session it opened and
// returns false; on success the reader thread is running.
bool NativeWebSocketClient::connectSocket(const std::string& host, int port, const std::string& path, bool useTls,
                                          const std::string& bearer) {
  std::vector<platform::SocketAddress> addresses;
  if (!resolveWithTimeout(host, std::to_string(port), &addresses)) {
    warn("[NativeWS] Could not resolve " + host);
    return false;
  }

  bool have = false;
  for (const auto& a : addresses) {
    std::uint64_t s = platform::openSocket(a.family, a.type, a.protocol);
    if (s == platform::kInvalidSocket) continue;
    // Stored before connecting because closeSocket, which cleans up after a failed address, and
    // the transport functions find the descriptor through this member.
    sock.store(s);
    bool ok = false;
    // Non-blocking mode is what lets the connect be limited to kConnectWaitMs. It is switched back
    // afterwards because reads and sends rely on a blocking socket with time-outs.
    if (platform::setNonBlocking(s, true)) {
      platform::ConnectStart st = platform::startConnect(s, a);
      if (st == platform::ConnectStart::Connected) {
        ok = platform::setNonBlocking(s, false);
      } else if (st == platform::ConnectStart::InProgress) {
        int err = -1;
        // A socket becomes writable when a connect fails as well as when it succeeds, so the
        // pending error must be fetched and be zero.
        if (platform::waitSocket(s, false, true, kConnectWaitMs) == 1 && platform::pendingError(s, &err) &&
            err == 0)
          ok = platform::setNonBlocking(s, false);
      }
    } else {
      ok = platform::startConnect(s, a) == platform::ConnectStart::Connected;
    }
    if (ok) {
      have = true;
      break;
    }
    closeSocket();
  }
  if (!have) {
    warn("[NativeWS] Could not connect to " + host + ":" + std::to_string(port));
    return false;
  }
  const std::uint64_t s = sock.load();
  platform::setReceiveTimeout(s, kReceiveTimeoutMs);
  platform::setSendTimeout(s, kSendTimeoutMs);

  if (useTls) {
    delete tls.exchange(nullptr);
    auto* session = new TlsSocket;
    std::string error;
    if (!session->handshake(s, host, error)) {
      warn("[NativeWS] TLS to " + host + " failed: " + error);
      delete session;
      closeSocket();
      return false;
    }
    // Published only after the handshake: from here on transportSend and transportRecv go through
    // TLS, so the upgrade request is the first thing sent over it.
    tls.store(session);
  }

  const std::string key = generateWebSocketKey();
  const std::string request = upgradeRequest(host, port, path, useTls, bearer, key);

  // The session goes before the socket, since it was set up on that descriptor.
  auto fail = [&] {
    delete tls.exchange(nullptr);
    closeSocket();
    return false;
  };

  if (transportSend(reinterpret_cast<const unsigned char*>(request.data()), request.size()) < 0) {
    warn("[NativeWS] Failed to send the upgrade request to " + host);
    return fail();
  }

  std::string answer;
  // Reads one byte at a time so it stops exactly at the blank line. A server may send its first
  // frame straight after, and bytes read too far would be lost to readLoop, which has no buffer to
  // take them from.
  while (answer.size() < kMaxAnswerBytes) {
    unsigned char c;
    if (transportRecv(&c, 1) < 1) break;
    answer.push_back(static_cast<char>(c));
    if (answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "\r\n\r\n") == 0) break;
  }

  if (upgradeAccepted(answer, key)) {
    httpStatus = 101;
    // The exchange starts the dispatcher on the first accepted upgrade only; later connections
    // reuse it together with its inbox.
    if (!dispatcherRunning.exchange(true)) dispatcherThread = tw::thread([this] { dispatchLoop(); });
    closeCode.store(0);
    {
      std::lock_guard<std::mutex> lk(closeReasonMutex);
      closeReason.clear();
    }
    // 1 stands for "no read has failed". If the reader later stops on one of its own size checks,
    // this value remains and describeReadEnd reports a malformed or oversized frame.
    lastReadResult.store(1);
    lastReadErrno.store(0);
    connectedAtMs.store(platform::monotonicMs());
    // Must be set before the reader starts, because readLoop tests it first and would otherwise
    // end at once. The resets above come earlier so they cannot overwrite what the new reader
    // records.
    connected.store(true);
    std::lock_guard<std::mutex> lk(threadMutex_);
    readerThread = tw::thread([this] {
      readerId_.store(tw::this_thread_id());
      readLoop();
    });
    return true;
  }

  httpStatus = 0;
  size_t sp = answer.find(' ');
  // In "HTTP/1.1 401 Unauthorized" the space is at 8, so the three characters from 9 give 401.
  // Text that is not a number gives 0.
  if (sp != std::string::npos && answer.size() >= sp + 5) httpStatus = std::atoi(answer.substr(sp + 1, 3).c_str());
  size_t eol = answer.find("\r\n");
  std::string statusLine = eol == std::string::npos ? std::string("no response") : answer.substr(0, eol);
  warn("[NativeWS] Upgrade refused by " + host + ": " + statusLine);
  return fail();
}

// The order matters: clearing connected stops new sends and time-out retries, the shutdown wakes a
// blocked reader, and the descriptor and session are released only once reader and senders are
// out. Calling it again, or without a connection, finds nothing left to release.
void NativeWebSocketClient::close() {
  connected.store(false);

  stage("close: retiring the TLS session");
  if (TlsSocket* t = tls.load()) t->close();

  // Shut down only: the descriptor stays ours until the reader is gone and no
  // sender is inside, so no late write can land on a reused descriptor.
  stage("close: shutting the socket down");
  std::uint64_t s = sock.exchange(platform::kInvalidSocket);
  if (s != platform::kInvalidSocket) platform::shutdownSocket(s);

  // Taken out under the lock but joined outside it. Of two closing threads, one gets the reader
  // and the other an empty object, so it is never joined twice.
  tw::thread reader;
  {
    std::lock_guard<std::mutex> lk(threadMutex_);
    reader = std::move(readerThread);
  }
  if (reader.joinable()) {
    // A thread cannot join itself, so when close() is called from a callback on the reader thread
    // the reader is detached instead.
    if (reader.id() == tw::this_thread_id() || onReaderThread()) {
      reader.detach();
    } else {
      stage("close: waiting for the reader to finish");
      reader.join();
    }
  }

  stage("close: done");
  stage("close: waiting for any sender to leave the session");
  // 500 waits of 10 ms: a sender gets about five seconds to leave before its session and
  // descriptor are given up.
  for (int i = 0; i < 500 && activeSenders.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (activeSenders.load() > 0) {
    stage("close: a sender never left the session; leaking it");
    // A sender may still use both; the descriptor is shut down, so it only
    // stays allocated.
    tls.store(nullptr);
    return;
  }
  if (s != platform::kInvalidSocket) platform::closeSocket(s);
  delete tls.exchange(nullptr);
  stage("close: session released");
}

// Turns the last read result into a log text: 0 is an orderly end, 1 means no read failed,
// anything else is an error code. TLS codes are printed as signed hex, so -80 becomes -0x0050;
// plain sockets show err instead.
std::string NativeWebSocketClient::describeReadEnd(int result, int err, bool tlsOn, std::int64_t aliveMs) {
  std::string reason;
  if (result == 0) {
    reason = "the server closed the TCP connection";
  } else if (result == 1) {
    reason = "a malformed or oversized frame";
  } else if (tlsOn) {
    char buf[32];
    long long magnitude = -static_cast<long long>(result);
    if (magnitude < 0) {
      std::snprintf(buf, sizeof buf, "0x%04llX", -magnitude);
    } else {
      std::snprintf(buf, sizeof buf, "-0x%04llX", magnitude);
    }
    reason = std::string("TLS error ") + buf;
  } else {
    reason = "socket error " + std::to_string(err);
  }
  if (aliveMs < 0) aliveMs = 0;
  std::int64_t s = aliveMs / 1000;
  // 3723000 ms is 3723 s: 3723 / 3600 gives 1h, the remaining 123 / 60 gives 2m, and 3s are left.
  return reason + " after " + std::to_string(s / 3600) + "h" + std::to_string((s % 3600) / 60) + "m" +
         std::to_string(s % 60) + "s";
}

int NativeWebSocketClient::transportSend(const unsigned char* data, std::size_t len) {
  if (TlsSocket* t = tls.load()) return t->send(data, len);
  long n = platform::sendSome(sock.load(), data, len);
  return n < 0 ? -1 : static_cast<int>(n);
}

int NativeWebSocketClient::transportRecv(unsigned char* buf, std::size_t len) {
  if (TlsSocket* t = tls.load()) {
    // Bounded like a plain socket's read, so a silent server cannot hold the
    // upgrade forever; the reader retries time-outs while connected.
    return t->recv(buf, len, kReceiveTimeoutMs);
  }
  long n = platform::recvSome(sock.load(), buf, len);
  // -2 is set apart from other failures because transportRecvAll retries it, while the upgrade
  // loop treats it like any other failed read and gives up.
  if (n < 0 && platform::isTimeoutError(platform::lastSocketError())) return -2;
  return static_cast<int>(n);
}

// Fills the whole buffer or returns false. A time-out keeps the bytes already received, so a frame
// that arrives slowly is not torn apart.
bool NativeWebSocketClient::transportRecvAll(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // Cleared so that the value saved on failure comes from this read and not from an earlier
    // call.
    errno = 0;
    int r = transportRecv(buf + got, n - got);
    if (r == -2) {
      if (!connected.load()) return false;
      continue;
    }
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    lastReadErrno.store(errno);
    lastReadResult.store(r);
    return false;
  }
  return true;
}

void NativeWebSocketClient::sendText(const std::string& text) {
  sendFrame(1, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void NativeWebSocketClient::sendBinary(const std::vector<unsigned char>& bytes) {
  sendFrame(2, bytes.data(), bytes.size());
}

// Sends the data as one final frame, without splitting. The caller gets no result: when the
// connection is down, the message is silently dropped.
void NativeWebSocketClient::sendFrame(unsigned char opcode, const unsigned char* data, std::uint64_t len) {
  if (!connected.load()) return;
  std::vector<unsigned char> frame;
  // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask.
  frame.reserve(static_cast<std::size_t>(len) + 14);
  frame.push_back(static_cast<unsigned char>(0x80 | (opcode & 0x0F)));
  // Up to 125 the length fits in the second byte; 126 and 127 announce 2 or 8 further bytes,
  // highest first. A length of 300 is sent as 126, 0x01, 0x2C. The 0x80 bit marks the frame as
  // masked, which the protocol requires of clients.
  if (len < 126) {
    frame.push_back(static_cast<unsigned char>(0x80 | len));
  } else if (len <= 65535) {
    frame.push_back(0x80 | 126);
    frame.push_back(static_cast<unsigned char>(len >> 8));
    frame.push_back(static_cast<unsigned char>(len & 0xFF));
  } else {
    frame.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<unsigned char>((len >> (8 * i)) & 0xFF));
  }
  unsigned char mask[4];
  wsRandomBytes(mask, sizeof mask);
  frame.insert(frame.end(), mask, mask + 4);
  for (std::uint64_t i = 0; i < len; ++i) frame.push_back(data[i] ^ mask[i % 4]);

  const bool reader = onReaderThread();
  if (reader) readerStage.store("waiting for the send lock");
  // Keeps frames from different threads from mixing on the wire. The frame is built before this
  // point, so the lock is held only for the sending.
  std::lock_guard<std::mutex> lk(sendMutex);
  // Counted before the check, so close either sees this sender or this
  // sender sees the session closed.
  activeSenders.fetch_add(1);
  if (!connected.load()) {
    activeSenders.fetch_sub(1);
    return;
  }
  if (reader) readerStage.store("sending a frame");
  // Only marks the connection as down; the reader then ends by itself and a later close() frees
  // the resources.
  if (transportSend(frame.data(), frame.size()) < 0) connected.store(false);
  if (reader) readerStage.store("sent a frame");
  activeSenders.fetch_sub(1);
}

// Queues one message, or returns false when there is no room; the caller then skips the wake-up.
// The payload is kept either as bytes or as text, not both, so inboxBytes matches what is held.
bool NativeWebSocketClient::enqueueInbound(std::vector<unsigned char>&& bytes, bool binary) {
  const std::uint64_t len = bytes.size();
  Inbound in;
  in.binary = binary;
  if (binary)
    in.bytes = std::move(bytes);
  else
    in.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Called before taking the lock, so a slow callback does not hold up the dispatcher. Without it
  // all messages count under one sender, and none can displace another.
  if (senderOf) in.sender = senderOf(in.text, in.bytes, binary);
  std::lock_guard<std::mutex> lk(inboxMutex);
  // Loops because a large message may need several smaller ones removed before it fits under the
  // byte limit.
  while (inbox.size() >= INBOX_MAX || inboxBytes + len > INBOX_MAX_BYTES) {
    if (makeRoomLocked(in.sender)) continue;
    if (!inboxOverflowLogged) {
      inboxOverflowLogged = true;
      warn("[NativeWS] inbox full (" + std::to_string(inbox.size()) + " messages, " + std::to_string(inboxBytes) +
           " bytes): a handler is behind; dropping messages");
    }
    return false;
  }
  ++inboxShares[in.sender];
  inbox.push_back(std::move(in));
  inboxBytes += len;
  return true;
}

// Needs inboxMutex held. Removes one message of the sender with the most queued, provided that is
// more than the newcomer's sender holds. If A has 250 and B has 6, a new message from B displaces
// one of A's, while a new one from A is refused. At 128 each, neither can displace the other.
// Shares count messages, not bytes.
bool NativeWebSocketClient::makeRoomLocked(const std::string& sender) {
  const auto own = inboxShares.find(sender);
  const std::size_t held = own == inboxShares.end() ? 0 : own->second;
  std::size_t most = 0;
  for (const auto& kv : inboxShares) most = std::max(most, kv.second);
  if (most <= held) return false;
  // The newest of them: what was queued first is handled first.
  for (auto it = inbox.end(); it != inbox.begin();) {
    --it;
    const auto share = inboxShares.find(it->sender);
    if (share == inboxShares.end() || share->second != most) continue;
    // Must precede the erase, since it reads the sender and size from the element.
    uncountLocked(*it);
    inbox.erase(it);
    TW_LOG_LIMITED(WARN, std::string("[NativeWS] inbox full: a message of the sender holding the most gave way to "
                                     "another sender's"));
    return true;
  }
  return false;
}

// Needs inboxMutex held and the payload still in the message. A sender whose count reaches zero
// leaves the map, so the map does not grow with senders long gone.
void NativeWebSocketClient::uncountLocked(const Inbound& in) {
  const std::uint64_t len = in.binary ? in.bytes.size() : in.text.size();
  inboxBytes = inboxBytes >= len ? inboxBytes - len : 0;
  auto share = inboxShares.find(in.sender);
  if (share != inboxShares.end() && --share->second == 0) inboxShares.erase(share);
}

void NativeWebSocketClient::dispatchLoop() {
  while (dispatcherRunning.load()) {
    Inbound msg;
    {
      std::unique_lock<std::mutex> lk(inboxMutex);
      inboxReady.wait(lk, [&] { return !inbox.empty() || !dispatcherRunning.load(); });
      // The wait ends on a message or on stopping, so an empty inbox here means stopping.
      if (inbox.empty()) break;
      msg = std::move(inbox.front());
      inbox.pop_front();
      uncountLocked(msg);
      // Allows a new overflow warning only after the inbox has fully drained, so one long backlog
      // logs a single line.
      if (inbox.empty()) inboxOverflowLogged = false;
    }
    // Runs without the lock, so the reader can keep queueing while a handler is busy.
    if (onMessage) {
      try {
        onMessage(msg.text, msg.bytes, msg.binary);
      } catch (...) {
        // A failing handler does not stop the delivery of the next message.
      }
    }
  }
}

// Handles one frame per round and joins fragments in partial. Leaving the loop only marks the
// connection as down; the socket and session stay until close().
void NativeWebSocketClient::readLoop() {
  std::vector<unsigned char> partial;
  bool inProgress = false;
  bool partialBinary = false;
  bool closeFrameSeen = false;
  // An exception leaving a thread function would end the program, and allocating a large payload
  // can throw.
  try {
    while (connected.load()) {
      readerStage.store("waiting for a frame");
      unsigned char head[2];
      if (!transportRecvAll(head, 2)) break;
      readerStage.store("reading a frame");
      const bool fin = (head[0] & 0x80) != 0;
      const unsigned opcode = head[0] & 0x0F;
      const bool masked = (head[1] & 0x80) != 0;
      std::uint64_t len = head[1] & 0x7F;
      if (len == 126) {
        unsigned char ext[2];
        if (!transportRecvAll(ext, 2)) break;
        len = (static_cast<std::uint64_t>(ext[0]) << 8) | ext[1];
      } else if (len == 127) {
        unsigned char ext[8];
        if (!transportRecvAll(ext, 8)) break;
        len = 0;
        for (unsigned char b : ext) len = (len << 8) | b;
        // Checked before the payload is allocated, so an announced length alone cannot claim the
        // memory. The two-byte form needs no such check, as it ends at 65535.
        if (len > FRAME_MAX_BYTES) {
          warn("[NativeWS] Frame of " + std::to_string(len) + " bytes exceeds the limit; closing the connection");
          break;
        }
      }
      unsigned char mask[4] = {0, 0, 0, 0};
      if (masked && !transportRecvAll(mask, 4)) break;
      std::vector<unsigned char> payload(static_cast<std::size_t>(len));
      if (len > 0 && !transportRecvAll(payload.data(), payload.size())) break;
      if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];

      // Reached for each complete frame, pings and pongs included, so an owner can tell a quiet
      // connection from a dead one.
      if (onActivity) onActivity();

      if (opcode == 1 || opcode == 2) {
        partial = std::move(payload);
        partialBinary = opcode == 2;
        inProgress = !fin;
        if (fin) {
          if (onMessage && enqueueInbound(std::move(partial), partialBinary)) inboxReady.notify_one();
          partial.clear();
        }
      } else if (opcode == 0) {
        // A continuation with no message begun is ignored, and the connection goes on.
        if (!inProgress) continue;
        if (partial.size() + payload.size() > MESSAGE_MAX_BYTES) {
          warn("[NativeWS] Reassembled message exceeds the limit; closing");
          break;
        }
        partial.insert(partial.end(), payload.begin(), payload.end());
        if (fin) {
          if (onMessage && enqueueInbound(std::move(partial), partialBinary)) inboxReady.notify_one();
          partial.clear();
          inProgress = false;
        }
      } else if (opcode == 8) {
        // The first two bytes hold the code, highest first: 0x03 0xE8 is 1000. A close frame
        // without them is recorded as 0.
        int code = payload.size() >= 2 ? (payload[0] << 8) | payload[1] : 0;
        std::string reason;
        if (payload.size() > 2) reason.assign(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
        closeCode.store(code);
        {
          std::lock_guard<std::mutex> lk(closeReasonMutex);
          closeReason = reason;
        }
        std::string line = "[NativeWS] peer closed the connection (code " + std::to_string(code);
        if (!reason.empty()) line += ", \"" + reason + "\"";
        line += ")";
        Logger::log(Logger::INFO, line, __FILE__, __LINE__);
        closeFrameSeen = true;
        break;
      } else if (opcode == 9) {
        // Answers a ping with a pong carrying the same payload. It is sent from the reader thread,
        // so a sender holding the lock delays further reading.
        sendFrame(10, payload.data(), payload.size());
      }
    }
  } catch (const std::exception& e) {
    warn(std::string("[NativeWS] Exception while reading frames: ") + e.what());
  } catch (...) {
    warn("[NativeWS] Unknown exception while reading frames");
  }
  // Still connected here means neither close() nor a failed send ended the loop, so the end was
  // unexpected and deserves a warning.
  if (connected.load() && !closeFrameSeen)
    warn("[NativeWS] connection ended without a close frame: " +
         describeReadEnd(lastReadResult.load(), lastReadErrno.load(), tls.load() != nullptr,
                         platform::monotonicMs() - connectedAtMs.load()));
  connected.store(false);
  readerStage.store("finished");
}

// Returns the number of failed checks. The clients here never complete an upgrade, so no
// dispatcher runs and the inbox stays as each test filled it.
int NativeWebSocketClient::runInboxSelfTest() {
  int failed = 0;
  auto check = [&](bool ok, const char* rule) {
    if (ok) {
      Logger::log(Logger::INFO, std::string("[WsInboxSelfTest] PASS ") + rule, __FILE__, __LINE__);
    } else {
      ++failed;
      Logger::log(Logger::ERROR, std::string("[WsInboxSelfTest] FAILED: ") + rule, __FILE__, __LINE__);
    }
  };

  {
    NativeWebSocketClient c;
    bool a = c.enqueueInbound(std::vector<unsigned char>{1, 2, 3, 4}, true);
    bool b = c.enqueueInbound(std::vector<unsigned char>{'h', 'i'}, false);
    check(a && b, "a binary and a text message are queued");
    check(c.inbox.size() >= 1 && c.inbox[0].binary && c.inbox[0].bytes.size() == 4 && c.inbox[0].text.empty(),
          "a binary message is held once, as bytes (no text copy)");
    check(c.inbox.size() >= 2 && !c.inbox[1].binary && c.inbox[1].text == "hi" && c.inbox[1].bytes.empty(),
          "a text message is held once, as text (no byte copy)");
    check(c.inboxBytes == 6, "the inbox counts the bytes it holds");
  }
  {
    NativeWebSocketClient c;
    int accepted = 0;
    // With senderOf unset all messages share one sender, so none gives way and the last 10 of the
    // 266 are refused.
    for (int i = 0; i < 266; ++i)
      if (c.enqueueInbound(std::vector<unsigned char>(8, 0x5A), true)) ++accepted;
    check(accepted == 256, "no more than INBOX_MAX messages are queued");
  }
  {
    NativeWebSocketClient c;
    int accepted = 0;
    // Each payload is 4 MiB, so eight make 32 MiB and the ninth must be refused. The empty message
    // below adds no bytes and still fits.
    for (int i = 0; i < 20; ++i)
      if (c.enqueueInbound(std::vector<unsigned char>(4u << 20, 0x5A), true)) ++accepted;
    check(accepted == 8 && c.inboxBytes <= INBOX_MAX_BYTES,
          "and no more than INBOX_MAX_BYTES of payload, however few messages");
    check(c.enqueueInbound(std::vector<unsigned char>(), false),
          "an empty message still fits while under the count cap");
  }
  check(describeReadEnd(0, 0, true, 3723000) == "the server closed the TCP connection after 1h2m3s",
        "an EOF is named, with how long the connection lived");
  check(describeReadEnd(-80, 0, true, 5000) == "TLS error -0x0050 after 0h0m5s",
        "a TLS failure carries its mbedTLS code");
  check(describeReadEnd(-1, 104, false, 0) == "socket error 104 after 0h0m0s",
        "a plain socket failure carries its errno");
  {
    NativeWebSocketClient c;
    c.httpStatus = 0;
    c.close();
    // Calls connectSocket directly and counts on nothing listening on port 1 of the local machine.
    bool ok = c.connectSocket("127.0.0.1", 1, "/", false, "");
    check(!ok && c.httpStatus == 0, "a connect that fails before the handshake reports no status, not the last 401");
  }
  return failed;
}
