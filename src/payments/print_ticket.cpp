/*
 * Reads, verifies and writes the signed tickets that tie a paid print job to its document and
 * settings. A ticket text goes through decodeAndVerify: it is split and decoded, its certificate
 * is checked against the root key, its payload against the key in that certificate, and the
 * payload is then parsed in one canonical form. verifyTicketFirst adds the values of the claim;
 * reverifyStoredTicket later compares the stored ticket with the job record and can reuse
 * signature results from a bounded in-process memo. The lowest accepted key epoch is kept in the
 * settings and only rises here. Memo and floor have separate mutexes.
 */
#include "payments/print_ticket.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include "foundation/base64.h"
#include "jobs/job_status.h"
#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "jobs/print_job_record.h"
#include "jobs/order_number.h"
#include "payments/print_ticket_labels.h"
#include "updates/update_signature.h"

// Least significant byte first, the same order as S in a signature, so ed25519Verify compares the
// two from index 31 down.
const std::array<unsigned char, 32> kEd25519L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

namespace {

// Leaves room for the largest well-formed ticket: without padding, 4 + 160 + 1366 + 86 characters
// and three dots make 1619.
constexpr std::size_t kTicketMaxChars = 2048;
// A 32-byte ticket key and three 8-byte numbers make the 56 signed bytes; the 64-byte root
// signature over them brings the certificate to 120.
constexpr std::size_t kCertBytes = 120;
constexpr std::size_t kCertSignedBytes = 56;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kPayloadMaxBytes = 1024;
constexpr std::uint64_t kTwoTo53 = 9007199254740992ULL;
// Up to this value a double holds every integer exactly, so a number read through Qt's JSON has
// not been rounded.
constexpr double kMaxExactInteger = 9007199254740991.0;  // 2^53 - 1
constexpr std::size_t kMemoEntries = 256;
constexpr int kMaxPage = 1000;

const char kCertLabel[] = TW_TICKET_CERT_LABEL;
const char kPayloadLabel[] = TW_TICKET_PAYLOAD_LABEL;
// The labels are part of the signed bytes, so a changed label makes existing signatures fail. The
// sizes leave out the terminating zero, which is not signed.
static_assert(sizeof(kCertLabel) - 1 == 30, "the certificate line is 30 bytes");
static_assert(sizeof(kPayloadLabel) - 1 == 27, "the payload line is 27 bytes");

using Digest = std::array<unsigned char, 32>;

// Tickets whose two signatures this process verified, under the root they
// were verified with; oldest first.
std::mutex g_sigCacheMutex;
// Holds at most kMemoEntries digests. A digest that has dropped out costs two new signature checks
// at the next re-verification, not a refusal.
std::deque<Digest> g_verifiedSigs;
std::atomic<std::uint64_t> g_ed25519Checks{0};

// Held across the read, the comparison and the write of the stored floor, so that two adoptions
// cannot interleave and leave the lower value.
std::mutex g_floorMutex;
const char kFloorKey[] = "ticket/epochFloor";

// --- Field rules --------------------------------------------------------------

bool allOf(const std::string& s, bool (*ok)(char)) {
  return std::all_of(s.begin(), s.end(), ok);
}
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// None of these character sets admits a quote, a backslash or a control character.
// canonicalTicketPayload relies on that when it writes values unescaped, so widen a set only with
// that in mind.
bool isOrdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_';
}
bool isShopChar(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; }
bool isTokChar(char c) { return isOrdChar(c) || c == '#' || c == '-'; }

bool lengthIn(const std::string& s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }

// The order day: ten characters of the form yyyy-MM-dd naming a real day.
// The shared order-day rule is plain arithmetic and, unlike QDate's text
// parsing, safe on the payment workers' threads.
bool isTicketDay(const std::string& text) {
  if (text.size() != 10) return false;
  return isOrderDay(QString::fromLatin1(text.data(), static_cast<int>(text.size())));
}

