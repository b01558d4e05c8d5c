/*
 * Converts rows of BGRx pixels to luma, grey or packed RGB and tests rows for white, with plain,
 * SSE2, SSSE3 and AVX2 versions that give the same results. The public calls go through a table of
 * function pointers chosen once from the CPU's features, while the With calls look up the table
 * for the code they are given. Each vector loop handles whole steps and hands the remaining pixels
 * to a narrower version, ending in the plain one. A change to the arithmetic in one version
 * therefore has to be made in all of them.
 */
#include "platform/luma.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Decides only whether the vector functions are compiled. Those beyond SSE2 carry their own target
// attribute, so the build needs no special flags, and the CPU is asked at run time.
#define TW_LUMA_X86 1
#endif

namespace platform {
namespace {

// Every sum stays within 16 bits: 256 x 255 at most.
inline unsigned lumaOf(const unsigned char* px) { return (29u * px[0] + 150u * px[1] + 77u * px[2]) >> 8; }

// Both the luma and the fourth byte are read before anything is written, which is what lets src
// and dst be the same memory.
void bgrxPlain(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
    const unsigned char y = static_cast<unsigned char>(lumaOf(src));
    const unsigned char x = src[3];
    dst[0] = dst[1] = dst[2] = y;
    dst[3] = x;
  }
}

void grey8Plain(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 4) dst[i] = static_cast<unsigned char>(lumaOf(src));
}

void rgbPlain(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
}

// Equal channels need no weighing: the weights add up to 256, so a grey g gives 256 g >> 8 = g.
// The bytes before the first coloured pixel have already been written when this returns false.
bool greyOnlyPlain(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 4) {
    if (src[0] != src[1] || src[1] != src[2]) return false;
    dst[i] = src[1];
  }
  return true;
}

// Paper is white: every byte 0xFF, a BGRx pixel's fourth byte aside.
bool paperPlain(const unsigned char* src, std::size_t bytes, bool bgrx) {
  // In little-endian order the set bytes are 3 and 7 of the word, the fourth bytes of two pixels.
  // ORing them in makes those bytes pass whatever they hold.
  const std::uint64_t mask = bgrx ? 0xFF000000FF000000ull : 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    if ((w | mask) != ~std::uint64_t(0)) return false;
  }
  // i is a multiple of 8 here, so i % 4 is still the position within a pixel, provided src starts
  // at one.
  for (; i < bytes; ++i)
    if (src[i] != 0xFF && (!bgrx || i % 4 != 3)) return false;
  return true;
}

#ifdef TW_LUMA_X86
// The weights are split so that pmaddubsw (unsigned pixel bytes times signed
// weight bytes, pairs summed into signed 16 bits) cannot saturate: each pixel
// B G R x is shuffled to B G G R and weighed 29 99 | 51 77 (each pair sums to
// at most 128 x 255 = 32640); adding the two pairs gives 29 B + 150 G + 77 R,
// at most 65280, exact as an unsigned 16-bit word.
#define TW_LUMA_SHUFFLE 0, 1, 1, 2, 4, 5, 5, 6, 8, 9, 9, 10, 12, 13, 13, 14
#define TW_LUMA_WEIGHTS 29, 99, 51, 77, 29, 99, 51, 77, 29, 99, 51, 77, 29, 99, 51, 77
// Spreads the low byte of 16-bit words 0 to 3 over the first three bytes of
// four pixels; the fourth byte of each pixel is left 0.
#define TW_LUMA_SPREAD 0, 0, 0, -1, 2, 2, 2, -1, 4, 4, 4, -1, 6, 6, 6, -1

// Gives two partial sums a pixel, which the caller's hadd joins. For B 10, G 20, R 30 they are 29
// x 10 + 99 x 20 = 2270 and 51 x 20 + 77 x 30 = 3330; together 5600, and 5600 >> 8 = 21, as in
// lumaOf.
__attribute__((target("ssse3"))) inline __m128i sums4Ssse3(__m128i px, __m128i shuffle, __m128i weights) {
  return _mm_maddubs_epi16(_mm_shuffle_epi8(px, shuffle), weights);
}

