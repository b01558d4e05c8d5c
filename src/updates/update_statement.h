#pragma once
// Update statements: a short signed text naming one release exactly (product,
// platform, version, package size and SHA-256, the add-on packages it needs).
// One canonical text per record: parse accepts only the text that canonical
// writes. Signed as a whole by a certified release key
// (UpdateSignature::verifyStatement).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace UpdateStatement {

// The first line of every statement (followed by a line feed).
constexpr const char kHeaderLine[] = "tarnwick-update-statement v1";
constexpr std::size_t kMaxBytes = 1024;

struct Statement {
  std::string product;
  std::string platform;
  std::string version;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  std::vector<std::string> deps;  // ascending
};

// True and out filled only for a valid statement in its canonical form. On
// failure out is untouched and *error (when given) holds the reason.
bool parse(const std::string& text, Statement* out, std::string* error);

// The statement text of a record, seven lines. Checks nothing: a record
// without dependencies gives a "deps " line that parse refuses.
std::string canonical(const Statement& statement);

// Writes only its failures and a summary line to standard error; returns the
// number of failed checks.
int runUpdateStatementSelfTest();

}  // namespace UpdateStatement
