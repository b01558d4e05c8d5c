#pragma once
// Lower-case hexadecimal text of bytes (two digits a byte).
#include <cstddef>
#include <string>

std::string lowerHex(const unsigned char* data, std::size_t size);
