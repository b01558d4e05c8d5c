#pragma once
// The node's usage reporter (CPU and memory windows). Not part of this build
// yet: starting and stopping it do nothing.
class PrinterNodeApp;

namespace NodeUsage {
// Starts the reporter once, only when the platform word is known.
void start(PrinterNodeApp& node);
// Stops and joins it; harmless when it does not run.
void stop();
}  // namespace NodeUsage
