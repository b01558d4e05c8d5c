// PDF's run-length form: every shape of bytes, at lengths about the 128
// bytes a length byte counts, codes to what a plain byte-at-a-time coder of
// the same rule writes, within the bound, reading nothing past its input,
// and decodes to the same bytes; the decoder refuses a stream that is not
// whole.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/run_length.h"

namespace {

using RlBytes = std::vector<unsigned char>;

// The rule the coder follows, a byte at a time: a byte repeated at least
// twice where a chunk starts is a run; a literal stretch ends where three
// equal bytes start; either is at most 128 bytes.
RlBytes rlPlainCode(const RlBytes& in) {
  RlBytes out;
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t r = 1;
    while (i + r < n && r < 128 && in[i + r] == in[i]) ++r;
    if (r >= 2) {
      out.push_back(static_cast<unsigned char>(257 - r));
      out.push_back(in[i]);
      i += r;
      continue;
    }
    std::size_t j = i + 1;
    while (j < std::min(n, i + 128) && !(j + 2 < n && in[j] == in[j + 1] && in[j] == in[j + 2])) ++j;
    out.push_back(static_cast<unsigned char>(j - i - 1));
    out.insert(out.end(), in.begin() + std::ptrdiff_t(i), in.begin() + std::ptrdiff_t(j));
    i = j;
  }
  out.push_back(128);
  return out;
}

// Input placed so that its last byte is the last of a readable page and the
// next page is unreadable: the coder faults if it reads past its end.
class RlGuardedInput {
 public:
  explicit RlGuardedInput(std::size_t most) {
    page_ = std::size_t(::sysconf(_SC_PAGESIZE));
    readable_ = (most + page_ - 1) / page_ * page_ + page_;
    void* p = ::mmap(nullptr, readable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    if (base_) ::mprotect(base_ + readable_, page_, PROT_NONE);
  }
  ~RlGuardedInput() {
    if (base_) ::munmap(base_, readable_ + page_);
  }
  RlGuardedInput(const RlGuardedInput&) = delete;
  RlGuardedInput& operator=(const RlGuardedInput&) = delete;
  bool ok() const { return base_ != nullptr; }
  const unsigned char* place(const RlBytes& bytes) {
    unsigned char* at = base_ + readable_ - bytes.size();
    std::copy(bytes.begin(), bytes.end(), at);
    return at;
  }

 private:
  std::size_t page_ = 0, readable_ = 0;
  unsigned char* base_ = nullptr;
};

std::string rlHex(const RlBytes& b, std::size_t most = 48) {
  std::string s;
  char h[4];
  for (std::size_t i = 0; i < b.size() && i < most; ++i) {
    std::snprintf(h, sizeof h, "%02X ", b[i]);
    s += h;
  }
  return b.size() > most ? s + "..." : s;
}

// Codes the bytes from behind the guard page and checks all that holds of
// any input; returns the coded form.
RlBytes rlCodeAndCheck(RlGuardedInput& guard, const RlBytes& in) {
  const std::size_t bound = platform::runLengthBound(in.size());
  EXPECT_LE(bound, in.size() + in.size() / 128 + 2);
  RlBytes coded(bound + 16, 0xEE);
  const unsigned char* src = guard.place(in);
  const std::size_t n = platform::runLengthEncode(src, in.size(), coded.data(), bound);
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, bound);
  for (std::size_t i = bound; i < coded.size(); ++i) EXPECT_EQ(coded[i], 0xEE) << "written past its room";
  coded.resize(n);
  const RlBytes plain = rlPlainCode(in);
  if (coded != plain) {
    const std::size_t at = std::size_t(std::mismatch(coded.begin(), coded.end(), plain.begin(), plain.end()).first -
                                       coded.begin());
    ADD_FAILURE() << "unlike the plain coder from byte " << at << ": " << rlHex(coded) << "against " << rlHex(plain);
  }
  RlBytes back;
  EXPECT_TRUE(platform::runLengthDecode(coded.data(), coded.size(), back));
  EXPECT_TRUE(back == in) << "decodes to other bytes";
  // Room of exactly its size is enough, a byte less is refused.
  RlBytes exact(n);
  EXPECT_EQ(platform::runLengthEncode(src, in.size(), exact.data(), n), n);
  EXPECT_EQ(exact, coded);
  if (n > 0) {
    EXPECT_EQ(platform::runLengthEncode(src, in.size(), exact.data(), n - 1), 0u);
  }
  return coded;
}

