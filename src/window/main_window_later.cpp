// Window steps the constructor, setNodeApp and the builders call whose parts
// are not built yet: each does nothing here and keeps its place in the order.
#include "jobs/jobs_db.h"
#include "window/gui_watchdog.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::startGuiStallWatchdog() { ::startGuiStallWatchdog(); }
void PrinterNodeMainWindow::noteGuiHeartbeat() { ::noteGuiHeartbeat(); }


// The banners' decisions, until their parts land.
