// Print-ticket verification with the built-in vectors: at payment (both
// signatures), and before printing for a ticket not in the memo (both
// signatures) and one in it (none). Target: first under 0.5 ms; seen at least
// 3 times faster than unseen.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "payments/node_payments.h"
#include "payments/print_ticket.h"
#include "payments/print_ticket_selftest.h"

namespace {

// Reads the vectors from the Qt resource, checks the ticket and fits the verdict to a record, so
// the benchmarks start from a paid job. ok stays false when the resource cannot be opened or the
// outcome is not Fitted, and each benchmark tests it before its loop.
struct Setup {
  std::vector<unsigned char> root;
  TicketContext context;
  std::string ticket;
  PrintJobRecord record;
  QString digest;
  bool ok = false;
  Setup() {
    QFile f(QStringLiteral(":/fixtures/print_ticket_vectors.json"));
    if (!f.open(QIODevice::ReadOnly)) return;
    const QJsonObject fx = QJsonDocument::fromJson(f.readAll()).object();
    root = hexBytes(fx.value("rootPublicKeyHex").toString());
    ticket = fx.value("ticket").toString().toStdString();
    context = contextFrom(fx.value("context").toObject(), root.data());
    record = phoneRecord(QString::fromStdString(context.token), 12);
    digest = QString::fromStdString(context.digest);
    ok = applyPaidVerdict(record, verdictFor(ticket, context)).outcome == PaidFitOutcome::Fitted;
  }
};

const Setup& setup() {
  // Built on the first call and then shared by the three benchmarks, so parsing and this first
  // check stay outside the timed loops.
  static const Setup s;
  return s;
}

void BM_TicketFirstVerification(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.ok) state.SkipWithError("no vectors");
  for (auto _ : state) benchmark::DoNotOptimize(verifyTicketFirst(s.ticket, s.context, nullptr));
}

void BM_TicketReverifyUnseen(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.ok) state.SkipWithError("no vectors");
  for (auto _ : state) {
    // Emptied in every iteration, or only the first would check signatures. The clearing itself is
    // inside the measured time.
    forgetVerifiedTicketSignaturesForTest();
    benchmark::DoNotOptimize(reverifyStoredTicket(s.record, s.digest, s.context.shopcode, s.root.data()));
  }
}

void BM_TicketReverifySeen(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.ok) state.SkipWithError("no vectors");
  // One untimed call puts the signatures in the memo, so even the first timed iteration finds
  // them.
  reverifyStoredTicket(s.record, s.digest, s.context.shopcode, s.root.data());
  for (auto _ : state)
    benchmark::DoNotOptimize(reverifyStoredTicket(s.record, s.digest, s.context.shopcode, s.root.data()));
}

}  // namespace

// In microseconds the 0.5 ms target reads as 500.
BENCHMARK(BM_TicketFirstVerification)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TicketReverifyUnseen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TicketReverifySeen)->Unit(benchmark::kMicrosecond);