// 1 to 4 digits, the first not "0".
bool isPageNumber(const std::string& text) {
  // Refusing a leading zero leaves each number one spelling, and four digits keep pageValue at
  // 9999 or less, so its int cannot overflow.
  return lengthIn(text, 1, 4) && text[0] != '0' && allOf(text, isDigit);
}

int pageValue(const std::string& digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Runs of an ascending list without duplicates: "1-3,5,9-10".
std::string writeRanges(const std::vector<int>& pages) {
  // For 1,2,3,5,9,10 the first run ends at index 2 and gives "1-3", then come "5" and "9-10". Two
  // neighbours are written as a run because parseTicketSelection refuses runs that touch. An empty
  // list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(pages[i]);
    if (j > i) out += '-' + std::to_string(pages[j]);
    i = j + 1;
  }
  return out;
}

// The value rules of a payload, all or nothing; fills pages from "sel".
bool validTicketFields(PrintTicket* t) {
  // The order day and sequence come together or not at all: an empty day needs sequence 0, and a
  // day needs 1 to 1000000. The document page count is settled here, before it bounds the
  // selection below.
  const bool ok =
      t->amt >= 0 && t->amt <= 1000000 && (t->col == "bw" || t->col == "color") && t->cp >= 1 && t->cp <= 100 &&
      t->dg.size() == 64 && allOf(t->dg, isLowerHex) && t->dp >= 1 && t->dp <= kMaxPage && t->iat >= 0 &&
      t->iat <= static_cast<std::int64_t>(kMaxExactInteger) && t->kid >= 0 &&
      t->kid <= static_cast<std::int64_t>(kMaxExactInteger) && (t->mode == "test" || t->mode == "live") &&
      t->nc.size() == 32 && allOf(t->nc, isLowerHex) && t->oday.empty() == (t->oseq == 0) &&
      (t->oday.empty() || (isTicketDay(t->oday) && t->oseq >= 1 && t->oseq <= 1000000)) &&
      lengthIn(t->ord, 1, 40) && allOf(t->ord, isOrdChar) && t->pg >= 1 && t->pg <= kMaxPage &&
      lengthIn(t->shop, 3, 64) && allOf(t->shop, isShopChar) && lengthIn(t->tok, 1, 64) && allOf(t->tok, isTokChar) &&
      t->v == 1;
  if (!ok) return false;
  std::vector<int> pages;
  // The page count must equal the number of pages the selection names: "1-3,5" needs pg 4.
  // t->pages is replaced only once everything has passed.
  if (!parseTicketSelection(t->sel, t->dp, &pages) || pages.size() != static_cast<std::size_t>(t->pg)) return false;
  t->pages = std::move(pages);
  return true;
}

// A JSON number with an integral value from minimum to 2^53 - 1. Qt reads
// every number as a double, so a number written "2.0" passes here and is
// refused by the canonical comparison.
bool intField(const QJsonObject& o, const char* key, std::int64_t minimum, std::int64_t* out) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  // The upper bound is tested before the cast, since converting a double outside the 64-bit range
  // is undefined. The negated comparison also refuses a NaN.
  if (!(d >= static_cast<double>(minimum)) || d > kMaxExactInteger || d != std::trunc(d)) return false;
  *out = static_cast<std::int64_t>(d);
  return true;
}

// An absent key reads as an undefined value, which is not a string, so it is refused like a wrong
// type and *out keeps its value.
bool strField(const QJsonObject& o, const char* key, std::string* out) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString()) return false;
  *out = v.toString().toStdString();
  return true;
}

// A 32-bit member takes the value read, held at the cap; the range rules then
// refuse anything out of range.
std::int32_t capped(std::int64_t v, std::int64_t cap) { return static_cast<std::int32_t>(std::min(v, cap)); }

