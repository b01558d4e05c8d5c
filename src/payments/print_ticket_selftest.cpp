// The print-ticket self-test, run by "--print-selftest" against the vectors
// compiled into the node.
#include "payments/print_ticket_selftest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <sodium.h>

#include <cstring>

#include "jobs/job_status.h"
#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/json_number.h"
#include "jobs/order_number.h"
#include "payments/print_ticket_labels.h"
#include "updates/update_signature.h"

namespace {

// Replays the vectors of an embedded JSON file through the ticket code and counts the rules that
// do not hold, so a result of 0 means a pass. The run loads the file into one Run and hands it to
// the rule groups in a fixed order, which matters: the first group leaves the decoded ticket for
// the floor rules, and the fit group leaves the fitted record for the re-verification and reprint
// rules. The helpers after the namespace turn fixture JSON into keys, tickets, contexts, verdicts
// and phone records. Timing runs last, because it empties the signature memo.
const char kVectorPath[] = ":/fixtures/print_ticket_vectors.json";

// Failures of the current run: set to 0 when a run starts, passed along with every rule and
// returned at the end. It is a plain int without a lock, so two runs at the same time would mix
// their counts.
int g_printTicketFailures = 0;

// The file and line macros expand here, so the log shows this same place for every rule. The
// sentence alone has to tell a reader which rule broke, which is why the callers put the node's
// actual answer in it.
void printTicketCheck(bool ok, const QString& sentence) {
  logSelfTestRule(ok, "[PrintTicketSelfTest]", "FAILED:", sentence.toStdString(), g_printTicketFailures, __FILE__, __LINE__);
}

QString joined(const std::vector<int>& numbers) {
  QStringList parts;
  for (int n : numbers) parts << QString::number(n);
  return parts.join(QLatin1Char(','));
}

// A value that is not an array gives an empty list, and an element that is not an integer becomes
// 0. Callers that compare lists therefore also test for emptiness, or a missing key would match an
// empty result.
std::vector<int> intsOf(const QJsonValue& v) {
  std::vector<int> out;
  for (const QJsonValue& e : v.toArray()) out.push_back(e.toInt());
  return out;
}

// JSON numbers arrive as doubles, exact up to 2^53. The upper bound stays below 2^64 (about
// 1.8447e19) because casting a double outside the target's range is undefined. Negative, missing
// and non-numeric values become 0.
std::uint64_t unsignedOf(const QJsonValue& v) {
  const double d = v.toDouble();
  return d > 0 && d < 1.8e19 ? static_cast<std::uint64_t>(d) : 0;
}

// False means that the file could not be opened, and then neither output is written, so callers
// set *parsed beforehand. True with *parsed false means that the file is there but is not a JSON
// object; *out is then an empty object and every lookup in it gives a default.
bool readJson(const QString& path, QJsonObject* out, bool* parsed) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
  *parsed = error.error == QJsonParseError::NoError && doc.isObject();
  *out = doc.object();
  return true;
}

QString name(TicketError e) { return QString::fromLatin1(ticketErrorName(e)); }

// The text up to and including its last ".", or "" without one.
std::string upToLastDot(const std::string& text) {
  const std::size_t dot = text.rfind('.');
  // The dot is kept so that another signature can be appended directly: "twt1.C.P.S" gives
  // "twt1.C.P.", which with a new signature is a whole ticket text again.
  return dot == std::string::npos ? std::string() : text.substr(0, dot + 1);
}

// The signature segment of a ticket: "twt1.C.P.S" gives "S". Together with upToLastDot it lets a
// test put one ticket's signature on another's certificate and payload.
std::string afterLastDot(const std::string& text) {
  const std::size_t dot = text.rfind('.');
  return dot == std::string::npos ? std::string() : text.substr(dot + 1);
}

// S + L over the 32 little-endian bytes of S, at signature[32..63].
void addGroupOrder(unsigned char* signature) {
  // Byte-wise addition from the lowest byte up. A sum is at most 255 + 255 + 1 = 511, so the carry
  // is 0 or 1; 0xFF + 0x02 stores 0x01 and carries 1. The carry out of the last byte can be
  // dropped: a proper S is below L and L is below 2^253, so S + L stays below 2^254 and fits the
  // 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kEd25519L[i] + carry;
    signature[32 + i] = static_cast<unsigned char>(sum & 0xFF);
    carry = sum >> 8;
  }
}

// Everything the groups share.
struct Run {
  QJsonObject fixture;
  // The context is kept as JSON too, so that a negative vector can replace single keys by name
  // before the conversion to a TicketContext.
  QJsonObject contextObject;
  std::vector<unsigned char> root;
  // Points into root, as does the context's root key, or is null when the fixture's key is not 32
  // bytes. Root must not change after this is set, and a copied Run would still point at the first
  // one's bytes, so the groups take the Run by reference.
  const unsigned char* rootKey = nullptr;
  TicketContext context;
  TicketTestKeys keys;
  std::string ticket;
  std::string code;
  // Written by validTicketRules and meaningful when decodedOk is true; on a failed verification it
  // stays a default ticket.
  PrintTicket decoded;
  bool decodedOk = false;
  // The 12-page phone record after the vector verdict was applied to it. fitRules fills it, so
  // groups that read it have to run later.
  PrintJobRecord fitted;
  QString token() const { return QString::fromStdString(context.token); }
  QString digest() const { return QString::fromStdString(context.digest); }
  // Re-verifies against the vector's own digest, outlet and root key, so that the record is the
  // one thing that varies. Tests that vary one of the other three call reverifyStoredTicket
  // directly.
  TicketError reverify(const PrintJobRecord& r) const {
    return reverifyStoredTicket(r, digest(), context.shopcode, rootKey);
  }
};

