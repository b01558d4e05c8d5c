// How long a phone waits for the node's answer: from handleSignalingMessage
// of its offer to the answer at signal-out, after the first connection of
// the process (target: under 300 ms). The manager names a public STUN
// server, so the measurement runs in a child of this program inside an
// empty network namespace of its own (root only): nothing it sends can
// leave, and the answer needs no network.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/webrtc_manager.h"
#include "core/webrtc_text.h"
#include "support/rtc_pair.h"

extern char** environ;

namespace {

constexpr const char* kChildFlag = "TW_BENCH_WEBRTC_CHILD";

struct Answers {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
};

std::string offerMessage(const std::string& peer) {
  rtc::PeerConnection phone{rtc::Configuration()};
  phone.createDataChannel("tarnwick-data");
  phone.setLocalDescription();
  const std::string sdp = std::string(*phone.localDescription());
  phone.close();
  return "{\"type\":\"offer\",\"from\":\"" + peer + "\",\"sdp\":{\"type\":\"offer\",\"sdp\":\"" +
         webrtc_detail::jsonEscape(sdp) + "\"},\"idNonce\":\"0123456789abcdef0123456789abcdef\"}";
}

void measure(benchmark::State& state) {
  if (unshare(CLONE_NEWNET) != 0) {
    state.SkipWithError("no private network namespace (run as root)");
    return;
  }
  tw_test::useSharedGstRegistry();
  auto answers = std::make_shared<Answers>();
  WebRtcManager mgr(
      [answers](const std::string& text) {
        if (text.rfind("{\"type\":\"answer\"", 0) != 0) return;
        std::lock_guard<std::mutex> lk(answers->m);
        ++answers->count;
        answers->cv.notify_all();
      },
      [](const std::string&, const std::vector<unsigned char>&) {}, [](const std::string&) {});
  mgr.setAnswerSigner([](const std::string& nonce, const std::string&) {
    return "\"idSig\":{\"kid\":\"k\",\"sig\":\"" + nonce + "\"}";
  });
  int peer = 0;
  auto answerOne = [&]() -> double {
    const std::string offer = offerMessage("peer" + std::to_string(peer++));
    int before;
    {
      std::lock_guard<std::mutex> lk(answers->m);
      before = answers->count;
    }
    const auto t0 = std::chrono::steady_clock::now();
    mgr.handleSignalingMessage(offer);
    std::unique_lock<std::mutex> lk(answers->m);
    if (!answers->cv.wait_for(lk, std::chrono::seconds(10), [&] { return answers->count > before; })) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  answerOne();  // the first connection of the process loads GStreamer's plugins
  for (auto _ : state) {
    const double s = answerOne();
    if (s < 0) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(s);
    if (peer % 10 == 0) mgr.closeAll();
  }
}

// Here: starts the child, whose own report follows this line.
void launchChild(benchmark::State& state) {
  for (auto _ : state) {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", &self[0], self.size() - 1);
    if (n <= 0) {
      state.SkipWithError("cannot find this program");
      return;
    }
    self.resize(static_cast<std::size_t>(n));
    std::vector<std::string> args = {self, "--benchmark_filter=^BM_WebRtcManagerOfferToAnswer/"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    setenv(kChildFlag, "1", 1);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ);
    unsetenv(kChildFlag);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the measuring child failed");
      return;
    }
  }
  state.SetLabel("the whole child run; its figure is the line above");
}

const int registered = [] {
  if (std::getenv(kChildFlag))
    benchmark::RegisterBenchmark("BM_WebRtcManagerOfferToAnswer", measure)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
  else
    benchmark::RegisterBenchmark("BM_WebRtcManagerOfferToAnswerInANamespace", launchChild)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  return 0;
}();

}  // namespace
