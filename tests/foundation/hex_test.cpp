/*
 * Checks that bytes become hex digits in lower or upper case, and that a length of zero gives an
 * empty text.
 */
#include <gtest/gtest.h>

#include "foundation/hex.h"

TEST(Hex, TwoDigitsPerByteHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xf0, 0xff, 0xa5, 0x5a};
  EXPECT_EQ(lowerHex(bytes, sizeof bytes), "000ff0ffa55a");
  EXPECT_EQ(lowerHex(bytes, 0), "");
  EXPECT_EQ(upperHex(bytes, sizeof bytes), "000FF0FFA55A");
}
