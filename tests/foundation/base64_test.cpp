/*
 * Checks the base64 functions in both directions, over the standard and the URL alphabet, with
 * tables of known texts and a round trip of all 256 byte values. The decoders differ in what they
 * forgive and in what a refusal does to the output. The strict standard decoder and the
 * blank-skipping one empty it, while the strict URL decoder leaves it as it was. Output vectors
 * therefore start with stale bytes where that difference matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base64.h"

namespace {

// Copies by iterator range, so zero bytes stay in the string and comparisons cover the full
// length.
std::string str(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(Base64, EncodesEveryTailLengthAndAllBytes) {
  // The explicit lengths keep the zero byte in the input. FF FE 00 splits into the six-bit groups
  // 63, 63, 56 and 0, spelled "//4A"; FB FF gives 62, 63 and 60, spelled "+/8=".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"}, {std::string("\xFB\xFF", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.in), c.out) << c.out;
    std::vector<unsigned char> back;
    // The strict decoder refuses an empty text although the encoder produces one for empty input,
    // so the expected result is false for the first row alone.
    EXPECT_EQ(base64::decodeStrict(c.out, back), !c.out.empty()) << c.out;
    EXPECT_EQ(str(back), c.in) << c.out;
    EXPECT_EQ(base64::decodeLenient(c.out), c.in) << c.out;
  }
  std::string all;
  // 256 is 85 times 3 plus 1, so this text also ends in a one-byte tail with two padding signs.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::vector<unsigned char> back;
  ASSERT_TRUE(base64::decodeStrict(base64::encode(all), back));
  EXPECT_EQ(str(back), all);
}

TEST(Base64, StrictTakesOnlyTheCanonicalSpelling) {
  // In "Zg==" the second character stands for 100000, whose low four bits belong to no byte.
  // "Zh==" has 100001 there, so it would decode to the same "f" by a second spelling.
  const char* refused[] = {
      "",          // nothing
      "Zg",        // padding left off
      "Zg=",       // not whole quads
      "Zh==",      // unused bits set (non-canonical "f")
      "Zm9=",      // unused bits set (non-canonical "fo")
      "Zg==Zg==",  // padding inside
      "Z===",      // too much padding
      "====",      // padding only
      "Zm9v\n",    // line break
      "Zm 9",      // blank
      "Zm9-",      // URL-safe alphabet
      "Zm9_",
  };
  for (const char* text : refused) {
    // The three old bytes show that a refusal clears the output.
    std::vector<unsigned char> out{1, 2, 3};
    EXPECT_FALSE(base64::decodeStrict(text, out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
}

TEST(Base64, LenientSkipsWhatIsNotInTheAlphabet) {
  // Padding may be missing and leftover bits are dropped. A single "Z" carries six bits, too few
  // for a byte, and gives an empty result.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Zm9v\nYmFy\n", "foobar"}, {"Zm9vYg", "foob"}, {" Z m 9 v ", "foo"},
      {"!!!", ""},                {"Zh==", "f"},      {"Z", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64::decodeLenient(c.in), c.out) << c.in;
}

TEST(Base64, UrlAlphabetWithoutPaddingRoundTrips) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},       {"f", "Zg"},         {"fo", "Zm8"},  {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {std::string("\xFF\xFE\x00", 3), "__4A"}, {std::string("\xFB\xFF", 2), "-_8"},
      {"*", "Kg"},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    EXPECT_EQ(base64::encodeUrl(p, c.in.size()), c.out) << c.out;
    // The old byte must be replaced, not added to. The empty text is accepted here, unlike in
    // decodeStrict, and has to leave the vector empty.
    std::vector<unsigned char> back{9};
    ASSERT_TRUE(base64::decodeUrlStrict(c.out, back)) << c.out;
    EXPECT_EQ(str(back), c.in) << c.out;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::vector<unsigned char> back;
  ASSERT_TRUE(base64::decodeUrlStrict(base64::encodeUrl(reinterpret_cast<const unsigned char*>(all.data()), 256), back));
  EXPECT_EQ(str(back), all);
}

TEST(Base64, UrlStrictTakesOnlyTheOneTextAndLeavesOutAlone) {
  const char* refused[] = {
      "Kh",      // unused bits set: "Kg" is the only text of 0x2A
      "K",       // a lone 6-bit group
      "A",       // the same
      "Zm9vY",   // five characters: a lone group at the end
      "Kg==",    // padding
      "Kg=",     //
      "Zm9+",    // standard alphabet
      "Zm9/",    //
      "Zm 9v",   // blank
      "Zm9v\n",  // line break
      "Zm9v.",   // anything else
  };
  for (const char* text : refused) {
    // On refusal these three bytes must still be there, so a caller keeps its earlier value.
    std::vector<unsigned char> out{1, 2, 3};
    EXPECT_FALSE(base64::decodeUrlStrict(text, out)) << text;
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 2, 3})) << text;
  }
}

TEST(Base64, SkippingBlanksPassesOverOnlyBreaksBlanksAndPadding) {
  std::vector<unsigned char> out;
  EXPECT_TRUE(base64::decodeSkippingBlanks("=Z m\r\n9v==\n", out));
  EXPECT_EQ(out, (std::vector<unsigned char>{'f', 'o', 'o'}));
  EXPECT_TRUE(base64::decodeSkippingBlanks("Zm8", out));  // leftover bits dropped
  EXPECT_EQ(out, (std::vector<unsigned char>{'f', 'o'}));
  // A tab is refused although blanks, CR and LF are skipped, and neither URL character is
  // accepted.
  for (const char* refused : {"Zm9v\t", "Zm-v", "Zm_v", "Zm9v."}) {
    out = {1};
    EXPECT_FALSE(base64::decodeSkippingBlanks(refused, out)) << refused;
    EXPECT_TRUE(out.empty()) << refused;
  }
}
