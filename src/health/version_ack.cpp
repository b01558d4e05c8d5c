#include "health/version_ack.h"

namespace VersionAck {
void start(PrinterNodeApp&) {}
void stop() {}
}  // namespace VersionAck
