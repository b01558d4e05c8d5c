#include "support/accessible_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/test_support.h"
#include "support/waiting.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tw_test {
namespace {

Accessible fromJson(const QJsonObject& o) {
  Accessible a;
  a.role = o.value("role").toString().toStdString();
  a.name = o.value("name").toString().toStdString();
  a.showing = o.value("showing").toBool();
  a.value = o.value("value").toDouble(-1);
  for (const QJsonValue& r : o.value("rows").toArray()) {
    std::vector<std::string> row;
    for (const QJsonValue& c : r.toArray()) row.push_back(c.toString().toStdString());
    a.rows.push_back(row);
  }
  for (const QJsonValue& c : o.value("children").toArray()) a.children.push_back(fromJson(c.toObject()));
  return a;
}

// Debian's own interpreter: pyatspi is its package, not a private Python's.
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

const Accessible* Accessible::find(const std::string& r, const std::string& n) const {
  if (role == r && name == n) return this;
  for (const Accessible& c : children)
    if (const Accessible* hit = c.find(r, n)) return hit;
  return nullptr;
}

const Accessible* Accessible::table() const {
  if (role == "table") return this;
  for (const Accessible& c : children)
    if (const Accessible* hit = c.table()) return hit;
  return nullptr;
}

std::vector<std::string> Accessible::shownLabels() const {
  std::vector<std::string> out;
  if (!showing) return out;
  if (role == "label") out.push_back(name);
  for (const Accessible& c : children) {
    const std::vector<std::string> more = c.shownLabels();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

AccessibilityBus::~AccessibilityBus() { stop(); }

std::string AccessibilityBus::start(const std::string& dir, const std::string& display) {
  const std::string daemon = findProgram("dbus-daemon");
  if (daemon.empty()) return "dbus-daemon is not installed (scripts/test installs it)";
  const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
  if (::access(launcher.c_str(), X_OK) != 0) return "at-spi-bus-launcher is not installed (scripts/test installs it)";
  if (runProgram(kPython, {"-c", "import pyatspi"}).exitCode != 0)
    return "python3-pyatspi is not installed (scripts/test installs it)";
  const std::string socket = dir + "/session-bus";
  address_ = "unix:path=" + socket;
  display_ = display;
  // The accessibility bus's socket goes under the runtime folder, named by
  // the display's number, which rigs in other network namespaces share: a
  // folder of its own, also for anything the session bus starts on demand.
  const std::string runtime = dir + "/a11y-runtime";
  ::mkdir(runtime.c_str(), 0700);
  const std::vector<std::string> env = {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime};
  std::vector<std::string> args = env;
  args.insert(args.end(), {daemon, "--session", "--nofork", "--nopidfile", "--address=" + address_});
  if (!session_.start("/usr/bin/env", args, dir + "/session-bus.out")) return "the session bus did not start";
  if (!waitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 10000))
    return "the session bus never opened its socket: " + readFile(dir + "/session-bus.out");
  // Started here rather than on demand, so that it is ours to stop.
  args = env;
  args.insert(args.end(), {"DBUS_SESSION_BUS_ADDRESS=" + address_, launcher, "--launch-immediately"});
  if (!launcher_.start("/usr/bin/env", args, dir + "/a11y-bus.out")) return "at-spi-bus-launcher did not start";
  // Qt joins the accessibility bus reliably only when it finds the bus's
  // address on the X root window at its start (asked over the session bus, it
  // races its own set-up and may never register). The launcher puts it there
  // too; it is set here once the bus answers, so that it is there before the
  // program starts, and the registry is woken so that it is up by then.
  const std::string send = findProgram("dbus-send");
  if (send.empty()) return "dbus-send is not installed (scripts/test installs it)";
  // Asked only once the launcher holds its name: asked before, the session
  // bus would start a second launcher of its own.
  if (!waitUntil(
          [&] {
            return runProgram(send, {"--bus=" + address_, "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"})
                       .out.find("true") != std::string::npos;
          },
          20000))
    return "the accessibility bus launcher never took its name: " + readFile(dir + "/a11y-bus.out");
  std::string a11y;
  if (!waitUntil(
          [&] {
            const RunResult r = runProgram(send, {"--bus=" + address_, "--print-reply=literal", "--dest=org.a11y.Bus",
                                                  "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
            const std::size_t b = r.out.find_first_not_of(" \n"), e = r.out.find_last_not_of(" \n");
            a11y = b == std::string::npos ? std::string() : r.out.substr(b, e - b + 1);
            return r.exitCode == 0 && !a11y.empty();
          },
          20000))
    return "the accessibility bus never answered: " + readFile(dir + "/a11y-bus.out");
  std::string pingErr;
  if (!waitUntil(
          [&] {
            const RunResult r =
                runProgram(send, {"--bus=" + a11y, "--print-reply", "--reply-timeout=5000", "--dest=org.a11y.atspi.Registry",
                                  "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Peer.Ping"});
            pingErr = r.err;
            return r.exitCode == 0;
          },
          60000))
    return "the accessibility registry never came up on " + a11y + ": " + pingErr + readFile(dir + "/a11y-bus.out");
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return "cannot open the display " + display + " to publish the accessibility bus";
  XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "AT_SPI_BUS", False), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(a11y.data()), static_cast<int>(a11y.size()));
  XCloseDisplay(x);
  return std::string();
}

void AccessibilityBus::stop() {
  launcher_.stop();
  session_.stop();
}

std::vector<std::string> AccessibilityBus::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

std::string AccessibilityBus::read(int pid, Accessible* windows, int timeoutMs) const {
  const RunResult r = runProgram(
      kPython,
      {std::string(TW_SOURCE_DIR) + "/tests/support/widget_tree.py", std::to_string(pid), std::to_string(timeoutMs / 1000)},
      {"DBUS_SESSION_BUS_ADDRESS=" + address_, "DISPLAY=" + display_}, timeoutMs + 30000);
  if (r.exitCode != 0) return "the widget reader failed (" + std::to_string(r.exitCode) + "): " + r.err;
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
  if (o.isEmpty()) return "the widget reader printed no tree: " + r.out;
  *windows = Accessible();
  windows->showing = true;
  for (const QJsonValue& w : o.value("windows").toArray()) windows->children.push_back(fromJson(w.toObject()));
  return std::string();
}

}  // namespace tw_test
