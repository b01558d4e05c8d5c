/*
 * Builds a PDF in memory as a list of object bodies, where an object's number is its index plus
 * one. Fonts go in first, then a page object and its content stream for each page, and the page
 * tree last, once the page numbers are known. References are computed from the list's current
 * length, so the order of the pushes matters.
 */
#pragma once
// A text-heavy A4 PDF for the benchmarks: two columns of 8 pt text in
// embedded TrueType fonts (Helvetica from the system when those fonts are
// absent) and a title on every page.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/pdf_writer.h"

namespace tw_test {

// An unreadable file gives an empty string, which textPdf takes as a missing font.
inline std::string readAll(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

inline std::string textPdf(int pageCount) {
  const std::vector<std::string> fontFiles = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                              "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"};
  // The empty second entry reserves object 2 for the page tree, which the catalog and every page
  // refer to before it is written.
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string fontRes;
  for (size_t i = 0; i < fontFiles.size(); ++i) {
    const std::string ttf = readAll(fontFiles[i]);
    const std::string name = "/F" + std::to_string(i + 1);
    if (ttf.empty()) {
      objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    } else {
      // With two objects present the font becomes 3, its descriptor 4 and its font file 5.
      const int fontObj = int(objs.size()) + 1;
      objs.push_back("<< /Type /Font /Subtype /TrueType /BaseFont /Embedded" + std::to_string(i) +
                     " /Encoding /WinAnsiEncoding /FontDescriptor " + std::to_string(fontObj + 1) + " 0 R >>");
      objs.push_back("<< /Type /FontDescriptor /FontName /Embedded" + std::to_string(i) +
                     " /Flags 32 /FontBBox [-1000 -400 2000 1200] /ItalicAngle 0 /Ascent 930 /Descent -240 "
                     "/CapHeight 730 /StemV 80 /FontFile2 " +
                     std::to_string(fontObj + 2) + " 0 R >>");
      objs.push_back(tw_test::pdfStream("/Length1 " + std::to_string(ttf.size()), ttf));
    }
    // An embedded font is the third object from the end: 5 - 2 = 3. The fallback is a single
    // object, so nothing is subtracted.
    fontRes += name + " " + std::to_string(objs.size() - (ttf.empty() ? 0 : 2)) + " 0 R ";
  }
  const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed",
                         "do", "eiusmod", "tempor", "invoice", "total", "amount", "quantity", "price", "order",
                         "shipping", "labore", "magna", "aliqua"};
  // A fixed seed gives the same text on every run, so timings stay comparable.
  std::mt19937 rng(1);
  std::string kids;
  const double W = 595.276, H = 841.89;
  for (int p = 0; p < pageCount; ++p) {
    std::string c = "BT /F2 16 Tf 40 " + std::to_string(H - 50) + " Td (Report page " + std::to_string(p + 1) +
                    " - text heavy benchmark) Tj ET\n";
    for (int col = 0; col < 2; ++col) {
      char head[96];
      // The columns start at x = 40 and 40 + 515.276 / 2 = 297.64.
      snprintf(head, sizeof head, "BT /F%d 8 Tf 9.6 TL %.2f %.2f Td\n", col + 1, 40 + col * (W - 80) / 2, H - 80);
      c += head;
      // y only counts lines here; T* moves the text down by the 9.6 leading set above. From 761.89
      // this gives 76 lines, the last at 41.89, above the rule drawn at 30.
      for (double y = H - 80; y > 40; y -= 9.6) {
        std::string line;
        while (line.size() < 70) line += std::string(words[rng() % 22]) + " ";
        // The words hold only letters, so the string needs no escaping of parentheses or
        // backslashes.
        c += "(" + line.substr(0, 70) + ") Tj T*\n";
      }
      c += "ET\n";
    }
    c += "0.3 w 40 30 m " + std::to_string(W - 40) + " 30 l S\n";
    // With both fonts embedded there are 8 objects, so the first page is 9 and its content 10.
    const int pageObj = int(objs.size()) + 1;
    char box[64];
    snprintf(box, sizeof box, "/MediaBox [0 0 %.3f %.3f]", W, H);
    objs.push_back("<< /Type /Page /Parent 2 0 R " + std::string(box) + " /Contents " + std::to_string(pageObj + 1) +
                   " 0 R /Resources << /Font << " + fontRes + ">> >> >>");
    objs.push_back(tw_test::pdfStream("", c));
    kids += std::to_string(pageObj) + " 0 R ";
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageCount) + " >>";
  return tw_test::pdfFile(objs);
}

}  // namespace tw_test
