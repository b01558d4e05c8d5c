// The relay sessions: decrypting an 8 MiB document sent as 64 KiB relay
// frames (target: at least 100 MB/s on one core), and one key agreement.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <mbedtls/gcm.h>

#include "core/e2ee.h"
#include "identity/node_identity_key.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Frames are encrypted up front with mbedTLS under a fixed key, which is also installed in the
// shared session table, so the timed loop holds nothing but decryption. The second benchmark times
// the table's answer to a phone's hello. Both forget their peer at the end, because the table
// outlives the benchmark.
void BM_RelayDecrypt8MiB(benchmark::State& state) {
  E2EE& table = E2EE::instance();
  const Bytes key(32, 0x5a);
  table.installKeyForTest("0b0b0b0b", key);
  constexpr std::size_t kFrame = 64 * 1024;
  constexpr std::size_t kFrames = 8 * 1024 * 1024 / kFrame;
  std::vector<Bytes> frames;
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 256);
  const Bytes plain(kFrame, 0x37);
  for (std::size_t i = 0; i < kFrames; ++i) {
    // A frame is a 12-byte nonce, the ciphertext and a 16-byte tag: 65,564 bytes for 65,536 of
    // text.
    Bytes f(12 + kFrame + 16);
    // The frame index, low byte first, is repeated three times, so frame 1 gets 01 00 00 00 three
    // times over and no two frames share a nonce under this key.
    for (int b = 0; b < 12; ++b) f[b] = static_cast<unsigned char>(i >> (b % 4 * 8));
    mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, kFrame, f.data(), 12, nullptr, 0, plain.data(),
                              f.data() + 12, 16, f.data() + 12 + kFrame);
    frames.push_back(std::move(f));
  }
  mbedtls_gcm_free(&gcm);
  Bytes out;
  for (auto _ : state) {
    for (const Bytes& f : frames) {
      if (!table.decrypt("0b0b0b0b", f, out)) state.SkipWithError("a frame did not decrypt");
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Counts plaintext alone, 128 frames of 64 KiB per iteration, without nonces and tags.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames * kFrame);
  table.forget("0b0b0b0b");
}
BENCHMARK(BM_RelayDecrypt8MiB)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_RelayHandleHello(benchmark::State& state) {
  std::string phone;
  IdentityKey::generate(phone);
  const std::string pub = IdentityKey::publicB64(phone);
  E2EE& table = E2EE::instance();
  for (auto _ : state) {
    // An empty answer means the hello was refused. The phone's key pair is made once, outside the
    // timing.
    if (table.handleHello("0c0c0c0c", pub).empty()) state.SkipWithError("the handshake failed");
  }
  table.forget("0c0c0c0c");
}
BENCHMARK(BM_RelayHandleHello)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
