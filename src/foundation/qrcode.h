#pragma once
// Console helpers: the machine's LAN address and a QR code drawn in a
// terminal. Nothing in the program calls them at present.
#include <cstdio>
#include <string>

namespace qrcodegen {
class QrCode;
}

// The first address of this machine's host name other than "127.0.0.1", or
// "127.0.0.1" when there is none.
std::string getLocalIPAddress();

// Draws the code with a light quiet zone of 4 modules, two module rows per
// line, in black on bright white.
void printTerminalQR(const qrcodegen::QrCode& qr);
void printTerminalQR(const qrcodegen::QrCode& qr, std::FILE* out);
