// The luma conversions through every code path this CPU runs, against the
// plain formula for every colour.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/luma.h"

using platform::LumaCode;

namespace {

unsigned char plain(const unsigned char* p) { return static_cast<unsigned char>((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8); }

}  // namespace

TEST(Luma, EveryColourAndFourthByteThroughEveryCodePath) {
  // All 2^24 colours, the fourth byte running through every value as well.
  const size_t n = size_t(1) << 24;
  std::vector<unsigned char> src(4 * n);
  for (size_t i = 0; i < n; ++i) {
    src[4 * i] = static_cast<unsigned char>(i);
    src[4 * i + 1] = static_cast<unsigned char>(i >> 8);
    src[4 * i + 2] = static_cast<unsigned char>(i >> 16);
    src[4 * i + 3] = static_cast<unsigned char>(i * 7 + 3);
  }
  std::vector<unsigned char> want8(n);
  for (size_t i = 0; i < n; ++i) want8[i] = plain(&src[4 * i]);
  int ran = 0;
  for (LumaCode code : {LumaCode::Plain, LumaCode::Ssse3, LumaCode::Avx2}) {
    if (!platform::lumaCodeRuns(code)) continue;
    ++ran;
    SCOPED_TRACE(int(code));
    std::vector<unsigned char> bgrx(4 * n), grey(n);
    platform::lumaBgrxWith(code, src.data(), bgrx.data(), n);
    platform::lumaGrey8With(code, src.data(), grey.data(), n);
    size_t bad = 0;
    for (size_t i = 0; i < n && bad < 5; ++i) {
      const unsigned char y = want8[i];
      if (bgrx[4 * i] != y || bgrx[4 * i + 1] != y || bgrx[4 * i + 2] != y || bgrx[4 * i + 3] != src[4 * i + 3] ||
          grey[i] != y) {
        ADD_FAILURE() << "pixel " << i;
        ++bad;
      }
    }
    // Every length up to a few vectors (the tails), in place, and nothing
    // written past the end.
    for (size_t len = 0; len <= 70; ++len) {
      std::vector<unsigned char> inPlace(src.begin() + 4000, src.begin() + 4000 + 4 * len);
      inPlace.resize(4 * len + 8, 0xCC);
      std::vector<unsigned char> g(len + 8, 0xCC);
      platform::lumaBgrxWith(code, inPlace.data(), inPlace.data(), len);
      platform::lumaGrey8With(code, &src[4000], g.data(), len);
      for (size_t i = 0; i < len; ++i) {
        ASSERT_EQ(inPlace[4 * i], want8[1000 + i]) << len;
        ASSERT_EQ(inPlace[4 * i + 3], src[4000 + 4 * i + 3]) << len;
        ASSERT_EQ(g[i], want8[1000 + i]) << len;
      }
      for (size_t i = 4 * len; i < inPlace.size(); ++i) ASSERT_EQ(inPlace[i], 0xCC) << len;
      for (size_t i = len; i < g.size(); ++i) ASSERT_EQ(g[i], 0xCC) << len;
    }
  }
  EXPECT_GE(ran, 1);
  EXPECT_TRUE(platform::lumaCodeRuns(platform::lumaCode()));
}

// Grey pixels come out as one byte each, whatever the fourth byte; one pixel
// off grey in any channel, at any place (every tail length, past a vector's
// and a block's end), is found.
TEST(Luma, GreyOnlyTakesGreyPixelsAndFindsTheFirstThatIsNot) {
  const size_t n = 3000;
  std::vector<unsigned char> src(4 * n);
  for (size_t i = 0; i < n; ++i) {
    src[4 * i] = src[4 * i + 1] = src[4 * i + 2] = static_cast<unsigned char>(i * 13);
    src[4 * i + 3] = static_cast<unsigned char>(i * 7 + 3);
  }
  for (LumaCode code : {LumaCode::Plain, LumaCode::Ssse3, LumaCode::Avx2}) {
    if (!platform::lumaCodeRuns(code)) continue;
    SCOPED_TRACE(int(code));
    for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(31), size_t(32), size_t(33),
                       size_t(1023), size_t(1024), size_t(1040), size_t(3000)}) {
      std::vector<unsigned char> g(len + 8, 0xCC);
      ASSERT_TRUE(platform::greyOnlyWith(code, src.data(), g.data(), len)) << len;
      for (size_t i = 0; i < len; ++i) ASSERT_EQ(g[i], src[4 * i + 1]) << len;
      for (size_t i = len; i < g.size(); ++i) ASSERT_EQ(g[i], 0xCC) << len;
    }
    for (size_t at : {size_t(0), size_t(7), size_t(31), size_t(32), size_t(1023), size_t(1024), size_t(2999)})
      for (int channel = 0; channel < 3; ++channel) {
        std::vector<unsigned char> off = src, g(n);
        off[4 * at + channel] ^= 1;
        EXPECT_FALSE(platform::greyOnlyWith(code, off.data(), g.data(), n)) << at << " " << channel;
        EXPECT_TRUE(platform::greyOnlyWith(code, off.data(), g.data(), at)) << at;
      }
  }
}

