// The sidebar's printer list, the settings page's printer numbers and the
// background refresh that keeps both fresh.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QSettings>
#include <QSpinBox>

#include <chrono>
#include <memory>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "health/node_telemetry.h"
#include "printers/printer_choice.h"
#include "spooler/printer_queries.h"
#include "spooler/printer_service.h"
#include "window/gui_activity.h"
#include "window/main_window.h"
#include "window/ui_tables.h"
#include "window/ui_theme.h"

namespace {

// One key per printer name, its shop number as the value. loadPrinterNumbers takes each key here
// for a printer name, so any other setting has to live in a different store.
QSettings numberSettings() { return QSettings(QStringLiteral("tarnwick"), QStringLiteral("PrinterNumbers")); }

// A style sheet rule that selects on a dynamic property is not looked at again when the property
// changes, so the label is repolished after the role is set.
void markSubtitle(QLabel* label) {
  label->setProperty("role", QStringLiteral("subtitle"));
  Ui::repolish(label);
}

}  // namespace

// A running total of refresh workers started, not of those still alive: handleRefreshPrinters adds
// one per started worker and takes none off when a worker ends.
std::atomic<int> PrinterNodeMainWindow::printerRefreshThreads{0};

// Reads the printers on a worker thread, since asking about each printer in turn would hold up the
// window, and hands the result back to the GUI thread through a queued call. At most one such read
// is under way at a time.
void PrinterNodeMainWindow::handleRefreshPrinters() {
  GuiActivityScope activity("refreshing the printer list");
  // Test and set in one step. A call that comes while a read is under way is dropped here, not
  // queued; a caller that needs a fresh read after a change uses refreshPrintersAfterChange.
  if (printerRefreshRunning.exchange(true)) return;
  // The worker holds no window: it reads the spooler and posts what it found
  // through the application object, where a guarded pointer says whether the
  // window is still there.
  auto guard = std::make_shared<QPointer<PrinterNodeMainWindow>>(this);
  // Copied so that the worker need not touch the window's member. With no reader set, the worker
  // asks checkPrinterReadiness itself.
  std::function<PrinterReadiness(const QString&)> reader = refreshReadinessReader;
  // One of the window's printer threads: the destructor waits for it, so it
  // never runs on into the end of the process.
  const tw::thread_id started = printerThreads.spawn([guard, reader] {
    const auto start = std::chrono::steady_clock::now();
    const QString def = getWin32DefaultPrinterName();
    // Tells an empty list apart from a print service that gave no answer; paintPrinterList words
    // the two differently.
    bool answered = true;
    const QStringList names = getWin32AvailablePrinterNames(&answered);
    QStringList reasons;
    QMap<QString, PrinterFacts> facts;
    // reasons stays parallel to names: one entry per printer, empty for a ready one. Names A and B
    // with only B out of paper give an empty string and then B's reason. Later code matches them
    // by index, so no name may be skipped here.
    for (const QString& name : names) {
      const PrinterReadiness r = reader ? reader(name) : checkPrinterReadiness(name);
      reasons << (r.ready ? QString() : r.reason);
      facts.insert(name, learnPrinterFacts(name));
    }
    NodeTelemetry::reportSince("printers_enumerated", "ok", start, names.size());
    // Looked up now, not at the start: the application may have gone meanwhile.
    QObject* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [guard, names, def, reasons, facts, answered] {
          // This runs on the application object's thread, where the window is also destroyed, so
          // the window cannot go between this check and the uses below.
          PrinterNodeMainWindow* w = guard->data();
          if (!w) return;
          // Stored before the signal goes out, because painting an empty list reads it to choose
          // its words.
          w->printServiceAnswered = answered;
          w->printerRegistry.recordFacts(facts, pickPhysicalPrinter(def, names));
          // Cleared before the list goes out, so a refresh asked for by its
          // receiver is not dropped.
          w->printerRefreshRunning.store(false);
          emit w->printerListSignal(names, def, reasons);
          // Set by refreshPrintersAfterChange while this read was under way. Taking the flag down
          // as it is read gives one follow-up, not an endless chain.
          if (w->printerRefreshAgain.exchange(false)) w->handleRefreshPrinters();
        },
        Qt::QueuedConnection);
  });
  // No worker means nobody will clear the running flag later. Left set, it would make every later
  // refresh return at the first check.
  if (started == 0) {
    printerRefreshRunning.store(false);
    TW_LOG(WARN, "[Printers] could not start the printer list refresh");
    return;
  }
  ++printerRefreshThreads;
}

