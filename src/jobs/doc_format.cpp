/*
 * Classifies a document by its leading bytes and words the refusal for kinds that are not printed.
 * detect tries fixed signatures in order and, only when none matches, judges a sample of the bytes
 * as text. refusalReason then maps the resulting kind to a sentence, empty for PDF and image.
 */
#include "jobs/doc_format.h"

#include <cstring>

namespace DocFormat {
namespace {

// True when the data holds all of sig's bytes at offset.
bool at(const unsigned char* d, std::size_t n, std::size_t offset, const char* sig, std::size_t len) {
  // The length test comes first, so callers may probe short data freely. len is passed in because
  // some signatures contain a zero byte, where strlen would stop.
  return n >= offset + len && std::memcmp(d + offset, sig, len) == 0;
}

bool pdfHeaderNearStart(const unsigned char* d, std::size_t n) {
  // PDF files may carry other bytes before the header, so it is searched for, not expected at 0.
  // The last start tried is 1020; under four bytes the loop does not run.
  const std::size_t window = n < 1024 ? n : 1024;
  for (std::size_t i = 0; i + 4 <= window; ++i) {
    if (d[i] == '%' && d[i + 1] == 'P' && d[i + 2] == 'D' && d[i + 3] == 'F') return true;
  }
  return false;
}

}  // namespace

Detected detect(const char* data, std::size_t n, const QString& /*fileName*/) {
  const auto* d = reinterpret_cast<const unsigned char*>(data);
  if (!d || n == 0) return {Kind::Unknown, "empty file"};
  if (pdfHeaderNearStart(d, n)) return {Kind::Pdf, "PDF"};
  if (at(d, n, 0, "\xFF\xD8\xFF", 3)) return {Kind::Image, "JPEG"};
  if (at(d, n, 0, "\x89PNG\r\n\x1A\n", 8)) return {Kind::Image, "PNG"};
  if (at(d, n, 0, "GIF87a", 6) || at(d, n, 0, "GIF89a", 6)) return {Kind::Image, "GIF"};
  if (at(d, n, 0, "BM", 2)) return {Kind::Image, "BMP"};
  if (at(d, n, 0, "II*\0", 4) || at(d, n, 0, "MM\0*", 4)) return {Kind::Image, "TIFF"};
  // RIFF is a container shared with WAV and AVI; bytes 4 to 7 hold a size, and the form name
  // follows at 8.
  if (at(d, n, 0, "RIFF", 4) && at(d, n, 8, "WEBP", 4)) return {Kind::Image, "WebP"};
  if (at(d, n, 4, "ftyp", 4) &&
      (at(d, n, 8, "heic", 4) || at(d, n, 8, "heix", 4) || at(d, n, 8, "mif1", 4) || at(d, n, 8, "heif", 4)))
    return {Kind::Image, "HEIC"};
  if (at(d, n, 0, "PK\x03\x04", 4)) return {Kind::OfficeXml, "Word/Excel/PowerPoint"};
  if (at(d, n, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return {Kind::OfficeLegacy, "older Word/Excel/PowerPoint"};
  if (at(d, n, 0, "{\\rtf", 5)) return {Kind::Rtf, "RTF"};

  const std::size_t sample = n < 512 ? n : 512;
  std::size_t text = 0;
  for (std::size_t i = 0; i < sample; ++i) {
    const unsigned char c = d[i];
    if (c == 0) return {Kind::Unknown, "unknown"};
    if (c == 9 || c == 10 || c == 13 || c >= 32) ++text;  // bytes >= 128 count: UTF-8 and 8-bit text
  }
  // Nine tenths in whole numbers: a 512-byte sample needs 460 text bytes, a 5-byte one needs 4. A
  // zero byte has already ruled text out.
  if (text >= 1 && text >= sample * 9 / 10) return {Kind::PlainText, "plain text"};
  return {Kind::Unknown, "unknown"};
}

Detected detect(const QByteArray& data, const QString& fileName) {
  return detect(data.constData(), static_cast<std::size_t>(data.size()), fileName);
}

QString refusalReason(Kind kind) {
  switch (kind) {
    case Kind::Unknown:
      return QStringLiteral("This file is not a PDF or an image the printer understands. Export it as a PDF and send that.");
    case Kind::OfficeXml:
    case Kind::OfficeLegacy:
      return QStringLiteral(
          "This outlet prints PDFs and photos. Open the document on your phone and choose Share or Export as PDF, then "
          "send that.");
    case Kind::Rtf:
      return QStringLiteral("This outlet cannot print RTF. Save or export it as a PDF and send that.");
    case Kind::PlainText:
      return QStringLiteral("This outlet cannot print plain text files yet. Save it as a PDF and send that.");
    default:
      return QString();
  }
}

}  // namespace DocFormat
