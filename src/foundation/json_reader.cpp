#include "foundation/json_reader.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace json_reader {
namespace {

// One open object or array. An object's keys are compared one by one while
// it has few, and through a hash set once it has many.
struct Frame {
  bool object = false;
  bool expectKey = false;
  std::size_t keysStart = 0;
  std::unique_ptr<std::unordered_set<std::string>> many;
};

constexpr std::size_t kFewKeys = 16;
// Far deeper than any message or file the node reads.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at d[i..i+3], or -1.
long hex4(const char* d, std::size_t n, std::size_t i) {
  if (i + 4 > n) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int h = hexValue(d[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// UTF-8 of a code point; a lone surrogate gets its own three bytes, which no
// valid raw UTF-8 spells, so keys equal as Qt's strings are equal here.
void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The string whose opening quote is at d[i]: returns the offset after its
// closing quote (n when unterminated) and, when key is given, its decoded text.
// A raw byte below 0x20 inside it sets *fault to its offset, and so does an
// escape JSON does not define (the backslash's offset), when fault is given.
std::size_t scanString(const char* d, std::size_t n, std::size_t i, std::string* key, std::size_t* control,
                       std::size_t* badEscape) {
  ++i;
  while (i < n) {
    const char c = d[i];
    if (c == '"') return i + 1;
    if (control && static_cast<unsigned char>(c) < 0x20 && *control == kNoOffset) *control = i;
    if (c != '\\') {
      if (key) *key += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) return n;
    const std::size_t backslash = i;
    const char e = d[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'u': break;
      default:
        if (badEscape && *badEscape == kNoOffset) *badEscape = backslash;
        break;
    }
    if (e == 'u' && hex4(d, n, i) < 0 && badEscape && *badEscape == kNoOffset) *badEscape = backslash;
    if (!key) continue;
    switch (e) {
      case 'b': *key += '\b'; break;
      case 'f': *key += '\f'; break;
      case 'n': *key += '\n'; break;
      case 'r': *key += '\r'; break;
      case 't': *key += '\t'; break;
      case 'u': {
        long u = hex4(d, n, i);
        if (u < 0) {
          *key += "\\u";  // malformed: refused anyway
          break;
        }
        i += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(u);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && d[i] == '\\' && d[i + 1] == 'u') {
          const long low = hex4(d, n, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        appendCodePoint(*key, cp);
        break;
      }
      default: *key += e; break;  // \" \\ \/ (and anything refused)
    }
  }
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number that starts at d[i] (a '-', a digit or a '.'): returns the
// offset after the run of characters a number may hold, and whether the run
// is one number as JSON spells it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t scanNumber(const char* d, std::size_t n, std::size_t i, bool* valid) {
  std::size_t end = i;
  while (end < n && (isDigit(d[end]) || d[end] == '-' || d[end] == '+' || d[end] == '.' || d[end] == 'e' ||
                     d[end] == 'E'))
    ++end;
  std::size_t k = i;
  if (k < end && d[k] == '-') ++k;
  bool ok = k < end && isDigit(d[k]);
  if (ok && d[k] == '0') {
    ++k;
  } else {
    while (k < end && isDigit(d[k])) ++k;
  }
  if (ok && k < end && d[k] == '.') {
    ++k;
    ok = k < end && isDigit(d[k]);
    while (k < end && isDigit(d[k])) ++k;
  }
  if (ok && k < end && (d[k] == 'e' || d[k] == 'E')) {
    ++k;
    if (k < end && (d[k] == '+' || d[k] == '-')) ++k;
    ok = k < end && isDigit(d[k]);
    while (k < end && isDigit(d[k])) ++k;
  }
  *valid = ok && k == end;
  return end;
}

// Adds a key to the innermost object; false when it already holds the key.
bool addKey(Frame& f, std::vector<std::string>& keys, std::string key) {
  if (f.many) return f.many->insert(std::move(key)).second;
  for (std::size_t k = f.keysStart; k < keys.size(); ++k) {
    if (keys[k] == key) return false;
  }
  keys.push_back(std::move(key));
  if (keys.size() - f.keysStart > kFewKeys) {
    f.many.reset(new std::unordered_set<std::string>());
    for (std::size_t k = f.keysStart; k < keys.size(); ++k) f.many->insert(std::move(keys[k]));
    keys.resize(f.keysStart);
  }
  return true;
}

// The first fault of the text and its offset. The strict reading also
// refuses raw control bytes inside strings, escapes and numbers JSON does not
// define; the nesting depth is bounded either way, so that no text costs more
// than a fixed stack however deep it opens.
Fault scan(const char* data, std::size_t size, std::size_t* at, bool strict) {
  std::size_t control = kNoOffset, badEscape = kNoOffset;
  std::size_t* controlOut = strict ? &control : nullptr;
  std::size_t* escapeOut = strict ? &badEscape : nullptr;
  std::vector<Frame> stack;
  stack.reserve(kMaxDepth);
  std::vector<std::string> keys;  // the keys of the open objects that have few
  std::size_t i = 0;
  const auto fault = [&](Fault f, std::size_t offset) {
    if (at) *at = offset;
    return f;
  };
  while (i < size) {
    const char c = data[i];
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= kMaxDepth) return fault(Fault::TooDeep, i);
        Frame f;
        f.object = c == '{';
        f.expectKey = f.object;
        f.keysStart = keys.size();
        stack.push_back(std::move(f));
        ++i;
        break;
      }
      case '}':
      case ']':
        if (!stack.empty()) {
          keys.resize(stack.back().keysStart);
          stack.pop_back();
        }
        ++i;
        break;
      case ',':
        if (!stack.empty() && stack.back().object) stack.back().expectKey = true;
        ++i;
        break;
      case '"': {
        const bool isKey = !stack.empty() && stack.back().object && stack.back().expectKey;
        std::string key;
        const std::size_t start = i;
        i = scanString(data, size, i, isKey ? &key : nullptr, controlOut, escapeOut);
        if (control != kNoOffset || badEscape != kNoOffset) {
          return control < badEscape ? fault(Fault::ControlInString, control) : fault(Fault::BadEscape, badEscape);
        }
        if (isKey) {
          stack.back().expectKey = false;
          if (!addKey(stack.back(), keys, std::move(key))) return fault(Fault::RepeatedKey, start);
        }
        break;
      }
      case '-':
      case '.':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        if (!strict) {
          ++i;
          break;
        }
        bool valid = false;
        const std::size_t start = i;
        i = scanNumber(data, size, i, &valid);
        if (!valid) return fault(Fault::BadNumber, start);
        break;
      }
      default:
        ++i;
        break;
    }
  }
  return Fault::None;
}

}  // namespace

