/*
 * Holds what is known of the outlet's printers and answers which ones to offer, which one to print
 * on and what to report to the service. The setters and record methods change the shared state
 * under one mutex; the readers copy it into a Snapshot under the same mutex and work on the copy
 * with static functions that need no lock. optionsFrom merges names, reasons, facts, numbers and
 * keys into one ordered list, and the target, the phone list and the report are all built on it.
 * Keys are made again whenever facts or salt change, so those two may arrive in either order.
 */
#include "printers/printer_registry.h"

#include <QJsonValue>
#include <algorithm>
#include <utility>

#include "foundation/logger.h"
#include "pipeline/print_queue.h"
#include "printers/job_printer.h"
#include "refunds/auto_refund.h"
#include "spooler/printer_services.h"

namespace {

// The result points into the given list, so the caller must keep that list alive and unchanged
// while using it. Names are compared exactly, and the first match wins.
const PrinterOption* printerRegistryFirstNamed(const QVector<PrinterOption>& list, const QString& name) {
  for (const PrinterOption& option : list) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The key identity of one printer. On Linux a queue's port is its CUPS device
// URI, which keys on the device behind it (a USB serial, a network host), so one
// printer reached through two URIs or two queues has one key; other ports are
// spooler port names.
QString identityOf(const PrinterFacts& facts, const QString& salt, const QString& name) {
  if (facts.port.contains(QLatin1String("://"))) return identityFromDeviceUri(facts.port, salt, name);
  return identityFromPortName(facts.port, salt, name);
}

void logAnswer(int printers, bool everyOff) {
  QString line = QStringLiteral("[Printers] answering GET_PRINTERS with %1 printer(s)").arg(printers);
  if (everyOff) line += QStringLiteral(" (every printer switched off by the owner)");
  Logger::log(Logger::INFO, line, __FILE__, __LINE__);
}

}  // namespace

// Returns indexes into names, not names, so that the caller can still reach the reason stored at
// the same index. With PDF writer, HP, Epson, Canon and the number 1 for Canon, the order is 3, 2,
// 1, 0: Canon first, then the others by name.
QList<int> PrinterRegistry::displayOrder(const QStringList& names, const QMap<QString, int>& numbers) {
  QList<int> order;
  order.reserve(names.size());
  for (int i = 0; i < names.size(); ++i) order.append(i);
  // A printer without a number and one with a negative number both come out as 0, which means
  // unnumbered in the comparison below.
  const auto numberOf = [&](int i) { return std::max(0, numbers.value(names.at(i), 0)); };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const int na = numberOf(a);
    const int nb = numberOf(b);
    // Numbered printers form a group ahead of the unnumbered ones. Inside it the lower number
    // wins, and two printers with the same number fall through to the comparison by name.
    if ((na > 0) != (nb > 0)) return na > 0;
    if (na > 0 && na != nb) return na < nb;
    return QString::localeAwareCompare(names.at(a), names.at(b)) < 0;
  });
  return order;
}

// The one place where the separate pieces of a snapshot are joined. Each name gives one option,
// virtual and switched-off printers included; leaving some out is up to the callers.
QVector<PrinterOption> PrinterRegistry::optionsFrom(const Snapshot& s) {
  QVector<PrinterOption> options;
  options.reserve(s.names.size());
  for (const int i : displayOrder(s.names, s.numbers)) {
    PrinterOption o;
    o.name = s.names.at(i);
    // The reasons may be fewer than the names. A printer without an entry gets an empty reason and
    // therefore counts as ready.
    o.reason = i < s.reasons.size() ? s.reasons.at(i) : QString();
    o.ready = o.reason.isEmpty();
    const auto facts = s.facts.constFind(o.name);
    const bool haveFacts = facts != s.facts.cend();
    // The name is tested as well as the facts because facts may come later than the list. Until
    // then a PDF writer can be recognised by its name alone.
    o.isVirtual = isVirtualPrinter(o.name) || (haveFacts && facts->isVirtual);
    // Unknown colour counts as no colour here, so a colour job is not matched to a printer on a
    // guess.
    o.colour = haveFacts && facts->colour;
    o.key = s.keys.value(o.name);
    options.append(o);
  }
  // Comes after the loop because the switched-off set holds keys, and the options carry theirs
  // only from that point on. A printer without a key has an empty string there.
  markSwitchedOff(options, s.switchedOff);
  return options;
}

// Starts from the preferred name, or else from a physical printer chosen by way of the Windows
// default, and leaves that choice only when the owner has switched the printer off. An empty
// result means there is nothing to print on.
QString PrinterRegistry::targetOf(const Snapshot& s) {
  // A preferred name is used as it is, listed or not.
  const QString candidate = s.preferred.isEmpty() ? pickPhysicalPrinter(s.windowsDefault, s.names) : s.preferred;
  // With nothing switched off the candidate cannot be rejected, so the options need not be built.
  if (candidate.isEmpty() || s.switchedOff.isEmpty()) return candidate;
  const QVector<PrinterOption> options = optionsFrom(s);
  const PrinterOption* own = printerRegistryFirstNamed(options, candidate);
  // A candidate missing from the list cannot be marked switched off, so it stays the target.
  if (!own || !own->switchedOff) return candidate;
  // The options are in display order, so the outlet's own numbering decides the replacement. With
  // HP switched off and Canon numbered 1, Canon is taken before Epson.
  for (const PrinterOption& option : options) {
    if (isSelectablePrinter(option)) return option.name;
  }
  return QString();
}

bool PrinterRegistry::everySwitchedOff(const Snapshot& s) {
  // An empty set answers false even when there are no printers at all, so an outlet without
  // printers is not taken for one that its owner has closed.
  if (s.switchedOff.isEmpty()) return false;
  return everyPrinterSwitchedOff(optionsFrom(s));
}