__attribute__((target("ssse3"))) void bgrxSsse3(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  const __m128i shuffle = _mm_setr_epi8(TW_LUMA_SHUFFLE);
  const __m128i weights = _mm_setr_epi8(TW_LUMA_WEIGHTS);
  const __m128i spread = _mm_setr_epi8(TW_LUMA_SPREAD);
  const __m128i fourth = _mm_set1_epi32(int(0xFF000000u));
  std::size_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    // Both vectors are loaded before either store, so converting in place reads no pixel already
    // overwritten. The hadd below wraps rather than saturates, and the shift after it is the
    // logical one: a white pixel's 65280 is negative as a signed word but still comes out as 255.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16));
    // Words 0-3: pixels 0-3 of a; words 4-7: pixels 0-3 of b.
    const __m128i y = _mm_srli_epi16(_mm_hadd_epi16(sums4Ssse3(a, shuffle, weights), sums4Ssse3(b, shuffle, weights)), 8);
    const __m128i ya = _mm_shuffle_epi8(y, spread);
    // Moves words 4 to 7 down to where the spread pattern looks for them.
    const __m128i yb = _mm_shuffle_epi8(_mm_srli_si128(y, 8), spread);
    // The spread left the fourth byte 0, so ORing in the source's fourth byte keeps it unchanged.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_or_si128(ya, _mm_and_si128(a, fourth)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16), _mm_or_si128(yb, _mm_and_si128(b, fourth)));
  }
  // At most 7 pixels are left; the plain code also does the whole row when it is shorter than 8.
  bgrxPlain(src + 4 * i, dst + 4 * i, pixels - i);
}

__attribute__((target("ssse3"))) void grey8Ssse3(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  const __m128i shuffle = _mm_setr_epi8(TW_LUMA_SHUFFLE);
  const __m128i weights = _mm_setr_epi8(TW_LUMA_WEIGHTS);
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + 4 * i);
    const __m128i lo = _mm_hadd_epi16(sums4Ssse3(_mm_loadu_si128(s), shuffle, weights),
                                      sums4Ssse3(_mm_loadu_si128(s + 1), shuffle, weights));
    const __m128i hi = _mm_hadd_epi16(sums4Ssse3(_mm_loadu_si128(s + 2), shuffle, weights),
                                      sums4Ssse3(_mm_loadu_si128(s + 3), shuffle, weights));
    // After the shift each word is at most 255, so the saturating pack changes no value. SSE packs
    // keep the order, so the 16 lumas land in pixel order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
  }
  grey8Plain(src + 4 * i, dst + i, pixels - i);
}

// SSE2 (every x86-64 has it), filed with the SSSE3 code. A block at a time
// is checked and then copied, so the pixels are read from memory once.
bool greyOnlySse2(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  // In pixels, so a block is 4096 bytes of source. It has to stay a multiple of 16, because the
  // copy loop below moves 16 pixels a step up to the same end.
  constexpr std::size_t kBlock = 1024;
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  const __m128i low8 = _mm_set1_epi32(0xFF);
  std::size_t i = 0;
  while (i + 16 <= pixels) {
    // Rounds the last block down to whole steps of 16. A row of 1500 pixels takes blocks of 1024
    // and 464, and the last 12 go to the plain code.
    const std::size_t end = i + std::min(kBlock, (pixels - i) & ~std::size_t(15));
    __m128i diff = _mm_setzero_si128();
    for (std::size_t j = i; j < end; j += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * j));
      // XOR with the pixel shifted down a byte leaves B^G in the lowest byte and G^R in the next,
      // both 0 only for a grey pixel. The upper two bytes mix in the fourth byte and are masked
      // off below. Differences gather over the whole block, so there is one branch a block.
      diff = _mm_or_si128(diff, _mm_xor_si128(v, _mm_srli_epi32(v, 8)));
    }
    // A failing block is not copied, but earlier blocks are already in dst.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(diff, low16), _mm_setzero_si128())) != 0xFFFF) return false;
    for (; i < end; i += 16) {
      const __m128i* s = reinterpret_cast<const __m128i*>(src + 4 * i);
      // Shifting by 8 brings green to the low byte, and the mask clears what came down with it.
      // With values of 0 to 255, neither pack below saturates.
      const __m128i a = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(s), 8), low8);
      const __m128i b = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(s + 1), 8), low8);
      const __m128i c = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(s + 2), 8), low8);
      const __m128i d = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(s + 3), 8), low8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
  }
  return greyOnlyPlain(src + 4 * i, dst + i, pixels - i);
}

