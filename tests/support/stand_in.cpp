#include "support/stand_in.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tw_test {
namespace {

// A full path, because execv() does not search PATH.
const char* kStandInPython = "/usr/bin/python3";

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
// For fields that carry raw bytes, one character per byte. Byte 0xE9 arrives as U+00E9 and becomes
// the single byte 0xE9 again, where utf8() would make two, C3 A9.
std::string latin1(const QJsonValue& v) { return v.toString().toLatin1().toStdString(); }
std::string utf8(const QJsonValue& v) { return v.toString().toUtf8().toStdString(); }

// Numbers pass through double, exact up to 2^53. The body travels as base64 so that any bytes
// survive JSON, and the whole object is kept in json for fields not copied here.
RecordedRequest requestFromJson(const QJsonObject& o) {
  RecordedRequest r;
  r.seq = static_cast<long long>(o.value("seq").toDouble());
  r.kind = utf8(o.value("kind"));
  r.method = utf8(o.value("method"));
  r.rawPath = latin1(o.value("raw_path"));
  r.path = utf8(o.value("path"));
  r.query = latin1(o.value("query"));
  for (const QJsonValue& h : o.value("headers").toArray()) {
    QJsonArray pair = h.toArray();
    r.headers.emplace_back(latin1(pair.at(0)), latin1(pair.at(1)));
  }
  r.body = QByteArray::fromBase64(o.value("body_b64").toString().toLatin1()).toStdString();
  r.time = o.value("time").toDouble();
  r.monoMs = static_cast<long long>(o.value("mono_ms").toDouble());
  r.json = o;
  return r;
}

bool pathMatches(const std::string& want, const RecordedRequest& r) {
  if (want.empty()) return true;
  if (want.back() == '*') return r.path.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
  return r.path == want || r.rawPath == want;
}

}  // namespace

Answer Answer::ok(const std::string& path, const std::string& body) {
  Answer a;
  a.path = path;
  a.body = body;
  return a;
}

Answer Answer::withStatus(const std::string& path, int status, const std::string& body) {
  Answer a;
  a.path = path;
  a.status = status;
  a.body = body;
  return a;
}

// Writes a rule for the service. Fields at their unset value are mostly left out, which leaves the
// choice to the service.
QJsonObject Answer::toJson() const {
  QJsonObject o;
  if (!method.empty()) o["method"] = qs(method);
  if (!path.empty()) o["path"] = qs(path);
  if (!pathRegex.empty()) o["path_regex"] = qs(pathRegex);
  o["status"] = status;
  QJsonArray hs;
  for (const auto& h : headers) hs.append(QJsonArray{QString::fromLatin1(h.first.c_str()), QString::fromLatin1(h.second.c_str())});
  o["headers"] = hs;
  o["body_b64"] = QString::fromLatin1(QByteArray(body.data(), static_cast<int>(body.size())).toBase64());
  // Negative means not given, so 0 remains a size that can be asked for; declaredLength works the
  // same way.
  if (bodySize >= 0) {
    o["body_size"] = static_cast<double>(bodySize);
    o["fill"] = QString(QChar(fill));
  }
  if (delayMs) o["delay_ms"] = delayMs;
  switch (action) {
    case Normal: o["action"] = "answer"; break;
    case Close: o["action"] = "close"; break;
    case Hang: o["action"] = "hang"; break;
    case Truncate: o["action"] = "truncate"; break;
    case Raw: o["action"] = "raw"; break;
  }
  if (declaredLength >= 0) o["declared_length"] = static_cast<double>(declaredLength);
  if (action == Raw) o["raw_b64"] = QString::fromLatin1(QByteArray(raw.data(), static_cast<int>(raw.size())).toBase64());
  if (times) o["times"] = times;
  if (first) o["first"] = true;
  return o;
}

// Names compare without regard to case and the first match wins. found tells a header with an
// empty value from one that is absent, since both return "".
std::string RecordedRequest::header(const std::string& name, bool* found) const {
  for (const auto& h : headers) {
    if (h.first.size() == name.size() && strncasecmp(h.first.c_str(), name.c_str(), name.size()) == 0) {
      if (found) *found = true;
      return h.second;
    }
  }
  if (found) *found = false;
  return std::string();
}

StandIn::StandIn() = default;

StandIn::~StandIn() { stop(); }

bool StandIn::start(const std::vector<std::string>& extraArgs) {
  // A second start() while the child is held changes nothing, and its extraArgs are ignored.
  if (pid_ > 0) return true;
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of the
  // write end would stop the service from seeing its stdin close. dup2() below clears the flag on
  // the child's own 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::string script = std::string(TW_SOURCE_DIR) + "/tests/service/server.py";
  // -u turns off Python's output buffering, so the port line reaches the pipe at once.
  std::vector<std::string> args{kStandInPython, "-u", script};
  for (const auto& a : extraArgs) {
    args.push_back(a);
    // Either option makes baseUrl() say https.
    if (a == "--cert" || a == "--self-signed") tls_ = true;
  }
  // Built before the fork, so the child only has system calls left to make. The pointers lead into
  // args, which must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Dies with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl() took effect, no signal would ever come; the changed parent
    // id shows it.
    if (getppid() != parent) _exit(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(kStandInPython, argv.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it held the write end of stdout, a dead child
  // would never show as end of file in readLine().
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close(in[1]);
    close(out[0]);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);  // a dead service must not kill the test
  pid_ = pid;
  toChild_ = in[1];
  fromChild_ = out[0];
  std::string line;
  // The service may print KEY=VALUE lines before its port, and these are kept for info().
  // "PORT=8123" ends the loop and gives port 8123; a line without = ends it as a failure. Each
  // line has 20 seconds of its own.
  while (readLine(line, 20000) && line.compare(0, 5, "PORT=") != 0) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) break;
    info_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  if (line.compare(0, 5, "PORT=") != 0) {
    error_ = "the stand-in service did not start (first line: '" + line + "')";
    stop();
    return false;
  }
  port_ = std::atoi(line.c_str() + 5);
  return port_ > 0;
}