// RGB of BGRx pixels through every code path, for every length up to a few
// vectors and a long row: the bytes in order, nothing written past the end.
TEST(Luma, RgbOfBgrxKeepsEveryPixelAndNothingMore) {
  std::vector<unsigned char> src(4 * 5000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 31 + (i >> 7));
  for (LumaCode code : {LumaCode::Plain, LumaCode::Ssse3, LumaCode::Avx2}) {
    if (!platform::lumaCodeRuns(code)) continue;
    SCOPED_TRACE(int(code));
    std::vector<size_t> lengths = {4999, 5000};
    for (size_t len = 0; len <= 70; ++len) lengths.push_back(len);
    for (size_t len : lengths) {
      std::vector<unsigned char> out(3 * len + 16, 0xCC);
      platform::rgbOfBgrxWith(code, src.data(), out.data(), len);
      for (size_t i = 0; i < len; ++i) {
        ASSERT_EQ(out[3 * i], src[4 * i + 2]) << len << " " << i;
        ASSERT_EQ(out[3 * i + 1], src[4 * i + 1]) << len << " " << i;
        ASSERT_EQ(out[3 * i + 2], src[4 * i]) << len << " " << i;
      }
      for (size_t i = 3 * len; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << len;
    }
  }
}

// Paper is found whatever the fourth bytes of BGRx pixels hold; one byte off
// white anywhere else (at every place up to a few vector steps and in a
// long row's tail) is ink, in BGRx and in grey rows of every length.
TEST(Luma, PaperOnlyFindsEveryByteOfInkButNotTheFourth) {
  for (LumaCode code : {LumaCode::Plain, LumaCode::Ssse3, LumaCode::Avx2}) {
    if (!platform::lumaCodeRuns(code)) continue;
    SCOPED_TRACE(int(code));
    for (bool bgrx : {true, false}) {
      std::vector<size_t> lengths = {1000, 19840};
      for (size_t len = 0; len <= 300; ++len) lengths.push_back(len);
      for (size_t len : lengths) {
        if (bgrx && len % 4) continue;
        std::vector<unsigned char> row(len + 8, 0xFF);
        row[len] = 0;  // past the end: never read as part of the row
        for (size_t i = 3; bgrx && i < len; i += 4) row[i] = static_cast<unsigned char>(i);
        ASSERT_TRUE(platform::paperOnlyWith(code, row.data(), len, bgrx)) << len << " " << bgrx;
        const size_t step = len > 300 ? 97 : 1;
        for (size_t at = 0; at < len; at += step) {
          if (bgrx && at % 4 == 3) continue;
          for (unsigned char ink : {0x00, 0xFE}) {
            std::vector<unsigned char> inked = row;
            inked[at] = ink;
            ASSERT_FALSE(platform::paperOnlyWith(code, inked.data(), len, bgrx)) << len << " " << at << " " << bgrx;
          }
        }
        std::vector<unsigned char> last = row;
        if (len > 0 && !(bgrx && (len - 1) % 4 == 3)) {
          last[len - 1] = 0x7F;
          ASSERT_FALSE(platform::paperOnlyWith(code, last.data(), len, bgrx)) << len;
        }
      }
    }
  }
}
