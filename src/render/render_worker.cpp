#include "render/render_worker.h"

#include <cstdio>
#include <cstring>

namespace RenderWorker {

bool isWorkerInvocation(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--render-worker") == 0) return true;
  }
  return false;
}

int runWorker(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "usage: tarnwick_render --render-worker --sec=<n> --in=<fd> --out=<fd> --len=<bytes> | --render-worker --selftest\n");
  return 1;
}

int runSandboxSelfTest() { return -1; }

}  // namespace RenderWorker
