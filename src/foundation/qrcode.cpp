#include "foundation/qrcode.h"

#include <qrcodegen/qrcodegen.hpp>

#include "platform/host_address.h"

std::string getLocalIPAddress() {
  const std::string name = platform::hostName();
  if (name.empty()) return "127.0.0.1";
  for (const std::string& a : platform::resolveIPv4(name)) {
    if (!a.empty() && a != "127.0.0.1") return a;
  }
  return "127.0.0.1";
}

void printTerminalQR(const qrcodegen::QrCode& qr) { printTerminalQR(qr, stdout); }

void printTerminalQR(const qrcodegen::QrCode& qr, std::FILE* out) {
  const int border = 4;
  const int size = qr.getSize();
  // getModule is light outside the code, which gives the quiet zone and a
  // light missing last row.
  for (int y = -border; y < size + border; y += 2) {
    std::fputs("\x1b[107;30m", out);
    for (int x = -border; x < size + border; ++x) {
      const bool top = qr.getModule(x, y);
      const bool bottom = qr.getModule(x, y + 1);
      if (top && bottom) std::fputs("\xe2\x96\x88", out);       // full block
      else if (top) std::fputs("\xe2\x96\x80", out);            // upper half block
      else if (bottom) std::fputs("\xe2\x96\x84", out);         // lower half block
      else std::fputc(' ', out);
    }
    std::fputs("\x1b[0m\n", out);
  }
  std::fflush(out);
}