bool hasRepeatedKey(const char* data, std::size_t size, std::size_t* at) {
  return scan(data, size, at, false) == Fault::RepeatedKey;
}

Fault firstFault(const char* data, std::size_t size, std::size_t* at) { return scan(data, size, at, true); }

QJsonDocument parse(const QByteArray& text, QJsonParseError* error) {
  std::size_t at = 0;
  if (firstFault(text.constData(), static_cast<std::size_t>(text.size()), &at) != Fault::None) {
    if (error) {
      error->error = QJsonParseError::IllegalValue;
      error->offset = static_cast<int>(at);
    }
    return QJsonDocument();
  }
  return QJsonDocument::fromJson(text, error);
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset after the string whose opening quote is at d[i] (n when it is
// left open). Only the extent: what the string holds is left to the parser.
std::size_t skipString(const char* d, std::size_t n, std::size_t i) {
  for (++i; i < n; ++i) {
    if (d[i] == '\\') {
      ++i;
    } else if (d[i] == '"') {
      return i + 1;
    }
  }
  return n;
}

// The offset after the value that starts at d[i], found by its brackets and
// strings alone: in a text that is JSON this is the value's end; in one that
// is not, the parser refuses the piece or the array's own grammar the rest.
std::size_t skipValue(const char* d, std::size_t n, std::size_t i) {
  if (d[i] == '"') return skipString(d, n, i);
  if (d[i] != '{' && d[i] != '[') {
    while (i < n && !isJsonSpace(d[i]) && d[i] != ',' && d[i] != ']' && d[i] != '"') ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < n) {
    const char c = d[i];
    if (c == '"') {
      i = skipString(d, n, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
  return n;
}

}  // namespace

bool readArrayElements(const QByteArray& text, const std::function<void(QJsonValue)>& take, QJsonParseError* error) {
  return readArrayElements(
      text, [&take](QJsonValue v, const char*, std::size_t) { take(std::move(v)); }, error);
}

bool readArrayElements(const QByteArray& text,
                       const std::function<void(QJsonValue, const char* piece, std::size_t size)>& take,
                       QJsonParseError* error) {
  const char* d = text.constData();
  const std::size_t n = static_cast<std::size_t>(text.size());
  const auto refuse = [error](QJsonParseError::ParseError why, std::size_t at) {
    if (error) {
      error->error = why;
      error->offset = static_cast<int>(at);
    }
    return false;
  };
  std::size_t at = 0;
  if (firstFault(d, n, &at) != Fault::None) return refuse(QJsonParseError::IllegalValue, at);
  std::size_t i = 0;
  // Qt's parser passes over a byte order mark before the text.
  if (n >= 3 && static_cast<unsigned char>(d[0]) == 0xEF && static_cast<unsigned char>(d[1]) == 0xBB &&
      static_cast<unsigned char>(d[2]) == 0xBF)
    i = 3;
  const auto space = [&] {
    while (i < n && isJsonSpace(d[i])) ++i;
  };
  space();
  if (i >= n || d[i] != '[') return refuse(i >= n ? QJsonParseError::IllegalValue : QJsonParseError::MissingObject, i);
  ++i;
  space();
  bool first = true;
  for (;;) {
    if (i >= n) return refuse(QJsonParseError::UnterminatedArray, i);
    if (d[i] == ']' && first) break;
    first = false;
    const std::size_t start = i;
    i = skipValue(d, n, i);
    QJsonParseError pieceError{};
    pieceError.error = QJsonParseError::NoError;
    if (d[start] == '{' || d[start] == '[') {
      const QJsonDocument doc =
          QJsonDocument::fromJson(QByteArray::fromRawData(d + start, static_cast<int>(i - start)), &pieceError);
      if (pieceError.error != QJsonParseError::NoError || doc.isNull())
        return refuse(pieceError.error, start + static_cast<std::size_t>(std::max(0, pieceError.offset)));
      if (doc.isObject()) {
        take(doc.object(), d + start, i - start);
      } else {
        take(doc.array(), d + start, i - start);
      }
    } else {
      // Qt reads no bare value as a document: the value is read as an array's only element.
      QByteArray wrapped;
      wrapped.reserve(static_cast<int>(i - start) + 2);
      wrapped.append('[').append(d + start, static_cast<int>(i - start)).append(']');
      const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &pieceError);
      if (pieceError.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return refuse(pieceError.error == QJsonParseError::NoError ? QJsonParseError::IllegalValue : pieceError.error,
                      start + static_cast<std::size_t>(std::max(1, pieceError.offset)) - 1);
      take(doc.array().at(0), d + start, i - start);
    }
    space();
    if (i < n && d[i] == ',') {
      ++i;
      space();
      if (i < n && d[i] == ']') return refuse(QJsonParseError::MissingObject, i);
      continue;
    }
    if (i < n && d[i] == ']') break;
    return refuse(i >= n ? QJsonParseError::UnterminatedArray : QJsonParseError::MissingValueSeparator, i);
  }
  ++i;
  space();
  if (i != n) return refuse(QJsonParseError::GarbageAtEnd, i);
  return true;
}

bool readObject(const std::string& text, QJsonObject* out) {
  *out = QJsonObject();
  const QJsonDocument doc = parse(QByteArray::fromStdString(text));
  if (!doc.isObject()) return false;
  *out = doc.object();
  return true;
}

std::string stringMember(const QJsonObject& object, const char* key) {
  const QJsonValue v = object.value(QLatin1String(key));
  return v.isString() ? v.toString().toStdString() : std::string();
}

}  // namespace json_reader