// Reads a payload (already checked for size and printable ASCII) into the
// payload members of *t. Only the one canonical byte form of valid values is
// accepted; on refusal *t is untouched.
bool parsePayload(const std::string& bytes, PrintTicket* t) {
  QJsonParseError error{};
  // fromRawData does not copy, so bytes has to stay alive and unchanged while the parser reads it.
  const QJsonDocument doc =
      json_reader::parse(QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size())), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject o = doc.object();
  const bool hasDay = o.contains(QLatin1String("oday"));
  if (hasDay != o.contains(QLatin1String("oseq"))) return false;
  // Together with the key checks around it, the exact count refuses unknown members: 16 required
  // keys, or 18 with the day and sequence pair.
  if (o.size() != (hasDay ? 18 : 16)) return false;
  for (const char* key : {"amt", "col", "cp", "dg", "dp", "dup", "iat", "kid", "mode", "nc", "ord", "pg", "sel", "shop",
                          "tok", "v"}) {
    if (!o.contains(QLatin1String(key))) return false;
  }
  // Work goes on in a copy, so a refusal halfway leaves *t as it was, and members that are not
  // part of the payload carry over.
  PrintTicket p = *t;
  std::int64_t n = 0;
  if (!intField(o, "amt", 0, &p.amt) || !strField(o, "col", &p.col) || !intField(o, "cp", 0, &n)) return false;
  // A cap must lie above the limit in validTicketFields. A cp of 4294967297 would narrow to 1 and
  // pass the range rule; held at 1000000 it exceeds 100 and is refused.
  p.cp = capped(n, 1000000);
  if (!strField(o, "dg", &p.dg) || !intField(o, "dp", 0, &n)) return false;
  p.dp = capped(n, 1000000);
  const QJsonValue dup = o.value(QLatin1String("dup"));
  if (!dup.isBool()) return false;
  p.dup = dup.toBool();
  if (!intField(o, "iat", 0, &p.iat) || !intField(o, "kid", 0, &p.kid) || !strField(o, "mode", &p.mode) ||
      !strField(o, "nc", &p.nc))
    return false;
  // The copy may bring a day and sequence from *t, and a payload without the pair must not inherit
  // them.
  p.oday.clear();
  p.oseq = 0;
  if (hasDay && (!strField(o, "oday", &p.oday) || p.oday.empty())) return false;
  if (!strField(o, "ord", &p.ord)) return false;
  if (hasDay) {
    if (!intField(o, "oseq", 1, &n)) return false;
    // This cap is ten times the others because 1000000 is itself a valid sequence; capping there
    // would turn a larger number into an allowed one.
    p.oseq = capped(n, 10000000);
  }
  if (!intField(o, "pg", 0, &n)) return false;
  p.pg = capped(n, 1000000);
  if (!strField(o, "sel", &p.sel) || !strField(o, "shop", &p.shop) || !strField(o, "tok", &p.tok) ||
      !intField(o, "v", 0, &n))
    return false;
  p.v = capped(n, 1000000);
  if (!validTicketFields(&p)) return false;
  // One accepted byte form: spacing, key order, "2.0", escapes and
  // duplicated keys (Qt keeps only one of them) all differ from it.
  if (canonicalTicketPayload(p) != bytes) return false;
  *t = std::move(p);
  return true;
}

// The first byte is the most significant: seven zero bytes followed by 5 give 5. The caller must
// supply eight readable bytes.
std::uint64_t bigEndian64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The root key has a fixed length and comes first, so key and text cannot run into each other.
// Another root or one changed character gives another digest and misses the memo.
Digest memoDigest(const unsigned char* root, const std::string& text) {
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(reinterpret_cast<const char*>(root), 32);
  h.addData(text.data(), static_cast<int>(text.size()));
  const QByteArray d = h.result();
  Digest out{};
  std::memcpy(out.data(), d.constData(), out.size());
  return out;
}

bool memoHolds(const Digest& d) {
  std::lock_guard<std::mutex> lock(g_sigCacheMutex);
  return std::find(g_verifiedSigs.begin(), g_verifiedSigs.end(), d) != g_verifiedSigs.end();
}

