#pragma once
// Bytes in PDF's RunLengthDecode form (PackBits): a length byte 0-127 and
// that many bytes and one more as they are, a length byte 129-255 and one
// byte repeated 257 less that length times, and 128 to end the data. A page
// of text is mostly runs of paper and of ink, which this codes to a fraction
// of the pixels at a few GB/s; deflating that is then far faster than
// deflating the pixels, and smaller.
#include <cstddef>
#include <vector>

namespace platform {

// The byte that ends the data: codes of bytes that follow each other join
// into the code of them all with the first code's end left out.
constexpr unsigned char kRunLengthEnd = 128;

// The most bytes the coded form of n bytes takes, its end included: a length
// byte for each 128 of bytes that never repeat, and the end.
constexpr std::size_t runLengthBound(std::size_t n) { return n + n / 128 + 2; }

// Codes n bytes into out, its end included, in at most room bytes. Returns
// the bytes written, or 0 when they would not fit in room (never when room is
// runLengthBound(n)); out then holds nothing of use. A byte repeated three
// times or more is a run; twice, only where it ends no stretch of bytes that
// do not repeat (there a run would cost a length byte more than it saves).
// Reads in[0, n) only.
std::size_t runLengthEncode(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t room);

// The most bytes runLengthRun writes for n bytes.
constexpr std::size_t runLengthRunBound(std::size_t n) { return 2 * (n / 128 + 1); }

// Codes n copies of byte into out without the end (to join other codes, or
// to be ended by the caller): the bytes written, at most runLengthRunBound(n).
std::size_t runLengthRun(unsigned char byte, std::size_t n, unsigned char* out);

// Appends what the coded bytes stand for to out. False unless they are
// whole: every length's bytes there, the end last and nothing after it.
bool runLengthDecode(const unsigned char* in, std::size_t n, std::vector<unsigned char>& out);

// How many bytes the coded bytes stand for, without making them, in
// *decoded; false unless they are whole, as for runLengthDecode. Costs a
// step a length byte, so checking what another process coded is cheap.
bool runLengthDecodedSize(const unsigned char* in, std::size_t n, std::size_t* decoded);

}  // namespace platform
