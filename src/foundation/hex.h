#pragma once
// Hexadecimal text of bytes (two digits a byte).
#include <cstddef>
#include <string>

std::string lowerHex(const unsigned char* data, std::size_t size);
std::string upperHex(const unsigned char* data, std::size_t size);
