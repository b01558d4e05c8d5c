/*
 * Performs one blocking HTTP GET or POST and reports the outcome as a Result rather than an
 * exception. Both entry points go through run, which validates the input, fills a platform request
 * and lets two callbacks collect status and body while the transfer runs. The callbacks stop a
 * transfer by returning false and leave a flag behind. Those flags are examined after cancellation
 * but before the transfer's own error code, and ok becomes true only once every check has passed.
 */
#include "net/http_fetch.h"

#include <cstdlib>

#include "platform/inet_client.h"

namespace HttpFetch {
namespace {

constexpr std::size_t kPostChunk = 8192;
constexpr std::size_t kGetChunk = 32768;

std::string lastErrorText(const char* name, int code) {
  return std::string(name) + " failed (" + platform::inetLibraryName() + " error " + std::to_string(code) + ")";
}

// Control characters such as CR and LF would end the header line and start another. Bytes from
// 0x80 up pass, which is why the loop reads unsigned char.
bool badHeaderValue(const std::string& v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

struct Target {
  bool secure = false;
  std::string host;
  unsigned short port = 0;
  std::string path;
};

// False when the URL is neither http nor https.
bool parseUrl(const std::string& url, Target& t) {
  std::string rest;
  if (url.compare(0, 8, "https://") == 0) {
    t.secure = true;
    rest = url.substr(8);
  } else if (url.compare(0, 7, "http://") == 0) {
    rest = url.substr(7);
  } else {
    return false;
  }
  std::size_t slash = rest.find('/');
  std::string hostPart = slash == std::string::npos ? rest : rest.substr(0, slash);
  t.path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  std::size_t colon = hostPart.find(':');
  if (colon != std::string::npos) {
    // Lenient, as atoi reads it; 0 leaves the scheme's default.
    t.port = static_cast<unsigned short>(std::atoi(hostPart.c_str() + colon + 1));
    t.host = hostPart.substr(0, colon);
  } else {
    t.host = hostPart;
  }
  return true;
}

enum class Verb { Get, Post };

// body must be non-null for Post, since it is dereferenced there; progress may be null. The
// callbacks capture locals by reference, so they must not outlive this call.
Result run(Verb verb, const std::string& url, const std::string* body, const std::string& contentType,
           std::uint64_t maxBytes, const std::function<void(long long, long long)>* progress, int timeoutMs,
           const std::string& bearer, const StopCheck& stop) {
  Result r;
  if (!bearer.empty() && badHeaderValue(bearer)) {
    r.error = "authorization value contains characters that cannot be sent in a header";
    return r;
  }
  Target t;
  if (!parseUrl(url, t)) {
    r.error = "not an http(s) url: " + url;
    return r;
  }
  if (t.host.empty()) {
    r.error = lastErrorText("InternetConnect", 3);  // the URL names no host
    return r;
  }

  platform::InetRequest req;
  req.secure = t.secure;
  req.host = t.host;
  req.port = t.port;
  req.path = t.path;
  req.agent = "tarnwick-node";
  req.timeoutMs = timeoutMs;
  if (verb == Verb::Post) {
    req.verb = "POST";
    req.body = *body;
    req.headers.push_back("Content-Type: " + contentType);
    req.chunkBytes = kPostChunk;
  } else {
    req.verb = "GET";
    req.chunkBytes = kGetChunk;
  }
  if (!bearer.empty()) req.headers.push_back("Authorization: Bearer " + bearer);
  req.cancelled = stop;

  bool overLimit = false;
  bool refusedStatus = false;
  long long expected = 0;
  platform::InetCallbacks cb;
  cb.onAnswer = [&](int status, long long contentLength) {
    r.status = status;
    // An unknown length becomes 0, which progress callers see as the total and which turns off the
    // length check for a GET.
    expected = contentLength > 0 ? contentLength : 0;
    // A POST goes on reading after a refused status, so the caller still gets the server's error
    // body along with the failure.
    if (verb == Verb::Get && status != 0 && (status < 200 || status > 299)) {
      refusedStatus = true;  // the body of a refused get is not read
      return false;
    }
    return true;
  };
  cb.onChunk = [&](const char* data, std::size_t n) {
    // A body of exactly maxBytes is accepted: with a limit of 10 and 8 held, a chunk of 2 fits and
    // a chunk of 3 stops the transfer.
    if (static_cast<std::uint64_t>(r.body.size()) + n > maxBytes) {
      overLimit = true;  // the chunk that crosses the limit is not kept
      return false;
    }
    r.body.append(data, n);
    if (progress && *progress) {
      try {
        (*progress)(static_cast<long long>(r.body.size()), expected);
      } catch (...) {
        // a caller's callback must not unwind through the transfer
      }
    }
    return true;
  };

  platform::InetOutcome out = platform::inetPerform(req, cb);
  // Tested first so that a cancelled request returns a fresh Result, without the status or partial
  // body gathered so far.
  if (out.cancelled) {
    // Whatever arrived is not an answer to act on.
    Result cut;
    cut.error = "request cancelled: its caller is stopping";
    return cut;
  }
  if (out.answered) r.status = out.status;

  // Stopping from a callback may also leave an error code in out, so the two flags are handled
  // before it to keep the specific reason.
  if (refusedStatus) {
    r.body.clear();
    r.error = "server returned HTTP " + std::to_string(r.status);
    return r;
  }
  // The part of the body that fitted stays in r.body, but ok is not set.
  if (overLimit) {
    r.error = "response exceeded the " + std::to_string(maxBytes) + " byte limit";
    if (verb == Verb::Get) r.error += " and was abandoned";
    return r;
  }
  if (out.code != 0) {
    // The error text names the stage that failed: the URL itself, reading after an answer had
    // begun, or sending with nothing received. Only the last resets status to 0.
    if (out.code == 1 /* unsupported protocol */ || out.code == 3 /* malformed */) {
      r.error = lastErrorText("InternetConnect", out.code);
    } else if (out.answered || !r.body.empty()) {
      r.error = lastErrorText("InternetReadFile", out.code);
    } else {
      r.status = 0;
      r.error = lastErrorText("HttpSendRequest", out.code);
    }
    return r;
  }

  long long got = static_cast<long long>(r.body.size());
  // A POST is judged by status first and then by length, where the transfer must also have flagged
  // a short body. A GET has had its status checked in onAnswer, so only the announced length is
  // left: 800 bytes of 1000 is reported as truncated.
  if (verb == Verb::Post) {
    if (r.status < 200 || r.status > 299) {
      r.error = "server returned HTTP " + std::to_string(r.status);
      return r;
    }
    // An answer cut short is not a success, whatever its status.
    if (out.shortBody && out.contentLength > 0 && out.contentLength != got) {
      r.error = "truncated: got " + std::to_string(got) + " of " + std::to_string(out.contentLength) + " bytes";
      return r;
    }
  } else if (expected != 0 && expected != got) {
    r.error = "truncated: got " + std::to_string(got) + " of " + std::to_string(expected) + " bytes";
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace

Result get(const std::string& url, std::uint64_t maxBytes, const std::function<void(long long, long long)>& progress,
           int timeoutMs, const std::string& bearer, const StopCheck& stop) {
  // Building the request and its strings can throw, so whatever escapes run is turned into a
  // failed Result here.
  try {
    return run(Verb::Get, url, nullptr, std::string(), maxBytes, &progress, timeoutMs, bearer, stop);
  } catch (...) {
    Result r;
    r.error = "request failed: out of memory";
    return r;
  }
}

Result post(const std::string& url, const std::string& body, const std::string& contentType, std::uint64_t maxBytes,
            int timeoutMs, const std::string& bearer, const StopCheck& stop) {
  try {
    return run(Verb::Post, url, &body, contentType, maxBytes, nullptr, timeoutMs, bearer, stop);
  } catch (...) {
    Result r;
    r.error = "request failed: out of memory";
    return r;
  }
}

}  // namespace HttpFetch
