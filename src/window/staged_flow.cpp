// Staged jobs in the window. This build makes no payment looks: a look asked
// for stays asked until a build that makes them.
#include "window/main_window.h"

void PrinterNodeMainWindow::pollStagedPayments() {}
