#pragma once
// One blocking HTTP(S) request (stands in for WinINet, over libcurl): the
// proxy from the environment, the system trust store for https, no cache,
// time-outs on the connect and on every stretch of sending or receiving.
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct InetRequest {
  bool secure = false;
  std::string host;
  unsigned short port = 0;       // 0: the scheme's default
  std::string verb = "GET";
  std::string path = "/";        // with its query
  std::vector<std::string> headers;  // "Name: value"
  std::string body;              // sent when verb is POST
  std::string agent;
  int timeoutMs = 30000;
  std::size_t chunkBytes = 16384;  // largest piece handed to onChunk
  // Redirects are followed (at most 10, never from https to http); the
  // Authorization header goes to the original host only.
  bool followRedirects = true;
  // Asked while the request runs (at least every 50 ms, and from libcurl's
  // transfer-progress callback); true ends it at once, answered or not.
  std::function<bool()> cancelled;
};

struct InetCallbacks {
  // Once, when the final answer's status is known (before its first body
  // byte): status (0 when it could not be read) and Content-Length (-1 when
  // absent). Returning false ends the request without reading the body.
  std::function<bool(int status, long long contentLength)> onAnswer;
  // Every piece of the body; returning false ends the request.
  std::function<bool(const char* data, std::size_t n)> onChunk;
};

struct InetOutcome {
  int code = 0;                 // 0, or the libcurl error of the failure
  bool answered = false;        // an answer began (status line or body bytes)
  bool stoppedByCaller = false; // a callback returned false
  bool shortBody = false;       // the connection ended before Content-Length bytes
  bool cancelled = false;       // the request's cancel check ended it
  int status = 0;
  long long contentLength = -1;
};

InetOutcome inetPerform(const InetRequest& req, const InetCallbacks& cb);

// Sets up the transfer library (and the TLS library under it) for the whole
// process. Called by main before any thread starts: that set-up is not safe
// beside other threads, and when a request's thread did it instead, the
// process could reach its exit while the set-up was still running and crash
// in the TLS library's clean-up. A request made without it still sets it up.
void inetStartUp();

// The name of the library behind the layer, for error texts ("libcurl").
const char* inetLibraryName();

}  // namespace platform
