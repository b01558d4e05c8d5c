// The queue message to the phones. This build shows no queue to phones, so
// there is nothing to send again.
#include "window/main_window.h"

void PrinterNodeMainWindow::broadcastQueueUpdate() {}