// 64 bytes a step (rows of ink mostly fail in the first), checked with one
// mask. The fourth-byte mask holds for a row whose length is a multiple of 4
// bytes, as every BGRx row is.
bool paperSse2(const unsigned char* src, std::size_t bytes, bool bgrx) {
  const __m128i fourth = bgrx ? _mm_set1_epi32(int(0xFF000000u)) : _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    // A bit survives the AND only when it is set in all four vectors, so one comparison covers all
    // 64 bytes.
    const __m128i all = _mm_and_si128(_mm_and_si128(_mm_loadu_si128(s), _mm_loadu_si128(s + 1)),
                                      _mm_and_si128(_mm_loadu_si128(s + 2), _mm_loadu_si128(s + 3)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(all, fourth), ones)) != 0xFFFF) return false;
  }
  // The rest starts at a multiple of 64 bytes, so the plain code still finds each fourth byte at i
  // % 4 == 3.
  return paperPlain(src + i, bytes - i, bgrx);
}

// Sixteen pixels a step: each shuffle packs four pixels into 12 bytes, and
// the four are joined into three whole stores.
__attribute__((target("ssse3"))) void rgbSsse3(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  // Swaps blue and red and drops the fourth byte. Each -1 writes a 0, which the ORs below rely on:
  // the top four bytes must be empty for the next vector's bytes to go in.
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16, src += 64, dst += 48) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src);
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(s), order);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(s + 1), order);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(s + 2), order);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(s + 3), order);
    // 12 bytes of each, joined into three full vectors.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    // The stores take 12 bytes of a and 4 of b, then 8 of b and 8 of c, then 4 of c and 12 of d:
    // 48 bytes, with nothing written past the sixteenth pixel.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  // The loop moves src and dst themselves, so they are passed on without an offset, unlike in the
  // other functions.
  rgbPlain(src, dst, pixels - i);
}

// The shuffle and the multiply-add work within each 128-bit lane, so the callers give every
// pattern twice, once a lane.
__attribute__((target("avx2"))) inline __m256i sums8Avx2(__m256i px, __m256i shuffle, __m256i weights) {
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, shuffle), weights);
}

__attribute__((target("avx2"))) void bgrxAvx2(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  const __m256i shuffle = _mm256_setr_epi8(TW_LUMA_SHUFFLE, TW_LUMA_SHUFFLE);
  const __m256i weights = _mm256_setr_epi8(TW_LUMA_WEIGHTS, TW_LUMA_WEIGHTS);
  const __m256i spread = _mm256_setr_epi8(TW_LUMA_SPREAD, TW_LUMA_SPREAD);
  const __m256i fourth = _mm256_set1_epi32(int(0xFF000000u));
  std::size_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    const __m256i s = sums8Avx2(a, shuffle, weights);
    // Per 128-bit lane, words 0-3 are that lane's four pixels; the spread
    // puts each back in its own lane's pixel.
    const __m256i y = _mm256_srli_epi16(_mm256_hadd_epi16(s, s), 8);
    // The single source vector was loaded whole before this store, so src and dst may be the same
    // here too.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i),
                        _mm256_or_si256(_mm256_shuffle_epi8(y, spread), _mm256_and_si256(a, fourth)));
  }
  bgrxPlain(src + 4 * i, dst + 4 * i, pixels - i);
}