// Can be called at any time and repeatedly, as closed descriptors and a reaped child are set to
// -1.
void StandIn::stop() {
  if (toChild_ >= 0) close(toChild_);
  toChild_ = -1;
  if (pid_ > 0) {
    // Closing stdin asks it to stop; give it a moment, then insist.
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  // Closed only once the child is gone, so its last output does not meet a broken pipe.
  if (fromChild_ >= 0) close(fromChild_);
  fromChild_ = -1;
}

std::string StandIn::info(const std::string& key) const {
  for (const auto& kv : info_) {
    if (kv.first == key) return kv.second;
  }
  return std::string();
}

std::string StandIn::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Takes one line, without its newline, within timeoutMs counted over all reads together. Bytes
// after the newline wait in pending_: if one read brings "A=1\nPORT=80\n", the first call returns
// "A=1" and the next returns "PORT=80" without reading. On failure line is untouched and a half
// line stays pending.
bool StandIn::readLine(std::string& line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || fromChild_ < 0) return false;
    pollfd p{fromChild_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = read(fromChild_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file: the child has closed its output or ended.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

QJsonObject StandIn::command(const QJsonObject& cmdIn, int timeoutMs) {
  QJsonObject fail;
  fail["ok"] = false;
  if (toChild_ < 0) {
    fail["error"] = "the stand-in service is not running";
    return fail;
  }
  QJsonObject cmd = cmdIn;
  long long id = nextId_++;
  cmd["id"] = static_cast<double>(id);
  // Compact JSON holds no line breaks, so the added newline marks the end of the command.
  QByteArray bytes = QJsonDocument(cmd).toJson(QJsonDocument::Compact) + "\n";
  const char* p = bytes.constData();
  std::size_t n = static_cast<std::size_t>(bytes.size());
  // A pipe may take only part of a long command, so the rest is written in further rounds.
  while (n > 0) {
    ssize_t w = write(toChild_, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A dead service shows here as a failed write, because start() made the process ignore
    // SIGPIPE.
    if (w <= 0) {
      fail["error"] = "the stand-in service went away";
      return fail;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  std::string line;
  // An answer that arrives after its own command gave up is still in the pipe; its id differs, so
  // it is skipped. The time limit applies to each line read, not to the whole call.
  while (readLine(line, timeoutMs)) {
    QJsonObject ans = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (static_cast<long long>(ans.value("id").toDouble()) == id) return ans;
  }
  fail["error"] = "no answer from the stand-in service";
  return fail;
}

bool StandIn::answer(const Answer& a) { return answer(std::vector<Answer>{a}); }

bool StandIn::answer(const std::vector<Answer>& list) {
  QJsonArray rules;
  for (const auto& a : list) rules.append(a.toJson());
  QJsonObject cmd{{"cmd", "script"}, {"rules", rules}};
  return command(cmd).value("ok").toBool();
}

bool StandIn::clearAnswers() { return command(QJsonObject{{"cmd", "clear_script"}}).value("ok").toBool(); }
bool StandIn::reset() { return command(QJsonObject{{"cmd", "reset"}}).value("ok").toBool(); }
bool StandIn::clearRequests() { return command(QJsonObject{{"cmd", "clear_requests"}}).value("ok").toBool(); }

// A failed command also gives an empty list, so empty alone does not prove that nothing was
// requested.
std::vector<RecordedRequest> StandIn::requests(long long sinceSeq) {
  std::vector<RecordedRequest> out;
  QJsonObject ans = command(QJsonObject{{"cmd", "requests"}, {"since", static_cast<double>(sinceSeq)}});
  for (const QJsonValue& v : ans.value("requests").toArray()) out.push_back(requestFromJson(v.toObject()));
  return out;
}

// Asks again every 25 ms until count requests match or the time is up, then returns what matched,
// possibly fewer than count. It looks at least once, even with a timeout of 0.
std::vector<RecordedRequest> StandIn::waitForRequests(const std::string& path, std::size_t count, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<RecordedRequest> hits;
  for (;;) {
    // Each round collects afresh; otherwise a request seen in two rounds would count twice.
    hits.clear();
    for (auto& r : requests()) {
      if (r.kind != "http" && r.kind != "ws_upgrade") continue;
      if (pathMatches(path, r)) hits.push_back(std::move(r));
    }
    if (hits.size() >= count || std::chrono::steady_clock::now() >= deadline) return hits;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace tw_test
