#include "health/node_usage.h"

namespace NodeUsage {
void start(PrinterNodeApp&) {}
void stop() {}
}  // namespace NodeUsage