// Builds one row for each selectable printer in display order. The duplex callback is asked once
// per row; the members that call this pass a copy of the state, so the mutex is not held while the
// callback runs.
QJsonArray PrinterRegistry::listJson(const Snapshot& s, const DuplexAnswer& duplex) {
  const QString target = targetOf(s);
  QJsonArray out;
  for (const PrinterOption& option : optionsFrom(s)) {
    if (!isSelectablePrinter(option)) continue;
    QJsonObject row;
    row.insert(QStringLiteral("name"), option.name);
    // When the target is empty or is a preferred name that is not listed, no row is marked as
    // default.
    row.insert(QStringLiteral("isDefault"), !target.isEmpty() && target == option.name);
    row.insert(QStringLiteral("ready"), option.ready);
    if (!option.ready) row.insert(QStringLiteral("reason"), option.reason);
    const int number = s.numbers.value(option.name, 0);
    // An unnumbered printer has no displayNumber at all instead of a 0, so the reader has to test
    // for the field.
    if (number > 0) row.insert(QStringLiteral("displayNumber"), number);
    // Unlike the options, a printer whose colour is not known yet is offered as colour.
    const auto facts = s.facts.constFind(option.name);
    row.insert(QStringLiteral("colorSupported"), facts == s.facts.cend() || facts->colour);
    // An empty callback is allowed and answers false for each printer; calling an empty
    // std::function would throw.
    row.insert(QStringLiteral("duplexSupported"), duplex ? duplex(option.name) : false);
    row.insert(QStringLiteral("supportsManualDuplex"), true);
    out.append(row);
  }
  return out;
}

QJsonObject PrinterRegistry::listResponseFrom(const Snapshot& s, const DuplexAnswer& duplex,
                                              const PrinterAvailabilityState& fresh) {
  QJsonArray printers = listJson(s, duplex);
  // Has to run before anyReady is worked out, because that value is read from the same rows. The
  // other way round, the message could contradict its own list.
  applyFreshReadiness(printers, fresh);
  QJsonObject m;
  m.insert(QStringLiteral("type"), QStringLiteral("PRINTER_LIST_RESPONSE"));
  m.insert(QStringLiteral("printers"), printers);
  m.insert(QStringLiteral("anyReady"), anyPrinterReady(printers));
  // The field is present only when it is true. listResponse relies on this and looks for the
  // field, not for its value.
  if (everySwitchedOff(s)) m.insert(QStringLiteral("switchedOff"), true);
  return m;
}

// Keeps the display order, which matters further on: reportedPrintersJson takes at most 16 entries
// in the given order, so a printer late in this order is the first to be left out.
QVector<ReportedPrinter> PrinterRegistry::reportedFrom(const Snapshot& s) {
  QVector<ReportedPrinter> out;
  for (const PrinterOption& option : optionsFrom(s)) {
    // The service knows a printer only by its key, so one without a key cannot be reported. It
    // appears once its port has been read and the salt is set.
    if (option.isVirtual || !isAcceptablePrinterName(option.name) || option.key.isEmpty()) continue;
    // Switched-off printers too, so that the owner can switch them back on.
    ReportedPrinter p;
    p.key = option.key;
    p.name = reportedPrinterName(option.name);
    p.ready = option.ready;
    out.append(p);
  }
  return out;
}

// A printer that gets no key is missing from the result instead of having an empty entry. Looking
// it up with value() then gives an empty string, which reportedFrom treats as not reportable.
QMap<QString, QString> PrinterRegistry::keysFor(const QMap<QString, PrinterFacts>& facts, const QString& salt) {
  QMap<QString, QString> keys;
  // A key made without the salt would change once the salt arrives.
  if (salt.isEmpty()) return keys;
  for (auto it = facts.cbegin(); it != facts.cend(); ++it) {
    // A port never read gives no key, not a guessed local one.
    if (!it->portRead) continue;
    keys.insert(it.key(), printerKey(identityOf(*it, salt, it.key())));
  }
  return keys;
}

PrinterRegistry::Snapshot PrinterRegistry::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The values are matched to the fields of Snapshot by position. Neighbours such as names_ and
  // reasons_ are both string lists, so swapping them would still compile. Copying is cheap because
  // Qt containers share their data until one side changes it.
  return Snapshot{names_, reasons_, windowsDefault_, preferred_, facts_, numbers_, keys_, switchedOff_};
}

QVector<PrinterOption> PrinterRegistry::options() const { return optionsFrom(snapshot()); }

QString PrinterRegistry::target() const { return targetOf(snapshot()); }

// Answers as if name were the preferred printer, by changing only its own copy of the state. An
// empty name leaves the stored preference in force, and a switched-off name gives way just as in
// targetOf.
QString PrinterRegistry::targetPreferring(const QString& name) const {
  Snapshot s = snapshot();
  if (!name.isEmpty()) s.preferred = name;
  return targetOf(s);
}

bool PrinterRegistry::everySwitchedOff() const { return everySwitchedOff(snapshot()); }

// A name that is not in the list answers false, the same as a listed printer that is switched on.
bool PrinterRegistry::isSwitchedOff(const QString& name) const {
  const Snapshot s = snapshot();
  if (s.switchedOff.isEmpty()) return false;
  const QVector<PrinterOption> options = optionsFrom(s);
  const PrinterOption* own = printerRegistryFirstNamed(options, name);
  return own && own->switchedOff;
}

QVector<ReportedPrinter> PrinterRegistry::reported() const { return reportedFrom(snapshot()); }

// Returns the bare rows, which cannot say that the owner has switched everything off. The log line
// is therefore written without that remark.
QJsonArray PrinterRegistry::toJson(const DuplexAnswer& duplex) const {
  const QJsonArray printers = listJson(snapshot(), duplex);
  logAnswer(printers.size(), false);
  return printers;
}