__attribute__((target("avx2"))) void grey8Avx2(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  const __m256i shuffle = _mm256_setr_epi8(TW_LUMA_SHUFFLE, TW_LUMA_SHUFFLE);
  const __m256i weights = _mm256_setr_epi8(TW_LUMA_WEIGHTS, TW_LUMA_WEIGHTS);
  // Lane-wise packing leaves groups of four pixels in the order
  // a0 b0 c0 d0 a1 b1 c1 d1; this puts them back in a0 a1 b0 b1 ... order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    const __m256i* s = reinterpret_cast<const __m256i*>(src + 4 * i);
    const __m256i ab = _mm256_hadd_epi16(sums8Avx2(_mm256_loadu_si256(s), shuffle, weights),
                                         sums8Avx2(_mm256_loadu_si256(s + 1), shuffle, weights));
    const __m256i cd = _mm256_hadd_epi16(sums8Avx2(_mm256_loadu_si256(s + 2), shuffle, weights),
                                         sums8Avx2(_mm256_loadu_si256(s + 3), shuffle, weights));
    // Packing gives the 4-pixel groups a0 b0 c0 d0 in the low lane and a1 b1 c1 d1 in the high
    // one. The permutation takes groups 0, 4, 1, 5 and so on, which restores a0 a1 b0 b1 c0 c1 d0
    // d1.
    const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(ab, 8), _mm256_srli_epi16(cd, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permutevar8x32_epi32(packed, order));
  }
  // Up to 31 pixels are left, enough for one more vector step. A row of 50 pixels is done as 32
  // here, 16 in the SSSE3 code and 2 in the plain code.
  grey8Ssse3(src + 4 * i, dst + i, pixels - i);
}

// Eight pixels a vector: checked four vectors at a time, their greens then
// packed to bytes in order.
__attribute__((target("avx2"))) bool greyOnlyAvx2(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i low8 = _mm256_set1_epi32(0xFF);
  // The two packs below work lane by lane and leave the groups interleaved as in grey8Avx2, so the
  // same permutation is needed.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    const __m256i* s = reinterpret_cast<const __m256i*>(src + 4 * i);
    const __m256i a = _mm256_loadu_si256(s), b = _mm256_loadu_si256(s + 1);
    const __m256i c = _mm256_loadu_si256(s + 2), d = _mm256_loadu_si256(s + 3);
    const __m256i diff =
        _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(a, _mm256_srli_epi32(a, 8)), _mm256_xor_si256(b, _mm256_srli_epi32(b, 8))),
                        _mm256_or_si256(_mm256_xor_si256(c, _mm256_srli_epi32(c, 8)), _mm256_xor_si256(d, _mm256_srli_epi32(d, 8))));
    // testz is true when no bit of diff lies under the mask, that is when B^G and G^R are 0 in all
    // 32 pixels. The check comes before the store, but earlier steps have already written to dst.
    if (!_mm256_testz_si256(diff, low16)) return false;
    const __m256i ab = _mm256_packus_epi32(_mm256_and_si256(_mm256_srli_epi32(a, 8), low8),
                                           _mm256_and_si256(_mm256_srli_epi32(b, 8), low8));
    const __m256i cd = _mm256_packus_epi32(_mm256_and_si256(_mm256_srli_epi32(c, 8), low8),
                                           _mm256_and_si256(_mm256_srli_epi32(d, 8), low8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order));
  }
  return greyOnlySse2(src + 4 * i, dst + i, pixels - i);
}
// 128 bytes a step.
__attribute__((target("avx2"))) bool paperAvx2(const unsigned char* src, std::size_t bytes, bool bgrx) {
  const __m256i fourth = bgrx ? _mm256_set1_epi32(int(0xFF000000u)) : _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    const __m256i* s = reinterpret_cast<const __m256i*>(src + i);
    const __m256i all = _mm256_and_si256(_mm256_and_si256(_mm256_loadu_si256(s), _mm256_loadu_si256(s + 1)),
                                         _mm256_and_si256(_mm256_loadu_si256(s + 2), _mm256_loadu_si256(s + 3)));
    // testc is true when every bit of ones is also set in its first argument, so one bit missing
    // from any of the four vectors ends the test.
    if (!_mm256_testc_si256(_mm256_or_si256(all, fourth), ones)) return false;
  }
  return paperSse2(src + i, bytes - i, bgrx);
}
#endif

