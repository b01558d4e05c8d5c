#pragma once

// The node's side of the render worker, and the worker's entry.
namespace RenderWorker {
bool isWorkerInvocation(int argc, char** argv);
int runWorker(int argc, char** argv);
// Number of sandbox escapes that succeeded; negative when no sandbox was built.
int runSandboxSelfTest();
}  // namespace RenderWorker
