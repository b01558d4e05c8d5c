#pragma once
// Pages as CUPS raster or PWG raster (libcups' raster stream, run-length
// compressed), written row by row into a byte sink as they are drawn, for a
// driver that takes raster: CUPS then renders nothing again.
//
// Every page has the one header the queue's driver asked for. Bands are
// copied one to one and must come top to bottom on a page; the rows between
// them and below the last are paper white. BGRx or grey8 in; out 8 bits a
// colour in the header's grey (W, sGray, K) or RGB (RGB, sRGB) space. A band
// is only copied as it is added; a few encoder threads of the writer's own
// convert and compress bands side by side while the caller goes on with the
// next (a few bands wait at most), and one more thread sends the bytes in
// order, so the sink is called from that thread alone.
#include <cups/raster.h>

#include <QImage>

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

// Whether this writer can write pixels of the header: chunky, 8 bits a
// colour, one of the spaces above, a sane size.
bool rasterWritable(const cups_page_header2_t& header);
// The grey spaces it writes: W, sGray and K.
bool rasterGreySpace(cups_cspace_t space);

class CupsRasterWriter {
 public:
  // Takes the next bytes of the stream; false when they could not be written
  // (nothing more is then handed to it).
  using Sink = std::function<bool(const char* data, std::size_t size)>;

  // pwg: the PWG form of the stream (its own sync word and header rules).
  CupsRasterWriter(Sink sink, const cups_page_header2_t& header, bool pwg);
  ~CupsRasterWriter();
  CupsRasterWriter(const CupsRasterWriter&) = delete;
  CupsRasterWriter& operator=(const CupsRasterWriter&) = delete;

  bool startPage();
  // Rows of width pixels with their top-left corner at (x, y) pixels of the
  // page's bitmap; what lies outside it is dropped. BGRx (4 bytes a pixel,
  // the fourth ignored) or grey8. False for a band above rows already written.
  bool addBand(int x, int y, const unsigned char* pixels, int width, int rows, int stride, bool grey8);
  // The image (any format) scaled smoothly into the rectangle.
  bool addImage(const QImage& image, int x, int y, int width, int height);
  // Writes the rest of the page white.
  bool endPage();
  // True when every byte of the stream reached the sink.
  bool finish();

  bool failed() const;

 private:
  struct State;
  bool writeRowsUpTo(unsigned row);

  bool failed_ = false;
  std::unique_ptr<State> s_;
};

}  // namespace platform
