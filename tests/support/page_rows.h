#pragma once
// A page gathered from its bands, as the surface sees it: the rows a worker
// sends as paper (no band at all) are paper white here, and on a BGRx page
// a grey8 band (rows whose every pixel is grey) is BGRx again.
#include <cstddef>
#include <vector>

namespace tw_test {

struct PageRows {
  std::vector<unsigned char> bytes;
  int nextRow = 0;
  int lastStride = 0;
  // Adds a band's rows, paper before it where rows were skipped. bgrxWidth
  // above 0: the page is BGRx of that width, and a grey8 band is widened.
  void add(const unsigned char* px, int stride, int firstRow, int rows, bool grey8Band = false, int bgrxWidth = 0) {
    if (grey8Band && bgrxWidth > 0) {
      paperUpTo(firstRow, 4 * bgrxWidth);
      for (int r = 0; r < rows; ++r)
        for (int x = 0; x < bgrxWidth; ++x) {
          const unsigned char v = px[std::size_t(r) * std::size_t(stride) + std::size_t(x)];
          bytes.insert(bytes.end(), {v, v, v, 0xFF});
        }
      nextRow = firstRow + rows;
      lastStride = 4 * bgrxWidth;
      return;
    }
    paperUpTo(firstRow, stride);
    bytes.insert(bytes.end(), px, px + std::size_t(stride) * std::size_t(rows));
    nextRow = firstRow + rows;
    lastStride = stride;
  }
  void paperUpTo(int row, int stride) {
    for (; nextRow < row; ++nextRow) bytes.insert(bytes.end(), std::size_t(stride), 0xFF);
  }
  // Paper down to the page's last row; stride: a row's bytes when no band came.
  void finish(int height, int strideIfNoBand) { paperUpTo(height, lastStride > 0 ? lastStride : strideIfNoBand); }
};

}  // namespace tw_test