void PrinterNodeMainWindow::refreshPrintersAfterChange() {
  // A refresh under way may have read the spooler before the change: one
  // more follows it.
  if (printerRefreshRunning.load()) {
    // A flag and not a count: three changes during one read still lead to a single further read,
    // which sees all of them.
    printerRefreshAgain.store(true);
    return;
  }
  handleRefreshPrinters();
}

// Stores the list in the registry, then paints it. The order matters: painting reads the numbers,
// and refreshPrinterConfigUi the names, back from the registry. The registry gets the first name
// as default when the system has none, so A and B without a default give A, while the painter gets
// the default as it came, to tell the user there is none.
void PrinterNodeMainWindow::applyPrinterList(const QStringList& names, const QString& defaultPrinter,
                                             const QStringList& reasons) {
  const QString def = !defaultPrinter.isEmpty() ? defaultPrinter : (names.isEmpty() ? QString() : names.first());
  printerRegistry.setPrinterList(names, reasons, def);
  printerListSeen = true;
  paintPrinterList(names, defaultPrinter, reasons);
  refreshIdleCard();
  wirePrinterReport();
}

// Rebuilds every row from scratch, then the count label, the list's height and the settings page.
// An empty list becomes a single note row and returns early, so the job printer last announced is
// left as it was.
void PrinterNodeMainWindow::paintPrinterList(const QStringList& names, const QString& defaultPrinter,
                                             const QStringList& reasons) {
  if (!printerList) return;
  printerList->clear();
  if (names.isEmpty()) {
    // An empty list from a print service that did not answer says nothing of
    // the printers set up.
    auto* note = new QListWidgetItem(printServiceAnswered ? QStringLiteral("No printers are set up on this PC")
                                                          : QStringLiteral("The CUPS print service is not running"),
                                     printerList);
    // Marks the row as a message, so the delegate can tell it from a printer's row.
    note->setData(PrinterRowDelegate::NoteRole, true);
    if (printerCountLabel) {
      printerCountLabel->setText(printServiceAnswered ? QStringLiteral("0 printers")
                                                      : QStringLiteral("Print service not running"));
      markSubtitle(printerCountLabel);
    }
    showPrinterListHeight(40);
    refreshPrinterConfigUi();
    TW_LOG(WARN, "[Printers] No physical printers detected on system.");
    return;
  }
  const QString current = defaultPrinter.isEmpty() ? names.first() : defaultPrinter;
  // While the default is down, the printer the jobs left to the node go to
  // meanwhile is the one that takes them.
  QString takes = current;
  const int at = names.indexOf(current);
  // The default may be absent from the names (at is -1) or have no reason listed; in both cases it
  // counts as the one that takes the jobs.
  if (at >= 0 && at < reasons.size() && !reasons.at(at).isEmpty()) {
    const JobPrinter meanwhile = resolveJobPrinter(QString(), false, printerOptionsNow(), current);
    // With any other verdict no printer can stand in, and the default keeps the mark although it
    // is not ready.
    if (meanwhile.verdict == PrinterVerdict::Ok) takes = meanwhile.name;
  }
  const QMap<QString, int> numbers = printerRegistry.snapshot().numbers;
  const QSet<QString> switchedOff = switchedOffPrinterNames();
  int off = 0;
  int avail = 0;
  // displayOrder returns positions in names, not names, so the same i also finds the printer's
  // reason.
  for (int i : PrinterRegistry::displayOrder(names, numbers)) {
    if (i < 0 || i >= names.size()) continue;
    const QString& name = names.at(i);
    const QString reason = i < reasons.size() ? reasons.at(i) : QString();
    // Switched-off printers get their own kind of row and are left out of both the available count
    // and the total it is compared with.
    if (switchedOff.contains(name)) {
      paintSwitchedOffRow(name);
      ++off;
      continue;
    }
    const int number = numbers.value(name, 0);
    const bool ready = reason.isEmpty();
    auto* item = new QListWidgetItem(name, printerList);
    item->setData(PrinterRowDelegate::NumberRole, number);
    item->setData(PrinterRowDelegate::ReadyRole, ready);
    // The mark follows the printer that takes jobs now. With default A down and B standing in, B
    // carries it and A's tooltip says where the jobs go.
    item->setData(PrinterRowDelegate::DefaultRole, name == takes);
    QString tip = name;
    if (takes != current && name == takes)
      tip += QStringLiteral("\nTakes the customers' jobs while %1 is not ready.").arg(current);
    if (takes != current && name == current)
      tip += QStringLiteral("\nNot ready: the customers' jobs print on %1 meanwhile.").arg(takes);
    if (name == current)
      tip += defaultPrinter.isEmpty()
                 ? QStringLiteral("\nTakes the customers' jobs: this PC has no default printer, so the first one "
                                  "listed prints them. Make a printer the default in the system's printer settings "
                                  "to choose it, then press Refresh.")
                 : QStringLiteral("\nTakes the customers' jobs: it is this PC's default printer. To use another "
                                  "printer, make it the default in the system's printer settings, then press "
                                  "Refresh.");
    else
      tip += QStringLiteral("\nTo have this printer take the customers' jobs, make it the default printer in the "
                            "system's printer settings, then press Refresh.");
    tip += ready ? QStringLiteral("\nReady") : QStringLiteral("\n") + reason;
    tip += number >= 1 ? QStringLiteral("\nShop number: %1").arg(number)
                       : QStringLiteral("\nNot numbered - set one in Settings > Printer numbers");
    item->setData(Qt::ToolTipRole, tip);
    if (ready) ++avail;
  }
  const int n = names.size();
  // One row takes 40 pixels, three take 32 * 3 + 8 = 104, and four or more take 136, past which
  // the list scrolls. fitSidebar may still give it less.
  showPrinterListHeight(n <= 1 ? 40 : n <= 4 ? 32 * n + 8 : 136);
  if (printerCountLabel) {
    // Five printers with one switched off and three ready read "3 of 4 available". The
    // all-switched-off case is tested first, or it would come out as no printer available with 0
    // known.
    const int diff = n - off;
    QString summary;
    if (off == n && off > 0)
      summary = QStringLiteral("All printers switched off in the partner portal");
    else if (avail == 0)
      summary = QStringLiteral("No printer available (%1 known)").arg(diff);
    else if (avail < diff)
      summary = QStringLiteral("%1 of %2 available").arg(avail).arg(diff);
    else if (diff == 1)
      summary = QStringLiteral("1 printer available");
    else
      summary = QStringLiteral("%1 printers available").arg(diff);
    printerCountLabel->setText(summary);
    markSubtitle(printerCountLabel);
  }
  noteJobPrinter(current, defaultPrinter.isEmpty());
  refreshPrinterConfigUi();
  TW_LOG(INFO, QStringLiteral("[Printers] Refreshed system printers list. Found %1 printer(s), %2 available, %3 "
                              "switched off. Default Printer: '%4'")
                   .arg(n)
                   .arg(avail)
                   .arg(off)
                   .arg(current.isEmpty() ? QStringLiteral("None") : current)
                   .toStdString());
}

