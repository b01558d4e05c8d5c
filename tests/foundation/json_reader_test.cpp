// The JSON reader of outside text: a key repeated in one object, and what
// JSON does not allow that Qt's parser takes, is refused before Qt sees it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QJsonArray>
#include <QJsonObject>
#include <string>
#include <vector>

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
    if (c.fault != Fault::None) {
      EXPECT_EQ(at, c.at) << c.text;
    }
    QJsonParseError err{};
    const QJsonDocument doc = json_reader::parse(QByteArray::fromStdString(c.text), &err);
    EXPECT_EQ(doc.isNull(), c.fault != Fault::None) << c.text;
  }
  // The repeated-key scan alone still looks only at keys.
  const std::string tab = "{\"a\":\"\t\"}";
  EXPECT_FALSE(repeated(tab));
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Python's json as the other reader, told to refuse what JSON does not define
// and it takes (NaN and Infinity, a repeated key) and a text whose top is no
// object or array (Qt reads only those): '1' or '0' for each text, in one run.
std::string pythonVerdicts(const std::vector<std::string>& texts) {
  std::string lines;
  for (const std::string& t : texts) lines += hex(t) + "\n";
  const std::string file = tw_test::testRoot() + "/json_texts.hex";
  EXPECT_TRUE(tw_test::writeFile(file, lines));
  static const char kScript[] = R"(
import json, sys
def pairs(p):
    if len({k for k, _ in p}) != len(p):
        raise ValueError("repeated key")
    return dict(p)
def constant(c):
    raise ValueError(c)
out = []
for line in open(sys.argv[1]):
    try:
        v = json.loads(bytes.fromhex(line.strip()).decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant)
        out.append("1" if isinstance(v, (dict, list)) else "0")
    except (ValueError, UnicodeDecodeError, RecursionError):
        out.append("0")
print("".join(out))
)";
  const tw_test::RunResult r = tw_test::runProgram("/usr/bin/python3", {"-c", kScript, file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string v = r.out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

TEST(JsonReader, TakesExactlyWhatAnotherStrictReaderTakes) {
  std::vector<std::string> texts = {
      // Taken by both.
      R"({"a":"\"\\\/\b\f\n\r\t\u00e9\u00E9"})",
      R"([0,-0,1.5,-1.5e10,1E+2,1e-2,0.0,10,-120,5E0])",
      R"(["\ud83d\ude00","\ud83d","\udc00x","\ud83d\u0041"])",  // lone surrogates are JSON's grammar
      "{\"a\":[{\"b\":null}],\"c\":true,\"d\":false,\"e\":{}}",
      " \t\r\n[1] ",
      "[\"\xc3\xa9\"]",
      // Escapes JSON does not define, in values and keys.
      R"(["\q"])", R"(["\z"])", R"(["\x41"])", R"(["\'"])", R"(["\U0041"])", R"(["\a"])", R"(["\0"])",
      R"({"\Q":1})", "[\"\\\xc3\xa9\"]", "[\"\\\x7f\"]", std::string("[\"\\\0\"]", 6),
      R"(["\u00g0"])", R"(["\u12"])", R"(["\u"])", R"(["\ud83d\0"])", R"(["\ud83d\uZZZZ"])",
      // Numbers JSON does not spell.
      "[.1]", "[1.]", "[-.5]", "[01]", "[-01]", "[00]", "[+1]", "[1e]", "[1e+]", "[-]", "[1.e5]", "[.e1]",
      "[1..2]", "[0x10]", "[1.5.3]", "[--1]", "[1e5.5]", "[1-2]", "{\"a\":2.}", "[NaN]", "[Infinity]",
      "[-Infinity]",
  };
  // The texts found by fuzzing the reader.
  const std::string found = tw_test::readFile(tw_test::dataFile("hostile/strict_reader_must_refuse.json"));
  const QJsonArray entries = QJsonDocument::fromJson(QByteArray::fromStdString(found)).array();
  ASSERT_GE(entries.size(), 20);
  for (const QJsonValue& e : entries)
    texts.push_back(QByteArray::fromHex(e.toObject().value("text_hex").toString().toLatin1()).toStdString());

  const std::string python = pythonVerdicts(texts);
  ASSERT_EQ(python.size(), texts.size());
  int taken = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const bool ours = !json_reader::parse(QByteArray::fromStdString(texts[i])).isNull();
    EXPECT_EQ(ours, python[i] == '1') << "text: " << texts[i];
    taken += ours;
  }
  EXPECT_EQ(taken, 6) << "the table's first six are JSON";
  for (int i = 0; i < entries.size(); ++i) EXPECT_EQ(python[texts.size() - entries.size() + i], '0');
}

