#pragma once
// A page gathered from its bands, as the surface sees it: the rows a worker
// sends as paper (no band at all) are paper white here.
#include <cstddef>
#include <vector>

namespace tw_test {

struct PageRows {
  std::vector<unsigned char> bytes;
  int nextRow = 0;
  // Adds a band's rows, paper before it where rows were skipped.
  void add(const unsigned char* px, int stride, int firstRow, int rows) {
    paperUpTo(firstRow, stride);
    bytes.insert(bytes.end(), px, px + std::size_t(stride) * std::size_t(rows));
    nextRow = firstRow + rows;
    lastStride = stride;
  }
  // Paper down to the page's last row; stride: a row's bytes when no band came.
  void paperUpTo(int row, int stride) {
    for (; nextRow < row; ++nextRow) bytes.insert(bytes.end(), std::size_t(stride), 0xFF);
  }
  void finish(int height, int strideIfNoBand) { paperUpTo(height, lastStride > 0 ? lastStride : strideIfNoBand); }
  int lastStride = 0;
};

}  // namespace tw_test
