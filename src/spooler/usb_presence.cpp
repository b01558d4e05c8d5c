/*
 * Finds out whether a USB printer is attached by matching its queue's device URI against the
 * kernel's device list, and restarts a queue that CUPS stopped. clearWorkOfflineIfStuck goes
 * through a series of refusals before it acts: spacing and count, queue state, a person's pause,
 * presence and the undelivered latch, then reported faults. Its counters are shared by all
 * printers, and notePrinterReady resets the count in a row. probeQueuePorts remembers the last
 * answer per printer so that repeats stay out of the log.
 */
#include "spooler/usb_presence.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "foundation/logger.h"
#include "platform/print_spooler_port.h"
#include "spooler/spooler_clock.h"

namespace {

std::mutex g_folderMutex;
std::string g_usbDeviceList = "/sys/bus/usb/devices";

std::string usbDeviceListFolder() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  return g_usbDeviceList;
}

std::atomic<bool> g_listWarned{false};

std::mutex g_logMutex;
std::map<std::string, PortDevicePresence> g_logged;

// Both process-wide: the change watch follows one printer at a time.
std::atomic<int> g_workOfflineClearsInARow{0};
std::atomic<int64_t> g_lastWorkOfflineClearMs{0};

constexpr int64_t kClearSpacingMs = 300000;
constexpr int kMaxClearsInARow = 4;
// Faults that keep a stopped queue stopped; OFFLINE (0x80) is not one.
constexpr uint32_t kFaultMask = 0x74101a;

std::mutex g_pausedMutex;
// Remembered so that a pause is logged once; the entry goes when the queue is seen without the
// offline flag or stopped by CUPS itself.
std::set<std::string> g_pausedByAPerson;

// Notes whether the queue stands paused by a person; true when that is news.
bool notePausedByAPerson(const std::string& printer, bool paused) {
  std::lock_guard<std::mutex> lock(g_pausedMutex);
  // insert reports whether the name was new, and the comma expression erases and then yields
  // false, so the end of a pause is not news.
  return paused ? g_pausedByAPerson.insert(printer).second : (g_pausedByAPerson.erase(printer), false);
}

bool isUsbUri(const std::string& text) {
  if (text.size() < 6) return false;
  std::string head = text.substr(0, 6);
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return head == "usb://";
}

std::string hex(uint32_t v) { return QString::number(v, 16).toStdString(); }

void logIfChanged(const std::string& printer, const std::string& portText, PortDevicePresence answer) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  auto it = g_logged.find(printer);
  // A first answer of NotProbed is not logged, as it says nothing about a device; any other first
  // answer is.
  const bool changed = it == g_logged.end() ? answer != PortDevicePresence::NotProbed : it->second != answer;
  if (changed) {
    TW_LOG(INFO, "[Printers] '" + printer + "' USB port " + portText + ": printer device " +
                     platform::usbDevicePresenceWord(answer));
  }
  g_logged[printer] = answer;
}

}  // namespace

void setUsbDeviceListFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_usbDeviceList = folder;
}

PortDevicePresence probeQueuePorts(const QString& printer, const std::string& portText) {
  PortDevicePresence answer = PortDevicePresence::NotProbed;
  if (isUsbUri(portText)) {
    const std::string folder = usbDeviceListFolder();
    // Listing the folder needs the read right and entering it the search right. Without either the
    // answer is Unknown and not Absent, so a missing list does not pass for an unplugged printer.
    if (::access(folder.c_str(), R_OK | X_OK) != 0) {
      if (!g_listWarned.exchange(true)) {
        TW_LOG(WARN, "[Printers] The kernel's USB device list (" + folder +
                         ") is not available; USB printer presence cannot be checked and readiness falls back to "
                         "the spooler's status alone.");
      }
      answer = PortDevicePresence::Unknown;
    } else {
      answer = platform::usbDevicePresence(portText, folder);
    }
  } else if (!usbPrinterPortsIn(portText).empty()) {
    // USBnnn port names have no device list here to be looked up in.
    answer = PortDevicePresence::Unknown;
  }
  logIfChanged(printer.toStdString(), portText, answer);
  return answer;
}

