#pragma once
// The node's client for the service's HTTP(S) API: one blocking request per
// call, no state between calls, no retries, never throws, never logs.
#include <cstdint>
#include <functional>
#include <string>

namespace HttpFetch {

struct Result {
  bool ok = false;    // a complete answer within the byte limit, status accepted
  int status = 0;     // 0 when no answer arrived or its status could not be read
  std::string body;   // what was read (all of it on success)
  std::string error;  // one line; empty when ok
};

// Asked while a request runs; true ends it at once (status 0, not ok), so a
// stopping owner need not wait out the time-out.
using StopCheck = std::function<bool()>;

// progress(received, total): after every kept chunk; total is 0 when the
// answer had no Content-Length.
Result get(const std::string& url, std::uint64_t maxBytes,
           const std::function<void(long long, long long)>& progress, int timeoutMs,
           const std::string& bearer = std::string(), const StopCheck& stop = StopCheck());

Result post(const std::string& url, const std::string& body, const std::string& contentType,
            std::uint64_t maxBytes, int timeoutMs, const std::string& bearer = std::string(),
            const StopCheck& stop = StopCheck());

}  // namespace HttpFetch