// Takes the Run by non-const reference because its first verification also stores the decoded
// ticket. The later rules here test decodedOk first, so a failed verification shows as failures
// and not as a comparison with default fields.
void validTicketRules(Run& run) {
  const QJsonObject& fx = run.fixture;
  const TicketError e = verifyTicketFirst(run.ticket, run.context, &run.decoded);
  run.decodedOk = e == TicketError::None;
  printTicketCheck(run.decodedOk, QStringLiteral("the valid vector ticket verifies (got %1)").arg(name(e)));
  // The fixed parts take 4 characters of prefix, 3 dots, 160 for the 120-byte certificate and 86
  // for the 64-byte signature, 253 in all. That leaves 442 characters of payload, which is 331
  // bytes.
  printTicketCheck(run.ticket.size() == 695, QStringLiteral("the vector ticket is 695 characters (got %1)").arg(run.ticket.size()));
  printTicketCheck(run.decodedOk && canonicalTicketPayload(run.decoded) == fx.value(QLatin1String("payload")).toString().toStdString(),
        QStringLiteral("re-encoding the decoded ticket gives the vector payload byte for byte"));
  // Ed25519 signing is deterministic, so the same fields and key must give the same text,
  // signature included. The test for an empty ticket is needed because minting returns "" on
  // failure, which would equal a ticket missing from the fixture.
  printTicketCheck(!run.ticket.empty() && mintTestTicket(fieldsFrom(fx.value(QLatin1String("fields")).toObject()), run.keys) == run.ticket,
        QStringLiteral("minting the vector fields with the test ticket key reproduces the vector ticket"));
  printTicketCheck(!run.code.empty() && ticketCode(run.ticket) == run.code,
        QStringLiteral("the ticket's code is the vector's [%1]").arg(QString::fromStdString(run.code)));
  const QJsonObject expect = fx.value(QLatin1String("expect")).toObject();
  const std::vector<int> pages = intsOf(expect.value(QLatin1String("selectedPages")));
  printTicketCheck(run.decodedOk && !pages.empty() && run.decoded.pages == pages,
        QStringLiteral("the ticket's pages are %1").arg(joined(pages)));
  const QJsonObject cert = fx.value(QLatin1String("cert")).toObject();
  printTicketCheck(run.decodedOk && run.decoded.epoch == unsignedOf(cert.value(QLatin1String("epoch"))) &&
            run.decoded.notAfter == unsignedOf(cert.value(QLatin1String("notAfter"))) &&
            run.decoded.minEpoch == unsignedOf(cert.value(QLatin1String("minEpoch"))),
        QStringLiteral("the certificate's epoch, notAfter and minEpoch read as the vector's (big-endian)"));
  const std::uint64_t after = unsignedOf(expect.value(QLatin1String("epochFloorAfter")));
  // The expected floor comes from the fixture, while the node's is worked out from the context's
  // floor and the minEpoch of the certificate just decoded.
  printTicketCheck(run.decodedOk && ticketFloorAfter(run.context.epochFloor, run.decoded.minEpoch) == after,
        QStringLiteral("the epoch floor after this ticket is %1").arg(after));
}

void negativeRules(const Run& run) {
  const QJsonArray negative = run.fixture.value(QLatin1String("negative")).toArray();
  for (const QJsonValue& v : negative) {
    const QJsonObject entry = v.toObject();
    const std::string text = entry.value(QLatin1String("useValidTicket")).toBool()
                                 ? run.ticket
                                 : entry.value(QLatin1String("ticket")).toString().toStdString();
    // A fresh copy for each entry, so one vector's overrides never reach the next. Inserting an
    // existing key replaces its value, and keys that are not overridden keep the valid context's
    // values, so the failure comes from what the entry changed.
    QJsonObject c = run.contextObject;
    const QJsonObject override = entry.value(QLatin1String("contextOverride")).toObject();
    for (auto it = override.begin(); it != override.end(); ++it) c.insert(it.key(), it.value());
    PrintTicket out;
    // A marker that no accepted ticket would carry. If a failed verification wrote to the output,
    // even just to reset it to a default ticket with 0 copies, the -7 would be gone and the rule
    // below would fail.
    out.cp = -7;
    const TicketError e = verifyTicketFirst(text, contextFrom(c, run.rootKey), &out);
    const QString expect = entry.value(QLatin1String("expect")).toString();
    printTicketCheck(name(e) == expect && out.cp == -7,
          QStringLiteral("negative '%1': %2 (node says %3), and nothing is handed out")
              .arg(entry.value(QLatin1String("name")).toString(), expect, name(e)));
  }
  // A missing or shortened array would make the loop above pass by asserting less, so the number
  // of vectors is a rule of its own.
  printTicketCheck(negative.size() == 13, QStringLiteral("all 13 negative vectors were asserted (found %1)").arg(negative.size()));
}

void wireFormRules(const Run& run) {
  auto first = [&run](const std::string& text) { return verifyTicketFirst(text, run.context, nullptr); };
  const std::string& t = run.ticket;
  printTicketCheck(first(std::string()) == TicketError::Missing, QStringLiteral("the empty ticket text is missing"));
  // 695 + 2048 = 2743 characters. The appended letters belong to the base64url alphabet, so this
  // also shows that the length is judged before the segments are.
  printTicketCheck(first(t + std::string(2048, 'A')) == TicketError::Missing,
        QStringLiteral("a ticket text over 2048 characters is missing, not bad_format"));
  // The size test comes first because substr(4) throws on a text shorter than 4 characters. Only
  // the prefix changes here; certificate, payload and signature stay genuine.
  printTicketCheck(t.size() > 4 && first("twt2" + t.substr(4)) == TicketError::BadFormat,
        QStringLiteral("the prefix twt2 (another format version) is bad_format"));
  // "AA" is itself valid base64url for one zero byte, so the number of segments is what has to
  // refuse this text.
  printTicketCheck(first(t + ".AA") == TicketError::BadFormat, QStringLiteral("a fifth segment is bad_format"));
  const std::size_t dot = t.find('.');
  printTicketCheck(dot != std::string::npos && first(t.substr(0, dot + 1) + " " + t.substr(dot + 1)) == TicketError::BadFormat,
        QStringLiteral("a blank inside a segment is bad_format"));
  const std::size_t underscore = t.find('_');
  std::string slashed = t;
  if (underscore != std::string::npos) slashed[underscore] = '/';
  // The rule needs a vector ticket with at least one "_" in it. Without one the check fails rather
  // than passing untested, so a newly generated vector may need other fields.
  printTicketCheck(underscore != std::string::npos && first(slashed) == TicketError::BadFormat,
        QStringLiteral("standard base64 (\"/\" for \"_\") is bad_format"));
  std::vector<unsigned char> bytes;
  // K is 10 (001010) and g is 32 (100000). The first 8 of these 12 bits are 00101010, or 0x2A, and
  // the 4 left over are zero.
  printTicketCheck(decodeBase64Url("Kg", &bytes) && bytes == std::vector<unsigned char>{0x2A},
        QStringLiteral("base64url \"Kg\" decodes to the one byte 0x2A"));
  // h is 33 (100001), so "Kh" would give the same byte 0x2A with 0001 left over. Accepting it
  // would allow two texts for the same bytes, and so two ticket codes for one ticket. A single
  // character holds 6 bits, too few for a byte.
  printTicketCheck(!decodeBase64Url("Kh", nullptr) && !decodeBase64Url("A", nullptr),
        QStringLiteral("base64url \"Kh\" (non-zero trailing bits) and \"A\" (a lone 6-bit group) are refused"));
}

