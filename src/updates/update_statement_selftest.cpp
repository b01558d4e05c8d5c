// The update-statement self-test: the grammar over the fixture and its
// variants, then the fixture's signatures. Writes only failures and one
// summary line, to standard error; it never goes through the log.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "updates/update_signature.h"
#include "updates/update_statement.h"
#include "updates/update_statement_fixture.h"

namespace UpdateStatement {

namespace {

// Shared by the checks below and reset at the start of each run, so repeated runs do not add up.
int g_passed = 0;
int g_failed = 0;

void check(bool ok, const char* sentence) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::fprintf(stderr, "[UpdateStatementSelfTest] FAIL %s\n", sentence);
  }
}

// Built from the separate constants and not by parsing k_statement, so comparing the two tests
// parse and canonical against values that neither of them produced.
Statement fixtureFields() {
  using namespace PiStatementFixture;
  Statement s;
  s.product = k_product;
  s.platform = k_platform;
  s.version = k_version;
  s.size = std::stoull(k_size);
  s.sha256 = k_sha256;
  std::istringstream deps(k_deps);
  for (std::string name; std::getline(deps, name, ',');) s.deps.push_back(name);
  return s;
}

// The fixture's fields with one change, as text.
std::string variant(const std::function<void(Statement&)>& change) {
  // The text comes from canonical, so a case changes a field's value and leaves the layout to the
  // writer.
  Statement s = fixtureFields();
  change(s);
  return canonical(s);
}

// The fixture text with its first occurrence of from replaced.
std::string edited(const std::string& from, const std::string& to) {
  std::string text = PiStatementFixture::k_statement;
  // Just the first match changes: replacing "\n" alters the end of the header line alone. When
  // from is absent the text comes back unchanged and still parses, so a refused case built on it
  // fails instead of passing by accident.
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A refusal must also explain itself: parse returning false with an empty error fails the case.
bool refused(const std::string& text) {
  Statement s;
  std::string error;
  return !parse(text, &s, &error) && !error.empty();
}

bool accepted(const std::string& text) {
  Statement s;
  return parse(text, &s, nullptr);
}

UpdateSignature::ReleaseCert fixtureCert() {
  using namespace PiStatementFixture;
  UpdateSignature::ReleaseCert cert;
  cert.releaseKey = k_release_key;
  cert.keyEpoch = std::stoull(k_key_epoch);
  cert.keyNotAfter = std::stoull(k_key_not_after);
  cert.keyCertSig = k_key_cert_sig;
  return cert;
}

// A view, not a copy: the pointer is good only while s lives unchanged, and the length has to
// travel separately.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void grammarCases() {
  const std::string fixture = PiStatementFixture::k_statement;
  Statement parsed;
  const bool parses = parse(fixture, &parsed, nullptr);
  check(parses, "fixture statement parses");
  check(parses && canonical(parsed) == fixture, "canonical(parse(text)) == text");
  check(canonical(fixtureFields()) == fixture,
        "canonical(fixture fields) reproduces byte for byte the statement tests/data/update_vectors.py signed");
  const Statement want = fixtureFields();
  // 344 and 6 are written out here, so a regenerated fixture with another size or dependency count
  // needs this check changed too.
  check(parses && parsed.product == want.product && parsed.platform == want.platform &&
            parsed.version == want.version && parsed.size == 344 && parsed.sha256 == want.sha256 &&
            parsed.deps == want.deps && parsed.deps.size() == 6,
        "parsed fields equal the fixture's fields");

  const std::string productLine = std::string("product ") + PiStatementFixture::k_product + "\n";
  const std::string platformLine = std::string("platform ") + PiStatementFixture::k_platform + "\n";
  check(refused(edited("\n", "\r\n")), "CRLF refused");
  check(refused(edited("version 0.30.4\n", "version 0.30.4 \n")), "trailing space refused");
  check(refused(edited(productLine + platformLine, platformLine + productLine)), "fields out of order refused");
  // Putting the product line in place of the platform line keeps the line count, but leaves
  // product twice and platform missing.
  check(refused(edited(platformLine, productLine)), "duplicate key refused");
  check(refused(edited(platformLine, platformLine + "notes hello\n")), "unknown key refused");
  check(refused(edited("platform ", "Platform ")), "key case matters");
  check(refused(variant([](Statement& s) { s.version = "0.2.0-beta"; })), "0.2.0-beta refused");
  // 16 * 1024 * 1024 is 16777216, so this case and the next stand on either side of the limit.
  check(refused(variant([](Statement& s) { s.size = 16777217; })), "size above 16 MiB refused");
  check(accepted(variant([](Statement& s) { s.size = 16777216; })), "size of exactly 16 MiB accepted");
  check(refused(variant([](Statement& s) { s.size = 0; })), "size 0 refused");
  // Edited as text because the numeric field cannot hold a leading zero.
  check(refused(edited("size 344\n", "size 0344\n")), "size with a leading zero refused");
  check(refused(variant([](Statement& s) { std::swap(s.deps[0], s.deps[1]); })), "unsorted deps refused");
  // The copy lands right beside its original, so the list is still in non-descending order and
  // refusing it takes a strict comparison.
  check(refused(variant([](Statement& s) { s.deps.insert(s.deps.begin() + 1, s.deps[0]); })),
        "repeated dep refused");
  // This name and the next both sort before cups-filters.tcz in byte order ('.' and 'C' come
  // before 'c'), so the list stays sorted and the bad character is what is left to refuse.
  check(refused(variant([](Statement& s) { s.deps[0] = "../evil.tcz"; })), "dep containing / refused");
  check(refused(variant([](Statement& s) { s.deps[0] = "Cups.tcz"; })), "dep with a capital refused");
  check(refused(variant([](Statement& s) { s.deps.clear(); })), "empty deps refused");
  check(refused(variant([](Statement& s) {
          for (char& c : s.sha256) {
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
          }
        })),
        "uppercase sha256 refused");
  check(refused(variant([](Statement& s) { s.product = "Tarnwick"; })), "bad product refused");
  check(refused(variant([](Statement& s) { s.version = "0.12345.0"; })), "five-digit version component refused");
  check(refused(variant([](Statement& s) { s.version = "1.0.0"; })), "major version other than 0 refused");
  // Adds 34 names, numbered 100 to 133, to the fixture's six. Each costs 29 bytes with its comma,
  // so 275 bytes grow to 1261. The zz prefix and the three-digit numbers keep the list sorted and
  // free of repeats.
  const std::string large = variant([](Statement& s) {
    for (int n = 100; s.deps.size() < 40; ++n) s.deps.push_back("zz-padding-extension-" + std::to_string(n) + ".tcz");
  });
  // The size is checked as well, so the case cannot pass on a text that was under the limit.
  check(large.size() > kMaxBytes && refused(large), "more than 1 KB refused");
  check(refused(fixture.substr(0, fixture.size() - 1)), "missing final LF refused");
  check(refused(fixture + "\n"), "extra blank line refused");
  check(refused(edited(" v1\n", " v2\n")), "another header version refused");
  check(refused(std::string()), "empty text refused");
  check(refused(edited("\ndeps ", "\ndeps")), "deps without a space refused");
}

