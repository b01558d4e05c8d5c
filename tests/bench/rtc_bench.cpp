// WebRTC data-channel speed through the rtc adapter, two peers on 127.0.0.1,
// next to plain loopback TCP on the same machine for comparison.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/rtc_pair.h"

namespace {

// kTotal is 8388608 bytes, exactly 128 chunks. The TCP loop needs a whole multiple: it writes full
// chunks, and a surplus would be left for the next iteration's reader.
constexpr size_t kTotal = 8u << 20, kChunk = 65536;

void BM_RtcOpenChannel(benchmark::State& state) {
  tw_test::useSharedGstRegistry();
  for (auto _ : state) {
    tw_test::RtcPair p;
    auto t0 = std::chrono::steady_clock::now();
    p.start(tw_test::loopbackConfig(), tw_test::loopbackConfig());
    if (!p.waitOpen(20)) {
      state.SkipWithError("channel did not open");
      return;
    }
    // Ends at the pair's own tOpen, not at the return of waitOpen, so the waiting thread's wake-up
    // is not counted.
    state.SetIterationTime(std::chrono::duration<double>(p.tOpen - t0).count());
  }
}
BENCHMARK(BM_RtcOpenChannel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RtcTransfer8MiB(benchmark::State& state) {
  tw_test::useSharedGstRegistry();
  tw_test::RtcPair p;
  p.start(tw_test::loopbackConfig(), tw_test::loopbackConfig());
  if (!p.waitOpen(20)) {
    state.SkipWithError("channel did not open");
    return;
  }
  // A running total, because one channel serves every iteration: the wait is for 8388608 bytes in
  // the first, 16777216 in the second.
  size_t expected = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    p.sendBinary(kTotal, kChunk);
    expected += kTotal;
    if (!p.waitBytes(expected, 60)) {
      state.SkipWithError("transfer did not finish");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(p.tLastRecv - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_RtcTransfer8MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoopbackTcp8MiB(benchmark::State& state) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(ls, 1);
  // The port was left zero, so bind picked a free one; this reads it back into a for connect.
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // Completes before accept is called because the listen backlog holds the connection, so one
  // thread can do both.
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = accept(ls, nullptr, nullptr);
  auto data = tw_test::patternBytes(kChunk, 1);
  for (auto _ : state) {
    // Drains while this thread writes; without it a blocking write could wait forever once the
    // socket buffers fill.
    std::thread reader([s] {
      std::vector<char> buf(kChunk);
      size_t got = 0;
      while (got < kTotal) {
        ssize_t n = read(s, buf.data(), buf.size());
        if (n <= 0) return;
        got += n;
      }
    });
    for (size_t off = 0; off < kTotal; off += kChunk)
      for (size_t w = 0; w < kChunk;) {
        // write may take only part of the chunk, so the next one resumes at w.
        ssize_t n = write(c, reinterpret_cast<const char*>(data.data()) + w, kChunk - w);
        if (n <= 0) break;
        w += n;
      }
    // Joined inside the loop so that the iteration lasts until the reader is done, not just until
    // the last write.
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  close(c), close(s), close(ls);
}
BENCHMARK(BM_LoopbackTcp8MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
