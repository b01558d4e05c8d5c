#include "core/e2ee.h"

#include "platform/tick_clock.h"

E2EE& E2EE::instance() {
  static E2EE table;
  return table;
}

bool E2EE::validTransferId(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::int64_t E2EE::clockMs() { return platform::monotonicMs(); }

bool E2EE::hasKey(const std::string&) const { return false; }

std::size_t E2EE::keyCount() const { return 0; }

void E2EE::forget(const std::string&) {}

bool E2EE::decrypt(const std::string&, const std::vector<unsigned char>&, std::vector<unsigned char>& out) {
  out.clear();
  return false;
}

std::vector<std::string> E2EE::expireIdle(std::int64_t, std::int64_t) { return {}; }

std::vector<std::string> E2EE::forgetCreatedBefore(std::int64_t) { return {}; }

std::string E2EE::handleHello(const std::string&, const std::string&) { return std::string(); }
