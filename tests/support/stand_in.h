#pragma once
// The loopback stand-in for the cloud service (tests/service/server.py), run
// as a child of the test. It stops by itself when this object goes away or
// the test process dies.
//
//   tw_test::StandIn svc;
//   ASSERT_TRUE(svc.start()) << svc.error();
//   svc.answer(tw_test::Answer::ok("/api/x", "{}"));
//   ... request svc.url("/api/x") ...
//   auto reqs = svc.requests();
#include <QJsonObject>

#include <string>
#include <utility>
#include <vector>

namespace tw_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer. Rules are tried in the order given; the first that
// matches method and path answers. A path ending in "*" matches by prefix;
// otherwise it must equal the path without query, or the raw path with it.
struct Answer {
  enum Action {
    Normal,    // status, headers and body (with a correct Content-Length)
    Close,     // drop the connection without answering
    Hang,      // accept the request and never answer
    Truncate,  // announce declaredLength bytes, send the body, close
    Raw,       // write raw bytes (raw) as the whole answer, then close
  };
  std::string method;          // empty: any
  std::string path;            // empty: any
  std::string pathRegex;       // optional, searched in the raw path
  int status = 200;
  HeaderList headers;
  std::string body;
  long long bodySize = -1;     // >= 0: body padded with fill (or cut) to this size
  char fill = 'x';
  int delayMs = 0;             // wait before answering
  Action action = Normal;
  long long declaredLength = -1;  // Truncate: the announced length (default body size + 1)
  std::string raw;             // Raw: the bytes to send
  int times = 0;               // 0: unlimited; n: used n times, then skipped
  bool first = false;          // put in front of the rules already given

  static Answer ok(const std::string& path, const std::string& body = std::string());
  static Answer withStatus(const std::string& path, int status, const std::string& body = std::string());
  QJsonObject toJson() const;
};

struct RecordedRequest {
  long long seq = 0;
  std::string kind;      // "http", "ws_upgrade" or what a route module notes
  std::string method;
  std::string rawPath;   // path and query as sent
  std::string path;      // decoded path without query
  std::string query;
  HeaderList headers;    // in arrival order, bytes as sent
  std::string body;
  double time = 0;       // wall clock, seconds
  long long monoMs = 0;  // ms since the service started
  QJsonObject json;      // the whole record (route modules may add fields)

  // The first header of that name (case-insensitive), or "" (found: whether it was there).
  std::string header(const std::string& name, bool* found = nullptr) const;
};

class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Starts the service; extraArgs go to server.py (e.g. "--cert", path).
  bool start(const std::vector<std::string>& extraArgs = {});
  void stop();
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https when started with --cert).
  std::string baseUrl() const;
  std::string url(const std::string& pathAndQuery) const { return baseUrl() + pathAndQuery; }

  bool answer(const Answer& a);
  bool answer(const std::vector<Answer>& list);
  bool clearAnswers();
  bool reset();  // answers and records

  std::vector<RecordedRequest> requests(long long sinceSeq = 0);
  bool clearRequests();
  // Waits until at least count records of that path (prefix when it ends in
  // "*", any when empty) are there, or the time is up; returns those records.
  std::vector<RecordedRequest> waitForRequests(const std::string& path, std::size_t count, int timeoutMs);

  // Any command, including those route modules add; the answer object
  // ("ok" false and "error" when it failed).
  QJsonObject command(const QJsonObject& cmd, int timeoutMs = 10000);

 private:
  bool readLine(std::string& line, int timeoutMs);

  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string pending_;
  std::string error_;
  long long nextId_ = 1;
};

}  // namespace tw_test