void signingRules(const Run& run) {
  const PrintTicket fields = fieldsFrom(run.fixture.value(QLatin1String("fields")).toObject());
  PrintTicket colour = fields;
  colour.col = "color";
  const std::string colourTicket = mintTestTicket(colour, run.keys);
  // The context holds no colour, so a verification at payment has nothing to compare it with and
  // the new ticket passes on its signature. The comparison with the vector ticket makes sure that
  // the changed field did reach the text.
  printTicketCheck(!colourTicket.empty() && colourTicket != run.ticket &&
            verifyTicketFirst(colourTicket, run.context, nullptr) == TicketError::None,
        QStringLiteral("a colour ticket minted with the test ticket key verifies (the certified key is real)"));
  // Both signatures are genuine and made with the same key, but this one covers the colour
  // payload. It must fail over the vector's payload, or a customer's ticket could be given other
  // contents.
  printTicketCheck(!colourTicket.empty() &&
            verifyTicketFirst(upToLastDot(run.ticket) + afterLastDot(colourTicket), run.context, nullptr) ==
                TicketError::BadSignature,
        QStringLiteral("the vector ticket carrying the colour ticket's signature is bad_signature"));
  PrintTicket kid2 = fields;
  kid2.kid = 2;
  const std::string kidTicket = mintTestTicket(kid2, run.keys);
  // Minting signs whatever kid it is given but keeps the certificate as it is, so the signature is
  // good and the refusal comes from kid and the certificate's epoch being different.
  printTicketCheck(!kidTicket.empty() && verifyTicketFirst(kidTicket, run.context, nullptr) == TicketError::BadFormat,
        QStringLiteral("a validly signed ticket with kid 2 is bad_format (kid must equal the certificate's epoch)"));
  PrintTicket noOrder = fields;
  noOrder.oday.clear();
  noOrder.oseq = 0;
  const std::string noOrderTicket = mintTestTicket(noOrder, run.keys);
  PrintTicket decoded;
  printTicketCheck(!noOrderTicket.empty() && verifyTicketFirst(noOrderTicket, run.context, &decoded) == TicketError::None &&
            decoded.oday.empty() && decoded.oseq == 0,
        QStringLiteral("a ticket without oday and oseq verifies and decodes without them (the pair is optional)"));
  PrintTicket seqAlone = noOrder;
  seqAlone.oseq = 3;
  // Tested on the payload and not through a ticket, since minting returns "" for fields without a
  // canonical payload. The copy starts from the ticket without an order, so the day is already
  // empty and the sequence is the only half of the pair present.
  printTicketCheck(canonicalTicketPayload(seqAlone).empty(), QStringLiteral("oseq 3 without oday has no canonical payload"));
  PrintTicket pg7 = fields;
  pg7.pg = 7;
  printTicketCheck(canonicalTicketPayload(pg7).empty(),
        QStringLiteral("pg 7 has no canonical payload (pg must equal the number of pages in sel)"));
}

void selectionRules(const Run& run) {
  for (const QJsonValue& v : run.fixture.value(QLatin1String("selection")).toArray()) {
    const QJsonObject row = v.toObject();
    const QJsonValue in = row.value(QLatin1String("in"));
    // An "in" that is not an array stands for every page; the list is then empty and the flag
    // carries the meaning. An empty array is a different case: a selection of no pages with the
    // flag off.
    const bool every = !in.isArray();
    const std::vector<int> list = intsOf(in);
    const int dp = row.value(QLatin1String("dp")).toInt();
    const std::string text = canonicalTicketSelection(list, every, dp);
    const QString label = every ? QStringLiteral("all") : joined(list);
    const QJsonValue out = row.value(QLatin1String("out"));
    // A string is the expected canonical text. Any other type means that the input must be
    // refused, which canonicalTicketSelection shows by returning "".
    if (out.isString()) {
      const int pg = row.value(QLatin1String("pg")).toInt();
      std::vector<int> pages;
      // Goes both ways: the pages become the expected text, and that text must parse back to as
      // many pages as the vector names.
      printTicketCheck(text == out.toString().toStdString() && parseTicketSelection(text, dp, &pages) &&
                pages.size() == static_cast<std::size_t>(pg),
            QStringLiteral("selection %1 of %2 pages is %3 (%4 pages)").arg(label).arg(dp).arg(out.toString()).arg(pg));
    } else {
      printTicketCheck(text.empty(), QStringLiteral("selection [%1] of %2 pages is refused").arg(label).arg(dp));
    }
  }
  // These texts go straight to the parser, so they can hold forms that the canonical writer would
  // never produce.
  for (const QJsonValue& v : run.fixture.value(QLatin1String("selectionStrings")).toArray()) {
    const QJsonObject row = v.toObject();
    const QString sel = row.value(QLatin1String("sel")).toString();
    const bool valid = row.value(QLatin1String("valid")).toBool();
    printTicketCheck(parseTicketSelection(sel.toStdString(), row.value(QLatin1String("dp")).toInt(), nullptr) == valid,
          QStringLiteral("selection string '%1' is %2").arg(sel, valid ? QStringLiteral("valid") : QStringLiteral("refused")));
  }
  // In the second list 5, 3, 1, 3 is sorted and the repeated 3 dropped. No two of 1, 3 and 5 are
  // neighbours, so no run forms and the text stays "1,3,5".
  printTicketCheck(explicitPageRanges({1, 2, 3, 4, 5}) == "1-5" && explicitPageRanges({5, 3, 1, 3}) == "1,3,5",
        QStringLiteral("a ticketed pass names its pages sorted and without repeats (1-5; 1,3,5)"));
}

