#pragma once
// Uploaded images inside the render worker: their size, their EXIF
// orientation, and their pixels decoded to RGBA and turned upright as BGRx
// over white. Only the image formats a customer's document may be and this
// worker decodes: JPEG (libjpeg-turbo), PNG (libpng), GIF and BMP (the bundled
// decoder); every other format is refused before any decoder sees it, and so
// is an image over 40 million pixels or cut off before its last row.
#include <cstddef>
#include <cstdint>

namespace ImageDecode {

// The largest image decoded, in pixels: held whole at 4 bytes a pixel inside
// a worker whose data is limited to 256 MiB, 40 million pixels (160 MB) leave
// the decoders room for their own tables. The node takes no larger image from
// its worker.
constexpr std::uint64_t kMaxPixels = 40000000;

// The orientation (1 to 8) a JPEG's EXIF block gives; 1 when it has none or
// the block is damaged. Reads the markers only, never the image data.
int exifOrientation(const unsigned char* data, std::size_t length);
// The orientation of a document: its EXIF orientation when it is a JPEG
// (at least 4 bytes, starting 0xFF 0xD8), else 1.
int documentOrientation(const unsigned char* data, std::size_t length);
// Orientations 5 to 8 turn the image on its side: width and height swap.
inline bool turnsSideways(int orientation) { return orientation >= 5 && orientation <= 8; }

// Whether the data starts as one of the formats this worker decodes; only
// such a document can be an image to it.
bool mayBeImage(const unsigned char* data, std::size_t length);

// The stored width and height, without decoding; false when no decoder
// recognises the data (or a side is over 16777216 pixels).
bool storedSize(const unsigned char* data, std::size_t length, int* width, int* height);

// An image decoded to 8-bit RGBA. Its pixels are wiped before they are freed.
class DecodedImage {
 public:
  DecodedImage() = default;
  ~DecodedImage();
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;

  // False when the data does not decode; width and height then hold what
  // the decoder read (0 when nothing). Pixels the file does not give are
  // never taken from memory: a decode depends on the file's bytes alone.
  bool decode(const unsigned char* data, std::size_t length);
  int width() const { return m_width; }
  int height() const { return m_height; }
  const unsigned char* rgba() const { return m_rgba; }

 private:
  void reset();

  unsigned char* m_rgba = nullptr;
  int m_width = 0;
  int m_height = 0;
};

// Rows firstRow .. firstRow + rows - 1 of the image turned by orientation,
// as BGRx composed over white (fourth byte 0), stride 4 x the turned width.
void orientedBgrxRows(const DecodedImage& image, int orientation, int firstRow, int rows, unsigned char* out);

}  // namespace ImageDecode