void memoAdd(const Digest& d) {
  std::lock_guard<std::mutex> lock(g_sigCacheMutex);
  // Looked up again under this lock, because two threads can both miss in memoHolds and verify the
  // same ticket at the same time. Without it the duplicate would take up one of the 256 places.
  if (std::find(g_verifiedSigs.begin(), g_verifiedSigs.end(), d) == g_verifiedSigs.end()) g_verifiedSigs.push_back(d);
  while (g_verifiedSigs.size() > kMemoEntries) g_verifiedSigs.pop_front();
}

// Strict Ed25519: only S below the group order, so a valid signature has one
// encoding and one ticket text (and one code).
bool ed25519Verify(const unsigned char* message, std::size_t length, const unsigned char* signature,
                   const unsigned char* publicKey) {
  // A signature is 32 bytes of R followed by 32 bytes of S.
  const unsigned char* s = signature + 32;
  // The first differing byte from the top decides: a top byte of 0x0f is below 0x10 at once, while
  // an equal one moves on to the next. An S equal to the order never differs, so it stays refused.
  bool below = false;
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kEd25519L[i]) {
      below = s[i] < kEd25519L[i];
      break;
    }
  }
  if (!below) return false;
  // Counts only signatures that reach the curve check; one refused for its S is not counted.
  g_ed25519Checks.fetch_add(1);
  return UpdateSignature::verifyRaw(message, length, signature, kSignatureBytes, publicKey);
}

bool signedBy(const char* label, std::size_t labelLength, const unsigned char* bytes, std::size_t length,
              const unsigned char* signature, const unsigned char* publicKey) {
  // Label and bytes are signed as one message, so a signature made without the label, or under a
  // different one, does not verify.
  std::vector<unsigned char> message(labelLength + length);
  std::memcpy(message.data(), label, labelLength);
  if (length) std::memcpy(message.data() + labelLength, bytes, length);
  return ed25519Verify(message.data(), message.size(), signature, publicKey);
}

bool printableAscii(const std::vector<unsigned char>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// The one reader of ticket texts. A first verification checks both
// signatures itself and also the expiry and the floor; a re-verification
// takes the signatures from the memo when this process already checked them.
TicketError decodeAndVerify(const std::string& text, const unsigned char* rootPublicKey, bool first,
                            std::uint64_t nowUnix, std::uint64_t epochFloor, PrintTicket* out) {
  // A text over the limit is reported as Missing, just like an empty one, before any decoding is
  // done.
  if (text.empty() || text.size() > kTicketMaxChars) return TicketError::Missing;

  std::string segments[4];
  std::size_t from = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.', from);
    // The first three segments must end in a dot and the fourth must contain none, so exactly
    // three dots pass.
    if ((i < 3) == (dot == std::string::npos)) return TicketError::BadFormat;
    segments[i] = text.substr(from, i < 3 ? dot - from : std::string::npos);
    from = dot + 1;
  }
  std::vector<unsigned char> cert, payload, signature;
  if (segments[0] != "twt1" || !decodeBase64Url(segments[1], &cert) || !decodeBase64Url(segments[2], &payload) ||
      !decodeBase64Url(segments[3], &signature) || cert.size() != kCertBytes || signature.size() != kSignatureBytes ||
      payload.empty() || payload.size() > kPayloadMaxBytes)
    return TicketError::BadFormat;

  // The lengths were checked above, so these fixed offsets stay inside the certificate. The
  // numbers are not authenticated until the root signature has been checked.
  const std::uint64_t epoch = bigEndian64(cert.data() + 32);
  const std::uint64_t notAfter = bigEndian64(cert.data() + 40);
  const std::uint64_t minEpoch = bigEndian64(cert.data() + 48);
  // Epochs are kept below 2^53 so that the payload's kid, a JSON number, can equal them exactly.
  if (epoch >= kTwoTo53 || notAfter >= kTwoTo53 || minEpoch >= kTwoTo53) return TicketError::BadFormat;
  const unsigned char* ticketKey = cert.data();

  if (!rootPublicKey) return TicketError::BadCert;

  const Digest digest = memoDigest(rootPublicKey, text);
  // A first verification never consults the memo, so it cannot skip the signatures, the expiry or
  // the floor.
  const bool seen = !first && memoHolds(digest);
  if (!seen) {
    if (!signedBy(kCertLabel, sizeof(kCertLabel) - 1, cert.data(), kCertSignedBytes, cert.data() + kCertSignedBytes,
                  rootPublicKey))
      return TicketError::BadCert;
    if (first) {
      // These tests follow the root signature because an unsigned expiry or epoch proves nothing.
      // Both limits are inclusive: a certificate still passes at notAfter itself, and with a floor
      // of 5 epoch 5 passes while 4 is refused.
      if (notAfter < nowUnix) return TicketError::CertExpired;
      if (epoch < epochFloor) return TicketError::KeyRevoked;
    }
    if (!signedBy(kPayloadLabel, sizeof(kPayloadLabel) - 1, payload.data(), payload.size(), signature.data(),
                  ticketKey))
      return TicketError::BadSignature;
    // Reached only after both signatures have passed. The entry vouches for nothing else: the
    // payload below is parsed and checked again on every call.
    memoAdd(digest);
  }

  PrintTicket ticket;
  if (!printableAscii(payload) ||
      !parsePayload(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), &ticket))
    return TicketError::BadFormat;
  // The signed payload must name the epoch of the certificate that carries its key, so a payload
  // cannot be paired with a certificate of another epoch.
  if (ticket.kid < 0 || static_cast<std::uint64_t>(ticket.kid) != epoch) return TicketError::BadFormat;

  std::memcpy(ticket.ticketPublicKey.data(), ticketKey, 32);
  ticket.epoch = epoch;
  ticket.notAfter = notAfter;
  ticket.minEpoch = minEpoch;
  if (out) *out = std::move(ticket);
  return TicketError::None;
}