// Announces a change only against a printer noted earlier: the first call just records the name.
// An empty name leaves the record alone, so the next real name is still compared with the last one
// known.
void PrinterNodeMainWindow::noteJobPrinter(const QString& printer, bool noDefault) {
  if (!jobPrinterShown.isEmpty() && !printer.isEmpty() && jobPrinterShown != printer) {
    const QString cause = noDefault ? QStringLiteral("the printer list") : QStringLiteral("this PC's default printer");
    TW_LOG(INFO, QStringLiteral("[Printers] customers' jobs now print on '%1' instead of '%2' (%3 changed)")
                     .arg(printer, jobPrinterShown, cause)
                     .toStdString());
    showRemoteDecisionNotice(
        QStringLiteral("Customers' jobs now print on %1 instead of %2: %3 changed.").arg(printer, jobPrinterShown, cause));
  }
  if (!printer.isEmpty()) jobPrinterShown = printer;
}

// Refills the settings page's combo, number and status table from the registry, keeping the chosen
// printer by name, since its position may have moved.
void PrinterNodeMainWindow::refreshPrinterConfigUi() {
  if (!printerNumberCombo) return;
  // The earlier value is put back at each exit instead of false, so a call made during another
  // sync does not end that one early.
  const bool wasSyncing = syncingPrinterNumber;
  syncingPrinterNumber = true;
  const PrinterRegistry::Snapshot s = printerRegistry.snapshot();
  // Read before the combo is cleared, which would lose it.
  const QString remembered = printerNumberCombo->currentText();
  {
    // Clearing and filling move the current index. Unblocked, those moves would be signalled like
    // a choice made by the user.
    const bool wasBlocked = printerNumberCombo->blockSignals(true);
    printerNumberCombo->clear();
    printerNumberCombo->addItems(s.names);
    printerNumberCombo->blockSignals(wasBlocked);
  }
  const bool any = !s.names.isEmpty();
  printerNumberCombo->setEnabled(any);
  if (printerNumberSpin) printerNumberSpin->setEnabled(any);
  if (!any) {
    if (printerNumberStatusLabel)
      printerNumberStatusLabel->setText(printServiceAnswered
                                            ? QStringLiteral("No printers are set up on this PC.")
                                            : QStringLiteral("The CUPS print service is not running, so no printer "
                                                             "can be listed."));
    syncingPrinterNumber = wasSyncing;
    return;
  }
  const int at = s.names.indexOf(remembered);
  {
    const bool wasBlocked = printerNumberCombo->blockSignals(true);
    printerNumberCombo->setCurrentIndex(at >= 0 ? at : 0);
    printerNumberCombo->blockSignals(wasBlocked);
  }
  if (printerNumberSpin) {
    const bool wasBlocked = printerNumberSpin->blockSignals(true);
    // 0 stands for a printer without a number.
    printerNumberSpin->setValue(s.numbers.value(printerNumberCombo->currentText(), 0));
    printerNumberSpin->blockSignals(wasBlocked);
  }
  if (printerNumberStatusLabel) {
    const QSet<QString> switchedOff = switchedOffPrinterNames();
    QString rows;
    for (int i = 0; i < s.names.size(); ++i) {
      const QString& name = s.names.at(i);
      const bool ready = i >= s.reasons.size() || s.reasons.at(i).isEmpty();
      rows += printerSummaryRow(name, s.numbers.value(name, 0), ready, switchedOff.contains(name));
    }
    printerNumberStatusLabel->setText(QStringLiteral("<table>") + rows + QStringLiteral("</table>"));
  }
  syncingPrinterNumber = wasSyncing;
}

