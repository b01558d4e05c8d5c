/*
 * Switches a printer to direct printing for one job and puts its spooling back afterwards.
 * enableDirectPrinting records the original attributes and datatype in QSettings before it changes
 * the printer, so restoreFromRecord can undo the switch even when the process that made it is
 * gone. restoreAfterDirectPrinting undoes it after the job, with retries in the background, and
 * the record is dropped only once attributes and datatype are both back. holdUntilPrinterSpools
 * comes before a print: it has the gate hold it until the printer spools or turns out to be direct
 * by its owner's choice.
 */
#include "spooler/direct_switch.h"

#include <QSettings>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "pipeline/direct_print.h"
#include "platform/print_spooler_port.h"
#include "spooler/printer_queries.h"
#include "spooler/spooler_clock.h"

using spool::PrinterInfo;
using spool::spoolerPort;

namespace {

constexpr int kInvalidDatatype = spool::kSpoolErrorInvalidDatatype;  // 1804
// Sixty rounds of 5000 ms make 300000 ms, the five minutes named in the final warning.
// kHoldLimitMs lies 30000 ms above that, so these three values and the text belong together.
constexpr int kRetryRounds = 60;
constexpr int64_t kRetryGapMs = 5000;
constexpr int64_t kHoldLimitMs = 330000;

int lastCode() { return spoolerPort().lastError().code; }

QString hex(uint32_t v) { return QString::number(v, 16); }

void forgetSaved(const QString& name) {
  QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("DirectPrint"));
  forgetOriginalSpooling(settings, name);
}

}  // namespace

// saved is reset first, so an early return hands back no original from an earlier print. When only
// the switch itself fails, saved and the settings record stay filled, and
// restoreAfterDirectPrinting drops the record once the printer matches it.
bool enableDirectPrinting(const QString& printerName, DirectPrintSaved& saved) {
  saved = DirectPrintSaved();
  if (printerName.isEmpty()) return false;
  auto& port = spoolerPort();
  auto printer = port.openPrinter(printerName.toStdString());
  if (!printer) {
    TW_LOG(WARN, QStringLiteral("[DirectPrint] '%1': cannot change the printer's spooling (error %2). Direct printing "
                                "needs this account to manage the printer; turn it off in Settings or run the node as "
                                "an administrator.")
                     .arg(printerName)
                     .arg(lastCode()));
    return false;
  }
  PrinterInfo info;
  if (!port.getPrinter(printer.get(), &info)) {
    TW_LOG(WARN, QStringLiteral("[DirectPrint] '%1': could not read the printer (error %2)").arg(printerName).arg(lastCode()));
    return false;
  }
  // Saved before the switch; an original left by an unfinished job wins over
  // the direct bit and "RAW" the printer shows now.
  SpoolingOriginal original;
  {
    // QSettings writes its changes out when it is destroyed, so the end of this block stores the
    // record before the printer is touched.
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("DirectPrint"));
    original = rememberOriginalSpoolingOnce(
        settings, printerName, SpoolingOriginal{info.attributes, QString::fromStdString(info.datatype)});
  }
  saved.attributes = original.attributes;
  saved.datatype = original.datatype;
  saved.holdsOriginal = true;

  const uint32_t before = info.attributes;
  const uint32_t after = before | spool::PRINTER_ATTRIBUTE_DIRECT;
  if (port.setPrinterAttributes(printer.get(), after, "RAW")) {
    TW_LOG(INFO, QStringLiteral("[DirectPrint] '%1': spooling off for one job (0x%2 -> 0x%3)")
                     .arg(printerName, hex(before), hex(after)));
    return true;
  }
  TW_LOG(WARN, QStringLiteral("[DirectPrint] '%1': CUPS would not switch to direct printing (error %2); the job is "
                              "not sent.")
                   .arg(printerName)
                   .arg(lastCode()));
  return false;
}

// Returns 2 when attributes and datatype are back or were already right, 1 when only the
// attributes are, and 0 on failure, with the code in error. The printer is read on each call,
// since the restored attributes are worked out from its current ones. An empty saved datatype is
// not compared, and the printer's own is written back unchanged.
int putSpoolingBack(const QString& printerName, const DirectPrintSaved& saved, int& error) {
  error = 0;
  auto& port = spoolerPort();
  auto printer = port.openPrinter(printerName.toStdString());
  if (!printer) {
    error = lastCode();
    return 0;
  }
  PrinterInfo info;
  if (!port.getPrinter(printer.get(), &info)) {
    error = lastCode();
    return 0;
  }
  const uint32_t wanted = restoredSpoolingAttributes(info.attributes, saved.attributes);
  const std::string datatype = saved.datatype.toStdString();
  if (wanted == info.attributes && (datatype.empty() || datatype == info.datatype)) return 2;
  const bool writesDatatype = !datatype.empty();
  if (port.setPrinterAttributes(printer.get(), wanted, writesDatatype ? datatype : info.datatype)) return 2;
  const int code = lastCode();
  if (code == kInvalidDatatype && writesDatatype) {
    // The bits matter more than the datatype: put them back alone.
    PrinterInfo again;
    if (!port.getPrinter(printer.get(), &again)) {
      error = kInvalidDatatype;
      return 0;
    }
    if (port.setPrinterAttributes(printer.get(), restoredSpoolingAttributes(again.attributes, saved.attributes),
                                  again.datatype))
      return 1;
    error = lastCode();
    return 0;
  }
  error = code;
  return 0;
}

