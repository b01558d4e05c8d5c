#include "platform/fast_deflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdint>
#include <limits>

namespace platform {

namespace {
// On page bands level 2 wrote a fifth fewer bytes than level 0 and a few
// percent fewer than level 1, at about their speed on all but the smallest
// bands; level 3 took 1.4-2.6 times as long, for at most 6% fewer.
constexpr int kLevel = 2;
}  // namespace

FastDeflate::FastDeflate() : stream_(sizeof(isal_zstream)), level_(ISAL_DEF_LVL2_DEFAULT) {}

std::size_t FastDeflate::bound(std::size_t n) {
  // zlib's bound holds stored blocks and the zlib wrapper; igzip may add a
  // block header of its own before it falls back to storing.
  return std::size_t(compressBound(static_cast<uLong>(n))) + ISAL_DEF_MAX_HDR_SIZE;
}

std::size_t FastDeflate::compress(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t room) {
  constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
  if (n > kMost || !stream_.data() || !level_.data()) return 0;
  isal_zstream& s = *reinterpret_cast<isal_zstream*>(stream_.data());
  isal_deflate_stateless_init(&s);
  s.level = kLevel;
  s.level_buf = level_.data();
  s.level_buf_size = static_cast<std::uint32_t>(level_.size());
  s.gzip_flag = IGZIP_ZLIB;
  s.flush = NO_FLUSH;
  s.end_of_stream = 1;
  s.next_in = const_cast<unsigned char*>(in);
  s.avail_in = static_cast<std::uint32_t>(n);
  s.next_out = out;
  s.avail_out = static_cast<std::uint32_t>(room < kMost ? room : kMost);
  if (isal_deflate_stateless(&s) != COMP_OK) return 0;
  return s.total_out;
}

}  // namespace platform
