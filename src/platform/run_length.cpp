#include "platform/run_length.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/byte_words.h"

namespace platform {

// A namespace of the file's own: the build compiles a few sources as one.
namespace run_length_words {

constexpr std::size_t kMaxChunk = 128;  // bytes of one run or one literal stretch

using namespace byte_words;

// Where the run of in[i]'s value ends, at most kMaxChunk bytes from i.
inline std::size_t runEnd(const unsigned char* in, std::size_t i, std::size_t n) {
  const std::size_t limit = std::min(n, i + kMaxChunk);
  const std::uint64_t want = 0x0101010101010101ull * in[i];
  std::size_t j = i + 1;
  // Paper is mostly whole runs: four words at a time, a whole run in four
  // steps.
  for (; j < limit && j + 32 <= n; j += 32) {
    const std::uint64_t d0 = load64(in + j) ^ want, d1 = load64(in + j + 8) ^ want,
                        d2 = load64(in + j + 16) ^ want, d3 = load64(in + j + 24) ^ want;
    if (!(d0 | d1 | d2 | d3)) continue;
    const std::size_t at = d0 ? firstByte(d0) : d1 ? 8 + firstByte(d1) : d2 ? 16 + firstByte(d2) : 24 + firstByte(d3);
    return std::min(limit, j + at);
  }
  for (; j < limit && j + 8 <= n; j += 8) {
    const std::uint64_t diff = load64(in + j) ^ want;
    if (diff) return std::min(limit, j + firstByte(diff));
  }
  for (; j < limit; ++j)
    if (in[j] != in[i]) return j;
  return limit;
}

// Where the stretch of bytes from i that do not repeat ends: where three
// equal bytes start, or kMaxChunk bytes from i. A byte repeated twice stays
// in it. No run starts at i.
inline std::size_t literalEnd(const unsigned char* in, std::size_t i, std::size_t n) {
  const std::size_t limit = std::min(n, i + kMaxChunk);
  std::size_t j = i + 1;
  for (; j < limit && j + 10 <= n; j += 8) {
    // Byte k of the mask: in[j + k] is the next byte and the one after it.
    const std::uint64_t next = load64(in + j + 1);
    const std::uint64_t three = zeroBytes((load64(in + j) ^ next) | (next ^ load64(in + j + 2)));
    if (three) return std::min(limit, j + firstByte(three));
  }
  for (; j < limit && j + 2 < n; ++j)
    if (in[j] == in[j + 1] && in[j] == in[j + 2]) return j;
  return limit;
}

// Bit k: p[k] is p[k + 1], for k below 64 (reads p[0, 65)).
inline std::uint64_t sameAsNext(const unsigned char* p) {
  std::uint64_t m = 0;
#if defined(__SSE2__)
  for (int q = 0; q < 4; ++q) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q + 1));
    m |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << (16 * q);
  }
#else
  // A word at a time: its marks, in memory order, gathered into a byte.
  for (int w = 0; w < 8; ++w) {
    std::uint64_t z = zeroBytes(load64(p + 8 * w) ^ load64(p + 8 * w + 1));
    if (!kLittleEndian) z = __builtin_bswap64(z);
    m |= ((z >> 7) * 0x0102040810204080ull) >> 56 << (8 * w);
  }
#endif
  return m;
}

}  // namespace run_length_words

