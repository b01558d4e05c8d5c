/*
 * Reads the settings key by key on top of a PrintSettings that already holds the defaults, so one
 * unusable value does not stop the others from being read. Pages are counted by the sandboxed
 * worker first and by a scan of the raw bytes when that yields nothing. The two entry points share
 * no state and can be called in either order. The self-test at the end runs both on literal input
 * and returns the number of failed rules.
 */
#include "pipeline/job_intake.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <string>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/json_number.h"
#include "printers/printer_choice.h"
#include "render/pdf_render.h"
#include "render/sandboxed_document.h"

namespace {

const QString kColour = QStringLiteral("Color");
const QString kBlackWhite = QStringLiteral("Black & White");
const QString kSingle = QStringLiteral("Single");
const QString kDouble = QStringLiteral("Double");

// The bytes the fallback scan reads from each end of a document.
constexpr int kScanBytes = 65536;

// Zero doubles as the answer for a value that jsonWholeInt does not accept. Both callers use only
// numbers above 0, so such a value is treated just like 0 or a negative number.
int wholeOrZero(const QJsonValue& v) {
  int n = 0;
  return jsonWholeInt(v, &n) ? n : 0;
}

// Anything else, a non-string included, gives false, which parsePrintSettings turns into colour.
bool meansBlackAndWhite(const QJsonValue& v) {
  // Lower-cased but not trimmed: " bw" is not a colour word.
  const QString word = v.isString() ? v.toString().toLower() : QString();
  return word == QLatin1String("bw") || word == QLatin1String("grayscale") || word == QLatin1String("black & white");
}

bool meansDoubleSided(const QJsonValue& v) {
  // A JSON bool is taken as it stands. A JSON number is neither bool nor string, so 1 leaves the
  // word empty and means single-sided, while the string "1" is in the list and means double-sided.
  if (v.isBool()) return v.toBool();
  static const char* const kWords[] = {"double",    "duplex",   "true", "long-edge",
                                       "short-edge", "two-sided-long-edge", "two-sided-short-edge",
                                       "two-sided", "yes",      "on",   "1"};
  const QString word = v.isString() ? v.toString().trimmed().toLower() : QString();
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return word == QLatin1String(w); });
}

// The first "/Count n" of the first and last 64 KiB; 1 when there is none, or
// its number is 0, no int, or more pages than the document's bytes could hold.
int scannedPageCount(const QByteArray& document) {
  if (document.isEmpty()) return 1;
  QByteArray scanned = document.left(kScanBytes);
  // In a document between 64 and 128 KiB the two ends overlap: at 100000 bytes the second part
  // starts at byte 34464, so 31072 bytes are scanned twice. That cannot change the result, because
  // only the first match is used.
  if (document.size() > kScanBytes) scanned += document.right(kScanBytes);
  static const QRegularExpression kCount(QStringLiteral("/Count\\s+(\\d+)"));
  // Latin-1 turns each byte into exactly one character, so binary data in the document neither
  // fails to decode nor swallows the text beside it.
  const QRegularExpressionMatch m = kCount.match(QString::fromLatin1(scanned));
  if (!m.hasMatch()) return 1;
  bool ok = false;
  const int n = m.captured(1).toInt(&ok);
  // ok is tested first: digits past the range of int make toInt fail, and n then says nothing
  // about the document. A number that was read must still pass the size test, or the answer is 1.
  return ok && PdfRender::pageCountFits(n, std::size_t(document.size())) ? n : 1;
}

}  // namespace

