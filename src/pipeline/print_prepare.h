#pragma once
// The steps between the print job worker and the print surface: printing one
// batch of pages, decoding an uploaded image (only ever in the sandboxed
// worker) and printing a decoded image, and the self-test of the page rules
// and the page placement.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

#include "pipeline/page_rules.h"
#include "pipeline/print_gdi.h"
#include "render/image_decode.h"

namespace RenderWorker {
class SandboxedDocument;
}

// Entries of "pdfpage:<0-based index>" print those pages of the PDF; any
// other entry makes the whole batch image files. True when the batch reached
// the spooler whole. errorText is never written.
bool printPageBatch(const QStringList& entries, bool doubleSided, const QString& printerName, const QString& token,
                    const QByteArray& pdfBytes, int copies, bool hardwareDuplex, bool grayscale,
                    const PrintProgress& progress, QString* errorText = nullptr);

// The largest image the node takes from its worker: the most the worker
// decodes (40 million pixels). A larger size was never decoded honestly and
// would only make the node hold memory for it.
constexpr std::int64_t kMaxImagePixels = std::int64_t(ImageDecode::kMaxPixels);

// Decodes the document in a sandboxed worker when it is an image; false
// without a line when the worker started but the document is not an image,
// with an ERROR line when no worker starts. The worker's whole answer is due
// within the time of one page (bandedPageLimitMs); an image larger than
// kMaxImagePixels is refused with a WARN line. Memory is taken for the rows
// the worker has sent, as they arrive in order, never for the size it
// claims. workerStarted may be null.
bool decodeUploadedImage(const QByteArray& bytes, const QString& token, bool grayscale, QImage* out,
                         bool* workerStarted);
// The same on a document whose worker the caller started (and shuts down):
// a document that is not an image leaves the worker running for its next
// question.
bool decodeUploadedImage(RenderWorker::SandboxedDocument& doc, const QString& token, bool grayscale, QImage* out);

struct PrintImageOptions {
  int copies = 1;  // below 1 counts as 1
  bool grayscale = false;
};

// One print job per copy through Qt's printing, fitted and centred; copies
// Qt did not print go as one job through the print surface. True only when
// every copy reached the spooler; copiesPrinted (may be null) says how many
// did, so that a partly printed image ends as "some pages may have printed".
bool printDecodedImage(const QImage& image, const QString& printerName, const QString& token,
                       const PrintImageOptions& options, const std::function<void()>& onStart,
                       int* copiesPrinted = nullptr);

// The page rules and the page placement, one line per rule; the number of
// failed rules.
int runPrintSelfTest();
