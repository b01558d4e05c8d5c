// The reconciliation thread of the node. This build compares nothing with the
// service: the thread waits until the node stops it.
#include "core/printer_node_app.h"

void PrinterNodeApp::reconcileLoop() {
  std::unique_lock<std::mutex> lk(reconcileMutex);
  reconcileWake.wait(lk, [this] { return reconcileStop; });
}

void PrinterNodeApp::requestReconcile() {
  {
    std::lock_guard<std::mutex> lk(reconcileMutex);
    reconcileRequested = true;
  }
  reconcileWake.notify_all();
}