std::size_t rlUp128(std::size_t n) { return (n + 127) / 128; }

struct RlShape {
  const char* name;
  std::function<RlBytes(std::size_t)> make;
  // The coded size of n bytes, where the shape fixes it (0: only the bound).
  std::function<std::size_t(std::size_t)> size;
};

TEST(RunLength, EveryShapeAboutTheLengthsOfAChunkRoundTripsWithinTheBound) {
  std::mt19937 rng(17);
  const std::vector<RlShape> shapes = {
      {"one byte", [](std::size_t n) { return RlBytes(n, 0x5A); },
       // 128 bytes to a run of two bytes, a lone last byte a literal of two.
       [](std::size_t n) { return 2 * rlUp128(n) + 1; }},
      {"alternating",
       [](std::size_t n) {
         RlBytes b(n);
         for (std::size_t i = 0; i < n; ++i) b[i] = i % 2 ? 0xFF : 0x00;
         return b;
       },
       [](std::size_t n) { return n + rlUp128(n) + 1; }},
      {"pairs",
       [](std::size_t n) {
         RlBytes b(n);
         for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i / 2 * 7 + 1);
         return b;
       },
       // Each pair a run of two, the lone last byte a literal.
       [](std::size_t n) { return n + 1 + n % 2; }},
      {"triples",
       [](std::size_t n) {
         RlBytes b(n);
         for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i / 3 * 5 + 2);
         return b;
       },
       [](std::size_t n) { return 2 * ((n + 2) / 3) + 1; }},
      {"run, literal, run",
       [](std::size_t n) {
         RlBytes b(n, 0x00);
         for (std::size_t i = 0; i < n; ++i) b.push_back(i % 2 ? 0x01 : 0x02);
         b.insert(b.end(), n, 0xFF);
         return b;
       },
       nullptr},
      {"literal, run, literal",
       [](std::size_t n) {
         RlBytes b;
         for (std::size_t i = 0; i < n; ++i) b.push_back(i % 2 ? 0x01 : 0x02);
         b.insert(b.end(), n, 0x03);
         for (std::size_t i = 0; i < n; ++i) b.push_back(i % 2 ? 0x04 : 0x05);
         return b;
       },
       nullptr},
      {"random",
       [&rng](std::size_t n) {
         RlBytes b(n);
         for (unsigned char& c : b) c = static_cast<unsigned char>(rng());
         return b;
       },
       nullptr},
      {"random of three values",  // runs of one, two, three and more at every offset
       [&rng](std::size_t n) {
         RlBytes b(n);
         for (unsigned char& c : b) c = static_cast<unsigned char>(rng() % 3);
         return b;
       },
       nullptr},
  };
  RlGuardedInput guard(3 * 257);
  ASSERT_TRUE(guard.ok());
  for (const RlShape& shape : shapes)
    for (std::size_t n : {0, 1, 2, 3, 9, 10, 33, 127, 128, 129, 130, 255, 256, 257}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(n) + " bytes");
      const RlBytes in = shape.make(n);
      const RlBytes coded = rlCodeAndCheck(guard, in);
      if (shape.size) {
        EXPECT_EQ(coded.size(), shape.size(n));
      }
    }
}

TEST(RunLength, EveryShortInputAndLongMixedOnesCodeAsTheRuleSays) {
  // Every input of up to 8 bytes of three values: each tail the word steps
  // leave to the byte steps.
  RlGuardedInput guard(1 << 20);
  ASSERT_TRUE(guard.ok());
  for (std::size_t n = 0; n <= 8; ++n) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < n; ++i) count *= 3;
    for (std::size_t k = 0; k < count; ++k) {
      RlBytes in(n);
      for (std::size_t i = 0, v = k; i < n; ++i, v /= 3) in[i] = static_cast<unsigned char>(v % 3);
      SCOPED_TRACE(rlHex(in));
      rlCodeAndCheck(guard, in);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Long inputs like rendered rows: paper, ink and the greys between, in
  // runs of random lengths, and stretches of noise.
  std::mt19937 rng(23);
  for (int round = 0; round < 20; ++round) {
    RlBytes in;
    const std::size_t n = 1 + rng() % (1 << 20);
    while (in.size() < n) {
      const unsigned kind = rng() % 4, len = 1 + rng() % (kind == 0 ? 600 : 12);
      if (kind == 3) {
        for (unsigned i = 0; i < len; ++i) in.push_back(static_cast<unsigned char>(rng()));
      } else {
        in.insert(in.end(), len, kind == 0 ? 0xFF : kind == 1 ? 0x00 : static_cast<unsigned char>(rng()));
      }
    }
    in.resize(n);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " bytes");
    rlCodeAndCheck(guard, in);
  }
}

