/*
 * Exercises the sponsored-page client from playbook to print callback and turns the outcome into
 * an exit code. An AdClient is wired to callbacks that share one Harness; a playbook is loaded
 * from the built-in text or the service, then a table of decisions and a few artwork addresses are
 * compared with expected answers. Offline runs end there, while online runs start the client, feed
 * it finished jobs and poll the Harness until the print callback has been called. Once the client
 * exists, each return goes through finish, because the teardown order matters.
 */
#include "app/ad_selftest.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "identity/node_identity.h"
#include "platform/shell_folders.h"
#include "sponsored/ad_client.h"
#include "window/main_window.h"

namespace {

// One standard and two promotional pages under the default policy.
constexpr const char kOfflinePlaybook[] =
    "{\"ttl\":900,\"policy\":{\"everyNJobs\":3,\"separatorMinQueue\":2,\"promoPer1000\":40},"
    "\"standard\":[{\"campaignId\":\"selftest-standard\",\"sha256\":\"selftest\",\"bytes\":1024}],"
    "\"promo\":[{\"campaignId\":\"selftest-promo-a\",\"code\":\"SELFTEST-A\",\"bytes\":1024},"
    "{\"campaignId\":\"selftest-promo-b\",\"code\":\"SELFTEST-B\",\"bytes\":1024}]}";

// The .invalid ending is reserved and never resolves. This origin is only used to build and
// compare address strings, so no request goes to it.
constexpr const char kTestOrigin[] = "https://api.selftest.invalid";

// Lines go to standard output and the report file, from whichever thread.
struct Report {
  std::mutex mutex;
  std::ofstream file;
  // One lock covers both outputs, so lines from different threads do not mix and both outputs have
  // the same order. Flushing after each line keeps the last one visible if the run hangs or dies.
  // Without an open file the text still reaches standard output.
  void line(const std::string& text) {
    std::lock_guard<std::mutex> lk(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (file.is_open()) {
      file << text << '\n';
      file.flush();
    }
  }
};

// What the callbacks share with the harness; kept alive by them, since the
// client's threads may call back while the harness is ending.
struct Harness {
  Report report;
  // Counts calls of the print callback, dry runs and refusals included. The harness polls it to
  // learn that artwork has arrived.
  std::atomic<int> printCalls{0};
  std::atomic<long long> lastLength{0};
  // The window a real print goes through; held for the whole print, so the
  // harness cannot destroy it under a print that is still running.
  std::mutex windowMutex;
  // Null in a dry run and again once finish has run. The print callback treats null as a refusal,
  // so access from either side needs windowMutex.
  PrinterNodeMainWindow* window = nullptr;
};

// Text that is already wide enough comes back uncut. The size test also keeps the unsigned
// subtraction from wrapping round to a huge count.
std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

int runAdSelfTest(PrinterNodeApp& node, const NodeConfig& config, bool offline, bool print) {
  // Checked before the report file is opened, so a refusal appears on standard output only and
  // leaves the report of an earlier run untouched.
  if (node.activation() != 1) {
    std::printf(
        "[ad-selftest] REFUSING TO RUN: this printer is not signed in (%s). Sign in first (Set Up Printer, or "
        "--setup-email/--setup-code, or --enrol-code with --shopcode).\n",
        inactiveReasonName(static_cast<InactiveReason>(node.inactiveReason())));
    std::fflush(stdout);
    return 2;
  }

  auto h = std::make_shared<Harness>();
  const std::string dir = platform::privateTempDir();
  // Each run replaces the previous report. With no private folder, or when opening fails, the run
  // goes on with standard output alone.
  if (!dir.empty()) h->report.file.open(dir + "/tarnwick_ad_selftest.txt", std::ios::out | std::ios::trunc);
  Report& out = h->report;
  // Used for the log line only; the client gets its origin from the node through the apiOrigin
  // callback.
  const std::string api = config.apiUrl.empty() ? config.signalingUrl : config.apiUrl;
  out.line("[ad-selftest] shop=" + config.shopcode + " api=" + api +
           " mode=" + (print ? "REAL PRINT (1 sheet, 1 impression)" : "dry run"));

  // The callbacks hold a plain pointer, so unlike the Harness the node is not kept alive by them
  // and must outlive the client. The origin, shop code and token are asked for at each call, so a
  // token renewed during the run is picked up.
  PrinterNodeApp* app = &node;
  AdClient::Deps d;
  d.apiOrigin = [app] { return app->apiOrigin(); };
  d.shopCode = [app] { return app->shopcode(); };
  d.deviceToken = [app] { return app->currentAccessToken(); };
  d.print = [h, print](const unsigned char* data, std::size_t size, const std::string& label) {
    // The length is stored before the counter rises. A thread that sees a non-zero count therefore
    // also sees the length belonging to a call.
    h->lastLength.store(static_cast<long long>(size));
    h->printCalls.fetch_add(1);
    if (!print) {
      h->report.line("[ad-selftest]   WOULD PRINT " + label + " (" + std::to_string(size) + " bytes) - not printing");
      // False tells the client that no page was printed. The run can still pass, since the verdict
      // looks at the counter and the length.
      return false;
    }
    h->report.line("[ad-selftest]   PRINTING " + label + " (" + std::to_string(size) + " bytes) for real");
    bool ok = false;
    {
      std::lock_guard<std::mutex> lk(h->windowMutex);
      ok = h->window && h->window->printAdPage(data, size, QString::fromStdString(label));
    }
    h->report.line(std::string("[ad-selftest]   printer ") + (ok ? "ACCEPTED it" : "REFUSED it"));
    return ok;
  };
  // Set for real prints only, so a dry run never reports an impression to the service.
  if (print) {
    d.impression = [h, app](const AdClient::Slot& slot, bool failed) {
      h->report.line("[ad-selftest]   reporting impression: campaign=" + slot.campaignId +
                     " code=" + (slot.code.empty() ? std::string("(none)") : slot.code) + " " +
                     (failed ? "FAILED" : "printed"));
      app->reportAdImpression(slot.campaignId, slot.code, failed);
    };
  }
  d.log = [h](const std::string& line) { h->report.line("[ad-selftest] " + line); };

  std::unique_ptr<PrinterNodeMainWindow> window;
  if (print) {
    window = std::make_unique<PrinterNodeMainWindow>(config);
    window->setNodeApp(&node);
    // The window is published before the client is built, so no callback can run ahead of it.
    std::lock_guard<std::mutex> lk(h->windowMutex);
    h->window = window.get();
  }
  auto client = std::make_unique<AdClient>(std::move(d));
  // The client goes first, then the window, on every way out.
  auto finish = [&](int code) {
    client.reset();
    {
      // Taking the lock waits for a print in progress; a later one finds null. Only then may the
      // window be destroyed.
      std::lock_guard<std::mutex> lk(h->windowMutex);
      h->window = nullptr;
    }
    window.reset();
    return code;
  };

  if (offline) {
    if (!client->applyPlaybook(kOfflinePlaybook)) {
      out.line("[ad-selftest] the parser REJECTED a well-formed playbook: " + client->lastError());
      out.line("[ad-selftest] FAIL");
      return finish(1);
    }
    out.line("[ad-selftest] " + client->describe());
  } else {
    bool fetched = false;
    // Four attempts with a pause of 5 seconds between them and none after the last, so the pauses
    // add at most 15 seconds.
    for (int attempt = 1; attempt <= 4 && !fetched; ++attempt) {
      if (client->refreshNow()) {
        fetched = true;
        out.line("[ad-selftest] " + client->describe());
        break;
      }
      out.line("[ad-selftest] playbook attempt " + std::to_string(attempt) + "/4 failed: " + client->lastError());
      if (attempt < 4) std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    if (!fetched) {
      out.line("[ad-selftest] FAILED to fetch the playbook after 4 attempts");
      out.line("[ad-selftest] FAIL");
      return finish(1);
    }
  }

  struct Case {
    const char* label;
    int waiting;
    bool another;
    bool failed;
    int draw;
    const char* expected;
  };
  // The order of the rows matters, because the client counts jobs across calls. With a cadence of
  // 3, the third quiet job gets the page; if the failed job in front counted too, it would fall on
  // the second. The rows expect a cadence of 3 and a separator from 2 waiting jobs, also when the
  // playbook came from the service.
  static const Case kCases[] = {
      {"a job that FAILED", 3, true, true, 0, "none"},
      {"quiet outlet, 1st job", 0, false, false, 0, "none"},
      {"quiet outlet, 2nd job", 0, false, false, 0, "none"},
      {"quiet outlet, 3rd job", 0, false, false, 0, "cadence"},
      {"2 waiting, a DIFFERENT owner", 2, true, false, 0, "separator"},
      {"2 waiting, the SAME owner", 2, false, false, 0, "none"},
      {"empty outlet, promo draw hits", 0, false, false, 1, "promo"},
      {"separator AND promo", 2, true, false, 1, "promo"},
  };
  int wrongDecisions = 0;
  for (const Case& c : kCases) {
    client->forcePromo = c.draw;
    AdClient::JobContext job;
    job.owner = "cust-a";
    job.waitingJobs = c.waiting;
    job.anotherOwnerWaiting = c.another;
    job.failed = c.failed;
    AdClient::Slot slot;
    const std::string got = AdClient::triggerName(client->decide(job, &slot));
    const bool ok = got == c.expected;
    if (!ok) ++wrongDecisions;
    out.line("[ad-selftest] " + padded(c.label, 32) + " expected " + padded(c.expected, 10) + " got " +
             padded(got, 10) + " " + (ok ? "OK" : "<-- WRONG"));
  }
  // The 8 in the message is fixed text and has to follow the number of rows in kCases.
  if (wrongDecisions == 0)
    out.line("[ad-selftest] decision logic: all 8 cases correct");
  else
    out.line("[ad-selftest] decision logic: " + std::to_string(wrongDecisions) + " case(s) WRONG");
  client->forcePromo = -1;

  // Wrong decisions and wrong addresses add up here, so either kind fails the run.
  int wrong = wrongDecisions;
  AdClient::Slot standard;
  standard.campaignId = "cmp1";
  // The copy keeps the same campaign id, so only the code can explain why the promo address takes
  // another path.
  AdClient::Slot promo = standard;
  promo.code = "TW-AB12-CD34";
  const std::string origin = kTestOrigin;
  struct UrlCase {
    const char* label;
    const AdClient::Slot* slot;
    const char* token;
    std::string expected;
  };
  // The # must travel as %23; left as it is, it would start a fragment and the token would never
  // reach the server. An empty token must leave out the whole query, not send an empty one.
  const UrlCase urls[] = {
      {"standard page with a header", &standard, "#TRK-SELFTEST", origin + "/api/node/ad/cmp1?token=%23TRK-SELFTEST"},
      {"promo page with a header", &promo, "abc123", origin + "/api/node/promo/TW-AB12-CD34?token=abc123"},
      {"no token -> plain artwork", &standard, "", origin + "/api/node/ad/cmp1"},
  };
  for (const UrlCase& u : urls) {
    const std::string got = AdClient::artworkUrl(origin, *u.slot, u.token);
    const bool ok = got == u.expected;
    if (!ok) ++wrong;
    out.line("[ad-selftest] url: " + padded(u.label, 30) + " " + (ok ? std::string("OK") : "<-- WRONG: " + got));
  }

  if (offline) {
    out.line("[ad-selftest] offline mode: the network path was not exercised");
    out.line(std::string("[ad-selftest] ") + (wrong == 0 ? "PASS" : "FAIL"));
    return finish(wrong == 0 ? 0 : 1);
  }

  out.line("[ad-selftest] driving the real path (fetch, then print callback)");
  // Set before start, so the client's thread works with the promo draw off from its first job.
  client->forcePromo = 0;
  client->start();
  // Jobs go in one at a time, each given up to 100 waits of 100 ms, so the loop ends after about
  // 60 seconds at worst. Six jobs are two full rounds of a cadence of 3.
  for (int job = 0; job < 6 && h->printCalls.load() == 0; ++job) {
    AdClient::JobContext ctx;
    ctx.owner = "selftest";
    ctx.jobToken = "#TRK-SELFTEST";
    client->onJobFinished(ctx);
    for (int i = 0; i < 100 && h->printCalls.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The fixed wait gives the report time to be sent before teardown; it does not confirm delivery.
  if (print) {
    out.line("[ad-selftest] waiting for the impression report to leave");
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  client->stop();
  // An empty document does not count as artwork. Whether the printer accepted the page is logged
  // but has no part in this verdict.
  const bool artworkOk = h->printCalls.load() > 0 && h->lastLength.load() > 0;
  out.line(std::string("[ad-selftest] artwork fetch: ") +
           (artworkOk ? "OK - a real PDF reached the print callback" : "FAILED - no artwork reached the print callback"));
  out.line("[ad-selftest] " + client->describe());
  const bool pass = artworkOk && wrong == 0;
  out.line(std::string("[ad-selftest] ") + (pass ? "PASS" : "FAIL"));
  return finish(pass ? 0 : 1);
}
