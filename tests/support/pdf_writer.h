#pragma once
// Writes small PDFs for tests: objects are given as their bodies, numbered
// from 1 in order; the cross-reference table is computed.
#include <cstdio>
#include <string>
#include <vector>

namespace tw_test {

inline std::string pdfStream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

inline std::string pdfFile(const std::vector<std::string>& objs, const std::string& extraTrailer = "") {
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t off : offsets) {
    snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R " + extraTrailer +
         ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// One page per content stream, all of one size; catalogExtra goes into the
// catalog, pageExtra into every page dictionary.
inline std::string pdfPages(double w, double h, const std::vector<std::string>& contents,
                            const std::string& catalogExtra = "", const std::string& pageExtra = "") {
  // 1 catalog, 2 pages, 3 font, then page and content pairs
  std::vector<std::string> objs;
  objs.push_back("<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>");
  std::string kids;
  for (size_t i = 0; i < contents.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  char box[96];
  snprintf(box, sizeof box, "/MediaBox [0 0 %g %g]", w, h);
  for (size_t i = 0; i < contents.size(); ++i) {
    objs.push_back("<< /Type /Page /Parent 2 0 R " + std::string(box) + " /Contents " + std::to_string(5 + 2 * i) +
                   " 0 R /Resources << /Font << /F1 3 0 R >> >> " + pageExtra + " >>");
    objs.push_back(pdfStream("", contents[i]));
  }
  return pdfFile(objs);
}

// A page full of things whose edges land on fractional pixels: hairlines,
// thin strokes, fractional fills, curves and text (Letter, one page), so that
// many edges land across any band boundary.
inline std::string busyPdf() {
  std::string c = "0 w 0 0 1 RG\n";
  for (int i = 0; i < 120; ++i) {
    char line[96];
    snprintf(line, sizeof line, "50 %.2f m 300 %.2f l S\n", 760 - i * 3.37, 730 - i * 3.1);
    c += line;
  }
  c += "0.3 w 1 0 0 RG 300 400 m 400 500 450 300 560 420 c S\n";
  c += "0.2 0.3 0.9 rg\n";
  for (int i = 0; i < 40; ++i) {
    char r[96];
    snprintf(r, sizeof r, "%.2f %.2f 60.13 20.77 re f\n", 30 + (i % 6) * 90.37, 40 + (i / 6) * 41.91);
    c += r;
  }
  c += "BT /F1 9 Tf 0 g 320 700 Td (Tarnwick band edge text 0123456789) Tj 0 -11.3 Td (second line of text) Tj ET\n";
  return tw_test::pdfPages(612, 792, {c});
}

}  // namespace tw_test
