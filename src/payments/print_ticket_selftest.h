#pragma once
// The print-ticket self-test: reads the test vectors (a test root, a test
// ticket key and its certificate, one valid ticket, thirteen refusals and the
// selection and fit tables) and checks that tickets are read, verified,
// fitted onto job records and re-verified as the node's rules require. Test
// keys only; the self-test touches no setting, file or network.
#include <QJsonObject>
#include <QString>

#include <string>
#include <vector>

#include "jobs/print_job_record.h"
#include "payments/node_payments.h"
#include "payments/print_ticket.h"

// The keys of a vector file; loaded only when the three keys are 32 bytes and
// the certificate 120.
struct TicketTestKeys {
  bool loaded = false;
  std::vector<unsigned char> rootKey;
  std::vector<unsigned char> ticketSeed;
  std::vector<unsigned char> ticketKey;
  std::vector<unsigned char> certificate;
};

TicketTestKeys loadTicketTestKeys(const QString& path);
// Hexadecimal decoding as QByteArray::fromHex does it (non-digits skipped).
std::vector<unsigned char> hexBytes(const QString& text);
// A ticket for the payload fields, signed with the test ticket key; "" when
// the keys did not load or the fields have no canonical payload.
std::string mintTestTicket(const PrintTicket& fields, const TicketTestKeys& keys);
// The payload fields of a vector object (the certificate part stays empty).
PrintTicket fieldsFrom(const QJsonObject& object);
// A verification context from a vector object; the root key is kept as given.
TicketContext contextFrom(const QJsonObject& object, const unsigned char* rootPublicKey);
// The verdict of a paid claim answered with this ticket.
PaymentVerdict verdictFor(const std::string& ticketText, const TicketContext& context);
// A job record as the phone described it: 5 copies, colour, one side, every
// page; the node counted `pages` pages (0 = could not count).
PrintJobRecord phoneRecord(const QString& token, int pages);

// Runs every rule; returns the number that failed (0 when all hold).
int runPrintTicketSelfTest(const QString& fixturePath);
// Milliseconds per first verification, re-verification of a ticket not in the
// memo and of one in it, 4 runs each, with the built-in vectors. False (and
// nothing written) when the vectors are not there.
bool measureTicketVerification(double* firstMs, double* reverifyUnseenMs, double* reverifySeenMs);
