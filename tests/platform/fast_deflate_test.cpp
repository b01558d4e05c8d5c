// Deflated buffers are zlib streams that zlib itself inflates to the same
// bytes, within the bound, whatever their shape; a room too small for them
// gives 0, never a cut stream.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "platform/fast_deflate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Only the low 8
// bits of each 32-bit draw are kept.
Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

TEST(FastDeflate, EveryShapeOfBytesInflatesBackWithinTheBound) {
  Bytes text;
  // Thirty of every 40 rows carry 3 dark bytes in each 23, and the other ten are white, which
  // gives short repeats, repeats one row (2480 bytes) apart and white runs of 24800 bytes.
  for (int row = 0; row < 400; ++row)
    for (int x = 0; x < 2480; ++x) text.push_back((row % 40 < 30 && x % 23 < 3) ? 0 : 255);
  Bytes runsOfNoise = noise(1 << 20, 2);
  // Each 4096-byte stretch becomes 2048 equal bytes followed by 2048 of noise. The size is a
  // multiple of 4096, so the last fill ends inside the buffer.
  for (std::size_t i = 0; i < runsOfNoise.size(); i += 4096) std::fill_n(runsOfNoise.begin() + i, 2048, 0);
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"nothing", {}},
      {"one byte", {7}},
      {"paper", Bytes(3 << 20, 255)},
      {"text rows", text},
      {"noise", noise(1 << 20, 1)},
      {"noise and paper", runsOfNoise},
      {"a stored block's length of noise and one", noise(65536, 3)},
  };
  platform::FastDeflate d;
  for (const auto& c : cases) {
    Bytes out(platform::FastDeflate::bound(c.in.size()));
    const std::size_t n = d.compress(c.in.data(), c.in.size(), out.data(), out.size());
    ASSERT_GT(n, 0u) << c.name;
    ASSERT_LE(n, out.size()) << c.name;
    // The spare byte lets a stream that inflates to one byte too many show up in the comparison,
    // and keeps the buffer from being empty for the empty input.
    Bytes back(c.in.size() + 1);
    uLongf got = back.size();
    ASSERT_EQ(uncompress(back.data(), &got, out.data(), uLong(n)), Z_OK) << c.name;
    back.resize(got);
    EXPECT_EQ(back, c.in) << c.name;
    if (std::string(c.name) == "paper") {
      // For 3145728 equal bytes the stream must stay under 31457, so merely storing them would
      // fail here.
      EXPECT_LT(n, c.in.size() / 100);
    }
  }
}

TEST(FastDeflate, ARoomTooSmallGivesNothing) {
  platform::FastDeflate d;
  const Bytes in = noise(200000, 4);
  Bytes out(platform::FastDeflate::bound(in.size()));
  // Noise does not shrink, so even 199999 bytes of room are too few for 200000 of input.
  for (std::size_t room : {std::size_t(0), std::size_t(10), in.size() / 2, in.size() - 1})
    EXPECT_EQ(d.compress(in.data(), in.size(), out.data(), room), 0u) << room;
  // The same compressor goes on as before.
  const std::size_t n = d.compress(in.data(), in.size(), out.data(), out.size());
  ASSERT_GT(n, 0u);
  Bytes back(in.size());
  uLongf got = back.size();
  EXPECT_EQ(uncompress(back.data(), &got, out.data(), uLong(n)), Z_OK);
  EXPECT_EQ(back, in);
}

}  // namespace