// Without a stored value the floor is 0, and no epoch lies below it.
std::uint64_t storedFloor(const QSettings& s) { return s.value(QLatin1String(kFloorKey), 0).toULongLong(); }

}  // namespace

// --- Text form ----------------------------------------------------------------

const char* ticketErrorName(TicketError error) {
  // Indexed by the integer value of the error, so the order here must follow the enum. A value
  // outside the table gives "missing".
  static const char* const kNames[] = {"none",         "missing",          "bad_format",         "bad_cert",
                                       "cert_expired", "key_revoked",      "bad_signature",      "wrong_shop",
                                       "wrong_token",  "wrong_digest",     "wrong_nonce",        "wrong_amount",
                                       "page_count_mismatch", "page_out_of_range", "colour_unsupported",
                                       "duplex_unsupported",  "spec_changed"};
  const int i = static_cast<int>(error);
  return i >= 0 && i < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])) ? kNames[i] : "missing";
}

std::string canonicalTicketPayload(const PrintTicket& ticket) {
  // Validation fills in pages, so it runs on a copy. Invalid values give an empty string, which no
  // accepted payload can equal.
  PrintTicket t = ticket;
  if (!validTicketFields(&t)) return std::string();
  // Values are written unescaped: the field rules admit no character that
  // JSON would escape.
  std::string out = "{";
  auto item = [&out](const char* key) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
  };
  auto integer = [&](const char* key, std::int64_t v) {
    item(key);
    out += std::to_string(v);
  };
  auto text = [&](const char* key, const std::string& v) {
    item(key);
    out += '"';
    out += v;
    out += '"';
  };
  // Keys go out in ascending byte order without spaces, as in {"amt":500,"col":"bw","cp":1 and so
  // on. parsePayload compares this text byte for byte, so moving or adding a key here refuses
  // payloads signed in the present form.
  integer("amt", t.amt);
  text("col", t.col);
  integer("cp", t.cp);
  text("dg", t.dg);
  integer("dp", t.dp);
  item("dup");
  out += t.dup ? "true" : "false";
  integer("iat", t.iat);
  integer("kid", t.kid);
  text("mode", t.mode);
  text("nc", t.nc);
  if (!t.oday.empty()) text("oday", t.oday);
  text("ord", t.ord);
  if (!t.oday.empty()) integer("oseq", t.oseq);
  integer("pg", t.pg);
  text("sel", t.sel);
  text("shop", t.shop);
  text("tok", t.tok);
  integer("v", t.v);
  out += '}';
  return out;
}

