// The JSON reader of outside text: a key repeated in one object is refused
// before Qt's parser sees it.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <string>

#include "foundation/json_reader.h"
#include "support/test_support.h"

namespace {

bool repeated(const std::string& text, std::size_t* at = nullptr) {
  return json_reader::hasRepeatedKey(text.data(), text.size(), at);
}

TEST(JsonReader, RepeatedKeyScan) {
  struct Case {
    const char* text;
    bool repeated;
  } cases[] = {
      {R"({"jobs":[],"a":[1],"a":2})", true},
      {R"({"a":1,"b":2,"a":3})", true},
      {R"({"x":{"a":{},"a":{}}})", true},
      {R"([1,{"a":1},{"k":[{"a":1,"a":1}]}])", true},
      {R"({"a":1,"\u0061":2})", true},                          // the same key, escaped
      {"{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}", true},  // a surrogate pair and its UTF-8
      {R"({"\/":1,"/":2})", true},
      {R"({"a":[1],"a":2)", true},                              // left open: still read first
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", false},  // one key in several objects
      {R"({"a":"\"a\":1,\"a\":2","b":"a"})", false},            // keys inside a string value
      {R"({"a\"":1,"a":2})", false},
      {R"({"a":1,"A":2,"a ":3})", false},
      {R"(["a","a",{"a":"a"}])", false},
      {R"({"\ud83d":1,"\ud83d\ude00":2})", false},              // a lone surrogate is its own key
      {"", false},
      {"not json", false},
      {R"({"a":1,"a)", true},                                   // unterminated: refused either way
  };
  for (const Case& c : cases) EXPECT_EQ(repeated(c.text), c.repeated) << c.text;
  std::size_t at = 0;
  ASSERT_TRUE(repeated(R"({"a":1,"b":{},"a":3})", &at));
  EXPECT_EQ(at, 14u);  // the second "a"
}

TEST(JsonReader, RefusesTheFixtureAsUnreadableAndReadsTheRest) {
  const QByteArray fixture = QByteArray::fromStdString(tw_test::readFile(tw_test::dataFile("hostile/json_duplicate_key.json")));
  ASSERT_FALSE(fixture.isEmpty());
  QJsonParseError err{};
  err.error = QJsonParseError::NoError;
  const QJsonDocument doc = json_reader::parse(fixture, &err);
  EXPECT_TRUE(doc.isNull());
  EXPECT_NE(err.error, QJsonParseError::NoError);
  EXPECT_TRUE(json_reader::parse(fixture).isNull());

  const QJsonDocument ok = json_reader::parse(R"({"jobs":[],"a":[1],"b":2})", &err);
  EXPECT_EQ(err.error, QJsonParseError::NoError);
  EXPECT_EQ(ok.object().value("b").toInt(), 2);
  json_reader::parse("[1,", &err);
  EXPECT_NE(err.error, QJsonParseError::NoError);
}

TEST(JsonReader, RefusesRawControlBytesInsideStrings) {
  using json_reader::Fault;
  struct Case {
    std::string text;
    Fault fault;
    std::size_t at;
  } cases[] = {
      // Qt alone takes these two keys for one and keeps the later value.
      {std::string("{\"\0a\":[1],\"\0b\":2}", 17), Fault::ControlInString, 2},
      {"{\"a\":\"x\ty\"}", Fault::ControlInString, 7},
      {"{\"a\":\"x\x1fy\"}", Fault::ControlInString, 7},
      {"[\"\n\"]", Fault::ControlInString, 2},
      {"{\"a\":1,\"a\":\"\t\"}", Fault::RepeatedKey, 7},  // the first fault wins
      // Escaped, and white space between tokens, is JSON.
      {"{\"\\u0000a\":[1],\"\\u0000b\":2}", Fault::None, 0},
      {"{\n\t\"a\" :\r\n\"x\\ty\"}", Fault::None, 0},
      {"{\"a\":\"\x7f\xc3\xa9\"}", Fault::None, 0},
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    EXPECT_EQ(json_reader::firstFault(c.text.data(), c.text.size(), &at), c.fault) << c.text;
    if (c.fault != Fault::None) EXPECT_EQ(at, c.at) << c.text;
    QJsonParseError err{};
    const QJsonDocument doc = json_reader::parse(QByteArray::fromStdString(c.text), &err);
    EXPECT_EQ(doc.isNull(), c.fault != Fault::None) << c.text;
  }
  // The repeated-key scan alone still looks only at keys.
  const std::string tab = "{\"a\":\"\t\"}";
  EXPECT_FALSE(repeated(tab));
}

}  // namespace
