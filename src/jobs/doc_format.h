#pragma once
// What a received document is, judged by its bytes alone (the customer's file
// name and declared type play no part). The node prints PDFs and images only.
#include <QByteArray>
#include <QString>
#include <cstddef>

namespace DocFormat {

enum class Kind : int {
  Unknown = 0,       // unknown or empty
  Pdf = 1,
  Image = 2,         // JPEG, PNG, GIF, BMP, TIFF, WebP or HEIC
  OfficeXml = 3,     // Word/Excel/PowerPoint in a zip container
  OfficeLegacy = 4,  // older Word/Excel/PowerPoint (compound file)
  Rtf = 5,
  PlainText = 6,
};

struct Detected {
  Kind kind = Kind::Unknown;
  const char* label = "unknown";  // static text for logs
};

// First match wins; reads at most the first 1024 bytes.
Detected detect(const char* data, std::size_t size, const QString& fileName = QString());
Detected detect(const QByteArray& data, const QString& fileName = QString());

// The customer-facing refusal sentence; empty for an accepted kind.
QString refusalReason(Kind kind);

}  // namespace DocFormat