// done, when given, is called once: on the caller's thread if nothing was saved or the first try
// works, otherwise from the retry thread, at the latest after 60 more tries. The record survives a
// final failure, so restoreFromRecord can still use it.
void restoreAfterDirectPrinting(const QString& printerName, const DirectPrintSaved& saved,
                                std::function<void(bool restored)> done) {
  if (!saved.holdsOriginal) {
    if (done) done(true);
    return;
  }
  int error = 0;
  const int r = putSpoolingBack(printerName, saved, error);
  if (r == 2 || r == 1) {
    // On 1 the saved original stays, so the next start tries the datatype again.
    if (r == 2) forgetSaved(printerName);
    TW_LOG(INFO, QStringLiteral("[DirectPrint] '%1': spooling restored").arg(printerName));
    if (done) done(true);
    return;
  }
  TW_LOG(WARN, QStringLiteral("[DirectPrint] '%1': could not restore spooling yet (error %2); retrying in the "
                              "background, other prints to it are held")
                   .arg(printerName)
                   .arg(error));
  // The thread owns its copies: the caller may be long gone when it reports.
  tw::thread retry([name = printerName, copy = saved, done = std::move(done)] {
    for (int round = 1; round <= kRetryRounds; ++round) {
      // The sleep comes first because the caller's own try has just failed; round 1 runs about
      // five seconds after it.
      spooler_clock::sleepMs(kRetryGapMs);
      int err = 0;
      const int result = putSpoolingBack(name, copy, err);
      if (result == 2 || result == 1) {
        if (result == 2) forgetSaved(name);
        TW_LOG(INFO, QStringLiteral("[DirectPrint] '%1': spooling restored after %2 retries").arg(name).arg(round));
        if (done) done(true);
        return;
      }
    }
    TW_LOG(ERROR, QStringLiteral("[DirectPrint] '%1': spooling is STILL off after five minutes. Prints to it are "
                                 "refused and direct printing is off for it until the node restarts. Clear 'Print "
                                 "directly to the printer' in the printer's Advanced properties by hand.")
                      .arg(name));
    if (done) done(false);
  });
  retry.detach();
}

// No record counts as 2, nothing left to do. After 1 or 0 the record stays for another try.
int restoreFromRecord(const QString& printerName, int& error) {
  error = 0;
  SpoolingOriginal original;
  {
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("DirectPrint"));
    if (!loadOriginalSpooling(settings, printerName, original)) return 2;
  }
  DirectPrintSaved saved;
  saved.holdsOriginal = true;
  saved.attributes = original.attributes;
  saved.datatype = original.datatype;
  const int r = putSpoolingBack(printerName, saved, error);
  if (r == 2) forgetSaved(printerName);
  return r;
}

// Gives 1 for direct, 0 for spooling and -1 when the printer cannot be opened or read, so each
// caller chooses what an unknown state means to it.
int printerReadsDirect(const QString& printerName) {
  auto& port = spoolerPort();
  auto printer = port.openPrinter(printerName.toStdString());
  if (!printer) return -1;
  PrinterInfo info;
  if (!port.getPrinter(printer.get(), &info)) return -1;
  return (info.attributes & spool::PRINTER_ATTRIBUTE_DIRECT) ? 1 : 0;
}

namespace {

// How long a printer found spooling is taken as spooling within one print.
constexpr auto kSameLookFor = std::chrono::seconds(5);

struct SpoolingLook {
  int scopes = 0;
  QString printer;  // trimmed, lower case; empty: none
  std::chrono::steady_clock::time_point at;
};
// One per thread, so no lock is needed, but a scope must end on the thread that began it.
thread_local SpoolingLook t_look;

// Names are compared trimmed and in lower case, as noteLook stores them. A look 4 seconds old
// still counts, one of exactly 5 does not.
bool lookedJustNow(const QString& name) {
  return t_look.scopes > 0 && !t_look.printer.isEmpty() && t_look.printer == name.trimmed().toLower() &&
         std::chrono::steady_clock::now() - t_look.at < kSameLookFor;
}

void noteLook(const QString& name) {
  if (t_look.scopes <= 0) return;
  t_look.printer = name.trimmed().toLower();
  t_look.at = std::chrono::steady_clock::now();
}

}  // namespace

SpoolingLookScope::SpoolingLookScope() { t_look.scopes += 1; }

// Only the outermost scope forgets the look: with two nested, the count goes from 2 to 1 and the
// look stays, then to 0 and it is cleared.
SpoolingLookScope::~SpoolingLookScope() {
  if (--t_look.scopes <= 0) t_look = SpoolingLook();
}

