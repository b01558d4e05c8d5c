/*
 * Checks two sets of pure functions: those that decide what a received document is, and those that
 * derive print timing and resolution. Format tests feed short byte strings to DocFormat::detect
 * and compare kind and label, then check the sentence that refusalReason gives for each kind. The
 * speed tests are tables of inputs and results placed around the limits of each rule. The last
 * test points the process's stderr at a file for a while, to prove that the self-test stays quiet.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "jobs/doc_format.h"
#include "jobs/print_speed_rules.h"
#include "support/test_support.h"

namespace {

using DocFormat::Kind;

// Without a length the data ends at the first zero byte. Literals that contain zeros must pass n,
// or the signature under test is cut short.
QByteArray B(const char* s, int n = -1) { return QByteArray(s, n < 0 ? static_cast<int>(std::strlen(s)) : n); }

QByteArray pdfAt(int offset) {
  QByteArray d(offset, '\x01');  // binary filler: the later rules say unknown
  d += "%PDF-1.7\n";
  d += QByteArray(3000, '\x01');  // binary after: not text
  return d;
}

TEST(DocFormat, DetectTable) {
  // Just the first 512 bytes are judged as text, so the control bytes after them do not matter;
  // zeroAfter512 checks the same for zeros.
  QByteArray text512(512, 'a');
  text512 += QByteArray(600, '\x01');
  // 99 of 100 bytes are text, yet one zero in the judged part is enough to rule text out.
  QByteArray nul100(100, 'a');
  nul100[50] = '\0';
  // Nine of ten bytes being text passes, eight of ten does not. The 7-byte "png short" row narrows
  // this further: 6 of 7, about 86 percent, still passes.
  QByteArray nine1 = QByteArray(9, 'a') + QByteArray(1, '\x02');
  QByteArray eight2 = QByteArray(8, 'a') + QByteArray(2, '\x02');
  // The literal is split because a hex escape takes as many hex digits as follow, so "\x9fe" would
  // be read as one escape. The "\x18" "ftyp" rows are split for the same reason.
  QByteArray utf8 = QByteArray("Gr\xc3\xbc\xc3\x9f" "e\r\n\tHallo");
  QByteArray zeroAfter512 = QByteArray(512, 'a') + QByteArray(10, '\0');

  // The PDF mark may start late but must lie wholly in the first 1024 bytes: at 1020 it ends at
  // 1024 and counts, at 1021 it does not. It is tested before the image signatures, hence "pdf
  // beats jpeg". Cut-off signatures fall through to the text rule, where bytes from 0x80 up count
  // as text, so two JPEG bytes read as plain text.
  struct Case {
    const char* name;
    QByteArray data;
    Kind kind;
    const char* label;
  } cases[] = {
      {"empty", QByteArray(), Kind::Unknown, "empty file"},
      {"pdf at 0", B("%PDF-1.4\n"), Kind::Pdf, "PDF"},
      {"pdf at 1020", pdfAt(1020), Kind::Pdf, "PDF"},
      {"pdf at 1021", pdfAt(1021), Kind::Unknown, "unknown"},
      {"pdf header only", B("%PDF"), Kind::Pdf, "PDF"},
      {"pdf beats jpeg", B("\xFF\xD8\xFF%PDF"), Kind::Pdf, "PDF"},
      {"jpeg 3 bytes", B("\xFF\xD8\xFF", 3), Kind::Image, "JPEG"},
      {"jpeg 2 bytes", B("\xFF\xD8", 2), Kind::PlainText, "plain text"},
      {"png", B("\x89PNG\r\n\x1A\n\0\0", 10), Kind::Image, "PNG"},
      {"png short", B("\x89PNG\r\n\x1A", 7), Kind::PlainText, "plain text"},
      {"gif87", B("GIF87a"), Kind::Image, "GIF"},
      {"gif89", B("GIF89a\x01\x00", 8), Kind::Image, "GIF"},
      {"gif8 short", B("GIF8"), Kind::PlainText, "plain text"},
      {"gif88", B("GIF88a"), Kind::PlainText, "plain text"},
      {"bmp alone", B("BM"), Kind::Image, "BMP"},
      {"tiff le", B("II*\0", 4), Kind::Image, "TIFF"},
      {"tiff be", B("MM\0*", 4), Kind::Image, "TIFF"},
      {"webp", B("RIFF\x10\0\0\0WEBPVP8 ", 16), Kind::Image, "WebP"},
      {"riff wave", B("RIFF\x10\0\0\0WAVEfmt ", 16), Kind::Unknown, "unknown"},
      {"heic", B("\0\0\0\x18" "ftypheic", 12), Kind::Image, "HEIC"},
      {"heix", B("\0\0\0\x18" "ftypheix", 12), Kind::Image, "HEIC"},
      {"mif1", B("\0\0\0\x18" "ftypmif1", 12), Kind::Image, "HEIC"},
      {"heif", B("\0\0\0\x18" "ftypheif", 12), Kind::Image, "HEIC"},
      {"mp4", B("\0\0\0\x18" "ftypisom", 12), Kind::Unknown, "unknown"},
      {"zip", B("PK\x03\x04\x14\0", 6), Kind::OfficeXml, "Word/Excel/PowerPoint"},
      {"ole", B("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0", 9), Kind::OfficeLegacy, "older Word/Excel/PowerPoint"},
      {"rtf", B("{\\rtf1\\ansi"), Kind::Rtf, "RTF"},
      {"text 512 then binary", text512, Kind::PlainText, "plain text"},
      {"text with a zero", nul100, Kind::Unknown, "unknown"},
      {"zero after 512", zeroAfter512, Kind::PlainText, "plain text"},
      {"9 text + 1 control", nine1, Kind::PlainText, "plain text"},
      {"8 text + 2 control", eight2, Kind::Unknown, "unknown"},
      {"utf-8 text", utf8, Kind::PlainText, "plain text"},
      {"one control byte", B("\x01"), Kind::Unknown, "unknown"},
  };
  for (const Case& c : cases) {
    // The same misleading name goes with each row, so a detector that trusted the extension would
    // fail nearly all of them.
    const DocFormat::Detected d = DocFormat::detect(c.data, QStringLiteral("photo.pdf"));
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_STREQ(d.label, c.label) << c.name;
  }
}

TEST(DocFormat, FileNamePlaysNoPart) {
  EXPECT_EQ(DocFormat::detect(B("PK\x03\x04", 4), QStringLiteral("holiday.jpg")).kind, Kind::OfficeXml);
  EXPECT_EQ(DocFormat::detect(B("%PDF-1.4"), QStringLiteral("notes.docx")).kind, Kind::Pdf);
  EXPECT_EQ(DocFormat::detect(nullptr, 0).kind, Kind::Unknown);
}

TEST(DocFormat, RefusalSentences) {
  const QString unknown =
      QStringLiteral("This file is not a PDF or an image the printer understands. Export it as a PDF and send that.");
  const QString office = QStringLiteral(
      "This outlet prints PDFs and photos. Open the document on your phone and choose Share or Export as PDF, then send "
      "that.");
  EXPECT_EQ(DocFormat::refusalReason(Kind::Unknown), unknown);
  EXPECT_EQ(DocFormat::refusalReason(DocFormat::detect(QByteArray()).kind), unknown);
  EXPECT_EQ(DocFormat::refusalReason(Kind::OfficeXml), office);
  EXPECT_EQ(DocFormat::refusalReason(Kind::OfficeLegacy), office);
  EXPECT_EQ(DocFormat::refusalReason(Kind::Rtf),
            QStringLiteral("This outlet cannot print RTF. Save or export it as a PDF and send that."));
  EXPECT_EQ(DocFormat::refusalReason(Kind::PlainText),
            QStringLiteral("This outlet cannot print plain text files yet. Save it as a PDF and send that."));
  EXPECT_TRUE(DocFormat::refusalReason(Kind::Pdf).isEmpty());
  EXPECT_TRUE(DocFormat::refusalReason(Kind::Image).isEmpty());
  // A value outside the enum gives an empty reason, the same answer as for the printable kinds.
  EXPECT_TRUE(DocFormat::refusalReason(static_cast<Kind>(42)).isEmpty());
}

// The budget is sheets times the larger of 30000 ms and four times the measured ms per sheet, and
// at least 120000. Five sheets at 0 give 150000; fifty at 7500.25 give 50 x 30001 = 1500050. Time
// per sheet is capped at 600000 and sheets at 100000, so 200000 sheets at 0 give 3000000000, which
// needs 64 bits.
TEST(PrintSpeedRules, BudgetTable) {
  struct Case {
    int sheets;
    double ms;
    std::int64_t want;
  } cases[] = {
      {0, 0, 120000},       {1, 45000, 180000},      {3, 0, 120000},          {5, 0, 150000},
      {1, 600000, 2400000}, {1, 1e9, 2400000},       {2, 600001, 4800000},    {-7, 0, 120000},
      {10, 5000, 300000},   {10, 20000, 800000},     {1, 7500.9, 120000},     {100000, 600000, 240000000000LL},
      {200000, 0, 3000000000LL}, {4, -1, 120000},    {50, 7500.25, 1500050},
  };
  for (const Case& c : cases) EXPECT_EQ(printingBudgetMs(c.sheets, c.ms), c.want) << c.sheets << " " << c.ms;
  // NaN compares false with everything, so it needs its own care; it must act like 0: 10 x 30000.
  EXPECT_EQ(printingBudgetMs(10, std::nan("")), 300000);
}

// The result is the highest listed value that does not exceed the cap: 900 gives 600. The list may
// be unsorted, hold repeats or contain values of zero and below, which are skipped. With no cap
// above zero, or nothing listed that fits, the driver's value stands, so a cap of 100 still gives
// 1200.
TEST(PrintSpeedRules, DpiTable) {
  const std::vector<int> all = {300, 600, 1200};
  struct Case {
    int driver;
    std::vector<int> list;
    int cap, want;
  } cases[] = {
      {1200, all, 600, 600},   {1200, all, 900, 600},  {1200, all, 100, 1200},     {1200, all, 0, 1200},
      {1200, all, -5, 1200},   {1200, all, 1200, 1200}, {1200, all, 5000, 1200},   {1200, {}, 600, 1200},
      {600, {300, 600}, 600, 600}, {1200, {-600, 0, 300}, 600, 300}, {1200, {-600, 0}, 600, 1200},
      {1200, {600, 300, 1200, 600}, 700, 600},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseRenderDpi(c.driver, c.list, c.cap), c.want) << c.driver << " cap " << c.cap;
  for (int d : {300, 600, 1200}) EXPECT_EQ(piGsDpi(d), d);
  // Resolutions other than the three supported ones become 600, including 599 and 2400; there is
  // no rounding to the nearest.
  for (int d : {0, -1, 150, 599, 2400}) EXPECT_EQ(piGsDpi(d), 600);
}

TEST(PrintSpeedRules, SelfTestPassesSilently) {
  const std::string path = tw_test::makeTempDir("stderr") + "/err.txt";
  // Empties what is already buffered, so that earlier output does not land in the file.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(path.c_str(), "w");
  // Checked before descriptor 2 is redirected, so a failure here leaves stderr as it was.
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), 2);
  const int r = runPrintSpeedRulesSelfTest();
  // Must come before the restore: text still buffered would otherwise go to the real stderr and
  // the file would look empty.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(tw_test::readFile(path), "");
}

}  // namespace