void fitRules(Run& run) {
  // Verified once and applied to several records. The rows below each start from a new phone
  // record, as applying a verdict may rewrite the one it is given.
  const PaymentVerdict verdict = verdictFor(run.ticket, run.context);
  for (const QJsonValue& v : run.fixture.value(QLatin1String("fit")).toArray()) {
    const QJsonObject row = v.toObject();
    PrintJobRecord r = phoneRecord(run.token(), row.value(QLatin1String("docPagesExact")).toInt());
    const PaidVerdictFit fit = applyPaidVerdict(r, verdict);
    const QString got = fit.outcome == PaidFitOutcome::Fitted ? QStringLiteral("ok") : name(fit.error);
    const QString expect = row.value(QLatin1String("expect")).toString();
    printTicketCheck(got == expect,
          QStringLiteral("fit '%1': %2 (node says %3)").arg(row.value(QLatin1String("name")).toString(), expect, got));
  }
  const QJsonObject expect = run.fixture.value(QLatin1String("expect")).toObject();
  // A reference into the Run, so everything done to the record from here on is what the later
  // groups receive.
  PrintJobRecord& r = run.fitted;
  r = phoneRecord(run.token(), 12);
  // A made-up day and sequence, planted so that the order number rule below can tell a replaced
  // number from one that was simply left alone.
  r.orderDay = QStringLiteral("2026-01-01");
  r.orderSeq = 99;
  const PaidVerdictFit fit = applyPaidVerdict(r, verdict);
  printTicketCheck(fit.outcome == PaidFitOutcome::Fitted,
        QStringLiteral("the vector verdict fits the phone's 12-page record (node says %1)").arg(name(fit.error)));
  printTicketCheck(r.copies == expect.value(QLatin1String("copies")).toInt(),
        QStringLiteral("the ticket's copies replace the phone's 5 (got %1)").arg(r.copies));
  printTicketCheck(r.colorMode == expect.value(QLatin1String("colorMode")).toString() &&
            r.duplexMode == expect.value(QLatin1String("duplexMode")).toString(),
        QStringLiteral("the ticket's colour and sides replace the phone's colour, one side (got %1, %2)")
            .arg(r.colorMode, r.duplexMode));
  const std::vector<int> pages = intsOf(expect.value(QLatin1String("selectedPages")));
  // The record's text lists every page with ", " between them, unlike the ticket's own selection,
  // which writes the same pages as runs: 1-3,5,9-10.
  printTicketCheck(std::vector<int>(r.selectedPages.begin(), r.selectedPages.end()) == pages &&
            r.selectedPagesStr == QLatin1String("1, 2, 3, 5, 9, 10"),
        QStringLiteral("the ticket's pages replace the phone's every page (got %1)").arg(r.selectedPagesStr));
  const QString number = formatOrderNumber(r.orderDay, r.orderSeq);
  printTicketCheck(number == expect.value(QLatin1String("orderNumber")).toString(),
        QStringLiteral("the ticket's signed order number replaces the record's own (got %1)").arg(number));
  printTicketCheck(r.paidPaise == 2400 && r.ticket == QString::fromStdString(run.ticket) &&
            r.ticketCode == QString::fromStdString(run.code),
        QStringLiteral("the record holds the paid 2400 paise, the ticket and its code"));
  // Copies are not part of this figure: the record holds 6 selected pages and 2 copies and bills
  // 6, not 12.
  printTicketCheck(billablePages(r) == 6, QStringLiteral("the fitted job bills 6 pages (got %1)").arg(billablePages(r)));
  const QString line = verifiedSpecLine(r);
  printTicketCheck(line == QStringLiteral("6 pages \u00B7 2 copies \u00B7 black & white \u00B7 both sides \u00B7 verified"),
        QStringLiteral("the verified line reads \"%1\"").arg(line));
}

void reverifyRules(const Run& run) {
  const PrintJobRecord& r = run.fitted;
  printTicketCheck(run.reverify(r) == TicketError::None, QStringLiteral("the fitted record re-verifies before printing"));
  // Read after the re-verification above succeeded, so both signatures are known to this process
  // by now and the next call has no reason to move the counter.
  std::uint64_t before = ticketSignatureChecksForTest();
  printTicketCheck(run.reverify(r) == TicketError::None && ticketSignatureChecksForTest() == before,
        QStringLiteral("re-verifying a ticket this process verified runs no Ed25519 check"));
  forgetVerifiedTicketSignaturesForTest();
  before = ticketSignatureChecksForTest();
  // The two checks are the root key's signature on the certificate and the ticket key's on the
  // payload. The memo must be emptied just before, or the difference would be 0.
  printTicketCheck(run.reverify(r) == TicketError::None && ticketSignatureChecksForTest() - before == 2,
        QStringLiteral("re-verifying a ticket not in the memo checks both signatures once (2 checks)"));
  // The line above has just filled the memo again, so a count of 2 here shows that a verification
  // at payment does not rely on it.
  before = ticketSignatureChecksForTest();
  printTicketCheck(verifyTicketFirst(run.ticket, run.context, nullptr) == TicketError::None &&
            ticketSignatureChecksForTest() - before == 2,
        QStringLiteral("a first verification checks both signatures itself (2 checks), memo or not"));

  // One change to a fitted record and the error it must lead to. The lambdas capture nothing,
  // which is what lets them convert to a plain function pointer.
  struct Edit {
    const char* what;
    void (*apply)(PrintJobRecord&);
    TicketError expect;
  };
  const Edit edits[] = {
      {"copies 3", [](PrintJobRecord& x) { x.copies = 3; }, TicketError::SpecChanged},
      {"colour", [](PrintJobRecord& x) { x.colorMode = QStringLiteral("Color"); }, TicketError::SpecChanged},
      {"one side", [](PrintJobRecord& x) { x.duplexMode = QStringLiteral("Single"); }, TicketError::SpecChanged},
      {"page 11 added", [](PrintJobRecord& x) { x.selectedPages.append(11); }, TicketError::SpecChanged},
      {"every page in place of the paid list", [](PrintJobRecord& x) { x.selectedPages.clear(); },
       TicketError::SpecChanged},
      {"another job's token", [](PrintJobRecord& x) { x.token = QStringLiteral("#TRK-0000000000"); },
       TicketError::SpecChanged},
      {"one character of the ticket signature changed",
       [](PrintJobRecord& x) {
         // The third character of the signature segment, well away from its end. The last of the
         // 86 characters also carries unused bits that must be zero, so a change there could be
         // refused as bad_format instead of reaching the signature check.
         const int at = x.ticket.lastIndexOf(QLatin1Char('.')) + 3;
         // Without a dot lastIndexOf gives -1 and the index would be 2, a character outside any
         // signature. Clearing the ticket makes the row fail with another error instead of
         // indexing wrongly.
         if (x.ticket.lastIndexOf(QLatin1Char('.')) < 0 || at >= x.ticket.size()) {
           x.ticket.clear();
           return;
         }
         // A turns into B and anything else into A, so the character always changes and stays in
         // the base64url alphabet.
         x.ticket[at] = x.ticket.at(at) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
       },
       TicketError::BadSignature},
  };
  for (const Edit& edit : edits) {
    // A copy for each edit, so that the changes do not add up and one error cannot hide behind
    // another.
    PrintJobRecord copy = r;
    edit.apply(copy);
    const TicketError e = run.reverify(copy);
    printTicketCheck(e == edit.expect, QStringLiteral("the fitted record with %1 re-verifies as %2 (node says %3)")
                                .arg(QLatin1String(edit.what), name(edit.expect), name(e)));
  }
  // A well-formed digest of 64 hex digits, so the refusal comes from the comparison with the
  // ticket and not from the shape of the text.
  printTicketCheck(reverifyStoredTicket(r, QString(64, QLatin1Char('0')), run.context.shopcode, run.rootKey) ==
            TicketError::SpecChanged,
        QStringLiteral("other document bytes about to print give spec_changed"));
  printTicketCheck(reverifyStoredTicket(r, QString(), run.context.shopcode, run.rootKey) == TicketError::SpecChanged,
        QStringLiteral("a lost held digest gives spec_changed (fail closed)"));
  printTicketCheck(reverifyStoredTicket(r, run.digest(), "shop124", run.rootKey) == TicketError::SpecChanged,
        QStringLiteral("another outlet signed in gives spec_changed"));
  const std::vector<unsigned char> otherRoot(32, 0x5A);
  // This ticket was already verified under the test root in this process. A memo that left the
  // root key out of what it remembers would wrongly let it pass here.
  printTicketCheck(reverifyStoredTicket(r, run.digest(), run.context.shopcode, otherRoot.data()) == TicketError::BadCert,
        QStringLiteral("another root key gives bad_cert"));
  printTicketCheck(reverifyStoredTicket(r, run.digest(), run.context.shopcode, UpdateSignature::rootPublicKey()) ==
            TicketError::BadCert,
        QStringLiteral("tickets of the test root never pass under the production root (bad_cert)"));
}

