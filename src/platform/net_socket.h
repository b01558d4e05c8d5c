#pragma once
// Stream sockets (what Winsock gives the Windows build): name resolution,
// bounded connects, time-outs, and sends that never raise SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace platform {

// A socket handle as the callers store it: 64 bits, all bits set when none.
using SocketHandle = std::uint64_t;
constexpr SocketHandle kInvalidSocket = ~SocketHandle(0);

// One resolved address, owned by value (no list to free).
struct SocketAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t length = 0;
};

// getaddrinfo for stream sockets of any family. Returns its code (0 on
// success) and fills out in the resolver's order.
int resolveStream(const std::string& host, const std::string& service, std::vector<SocketAddress>* out);

// The error of the last failed socket call on this thread (errno).
int lastSocketError();
// True for the errors a receive or send time-out or a would-block reports.
bool isTimeoutError(int err);

SocketHandle openSocket(int family, int type, int protocol);
bool setNonBlocking(SocketHandle s, bool on);

enum class ConnectStart { Connected, InProgress, Failed };
ConnectStart startConnect(SocketHandle s, const SocketAddress& a);

// Waits until the socket can be read (forRead) and/or written (forWrite), or
// reports an error or hang-up. 1 when ready, 0 on time-out, -1 on failure.
// A negative timeoutMs waits without limit.
int waitSocket(SocketHandle s, bool forRead, bool forWrite, int timeoutMs);

// The pending error of a socket (SO_ERROR); false when it cannot be read.
bool pendingError(SocketHandle s, int* err);

// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds (0 = none).
bool setReceiveTimeout(SocketHandle s, int ms);
bool setSendTimeout(SocketHandle s, int ms);

// send() with MSG_NOSIGNAL (a dead peer gives EPIPE, never a signal); with
// dontWait the call does not block. Returns the count sent or -1 (see
// lastSocketError). EINTR is retried.
long sendSome(SocketHandle s, const void* data, std::size_t length, bool dontWait = false);
// recv(); 0 when the peer closed, -1 on failure (see lastSocketError). EINTR
// is retried.
long recvSome(SocketHandle s, void* buffer, std::size_t length, bool dontWait = false);

// shutdown(SHUT_RDWR): wakes a receive blocked on another thread.
void shutdownSocket(SocketHandle s);
void closeSocket(SocketHandle s);

}  // namespace platform