// One complete set of conversions. code names the set really in use, which is what lumaCode
// reports.
struct Kernels {
  LumaCode code;
  void (*bgrx)(const unsigned char*, unsigned char*, std::size_t);
  void (*grey8)(const unsigned char*, unsigned char*, std::size_t);
  bool (*greyOnly)(const unsigned char*, unsigned char*, std::size_t);
  void (*rgb)(const unsigned char*, unsigned char*, std::size_t);
  bool (*paper)(const unsigned char*, std::size_t, bool);
};

// Looks up a set without asking the CPU. A code this build has no functions for gets the plain
// set, with code set to Plain as well.
Kernels kernelsFor(LumaCode code) {
  switch (code) {
#ifdef TW_LUMA_X86
    // There is no AVX2 version of the RGB packing, so this set borrows the SSSE3 one.
    case LumaCode::Avx2: return {code, bgrxAvx2, grey8Avx2, greyOnlyAvx2, rgbSsse3, paperAvx2};
    case LumaCode::Ssse3: return {code, bgrxSsse3, grey8Ssse3, greyOnlySse2, rgbSsse3, paperSse2};
#endif
    default: return {LumaCode::Plain, bgrxPlain, grey8Plain, greyOnlyPlain, rgbPlain, paperPlain};
  }
}

// The first call picks the widest set the CPU runs and later calls reuse it. Initialising a local
// static is thread-safe, so the first calls may come from several threads at once.
const Kernels& best() {
  static const Kernels k = kernelsFor(lumaCodeRuns(LumaCode::Avx2)    ? LumaCode::Avx2
                                      : lumaCodeRuns(LumaCode::Ssse3) ? LumaCode::Ssse3
                                                                      : LumaCode::Plain);
  return k;
}

}  // namespace

bool lumaCodeRuns(LumaCode code) {
#ifdef TW_LUMA_X86
  // Needed before __builtin_cpu_supports when this runs ahead of the program's constructors, as
  // from a static initialiser; repeating it does no harm.
  __builtin_cpu_init();
#endif
  switch (code) {
    case LumaCode::Plain: return true;
#ifdef TW_LUMA_X86
    case LumaCode::Ssse3: return __builtin_cpu_supports("ssse3");
    // SSSE3 is asked for too, because the AVX2 set calls SSSE3 functions for RGB and for the ends
    // of grey rows.
    case LumaCode::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3");
#endif
    default: return false;
  }
}

LumaCode lumaCode() { return best().code; }

void lumaBgrx(const unsigned char* src, unsigned char* dst, std::size_t pixels) { best().bgrx(src, dst, pixels); }
void lumaGrey8(const unsigned char* src, unsigned char* dst, std::size_t pixels) { best().grey8(src, dst, pixels); }
bool greyOnly(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  return best().greyOnly(src, dst, pixels);
}
void rgbOfBgrx(const unsigned char* src, unsigned char* dst, std::size_t pixels) { best().rgb(src, dst, pixels); }
bool paperOnly(const unsigned char* src, std::size_t bytes, bool bgrx) { return best().paper(src, bytes, bgrx); }

// Skips the cached choice and looks the set up on each call. Naming a code the CPU lacks would run
// instructions it does not have and end the process.
void lumaBgrxWith(LumaCode code, const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  kernelsFor(code).bgrx(src, dst, pixels);
}
void lumaGrey8With(LumaCode code, const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  kernelsFor(code).grey8(src, dst, pixels);
}
bool greyOnlyWith(LumaCode code, const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  return kernelsFor(code).greyOnly(src, dst, pixels);
}
void rgbOfBgrxWith(LumaCode code, const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  kernelsFor(code).rgb(src, dst, pixels);
}
bool paperOnlyWith(LumaCode code, const unsigned char* src, std::size_t bytes, bool bgrx) {
  return kernelsFor(code).paper(src, bytes, bgrx);
}

}  // namespace platform
