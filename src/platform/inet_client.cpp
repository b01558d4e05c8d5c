/*
 * Runs one HTTP or HTTPS request through libcurl and hands the answer to the caller's callbacks as
 * it arrives. inetPerform sets up the handle and a Transfer on its own stack, performWithIdleLimit
 * drives it, and libcurl calls onHeader, onWrite and onProgress from within that loop. onAnswer is
 * asked at most once, before the first onChunk; a false from either ends the transfer without
 * counting as an error.
 */
#include "platform/inet_client.h"

#include "platform/tick_clock.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// Several threads may make the first request together; call_once lets one initialise libcurl while
// the others wait.
void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* easy = nullptr;
  const InetCallbacks* cb = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  InetOutcome* out = nullptr;
  bool finalDecided = false;   // onAnswer has been called
  bool inBlock = false;        // inside a header block
  bool blockHasLocation = false;
  int blockStatus = 0;
  bool following = false;

  // Records status and length and asks onAnswer, on the first call only: onHeader, onWrite and
  // inetPerform all call this, and whichever comes first decides. The length is -1 when it is not
  // known. False means that the caller wants no body.
  bool decideAnswer() {
    if (finalDecided) return true;
    finalDecided = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    out->answered = true;
    out->status = static_cast<int>(code);
    out->contentLength = static_cast<long long>(len);
    if (cb->onAnswer && !cb->onAnswer(out->status, out->contentLength)) {
      out->stoppedByCaller = true;
      return false;
    }
    return true;
  }
};

// libcurl passes one header line at a time, and a transfer may carry several blocks, such as a
// 100, then a 302 with a Location, then the final 200. Each status line opens a block; at its
// blank line only a block that is neither interim nor a redirect being followed goes to
// decideAnswer. Returning 0 for a line makes libcurl stop with CURLE_WRITE_ERROR.
size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (len >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
    t->inBlock = true;
    t->blockHasLocation = false;
    return len;
  }
  if (len >= 9 && strncasecmp(data, "location:", 9) == 0) t->blockHasLocation = true;
  bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
  if (blank && t->inBlock) {
    t->inBlock = false;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    bool interim = code >= 100 && code < 200;
    bool redirect = t->following && t->blockHasLocation && code >= 300 && code < 400;
    if (!interim && !redirect && !t->decideAnswer()) return 0;
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // An answer without headers arrives here undecided, so onAnswer is asked before its first bytes
  // are passed on.
  if (!t->decideAnswer()) return 0;
  if (len == 0) return 0;
  if (t->cb->onChunk && !t->cb->onChunk(data, len)) {
    t->out->stoppedByCaller = true;
    return 0;
  }
  return len;
}

long long nowMs() { return platform::monotonicMs(); }

// A yes is kept in out, so the caller's check is not run again after it. A check that throws
// counts as a no.
bool cancelRequested(const Transfer& t) {
  if (!t.cancelled || !*t.cancelled) return false;
  if (t.out->cancelled) return true;
  try {
    if ((*t.cancelled)()) t.out->cancelled = true;
  } catch (...) {
    // a caller's check must not unwind through the transfer
  }
  return t.out->cancelled;
}

// libcurl calls this often while a transfer runs, also inside one perform
// step; a non-zero answer aborts the transfer.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelRequested(*static_cast<Transfer*>(ud)) ? 1 : 0;
}