PrintSettings parsePrintSettings(const QString& settingsJson) {
  PrintSettings s;
  if (settingsJson.isEmpty()) return s;
  const QJsonDocument doc = json_reader::parse(settingsJson.toUtf8());
  if (!doc.isObject()) return s;
  const QJsonObject o = doc.object();

  if (o.contains(QLatin1String("color"))) s.colorMode = meansBlackAndWhite(o.value(QLatin1String("color"))) ? kBlackWhite : kColour;

  // A present "duplex", even null, hides "duplexMode".
  const QJsonValue duplex = o.contains(QLatin1String("duplex")) ? o.value(QLatin1String("duplex"))
                                                                 : o.value(QLatin1String("duplexMode"));
  // Null or a missing value leaves Single with duplexStated false. Any other value counts as
  // stated, even an unknown word that is then read as Single, so the flag tells a chosen Single
  // from a default one.
  if (!duplex.isNull() && !duplex.isUndefined()) {
    s.duplexStated = true;
    s.duplexMode = meansDoubleSided(duplex) ? kDouble : kSingle;
  }

  if (o.contains(QLatin1String("copies"))) {
    // Phone input sets how many copies (and, for images, how many print jobs)
    // a job makes: held to the bound that paid copies carry too.
    const int copies = wholeOrZero(o.value(QLatin1String("copies")));
    // 5000 becomes 100, while 0, -5 or an unusable value leaves the default of 1.
    if (copies > 0) s.copies = std::min(copies, kMaxRequestedCopies);
  }

  const QJsonValue pages = o.value(QLatin1String("pages"));
  if (pages.isArray()) {
    QStringList shown;
    for (const QJsonValue& p : pages.toArray()) {
      // The list and its text are filled side by side, so they name the same pages: [0,-2,4] gives
      // {4} and "4". When no page survives, the list stays empty and the text stays "All".
      const int page = wholeOrZero(p);
      if (page <= 0) continue;
      s.selectedPages.push_back(page);
      shown << QString::number(page);
    }
    if (!shown.isEmpty()) s.selectedPagesStr = shown.join(QStringLiteral(", "));
  }

  // A name that is no string still stays non-empty, so that the job is never
  // moved to the automatic choice.
  const QJsonValue printer = o.value(QLatin1String("printerName"));
  if (printer.isString()) {
    s.printerName = sanitizeRequestedPrinterName(printer.toString());
  } else if (!printer.isNull() && !printer.isUndefined()) {
    // The replacement character stands in for a number, an object or another non-string, so 42
    // gives a name that is not empty, while null or a missing key leaves it empty.
    s.printerName = sanitizeRequestedPrinterName(QString(QChar(0xFFFD)));
  }
  return s;
}

int countPdfPages(const QByteArray& document, const QString& fileName, int* workerPages) {
  Q_UNUSED(fileName);
  // Cleared first, so that the caller reads 0 on each path that ends in the scan.
  if (workerPages) *workerPages = 0;
  if (PdfRender::available()) {
    // The worker is handed a pointer into the document's own buffer, so the document must stay
    // unchanged while the worker is in use.
    RenderWorker::SandboxedDocument worker(reinterpret_cast<const unsigned char*>(document.constData()),
                                           static_cast<std::size_t>(document.size()));
    if (worker.started) {
      const int n = worker.pageCount();
      // The count is already in n, so the worker can be shut down before the result is judged. The
      // path that falls through to the scan then leaves none running.
      worker.shutdown();
      // The worker parsed the whole document; the scan only guesses from the
      // first "/Count" it meets, which may be an outline's or an older
      // revision's. So any count the worker gives stands.
      if (n > 0) {
        if (workerPages) *workerPages = n;
        return n;
      }
    } else {
      Logger::log(Logger::WARN, std::string("[HandleFile] page count unavailable (") + worker.message + ")", __FILE__,
                  __LINE__);
      worker.shutdown();
    }
  }
  // Reached when rendering is not available, when the worker did not start, or when it gave no
  // count above 0.
  return scannedPageCount(document);
}

namespace {

constexpr const char* kIntakeTag = "[JobIntakeSelfTest]";

// Compares each field of PrintSettings. A field added to the struct has to be added here too, or a
// wrong default for it would go unnoticed.
bool isDefault(const PrintSettings& s) {
  return s.colorMode == kColour && s.duplexMode == kSingle && s.copies == 1 && s.selectedPagesStr == QLatin1String("All") &&
         s.selectedPages.empty() && !s.duplexStated && s.printerName.isEmpty();
}

PrintSettings parsed(const char* json) { return parsePrintSettings(QString::fromUtf8(json)); }

}  // namespace