void recordsWithoutTicketRules(const Run& run) {
  printTicketCheck(!manualReprintAllowed(run.fitted), QStringLiteral("a job paid online is never printed again by hand"));
  PrintJobRecord paid = phoneRecord(run.token(), 3);
  // The amount alone makes this a paid record. It has no ticket to compare with, and that must
  // count as a refusal rather than as a cash job.
  paid.paidPaise = 300;
  printTicketCheck(run.reverify(paid) == TicketError::Missing,
        QStringLiteral("a stored paid job without a ticket re-verifies as missing (refused and refunded)"));
  PrintJobRecord cash = phoneRecord(run.token(), 3);
  printTicketCheck(manualReprintAllowed(cash) && run.reverify(cash) == TicketError::None,
        QStringLiteral("a cash job may be printed again by hand and re-verifies as none (it prints what it holds)"));
  // The same record as two lines up with one field changed, so the amount is shown to be what
  // turns "none needed" into "missing".
  cash.paidPaise = 300;
  printTicketCheck(run.reverify(cash) == TicketError::Missing,
        QStringLiteral("the same job with a paid amount and no ticket re-verifies as missing"));
}

void fitEdgeRules(const Run& run) {
  // Starts from the vector's fields so that outlet, job, digest, claim and amount still match the
  // context. The selection and pg have to change together: "1-12" with any other count than 12 has
  // no canonical payload and nothing would be minted.
  PrintTicket every = fieldsFrom(run.fixture.value(QLatin1String("fields")).toObject());
  every.sel = "1-12";
  every.pg = 12;
  every.col = "color";
  every.dup = false;
  every.cp = 1;
  const PaymentVerdict verdict = verdictFor(mintTestTicket(every, run.keys), run.context);

  PrintJobRecord r = phoneRecord(run.token(), 12);
  // Colour and sides are set to the opposite of what this ticket paid for, so the rule below
  // cannot pass on values that were there before.
  r.colorMode = QStringLiteral("Black & White");
  r.duplexMode = QStringLiteral("Double");
  PaidVerdictFit fit = applyPaidVerdict(r, verdict);
  printTicketCheck(fit.outcome == PaidFitOutcome::Fitted && r.selectedPagesStr == QLatin1String("All") &&
            r.selectedPages.size() == 12 && r.colorMode == QLatin1String("Color") &&
            r.duplexMode == QLatin1String("Single") && r.copies == 1,
        QStringLiteral("a ticket for every counted page reads All with its 12 pages listed, colour, one side, 1 copy"));

  // A page count of 0 means that the node could not count the document. The 40 is set apart from
  // the ticket's 12 so that the billed number shows which source was used.
  PrintJobRecord uncounted = phoneRecord(run.token(), 0);
  uncounted.totalPages = 40;
  fit = applyPaidVerdict(uncounted, verdict);
  printTicketCheck(fit.outcome == PaidFitOutcome::Fitted && uncounted.selectedPagesStr != QLatin1String("All") &&
            billablePages(uncounted) == 12,
        QStringLiteral("where the node could not count, the ticket's 12 pages are billed, never the 40 of the label"));

  PaymentVerdict past = verdict;
  // Page 13 goes into the decoded list alone; the verdict still says verified and its text is
  // unchanged. The refusal therefore has to come from comparing the pages with the record's count
  // of 12, and the 5 copies show that it came before anything was written.
  past.verifiedTicket.pages.push_back(13);
  PrintJobRecord r12 = phoneRecord(run.token(), 12);
  fit = applyPaidVerdict(r12, past);
  printTicketCheck(fit.outcome == PaidFitOutcome::Refused && fit.error == TicketError::PageOutOfRange && r12.copies == 5,
        QStringLiteral("a page past the node's count is page_out_of_range and the record is untouched"));

  PaymentVerdict cash;
  cash.paymentsDisabled = true;
  cash.refusal = QStringLiteral("disabled");
  PrintJobRecord r3 = phoneRecord(run.token(), 3);
  fit = applyPaidVerdict(r3, cash);
  printTicketCheck(fit.outcome == PaidFitOutcome::NotPaid && r3.paidPaise == 0 && r3.copies == 5 && r3.ticket.isEmpty(),
        QStringLiteral("a cash job's verdict fits nothing and keeps the phone's settings"));

  PaymentVerdict noTicket;
  noTicket.paid = true;
  noTicket.refusal.clear();
  noTicket.amountPaise = 300;
  noTicket.ticketError = TicketError::Missing;
  PrintJobRecord older = phoneRecord(run.token(), 3);
  fit = applyPaidVerdict(older, noTicket);
  // Refused, yet the 300 paise are stored on the record: the amount has to survive the refusal for
  // a refund. The copies stay at the phone's 5, as no print settings were taken over.
  printTicketCheck(fit.outcome == PaidFitOutcome::Refused && fit.error == TicketError::Missing && older.paidPaise == 300 &&
            older.copies == 5,
        QStringLiteral("a paid verdict without a ticket is refused as missing and stays refundable (300 paise)"));
  // With the error cleared, the verdict names no failure but was never marked as verified. The fit
  // must ask for the positive mark and not merely for the absence of an error.
  noTicket.ticketError = TicketError::None;
  PrintJobRecord unverified = phoneRecord(run.token(), 3);
  printTicketCheck(applyPaidVerdict(unverified, noTicket).outcome == PaidFitOutcome::Refused,
        QStringLiteral("a paid verdict that nobody verified never prints"));

  TicketContext noRoot = run.context;
  // The copied context differs from the valid one in the root key alone, so a null key has to end
  // as a refused verdict and not as a skipped signature check.
  noRoot.rootPublicKey = nullptr;
  const PaymentVerdict rootless = verdictFor(run.ticket, noRoot);
  PrintJobRecord r5 = phoneRecord(run.token(), 12);
  fit = applyPaidVerdict(r5, rootless);
  printTicketCheck(rootless.ticketError == TicketError::BadCert && fit.outcome == PaidFitOutcome::Refused &&
            fit.error == TicketError::BadCert && r5.copies == 5,
        QStringLiteral("a ticket verified without a root key is bad_cert and its fit is refused"));
}