TEST(JsonReader, RefusesDeepNestingInAFixedStack) {
  using json_reader::Fault;
  const auto nested = [](int depth, const char* open, const char* close) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += open;
    t += "1";
    for (int i = 0; i < depth; ++i) t += close;
    return t;
  };
  const std::string objects64 = std::string("{\"a\":") + nested(62, "[", "]") + "}";
  for (const std::string& ok : {nested(64, "[", "]"), objects64}) {
    EXPECT_EQ(json_reader::firstFault(ok.data(), ok.size()), Fault::None);
    EXPECT_FALSE(json_reader::parse(QByteArray::fromStdString(ok)).isNull());
  }
  std::string deepObjects;
  for (int i = 0; i < 65; ++i) deepObjects += "{\"a\":";
  for (const std::string& deep : {nested(65, "[", "]"), deepObjects + "1" + std::string(65, '}')}) {
    std::size_t at = 0;
    EXPECT_EQ(json_reader::firstFault(deep.data(), deep.size(), &at), Fault::TooDeep);
    EXPECT_EQ(deep[at], deep[0]);
    EXPECT_TRUE(json_reader::parse(QByteArray::fromStdString(deep)).isNull());
  }
  // 8 MiB of openings, as a phone may send: refused without a frame for each.
  const QByteArray brackets(8 << 20, '[');
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  QJsonParseError err{};
  EXPECT_TRUE(json_reader::parse(brackets, &err).isNull());
  EXPECT_EQ(err.error, QJsonParseError::IllegalValue);
  EXPECT_EQ(err.offset, 64);
  EXPECT_FALSE(json_reader::hasRepeatedKey(brackets.constData(), std::size_t(brackets.size())));
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kB of peak memory for a refused text";
}

// The array read element by element against the whole-text reading: the same
// verdict for every text, and when taken, the same elements in the same order.
void expectReadLikeParse(const std::string& text) {
  const QByteArray bytes = QByteArray::fromStdString(text);
  const QJsonDocument whole = json_reader::parse(bytes);
  QJsonArray pieces;
  QJsonParseError err{};
  err.error = QJsonParseError::NoError;
  const bool taken = json_reader::readArrayElements(bytes, [&pieces](QJsonValue v) { pieces.append(v); }, &err);
  EXPECT_EQ(taken, whole.isArray()) << "text: " << text;
  EXPECT_EQ(taken, err.error == QJsonParseError::NoError) << "text: " << text;
  if (taken && whole.isArray()) {
    EXPECT_EQ(pieces, whole.array()) << "text: " << text;
  }
}

TEST(JsonReader, ReadsAnArrayElementByElementExactlyAsTheWholeText) {
  const std::vector<std::string> texts = {
      "[]", " [ ] ", "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF \xEF\xBB\xBF[1]", "[1]\xEF\xBB\xBF", "[1,\xEF\xBB\xBF 2]",
      R"([{"a":1},{"b":[1,{"c":"]}"}]},"x\"],[",-1.5e3,true,false,null,[],{}])",
      "\t[\r\n{\"a\" : [ 1 , 2 ] }\n,\n7\n]\n",
      R"([{"token":"#TRK-1","status":"QUEUED"},{"token":"#TRK-2","status":"COMPLETED","selectedPages":[1,2]}])",
      "[1,]", "[,1]", "[1,,2]", "[1 2]", "[{}{}]", "[{} {}]", "[[]", "[]]", "[] 1", "[]x", "[", "]", "",
      " ", "{}", R"({"a":[1]})", "1", "\"a\"", "[tru]", "[true1]", "[nul]", "[1}", "[{]}", "[{\"a\":1]}",
      "[{\"a\"}]", "[{\"a\":}]", "[{\"a\":1,}]", "[{,}]", "[\"a]", "[\"a\\\"]", "[\"\\\\\"]", "[1\"a,b\"]",
      "[{\"a\":1,\"a\":2}]", "[{\"a\":\"\t\"}]", "[01]", "[\"\xff\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]",
      "[1]\x00", std::string("[1]\0", 4), std::string("[\0]", 3), "[1]\n\n", "[1] ]", "[[1],[2]]]",
  };
  for (const std::string& t : texts) expectReadLikeParse(t);
  // What fuzzing found against the strict reader, alone and as an element.
  const std::string found = tw_test::readFile(tw_test::dataFile("hostile/strict_reader_must_refuse.json"));
  const QJsonArray entries = QJsonDocument::fromJson(QByteArray::fromStdString(found)).array();
  ASSERT_GE(entries.size(), 20);
  for (const QJsonValue& e : entries) {
    const std::string t = QByteArray::fromHex(e.toObject().value("text_hex").toString().toLatin1()).toStdString();
    expectReadLikeParse(t);
    expectReadLikeParse("[" + t + "]");
    expectReadLikeParse("[1," + t + ",{}]");
  }
}

TEST(JsonReader, ReadsDamagedArraysExactlyAsTheWholeText) {
  const std::string base =
      R"([{"token":"#TRK-1","fileName":"Job #TRK-1","status":"QUEUED","selectedPages":[1,2,3],"amount":10.5},)"
      R"({"token":"#TRK-2","note":"a \"quoted\" [text] {x}","refundState":"done","paidPaise":1200},)"
      R"(["nested",[{"k":null}],true],-0.25e-2,"\u00e9\ud83d\ude00",false,null])";
  expectReadLikeParse(base);
  const char alphabet[] = "[]{}\",:\\ 0-1.eE+tfnula\x01\xc3\xff";
  unsigned seed = 20261216;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % t.size();
      const char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: t[at] = c; break;
        case 1: t.insert(t.begin() + static_cast<long>(at), c); break;
        default: t.erase(at, 1 + next() % 4); break;
      }
      if (t.empty()) t = "[";
    }
    expectReadLikeParse(t);
    if (HasFailure()) break;
  }
}

}  // namespace
