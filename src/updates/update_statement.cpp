/*
 * Turns the text of an update statement into a record and back, so that each accepted record has
 * exactly one spelling in bytes. parse narrows down in stages: whole-text limits, the header, six
 * keyed lines in fixed order, the rules for each value, and last a comparison with what canonical
 * writes for the record just built. The helpers before it each judge or split one value and keep
 * no state. Only form is judged here; no signature is checked.
 */
#include "updates/update_statement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace UpdateStatement {

namespace {

// Plain ASCII ranges, so the locale plays no part and bytes above 127 fail.
bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Product and platform: 1 to 64 characters, a lower-case letter or digit
// first, then lower-case letters, digits or "-".
bool validName(const std::string& v) {
  if (v.empty() || v.size() > 64 || !isLowerOrDigit(v[0])) return false;
  for (char c : v) {
    if (!isLowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

// 1 to 4 digits at v[at...]; moves at past them.
bool digitRun(const std::string& v, std::size_t& at) {
  // The loop takes up to five digits so that an overlong run is seen: "12345" moves at by 5 and
  // fails here. at moves on failure too.
  const std::size_t start = at;
  while (at < v.size() && isDigit(v[at]) && at - start < 5) ++at;
  return at > start && at - start <= 4;
}

// "0." then 1 to 4 digits, ".", 1 to 4 digits.
bool validVersion(const std::string& v) {
  // "0.12.3" passes: the first run ends at index 4 on the dot, the second at 6, the end of the
  // text.
  if (v.compare(0, 2, "0.") != 0) return false;
  std::size_t at = 2;
  if (!digitRun(v, at) || at >= v.size() || v[at] != '.') return false;
  ++at;
  return digitRun(v, at) && at == v.size();
}

// 1 to 8 digits, no leading zero, 1 to 16 MiB.
bool readSize(const std::string& v, std::uint64_t* size) {
  // Eight digits keep n at 99999999 or less, so the sum below cannot overflow.
  if (v.empty() || v.size() > 8 || v[0] == '0') return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 16777216) return false;
  *size = n;
  return true;
}

bool validSha256(const std::string& v) {
  if (v.size() != 64) return false;
  for (char c : v) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// 5 to 68 characters ending in ".tcz"; a lower-case letter or digit first;
// before ".tcz" only lower-case letters, digits, "+", "-", "." or "_".
bool validDep(const std::string& v) {
  // The length test must come first: v.size() - 4 would wrap round for a shorter name.
  if (v.size() < 5 || v.size() > 68 || v.compare(v.size() - 4, 4, ".tcz") != 0 || !isLowerOrDigit(v[0]))
    return false;
  for (std::size_t i = 0; i + 4 < v.size(); ++i) {
    const char c = v[i];
    if (!isLowerOrDigit(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Empty pieces are kept: "a.tcz,,b.tcz" gives three parts, and validDep then refuses the middle
// one.
std::vector<std::string> splitCommas(const std::string& v) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = v.find(',', start);
    parts.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

bool fail(std::string* error, const char* reason) {
  if (error) *error = reason;
  return false;
}

}  // namespace

bool parse(const std::string& text, Statement* out, std::string* error) {
  if (!out) return fail(error, "no output");
  if (text.size() > kMaxBytes) return fail(error, "statement longer than 1024 bytes");
  if (text.find('\r') != std::string::npos) return fail(error, "statement contains CR");
  if (text.find('\0') != std::string::npos) return fail(error, "statement contains NUL");
  const std::string header = std::string(kHeaderLine) + "\n";
  // Must precede text.back(), which needs a text that is not empty.
  if (text.compare(0, header.size(), header) != 0) return fail(error, "missing v1 header");
  if (text.back() != '\n') return fail(error, "no final LF");

  // The six lines, each checked as it is read.
  static const char* const kKeys[] = {"product", "platform", "version", "size", "sha256", "deps"};
  std::string values[6];
  std::size_t at = header.size();
  for (int i = 0; i < 6; ++i) {
    const std::size_t lf = text.find('\n', at);
    // The text ends in a line feed, so this happens only when fewer than six lines follow the
    // header.
    if (lf == std::string::npos) return fail(error, "statement ends early");
    const std::string line = text.substr(at, lf - at);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return fail(error, "line is not `key value`");
    if (line.substr(0, space) != kKeys[i])
      return fail(error, "unexpected, duplicate or out-of-order key");
    values[i] = line.substr(space + 1);
    // This also refuses "deps " with nothing after it, so an accepted statement names at least one
    // package.
    if (values[i].empty()) return fail(error, "empty value");
    if (values[i].find(' ') != std::string::npos) return fail(error, "space inside or trailing a value");
    at = lf + 1;
  }
  if (at != text.size()) return fail(error, "unexpected line after deps");

  // The value rules, once every line is read.
  Statement s;
  s.product = values[0];
  s.platform = values[1];
  s.version = values[2];
  s.sha256 = values[4];
  if (!validName(s.product)) return fail(error, "bad product");
  if (!validName(s.platform)) return fail(error, "bad platform");
  if (!validVersion(s.version)) return fail(error, "bad version");
  if (!readSize(values[3], &s.size)) return fail(error, "bad size");
  if (!validSha256(s.sha256)) return fail(error, "bad sha256");
  s.deps = splitCommas(values[5]);
  for (const std::string& dep : s.deps) {
    if (!validDep(dep)) return fail(error, "bad dep name");
  }
  // Strict byte order, which also catches repeats. "a-b.tcz" comes before "a.tcz", because "-"
  // sorts below ".".
  for (std::size_t i = 1; i < s.deps.size(); ++i) {
    if (!(s.deps[i - 1] < s.deps[i])) return fail(error, "deps not sorted or repeated");
  }
  // Catches any difference the earlier rules let through. Until here the record is local, so a
  // failure leaves out untouched.
  if (canonical(s) != text) return fail(error, "statement is not canonical");
  *out = std::move(s);
  return true;
}

// The order and spelling of these lines must match kKeys in parse, or parse would refuse every
// statement.
std::string canonical(const Statement& s) {
  std::string deps;
  for (std::size_t i = 0; i < s.deps.size(); ++i) {
    if (i) deps += ',';
    deps += s.deps[i];
  }
  return std::string(kHeaderLine) + "\n" + "product " + s.product + "\n" + "platform " + s.platform + "\n" +
         "version " + s.version + "\n" + "size " + std::to_string(s.size) + "\n" + "sha256 " + s.sha256 + "\n" +
         "deps " + deps + "\n";
}

}  // namespace UpdateStatement
