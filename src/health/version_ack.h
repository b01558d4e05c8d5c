#pragma once
// The node's version reporter. Not part of this build yet: starting and
// stopping it do nothing.
class PrinterNodeApp;

namespace VersionAck {
// Starts the reporter once; a second start while it runs does nothing.
void start(PrinterNodeApp& node);
// Stops and joins it; harmless when it does not run.
void stop();
}  // namespace VersionAck
