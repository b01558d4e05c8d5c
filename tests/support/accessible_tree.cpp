#include "support/accessible_tree.h"

#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/test_support.h"
#include "support/waiting.h"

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

const std::vector<std::string>* Accessible::rowWith(const std::string& cell) const {
  for (const std::vector<std::string>& row : rows)
    for (const std::string& c : row)
      if (c == cell) return &row;
  return nullptr;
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
  if (!session_.start(daemon, {"--session", "--nofork", "--nopidfile", "--address=" + address_},
                      dir + "/session-bus.out"))
    return "the session bus did not start";
  if (!waitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, 10000))
    return "the session bus never opened its socket: " + readFile(dir + "/session-bus.out");
  // Started here rather than on demand, so that it is ours to stop.
  if (!launcher_.start("/usr/bin/env",
                       {"DBUS_SESSION_BUS_ADDRESS=" + address_, "DISPLAY=" + display, launcher, "--launch-immediately"},
                       dir + "/a11y-bus.out"))
    return "at-spi-bus-launcher did not start";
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
