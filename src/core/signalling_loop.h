#pragma once
// Where the signalling loop connects, read from the signalling URL.
#include <string>

struct SignallingEndpoint {
  std::string host;  // without scheme, path or port
  int port = 0;      // usable from 1 to 65535
  bool useTls = false;

  // Scheme "https" or "wss" (in any case) gives TLS and port 443 by
  // default, any other scheme or none plain and port 80; the URL's path is
  // never used; a port is read as its leading digits.
  static SignallingEndpoint fromUrl(const std::string& url);
  bool valid() const { return !host.empty() && port >= 1 && port <= 65535; }
};
