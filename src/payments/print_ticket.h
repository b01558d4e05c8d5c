#pragma once
// Print tickets: the service's signed statement of exactly what a customer
// paid for (outlet, job, document bytes, claim, amount, and the colour, sides,
// copies and pages). This file holds the ticket's text form and its one
// canonical payload, the page selections, the fit of a ticket to a job record
// and a printer, and the two verifications: at payment, against the claim,
// and before every print, against the job record.
//
// Text form: "twt1" "." certificate "." payload "." signature, each segment
// unpadded base64url. The certificate (120 bytes, big-endian numbers) is the
// ticket public key (32), epoch (8), notAfter (8), minEpoch (8) and the root
// key's signature (64) over the certificate line and bytes 0..55; the
// signature is the ticket key's over the payload line and the payload bytes.
//
// Everything here is reentrant. The signature memo and the epoch floor guard
// themselves; their two locks are never held together or across a check.
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PrintJobRecord;

// The closed vocabulary of ticket failures; the values are fixed (log lines,
// telemetry and payment verdicts carry ticketErrorName of them).
enum class TicketError : int {
  None = 0,                // the ticket is good, or a cash job needs none
  Missing = 1,             // no text, text over 2048 characters, or a paid job without a ticket
  BadFormat = 2,           // the text, certificate or payload breaks a rule, or "kid" is not the epoch
  BadCert = 3,             // the certificate is not signed by the root key (or no root key)
  CertExpired = 4,         // at payment, the clock is past notAfter
  KeyRevoked = 5,          // at payment, the key epoch is below the stored floor
  BadSignature = 6,        // the payload is not signed by the certified ticket key
  WrongShop = 7,           // at payment: another outlet
  WrongToken = 8,          // another job
  WrongDigest = 9,         // other document bytes
  WrongNonce = 10,         // another claim
  WrongAmount = 11,        // another amount than the service's answer names
  PageCountMismatch = 12,  // the node counted other pages than "dp"
  PageOutOfRange = 13,     // "sel" names a page past the node's count
  ColourUnsupported = 14,  // colour paid, black-and-white printer
  DuplexUnsupported = 15,  // both sides paid, no duplex unit and no manual duplex
  SpecChanged = 16,        // before printing, the record or the context no longer matches
};

// A decoded ticket: the certificate's fields and the payload's. Strings hold
// UTF-8 bytes. A default ticket is all zeros and empty strings.
struct PrintTicket {
  std::array<unsigned char, 32> ticketPublicKey{};
  std::uint64_t epoch = 0;
  std::uint64_t notAfter = 0;  // Unix seconds
  std::uint64_t minEpoch = 0;
  std::int64_t amt = 0;        // paise
  std::string col;             // "bw" or "color"
  std::int32_t cp = 0;         // copies
  std::string dg;              // SHA-256 of the document, lower-case hex
  std::int32_t dp = 0;         // document pages as the service counted them
  bool dup = false;            // both sides
  std::int64_t iat = 0;        // issued at, Unix seconds
  std::int64_t kid = 0;        // epoch of the signing key
  std::string mode;            // "test" or "live"
  std::string nc;              // claim nonce, 32 lower-case hex digits
  std::string oday;            // order day "yyyy-MM-dd", empty when absent
  std::string ord;             // the service's order id
  std::int32_t oseq = 0;       // order sequence, 0 when absent
  std::int32_t pg = 0;         // pages selected
  std::string sel;             // canonical page selection
  std::string shop;            // outlet code
  std::string tok;             // job token
  std::int32_t v = 0;          // payload version
  std::vector<int> pages;      // the pages of "sel", ascending
};

// What a verification at payment checks the ticket against.
struct TicketContext {
  const unsigned char* rootPublicKey = nullptr;  // 32 bytes, not owned; null refuses every ticket
  std::string shopcode;                          // the outlet that claimed
  std::string token;                             // the job that claimed
  std::string digest;                            // lower-case hex SHA-256 of the document held
  std::string nonce;                             // the claim's nonce
  std::int64_t amountPaise = 0;                  // the amount the service's answer names
  std::uint64_t epochFloor = 0;                  // the stored floor when the claim was made
  std::uint64_t nowUnix = 0;                     // wall clock, Unix seconds
};

