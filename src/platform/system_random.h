#pragma once
// The system random source (getrandom).
#include <cstddef>

namespace platform {
// Fills buf with n random bytes; false when the kernel source failed (the
// caller decides its own fallback).
bool systemRandom(void* buf, std::size_t n);
}  // namespace platform
