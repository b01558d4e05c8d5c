#pragma once
// The node's one store of what it knows about the PC's printers: the queue
// names, their not-ready reasons, the default, the facts read for each, the
// outlet's numbering, each printer's key and the owner's switched-off keys.
// Readers take a Snapshot (reference-counted copies of Qt's shared containers)
// and run the rules on it without the lock; the mutex is a leaf lock, held only
// to copy the state or apply one update, never while a rule or a callback runs.
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <mutex>

#include "printers/printer_availability.h"
#include "printers/printer_choice.h"
#include "printers/printer_identity.h"
#include "printers/printer_reason.h"

// What the facts worker learned about one printer.
struct PrinterFacts {
  bool isVirtual = false;  // produces no paper
  bool colour = false;
  QString port;            // the queue's port: on Linux its CUPS device URI
  bool portRead = false;   // port was read; when false it means nothing
};

class PrinterRegistry {
 public:
  struct Snapshot {
    QStringList names;       // in the order the spooler enumerated them
    QStringList reasons;     // parallel to names; empty or missing = ready
    QString windowsDefault;  // the default printer, else the first listed; empty for no list
    QString preferred;       // the physical target of the last facts refresh
    QMap<QString, PrinterFacts> facts;  // only printers whose facts were read
    QMap<QString, int> numbers;         // the outlet's numbers; 0 or less = none
    QMap<QString, QString> keys;        // name -> key, from facts and the salt
    QSet<QString> switchedOff;          // keys the owner switched off
  };
  // Whether a printer prints both sides itself; may be empty.
  using DuplexAnswer = std::function<bool(const QString&)>;

  // Rules over a snapshot; they take no lock.

  // Indices of names in display order: numbered printers first by number, then
  // the others; ties by locale-aware name order; stable.
  static QList<int> displayOrder(const QStringList& names, const QMap<QString, int>& numbers);
  // One option per listed name (virtual and repeated ones too), in display
  // order, the owner's switch applied. Unknown colour is not colour.
  static QVector<PrinterOption> optionsFrom(const Snapshot& s);
  // The printer a job that names none goes to; a switched-off target gives way
  // to the first selectable printer; empty when there is none.
  static QString targetOf(const Snapshot& s);
  // Every physical printer is switched off (never while the set is empty).
  static bool everySwitchedOff(const Snapshot& s);
  // The "printers" array of "PRINTER_LIST_RESPONSE": the selectable printers.
  static QJsonArray listJson(const Snapshot& s, const DuplexAnswer& duplex);
  // The whole "PRINTER_LIST_RESPONSE", patched by the target's fresh reading.
  static QJsonObject listResponseFrom(const Snapshot& s, const DuplexAnswer& duplex,
                                      const PrinterAvailabilityState& fresh);
  // The physical printers with a key, switched-off ones included.
  static QVector<ReportedPrinter> reportedFrom(const Snapshot& s);
  // Name -> key for every printer whose port was read; nothing without a salt.
  // A port holding "://" is a device URI and keys on the device behind it.
  static QMap<QString, QString> keysFor(const QMap<QString, PrinterFacts>& facts, const QString& salt);

  Snapshot snapshot() const;
  QVector<PrinterOption> options() const;
  QString target() const;
  // The target as if name (when not empty) were the preferred one.
  QString targetPreferring(const QString& name) const;
  bool everySwitchedOff() const;
  bool isSwitchedOff(const QString& name) const;
  QVector<ReportedPrinter> reported() const;
  QJsonArray toJson(const DuplexAnswer& duplex) const;
  QJsonObject listResponse(const DuplexAnswer& duplex, const PrinterAvailabilityState& fresh) const;

  // Facts of every listed printer and the physical target of that list. A
  // printer whose port could not be read this time keeps its earlier port (and
  // so its key).
  void recordFacts(QMap<QString, PrinterFacts> facts, const QString& physicalTarget);
  void setKeySalt(const QString& salt);
  // Stores fresh readings in the reasons of listed printers (unlisted names are
  // dropped); true when a printer came back. changed, when given, says whether
  // any entry changed.
  bool recordProbes(const QMap<QString, PrinterReadiness>& readings, bool* changed);
  // True when the set differs from the one held.
  bool setSwitchedOff(const QSet<QString>& keys);

  // The owner's fields. The three list fields change together.
  void setPrinterList(const QStringList& names, const QStringList& reasons, const QString& windowsDefault);
  void setNumbers(const QMap<QString, int>& numbers);
  // Gives number (above 0) to the printer, taking it from any other holder,
  // whose name is returned (empty when none); 0 or less removes the printer's number.
  QString assignNumber(const QString& name, int number);
  // The name the last target probe measured.
  void setPreferred(const QString& name);

 private:
  mutable std::mutex mutex_;
  QStringList names_;
  QStringList reasons_;
  QString windowsDefault_;
  QString preferred_;
  QMap<QString, PrinterFacts> facts_;
  QMap<QString, int> numbers_;
  QString keySalt_;
  QMap<QString, QString> keys_;
  QSet<QString> switchedOff_;
};

// Checks the registry's rules and those of job-printer resolution; logs one
// line per rule and returns the failures.
int runPrinterRegistrySelfTest();
