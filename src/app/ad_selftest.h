#pragma once
// The sponsored-page self-test run mode: the client's rules on a built-in
// playbook (offline) or, online, on the service's playbook and the real
// fetch-and-print path, as the signed-in device.
#include "core/node_config.h"
#include "core/printer_node_app.h"

// The exit code: 0 pass, 1 fail, 2 refused (not signed in). The node is only
// read; it is never started.
int runAdSelfTest(PrinterNodeApp& node, const NodeConfig& config, bool offline, bool print);
