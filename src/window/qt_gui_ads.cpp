// The window's sponsored pages: the outlet's choice, the client and its
// callbacks, the printed page and the finished-job notices.
#include "window/qt_gui_ads.h"

#include <QSettings>


#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "jobs/job_status.h"
#include "pipeline/print_gdi.h"
#include "sponsored/ad_client.h"
#include "spooler/printer_queries.h"
#include "window/callback_gate.h"
#include "window/main_window.h"

namespace {

// While these are empty, printAdPage asks the spooler; once set, they answer in its place.
std::function<QString()> g_defaultPrinter;
std::function<QStringList()> g_printers;

}  // namespace

AdClient::JobContext adJobContext(const std::vector<PrintJobRecord>& rows, const QString& owner,
                                  const QString& token, bool failed) {
  AdClient::JobContext job;
  job.owner = owner.toStdString();
  job.failed = failed;
  job.jobToken = token.toStdString();
  // Rows are not compared with the token, so the job's own row counts too unless its status
  // already reads finished. For owner A, a finished row, an unfinished one of A and an unfinished
  // one of B add 2 to the count and set anotherOwnerWaiting.
  for (const PrintJobRecord& row : rows) {
    if (jobIsFinished(row.status.toUpper())) continue;
    ++job.waitingJobs;
    if (!row.owner.isEmpty() && row.owner != owner) job.anotherOwnerWaiting = true;
  }
  return job;
}

void setAdPrinterSourcesForTest(std::function<QString()> defaultPrinter, std::function<QStringList()> printers) {
  g_defaultPrinter = std::move(defaultPrinter);
  g_printers = std::move(printers);
}

// Read from the settings store at each call and off when never set, so a change takes effect at
// the next check without a restart.
bool PrinterNodeMainWindow::adsEnabled() const {
  return node_settings::openStore()->value(QStringLiteral("adsEnabled"), false).toBool();
}

void PrinterNodeMainWindow::setAdsEnabled(bool on) {
  {
    // The scope closes this store, after sync has written the value, before startAdClient reads
    // the setting again through a store of its own.
    std::unique_ptr<QSettings> s = node_settings::openStore();
    s->setValue(QStringLiteral("adsEnabled"), on);
    s->sync();
  }
  TW_LOG(INFO, QStringLiteral("[Ads] sponsored pages %1 by the shop")
                   .arg(on ? QStringLiteral("ENABLED") : QStringLiteral("disabled")));
  // Switching off leaves a running client in place; printAdPage checks the setting itself and
  // turns its pages away.
  if (on) startAdClient();
}

void PrinterNodeMainWindow::startAdClient() {
  // At most one client exists at a time, so repeated calls do nothing until releaseAdClient has
  // cleared the pointer.
  if (adClient || !nodeApp) return;
  if (!adsEnabled()) {
    TW_LOG(INFO,
           "[Ads] sponsored pages are off; not starting the ad client. Turn them on in Settings to enable them.");
    return;
  }
  // Callbacks below that need the window capture a share of this gate instead of the window
  // pointer, so the gate lives as long as any of them. Each hands throughGate a fallback value
  // beside its work, and checks nodeApp again because it may be gone by the time of the call.
  adGate = std::make_shared<WindowCallbackGate>();
  adGate->window = this;
  const std::shared_ptr<WindowCallbackGate> gate = adGate;
  AdClient::Deps d;
  d.apiOrigin = [gate] {
    return throughGate(gate, std::string(),
                       [](PrinterNodeMainWindow& w) { return w.nodeApp ? w.nodeApp->apiOrigin() : std::string(); });
  };
  d.shopCode = [gate] {
    return throughGate(gate, std::string(),
                       [](PrinterNodeMainWindow& w) { return w.nodeApp ? w.nodeApp->shopcode() : std::string(); });
  };
  d.deviceToken = [gate] {
    return throughGate(gate, std::string(), [](PrinterNodeMainWindow& w) {
      return w.nodeApp ? w.nodeApp->currentAccessToken() : std::string();
    });
  };
  d.print = [gate](const unsigned char* data, std::size_t size, const std::string& jobName) {
    return throughGate(gate, false, [&](PrinterNodeMainWindow& w) {
      return w.printAdPage(data, size, QString::fromUtf8(jobName.data(), int(jobName.size())));
    });
  };
  // This callback returns nothing; the 0 only gives throughGate a value to pass along, and it is
  // dropped.
  d.impression = [gate](const AdClient::Slot& slot, bool failed) {
    throughGate(gate, 0, [&](PrinterNodeMainWindow& w) {
      if (w.nodeApp) w.nodeApp->reportAdImpression(slot.campaignId, slot.code, failed);
      return 0;
    });
  };
  d.tokenRejected = [gate] {
    throughGate(gate, 0, [](PrinterNodeMainWindow& w) {
      if (w.nodeApp) w.nodeApp->invalidateAccessToken(std::string());
      return 0;
    });
  };
  // Goes without the gate because it touches no window state.
  d.log = [](const std::string& line) { TW_LOG(INFO, QString::fromUtf8(line.data(), int(line.size()))); };
  d.nodeActive = [gate] {
    return throughGate(gate, false,
                       [](PrinterNodeMainWindow& w) { return w.nodeApp && w.nodeApp->activation() == 1; });
  };
  adClient = new AdClient(std::move(d));
  adClient->start();
  TW_LOG(INFO, "[Ads] ad client started; the playbook is fetched in the background");
}

void PrinterNodeMainWindow::releaseAdClient() {
  // The gate closes before the client is deleted, so the client's way to the window is shut while
  // it is torn down. The cleared pointer then makes noteJobFinishedForAds a no-op and lets
  // startAdClient build a new client. Calling this with no client is harmless.
  if (adGate) adGate->close();
  delete adClient;
  adClient = nullptr;
}

bool PrinterNodeMainWindow::printAdPage(const unsigned char* data, std::size_t length, const QString& jobName) {
  // Checked for each page, since the client may have been started before the shop turned the pages
  // off.
  if (!adsEnabled()) {
    TW_LOG(INFO, "[Ads] refusing to print a sponsored page: the shop has them turned off");
    return false;
  }
  if (!data || length < 5) return false;
  // The outlet's printer choice and switched-off printers are not consulted:
  // the page goes to the default printer unless that one is virtual or unset.
  const QString printer =
      pickPhysicalPrinter(g_defaultPrinter ? g_defaultPrinter() : getWin32DefaultPrinterName(),
                          g_printers ? g_printers() : getWin32AvailablePrinterNames());
  if (printer.isEmpty()) {
    TW_LOG(WARN, "[Ads] no physical printer; the ad page is skipped");
    return false;
  }
  // Held until the print call returns, so other work that takes printMutex waits for the whole
  // page. The printer is picked beforehand to keep those queries outside the lock.
  std::lock_guard<std::mutex> lk(printMutex);
  return win32GdiPrintPdfBanded(printer, data, length, QVector<int>{0}, jobName, 1, false, false, PrintProgress());
}

void PrinterNodeMainWindow::noteJobFinishedForAds(const QString& owner, const QString& token, bool failed) {
  if (!adClient) return;
  // Built from the rows as they stand now, so the finished job's status should be in the model
  // before this is called.
  const AdClient::JobContext job = adJobContext(jobsModel.jobs(), owner, token, failed);
  adClient->onJobFinished(job);
}