// Runs the transfer; after the connect (bounded by curl's own connect
// time-out) no bytes moving either way for idleMs ends it, so the time-out
// bounds the send and every wait for the answer, not a long download.
CURLcode performWithIdleLimit(CURL* easy, long idleMs, const Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool connected = false;
  long long lastMoved = nowMs();
  curl_off_t lastBytes = -1;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Completion is tested before cancelling, so a transfer that finished in this pass keeps its
    // own result.
    if (finished || running == 0) break;
    if (cancelRequested(t)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_off_t pre = 0, up = 0, down = 0;
    long head = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head);
    // Header bytes count as movement too, so an answer still sending its headers is not taken for
    // idle.
    curl_off_t bytes = up + down + head;
    long long now = nowMs();
    // The idle clock starts anew once the connection is ready, so a slow connect does not use up
    // the first wait.
    if (pre > 0 && !connected) {
      connected = true;
      lastMoved = now;
    }
    if (bytes != lastBytes) {
      lastBytes = bytes;
      lastMoved = now;
    }
    // With idleMs at 30000 and the last movement seen at 12000, the first pass at or after 42000
    // ends the transfer.
    if (connected && now - lastMoved >= idleMs) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // Wakes on socket activity, or after 50 ms at the latest, so a cancel or the idle limit is
    // noticed on a silent connection too.
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // The easy handle belongs to inetPerform, which still reads the response code from it, so it is
  // only detached here.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

const char* inetLibraryName() { return "libcurl"; }

void inetStartUp() { globalInitOnce(); }

InetOutcome inetPerform(const InetRequest& req, const InetCallbacks& cb) {
  InetOutcome out;
  globalInitOnce();
  CURL* easy = curl_easy_init();
  if (!easy) {
    out.code = CURLE_FAILED_INIT;
    return out;
  }
  CURLU* url = curl_url();
  curl_slist* headers = nullptr;
  Transfer t;
  t.easy = easy;
  t.cb = &cb;
  t.out = &out;
  t.following = req.followRedirects;

  // Every return after this point goes through here, which frees the handles. The URL and the
  // header list have to last until the transfer is over, as libcurl uses them without copying.
  auto done = [&](int code) {
    if (out.code == 0) out.code = code;
    if (headers) curl_slist_free_all(headers);
    if (url) curl_url_cleanup(url);
    curl_easy_cleanup(easy);
    return out;
  };
  if (!url) return done(CURLE_OUT_OF_MEMORY);

  // The URL from its parts, so that nothing in the host or path is re-read
  // as another part (a user name, a port).
  std::string path = req.path.empty() ? std::string("/") : req.path;
  std::string query;
  // "/a?b=1" splits into path "/a" and query "b=1"; a question mark left in the path would be
  // encoded as part of it.
  std::size_t q = path.find('?');
  if (q != std::string::npos) {
    query = path.substr(q + 1);
    path.erase(q);
  }
  unsigned short port = req.port ? req.port : (req.secure ? 443 : 80);
  CURLUcode uc = curl_url_set(url, CURLUPART_SCHEME, req.secure ? "https" : "http", 0);
  if (!uc) uc = curl_url_set(url, CURLUPART_HOST, req.host.c_str(), 0);
  if (!uc) uc = curl_url_set(url, CURLUPART_PORT, std::to_string(port).c_str(), 0);
  if (!uc) uc = curl_url_set(url, CURLUPART_PATH, path.c_str(), 0);
  if (!uc && q != std::string::npos) uc = curl_url_set(url, CURLUPART_QUERY, query.c_str(), 0);
  if (uc) return done(CURLE_URL_MALFORMAT);

  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, req.agent.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // A request that began over https is not redirected to plain http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, req.secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // An answer without a status line still yields its body (status 0).
  curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads a connect time-out of 0 as its own long default, so zero and negative values
  // become 1 ms.
  long timeout = req.timeoutMs > 0 ? req.timeoutMs : 1;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(req.chunkBytes ? req.chunkBytes : 16384));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (req.cancelled) {
    t.cancelled = &req.cancelled;
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // libcurl does not call the progress function unless NOPROGRESS is switched off.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }

  if (req.verb == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so req.body must stay unchanged during the call. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.verb != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.verb.c_str());
  }
  // No accepted types, no 100-continue round trip, never an answer from a cache.
  headers = curl_slist_append(headers, "Accept:");
  // A name with nothing after its colon makes libcurl leave out the header it would add itself.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  if (req.verb == "POST") {
    // curl's own form type goes unless the caller names one.
    bool typed = false;
    for (const auto& h : req.headers) typed = typed || strncasecmp(h.c_str(), "content-type:", 13) == 0;
    if (!typed) headers = curl_slist_append(headers, "Content-Type:");
  }
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // A request cancelled before it starts never touches the network.
  CURLcode rc = cancelRequested(t) ? CURLE_ABORTED_BY_CALLBACK : performWithIdleLimit(easy, timeout, t);
  if (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE) {
    // An answer with no body at all: its status is decided here.
    if (!t.finalDecided && !out.stoppedByCaller) t.decideAnswer();
  }
  // If 1000 bytes were announced and 600 came, the caller gets those 600 with shortBody set and
  // code 0.
  if (rc == CURLE_PARTIAL_FILE) {
    out.shortBody = true;
    rc = CURLE_OK;
  }
  // Only a stop asked for by onAnswer or onChunk is cleared; other write errors keep their code.
  if (rc == CURLE_WRITE_ERROR && out.stoppedByCaller) rc = CURLE_OK;
  // A transfer that failed before onAnswer was asked, say on too many redirects, still reports the
  // last status received; with none, answered stays false.
  if (!out.answered) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    out.status = static_cast<int>(code);
    if (code > 0) out.answered = true;
  }
  return done(static_cast<int>(rc));
}

}  // namespace platform
