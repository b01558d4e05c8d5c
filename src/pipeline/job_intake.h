#pragma once
// What a received document brings with it: the customer's print settings, read
// from the small JSON object of the upload header, and the document's page
// count. Neither refuses anything: unreadable settings are the defaults (one
// single-sided colour copy of every page), and a document whose pages cannot
// be counted counts as one page.
#include <QByteArray>
#include <QString>
#include <vector>

// Only "Color" / "Black & White" and "Single" / "Double" are ever stored in
// the two mode words.
struct PrintSettings {
  QString colorMode = QStringLiteral("Color");
  QString duplexMode = QStringLiteral("Single");
  int copies = 1;                                      // 1 to kMaxRequestedCopies
  QString selectedPagesStr = QStringLiteral("All");    // "All", or the pages joined by ", " as given
  std::vector<int> selectedPages;                      // as given, each at least 1, duplicates kept; empty = every page
  bool duplexStated = false;                           // the settings named a duplex mode (not null)
  QString printerName;                                 // empty = the node chooses
};

// The most copies one job may ask for: the bound paid copies carry too.
inline constexpr int kMaxRequestedCopies = 100;

// Never fails: empty text, text that is no JSON, or JSON whose top level is not
// an object gives the defaults; a value of the wrong type falls back per key.
PrintSettings parsePrintSettings(const QString& settingsJson);

// The PDF's page count, at least 1: the sandboxed render worker's count when it
// gives one, else a scan of the first and last 64 KiB of the bytes for the
// first "/Count n". A count more than the document's bytes could hold is no
// count, from either. workerPages, when given, receives the worker's count or 0.
// Blocks while the worker starts and answers. The file name is not used to
// count.
int countPdfPages(const QByteArray& document, const QString& fileName, int* workerPages = nullptr);

// Checks the rules above; logs each and returns the number that failed.
int runJobIntakeSelfTest();
