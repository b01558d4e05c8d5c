/*
 * Decides which log lines may go to the server, strips private data from them and hands them to a
 * network thread. offerRemoteLine runs on the thread that logs: it filters, starts the worker on
 * first need, redacts through redactForRemote and queues the result. remoteLogWorker takes lines
 * off the queue in order, and sendOne turns each into a request to the address that
 * getDebugServerUrl derives from the signaling URL. Call setSignalingUrl before
 * setRemoteLoggingEnabled(true), because the URL has no lock of its own. runLogRedactionSelfTest
 * checks the redaction rules against sample lines.
 */
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/logger.h"
#include "foundation/percent_encoding.h"
#include "foundation/tw_thread.h"
#include "platform/inet_client.h"

// The remote debug log: important lines, redacted, one POST each from a
// single background worker. Off unless asked for.
namespace Logger {
namespace {

std::string g_signalingUrl;
// Also cleared by offerRemoteLine when the worker thread cannot be started.
std::atomic<bool> g_remoteLoggingEnabled{false};
// Guards g_remoteVersion and g_remoteNodeId together, so a request never mixes an old version with
// a new node id.
std::mutex g_remoteContextMtx;
std::string g_remoteVersion;
std::string g_remoteNodeId;
// Never destroyed: the detached worker may still wait on them while the
// process exits (destroying a waited-on condition variable blocks).
std::mutex& g_remoteMtx = *new std::mutex;
std::condition_variable& g_remoteCv = *new std::condition_variable;
// Guarded by g_remoteMtx. Holds lines that are already redacted, at most kQueueMax of them.
std::deque<std::string>& g_remoteQueue = *new std::deque<std::string>;
std::atomic<bool> g_remoteWorkerStarted{false};
constexpr std::size_t kQueueMax = 256;
constexpr int kRemoteTimeoutMs = 8000;

// Key names after which a value is secret. The four token and credential
// words at the end keep an unquoted "refresh_token=..." or "Authorization:"
// value on the machine too.
const char* const kKeys[] = {"token",  "secret",   "jobsecret", "password", "otp",       "sha256",        "from",
                             "owner",  "ownerid",  "owner_id",  "guest",    "guestid",   "guest_id",      "device",
                             "deviceid", "device_id", "user",    "userid",   "user_id",   "email",         "phone",
                             "name",   "filename", "file_name", "file",     "access_token", "refresh_token",
                             "authorization", "bearer"};
// Matched against the lowercased run, so entries must be lowercase. The prefix stays readable in
// the log and only what follows it is hidden.
const char* const kIdPrefixes[] = {"guest_", "dev_", "usr_", "shp_", "own_", "owner_",
                                   "cus_",   "cust_", "order_", "pay_", "rfnd_"};
// Endings that redactRun leaves readable: source and system file extensions, and domain endings,
// since "relay.example.com" has the same shape as a file name. They are compared with a lowercased
// ending, so keep them lowercase.
const char* const kInfra[] = {"cpp", "hpp", "h",   "c",   "cc",  "mm",  "exe", "dll", "sys", "so",  "dylib", "log",
                              "ini", "tmp", "lock", "com", "net", "org", "io",  "dev", "app", "local", "lan", "arpa"};

const char* const kRemoteTags[] = {"[WEBRTC]", "[NativeWS]", "[TRANSFER]", "[AutoPrint]", "[Printers]"};

// These character tests cover ASCII only and ignore the locale; the bytes of a multi-byte UTF-8
// character belong to none of the classes.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The punctuation here keeps an email address, a file name, a phone number or a uuid together as
// one run. "=", ":", "/" and "#" are left out, so a key and its value become separate runs.
bool isRunChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.' || c == '@' || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool isInfraExtension(const std::string& ext) {
  for (const char* k : kInfra) {
    if (ext == k) return true;
  }
  return false;
}

// The output so far ends with a secret key, then "=" or ":", then at most one blank.
bool followsSensitiveKey(const std::string& out) {
  std::size_t end = out.size();
  if (end > 0 && out[end - 1] == ' ') --end;
  if (end == 0 || (out[end - 1] != '=' && out[end - 1] != ':')) return false;
  // Walks back over letters, digits and "_" to find the key. The whole word must match: "x-token="
  // yields "token" and counts, while "my_token=" yields "my_token" and does not.
  std::size_t keyEnd = end - 1;
  std::size_t keyStart = keyEnd;
  while (keyStart > 0 && (isAlnum(out[keyStart - 1]) || out[keyStart - 1] == '_')) --keyStart;
  if (keyStart == keyEnd) return false;
  std::string key = lower(out.substr(keyStart, keyEnd - keyStart));
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// Gives the replacement for one run, or the run itself when no rule applies. The first matching
// rule wins, so the order decides which marker appears. out is the text already written before the
// run, needed to see a key in front of it. The run must not be empty, as run[0] is read.
std::string redactRun(const std::string& run, const std::string& out) {
  std::string low = lower(run);
  if (startsWith(low, "trk-")) return run.substr(0, 4) + "<redacted>";
  std::size_t at = run.find('@', 1);
  if (at != std::string::npos && run.find('.', at + 1) != std::string::npos) return "<email>";
  if (followsSensitiveKey(out)) return "<redacted>";
  for (const char* p : kIdPrefixes) {
    std::string prefix = p;
    // At least six characters must follow the prefix, so ordinary words survive: "dev_build" has 9
    // characters, under the 10 needed, and stays, while "guest_9QX2LM7Z" becomes
    // "guest_<redacted>".
    if (startsWith(low, prefix) && run.size() >= prefix.size() + 6) return run.substr(0, prefix.size()) + "<redacted>";
  }
  // A plus sign and at least eight characters after it, all of them digits.
  if (run[0] == '+' && run.size() > 8) {
    bool digits = true;
    for (std::size_t i = 1; i < run.size(); ++i) digits = digits && isDigit(run[i]);
    if (digits) return "<phone>";
  }
  // Looks at each part between dashes. One part of eight or more hex characters holding both a
  // digit and a letter turns the whole run into "<id>": "3f2b8c1e" in a uuid does, but "12345678"
  // has no letter, "deadbeef" has no digit and "0x7FF6A1B2C3D4" has an "x".
  std::size_t start = 0;
  while (start <= run.size()) {
    std::size_t dash = run.find('-', start);
    std::size_t end = dash == std::string::npos ? run.size() : dash;
    if (end - start >= 8) {
      bool hex = true, digit = false, letter = false;
      for (std::size_t i = start; i < end; ++i) {
        hex = hex && isHex(run[i]);
        digit = digit || isDigit(run[i]);
        letter = letter || isAlpha(run[i]);
      }
      if (hex && digit && letter) return "<id>";
    }
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // The last dot splits off the ending; a leading or final dot does not count.
  std::size_t dot = run.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 < run.size()) {
    std::string ext = lower(run.substr(dot + 1));
    bool extLetter = false, beforeLetter = false;
    for (char c : ext) extLetter = extLetter || isAlpha(c);
    for (std::size_t i = 0; i < dot; ++i) beforeLetter = beforeLetter || isAlpha(run[i]);
    if (extLetter && (beforeLetter || isAlpha(ext[0])) && !isInfraExtension(ext)) return "<file>";
  }
  return run;
}

// An HTTP credential scheme word. What follows it is the credential itself,
// so it is hidden whatever key, separator or letter case stood around it.
// "Basic" is also an ordinary word: its value is hidden when the scheme
// followed an authorization key, or when the value looks encoded.
bool isCredentialScheme(const std::string& lowRun) { return lowRun == "bearer" || lowRun == "basic"; }

bool isTokenChar(char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Tells an encoded credential from a plain word after "Basic". A capital in first place does not
// count, so "Basic Settings" stays readable, while "dXNlcjpwYXNz" is hidden for its inner
// capitals.
bool looksEncoded(const std::string& in, std::size_t from, std::size_t to) {
  if (to - from < 8) return false;
  for (std::size_t i = from; i < to; ++i) {
    char c = in[i];
    if (isDigit(c) || c == '+' || c == '/' || c == '=' || (i > from && c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// Separators between a scheme word and its value: blanks, ":", "=", and the
// URL-encoded blank ("%20"); returns where the value starts.
std::size_t skipSchemeSeparators(const std::string& in, std::size_t k) {
  const std::size_t n = in.size();
  while (k < n) {
    if (in[k] == ' ' || in[k] == '\t' || in[k] == ':' || in[k] == '=') {
      ++k;
    } else if (in.compare(k, 3, "%20") == 0) {
      k += 3;
    } else {
      break;
    }
  }
  return k;
}

// Reset at the start of runLogRedactionSelfTest and not locked, so that test must not run on two
// threads at once.
int g_redactFailures = 0;

// True when text is still present after redaction. The self-test also uses it the other way round,
// to confirm that a marker such as "<email>" was put in.
bool leaks(const std::string& line, const std::string& text) {
  return redactForRemote(line).find(text) != std::string::npos;
}

void redactCheck(bool ok, const std::string& sentence) {
  if (ok) {
    log(INFO, "[LogRedactionSelfTest] PASS " + sentence, __FILE__, __LINE__);
  } else {
    log(ERROR, "[LogRedactionSelfTest] FAILED: " + sentence, __FILE__, __LINE__);
    ++g_redactFailures;
  }
}

// The parts of a URL as the HTTP request needs them: host holds no port, and path starts with "/".
struct Destination {
  bool secure = false;
  std::string host;
  unsigned short port = 0;
  std::string path;
};

Destination splitDestination(const std::string& url) {
  Destination d;
  std::string rest = url;
  if (startsWith(rest, "https://")) {
    d.secure = true;
    rest = rest.substr(8);
  } else if (startsWith(rest, "http://")) {
    rest = rest.substr(7);
  }
  std::size_t slash = rest.find('/');
  d.host = slash == std::string::npos ? rest : rest.substr(0, slash);
  d.path = slash == std::string::npos ? std::string("/api/debug/log") : rest.substr(slash);
  std::size_t colon = d.host.find(':');
  if (colon != std::string::npos) {
    unsigned long port = 0;
    for (std::size_t i = colon + 1; i < d.host.size() && isDigit(d.host[i]); ++i) {
      port = port * 10 + static_cast<unsigned long>(d.host[i] - '0');
      // Keeps the running value within 32 bits where unsigned long is wider, so the result is the
      // same on platforms with either width.
      if (port > 0xFFFFFFFFul) port &= 0xFFFFFFFFul;
    }
    d.port = static_cast<unsigned short>(port);
    d.host.erase(colon);
  } else {
    d.port = d.secure ? 443 : 80;
  }
  return d;
}

// Posts one redacted line from the worker thread. A line is dropped when the URL is empty, and
// since the result of the request is not looked at, a failed post is not repeated.
void sendOne(const std::string& line) {
  std::string url = detail::getDebugServerUrl();
  if (url.empty()) return;
  Destination d = splitDestination(url);
  std::string version, nodeId;
  {
    // Copies the context and lets go of the lock before the request, so setRemoteContext never
    // waits for the network.
    std::lock_guard<std::mutex> lock(g_remoteContextMtx);
    version = g_remoteVersion;
    nodeId = g_remoteNodeId;
  }
  platform::InetRequest req;
  req.secure = d.secure;
  req.host = d.host;
  req.port = d.port;
  req.verb = "POST";
  // Both values are encoded because a raw "&" or "#" in one would cut the query short.
  req.path = d.path + "?source=node&version=" + detail::urlEncode(version) + "&nodeId=" + detail::urlEncode(nodeId);
  req.headers = {"Content-Type: text/plain"};
  req.body = line;
  req.agent = "tarnwickLogger";
  req.timeoutMs = kRemoteTimeoutMs;
  req.followRedirects = false;
  platform::InetCallbacks cb;
  cb.onAnswer = [](int, long long) { return false; };  // the answer is not read
  platform::inetPerform(req, cb);
}

// Runs for the life of the process. The predicate makes wait return at once when lines were queued
// before the worker got here, and ignores spurious wake-ups. The lock ends before sendOne, so
// threads that log are not held up by a slow request. The catch keeps the loop alive:
// g_remoteWorkerStarted stays true, so no second worker would take over.
void remoteLogWorker() {
  for (;;) {
    try {
      std::string line;
      {
        std::unique_lock<std::mutex> lock(g_remoteMtx);
        g_remoteCv.wait(lock, [] { return !g_remoteQueue.empty(); });
        line = std::move(g_remoteQueue.front());
        g_remoteQueue.pop_front();
      }
      sendOne(line);
    } catch (...) {
      // one lost line; the loop goes on
    }
  }
}

}  // namespace

void setSignalingUrl(const std::string& url) { g_signalingUrl = url; }
// Switching off stops new lines from being queued; lines already in the queue are still sent.
void setRemoteLoggingEnabled(bool enabled) { g_remoteLoggingEnabled.store(enabled); }

void setRemoteContext(const std::string& version, const std::string& nodeId) {
  std::lock_guard<std::mutex> lock(g_remoteContextMtx);
  g_remoteVersion = version;
  g_remoteNodeId = nodeId;
}

// Walks the input once, left to right, and at each position tries the numbered rules in order; a
// character that none of them takes is copied. Each rule moves i past what it consumed, so
// replaced text is never scanned again. Keys are looked up in out rather than in the input, so a
// value sees the text as already rewritten.
std::string redactForRemote(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  const std::size_t n = in.size();
  std::size_t i = 0;
  // Reads past the end give a zero character, which lets the path tests look ahead without bounds
  // checks.
  auto at = [&](std::size_t k) { return k < n ? in[k] : '\0'; };
  while (i < n) {
    char c = in[i];
    bool wordStart = i == 0 || !isRunChar(in[i - 1]);
    // 1. Paths, whole, up to the next blank or quote.
    bool path = (wordStart && isAlpha(c) && at(i + 1) == ':' && (at(i + 2) == '\\' || at(i + 2) == '/')) ||
                (c == '\\' && at(i + 1) == '\\') ||
                (wordStart && (in.compare(i, 7, "/Users/") == 0 || in.compare(i, 6, "/home/") == 0));
    if (path) {
      std::size_t k = i;
      while (k < n && !isSpace(in[k]) && in[k] != '"' && in[k] != '\'') ++k;
      out += "<path>";
      i = k;
      continue;
    }
    // 2. Double-quoted text.
    if (c == '"') {
      std::size_t k = i + 1;
      while (k < n && in[k] != '"' && in[k] != '\n') ++k;
      // An empty pair is kept as it is. A quote directly before a line break or the end is copied
      // alone, so the pass still moves forward.
      if (k == i + 1) {
        if (k < n && in[k] == '"') {
          out += "\"\"";
          i = k + 1;
        } else {
          out += '"';
          i = i + 1;
        }
        continue;
      }
      // Without a closing quote, everything up to the line break or the end is hidden.
      out += "\"<redacted>";
      if (k < n && in[k] == '"') {
        out += '"';
        i = k + 1;
      } else {
        i = k;  // a line break is handled normally; at the end the pass ends
      }
      continue;
    }
    // 3. Single-quoted text (not a contraction).
    if (c == '\'' && (i == 0 || !isAlnum(in[i - 1]))) {
      std::size_t close = std::string::npos;
      for (std::size_t k = i + 1; k < n; ++k) {
        if (in[k] == '\n') break;
        // A closing quote may not stand before a letter or digit, so the apostrophe in 'anna's
        // file' does not end the name early.
        if (in[k] == '\'' && (k + 1 == n || !isAlnum(in[k + 1]))) {
          close = k;
          break;
        }
      }
      // Unlike double quotes, an unclosed single quote hides nothing by itself: it is copied, and
      // the rest of the line goes through the other rules.
      if (close == std::string::npos || close == i + 1) {
        out += '\'';
        ++i;
        continue;
      }
      out += "'<redacted>'";
      i = close + 1;
      continue;
    }
    // 4. A run of word characters.
    if (wordStart && isRunChar(c)) {
      std::size_t k = i;
      while (k < n && isRunChar(in[k])) ++k;
      std::size_t end = k;
      while (end > i && (in[end - 1] == '+' || in[end - 1] == '-' || in[end - 1] == '.')) --end;
      if (end == i) {
        out.append(in, i, k - i);
        i = k;
        continue;
      }
      std::string run = in.substr(i, end - i);
      const std::string lowRun = lower(run);
      // Taken before anything is appended to out, because the key is no longer at its end
      // afterwards.
      const bool afterKey = followsSensitiveKey(out);
      // "Bearer+token" (a form-encoded blank) is one run: keep the scheme only.
      std::size_t plus = lowRun.find('+');
      if (plus != std::string::npos && plus + 1 < lowRun.size() && isCredentialScheme(lowRun.substr(0, plus))) {
        out += afterKey ? std::string("<redacted>") : run.substr(0, plus);
        out += "+<redacted>";
        out.append(in, end, k - end);
        i = k;
        continue;
      }
      out += redactRun(run, out);
      out.append(in, end, k - end);
      i = k;
      // The scheme and its credential are separate runs here. "Authorization: Bearer abc123" first
      // gives "<redacted>" for "Bearer", which follows a key, then the blank is copied and
      // "abc123" is hidden too.
      if (end == k && isCredentialScheme(lowRun)) {
        std::size_t v = skipSchemeSeparators(in, k);
        std::size_t e = v;
        while (e < n && isTokenChar(in[e])) ++e;
        while (e > v && (in[e - 1] == '.' || in[e - 1] == ',')) --e;
        // Needs a separator and a value. "Bearer" always hides what follows; "Basic" does so only
        // after a key or before an encoded-looking value, so "basic setup" stays.
        if (e > v && v > k && (lowRun == "bearer" || afterKey || looksEncoded(in, v, e))) {
          out.append(in, k, v - k);
          out += "<redacted>";
          i = e;
        }
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Returns the number of failed rules. Some checks compare the whole output, others only look for
// the private part, and the last ones make sure that harmless text is not changed.
int runLogRedactionSelfTest() {
  g_redactFailures = 0;
  const std::string relay =
      "[TRANSFER] upload header name=\"Quarterly Report 2026.pdf\" token=#TRK-8F3K2Q from=peer_7f3a9c21 size=48213";
  redactCheck(!leaks(relay, "Quarterly") && !leaks(relay, "Report 2026") &&
                  redactForRemote(relay).find("name=\"<redacted>\"") != std::string::npos,
              "a quoted document name never leaves the machine");
  redactCheck(!leaks(relay, "8F3K2Q"), "an upload token after token= is redacted");
  redactCheck(!leaks(relay, "peer_7f3a9c21") && redactForRemote(relay).find("from=<redacted>") != std::string::npos,
              "the relay peer id after from= is redacted");
  const std::string bare = "[AutoPrint] printing job #TRK-ab12cd now";
  redactCheck(redactForRemote(bare) == "[AutoPrint] printing job #TRK-<redacted> now",
              "a bare #TRK- token loses its value but keeps its shape");
  const std::string single = "[Printers] rendering image 'holiday photo.jpg' at 300 dpi";
  redactCheck(!leaks(single, "holiday") && !leaks(single, "photo"), "a single-quoted name is redacted");
  const std::string unquoted = "[AutoPrint] spooling invoice_march.docx to the printer.";
  redactCheck(redactForRemote(unquoted) == "[AutoPrint] spooling <file> to the printer.",
              "an unquoted file name with an extension is redacted");
  const std::string mail = "[Setup] account anna.berg+shop@example.co.uk signed in";
  redactCheck(!leaks(mail, "anna") && !leaks(mail, "example.co.uk") && leaks(mail, "<email>"),
              "an email address is redacted");
  const std::string guest = "[WEBRTC] offer from guest_9QX2LM7Z accepted";
  redactCheck(!leaks(guest, "9QX2LM7Z") && leaks(guest, "guest_<redacted>"), "a guest id is redacted");
  const std::string device = "[NativeWS] registered dev_4hd8s9k2m1 on connect";
  redactCheck(!leaks(device, "4hd8s9k2m1"), "a device id is redacted");
  // The number 4417 is too short for the id rule, so only the mixed-case key and the single blank
  // after the colon get it hidden.
  const std::string owner = "[Printers] shop owner own_k29dk3ls8 user usr_88jd73hs2 Owner_Id: 4417";
  redactCheck(!leaks(owner, "k29dk3ls8") && !leaks(owner, "88jd73hs2") && !leaks(owner, "4417"),
              "an owner/user id is redacted");
  const std::string pay = "[Payments] order order_Nx8K2pL9qR payment pay_Nx8K2pL9qS refund rfnd_Nx8K2pL9qT";
  redactCheck(!leaks(pay, "Nx8K2pL9qR") && !leaks(pay, "Nx8K2pL9qS") && !leaks(pay, "Nx8K2pL9qT"),
              "payment gateway order, payment and refund ids are redacted");
  const std::string win = "[Startup] opened C:\\Users\\anna\\AppData\\Local\\tarnwick\\job.pdf for reading";
  redactCheck(redactForRemote(win) == "[Startup] opened <path> for reading", "an absolute Windows path is redacted whole");
  const std::string unix = "[Startup] cache /home/anna/.cache/tarnwick and /Users/anna/Library/x.log";
  redactCheck(!leaks(unix, "anna") && !leaks(unix, ".cache") && !leaks(unix, "Library"),
              "a Unix home path is redacted whole");
  const std::string uuid = "[AutoPrint] job 3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c queued";
  redactCheck(redactForRemote(uuid) == "[AutoPrint] job <id> queued", "a bare uuid is redacted");
  const std::string phone = "[Setup] call +447700900123 for help";
  redactCheck(redactForRemote(phone) == "[Setup] call <phone> for help", "a phone number is redacted");
  const std::string what = " Exception What  : could not open \"Payroll March 2026.xlsx\" for printing";
  redactCheck(!leaks(what, "Payroll") && !leaks(what, "March"), "a crash report's quoted exception text is redacted");
  // Each item comes close to a rule without meeting it: a ".cpp" name, a ".com" host, a decimal
  // number, eight digits without a letter, hex letters without a digit, and a contraction.
  const std::string plain =
      "[2026-09-01 10:00:00.123] [INFO ] [native_ws.cpp:412] [NativeWS] connected to relay.example.com:443 in 35 ms "
      "(v0.33.1, 12.345 s, 0x1F, 12345678, deadbeef); it's fine";
  redactCheck(redactForRemote(plain) == plain, "timestamps, source locations, hosts, numbers and prose pass unchanged");
  const std::string frame = "   [03] 0x7FF6A1B2C3D4 in tarnwick_node.exe (+0x1C3D4) Faulting Module : libc.so.6 (Base: "
                            "0x7F0000000000, Offset: +0x29D90)";
  redactCheck(redactForRemote(frame) == frame, "a crash report's module name and addresses pass unchanged");
  redactCheck(redactForRemote(std::string()).empty(), "an empty line stays empty");

  if (g_redactFailures > 0) {
    log(ERROR, "[LogRedactionSelfTest] " + std::to_string(g_redactFailures) + " rule(s) FAILED", __FILE__, __LINE__);
  } else {
    log(INFO, "[LogRedactionSelfTest] all redaction rules hold", __FILE__, __LINE__);
  }
  return g_redactFailures;
}

namespace detail {

std::string getDebugServerUrl() {
  const std::string& url = g_signalingUrl;
  std::size_t sep = url.find("://");
  if (url.empty() || sep == std::string::npos) return std::string();
  std::string scheme = lower(url.substr(0, sep));
  std::size_t hostStart = sep + 3;
  std::size_t slash = url.find('/', hostStart);
  std::string host = url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
  if (host.empty()) return std::string();
  // Scheme names are case-insensitive: "WSS" is as secure as "wss".
  std::string prefix = (scheme == "wss" || scheme == "https") ? "https://" : "http://";
  return prefix + host + "/api/debug/log";
}

std::string urlEncode(const std::string& text) { return percentEncode(text); }

// Called on the thread that logs. A line qualifies by level, which relies on the order of the
// Level values, or by a tag anywhere in msg. The cheap tests come first, so redaction is paid for
// only when the line may be sent.
void offerRemoteLine(Level level, const std::string& line, const std::string& msg, const char*) {
  bool qualifies = level >= WARN;
  if (!qualifies) {
    for (const char* tag : kRemoteTags) {
      if (msg.find(tag) != std::string::npos) {
        qualifies = true;
        break;
      }
    }
  }
  if (!qualifies || !g_remoteLoggingEnabled.load()) return;
  if (getDebugServerUrl().empty()) return;
  // exchange lets exactly one caller see false, so concurrent first lines still start one worker.
  if (!g_remoteWorkerStarted.exchange(true)) {
    try {
      tw::thread worker(remoteLogWorker);
      worker.detach();
    } catch (...) {
      g_remoteLoggingEnabled.store(false);
      return;
    }
  }
  // Redacted before queueing and outside the lock, so raw text never enters the queue and other
  // threads do not wait for the scan.
  std::string redacted = redactForRemote(line);
  {
    std::lock_guard<std::mutex> lock(g_remoteMtx);
    if (g_remoteQueue.size() >= kQueueMax) return;  // full: dropped without a trace
    g_remoteQueue.push_back(std::move(redacted));
  }
  // Signalled after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  g_remoteCv.notify_one();
}


}  // namespace detail

}  // namespace Logger
