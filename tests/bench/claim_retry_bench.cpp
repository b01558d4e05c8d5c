// The nonce book at its bound (256 kept nonces): the lookup every claim makes
// and the keep after a claim that got no answer, both linear scans under the
// book's lock. Target: each well under 50 microseconds.
#include <benchmark/benchmark.h>

#include <string>

#include "payments/claim_retry.h"

namespace {

void fill(ClaimNonceBook& book) {
  for (int i = 0; i < 256; ++i)
    book.keepUnanswered("#TRK-" + std::to_string(i), std::string(64, 'a'), std::string(32, '0'));
}

void BM_ClaimNonceLookupFullBook(benchmark::State& state) {
  ClaimNonceBook book;
  fill(book);
  const std::string digest(64, 'a');
  const std::string candidate(32, '1');
  for (auto _ : state) benchmark::DoNotOptimize(book.nonceFor("#TRK-missing", digest, candidate));
}
BENCHMARK(BM_ClaimNonceLookupFullBook);

void BM_ClaimNonceKeepFullBook(benchmark::State& state) {
  ClaimNonceBook book;
  fill(book);
  const std::string digest(64, 'a');
  const std::string nonce(32, '2');
  int i = 0;
  for (auto _ : state) book.keepUnanswered("#TRK-new" + std::to_string(i++ % 512), digest, nonce);
}
BENCHMARK(BM_ClaimNonceKeepFullBook);

}  // namespace
