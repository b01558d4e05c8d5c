#pragma once
// Whole buffers deflated in the zlib format (PDF's FlateDecode), as fast as
// this machine's vector units allow: ISA-L's igzip at level 2. On the bands
// of rendered pages it ran 1.5-2.6 times as fast as libdeflate's fastest
// level, to at most a tenth more bytes (run-length coded text) and hardly
// more on photographs.
#include <cstddef>

#include "platform/secure_memory.h"

namespace platform {

class FastDeflate {
 public:
  FastDeflate();

  // The most bytes n bytes deflate to.
  static std::size_t bound(std::size_t n);

  // Deflates in[0, n) into out, in at most room bytes. Returns the bytes
  // written, or 0 when they would not fit in room (never when room is
  // bound(n)), when n is larger than one call takes (4 GiB) or when there
  // was no memory for igzip's state.
  std::size_t compress(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t room);

 private:
  // igzip's stream and its level's tables, which hold what they last read
  // of the pixels: wiped when they go.
  WipedBuffer stream_;
  WipedBuffer level_;
};

}  // namespace platform
