#pragma once
// Queues a test adds to the private CUPS server for itself (removed when the
// object goes), and a made-up kernel USB device list.
#include <cstdint>
#include <string>
#include <vector>

namespace tw_test {

class OwnQueue {
 public:
  // lpadmin -p name -E -v uri [extra...]; ok() says whether it was added.
  OwnQueue(std::string name, const std::string& uri, const std::vector<std::string>& extra = {});
  ~OwnQueue();
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs a CUPS command on the queue (cupsdisable, cupsreject, ...); true on exit 0.
  bool run(const std::string& program) const;
  // Makes a simfault backend waiting on this queue go on.
  void clearFault() const;

 private:
  std::string name_;
  bool ok_ = false;
};

// A one-byte raw job through the installed spooler port; its id, 0 on failure.
uint32_t submitRawJob(const std::string& queue, const std::string& doc);

// A device list holding a mouse and, when asked, the printer of usbq
// ("Test" "Printer One", serial TW0001).
std::string fakeUsbDeviceList(bool withPrinter);

}  // namespace tw_test