void floorRules(const Run& run) {
  printTicketCheck(ticketFloorAfter(0, 1) == 1 && ticketFloorAfter(5, 3) == 5 && ticketFloorAfter(2, 7) == 7,
        QStringLiteral("the floor after a verification is the larger of the floor and minEpoch (it only rises)"));
  TicketContext raised = run.context;
  raised.epochFloor = 2;
  // The vector's own key epoch is below 2, so raising the floor alone revokes it. Its minEpoch
  // does not exceed 2 either, so a ticket from a revoked key cannot move the floor.
  printTicketCheck(verifyTicketFirst(run.ticket, raised, nullptr) == TicketError::KeyRevoked &&
            run.decodedOk && ticketFloorAfter(2, run.decoded.minEpoch) == 2,
        QStringLiteral("with floor 2 the vector ticket is key_revoked, and the floor stays 2"));
}

void printerFitRules() {
  // The arguments are colour paid, both sides paid, black-and-white printer, duplex unit, manual
  // duplex. The second call has every way to print both sides and still fails, which shows that
  // they do not make up for missing colour.
  printTicketCheck(ticketPrinterFit(true, false, true, false, false) == TicketError::ColourUnsupported &&
            ticketPrinterFit(true, true, true, true, true) == TicketError::ColourUnsupported,
        QStringLiteral("colour paid on a black-and-white printer is colour_unsupported, whatever the sides"));
  printTicketCheck(ticketPrinterFit(false, false, true, false, false) == TicketError::None,
        QStringLiteral("black and white prints on a black-and-white printer"));
  printTicketCheck(ticketPrinterFit(false, true, false, false, false) == TicketError::DuplexUnsupported,
        QStringLiteral("both sides without a duplex unit or manual duplex is duplex_unsupported"));
  printTicketCheck(ticketPrinterFit(false, true, false, true, false) == TicketError::None &&
            ticketPrinterFit(false, true, false, false, true) == TicketError::None,
        QStringLiteral("both sides print through a duplex unit or by turning the paper"));
  // The function returns C strings, so the text is compared; == would compare addresses. The two
  // page errors share one word and the ticket errors share another, so a phone learns less than
  // the log does.
  printTicketCheck(std::strcmp(ticketPhoneReason(TicketError::ColourUnsupported), "colour_unsupported") == 0 &&
            std::strcmp(ticketPhoneReason(TicketError::DuplexUnsupported), "duplex_unsupported") == 0 &&
            std::strcmp(ticketPhoneReason(TicketError::PageCountMismatch), "spec_mismatch") == 0 &&
            std::strcmp(ticketPhoneReason(TicketError::PageOutOfRange), "spec_mismatch") == 0 &&
            std::strcmp(ticketPhoneReason(TicketError::Missing), "ticket_refused") == 0 &&
            std::strcmp(ticketPhoneReason(TicketError::BadSignature), "ticket_refused") == 0 &&
            std::strcmp(ticketPhoneReason(TicketError::SpecChanged), "ticket_refused") == 0,
        QStringLiteral("phones hear colour_unsupported, duplex_unsupported, spec_mismatch or ticket_refused"));
}

// A signature also verifies with S + L in place of S unless the verifier
// refuses S >= L. This build's Ed25519 library refuses it itself, so the
// node's own test shows only in the count: it refuses before counting.
void strictSignatureRules(const Run& run) {
  std::string segments[4];
  std::size_t from = 0;
  int n = 0;
  // Leaves the loop with n as the index of the last segment. Four segments give 3, fewer give
  // less, and a fifth lets the loop run out at 4, so n == 3 below means exactly four.
  for (; n < 4; ++n) {
    const std::size_t dot = run.ticket.find('.', from);
    segments[n] = run.ticket.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  std::vector<unsigned char> cert, payload, signature;
  const bool split = n == 3 && decodeBase64Url(segments[1], &cert) && decodeBase64Url(segments[2], &payload) &&
                     decodeBase64Url(segments[3], &signature) && cert.size() == 120 && signature.size() == 64;
  printTicketCheck(split, QStringLiteral("the vector ticket splits into a 120-byte certificate, a payload and a 64-byte signature"));
  // The rest writes at fixed offsets, up to byte 63 of the signature and byte 119 of the
  // certificate, so it must not run on buffers of other sizes.
  if (!split) return;

  // The array size of the literal includes its terminating zero, which is not part of what was
  // signed; with it the message would be one byte too long and no signature would match.
  std::vector<unsigned char> message(TW_TICKET_PAYLOAD_LABEL, TW_TICKET_PAYLOAD_LABEL + sizeof(TW_TICKET_PAYLOAD_LABEL) - 1);
  message.insert(message.end(), payload.begin(), payload.end());
  std::vector<unsigned char> sPrime = signature;
  addGroupOrder(sPrime.data());
  // The certificate begins with the 32-byte ticket public key, so its start serves directly as the
  // key. This checks the library apart from the node's own S test, which the counts further down
  // cover.
  printTicketCheck(UpdateSignature::verifyRaw(message.data(), message.size(), signature.data(), 64, cert.data()) &&
            !UpdateSignature::verifyRaw(message.data(), message.size(), sPrime.data(), 64, cert.data()),
        QStringLiteral("raw verification takes the ticket signature and here refuses its S+L form itself"));

  const std::string primeTicket = upToLastDot(run.ticket) + encodeBase64Url(sPrime.data(), sPrime.size());
  printTicketCheck(primeTicket != run.ticket && ticketCode(primeTicket) != ticketCode(run.ticket),
        QStringLiteral("the S+L ticket is another text with another ticket code"));
  std::uint64_t before = ticketSignatureChecksForTest();
  TicketError e = verifyTicketFirst(primeTicket, run.context, nullptr);
  // The certificate is untouched and its check is counted. The payload signature is turned away on
  // its S before a check is run; a count of 2 would mean that the library had been asked.
  printTicketCheck(e == TicketError::BadSignature && ticketSignatureChecksForTest() - before == 1,
        QStringLiteral("the S+L ticket is bad_signature with one check counted, the certificate's (node says %1)")
            .arg(name(e)));

  std::vector<unsigned char> certPrime = cert;
  // The root signature fills bytes 56 to 119 of the certificate, so this changes its S half at
  // bytes 88 to 119. The signed bytes 0 to 55 stay as they were.
  addGroupOrder(certPrime.data() + 56);
  const std::string primeCert = "twt1." + encodeBase64Url(certPrime.data(), certPrime.size()) + "." + segments[2] + "." +
                                segments[3];
  before = ticketSignatureChecksForTest();
  e = verifyTicketFirst(primeCert, run.context, nullptr);
  printTicketCheck(e == TicketError::BadCert && ticketSignatureChecksForTest() == before,
        QStringLiteral("the certificate with S+L in its root signature is bad_cert with no check counted (node says %1)")
            .arg(name(e)));
}

}  // namespace