// A literal stretch ends only at a run of three or more (which saves at
// least the length byte it cost), at kMaxChunk bytes or at the end, and a
// chunk that starts with a byte repeated twice is a run of two bytes, as
// cheap as the bytes themselves: the coded form is at most the bytes, a
// length byte for each full stretch, one for the last and the end.
std::size_t runLengthEncode(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t room) {
  using namespace run_length_words;
  if (room == 0) return 0;
  unsigned char* o = out;
  const unsigned char* const endMark = out + room - 1;  // kept for the end
  std::size_t i = 0;
  // Rendered rows are mostly short chunks (a stem's few bytes of ink, a grey
  // pixel beside it): where each ends is read from masks of the 64 bytes
  // from i, made before the chunks in them are walked, so that a chunk waits
  // for the one before only through a shift and a count of zeros. While 80
  // bytes of input are left (a literal is copied 16 bytes at a time) and
  // room for what 64 bytes become.
  while (i + 80 <= n && endMark - o >= 160) {
    const unsigned char* p = in + i;
    const std::uint64_t same = sameAsNext(p);  // bit k: p[k] is p[k + 1]
    const std::uint64_t three = same & (same >> 1 | std::uint64_t(p[64] == p[65]) << 63);  // a run starts at p[k]
    std::size_t k = 0;
    while (k < 64) {
      if (same >> k & 1) {
        const std::uint64_t stops = ~same >> k;
        const std::size_t end = stops ? k + unsigned(__builtin_ctzll(stops)) + 1 : runEnd(in, i + k, n) - i;
        o[0] = static_cast<unsigned char>(257 - (end - k));
        o[1] = p[k];
        o += 2;
        k = end;
        continue;
      }
      const std::uint64_t starts = three >> k;
      if (!starts) {
        // The stretch goes on past the 64 bytes.
        const std::size_t end = literalEnd(in, i + k, n) - i, count = end - k;
        if (std::size_t(endMark - o) < count + 1) return 0;
        *o++ = static_cast<unsigned char>(count - 1);
        std::memcpy(o, p + k, count);
        o += count;
        k = end;
        break;
      }
      const std::size_t count = unsigned(__builtin_ctzll(starts));
      *o = static_cast<unsigned char>(count - 1);
      for (std::size_t c = 0; c < count; c += 16) std::memcpy(o + 1 + c, p + k + c, 16);
      o += count + 1;
      k += count;
    }
    i += k;
  }
  // The last bytes, or the last of the room.
  while (i < n) {
    if (i + 1 < n && in[i] == in[i + 1]) {
      const std::size_t end = runEnd(in, i, n);
      if (endMark - o < 2) return 0;
      o[0] = static_cast<unsigned char>(257 - (end - i));
      o[1] = in[i];
      o += 2;
      i = end;
      continue;
    }
    const std::size_t end = literalEnd(in, i, n), count = end - i;
    if (std::size_t(endMark - o) < count + 1) return 0;
    *o++ = static_cast<unsigned char>(count - 1);
    std::memcpy(o, in + i, count);
    o += count;
    i = end;
  }
  *o++ = kRunLengthEnd;
  return std::size_t(o - out);
}

std::size_t runLengthRun(unsigned char byte, std::size_t n, unsigned char* out) {
  std::size_t o = 0;
  for (; n >= 2;) {
    const std::size_t run = std::min(n, run_length_words::kMaxChunk);
    out[o++] = static_cast<unsigned char>(257 - run);
    out[o++] = byte;
    n -= run;
  }
  if (n == 1) {
    out[o++] = 0;  // one byte as it is: a run is two or more
    out[o++] = byte;
  }
  return o;
}

namespace run_length_words {

// Walks the coded bytes: literal(bytes, count) for each stretch as it is,
// run(count, byte) for each run. True when they are whole: every length's
// bytes there, the end last and nothing after it.
template <typename Literal, typename Run>
bool walkCoded(const unsigned char* in, std::size_t n, Literal literal, Run run) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned length = in[i++];
    if (length == kRunLengthEnd) return i == n;
    if (length < 128) {
      if (n - i < length + 1) return false;
      literal(in + i, std::size_t(length) + 1);
      i += length + 1;
    } else {
      if (i == n) return false;
      run(std::size_t(257 - length), in[i]);
      ++i;
    }
  }
  return false;  // no end
}

}  // namespace run_length_words

bool runLengthDecode(const unsigned char* in, std::size_t n, std::vector<unsigned char>& out) {
  return run_length_words::walkCoded(
      in, n, [&](const unsigned char* bytes, std::size_t count) { out.insert(out.end(), bytes, bytes + count); },
      [&](std::size_t count, unsigned char byte) { out.insert(out.end(), count, byte); });
}

bool runLengthDecodedSize(const unsigned char* in, std::size_t n, std::size_t* decoded) {
  std::size_t total = 0;
  if (!run_length_words::walkCoded(
          in, n, [&](const unsigned char*, std::size_t count) { total += count; },
          [&](std::size_t count, unsigned char) { total += count; }))
    return false;
  *decoded = total;
  return true;
}

}  // namespace platform