TEST(RunLength, TheDecoderRefusesAStreamThatIsNotWhole) {
  struct Case {
    const char* what;
    RlBytes coded;
    bool whole;
    RlBytes bytes;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false, {}},
      {"the end alone", {0x80}, true, {}},
      {"a literal", {0x02, 'a', 'b', 'c', 0x80}, true, {'a', 'b', 'c'}},
      {"a run of 128", {0x81, 'y', 0x80}, true, RlBytes(128, 'y')},
      {"a run of 2", {0xFF, 'x', 0x80}, true, {'x', 'x'}},
      {"a literal with no end", {0x02, 'a', 'b', 'c'}, false, {}},
      {"a literal cut short", {0x02, 'a', 'b'}, false, {}},
      {"a literal's length alone", {0x00}, false, {}},
      {"a run with no byte", {0xFF}, false, {}},
      {"a run with no end", {0xFF, 'x'}, false, {}},
      {"bytes after the end", {0x80, 0x00}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RlBytes out;
    EXPECT_EQ(platform::runLengthDecode(c.coded.data(), c.coded.size(), out), c.whole);
    std::size_t size = 12345;
    EXPECT_EQ(platform::runLengthDecodedSize(c.coded.data(), c.coded.size(), &size), c.whole);
    if (c.whole) {
      EXPECT_EQ(out, c.bytes);
      EXPECT_EQ(size, c.bytes.size());
    }
  }
  // Every stream the coder writes, cut anywhere short of its end.
  RlBytes in(300, 0x11);
  for (std::size_t i = 100; i < 200; ++i) in[i] = static_cast<unsigned char>(i);
  RlBytes coded(platform::runLengthBound(in.size()));
  coded.resize(platform::runLengthEncode(in.data(), in.size(), coded.data(), coded.size()));
  ASSERT_GT(coded.size(), 0u);
  std::size_t size = 0;
  EXPECT_TRUE(platform::runLengthDecodedSize(coded.data(), coded.size(), &size));
  EXPECT_EQ(size, in.size());
  for (std::size_t cut = 0; cut < coded.size(); ++cut) {
    RlBytes out;
    EXPECT_FALSE(platform::runLengthDecode(coded.data(), cut, out)) << "cut at " << cut;
    EXPECT_FALSE(platform::runLengthDecodedSize(coded.data(), cut, &size)) << "cut at " << cut;
  }
}

}  // namespace

TEST(RunLength, ARunOfAnyLengthJoinsTheCodesAroundIt) {
  // Coded text, a run, and coded text again, the first two codes' ends left
  // out: one code of all three.
  const RlBytes text = {'a', 'b', 'b', 'c', 'c', 'c', 'c', 'd'};
  for (std::size_t n : {0u, 1u, 2u, 3u, 127u, 128u, 129u, 130u, 255u, 256u, 257u, 4961u}) {
    SCOPED_TRACE(n);
    RlBytes coded(2 * platform::runLengthBound(text.size()) + platform::runLengthRunBound(n));
    std::size_t used = platform::runLengthEncode(text.data(), text.size(), coded.data(), coded.size()) - 1;
    const std::size_t run = platform::runLengthRun(0xFF, n, coded.data() + used);
    EXPECT_LE(run, platform::runLengthRunBound(n));
    used += run;
    used += platform::runLengthEncode(text.data(), text.size(), coded.data() + used, coded.size() - used);
    RlBytes out;
    ASSERT_TRUE(platform::runLengthDecode(coded.data(), used, out));
    RlBytes want = text;
    want.insert(want.end(), n, 0xFF);
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(out, want);
  }
}
