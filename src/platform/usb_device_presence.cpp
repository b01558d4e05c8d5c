/*
 * Decides from a device URI and a directory of device entries whether the matching printer is
 * attached. The URI is split into make, model and serial, the directory is read into a map of
 * devices, and those with a printer interface are then compared with the URI. One match ends the
 * search as Present; a printer that can be neither matched nor ruled out turns the final answer
 * from Absent into Unknown. Nothing is kept between calls.
 */
#include "platform/usb_device_presence.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <vector>

namespace platform {

namespace {

// A missing or empty attribute gives an empty string and ok false, because getline extracts
// nothing; ok must not be null.
std::string readLine(const std::string& path, bool* ok) {
  std::ifstream f(path);
  std::string s;
  *ok = static_cast<bool>(f) && static_cast<bool>(std::getline(f, s));
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits are checked first, so stoi cannot throw: "A%20B" becomes "A B", while a
    // trailing "%2" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Lower-case letters and digits only, for loose name comparison.
std::string squash(const std::string& s) {
  std::string out;
  for (unsigned char c : s)
    if (isalnum(c)) out += static_cast<char>(tolower(c));
  return out;
}

struct UsbDevice {
  std::string manufacturer, product, serial;
  bool serialReadable = false;
  bool printer = false;
};

}  // namespace

const char* usbDevicePresenceWord(UsbDevicePresence p) {
  switch (p) {
    case UsbDevicePresence::Present: return "present";
    case UsbDevicePresence::Absent: return "ABSENT";
    case UsbDevicePresence::Unknown: return "unknown";
    case UsbDevicePresence::NotProbed: return "not probed";
  }
  return "unknown";
}

UsbDevicePresence usbDevicePresence(const std::string& deviceUri, const std::string& sysfsDevices) {
  std::string lower = deviceUri.substr(0, 6);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  if (lower != "usb://") return UsbDevicePresence::NotProbed;

  // usb://MAKE/MODEL?serial=SN&interface=N
  std::string rest = deviceUri.substr(6);
  std::string query;
  auto q = rest.find('?');
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string make = percentDecode(rest.substr(0, slash));
  std::string model = slash == std::string::npos ? std::string() : percentDecode(rest.substr(slash + 1));
  std::string serial;
  size_t pos = 0;
  // An empty query, or one ending in '&', gets a last pass over an empty piece, which substr
  // allows at exactly the end. If serial= is repeated, the last one counts.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.compare(0, 7, "serial=") == 0) serial = percentDecode(kv.substr(7));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }

  DIR* d = opendir(sysfsDevices.c_str());
  if (!d) return UsbDevicePresence::Unknown;
  // Entries: devices ("1-2", "usb1") and their interfaces ("1-2:1.0").
  std::map<std::string, UsbDevice> devices;
  std::vector<std::string> printerInterfaces;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.') continue;
    std::string base = sysfsDevices + "/" + n;
    bool ok = false;
    auto colon = n.find(':');
    if (colon != std::string::npos) {
      std::string cls = readLine(base + "/bInterfaceClass", &ok);
      // The part before the colon is the owning device, so "1-2:1.0" marks "1-2".
      if (ok && (cls == "07" || cls == "7")) printerInterfaces.push_back(n.substr(0, colon));
      continue;
    }
    UsbDevice dev;
    dev.manufacturer = readLine(base + "/manufacturer", &ok);
    dev.product = readLine(base + "/product", &ok);
    dev.serial = readLine(base + "/serial", &dev.serialReadable);
    devices[n] = dev;
  }
  closedir(d);
  // readdir promises no order, so an interface may be listed before its device; marking has to
  // wait until the map is complete.
  for (const auto& p : printerInterfaces) {
    auto it = devices.find(p);
    if (it != devices.end()) it->second.printer = true;
  }

  bool undecided = false;
  for (const auto& kv : devices) {
    const UsbDevice& dev = kv.second;
    if (!dev.printer) continue;
    // With a serial the names are not consulted: a different readable serial rules the device out,
    // an unreadable one leaves the answer open.
    if (!serial.empty()) {
      if (dev.serialReadable && dev.serial == serial) return UsbDevicePresence::Present;
      if (!dev.serialReadable) undecided = true;
      continue;
    }
    // No serial: the URI's make and model come from the printer's IEEE 1284
    // id, which need not match the USB strings word for word.
    std::string m = squash(make), mo = squash(model);
    std::string man = squash(dev.manufacturer), prod = squash(dev.product);
    // Searching for an empty string succeeds at 0, so the emptiness tests keep a device without
    // strings from matching every URI. Containment counts in both directions: "acme" fits
    // "acmecorp" and the reverse.
    bool makeOk = m.empty() || (!man.empty() && (man.find(m) != std::string::npos || m.find(man) != std::string::npos)) ||
                  prod.find(m) != std::string::npos;
    bool modelOk = !mo.empty() && !prod.empty() && (prod.find(mo) != std::string::npos || mo.find(prod) != std::string::npos);
    if (makeOk && modelOk) return UsbDevicePresence::Present;
    undecided = true;  // a printer we cannot tell apart from ours
  }
  return undecided ? UsbDevicePresence::Unknown : UsbDevicePresence::Absent;
}

}  // namespace platform