// The longest accepted page selection text.
constexpr int kTicketSelMaxChars = 512;

// The wire word of an error; "missing" for any value outside the vocabulary.
const char* ticketErrorName(TicketError error);

// The canonical payload bytes of the ticket's payload fields, or "" when they
// break a field rule. The ticket is not changed.
std::string canonicalTicketPayload(const PrintTicket& ticket);

// Unpadded base64url; strict decoding accepts only the one text encodeBase64Url
// writes. On failure *out is left as it was.
std::string encodeBase64Url(const unsigned char* data, std::size_t length);
bool decodeBase64Url(const std::string& text, std::vector<unsigned char>* out);

// The ticket's 8-character code for people: the first 40 bits of the SHA-256
// of the text, in RFC 4648 base32.
std::string ticketCode(const std::string& ticketText);

// --- Page selections and fit ------------------------------------------------
// A selection names pages 1..1000 in ascending runs ("1-3,5,9-10"); there is
// exactly one text for each set of pages.

// Reads a canonical selection of a document of docPages pages; on success the
// pages replace *pages (when given), on failure *pages is untouched.
bool parseTicketSelection(const std::string& text, int docPages, std::vector<int>* pages);
// The canonical text of the pages, or of every page when everyPage; "" when
// the input is not acceptable (never cut short).
std::string canonicalTicketSelection(const std::vector<int>& pages, bool everyPage, int docPages);
// The canonical text of the positive entries of any list; never refuses.
std::string explicitPageRanges(const std::vector<int>& pages);
// Whether the record still asks for the ticket's copies, colour, sides and pages.
bool ticketSpecMatchesRecord(const PrintTicket& ticket, const PrintJobRecord& record);
// Whether the printer can honour what was paid; the colour rule goes first.
TicketError ticketPrinterFit(bool colourPaid, bool doubleSidedPaid, bool printerMonochrome, bool printerHasDuplexUnit,
                             bool manualDuplexAvailable);
// The reason word a phone is told for a refused ticket.
const char* ticketPhoneReason(TicketError error);
// "6 pages · 2 copies · black & white · both sides · verified" for a job with a
// ticket code, else "".
QString verifiedSpecLine(const PrintJobRecord& record);
// Only a cash job (nothing paid, no ticket) may be printed again by hand.
bool manualReprintAllowed(const PrintJobRecord& record);

// --- Verification -------------------------------------------------------------

// At payment: signatures, expiry, epoch floor, then outlet, job, digest, nonce
// and amount. On None the decoded ticket goes to *out (when given); on any
// failure *out is untouched.
TicketError verifyTicketFirst(const std::string& text, const TicketContext& context, PrintTicket* out);
// Before every print: the record's stored ticket, its signatures (from the
// memo when this process already checked them) and its match with the outlet,
// the record and the held document's digest. Expiry and the floor are not
// checked again.
TicketError reverifyStoredTicket(const PrintJobRecord& record, const QString& documentDigest,
                                 const std::string& shopcode, const unsigned char* rootPublicKey);
// The root key that certifies ticket keys: the build's root public key.
const unsigned char* productionTicketRootKey();

// The ticket key epoch floor ("ticket/epochFloor" of the "Node" settings, 0
// when unset). It only rises: adopting a lower value changes nothing.
std::uint64_t ticketEpochFloor();
void adoptTicketEpochFloor(std::uint64_t minEpoch);
std::uint64_t ticketFloorAfter(std::uint64_t floor, std::uint64_t minEpoch);

// For the self-test, tests and timing: the number of Ed25519 checks run so
// far, the memo's size, and emptying the memo.
std::uint64_t ticketSignatureChecksForTest();
std::size_t ticketSignatureMemoSizeForTest();
void forgetVerifiedTicketSignaturesForTest();

// The order L of the Ed25519 base point, little-endian.
extern const std::array<unsigned char, 32> kEd25519L;
