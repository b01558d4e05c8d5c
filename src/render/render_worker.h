#pragma once
// The render worker's entry: the program tarnwick_render, and the node when it
// is started with "--render-worker".
namespace RenderWorker {
// True when an argument after the program name is exactly "--render-worker".
bool isWorkerInvocation(int argc, char** argv);
// The whole worker; returns the process exit code: 0 when the request loop
// ended, 2 for missing handles, 3 when the document cannot be mapped, 4 when
// the worker could not lock itself down (nothing of the document was read),
// or the self-test's count of escapes.
int runWorker(int argc, char** argv);
}  // namespace RenderWorker