QJsonObject PrinterRegistry::listResponse(const DuplexAnswer& duplex, const PrinterAvailabilityState& fresh) const {
  const QJsonObject m = listResponseFrom(snapshot(), duplex, fresh);
  // Both values for the log are read back from the finished message. Asking the registry again
  // would take a second snapshot, which might differ from what was answered.
  logAnswer(m.value(QStringLiteral("printers")).toArray().size(), m.contains(QStringLiteral("switchedOff")));
  return m;
}

// Takes over a complete set of facts: a printer missing from the new map loses its facts and its
// key. The map is passed by value because unread ports are filled in before it is stored. The
// preferred printer is replaced too, even by an empty name.
void PrinterRegistry::recordFacts(QMap<QString, PrinterFacts> facts, const QString& physicalTarget) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A refresh that could not read a port keeps the printer's key, so the
  // service never sees it as a new printer.
  for (auto it = facts.begin(); it != facts.end(); ++it) {
    if (it->portRead) continue;
    const auto old = facts_.constFind(it.key());
    // Only a port that was really read earlier is carried over. A printer first seen with an
    // unreadable port stays without one, and so without a key.
    if (old == facts_.cend() || !old->portRead) continue;
    it->port = old->port;
    it->portRead = true;
  }
  facts_ = std::move(facts);
  preferred_ = physicalTarget;
  // Done under the same lock as the new facts, so that a snapshot never pairs new facts with old
  // keys.
  keys_ = keysFor(facts_, keySalt_);
}

// Makes the keys for facts recorded earlier, so nothing has to be recorded again once the salt
// arrives. An empty salt clears all keys.
void PrinterRegistry::setKeySalt(const QString& salt) {
  std::lock_guard<std::mutex> lock(mutex_);
  keySalt_ = salt;
  keys_ = keysFor(facts_, keySalt_);
}

// Writes probe answers into the reason list and returns true when at least one printer went from
// not ready to ready. The list is first padded to the length of the names, since it may be
// shorter; padding alone does not count as a change.
bool PrinterRegistry::recordProbes(const QMap<QString, PrinterReadiness>& readings, bool* changed) {
  if (changed) *changed = false;
  bool cameBack = false;
  std::lock_guard<std::mutex> lock(mutex_);
  while (reasons_.size() < names_.size()) reasons_.append(QString());
  // QMap walks its keys in ascending order.
  for (auto it = readings.cbegin(); it != readings.cend(); ++it) {
    const int i = names_.indexOf(it.key());
    // A printer may have left the list while it was being probed. Its answer is dropped, since
    // there is no row to hold it.
    if (i < 0) continue;
    QString entry;
    // An empty entry means ready, so a printer that is not ready without giving a reason needs
    // some text here. Otherwise optionsFrom would show it as ready.
    if (!it->ready) entry = it->reason.isEmpty() ? QStringLiteral("That printer is not ready") : it->reason;
    // This refers to the stored entry itself, so both comparisons have to come before the entry is
    // overwritten.
    const QString& old = reasons_.at(i);
    if (!old.isEmpty() && entry.isEmpty()) cameBack = true;
    // Also set when only the wording differs: going from "Offline" to "Out of paper" is a change,
    // though the printer has not come back.
    if (changed && old != entry) *changed = true;
    reasons_[i] = entry;
  }
  return cameBack;
}

// Replaces the whole set and returns whether it differs from the one before. The order of the keys
// plays no part in the comparison.
bool PrinterRegistry::setSwitchedOff(const QSet<QString>& keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (keys == switchedOff_) return false;
  switchedOff_ = keys;
  return true;
}

// The two lists belong together by index, so they are replaced in one step under the lock. Facts,
// keys, numbers and the switched-off set stay as they are.
void PrinterRegistry::setPrinterList(const QStringList& names, const QStringList& reasons,
                                     const QString& windowsDefault) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_ = names;
  reasons_ = reasons;
  windowsDefault_ = windowsDefault;
}

void PrinterRegistry::setNumbers(const QMap<QString, int>& numbers) {
  std::lock_guard<std::mutex> lock(mutex_);
  numbers_ = numbers;
}

// Keeps a number unique by taking it from its present holder, whose name is returned. If Canon has
// 1 and Epson is given 1, Canon ends up unnumbered and "Canon" is returned. A number of 0 or less
// removes the printer's own number and returns an empty string.
QString PrinterRegistry::assignNumber(const QString& name, int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (number <= 0) {
    numbers_.remove(name);
    return QString();
  }
  QString previous;
  for (auto it = numbers_.begin(); it != numbers_.end();) {
    if (it.value() == number && it.key() != name) {
      previous = it.key();
      // Erasing makes the current iterator invalid, so the loop goes on from the one that erase
      // returns and steps forward only in the other branch.
      it = numbers_.erase(it);
    } else {
      ++it;
    }
  }
  numbers_.insert(name, number);
  return previous;
}

// Holds only until the next recordFacts, which sets the preferred printer again from its own
// argument.
void PrinterRegistry::setPreferred(const QString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  preferred_ = name;
}

// ---------------------------------------------------------------------------
// Self-test: the registry's rules and job-printer resolution, with made-up
// probes and the registry's state written directly; no printer is touched.