void domainCases() {
  using namespace PiStatementFixture;
  using UpdateSignature::Verdict;
  const UpdateSignature::ReleaseCert cert = fixtureCert();
  const std::vector<unsigned char> root = UpdateSignature::fromBase64(k_test_root_key);
  const std::vector<unsigned char> release = UpdateSignature::fromBase64(k_release_key);
  const std::vector<unsigned char> certSig = UpdateSignature::fromBase64(k_key_cert_sig);
  const std::vector<unsigned char> statementSig = UpdateSignature::fromBase64(k_statement_sig);
  // The keys are passed on as bare pointers without a length, so both are measured before use.
  const bool keysRead = root.size() == 32 && release.size() == 32;

  // Stays false when a key was not read, so the check below fails instead of being skipped.
  bool certHolds = false;
  if (keysRead) {
    const auto message = UpdateSignature::certificateMessage(release.data(), cert.keyEpoch, cert.keyNotAfter);
    certHolds = UpdateSignature::verifyRaw(message.data(), message.size(), certSig.data(), certSig.size(), root.data());
  }
  check(certHolds, "fixture cert verifies under the fixture test root (cert_bytes == certBytes)");
  const std::string statement = k_statement;
  check(keysRead && UpdateSignature::verifyRaw(bytes(statement), statement.size(), statementSig.data(),
                                               statementSig.size(), release.data()),
        "fixture statement signature verifies under the fixture release key");
  check(UpdateSignature::verifyStatement(cert, statement, k_statement_sig, 0) == Verdict::CertificateNotByRoot,
        "the production root does not trust the fixture's test root");

  // The package digest's 32 raw bytes, which the release key also signed.
  std::string digest;
  // sizeof counts the closing zero, 65 in all, so i runs from 0 to 62 and gives 32 bytes; the
  // first pair, "ab", becomes 171.
  for (std::size_t i = 0; i + 1 < sizeof k_sha256; i += 2)
    digest += static_cast<char>(std::stoi(std::string(k_sha256 + i, 2), nullptr, 16));
  // The cert is the one refused just above, yet this case and the next two expect BadSignature, so
  // verifyStatement has to reject the text before it judges the certificate.
  check(digest.size() == 32 && UpdateSignature::verifyStatement(cert, digest, k_digest_sig, 0) == Verdict::BadSignature,
        "a 32-byte message is never a statement");
  check(UpdateSignature::verifyStatement(cert, statement + std::string(1100, 'x'), k_statement_sig, 0) ==
            Verdict::BadSignature,
        "a statement over 1024 bytes is refused");
  check(UpdateSignature::verifyStatement(cert, statement.substr(1), k_statement_sig, 0) == Verdict::BadSignature,
        "text without the v1 header is refused");
}

}  // namespace

// The result is the number of failed checks, so 0 means success.
int runUpdateStatementSelfTest() {
  g_passed = 0;
  g_failed = 0;
  grammarCases();
  domainCases();
  std::fprintf(stderr, "[UpdateStatementSelfTest] %d passed, %d failed\n", g_passed, g_failed);
  std::fflush(stderr);
  return g_failed;
}

}  // namespace UpdateStatement