std::string encodeBase64Url(const unsigned char* data, std::size_t length) { return base64::encodeUrl(data, length); }

// Decodes into a local buffer, so *out is untouched on failure. A null out only tests the text.
bool decodeBase64Url(const std::string& text, std::vector<unsigned char>* out) {
  std::vector<unsigned char> bytes;
  if (!base64::decodeUrlStrict(text, bytes)) return false;
  if (out) out->swap(bytes);
  return true;
}

std::string ticketCode(const std::string& ticketText) {
  static const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const QByteArray d = QCryptographicHash::hash(
      QByteArray::fromRawData(ticketText.data(), static_cast<int>(ticketText.size())), QCryptographicHash::Sha256);
  // The first five hash bytes are 40 bits, cut into eight groups of five from the top. Bytes
  // 0,0,0,0,1 give "AAAAAAAB". The code identifies the exact text, not just its contents.
  std::uint64_t bits = 0;
  for (int i = 0; i < 5; ++i) bits = bits << 8 | static_cast<unsigned char>(d[i]);
  std::string code(8, 'A');
  for (int j = 0; j < 8; ++j) code[j] = kBase32[(bits >> (35 - 5 * j)) & 31];
  return code;
}

// --- Page selections and fit ----------------------------------------------------

bool parseTicketSelection(const std::string& text, int docPages, std::vector<int>* pages) {
  if (text.empty() || text.size() > static_cast<std::size_t>(kTicketSelMaxChars) || docPages < 1 ||
      docPages > kMaxPage)
    return false;
  std::vector<int> list;
  // Starts at -1 so that the gap rule lets page 1 through. After "1-3" the next start must be at
  // least 5: "1-3,5" passes, while "1-3,4" is refused because its one spelling is "1-4".
  int previousEnd = -1;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string part = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const std::size_t dash = part.find('-');
    const bool run = dash != std::string::npos;
    const std::string startText = run ? part.substr(0, dash) : part;
    const std::string endText = run ? part.substr(dash + 1) : part;
    // Also refuses a second dash, as in "1-2-3", and the empty part left by a leading, doubled or
    // trailing comma.
    if (endText.find('-') != std::string::npos || !isPageNumber(startText) || !isPageNumber(endText)) return false;
    const int start = pageValue(startText);
    const int end = pageValue(endText);
    // A single page is written alone, and runs ascend without touching.
    if ((run && start >= end) || start < previousEnd + 2 || end > docPages) return false;
    for (int p = start; p <= end; ++p) list.push_back(p);
    previousEnd = end;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (pages) pages->swap(list);
  return true;
}