// fromHex skips characters that are not hex digits instead of failing, so damaged text gives a
// shorter result. Callers have to check the length they need.
std::vector<unsigned char> hexBytes(const QString& text) {
  const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

TicketTestKeys loadTicketTestKeys(const QString& path) {
  TicketTestKeys keys;
  QJsonObject fx;
  bool parsed = false;
  if (!readJson(path, &fx, &parsed) || !parsed) return keys;
  keys.rootKey = hexBytes(fx.value(QLatin1String("rootPublicKeyHex")).toString());
  keys.ticketSeed = hexBytes(fx.value(QLatin1String("ticketSeedHex")).toString());
  keys.ticketKey = hexBytes(fx.value(QLatin1String("ticketPublicKeyHex")).toString());
  keys.certificate = hexBytes(fx.value(QLatin1String("cert")).toObject().value(QLatin1String("hex")).toString());
  // Minting copies 32 bytes from the seed and from the key without looking at their sizes, so this
  // flag is its precondition. When the file cannot be read the keys come back without it.
  keys.loaded = keys.rootKey.size() == 32 && keys.ticketSeed.size() == 32 && keys.ticketKey.size() == 32 &&
                keys.certificate.size() == 120;
  return keys;
}

// Builds a ticket the way the service does, with the fixture's certificate taken over unchanged.
// Fields such as kid can therefore disagree with the certificate on purpose. Returns "" when the
// keys are not loaded, the fields break a payload rule or libsodium cannot start.
std::string mintTestTicket(const PrintTicket& fields, const TicketTestKeys& keys) {
  if (!keys.loaded) return std::string();
  const std::string payload = canonicalTicketPayload(fields);
  if (payload.empty()) return std::string();
  // sodium_init returns 0 the first time, 1 when it was already initialised and -1 on failure. The
  // static runs it once for this function, and calls on several threads wait for the first.
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) return std::string();
  std::string message = TW_TICKET_PAYLOAD_LABEL;
  message += payload;
  // libsodium's secret key form: the seed followed by the public key.
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  // The public half is copied from the fixture and not derived from the seed. The two must belong
  // together, or signing still succeeds but the result does not verify.
  std::memcpy(secret, keys.ticketSeed.data(), 32);
  std::memcpy(secret + 32, keys.ticketKey.data(), 32);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_ed25519_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), secret);
  // An ordinary memset on a buffer that is not read again may be optimised away; sodium_memzero is
  // made not to be.
  sodium_memzero(secret, sizeof secret);
  return "twt1." + encodeBase64Url(keys.certificate.data(), keys.certificate.size()) + "." +
         encodeBase64Url(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) + "." +
         encodeBase64Url(signature, sizeof signature);
}

// Reads the payload fields only. The certificate's fields and the page list keep their defaults,
// and a missing key becomes "", 0 or false, so a fixture without an order gives the empty day and
// sequence 0 that mean "absent".
PrintTicket fieldsFrom(const QJsonObject& o) {
  PrintTicket t;
  auto text = [&o](const char* key) { return o.value(QLatin1String(key)).toString().toStdString(); };
  auto integer = [&o](const char* key) { return o.value(QLatin1String(key)).toInt(); };
  t.amt = jsonInt64(o.value(QLatin1String("amt")));
  t.col = text("col");
  t.cp = integer("cp");
  t.dg = text("dg");
  t.dp = integer("dp");
  t.dup = o.value(QLatin1String("dup")).toBool();
  t.iat = jsonInt64(o.value(QLatin1String("iat")));
  t.kid = jsonInt64(o.value(QLatin1String("kid")));
  t.mode = text("mode");
  t.nc = text("nc");
  t.oday = text("oday");
  t.ord = text("ord");
  t.oseq = integer("oseq");
  t.pg = integer("pg");
  t.sel = text("sel");
  t.shop = text("shop");
  t.tok = text("tok");
  t.v = integer("v");
  return t;
}

TicketContext contextFrom(const QJsonObject& o, const unsigned char* rootPublicKey) {
  TicketContext c;
  // Only the pointer is kept, so the key's bytes have to outlive the context and any copy made of
  // it.
  c.rootPublicKey = rootPublicKey;
  c.shopcode = o.value(QLatin1String("shopcode")).toString().toStdString();
  c.token = o.value(QLatin1String("token")).toString().toStdString();
  c.digest = o.value(QLatin1String("digest")).toString().toStdString();
  c.nonce = o.value(QLatin1String("nonce")).toString().toStdString();
  c.amountPaise = jsonInt64(o.value(QLatin1String("amountPaise")));
  c.epochFloor = unsignedOf(o.value(QLatin1String("epochFloor")));
  c.nowUnix = unsignedOf(o.value(QLatin1String("nowUnix")));
  return c;
}

PaymentVerdict verdictFor(const std::string& ticketText, const TicketContext& context) {
  PaymentVerdict v;
  v.paid = true;
  v.refusal.clear();
  v.amountPaise = context.amountPaise;
  v.orderId = QStringLiteral("order_TestVector0001");
  v.ticket = QString::fromStdString(ticketText);
  v.ticketCode = QString::fromStdString(ticketCode(ticketText));
  PrintTicket decoded;
  // The text and its code are set above whatever the result, so a failed verdict still names its
  // ticket. The decoded fields are handed over on success alone; otherwise they stay at their
  // defaults.
  v.ticketError = verifyTicketFirst(ticketText, context, &decoded);
  v.ticketVerified = v.ticketError == TicketError::None;
  if (v.ticketVerified) v.verifiedTicket = std::move(decoded);
  return v;
}