namespace {

// Shared by the checks below and reset at the start of each run, so that a second run does not add
// to the first.
int g_regFailures = 0;

void check(bool ok, const char* sentence) {
  if (ok) {
    Logger::log(Logger::INFO, QStringLiteral("[PrinterRegistrySelfTest] PASS %1").arg(QLatin1String(sentence)),
                __FILE__, __LINE__);
  } else {
    ++g_regFailures;
    Logger::log(Logger::ERROR, QStringLiteral("[PrinterRegistrySelfTest] FAILED: %1").arg(QLatin1String(sentence)),
                __FILE__, __LINE__);
  }
}

PrinterReadiness downPr(const QString& reason, bool jammed) {
  PrinterReadiness r;
  r.ready = false;
  r.reason = reason;
  r.jammed = jammed;
  return r;
}

PrinterReadiness readyPr() {
  PrinterReadiness r;
  r.ready = true;
  return r;
}

// A missing row comes back as an empty object, which lets the checks use isEmpty() to say that a
// printer is not offered.
QJsonObject rowNamed(const QJsonArray& array, const QString& name) {
  for (const QJsonValue& v : array) {
    const QJsonObject row = v.toObject();
    if (row.value(QStringLiteral("name")).toString() == name) return row;
  }
  return QJsonObject();
}

QStringList namesOf(const QJsonArray& array) {
  QStringList out;
  for (const QJsonValue& v : array) out.append(v.toObject().value(QStringLiteral("name")).toString());
  return out;
}

QStringList namesOf(const QVector<PrinterOption>& list) {
  QStringList out;
  for (const PrinterOption& o : list) out.append(o.name);
  return out;
}

QStringList namesOf(const QVector<ReportedPrinter>& list) {
  QStringList out;
  for (const ReportedPrinter& p : list) out.append(p.name);
  return out;
}

QStringList tokensOf(const std::deque<PendingPrint>& queue) {
  QStringList out;
  for (const PendingPrint& p : queue) out.append(p.record.token);
  return out;
}

const PrinterOption* optionOf(const QVector<PrinterOption>& list, const QString& name) { return printerRegistryFirstNamed(list, name); }

PendingPrint queuedJob(const QString& token, const QString& printer, bool colour) {
  PendingPrint p;
  p.record.token = token;
  p.record.printerName = printer;
  p.record.colorMode = colour ? QStringLiteral("Color") : QStringLiteral("Black & White");
  p.record.duplexMode = QStringLiteral("Single");
  p.record.selectedPagesStr = QStringLiteral("All");
  p.record.totalPages = 1;
  p.record.copies = 1;
  p.record.amount = 10.0;
  p.record.paidPaise = 2000;
  p.document = QByteArrayLiteral("%PDF-1.4 test");
  return p;
}

// The port counts as read, so a key can be made from it. Tests of an unread port clear the flag
// afterwards.
PrinterFacts factsOf(bool isVirtual, bool colour, const QString& port) {
  PrinterFacts f;
  f.isVirtual = isVirtual;
  f.colour = colour;
  f.port = port;
  f.portRead = true;
  return f;
}

}  // namespace