bool holdUntilPrinterSpools(const QString& printerName) {
  DirectSpoolGate& gate = directSpoolGate();
  QString name = printerName.trimmed();
  // No spool-less printing on CUPS: whatever the print path, the worker's
  // check must find direct printing off for this printer.
  gate.disableDirect(name);
  if (name.isEmpty()) {
    // An empty name stands for the default printer. The gate is told again, because the call above
    // had only the empty name.
    name = getWin32DefaultPrinterName().trimmed();
    if (name.isEmpty()) return true;  // no printer to hold
    gate.disableDirect(name);
  }
  // The check answers true when printing may go on. At first any reading but 1 passes, the
  // unreadable -1 included. A direct printer with a record gets one restore try per check, and
  // after that only a plain 0 passes, so a failed restore keeps the print held.
  return gate.holdUntilSpooling(name, [name] {
    if (lookedJustNow(name)) return true;
    if (printerReadsDirect(name) != 1) {
      noteLook(name);
      return true;
    }
    {
      SpoolingOriginal original;
      QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("DirectPrint"));
      // Direct by its owner's choice: printed to as it is.
      if (!loadOriginalSpooling(settings, name, original)) return true;
    }
    int error = 0;
    restoreFromRecord(name, error);
    const bool spooling = printerReadsDirect(name) == 0;
    if (spooling) noteLook(name);
    return spooling;
  }, kHoldLimitMs);
}

// Returns true when the gate has the printer open, when it already spools or when it was put
// right. With a record the saved original decides. Without one a direct bit is cleared all the
// same, unlike in holdUntilPrinterSpools, which lets such a printer print as it is.
bool restoreSpoolingIfWeChangedIt(const QString& printerName) {
  if (printerName.isEmpty()) return false;
  if (directSpoolGate().isOpen(printerName)) return true;
  bool hasSaved = false;
  SpoolingOriginal original;
  {
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("DirectPrint"));
    hasSaved = loadOriginalSpooling(settings, printerName, original);
  }
  if (hasSaved) {
    int error = 0;
    const int r = restoreFromRecord(printerName, error);
    if (r == 2 || r == 1) {
      TW_LOG(INFO, QStringLiteral("[Retention] '%1': restored the printer's own spooling (0x%2)%3 after an unfinished "
                                  "direct job")
                       .arg(printerName, hex(original.attributes),
                            r == 2 ? QStringLiteral(" and datatype")
                                   : QStringLiteral("; its datatype is retried next start")));
      return true;
    }
    TW_LOG(WARN, QStringLiteral("[Retention] '%1': could not restore the printer's own spooling settings left by an "
                                "unfinished direct job (error %2)")
                     .arg(printerName)
                     .arg(error));
    return false;
  }
  auto& port = spoolerPort();
  auto printer = port.openPrinter(printerName.toStdString());
  if (!printer) return false;
  PrinterInfo info;
  if (!port.getPrinter(printer.get(), &info)) return false;
  if (!(info.attributes & spool::PRINTER_ATTRIBUTE_DIRECT)) return true;
  const uint32_t old = info.attributes;
  // No earlier datatype is known on this path, so the present one is written back along with the
  // new bits.
  const uint32_t spooling = (old & ~spool::PRINTER_ATTRIBUTE_DIRECT) | spool::PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST;
  if (port.setPrinterAttributes(printer.get(), spooling, info.datatype)) {
    TW_LOG(INFO, QStringLiteral("[Retention] '%1': restored disk spooling (0x%2 -> 0x%3). Direct printing froze the GUI "
                                "for the length of the job.")
                     .arg(printerName, hex(old), hex(old & ~spool::PRINTER_ATTRIBUTE_DIRECT)));
    return true;
  }
  TW_LOG(WARN, QStringLiteral("[Retention] Could not restore spooling on '%1' (error %2). If printing hangs, clear "
                              "'Print directly to the printer' in the printer's Advanced properties by hand.")
                   .arg(printerName)
                   .arg(lastCode()));
  return false;
}

// Deletes each listed job whose document name equals documentName exactly, so two prints of the
// same name both go. The result counts only deletes the port accepted; 0 also stands for an empty
// name or a printer that could not be opened or listed.
int cancelDirectPrintJobs(const QString& printerName, const QString& documentName) {
  if (printerName.isEmpty() || documentName.isEmpty()) return 0;
  auto& port = spoolerPort();
  auto printer = port.openPrinter(printerName.toStdString());
  if (!printer) return 0;
  std::vector<spool::JobInfo> jobs;
  if (!port.enumJobs(printer.get(), 0, 64, &jobs)) return 0;
  const std::string document = documentName.toStdString();
  int deleted = 0;
  for (const spool::JobInfo& job : jobs) {
    if (job.document != document) continue;
    if (port.setJob(printer.get(), job.jobId, spool::JOB_CONTROL_DELETE)) {
      TW_LOG(WARN, QStringLiteral("[DirectPrint] cancelled stalled direct job #%1").arg(job.jobId));
      deleted += 1;
    }
  }
  return deleted;
}
