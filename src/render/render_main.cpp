/*
 * Runs the render worker when its flag is given; any other start prints a hint and exits 1.
 */
#include "render/render_worker.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (RenderWorker::isWorkerInvocation(argc, argv)) return RenderWorker::runWorker(argc, argv);
  std::fputs("tarnwick_render: internal component, launched by the node.\nIt expects --render-worker and inherited handles.\n",
             stderr);
  return 1;
}
