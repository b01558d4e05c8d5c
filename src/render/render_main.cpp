#include "render/render_worker.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (RenderWorker::isWorkerInvocation(argc, argv)) return RenderWorker::runWorker(argc, argv);
  std::fprintf(stderr, "usage: tarnwick_render --render-worker --sec=<n> --in=<fd> --out=<fd> --len=<bytes> | --render-worker --selftest\n");
  return 1;
}