// Writes the one spelling that parseTicketSelection accepts: pages 5,1,2,2 give "1-2,5", and every
// page of a 12-page document gives "1-12". An empty result means the request cannot be expressed.
// With everyPage set, the list is ignored.
std::string canonicalTicketSelection(const std::vector<int>& pages, bool everyPage, int docPages) {
  if (docPages < 1 || docPages > kMaxPage) return std::string();
  std::vector<int> list;
  if (everyPage) {
    for (int p = 1; p <= docPages; ++p) list.push_back(p);
  } else {
    if (pages.empty() || pages.size() > static_cast<std::size_t>(kMaxPage)) return std::string();
    for (int p : pages) {
      if (p < 1 || p > docPages) return std::string();
    }
    list = pages;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::string text = writeRanges(list);
  // Pages past the limit make the selection malformed; it is never cut.
  if (text.size() > static_cast<std::size_t>(kTicketSelMaxChars)) return std::string();
  return text;
}

// Unlike canonicalTicketSelection, this knows no document length: it drops zero and negative pages
// instead of failing, and sets no limit on the text.
std::string explicitPageRanges(const std::vector<int>& pages) {
  std::vector<int> list;
  for (int p : pages) {
    if (p > 0) list.push_back(p);
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return writeRanges(list);
}

bool ticketSpecMatchesRecord(const PrintTicket& ticket, const PrintJobRecord& record) {
  if (ticket.cp != record.copies) return false;
  const bool colour = ticket.col == "color";
  if (colour ? record.colorMode != QLatin1String("Color")
             : (ticket.col != "bw" || record.colorMode != QLatin1String("Black & White")))
    return false;
  if (ticket.dup ? record.duplexMode != QLatin1String("Double") : record.duplexMode != QLatin1String("Single"))
    return false;
  // Every page (an empty list) never matches a ticket that names its pages.
  if (static_cast<std::size_t>(record.selectedPages.size()) != ticket.pages.size()) return false;
  // Compared position by position. The ticket's pages ascend without duplicates, so the same pages
  // in another order on the record do not match.
  for (std::size_t i = 0; i < ticket.pages.size(); ++i) {
    if (record.selectedPages.at(static_cast<int>(i)) != ticket.pages[i]) return false;
  }
  return true;
}

TicketError ticketPrinterFit(bool colourPaid, bool doubleSidedPaid, bool printerMonochrome, bool printerHasDuplexUnit,
                             bool manualDuplexAvailable) {
  // Colour is tested first, so a job that fails on both counts is reported as ColourUnsupported.
  // Black and white on one side is never refused here.
  if (colourPaid && printerMonochrome) return TicketError::ColourUnsupported;
  if (doubleSidedPaid && !printerHasDuplexUnit && !manualDuplexAvailable) return TicketError::DuplexUnsupported;
  return TicketError::None;
}

const char* ticketPhoneReason(TicketError error) {
  switch (error) {
    case TicketError::ColourUnsupported:
      return "colour_unsupported";
    case TicketError::DuplexUnsupported:
      return "duplex_unsupported";
    case TicketError::PageCountMismatch:
    case TicketError::PageOutOfRange:
      return "spec_mismatch";
    // Every other value ends up here, None included, so ask for a reason only after a refusal.
    default:
      return "ticket_refused";
  }
}

QString verifiedSpecLine(const PrintJobRecord& record) {
  // The word "verified" at the end may appear only on a record that carries a ticket code; without
  // one there is no line at all.
  if (record.ticketCode.isEmpty()) return QString();
  const int pages = billablePages(record);
  const QString dot = QStringLiteral(" ") + QChar(0x00B7) + QStringLiteral(" ");
  QStringList parts;
  parts << (pages == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(pages));
  // A count below 2, zero included, reads as "1 copy". A full line looks like "3 pages · 2 copies
  // · colour · both sides · verified".
  parts << (record.copies < 2 ? QStringLiteral("1 copy") : QStringLiteral("%1 copies").arg(record.copies));
  parts << (record.colorMode == QLatin1String("Color") ? QStringLiteral("colour") : QStringLiteral("black & white"));
  parts << (record.duplexMode == QLatin1String("Double") ? QStringLiteral("both sides") : QStringLiteral("one side"));
  parts << QStringLiteral("verified");
  return parts.join(dot);
}

// Either sign of payment is enough to refuse: a paid amount without a ticket, or a ticket without
// a paid amount.
bool manualReprintAllowed(const PrintJobRecord& record) { return record.paidPaise <= 0 && record.ticket.isEmpty(); }

// --- Verification -----------------------------------------------------------------

TicketError verifyTicketFirst(const std::string& text, const TicketContext& context, PrintTicket* out) {
  PrintTicket ticket;
  const TicketError e = decodeAndVerify(text, context.rootPublicKey, true, context.nowUnix, context.epochFloor, &ticket);
  if (e != TicketError::None) return e;
  // The signatures prove who issued the ticket; these comparisons tie it to this shop, job,
  // document, claim and amount. The first mismatch is the one reported, and *out is written only
  // when all of them agree.
  if (ticket.shop != context.shopcode) return TicketError::WrongShop;
  if (ticket.tok != context.token) return TicketError::WrongToken;
  if (ticket.dg != context.digest) return TicketError::WrongDigest;
  if (ticket.nc != context.nonce) return TicketError::WrongNonce;
  if (ticket.amt != context.amountPaise) return TicketError::WrongAmount;
  if (out) *out = std::move(ticket);
  return TicketError::None;
}

TicketError reverifyStoredTicket(const PrintJobRecord& record, const QString& documentDigest,
                                 const std::string& shopcode, const unsigned char* rootPublicKey) {
  // A paid job without a ticket never prints; a cash job needs none.
  if (record.ticket.isEmpty()) return record.paidPaise > 0 ? TicketError::Missing : TicketError::None;
  PrintTicket ticket;
  // The zeros for clock and floor are never read when first is false. A key that expires or is
  // revoked after payment therefore does not stop a paid job from printing.
  const TicketError e = decodeAndVerify(record.ticket.toStdString(), rootPublicKey, false, 0, 0, &ticket);
  if (e != TicketError::None) return e;
  // The nonce and the amount were settled at payment; the record holds neither.
  if (ticket.shop != shopcode || ticket.tok != record.token.toStdString() || documentDigest.isEmpty() ||
      documentDigest.toStdString() != ticket.dg || ticket.cp != record.copies ||
      !ticketSpecMatchesRecord(ticket, record))
    return TicketError::SpecChanged;
  return TicketError::None;
}

const unsigned char* productionTicketRootKey() { return UpdateSignature::rootPublicKey(); }

std::uint64_t ticketEpochFloor() {
  std::lock_guard<std::mutex> lock(g_floorMutex);
  std::uint64_t floor = 0;
  node_settings::use([&](QSettings& s) { floor = storedFloor(s); });
  return floor;
}

void adoptTicketEpochFloor(std::uint64_t minEpoch) {
  std::uint64_t old = 0;
  {
    std::lock_guard<std::mutex> lock(g_floorMutex);
    bool raised = false;
    node_settings::use([&](QSettings& s) {
      old = storedFloor(s);
      // Leaves only the lambda; raised stays false and the function returns without logging. An
      // equal or lower epoch therefore never rewrites the settings.
      if (old >= minEpoch) return;
      s.setValue(QLatin1String(kFloorKey), QVariant::fromValue<qulonglong>(minEpoch));
      node_settings::syncDurably(s);
      raised = true;
    });
    if (!raised) return;
  }
  // Logged after the lock is released, so a slow log write does not hold up readers of the floor.
  Logger::log(Logger::INFO,
              QStringLiteral("[Ticket] ticket key epoch floor raised from %1 to %2 (older keys are now refused)")
                  .arg(old)
                  .arg(minEpoch),
              __FILE__, __LINE__);
}

// Applies the same rule as adoptTicketEpochFloor to plain numbers, without touching the settings:
// floor 7 and epoch 5 give 7.
std::uint64_t ticketFloorAfter(std::uint64_t floor, std::uint64_t minEpoch) { return std::max(floor, minEpoch); }

std::uint64_t ticketSignatureChecksForTest() { return g_ed25519Checks.load(); }

std::size_t ticketSignatureMemoSizeForTest() {
  std::lock_guard<std::mutex> lock(g_sigCacheMutex);
  return g_verifiedSigs.size();
}

// Empties the memo but leaves the check counter alone, so re-verifying a valid ticket afterwards
// raises the counter by two.
void forgetVerifiedTicketSignaturesForTest() {
  std::lock_guard<std::mutex> lock(g_sigCacheMutex);
  g_verifiedSigs.clear();
}
