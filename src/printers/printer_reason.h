#pragma once
// Printer readiness and the closed vocabulary the node says "not ready" in:
// one sentence from a fixed list (shown on the phone, sent to the service) and
// one of twelve codes (what the service acts on). Pure rules; the spooler
// produces the readings.
#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

// A sentence and its code, both static text.
struct PrinterReasonText {
  const char* code;
  const char* sentence;
};

// One reading of a printer. reason and reasonCode are set together, by
// setReadinessReason; jammed is the producer's own reading of the status.
struct PrinterReadiness {
  bool ready = false;
  QString reason;
  bool jammed = false;
  QString reasonCode;
};

// The twelve codes, in their fixed order. "other" is never produced by a
// table; a report whose reading has no code of the set says "other".
extern const char* const kPrinterReasonCodes[12];

// Exact comparison: case and underscores matter.
bool isPrinterReasonCode(const QString& code);

// ready false, reason and reasonCode from why (Latin-1); jammed is left as it is.
void setReadinessReason(PrinterReadiness& reading, const PrinterReasonText& why);

// The not-ready reasons the spooler code names.
namespace WinPrinterReason {
inline constexpr PrinterReasonText kNoPrinter{"not_connected", "No printer is set up on this PC"};
inline constexpr PrinterReasonText kNotConnected{"not_connected", "Printer is not connected"};
inline constexpr PrinterReasonText kNotResponding{"offline", "Printer is not responding"};
inline constexpr PrinterReasonText kUsbAbsent{
    "not_connected",
    "Printer is not connected: nothing is answering on its USB port. Check the cable and that the printer is switched on"};
inline constexpr PrinterReasonText kUndelivered{"not_connected",
                                                "Printer did not receive the last job; waiting for it to reconnect"};
inline constexpr PrinterReasonText kWorkOffline{"work_offline", "Printer is set to work offline"};
inline constexpr PrinterReasonText kOffline{"offline", "Printer is offline"};
inline constexpr PrinterReasonText kNotAvailable{"offline", "Printer is not available"};
inline constexpr PrinterReasonText kError{"error", "Printer reports an error"};
inline constexpr PrinterReasonText kPaperJam{"paper_jam", "Paper jam"};
inline constexpr PrinterReasonText kPaperOut{"paper_out", "Out of paper"};
inline constexpr PrinterReasonText kTonerOut{"toner_out", "Out of toner"};
inline constexpr PrinterReasonText kDoorOpen{"door_open", "Printer door is open"};
inline constexpr PrinterReasonText kNeedsAttention{"needs_attention", "Printer needs attention"};
inline constexpr PrinterReasonText kOutOfMemory{"error", "Printer is out of memory"};
}  // namespace WinPrinterReason

// The reasons end without a full stop; where one leads into more words it
// becomes a sentence: trimmed, with a full stop unless it ends in ".", "!" or "?".
QString reasonAsSentence(QString reason);

// No probe has answered yet.
PrinterReasonText checkingPrinterReason();
// The owner has switched off every printer the node can reach.
PrinterReasonText switchedOffPrinterReason();

// The fifteen reasons above in their order, then checking, then switched_off.
std::vector<PrinterReasonText> windowsPrinterReasons();
// The sixteen sentences CUPS readings are worded in.
std::vector<PrinterReasonText> cupsPrinterReasons();

// The CUPS wording of a reason, where CUPS has a sentence for the same
// situation (a row of cupsPrinterReasons()); any other reason as it is.
PrinterReasonText cupsReasonFor(const PrinterReasonText& why);

// Holds a build's table ("windows" or "pi") against the compiled-in fixture
// ":/fixtures/printer_reasons.json"; logs every check and returns the failures.
int runPrinterReasonFixtureSelfTest(const char* build, const std::vector<PrinterReasonText>& table);

// The same check over given fixture bytes; no value stands for a fixture that
// is not there.
int checkPrinterReasonFixture(const std::optional<QByteArray>& fixture, const char* build,
                              const std::vector<PrinterReasonText>& table);
