// What a hostile signalling message costs the signalling thread against a
// plain one of the same size, in one run: a HELLO whose sender id fills the
// message, an offer whose SDP is all candidate lines, and a small HELLO
// refused for its phone's rate or a full table. Target: each no dearer than
// the plain message of its size; a message of a few hundred bytes well
// under 1 ms.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/e2ee.h"
#include "core/printer_node_app.h"
#include "core/webrtc_manager.h"
#include "foundation/json_reader.h"
#include "identity/node_identity_key.h"
#include "support/node_test_access.h"

namespace {

// Just under the largest message the socket takes (8 MiB).
constexpr std::size_t kLarge = 8 * 1024 * 1024 - 4096;

std::string dispatchPub() {
  static const std::string pub = [] {
    std::string key;
    IdentityKey::generate(key);
    return IdentityKey::publicB64(key);
  }();
  return pub;
}

std::string helloFrom(const std::string& id, const std::string& from) {
  return "{\"type\":\"E2EE_HELLO\",\"transferId\":\"" + id + "\",\"pub\":\"" + dispatchPub() + "\",\"from\":\"" + from +
         "\"}";
}

// A message the dispatcher reads and takes no action on, of size bytes.
std::string plainOf(std::size_t size) {
  const std::string head = "{\"type\":\"NOTHING_HERE\",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

struct ServingNode {
  QTemporaryDir dir;
  PrinterNodeApp node{NodeTestAccess::nowhereConfig(), dir.path()};
  ServingNode() {
    NodeTestAccess::setSendHook(node, [](const std::string&) {});
    node.activateForTest("outlet-b");
  }
  ~ServingNode() {
    E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max());
    node.pruneE2eeOwners();
  }
  void text(const std::string& t) { node.handleWebSocketMessage(t, {}, false); }
};

void BM_DispatchPlain8MiB(benchmark::State& state) {
  ServingNode n;
  const std::string msg = plainOf(kLarge);
  for (auto _ : state) n.text(msg);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_DispatchPlain8MiB)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_DispatchHelloWith8MiBSender(benchmark::State& state) {
  ServingNode n;
  const std::string head = helloFrom("0d0d0d0d", "");
  const std::string msg = helloFrom("0d0d0d0d", std::string(kLarge - head.size(), 's'));
  for (auto _ : state) n.text(msg);
  if (E2EE::instance().keyCount() != 0) state.SkipWithError("the long sender was kept");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_DispatchHelloWith8MiBSender)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// An offer's SDP of nothing but candidate lines, as message text: the offer
// itself, or the same bytes in a message of another type.
std::string candidateMessage(const char* type) {
  std::string sdp = "v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\n";
  for (int i = 0; sdp.size() < kLarge - 200; ++i)
    sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.0.0.1 " + std::to_string(1024 + i % 60000) +
           " typ host\\r\\n";
  return std::string("{\"type\":\"") + type + "\",\"from\":\"peer-b\",\"sdp\":{\"type\":\"offer\",\"sdp\":\"" + sdp +
         "\"}}";
}

// Reading the same bytes as a plain message: what the offer is held to.
void BM_ReadPlainCandidateText8MiB(benchmark::State& state) {
  const std::string msg = candidateMessage("note");
  for (auto _ : state) {
    QJsonObject o;
    benchmark::DoNotOptimize(json_reader::readObject(msg, &o));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_ReadPlainCandidateText8MiB)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_OfferOf8MiBCandidates(benchmark::State& state) {
  int refusals = 0;
  WebRtcManager mgr([&refusals](const std::string& t) { refusals += t.rfind("{\"type\":\"OFFER_REFUSED\"", 0) == 0; },
                    [](const std::string&, const std::vector<unsigned char>&) {}, [](const std::string&) {});
  const std::string msg = candidateMessage("offer");
  for (auto _ : state) mgr.handleSignalingMessage(msg);
  if (refusals != static_cast<int>(state.iterations())) state.SkipWithError("the offer was not refused");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_OfferOf8MiBCandidates)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_DispatchPlainSmall(benchmark::State& state) {
  ServingNode n;
  const std::string msg = plainOf(helloFrom("0d0d0d0d", "hog").size());
  for (auto _ : state) n.text(msg);
}
BENCHMARK(BM_DispatchPlainSmall)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// One phone re-keying past its rate: every HELLO after the burst.
void BM_DispatchReKeyPastItsRate(benchmark::State& state) {
  ServingNode n;
  const std::string msg = helloFrom("0d0d0d0d", "hog");
  for (int i = 0; i < 64; ++i) n.text(msg);
  for (auto _ : state) n.text(msg);
}
BENCHMARK(BM_DispatchReKeyPastItsRate)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// A fresh sender on a full table once sessions have changed hands as often
// as they may.
void BM_DispatchFreshSenderOnAFullTable(benchmark::State& state) {
  ServingNode n;
  char id[9];
  for (int i = 0; i < 32 + 16; ++i) {
    std::snprintf(id, sizeof id, "%08x", i);
    n.text(helloFrom(id, "phone" + std::to_string(i)));
  }
  int i = 0;
  for (auto _ : state) {
    std::snprintf(id, sizeof id, "%08x", 0x10000 + (i & 0xffff));
    n.text(helloFrom(id, "fresh" + std::to_string(i++)));
  }
}
BENCHMARK(BM_DispatchFreshSenderOnAFullTable)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
