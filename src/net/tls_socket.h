#pragma once
// A TLS 1.2 client session over a TCP socket its owner has already connected.
// Trusts the pinned roots and the system root store; one handshake at a time
// runs in the process. The owner keeps the socket (never shut down or closed
// here).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TlsSocket {
 public:
  TlsSocket();
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  TlsSocket(TlsSocket&&) = delete;
  TlsSocket& operator=(TlsSocket&&) = delete;

  // Runs the handshake and verifies the server for host. On failure returns
  // false with one message in error. Called once per object.
  bool handshake(std::uint64_t socket, const std::string& host, std::string& error);

  // Writes all bytes: the length, 0 for a zero length, -1 on failure or when
  // the session is not open.
  int send(const unsigned char* data, size_t length);

  // n > 0 bytes read, 0 when the peer closed the session, -1 on error or when
  // not open, -2 when timeoutMs passed without data (negative: no limit).
  int recv(unsigned char* buffer, size_t length, int timeoutMs);
  int recv(unsigned char* buffer, size_t length);

  // Marks the session not open; sends nothing and leaves the socket alone. A
  // send or recv on another thread returns -1 at its next retry.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