// Replaces the registry's numbers with the stored ones. A value that is no integer, or is below 1,
// is passed over but stays in the store.
void PrinterNodeMainWindow::loadPrinterNumbers() {
  QSettings settings = numberSettings();
  QMap<QString, int> numbers;
  // Every key is a printer name; allKeys() gives them back as stored.
  for (const QString& key : settings.allKeys()) {
    bool ok = false;
    const int number = settings.value(key).toInt(&ok);
    if (ok && number >= 1) numbers.insert(key, number);
  }
  printerRegistry.setNumbers(numbers);
  if (!numbers.isEmpty())
    TW_LOG(INFO, QStringLiteral("[Printers] loaded %1 shop printer number(s)").arg(numbers.size()).toStdString());
}

// Gives a printer a number, or takes it away when number is below 1. The registry, the settings
// store and the painted list are brought into line in that order.
void PrinterNodeMainWindow::assignPrinterNumber(const QString& printerName, int number) {
  if (printerName.isEmpty()) return;
  QSettings settings = numberSettings();
  if (number >= 1) {
    // A number belongs to one printer at a time, and the registry returns the one that lost it. If
    // A held 3 and B now gets it, A's key is removed and B's is written; were A's key left, the
    // next start would load 3 for both.
    const QString holder = printerRegistry.assignNumber(printerName, number);
    if (!holder.isEmpty()) {
      settings.remove(holder);
      TW_LOG(INFO, QStringLiteral("[Printers] number %1 moved from '%2' to '%3'")
                       .arg(number)
                       .arg(holder, printerName)
                       .toStdString());
    }
    settings.setValue(printerName, number);
    TW_LOG(INFO, QStringLiteral("[Printers] '%1' is now printer %2").arg(printerName).arg(number).toStdString());
  } else {
    printerRegistry.assignNumber(printerName, 0);
    settings.remove(printerName);
    TW_LOG(INFO, QStringLiteral("[Printers] '%1' no longer has a number").arg(printerName).toStdString());
  }
  settings.sync();
  const PrinterRegistry::Snapshot s = printerRegistry.snapshot();
  // Paints again from the registry's own copy, so the new number shows without another read of the
  // spooler.
  applyPrinterList(s.names, s.windowsDefault, s.reasons);
}
