#pragma once
// Luma of BGRx pixels, Y = (29 B + 150 G + 77 R) >> 8, BGRx pixels as
// packed RGB and the test for rows of paper white, through the widest vector
// code this CPU has. The code is chosen at run time by CPU feature, never by
// build flag: the programs run on any x86-64.
#include <cstddef>

namespace platform {

enum class LumaCode { Plain, Ssse3, Avx2 };

// Every pixel's blue, green and red become its luma; the fourth byte is kept.
// src and dst may be the same memory.
void lumaBgrx(const unsigned char* src, unsigned char* dst, std::size_t pixels);
// One luma byte a pixel into dst.
void lumaGrey8(const unsigned char* src, unsigned char* dst, std::size_t pixels);
// When blue, green and red are equal in every BGRx pixel, writes that grey,
// one byte a pixel, into dst and returns true (the grey is then also the
// pixel's luma). False at a pixel that is not grey; dst then holds nothing of
// use.
bool greyOnly(const unsigned char* src, unsigned char* dst, std::size_t pixels);
// Red, green and blue of every BGRx pixel, three bytes a pixel, into dst.
void rgbOfBgrx(const unsigned char* src, unsigned char* dst, std::size_t pixels);
// Whether bytes of pixels are all paper white: every byte 0xFF, the fourth
// byte of each BGRx pixel aside when bgrx (bytes then a multiple of 4).
bool paperOnly(const unsigned char* src, std::size_t bytes, bool bgrx);

// The code the calls above use.
LumaCode lumaCode();
// Whether this CPU can run code.
bool lumaCodeRuns(LumaCode code);
// The same conversions through one named code (tests compare them); the
// caller checks lumaCodeRuns first.
void lumaBgrxWith(LumaCode code, const unsigned char* src, unsigned char* dst, std::size_t pixels);
void lumaGrey8With(LumaCode code, const unsigned char* src, unsigned char* dst, std::size_t pixels);
bool greyOnlyWith(LumaCode code, const unsigned char* src, unsigned char* dst, std::size_t pixels);
void rgbOfBgrxWith(LumaCode code, const unsigned char* src, unsigned char* dst, std::size_t pixels);
bool paperOnlyWith(LumaCode code, const unsigned char* src, std::size_t bytes, bool bgrx);

}  // namespace platform
