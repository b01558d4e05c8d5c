/*
 * Wraps the POSIX socket calls behind a handle type, with results that do not depend on errno
 * values where a caller has to choose. A non-blocking connect runs through openSocket,
 * setNonBlocking, startConnect, waitSocket for writing and then pendingError, which tells whether
 * it succeeded. Handles are plain values: nothing here closes one except closeSocket.
 */
#include "platform/net_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {
namespace {

int fdOf(SocketHandle s) { return static_cast<int>(s); }

// A handle above INT32_MAX would be cut to some other descriptor number by fdOf.
bool valid(SocketHandle s) { return s != kInvalidSocket && s <= static_cast<SocketHandle>(INT32_MAX); }

bool setTimeout(SocketHandle s, int option, int ms) {
  if (!valid(s)) return false;
  // A negative time becomes 0, which the kernel takes as no time-out at all. 1500 ms is split into
  // 1 s and 500000 us.
  if (ms < 0) ms = 0;
  struct timeval tv {};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fdOf(s), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

// Appends to out without clearing it. The result is a getaddrinfo code, not an errno value.
int resolveStream(const std::string& host, const std::string& service, std::vector<SocketAddress>* out) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return rc;
  for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    a.family = ai->ai_family;
    a.type = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out->push_back(a);
  }
  freeaddrinfo(list);
  return 0;
}

int lastSocketError() { return errno; }

// A receive or send time-out that runs out reports EAGAIN; ETIMEDOUT comes from the connection
// itself.
bool isTimeoutError(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

SocketHandle openSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return kInvalidSocket;
  return static_cast<SocketHandle>(fd);
}

bool setNonBlocking(SocketHandle s, bool on) {
  if (!valid(s)) return false;
  int flags = fcntl(fdOf(s), F_GETFL, 0);
  if (flags < 0) return false;
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return want == flags || fcntl(fdOf(s), F_SETFL, want) == 0;
}

ConnectStart startConnect(SocketHandle s, const SocketAddress& a) {
  if (!valid(s)) return ConnectStart::Failed;
  // An interrupted connect goes on in the background, like one in progress.
  int rc = ::connect(fdOf(s), reinterpret_cast<const sockaddr*>(&a.addr), a.length);
  if (rc == 0) return ConnectStart::Connected;
  if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) return ConnectStart::InProgress;
  return ConnectStart::Failed;
}

int waitSocket(SocketHandle s, bool forRead, bool forWrite, int timeoutMs) {
  if (!valid(s)) return -1;
  struct pollfd p {};
  p.fd = fdOf(s);
  p.events = static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0 && errno == EINTR) continue;  // a signal: the caller's deadline still bounds it
    if (rc < 0) return -1;
    // poll also counts an error or a hang-up as ready, so 1 does not mean that a connect
    // succeeded.
    return rc > 0 ? 1 : 0;
  }
}

bool pendingError(SocketHandle s, int* err) {
  if (!valid(s)) return false;
  int value = 0;
  socklen_t len = sizeof value;
  // Reading SO_ERROR clears it, so a second call would report 0.
  if (getsockopt(fdOf(s), SOL_SOCKET, SO_ERROR, &value, &len) != 0) return false;
  *err = value;
  return true;
}

bool setReceiveTimeout(SocketHandle s, int ms) { return setTimeout(s, SO_RCVTIMEO, ms); }
bool setSendTimeout(SocketHandle s, int ms) { return setTimeout(s, SO_SNDTIMEO, ms); }

long sendSome(SocketHandle s, const void* data, std::size_t length, bool dontWait) {
  if (!valid(s)) {
    // Set by hand so that lastSocketError has a reason to give.
    errno = EBADF;
    return -1;
  }
  // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which by default
  // ends the process; this way it fails with EPIPE.
  int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  for (;;) {
    ssize_t n = ::send(fdOf(s), data, length, flags);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long recvSome(SocketHandle s, void* buffer, std::size_t length, bool dontWait) {
  if (!valid(s)) {
    errno = EBADF;
    return -1;
  }
  int flags = dontWait ? MSG_DONTWAIT : 0;
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buffer, length, flags);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the peer has finished sending, if length was not 0.
    return static_cast<long>(n);
  }
}

// Ends both directions but leaves the descriptor open, so closeSocket is still needed.
void shutdownSocket(SocketHandle s) {
  if (valid(s)) ::shutdown(fdOf(s), SHUT_RDWR);
}

void closeSocket(SocketHandle s) {
  if (valid(s)) ::close(fdOf(s));
}

}  // namespace platform