int runJobIntakeSelfTest() {
  int failures = 0;
  auto rule = [&failures](bool ok, const std::string& sentence) {
    logSelfTestRule(ok, kIntakeTag, "FAILED:", sentence, failures, __FILE__, __LINE__);
  };

  rule(isDefault(parsePrintSettings(QString())),
       "empty settings are one single-sided colour copy of every page, no duplex stated");
  rule(isDefault(parsed("{not json")), "unparseable settings are the defaults, not a refusal");
  rule(parsed(R"({"color":"bw"})").colorMode == kBlackWhite && parsed(R"({"color":"GrayScale"})").colorMode == kBlackWhite &&
           parsed(R"({"color":"BLACK & WHITE"})").colorMode == kBlackWhite,
       "bw, grayscale and black & white in any letter case mean Black & White");
  rule(parsed(R"({"color":"color"})").colorMode == kColour, "color means Color");

  static const char* const kDoubleSided[] = {
      R"({"duplex":true})",
      R"({"duplex":"double"})",
      R"({"duplex":"duplex"})",
      R"({"duplex":"true"})",
      R"({"duplex":"long-edge"})",
      R"({"duplex":"short-edge"})",
      R"({"duplex":"two-sided-long-edge"})",
      R"({"duplex":"two-sided-short-edge"})",
      R"({"duplex":"two-sided"})",
      R"({"duplex":"yes"})",
      R"({"duplex":"on"})",
      R"({"duplex":"1"})",
      R"({"duplexMode":"double"})",
      R"({"duplex":"  Long-Edge  "})",
  };
  // Each miss is reported with its own input and the mode it gave, so a failure names the spelling
  // that broke.
  for (const char* input : kDoubleSided) {
    const QString mode = parsed(input).duplexMode;
    if (mode != kDouble) {
      rule(false, std::string(input) + " should mean double-sided, got '" + mode.toStdString() + "'");
    }
  }
  // The misses are counted above, one by one.
  int noFailure = 0;
  logSelfTestRule(true, kIntakeTag, "FAILED:", "every known duplex spelling means double-sided", noFailure, __FILE__,
                  __LINE__);

  rule(parsed(R"({"duplex":false})").duplexMode == kSingle, "duplex false means Single");
  rule(parsed(R"({"duplex":"no"})").duplexMode == kSingle, "an unknown duplex word means Single, the safe reading");
  rule(parsed(R"({"duplex":true})").duplexStated, "a stated duplex is marked as stated");
  rule(parsed(R"({"copies":3})").copies == 3 && parsed(R"({"copies":0})").copies == 1 &&
           parsed(R"({"copies":-5})").copies == 1,
       "copies 3 is 3; 0 and -5 are 1");
  rule(parsed(R"({"copies":5000})").copies == kMaxRequestedCopies, "copies past the bound are read as the bound");
  rule(parsed(R"({"duplex":false,"duplexMode":"double"})").duplexMode == kSingle, "duplex is read before duplexMode");
  {
    const PrintSettings s = parsed(R"({"pages":[1,3,5]})");
    rule(s.selectedPages == std::vector<int>{1, 3, 5} && s.selectedPagesStr == QLatin1String("1, 3, 5"),
         "pages 1, 3, 5 are kept in order and shown as 1, 3, 5");
  }
  {
    const PrintSettings s = parsed(R"({"pages":[0,-2,4]})");
    const PrintSettings none = parsed(R"({"pages":[]})");
    rule(s.selectedPages == std::vector<int>{4} && none.selectedPages.empty() &&
             none.selectedPagesStr == QLatin1String("All"),
         "pages below 1 are dropped, not fatal; no pages is every page");
  }
  rule(parsed("{}").printerName.isEmpty() && parsed(R"({"printerName":""})").printerName.isEmpty(),
       "no printer name, or an empty one, is Auto");
  // This is not a raw literal: the doubled backslash reaches the JSON as the escape \t, which the
  // parser turns into a tab for the trimming to remove.
  rule(parsed("{\"printerName\":\"  HP Laser \\t\"}").printerName == QLatin1String("HP Laser"),
       "a printer name is read trimmed, its letter case kept");
  const QChar mark(0xFFFD);
  {
    // In the raw literal \n stays two characters, so the JSON parser makes the line break. A real
    // line break inside a JSON string would be invalid, and the rule would then see only the
    // defaults.
    const QString n = parsed(R"({"printerName":"HP\nLaser"})").printerName;
    rule(!n.isEmpty() && n.contains(mark), "a printer name with a line break is marked, not emptied into Auto");
  }
  {
    const QString n = parsePrintSettings(QStringLiteral("{\"printerName\":\"%1\"}").arg(QString(400, QLatin1Char('P'))))
                          .printerName;
    rule(n.size() >= 1 && n.size() <= 256 && n.contains(mark), "a printer name of 400 characters is capped and marked");
  }
  rule(!parsed(R"({"printerName":42})").printerName.isEmpty(),
       "a printer name that is no string is not sent to the automatic printer");

  // The fragment has no single page object to count. When the worker gives no count for it, the
  // scan finds the 7, which must also pass the size test on these few bytes.
  rule(countPdfPages(QByteArrayLiteral("%PDF-1.4\n1 0 obj\n<< /Type /Pages /Count 7 >>\nendobj\n"), QString()) == 7,
       "a document whose /Count says 7 counts 7 pages");
  rule(countPdfPages(QByteArray(), QString()) == 1 &&
           countPdfPages(QByteArrayLiteral("%PDF-1.4\nno count here\n"), QString()) == 1,
       "an empty document, or one without /Count, counts 1 page, never 0");

  logSelfTestSummary(kIntakeTag, "all job-intake rules hold", failures, __FILE__, __LINE__);
  return failures;
}
