/*
 * Gives tests short-lived print queues, a one-byte job to put on them and a directory tree that
 * imitates the kernel's USB device list. Queues are managed by running lpadmin, while jobs go
 * through the spooler port. An OwnQueue ties the queue's life to the object, so it must outlive
 * the jobs a test watches on it.
 */
#include "support/own_queues.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/print_spooler_port.h"
#include "support/private_cups.h"
#include "support/test_support.h"

namespace tw_test {

OwnQueue::OwnQueue(std::string name, const std::string& uri, const std::vector<std::string>& extra)
    : name_(std::move(name)) {
  std::vector<std::string> args = {"-p", name_, "-E", "-v", uri};
  args.insert(args.end(), extra.begin(), extra.end());
  ok_ = runProgram("/usr/sbin/lpadmin", args).exitCode == 0;
}

OwnQueue::~OwnQueue() {
  // A queue that lpadmin refused is not deleted, as the name may belong to another one.
  if (ok_) runProgram("/usr/sbin/lpadmin", {"-x", name_});
}

bool OwnQueue::run(const std::string& program) const { return runProgram(program, {name_}).exitCode == 0; }

void OwnQueue::clearFault() const { std::ofstream(privateCupsDir() + "/simfault/clear-" + name_) << ""; }

uint32_t submitRawJob(const std::string& queue, const std::string& doc) {
  spool::SpoolerPort& port = spool::spoolerPort();
  auto h = port.openPrinter(queue);
  size_t written = 0;
  const uint32_t id = h ? port.startDocPrinter(h.get(), doc, spool::DocOptions()) : 0;
  // The chain stops at the first failing step, so an id comes back only once the document has been
  // closed. The byte sent is "x"; doc just goes to startDocPrinter.
  return id && port.writePrinter(h.get(), "x", 1, &written) && port.endDocPrinter(h.get()) ? id : 0;
}

std::string fakeUsbDeviceList(bool withPrinter) {
  std::string root = makeTempDir("usb-devices");
  auto mk = [&](const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    mkdir((root + "/" + dir).c_str(), 0755);
    for (const auto& f : files) writeFile(root + "/" + dir + "/" + f.first, f.second + "\n");
  };
  mk("1-1", {{"manufacturer", "Logitech"}, {"product", "USB Mouse"}, {"serial", "M1"}});
  // The interface is a directory beside its device, named after it with ":1.0" added.
  mk("1-1:1.0", {{"bInterfaceClass", "03"}});
  if (withPrinter) {
    mk("1-2", {{"manufacturer", "Test"}, {"product", "Printer One"}, {"serial", "TW0001"}});
    mk("1-2:1.0", {{"bInterfaceClass", "07"}});
  }
  return root;
}

}  // namespace tw_test
