#include "support/road_rig.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

#include <cstdio>
#include <optional>
#include <regex>
#include <utility>

#include "support/private_cups.h"
#include "support/test_support.h"
#include "support/waiting.h"

// Xlib last: its macros would rename Qt's own words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tw_test {
namespace {

// Text that is not a JSON object gives an empty object, so lookups in it yield empty values
// instead of failing.
QJsonObject parse(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

std::string artifactsDir() {
  const std::string d = std::string(TW_BINARY_DIR) + "/artifacts/road";
  QDir().mkpath(QString::fromStdString(d));
  return d;
}

}  // namespace

// The browser and the node end first, while the service and the display they are connected to are
// still there.
RoadRig::~RoadRig() {
  browser_.reset();
  stopNode();
  a11y_.stop();
  svc_.stop();
  x_.stop();
}

// The checks for Chromium and the CUPS server come first, so a machine without them gets its
// answer before anything is started. The first failure ends the set-up, and the destructor stops
// whatever was already running.
std::string RoadRig::start() {
  chromium_ = findProgram("chromium");
  if (chromium_.empty()) return "Chromium is not installed (scripts/test installs it)";
  if (privateCupsDir().empty()) return "the private CUPS server is not running";
  NetnsOptions o;
  o.defaultRoute = true;
  // Entered before the display, the service and the later programs start, so that they share the
  // one private network and can reach each other on 127.0.0.1.
  const std::string netns = enterPrivateNetns(o);
  if (!netns.empty()) return "no private network namespace: " + netns;
  if (!x_.start()) return x_.error();
  if (!svc_.start()) return svc_.error();
  dir_ = makeTempDir("road");
  const std::string bus = a11y_.start(dir_, x_.display());
  if (!bus.empty()) return bus;
  // The process id keeps queue names apart on the shared server: process 4242 gets road-cap-4242,
  // road-jam-4242 and road-slow-4242.
  const std::string tag = std::to_string(::getpid());
  const std::string ppd = std::string(TW_SOURCE_DIR) + "/tests/cups/passthru.ppd";
  capture_ = std::make_unique<OwnQueue>("road-cap-" + tag, "simfault:/ok", std::vector<std::string>{"-P", ppd});
  jam_ = std::make_unique<OwnQueue>("road-jam-" + tag, "simfault:/jam", std::vector<std::string>{"-P", ppd});
  slow_ = std::make_unique<OwnQueue>("road-slow-" + tag, "simfault:/wait", std::vector<std::string>{"-P", ppd});
  if (!capture_->ok() || !jam_->ok() || !slow_->ok()) return "the road's queues could not be added";
  // The service's side: the device's enrolment, the routes it reports to,
  // and the signalling socket answering the node's keep-alive.
  svc_.answer({Answer::ok("/api/node/enroll", "{\"device_id\":\"dev-road\",\"refresh_token\":\"rt-road\","
                                              "\"access_token\":\"at-road\",\"expires_in\":3600}"),
               Answer::ok("/api/node/jobs/intake", "{\"ok\":true}"), Answer::ok("/api/node/printer-state", "{}"),
               Answer::ok("/api/node/identity*", "{}")});
  svc_.command(QJsonObject{{"cmd", "jobs_open_mode"}, {"mode", "empty"}});
  // The road's jobs are cash jobs: with payments off at the service the node
  // prints them without a claim (a claim's ticket would need the test root key,
  // which only the staged-to-print program trusts).
  svc_.command(QJsonObject{{"cmd", "payment_mode"}, {"mode", "disabled"}});
  svc_.command(QJsonObject{{"cmd", "ws_script"}, {"steps", QJsonArray{QJsonObject{{"op", "pong"}}}}});
  return std::string();
}

// Launches the node and returns once it is usable. It can be called again after the node was
// stopped or killed, and each launch writes to its own output file.
std::string RoadRig::startNode() {
  std::vector<std::string> args = {"--signaling-url", "ws://127.0.0.1:" + std::to_string(svc_.port()) + "/api/ws",
                                   "--api-url", svc_.baseUrl(), "--host", "127.0.0.1", "--no-remote-log"};
  // Only the first launch carries the enrolment code; later ones have to manage with what the node
  // kept from it.
  if (starts_ == 0) {
    args.insert(args.end(), {"--enrol-code", "ROAD-CODE-1", "--enrol-shopcode", outlet_});
  }
  // Marks the last request seen before this launch, so that an earlier run's connection or printer
  // report is not taken for the new one's.
  const long long since = svc_.requests().empty() ? 0 : svc_.requests().back().seq;
  setenv("DISPLAY", x_.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Its widgets on the accessibility bus, for the tests that read them.
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  // The child copies the environment when it starts, so the bus variables are set just for the
  // launch and the old values are kept for putting back. An entry is split at its first equals
  // sign: KEY=a=b gives the name KEY and the value a=b.
  for (const std::string& kv : a11y_.environment()) {
    const std::string key = kv.substr(0, kv.find('='));
    const char* was = getenv(key.c_str());
    kept.emplace_back(key, was ? std::optional<std::string>(was) : std::nullopt);
    setenv(key.c_str(), kv.substr(key.size() + 1).c_str(), 1);
  }
  const bool started = node_.start(TW_NODE_EXE, args, dir_ + "/node-" + std::to_string(++starts_) + ".out");
  // A variable that did not exist before is removed again, not left behind as an empty string.
  for (const auto& k : kept) {
    if (k.second)
      setenv(k.first.c_str(), k.second->c_str(), 1);
    else
      unsetenv(k.first.c_str());
  }
  // Back to offscreen for the test process and programs it starts later; xcb was meant for the
  // node.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!started) return "tarnwick_node did not start";
  // Signed in and on the signalling socket.
  const bool up = waitUntil(
      [&] {
        for (const RecordedRequest& r : svc_.requests(since))
          if (r.kind == "ws_upgrade" && r.path == "/api/ws") return true;
        // A node that has exited also ends the wait, instead of using up the full minute. That is
        // why the result is checked together with running() afterwards.
        return !node_.running();
      },
      60000);
  if (!up || !node_.running()) return "the node did not reach the signalling socket:\n" + nodeOutput();
  // Its printers read: a state report carries the list. The report names at
  // most 16 printers and the shared private server holds more queues by the
  // time this runs, so the capture queue itself need not be among them.
  const bool listed = waitUntil(
      [&] {
        // The opening brace after the bracket demands at least one printer; a report with an empty
        // list does not match.
        for (const RecordedRequest& r : svc_.requests(since))
          if (r.path == "/api/node/printer-state" && r.body.find("\"printers\":[{") != std::string::npos) return true;
        return false;
      },
      30000);
  if (!listed) return "the node never reported its printers:\n" + nodeOutput();
  return std::string();
}

void RoadRig::killNode() {
  // The check matters because kill() with 0 would signal this whole process group, and with -1
  // nearly every process it may reach.
  if (node_.pid() > 0) ::kill(node_.pid(), SIGKILL);
  node_.stop();
}

void RoadRig::stopNode() { node_.stop(); }

// Joins the output of all launches, oldest first, so a message after a restart also shows what the
// earlier runs printed.
std::string RoadRig::nodeOutput() const {
  std::string all;
  for (int i = 1; i <= starts_; ++i) all += readFile(dir_ + "/node-" + std::to_string(i) + ".out");
  return all;
}

std::string RoadRig::sendFromPhone(const PhoneJob& job) {
  const QByteArray doc = QByteArray::fromStdString(job.bytes);
  // The document has to be with the service before the browser opens, as the page may ask for it
  // as soon as it loads.
  svc_.command(QJsonObject{{"cmd", "phone_doc"}, {"b64", QString::fromLatin1(doc.toBase64())}});
  return openPhone(job);
}

// Opens the phone page with the job's details in its address, without supplying a new document; a
// status query uses it directly for that reason. It returns once the browser is launched, not when
// the page has done its work.
std::string RoadRig::openPhone(const PhoneJob& job) {
  // Ends the previous browser, so there is one phone at a time.
  browser_.reset();
  std::string page = readFile(TW_SOURCE_DIR "/tests/data/road_phone.html");
  if (page.empty()) return "no phone page";
  svc_.command(QJsonObject{{"cmd", "phone_page"}, {"html", QString::fromStdString(page)}});
  QUrlQuery q;
  q.addQueryItem("token", QString::fromStdString(job.token));
  q.addQueryItem("secret", QString::fromStdString(job.secret));
  q.addQueryItem("name", QString::fromStdString(job.fileName));
  q.addQueryItem("settings", QString::fromStdString(job.settings));
  q.addQueryItem("mode", QString::fromStdString(job.mode));
  QUrl url(QString::fromStdString(svc_.url("/stand-in/phone")));
  url.setQuery(q);
  // A new profile for each phone, so no cookies or page storage carry over from the one before.
  const std::string profile = makeTempDir("phone-" + std::to_string(++phones_));
  browser_ = std::make_unique<ChildProcess>();
  if (!browser_->start(chromium_,
                       {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + profile, url.toString(QUrl::FullyEncoded).toStdString()},
                       profile + "/../chromium-" + std::to_string(phones_) + ".log"))
    return "Chromium did not start";
  return std::string();
}

// Collects what was sent down to phones about one job, in recorded order. The message sits as a
// string inside the recorded JSON, so it is parsed a second time.
std::vector<QJsonObject> RoadRig::toPhones(const std::string& token) {
  std::vector<QJsonObject> out;
  const QString t = QString::fromStdString(token);
  for (const RecordedRequest& r : svc_.requests()) {
    if (r.kind != "phone_down") continue;
    const QJsonObject m = parse(r.json.value("message").toString().toStdString());
    if (m.value("token").toString() == t) out.push_back(m);
  }
  return out;
}

// An empty status matches whatever status the message has. It looks at what has arrived so far and
// does not wait.
bool RoadRig::told(const std::string& token, const std::string& type, const std::string& status) {
  for (const QJsonObject& m : toPhones(token))
    if (m.value("type").toString().toStdString() == type &&
        (status.empty() || m.value("status").toString().toStdString() == status))
      return true;
  return false;
}

// Reads the posted batches in order and lists each event's kind. An event that was posted twice
// appears twice, which lets a test see repeats.
std::vector<std::string> RoadRig::eventKinds(const std::string& token) {
  std::vector<std::string> kinds;
  const QString t = QString::fromStdString(token);
  for (const RecordedRequest& r : svc_.requests()) {
    if (r.path != "/api/node/jobs/events") continue;
    for (const QJsonValue& e : parse(r.body).value("events").toArray())
      if (e.toObject().value("token").toString() == t)
        kinds.push_back(e.toObject().value("kind").toString().toStdString());
  }
  return kinds;
}

std::vector<std::string> RoadRig::deliveredEventIds() {
  std::vector<std::string> ids;
  for (const QJsonValue& v : svc_.command(QJsonObject{{"cmd", "jobs_events_delivered"}}).value("ids").toArray())
    ids.push_back(v.toString().toStdString());
  return ids;
}

// Plays a phone that asks for a job's state, and waits up to 30 seconds for the answer. The result
// is empty when the browser did not start, no answer came, or the answer does not name the job. It
// replaces the current phone, since it opens its own.
std::string RoadRig::askStatus(const std::string& token) {
  PhoneJob ask;
  ask.token = token;
  ask.mode = "query";
  // The counter makes ids q1, q2 and so on. The search below starts from the first recorded
  // request, so a reused id would find an old answer.
  ask.fileName = "q" + std::to_string(++queries_);  // the query's id
  if (!openPhone(ask).empty()) return std::string();
  const QString qid = QString::fromStdString(ask.fileName);
  std::string state;
  waitUntil(
      [&] {
        for (const RecordedRequest& r : svc_.requests()) {
          if (r.kind != "phone_down") continue;
          const QJsonObject m = parse(r.json.value("message").toString().toStdString());
          if (m.value("type").toString() != "JOB_STATUS" || m.value("qid").toString() != qid) continue;
          for (const QJsonValue& j : m.value("jobs").toArray())
            if (j.toObject().value("token").toString().toStdString() == token)
              state = j.toObject().value("state").toString().toStdString();
          return true;
        }
        return false;
      },
      30000);
  return state;
}

// Lists the titles of the windows now on the display, read over a separate X connection. An empty
// list can also mean that the display could not be opened.
std::vector<std::string> RoadRig::windowTitles() {
  std::vector<std::string> titles;
  Display* d = XOpenDisplay(x_.display().c_str());
  if (!d) return titles;
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned int n = 0;
  // Qt names its windows in UTF-8 (_NET_WM_NAME); no window manager runs, so
  // they are the root's own children.
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      // Windows that exist but are not shown are left out, as is one that cannot be queried.
      if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* name = nullptr;
      // The length is given in units of four bytes, so up to 4096 bytes of a title are read.
      if (XGetWindowProperty(d, kids[i], netName, 0, 1024, False, utf8, &type, &format, &count, &after, &name) ==
              Success &&
          name) {
        // In format 8 the count is in bytes, which is the title's length. A property of another
        // type is skipped, but its buffer still has to be freed.
        if (type == utf8 && format == 8) titles.emplace_back(reinterpret_cast<char*>(name), count);
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return titles;
}

std::string RoadRig::widgets(Accessible* windows) const { return a11y_.read(node_.pid(), windows); }

// Saves the whole display as a PNG in the artifacts folder and returns its path, or an empty text
// when the display, the capture or the saving failed. A second shot of the same name replaces the
// first.
std::string RoadRig::screenshot(const std::string& name) {
  Display* d = XOpenDisplay(x_.display().c_str());
  if (!d) return std::string();
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  std::string path;
  if (img) {
    QImage shot(a.width, a.height, QImage::Format_RGB32);
    // The pixel's top byte is not dependable as alpha, so it is set to opaque: 0x00123456 becomes
    // 0xff123456.
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) shot.setPixel(x, y, static_cast<QRgb>(XGetPixel(img, x, y)) | 0xff000000u);
    XDestroyImage(img);
    path = artifactsDir() + "/" + name + ".png";
    if (!shot.save(QString::fromStdString(path))) path.clear();
  }
  XCloseDisplay(d);
  return path;
}

// Reads the page count and page size from pdfinfo's printed report. What cannot be found keeps its
// default value, so a file that pdfinfo cannot read gives no error here.
PdfFacts pdfFacts(const std::string& bytes) {
  PdfFacts f;
  const std::string file = makeTempDir("pdf-facts") + "/doc.pdf";
  if (!writeFile(file, bytes)) return f;
  const RunResult r = runProgram("/usr/bin/pdfinfo", {file});
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("Pages:\\s+(\\d+)"))) f.pages = std::stoi(m[1]);
  // The size is in points: a line with "595 x 842 pts" gives width 595 and height 842.
  if (std::regex_search(r.out, m, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))) {
    f.width = std::stod(m[1]);
    f.height = std::stod(m[2]);
  }
  return f;
}

}  // namespace tw_test