// Builds one fixed outlet and runs each rule against it or against an altered copy. The blocks
// share the probes and counters declared near the top, so a block that counts calls resets its
// counter first. Returns the number of failed checks.
int runPrinterRegistrySelfTest() {
  g_regFailures = 0;
  const QString pdf = QStringLiteral("Microsoft Print to PDF");
  const QString hp = QStringLiteral("HP LaserJet P1606dn");
  const QString epson = QStringLiteral("Epson L3150");
  const QString canon = QStringLiteral("Canon G2010");
  const QString xps = QStringLiteral("Microsoft XPS Document Writer");
  const QString fax = QStringLiteral("Fax");
  const QString brother = QStringLiteral("Brother HL-1110");
  const QString outOfPaper = QStringLiteral("Out of paper");
  const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
  const PrinterRegistry::DuplexAnswer noDuplex = [](const QString&) { return false; };

  QMap<QString, PrinterFacts> facts;
  facts.insert(pdf, factsOf(true, true, QStringLiteral("PORTPROMPT:")));
  facts.insert(hp, factsOf(false, false, QStringLiteral("IP_192.168.1.50")));
  facts.insert(epson, factsOf(false, true, QStringLiteral("USB001")));
  facts.insert(canon, factsOf(false, true, QStringLiteral("USB002")));

  PrinterRegistry::Snapshot base;
  // The reasons below follow this order, so the third entry makes Epson the only printer that is
  // down. The Windows default is the PDF writer while the preferred printer is HP, which keeps the
  // two apart in the checks.
  base.names = QStringList{pdf, hp, epson, canon};
  base.reasons = QStringList{QString(), QString(), outOfPaper, QString()};
  base.windowsDefault = pdf;
  base.preferred = hp;
  base.facts = facts;
  base.numbers.insert(canon, 1);

  // Probes.
  const PrinterProbe allReady = [](const QString&) { return readyPr(); };
  const auto outOfPaperFor = [&](const QString& down) {
    // The names are captured by value because the returned probe outlives this call and its
    // parameter. The jam probe below does the same for its name, but shares its counters by
    // reference.
    return PrinterProbe([down, outOfPaper](const QString& name) { return name == down ? downPr(outOfPaper, false) : readyPr(); });
  };
  int jamCalls = 0;
  QStringList jamAsked;
  const auto jamFor = [&](const QString& jammed) {
    return PrinterProbe([&, jammed](const QString& name) {
      ++jamCalls;
      jamAsked.append(name);
      return name == jammed ? downPr(QStringLiteral("Paper jam"), true) : readyPr();
    });
  };
  QStringList offlineAsked;
  const PrinterProbe allOffline = [&](const QString& name) {
    offlineAsked.append(name);
    return downPr(QStringLiteral("Offline"), false);
  };

  // Target.
  check(pickPhysicalPrinter(pdf, {pdf, hp, epson}) == hp,
        "target: a PDF writer as the Windows default is skipped for the first physical printer");
  check(pickPhysicalPrinter(epson, {pdf, hp, epson}) == epson, "target: a physical default is the target");
  check(pickPhysicalPrinter(QString(), {pdf, hp, epson}) == hp, "target: no default -> the first physical printer");
  check(pickPhysicalPrinter(pdf, {xps, fax}).isEmpty() && pickPhysicalPrinter(QString(), {pdf, fax}).isEmpty(),
        "target: only virtual printers -> no target at all, never the PDF writer");

  // The phone list.
  {
    const QJsonArray list = PrinterRegistry::listJson(base, noDuplex);
    check(list.size() == 3 && rowNamed(list, pdf).isEmpty() && !rowNamed(list, hp).isEmpty() &&
              !rowNamed(list, epson).isEmpty() && !rowNamed(list, canon).isEmpty(),
          "list: the PDF writer is not offered, every physical printer is");
    const QJsonObject e = rowNamed(list, epson);
    check(e.value(QStringLiteral("ready")) == QJsonValue(false) && e.value(QStringLiteral("reason")).toString() == outOfPaper,
          "list: an unready printer stays listed, with ready:false and its reason (TW-0017)");
    check(rowNamed(list, hp).value(QStringLiteral("isDefault")) == QJsonValue(true) &&
              rowNamed(list, canon).value(QStringLiteral("isDefault")) == QJsonValue(false) &&
              e.value(QStringLiteral("isDefault")) == QJsonValue(false),
          "list: isDefault marks the physical target, not the Windows default");
    check(namesOf(list) == QStringList({canon, epson, hp}) &&
              list.at(0).toObject().value(QStringLiteral("displayNumber")) == QJsonValue(1) &&
              !rowNamed(list, epson).contains(QStringLiteral("displayNumber")),
          "list: numbered printers first, in the outlet's numbering");
    check(rowNamed(list, canon).value(QStringLiteral("colorSupported")) == QJsonValue(true) &&
              e.value(QStringLiteral("colorSupported")) == QJsonValue(true) &&
              rowNamed(list, hp).value(QStringLiteral("colorSupported")) == QJsonValue(false),
          "list: colour follows each printer's own facts");
    // The state before the facts arrive: only names, reasons and the Windows default are there.
    // The PDF writer has to be caught by its name, and the target then falls on HP, the first
    // physical printer in the list.
    PrinterRegistry::Snapshot early = base;
    early.facts.clear();
    early.preferred.clear();
    const QJsonArray earlyList = PrinterRegistry::listJson(early, noDuplex);
    check(rowNamed(earlyList, pdf).isEmpty() && earlyList.size() == 3 && PrinterRegistry::targetOf(early) == hp &&
              rowNamed(earlyList, hp).value(QStringLiteral("isDefault")) == QJsonValue(true),
          "list: before the worker's facts land, a PDF writer is still not offered and the target still never falls on it");
  }

  // Options.
  const QVector<PrinterOption> L = PrinterRegistry::optionsFrom(base);
  {
    // The order is Canon by its number, then Epson, HP and the PDF writer by name. Later blocks
    // use these positions, for instance index 1 for Epson.
    check(namesOf(L) == QStringList({canon, epson, hp, pdf}) && L.at(3).isVirtual && !L.at(0).isVirtual &&
              !L.at(1).isVirtual && !L.at(2).isVirtual,
          "options: every printer, the PDF writer marked virtual");
    check(L.at(0).ready && !L.at(1).ready && L.at(1).reason == outOfPaper && L.at(2).ready && L.at(0).colour &&
              L.at(1).colour && !L.at(2).colour,
          "options: readiness and colour come from the registry");
    PrinterRegistry::Snapshot partial = base;
    partial.facts.remove(canon);
    const PrinterOption* c = optionOf(PrinterRegistry::optionsFrom(partial), canon);
    check(c && !c->colour, "options: unknown colour is not colour (fail closed)");
  }

  // Fresh resolution.
  {
    // Makes the stored reading out of date on purpose: Epson is ready in the list while the probe
    // reports a jam. The result must follow the probe.
    QVector<PrinterOption> epsonReady = L;
    epsonReady[1].ready = true;
    epsonReady[1].reason.clear();
    jamCalls = 0;
    jamAsked.clear();
    const FreshJobPrinter f = resolveJobPrinterFresh(epson, true, epsonReady, hp, jamFor(epson), nullptr);
    check(f.printer.verdict == PrinterVerdict::NotReady && f.printer.name == epson &&
              f.reading.reason == QLatin1String("Paper jam") && f.reading.jammed && !f.reading.ready,
          "fresh: a named printer that went down since the last probe is NotReady, with its own reason and the jam -- NOT Canon, NOT the target");
    check(jamCalls == 1 && jamAsked == QStringList({epson}), "fresh: only the named printer was asked");
  }
  {
    int calls = 0;
    const PrinterProbe counted = [&](const QString&) {
      ++calls;
      PrinterReadiness r = readyPr();
      // Marks the reading as coming from this probe, so the check can tell it from one put
      // together out of the list.
      r.reasonCode = QStringLiteral("probed");
      return r;
    };
    const FreshJobPrinter f = resolveJobPrinterFresh(canon, false, L, hp, counted, nullptr);
    check(f.printer.verdict == PrinterVerdict::Ok && f.printer.name == canon && calls == 1 && f.reading.ready &&
              f.reading.reasonCode == QLatin1String("probed"),
          "fresh: a named ready printer is confirmed by a probe and is the one printed on");
  }
  {
    jamCalls = 0;
    const FreshJobPrinter f = resolveJobPrinterFresh(brother, false, L, hp, jamFor(brother), nullptr);
    check(f.printer.verdict == PrinterVerdict::Unknown && f.printer.name == brother && jamCalls == 0,
          "fresh: a printer the outlet does not have is Unknown -- never the target, never Auto");
    const FreshJobPrinter p = resolveJobPrinterFresh(pdf, false, L, hp, allReady, nullptr);
    check(p.printer.verdict == PrinterVerdict::Unknown && !p.reading.ready,
          "fresh: a job naming the PDF writer is Unknown, so it is refused, not written to disk");
  }
  {
    // The opposite case: the list still has Epson out of paper, but the probe finds it ready.
    const FreshJobPrinter f = resolveJobPrinterFresh(epson, false, L, hp, allReady, nullptr);
    check(f.printer.verdict == PrinterVerdict::Ok && f.printer.name == epson && f.reading.ready,
          "fresh: a named printer the registry thought down is asked again, and prints when it is back");
  }
  {
    // HP is down, so the job goes to the first ready printer in display order, which is Canon. The
    // colour job below must also go to Canon, although HP is ready, because HP has no colour.
    const FreshJobPrinter f = resolveJobPrinterFresh(QString(), false, L, hp, outOfPaperFor(hp), nullptr);
    check(f.printer.verdict == PrinterVerdict::Ok && f.printer.name == canon && f.reading.ready,
          "fresh Auto: the target is down -> the first other printer that is ready NOW");
    const FreshJobPrinter c = resolveJobPrinterFresh(QString(), true, L, hp, allReady, nullptr);
    check(c.printer.verdict == PrinterVerdict::Ok && c.printer.name == canon,
          "fresh Auto colour: a colour printer, never the mono target");
    offlineAsked.clear();
    // With no printer ready, each of the three physical ones must have been asked exactly once.
    // The count for each name shows that the target is not asked a second time as one of the
    // others.
    const FreshJobPrinter n = resolveJobPrinterFresh(QString(), false, L, hp, allOffline, nullptr);
    check(n.printer.verdict == PrinterVerdict::NotReady && offlineAsked.size() == 3 && offlineAsked.count(canon) == 1 &&
              offlineAsked.count(epson) == 1 && offlineAsked.count(hp) == 1 && !offlineAsked.contains(pdf),
          "fresh Auto: nothing ready -> NotReady after asking each physical printer once, never the PDF writer");
  }

  // Held-job eviction.
  {
    PrintQueueState q;
    q.jobs.push_back(queuedJob(QStringLiteral("#TRK-HEAD"), epson, false));
    q.jobs.push_back(queuedJob(QStringLiteral("#TRK-NEXT"), canon, false));
    q.jobs.push_back(queuedJob(QStringLiteral("#TRK-AUTO"), QString(), true));
    q.jobs.push_back(queuedJob(QStringLiteral("#TRK-EPS2"), epson, false));
    const qint64 t = 1789000000000;
    // Time is passed in as a number, so no waiting is needed: the head is held since t and judged
    // at t + 600001 ms.
    q.heldSinceMs = t;
    q.holdReason = outOfPaper;
    q.lastClearAttemptMs = t + 600000;
    const PrintQueueDecision d = decidePrintQueue(q, downPr(outOfPaper, false), t + 600001, nullptr);
    // The verdict alone removes nothing; all four jobs are still queued. Which of them go is
    // decided in the next step.
    check(d.verdict == PrintQueueVerdict::FailHeld && q.jobs.size() == 4,
          "evict: the head held past the bound on its own down printer -> FailHeld");

    // Judges the other jobs by the list, without probing. Epson is down there, so its second job
    // goes as well, while the colour job without a named printer can be done by Canon.
    const auto keeps = [&](const PrintJobRecord& r) {
      return resolveJobPrinter(r.printerName, r.colorMode == QLatin1String("Color"), L, hp).verdict == PrinterVerdict::Ok;
    };
    const std::vector<bool> plan = planHeldEviction(q.jobs, keeps);
    check(plan == std::vector<bool>({true, false, false, true}),
          "evict: the head and the other job for the down printer go; the Canon job and the Auto job (Canon can do colour) stay");
    std::deque<PendingPrint> pending = std::move(q.jobs);
    // Splits the queue by the plan: the kept jobs are returned and the ones to be evicted stay in
    // pending. The plan matches jobs by position, so the queue must not be reordered between the
    // two calls.
    std::deque<PendingPrint> kept = takeKeptJobs(pending, plan);
    check(tokensOf(pending) == QStringList({QStringLiteral("#TRK-HEAD"), QStringLiteral("#TRK-EPS2")}) &&
              tokensOf(kept) == QStringList({QStringLiteral("#TRK-NEXT"), QStringLiteral("#TRK-AUTO")}),
          "evict: both lists keep their order");
    const PendingPrint& head = pending.front();
    check(decideRefund(PrintOutcome::printer_unavailable, 0, head.record.paidPaise > 0) == RefundAction::auto_refund &&
              !head.record.printStarted,
          "evict: the paid head, never sent, is refunded printer_unavailable with 0 pages");
    PrintQueueState kq;
    kq.jobs = std::move(kept);
    PendingPrint next;
    const PrintQueueDecision s = decidePrintQueue(kq, readyPr(), t + 600002, &next);
    check(s.verdict == PrintQueueVerdict::Start && next.record.token == QLatin1String("#TRK-NEXT") &&
              next.record.printerName == canon &&
              resolveJobPrinter(next.record.printerName, false, L, hp).name == canon,
          "evict: the next job starts at once, on its own printer (Canon)");
    std::deque<PendingPrint> all;
    all.push_back(queuedJob(QStringLiteral("#TRK-HEAD"), epson, false));
    all.push_back(queuedJob(QStringLiteral("#TRK-NEXT"), canon, false));
    all.push_back(queuedJob(QStringLiteral("#TRK-AUTO"), QString(), true));
    // An empty callback stands for having no way to judge, and then even the Canon job is marked
    // to go.
    check(planHeldEviction(all, {}) == std::vector<bool>({true, true, true}),
          "evict: with no way to judge the others, the old rule (all go) is kept");
  }

  // Probe sweep.
  {
    // The three callbacks write into one list, so the order in which they ran can be checked
    // afterwards. The time stamp 42 shows that the target's reading is passed on unchanged.
    QStringList events;
    PrinterAvailabilityState handed;
    const PrinterAvailabilityState answer = probeTargetThenOthers(
        [&] {
          events.append(QStringLiteral("target"));
          PrinterAvailabilityState s;
          s.known = true;
          s.ready = true;
          s.printerName = hp;
          s.checkedAtMs = 42;
          return s;
        },
        [&](const PrinterAvailabilityState& s) {
          events.append(QStringLiteral("answer"));
          handed = s;
        },
        [&](const QString& target) {
          for (const QString& name : otherPrintersToSweep(L, target)) events.append(QStringLiteral("sweep:") + name);
        });
    check(events.size() >= 2 && events.at(0) == QLatin1String("target") && events.at(1) == QLatin1String("answer"),
          "probe: the target's answer is handed on BEFORE the other printers are swept");
    check(handed.known && handed.ready && handed.printerName == hp && handed.checkedAtMs == 42 &&
              answer.checkedAtMs == 42,
          "probe: the answer is the target's own reading, stamped when it answered");
    check(events.mid(2) == QStringList({QStringLiteral("sweep:") + canon, QStringLiteral("sweep:") + epson}),
          "probe: the sweep skips the target (never overwrites its reading) and the PDF writer");
  }

  // Judging on the GUI thread with the readings in hand.
  {
    int calls = 0;
    const PrinterProbe counted = [&](const QString&) {
      ++calls;
      return readyPr();
    };
    // These readings take the place of probes, which the call counter staying at 0 confirms. They
    // are made anew for the second case, because the function receives a pointer through which it
    // could change them.
    PrinterReadings inHand = readingsInHand(L);
    const FreshJobPrinter f = resolveJobPrinterFresh(epson, false, L, hp, counted, &inHand);
    check(f.printer.verdict == PrinterVerdict::NotReady && calls == 0,
          "evict on the GUI thread: with the readings in hand, a down printer is judged without a probe");
    inHand = readingsInHand(L);
    const FreshJobPrinter a = resolveJobPrinterFresh(QString(), false, L, hp, counted, &inHand);
    check(a.printer.verdict == PrinterVerdict::Ok && a.printer.name == hp && calls == 0,
          "...and an Auto job too: no printer is asked");
  }

  // A job whose printer is gone.
  check(pagesOutWhenPrinterMissing(false) == 0 &&
            decideRefund(PrintOutcome::printer_unavailable, pagesOutWhenPrinterMissing(false), true) ==
                RefundAction::auto_refund,
        "printer gone, first print: 0 pages, refunded by itself");
  // The value -1 stands for an unknown number of pages. A reprint after a jam may already have put
  // out some, so the outcome is a question to the shop, while a first print with 0 pages is
  // refunded.
  check(pagesOutWhenPrinterMissing(true) == -1 &&
            decideRefund(PrintOutcome::printer_unavailable, pagesOutWhenPrinterMissing(true), true) ==
                RefundAction::ask_shop,
        "printer gone, jam reprint: pages unknown, so the outlet decides -- never an automatic refund");
  {
    const JobPrinter odd = resolveJobPrinter(QStringLiteral("<script>Brother</script>"), false, L, hp);
    const JobPrinter listed = resolveJobPrinter(canon, false, L, hp);
    check(odd.verdict == PrinterVerdict::Unknown && printerNameForLog(odd) == QLatin1String("(not at this shop)") &&
              printerNameForLog(listed) == canon,
          "logs: a name the outlet does not have is never logged; a listed printer is");
  }

  // Probe answers in the registry.
  {
    PrinterRegistry r;
    // One reason for two names, so the padding in recordProbes is used. Canon goes from "Offline"
    // to ready, Epson is down without a reason and gets the stock sentence, and Brother is not in
    // the list and must be ignored.
    r.setPrinterList({canon, epson}, {QStringLiteral("Offline")}, canon);
    QMap<QString, PrinterReadiness> readings;
    readings.insert(canon, readyPr());
    readings.insert(epson, downPr(QString(), false));
    readings.insert(brother, downPr(QStringLiteral("Offline"), false));
    bool changed = false;
    const bool back = r.recordProbes(readings, &changed);
    const PrinterRegistry::Snapshot s = r.snapshot();
    check(back && changed && s.reasons == QStringList({QString(), QStringLiteral("That printer is not ready")}) &&
              s.names.size() == 2,
          "recordProbes: fresh answers update their own rows; a printer that came back is said");
    // Set to true beforehand to show that the call itself resets it when nothing has changed.
    changed = true;
    const bool again = r.recordProbes(readings, &changed);
    check(!again && !changed && r.snapshot().reasons == s.reasons, "recordProbes: the same answers again change nothing");
  }

  // Keys.
  {
    check(PrinterRegistry::keysFor(facts, QString()).isEmpty(),
          "keys: no salt yet -> no keys (never one that changes once the salt arrives)");
    const QMap<QString, QString> keys = PrinterRegistry::keysFor(facts, salt);
    // HP keys on its host alone, so the key does not depend on the queue's name. The two USB
    // queues have no network host; their names go into the identity and keep their keys apart.
    check(keys.value(hp) == printerKey(QStringLiteral("net:192.168.1.50")) &&
              keys.value(epson) == printerKey(QStringLiteral("local:") + salt + QLatin1Char(':') + epson) &&
              !keys.value(canon).isEmpty() && keys.value(canon) != keys.value(epson),
          "keys: a TCP/IP port keys on its host; a USB queue on this installation's salt and its name");
    QMap<QString, PrinterFacts> unread = facts;
    unread[epson].portRead = false;
    check(!PrinterRegistry::keysFor(unread, salt).contains(epson),
          "keys: a printer whose port was never read has no key, not a guessed 'local' one");
    PrinterRegistry r;
    r.setKeySalt(salt);
    r.recordFacts(facts, hp);
    const QString before = r.snapshot().keys.value(epson);
    QMap<QString, PrinterFacts> refresh = facts;
    // The same printer with its port cleared and marked unread, as after a refresh that failed.
    // The old port USB001 must be carried over, or the key would disappear.
    refresh[epson].port.clear();
    refresh[epson].portRead = false;
    r.recordFacts(refresh, hp);
    const PrinterRegistry::Snapshot s = r.snapshot();
    check(!before.isEmpty() && s.keys.value(epson) == before && s.facts.value(epson).port == QLatin1String("USB001"),
          "keys: a refresh that could not read a port keeps the printer's key (no new printer, billed)");
  }

  // The owner's switch.
  {
    PrinterRegistry r;
    r.setPrinterList(base.names, base.reasons, base.windowsDefault);
    r.setNumbers(base.numbers);
    r.setKeySalt(salt);
    r.recordFacts(facts, hp);
    const QMap<QString, QString> keys = r.snapshot().keys;
    const PrinterAvailabilityState unknown;

    check(r.target() == hp, "switch: nothing switched off -> the target is the physical target");
    r.setSwitchedOff({keys.value(hp)});
    // The options are kept in a variable because the pointer taken from them on the next line must
    // stay valid for the check.
    const QVector<PrinterOption> off = r.options();
    const PrinterOption* h = optionOf(off, hp);
    check(h && h->switchedOff && !isSelectablePrinter(*h) && !optionOf(off, canon)->switchedOff &&
              !optionOf(off, epson)->switchedOff,
          "switch: optionsFrom marks the owner's switched-off printer, which is then not selectable");
    check(r.target() == canon,
          "switch: a switched-off target gives way to the first selectable printer in display order (Canon, the outlet's printer 1)");
    const QJsonObject m = r.listResponse(noDuplex, unknown);
    const QJsonArray printers = m.value(QStringLiteral("printers")).toArray();
    check(namesOf(printers) == QStringList({canon, epson}) &&
              rowNamed(printers, canon).value(QStringLiteral("isDefault")) == QJsonValue(true),
          "switch: PRINTER_LIST_RESPONSE omits the switched-off printer and marks the new target default");
    check(!r.everySwitchedOff() && !m.contains(QStringLiteral("switchedOff")),
          "switch: one printer of several switched off is not the outlet closed");
    check(!otherPrintersToSweep(off, r.target()).contains(hp), "switch: the sweep no longer probes a switched-off printer");
    int calls = 0;
    const PrinterProbe counted = [&](const QString&) {
      ++calls;
      return readyPr();
    };
    // The options already carry the switch, so the job is turned down from the list alone and the
    // probe counter stays at 0.
    const FreshJobPrinter named = resolveJobPrinterFresh(hp, false, off, r.target(), counted, nullptr);
    check(named.printer.verdict == PrinterVerdict::Unknown && calls == 0,
          "switch: a job naming a switched-off printer is refused as Unknown, without a probe");
    const FreshJobPrinter autoJob = resolveJobPrinterFresh(QString(), false, off, r.target(), allReady, nullptr);
    check(autoJob.printer.verdict == PrinterVerdict::Ok && autoJob.printer.name != hp,
          "switch: Auto never lands on a switched-off printer");
    const QVector<ReportedPrinter> rep = r.reported();
    check(namesOf(rep) == QStringList({canon, epson, hp}) && rep.at(0).key == keys.value(canon) &&
              rep.at(1).key == keys.value(epson) && rep.at(2).key == keys.value(hp),
          "report: every physical printer with a key, switched-off ones INCLUDED, the PDF writer never, in display order");
    check(rep.size() == 3 && rep.at(0).ready && !rep.at(1).ready && rep.at(2).ready,
          "report: each printer's own readiness (Epson, out of paper, is not ready)");

    // The PDF writer also has a key, but it is not in this set. The outlet still counts as fully
    // switched off, so virtual printers have no say in that answer.
    r.setSwitchedOff({keys.value(hp), keys.value(epson), keys.value(canon)});
    check(r.target().isEmpty() && r.everySwitchedOff(),
          "switch: every physical printer switched off -> no target at all, never the PDF writer");
    const QJsonObject closed = r.listResponse(noDuplex, unknown);
    check(closed.value(QStringLiteral("printers")).toArray().isEmpty() &&
              closed.value(QStringLiteral("anyReady")) == QJsonValue(false) &&
              closed.value(QStringLiteral("switchedOff")) == QJsonValue(true),
          "switch: every printer switched off -> an empty list, anyReady false and switchedOff:true");
    check(namesOf(r.reported()) == QStringList({canon, epson, hp}),
          "report: a fully switched-off outlet still reports its printers, so the owner can switch one on");
    // An empty set lifts the switch for all printers at once, and the three physical ones are
    // listed again.
    r.setSwitchedOff({});
    const QJsonObject open = r.listResponse(noDuplex, unknown);
    check(!open.contains(QStringLiteral("switchedOff")) && open.value(QStringLiteral("printers")).toArray().size() == 3,
          "switch: no switch, no switchedOff key in the list (the message is as before TW-0085)");
    const QSet<QString> set{keys.value(epson)};
    // The set was empty before, so the first call reports a change. The second passes the same
    // keys and must report none.
    const bool first = r.setSwitchedOff(set);
    const bool second = r.setSwitchedOff(set);
    check(first && !second && r.isSwitchedOff(epson) && !r.isSwitchedOff(canon),
          "switch: the registry takes the owner's set, says when it changed, and answers by name");
  }

  return g_regFailures;
}