bool clearWorkOfflineIfStuck(const QString& printer) {
  if (printer.isEmpty()) return false;
  const int64_t now = spooler_clock::nowMs();
  const int64_t last = g_lastWorkOfflineClearMs.load();
  // The test for 0 matters while the clock itself is still small: with now at 120000 and no clear
  // yet, the spacing test alone would refuse.
  if ((last != 0 && now - last < kClearSpacingMs) || g_workOfflineClearsInARow.load() >= kMaxClearsInARow) return false;

  spool::SpoolerPort& port = spool::spoolerPort();
  const std::string name = printer.toStdString();
  spool::SpoolerPort::PrinterPtr handle = port.openPrinter(name);
  spool::PrinterInfo info;
  // CUPS checks rights only when the queue is started, so a refusal shows
  // as a failed start below.
  if (!handle || !port.getPrinter(handle.get(), &info)) return false;
  if (!(info.attributes & spool::PRINTER_ATTRIBUTE_WORK_OFFLINE)) {
    // The flag is down, so the pause is over and the next one is logged again.
    notePausedByAPerson(name, false);
    return false;
  }
  // A queue a person stopped is theirs to start again.
  if (!info.stoppedByCups) {
    if (notePausedByAPerson(name, true)) {
      TW_LOG(INFO, "[WorkOffline] '" + name + "' was paused in CUPS by a person (" +
                       (info.stateMessage.empty() ? std::string("no reason given") : "\"" + info.stateMessage + "\"") +
                       "). Leaving it paused: only the shop resumes it.");
    }
    return false;
  }
  notePausedByAPerson(name, false);

  // The presence found here is also passed to the latch, where Present releases it; Absent stops
  // the repair before the latch is asked.
  const PortDevicePresence presence = probeQueuePorts(printer, info.portName);
  if (presence == PortDevicePresence::Absent ||
      undeliveredLatchBlocks(name, presence, undeliveredLatchNowMs())) {
    TW_LOG(INFO, "[WorkOffline] '" + name + "' is set to work offline and " +
                     (presence == PortDevicePresence::Absent ? "no printer is connected on its USB port"
                                                             : "it just failed to take a job") +
                     ". Leaving the flag alone until the printer is seen on its port again.");
    return false;
  }
  if (info.status & kFaultMask) {
    TW_LOG(INFO, "[WorkOffline] '" + name + "' is set to work offline and the device is also reporting a fault (status 0x" +
                     hex(info.status) + "). Leaving the flag alone -- fix the printer and it clears on the next probe.");
    return false;
  }

  // Only the offline bit is dropped; the other attributes go back as they were read.
  const uint32_t cleared = info.attributes & ~spool::PRINTER_ATTRIBUTE_WORK_OFFLINE;
  const bool ok = port.setPrinterAttributes(handle.get(), cleared, info.datatype);
  // Read before handle.reset(), so nothing done on closing can replace it.
  const int error = ok ? 0 : port.lastError().code;
  handle.reset();
  // A refused start counts for the spacing too.
  g_lastWorkOfflineClearMs.store(now);
  // A refused start returns before the count in a row goes up, so refusals are held back by the
  // spacing alone.
  if (!ok) {
    TW_LOG(WARN, "[WorkOffline] Could not clear 'Use Printer Offline' on '" + name + "' (error " +
                     std::to_string(error) + "). Start the queue in CUPS by hand.");
    return false;
  }
  const int n = g_workOfflineClearsInARow.fetch_add(1) + 1;
  TW_LOG(INFO, "[WorkOffline] Cleared 'Use Printer Offline' on '" + name + "' (0x" + hex(info.attributes) + " -> 0x" +
                   hex(cleared) + "). The device was idle with no fault, so CUPS was the only thing holding the shop "
                   "offline. Attempt " + std::to_string(n) + " of " + std::to_string(kMaxClearsInARow) + ".");
  // n runs from 1 to 4; at 4 the limit test at the top refuses further clears until
  // notePrinterReady sets the count to 0.
  if (n > 3) {
    TW_LOG(WARN, "[WorkOffline] '" + name + "' has gone back offline " + std::to_string(n) +
                     " times without ever printing. Not clearing it again until it works: something is wrong with "
                     "the printer or its cable.");
  }
  return true;
}

// The time of the last clear is kept, so the five-minute spacing still applies.
void notePrinterReady() { g_workOfflineClearsInARow.store(0); }

void resetWorkOfflineRepairForTest() {
  g_workOfflineClearsInARow.store(0);
  g_lastWorkOfflineClearMs.store(0);
  std::lock_guard<std::mutex> lock(g_pausedMutex);
  g_pausedByAPerson.clear();
}
