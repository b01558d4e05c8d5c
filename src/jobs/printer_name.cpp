/*
 * Decides whether a printer name is usable and rewrites one that is not. Both public functions
 * walk the text with the same code point reader and the same refusal test, so a name that passes
 * the check goes through the rewrite unchanged apart from trimming.
 */
#include "jobs/printer_name.h"

#include <QChar>

namespace {

constexpr int kMaxNameUnits = 256;
constexpr uint kReplacement = 0xFFFD;

// Reads the code point at i and advances i; an unpaired surrogate reads as U+FFFD.
uint nextCodePoint(const QString& s, int& i) {
  const QChar c = s.at(i++);
  // i already points past c here, so the size test covers a high surrogate at the very end.
  if (c.isHighSurrogate() && i < s.size() && s.at(i).isLowSurrogate()) {
    return QChar::surrogateToUcs4(c, s.at(i++));
  }
  if (c.isSurrogate()) return kReplacement;
  return c.unicode();
}

bool isRefusedCodePoint(uint cp) {
  if (cp == kReplacement) return true;
  switch (QChar::category(cp)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isAcceptablePrinterName(const QString& name) {
  if (name.isEmpty() || name.size() > kMaxNameUnits) return false;
  if (name.trimmed() != name) return false;
  for (int i = 0; i < name.size();) {
    if (isRefusedCodePoint(nextCodePoint(name, i))) return false;
  }
  return true;
}

QString sanitizeRequestedPrinterName(const QString& requested) {
  const QString trimmed = requested.trimmed();
  if (trimmed.isEmpty()) return QString();
  if (isAcceptablePrinterName(trimmed)) return trimmed;

  QString copy;
  // A replaced character already marks the copy; a name refused only for length has no mark yet.
  bool repaired = false;
  bool cut = false;
  for (int i = 0; i < trimmed.size();) {
    uint cp = nextCodePoint(trimmed, i);
    if (isRefusedCodePoint(cp)) {
      cp = kReplacement;
      repaired = true;
    }
    if (QChar::requiresSurrogates(cp)) {
      // Leaves room for the pair and a final mark: 253 + 2 + 1 = 256. The single-unit branch stops
      // one later, so 300 plain letters become 255 plus the mark.
      if (copy.size() > kMaxNameUnits - 3) {
        cut = true;
        break;
      }
      copy.append(QChar(QChar::highSurrogate(cp)));
      copy.append(QChar(QChar::lowSurrogate(cp)));
    } else {
      if (copy.size() > kMaxNameUnits - 2) {
        cut = true;
        break;
      }
      copy.append(QChar(static_cast<ushort>(cp)));
    }
  }
  // The mark guarantees the copy can never equal an acceptable printer name.
  if (!repaired || cut) copy.append(QChar(static_cast<ushort>(kReplacement)));
  return copy;
}
