#pragma once
// Writes small images in memory for the render tests, one function a format.
// Pixels are given as RGBA rows (4 bytes a pixel, no padding).
#include <cstdint>
#include <string>
#include <vector>

namespace tw_test {

using Rgba = std::vector<std::uint8_t>;

std::string writePng(int w, int h, const Rgba& px);
std::string writeJpeg(int w, int h, const Rgba& px, int quality = 95);  // alpha dropped
std::string writeBmp(int w, int h, const Rgba& px);                     // alpha dropped
std::string writeTga(int w, int h, const Rgba& px);                     // alpha dropped
std::string writePpm(int w, int h, const Rgba& px);                     // binary PNM, alpha dropped
// A GIF of up to four distinct opaque colours (the first four seen).
std::string writeGif(int w, int h, const Rgba& px);
std::string writeHdr(int w, int h, const Rgba& px);

// An APP1 "Exif" block holding only an orientation, in little-endian ("II")
// or big-endian ("MM") byte order, put right after the JPEG's first marker.
std::string withExifOrientation(const std::string& jpeg, int orientation, bool littleEndian);

}  // namespace tw_test
