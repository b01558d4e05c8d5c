#include <gtest/gtest.h>

#include <string>

#include "core/json_text.h"

namespace {

TEST(JsonText, GetJsonValueReadsTheFirstValueWrittenRightBeforeAColon) {
  struct Case {
    const char* json;
    const char* key;
    const char* want;
  } cases[] = {
      {"{\"type\":\"JOB_COLLECTED\",\"token\":\"#TRK-1\"}", "token", "#TRK-1"},
      {"{\"token\" : \"#TRK-1\"}", "token", ""},                       // a space before the colon
      {"{\"a\":\"say \\\"hi\\\" now\"}", "a", "say \\"},                 // up to the escaped quote's backslash
      {"{\"amount\":12 ,\"x\":1}", "amount", "12 "},                    // the space before the comma stays
      {"{\"amount\":  \"\"12.5\"}", "amount", "12.5"},                  // spaces and quotes skipped
      {"{\"n\":7}", "n", "7"},
      {"{\"n\":7", "n", "7"},                                           // to the end of the text
      {"{\"o\":{\"p\":1}}", "o", "{"},                                  // objects are not read with it
      {"{\"outer\":{\"token\":\"inner\"},\"token\":\"top\"}", "token", "inner"},  // the first occurrence wins
      {"{\"t\":\"caf\xc3\xa9\"}", "t", "caf\xc3\xa9"},                   // high bytes never end a value
      {"{\"t\":\"a\tb\nc\"}", "t", "a\tb\nc"},                            // tabs and line breaks neither
      {"{\"other\":1}", "token", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(getJsonValue(c.json, c.key), c.want) << c.json;
}

TEST(JsonText, JsonStringEscapesUnderALimitAndNeverSplitsACharacter) {
  EXPECT_EQ(jsonString("a\"b\\c", 100), "a\\\"b\\\\c");
  EXPECT_EQ(jsonString("\x08\x09\x0a\x0c\x0d", 100), "\\b\\t\\n\\f\\r");
  EXPECT_EQ(jsonString(std::string("\x1f\x01", 2), 100), "\\u001f\\u0001");
  EXPECT_EQ(jsonString(std::string(1, '\0'), 100), "\\u0000");
  EXPECT_EQ(jsonString("\xc3\xa9\x7f", 100), "\xc3\xa9\x7f");  // copied as they are

  const std::string hundred(100, 'x');
  EXPECT_EQ(jsonString(hundred, 64), std::string(64, 'x'));
  // The limit counts input bytes, before escaping.
  EXPECT_EQ(jsonString(std::string(10, '"'), 4), std::string("\\\"\\\"\\\"\\\""));

  // "é" (2 bytes) runs across the limit: left out whole.
  EXPECT_EQ(jsonString(std::string(63, 'a') + "\xc3\xa9" + "z", 64), std::string(63, 'a'));
  EXPECT_EQ(jsonString(std::string(62, 'a') + "\xc3\xa9" + "z", 64), std::string(62, 'a') + "\xc3\xa9");
  // A 4-byte character cut after any of its bytes.
  const std::string emoji = "\xf0\x9f\x96\xa8";
  for (int keep = 1; keep <= 3; ++keep) EXPECT_EQ(jsonString("ab" + emoji, 2 + keep), "ab") << keep;
  EXPECT_EQ(jsonString("ab" + emoji, 6), "ab" + emoji);
  // Stray continuation bytes are no character: cut where the limit says.
  EXPECT_EQ(jsonString("a\xa9\xa9\xa9\xa9\xa9", 3), "a\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(JsonText, WhatIsNotUtf8BecomesTheReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"},  // kept
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xc0\xaf", fffd + fffd},                  // an overlong "/"
      {"\xed\xa0\x80", fffd + fffd + fffd},      // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xe2\x82", fffd + fffd},                  // a character that never ends
      {"\xc3\xa9\xa9", "\xc3\xa9" + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    EXPECT_EQ(jsonString(c.in, 100), c.out) << c.in;
    EXPECT_TRUE(isValidUtf8(jsonString(c.in, 100))) << c.in;
  }
}

}  // namespace