// A job as a phone would send it. The 5 copies, colour and one side differ from the 2 copies,
// black and white and both sides of the vector ticket, so tests can see both a setting that was
// replaced and one that was left alone.
PrintJobRecord phoneRecord(const QString& token, int pages) {
  PrintJobRecord r;
  r.token = token;
  r.fileSize = 1;
  r.copies = 5;
  r.colorMode = QStringLiteral("Color");
  r.duplexMode = QStringLiteral("Single");
  r.selectedPagesStr = QStringLiteral("All");
  r.docPages = pages;
  // Without a count, docPages is 0 and totalPages falls back to 3, so the two fields differ and a
  // test can tell which one was read.
  r.totalPages = pages > 0 ? pages : 3;
  return r;
}

int runPrintTicketSelfTest(const QString& fixturePath) {
  g_printTicketFailures = 0;
  Run run;
  bool parsed = false;
  // Without the fixture nothing below could be tested, so one failure is recorded and returned at
  // once; returning 0 here would look like a pass.
  if (!readJson(fixturePath, &run.fixture, &parsed)) {
    printTicketCheck(false, QStringLiteral("the embedded fixture %1 is missing (resources not compiled into this build?)")
                     .arg(fixturePath));
    return g_printTicketFailures;
  }
  printTicketCheck(parsed && run.fixture.contains(QLatin1String("ticket")), QStringLiteral("the vector file parses"));
  run.root = hexBytes(run.fixture.value(QLatin1String("rootPublicKeyHex")).toString());
  // Null rather than a short buffer, since the verification reads 32 bytes. The groups still run
  // and fail on their own rules.
  run.rootKey = run.root.size() == 32 ? run.root.data() : nullptr;
  run.contextObject = run.fixture.value(QLatin1String("context")).toObject();
  run.context = contextFrom(run.contextObject, run.rootKey);
  run.keys = loadTicketTestKeys(fixturePath);
  printTicketCheck(run.root.size() == 32 && run.keys.loaded, QStringLiteral("the vector keys load (32-byte keys, 120-byte cert)"));
  run.ticket = run.fixture.value(QLatin1String("ticket")).toString().toStdString();
  run.code = run.fixture.value(QLatin1String("checkCode")).toString().toStdString();

  validTicketRules(run);
  negativeRules(run);
  wireFormRules(run);
  signingRules(run);
  selectionRules(run);
  fitRules(run);
  reverifyRules(run);
  recordsWithoutTicketRules(run);
  fitEdgeRules(run);
  floorRules(run);
  printerFitRules();
  strictSignatureRules(run);

  double firstMs = 0, unseenMs = 0, seenMs = 0;
  // The timing is for information: when it cannot run, the log line is left out and the failure
  // count does not change.
  if (measureTicketVerification(&firstMs, &unseenMs, &seenMs)) {
    Logger::log(Logger::INFO,
                QStringLiteral("[PrintTicketSelfTest] first verification ~%1 ms, re-verification ~%2 ms unseen / ~%3 ms "
                               "seen here")
                    .arg(firstMs, 0, 'f', 2)
                    .arg(unseenMs, 0, 'f', 2)
                    .arg(seenMs, 0, 'f', 3),
                __FILE__, __LINE__);
  }
  if (g_printTicketFailures > 0) {
    Logger::log(Logger::ERROR, QStringLiteral("[PrintTicketSelfTest] %1 check(s) FAILED").arg(g_printTicketFailures), __FILE__,
                __LINE__);
  } else {
    Logger::log(Logger::INFO, "[PrintTicketSelfTest] every print-ticket vector and rule holds", __FILE__, __LINE__);
  }
  return g_printTicketFailures;
}

// Gives the average time of a first verification, of a re-verification with an empty memo and of
// one with a filled memo. It reads the embedded vectors itself, whatever path the self-test was
// given. False means that there was nothing valid to time, and the outputs are then untouched.
// Each output pointer may be null.
bool measureTicketVerification(double* firstMs, double* reverifyUnseenMs, double* reverifySeenMs) {
  QJsonObject fx;
  bool parsed = false;
  if (!readJson(QString::fromLatin1(kVectorPath), &fx, &parsed)) return false;
  const std::vector<unsigned char> root = hexBytes(fx.value(QLatin1String("rootPublicKeyHex")).toString());
  const std::string ticket = fx.value(QLatin1String("ticket")).toString().toStdString();
  if (root.size() != 32 || ticket.empty()) return false;
  const TicketContext context = contextFrom(fx.value(QLatin1String("context")).toObject(), root.data());
  const PaymentVerdict verdict = verdictFor(ticket, context);
  PrintJobRecord record = phoneRecord(QString::fromStdString(context.token), 12);
  // A re-verification that is refused can end early, so the record has to fit first or the times
  // would be those of a refusal.
  if (applyPaidVerdict(record, verdict).outcome != PaidFitOutcome::Fitted) return false;
  const QString digest = QString::fromStdString(context.digest);
  constexpr int kRuns = 4;
  // Nanoseconds for the whole loop to milliseconds for one run: 2,000,000 ns over 4 runs is 2 ms,
  // or 0.5 ms each.
  auto perRun = [](qint64 ns) { return static_cast<double>(ns) / 1000000.0 * (1.0 / kRuns); };

  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kRuns; ++i) verifyTicketFirst(ticket, context, nullptr);
  const double first = perRun(timer.nsecsElapsed());
  timer.restart();
  for (int i = 0; i < kRuns; ++i) {
    // Emptied on every pass, because each re-verification fills the memo again and all but the
    // first would otherwise be timed as seen.
    forgetVerifiedTicketSignaturesForTest();
    reverifyStoredTicket(record, digest, context.shopcode, root.data());
  }
  const double unseen = perRun(timer.nsecsElapsed());
  timer.restart();
  // The last pass of the loop above left both signatures in the memo, so these runs find them
  // there. Emptying it in between would make this figure the same as the previous one.
  for (int i = 0; i < kRuns; ++i) reverifyStoredTicket(record, digest, context.shopcode, root.data());
  const double seen = perRun(timer.nsecsElapsed());
  if (firstMs) *firstMs = first;
  if (reverifyUnseenMs) *reverifyUnseenMs = unseen;
  if (reverifySeenMs) *reverifySeenMs = seen;
  return true;
}
