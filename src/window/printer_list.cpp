// The window's printer list and the few print-queue, payment and refund
// steps the printer code calls. The queue, the payment flow and the refund
// chain are not built yet: their steps here do the least that keeps the
// printer code's promises (nothing is printed, settled or refunded here).
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "spooler/printer_queries.h"
#include "spooler/printer_service.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::applyPrinterList(const QStringList& names, const QString& defaultPrinter,
                                             const QStringList& reasons) {
  const QString def = !defaultPrinter.isEmpty() ? defaultPrinter : (names.isEmpty() ? QString() : names.first());
  printerRegistry.setPrinterList(names, reasons, def);
  paintPrinterList(names, def, reasons);
  printerListSeen = true;
  wirePrinterReport();
}

void PrinterNodeMainWindow::paintPrinterList(const QStringList& names, const QString& defaultPrinter,
                                             const QStringList& reasons) {
  if (!printerList) return;
  printerList->clear();
  const QSet<QString> off = switchedOffPrinterNames();
  const PrinterRegistry::Snapshot s = printerRegistry.snapshot();
  for (int i : PrinterRegistry::displayOrder(names, s.numbers)) {
    const QString& name = names.at(i);
    if (off.contains(name)) {
      paintSwitchedOffRow(name);
      continue;
    }
    const QString reason = i < reasons.size() ? reasons.at(i) : QString();
    QString text = name;
    if (name == defaultPrinter) text += QStringLiteral(" (default)");
    if (!reason.isEmpty()) text += QStringLiteral(" - ") + reason;
    printerList->addItem(text);
  }
}

void PrinterNodeMainWindow::handleRefreshPrinters() {
  onWorker(
      [this] {
        const QStringList names = getWin32AvailablePrinterNames();
        const QString def = getWin32DefaultPrinterName();
        recordPrinterFacts(names, def);
        // The reasons stay those of the last readings: listing asks no printer.
        const PrinterRegistry::Snapshot s = printerRegistry.snapshot();
        QStringList reasons;
        for (const QString& name : names) {
          const int at = s.names.indexOf(name);
          reasons << (at >= 0 && at < s.reasons.size() ? s.reasons.at(at) : QString());
        }
        QMetaObject::invokeMethod(
            this, [this, names, def, reasons] { applyPrinterList(names, def, reasons); }, Qt::QueuedConnection);
      },
      [] {});
}




bool PrinterNodeMainWindow::settleUnprintedJob(const PrintJobRecord&, const QByteArray&, PrintOutcome, int,
                                               const QString&, const QString&, const QString&) {
  return false;
}

void PrinterNodeMainWindow::failHeldJobs(const QString& reason, bool) {
  std::deque<PendingPrint> failing;
  failing.swap(printQueue.jobs);
  for (PendingPrint& p : failing) {
    p.record.status = QStringLiteral("FAILED");
    saveJobToDatabase(p.record);
    updateJobRow(p.record);
    if (nodeApp) nodeApp->noteCopyReleased(p.record.token.toStdString());
    broadcastRefundState(p.record, QStringLiteral("FAILED"), reason, QString(), 0, false, QString());
  }
}

bool PrinterNodeMainWindow::freeReprintFailed(const QString&, const QString&) { return false; }
