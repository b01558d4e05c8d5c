// The usage-event rules checked at run time: the body, the closed words, the
// hourly caps, the readiness debounce and the way events reach the sender.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "health/node_telemetry.h"

namespace NodeTelemetry {
namespace {

// Reset by runNodeTelemetrySelfTest and returned as its result. It has no lock, so check must stay
// on the thread that runs the tests; the helper threads in deliveryChecks only set flags.
int g_failures = 0;

// A failed rule is counted and logged but does not stop the run, so one run lists every broken
// rule. The logged line number is the one in this helper, so the rule text has to identify the
// check.
void check(bool ok, const char* rule) {
  if (ok) {
    Logger::log(Logger::INFO, std::string("[NodeTelemetrySelfTest] PASS ") + rule, __FILE__, __LINE__);
  } else {
    ++g_failures;
    Logger::log(Logger::ERROR, std::string("[NodeTelemetrySelfTest] FAILED: ") + rule, __FILE__, __LINE__);
  }
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The array length is deduced from the type, so a word added to a closed list is covered here
// without a count to update.
template <std::size_t N>
bool known(const std::string& word, const char* const (&list)[N]) {
  for (const char* e : list)
    if (word == e) return true;
  return false;
}

// Every input in turn; false at the first wrong one.
bool allGive(std::initializer_list<const char*> sentences, const char* want) {
  for (const char* s : sentences)
    if (printerNotReadyChoice(s) != want) return false;
  return true;
}

// Calls the pure mapping functions directly, so no sender or outlet code has to be set up first.
void bodyChecks() {
  Fields f;
  f.outcome = "fail";
  f.choice = "setup_bad_code";
  // Comparing the whole string pins the key order as well as the content, and shows that the
  // untouched reason, durationMs and count leave no trace.
  check(toJson("setup_step", "outlet-1", "0.31.0", f) ==
            "{\"event\":\"setup_step\",\"shopcode\":\"outlet-1\",\"version\":\"0.31.0\",\"outcome\":\"fail\","
            "\"choice\":\"setup_bad_code\"}",
        "the body carries event, shopcode, version and only the fields that were set");
  Fields n;
  n.durationMs = 0;
  n.count = 3;
  check(has(toJson("printers_enumerated", "outlet-1", "1", n), "\"durationMs\":0,\"count\":3"),
        "a zero duration is a value, -1 is the only 'not set'");
  check(!has(toJson("node_start", "outlet-1", "1", Fields()), "outcome"), "an unset field is absent, not empty");
  // Three kinds of free text: a printer name, a path, and a value whose quote and brace would end
  // the JSON object early if copied in raw. The check looks for the key names too, because a
  // dropped value must not leave an empty key behind.
  Fields bad;
  bad.choice = "HP LaserJet in the back room";
  bad.reason = "C:\\Windows\\spool";
  bad.outcome = "ok\"}";
  const std::string b = toJson("setup_step", "outlet-1", "1", bad);
  check(!has(b, "LaserJet") && !has(b, "Windows") && !has(b, "choice") && !has(b, "reason") && !has(b, "outcome"),
        "a choice, reason or outcome outside its closed list is dropped, not sent");
  // Refusal is signalled by an empty string, so a caller must test for that before sending.
  check(toJson("filename_seen", "outlet-1", "1", Fields()).empty(), "an event outside the list is refused");
  check(toJson("node_start", "", "1", Fields()).empty(), "no shopcode, no body");
  check(has(toJson("setup_step", "_node", "1", Fields()), "\"shopcode\":\"_node\""),
        "a setup step before activation is filed under the reserved _node index");
  check(has(toJson("node_start", "a\"b\\c\n", "1", Fields()), "a\\\"b\\\\c\\u000a"),
        "a value is JSON-escaped even though none should need it");
  check(known(platformChoice(), kChoices), "the platform is a known choice");
  // The two 403 cases and the two 409 cases differ only in the code, so the status alone cannot
  // pick the choice.
  check(setupRefusalChoice(401, "bad_code") == "setup_bad_code" && setupRefusalChoice(403, "no_account") == "setup_no_account" &&
            setupRefusalChoice(403, "account_pending_kyc") == "setup_pending_kyc" &&
            setupRefusalChoice(409, "shop_online") == "setup_shop_online" &&
            setupRefusalChoice(409, "open_jobs") == "setup_open_jobs",
        "each refusal code maps to its own setup choice");
  // With 401 the empty code gives setup_bad_code but an unfamiliar code gives setup_other: the
  // status is a fallback for a missing code, not for a new one. Status 0 also ends up as
  // setup_other.
  check(setupRefusalChoice(401, "") == "setup_bad_code" && setupRefusalChoice(500, "") == "setup_other" &&
            setupRefusalChoice(0, "") == "setup_other" && setupRefusalChoice(409, "brand_new") == "setup_other" &&
            setupRefusalChoice(401, "something_new") == "setup_other",
        "a bare 4xx from an assign code is a bad code; a server fault or an unknown code is other");
  check(allGive({"Out of paper", "Printer is out of paper"}, "na_paper"), "paper");
  check(allGive({"Printer is offline", "Printer is set to work offline", "Printer is not responding"}, "na_offline"),
        "offline and not responding");
  check(allGive({"Printer is not connected", "No printer is set up on this PC"}, "na_missing"), "missing");
  check(allGive({"Printer reports an error", "Paper jam"}, "na_error"),
        "error, and a jam is an error (it has its own event)");
  // The French sentence carries its accented letter as UTF-8 bytes, and the empty sentence must
  // land in the same bucket.
  check(allGive({"Printer door is open", "Imprimante \xc3\xa9teinte", ""}, "na_other"),
        "anything else, in any language, is other");
  check(known(printerNotReadyChoice("whatever"), kChoices), "every bucket is a known choice");
  check(ticketRefusalChoice("colour_unsupported") == "colour_unsupported" &&
            ticketRefusalChoice("duplex_unsupported") == "duplex_unsupported" &&
            ticketRefusalChoice("spec_mismatch") == "spec_mismatch" &&
            ticketRefusalChoice("anything_else") == "ticket_other" && ticketRefusalChoice("") == "ticket_other",
        "ticket refusals map to the three named ones or ticket_other");
}

// The order matters to limiterChecks: it spends the budgets of the first ten names and then needs
// node_start, at index 10, with its own budget untouched. The length matters too, as the cycling
// loop uses i % 12.
const char* const kCycle[] = {"setup_step",     "printer_availability", "jam_remedy",       "duplex_turn",
                              "staged_expired", "ticket_refused",       "reprint_decision", "gui_stall",
                              "poster_printed", "spooler_fix",          "node_start",       "printers_enumerated"};

// Time is an argument in milliseconds, so an hour passes by adding 3600000 and nothing sleeps.
// Each Limiter starts empty, which keeps the budgets of one case out of the next.
void limiterChecks() {
  Limiter a;
  int allowed = 0;
  // The bool from allow adds 0 or 1. Of the 70 calls the first 50 pass and the last 20 are
  // refused.
  for (int i = 0; i < 70; ++i) allowed += a.allow("printer_availability", 1000 + i);
  check(allowed == 50, "one event name is capped per hour");
  check(a.allow("jam_remedy", 2000), "another event name still has its own budget");
  // The first event came at 1000, so 3600999 is 3599999 ms later, one short of the hour, while
  // 3601000 on the next line is exactly an hour later.
  check(!a.allow("printer_availability", 3600999), "the per-event cap holds for the whole hour");
  check(a.allow("printer_availability", 3601000), "and recovers once the hour has passed");
  allowed = 0;
  for (int i = 0; i < 70; ++i) allowed += a.allow("printer_availability", 3601001 + i);
  // The call at 3601000 already took one of the 50, which leaves 49 for this loop.
  check(allowed == 49, "with a full budget for the new hour, and no more");

  Limiter b;
  allowed = 0;
  // Each name is used once, far below the 50 per name, and 74 is far below the 500 overall, so
  // only the 64 name slots can refuse the last ten.
  for (int i = 0; i < 74; ++i) allowed += b.allow("e" + std::to_string(i), 100);
  check(allowed == 64, "the limiter remembers a bounded number of names");
  check(b.allow("e0", 101), "a name it already knows keeps its budget");
  check(b.allow("fresh", 3600100), "a new name gets a slot once old windows expire");

  Limiter c;
  allowed = 0;
  // Twelve names at 50 each would let 600 through, so a result of 500 can only come from the cap
  // on all events together.
  for (int i = 0; i < 2000; ++i) allowed += c.allow(kCycle[i % 12], 5000 + i);
  check(allowed == 500, "all events together are capped per hour");

  Limiter d;
  allowed = 0;
  // Two names get 300 calls each and 50 of each pass, which makes 100.
  for (int i = 0; i < 600; ++i) allowed += d.allow(i % 2 ? "x" : "y", 10 + i);
  check(allowed == 100, "unknown names are still capped per name");

  // Ten names times 50 uses up the 500. node_start has sent nothing yet, so its refusal at 1000
  // must come from the shared budget.
  Limiter e;
  for (int n = 0; n < 10; ++n)
    for (int i = 0; i < 50; ++i) e.allow(kCycle[n], 100);
  check(!e.allow("node_start", 1000), "the global budget is spent");
  check(e.allow("node_start", 3600101), "and comes back in the next hour");
}

// observe records a state with its time and settle asks whether a change is due for reporting.
// Both take the time as an argument, so the 10 s hold is tested without waiting.
void debounceChecks() {
  ReadinessDebounce d;
  ReadinessDebounce::Change ch;
  d.observe(true, "", 1000000);
  check(!d.settle(1005000, &ch), "a state is not reported before it has held 10 s");
  check(!d.settle(1010000, &ch), "the first ready state is a silent baseline");
  d.observe(true, "", 1020000);
  check(!d.settle(1030000, &ch), "the same state again is not a transition");
  d.observe(false, "na_paper", 1040000);
  check(!d.settle(1049999, &ch), "not-ready is not reported at 9.999 s");
  // Clearing ch first means that a value left from an earlier settle cannot satisfy the check.
  ch = ReadinessDebounce::Change();
  const bool down = d.settle(1050000, &ch);
  check(down && ch.choice == "na_paper" && ch.durationMs == -1,
        "not-ready is reported once it has held 10 s, with its bucket");
  check(!d.settle(1060000, &ch), "and only once");
  // Down was observed at 1040000 and up at 1100000, giving 60000. Using the settle time for just
  // one end would give 50000 or 70000.
  d.observe(true, "", 1100000);
  ch = ReadinessDebounce::Change();
  const bool up = d.settle(1110000, &ch);
  check(up && ch.choice == "printer_ready" && ch.durationMs == 60000,
        "recovery reports the downtime from when it went down, not from the debounce");
  // By 1220000 the printer has been ready for 16 s, but ready is also the last reported state, so
  // there is no change to tell.
  d.observe(false, "na_offline", 1200000);
  d.observe(true, "", 1204000);
  check(!d.settle(1220000, &ch), "a 4 s blip that recovers is not reported");
  // Unlike a first ready state, which stays silent, a first not-ready state must be reported.
  ReadinessDebounce fresh;
  fresh.observe(false, "na_missing", 1000000);
  ch = ReadinessDebounce::Change();
  const bool atStart = fresh.settle(1010000, &ch);
  check(atStart && ch.choice == "na_missing", "a printer that is down at start is reported");
}

// Works on the module's one installed sender and outlet code, so the steps depend on each other
// and cannot be reordered freely.
void deliveryChecks() {
  std::mutex bodiesMu;
  std::vector<std::string> bodies;
  const auto collected = [&] {
    std::lock_guard<std::mutex> lk(bodiesMu);
    return bodies;
  };
  // Starts from no sender and no outlet code, which the first check below relies on.
  uninstall();
  install(
      [&](const std::string& body) {
        std::lock_guard<std::mutex> lk(bodiesMu);
        bodies.push_back(body);
      },
      "9.9.9");
  Fields start;
  start.choice = "node_win";
  report("node_start", start, false);
  check(collected().empty(), "an event with no shopcode is dropped");
  report("node_start", start, true);
  check(collected().empty(), "a deferred event waits for an outlet");
  // The deferred node_start must be delivered by the time the next report returns, and ahead of
  // it.
  setShopcode("outlet-77");
  report("setup_step", Fields(), false);
  std::vector<std::string> got = collected();
  check(got.size() == 2 && has(got[0], "\"event\":\"node_start\"") && has(got[0], "\"shopcode\":\"outlet-77\"") &&
            has(got[0], "\"version\":\"9.9.9\"") && has(got[1], "\"event\":\"setup_step\""),
        "the deferred event is sent first, once an outlet exists");
  // An outlet code is set at this point, so only the event name can be the cause of the drop.
  report("not_an_event", Fields(), false);
  check(collected().size() == 2, "an unknown event is never sent");
  setShopcode("outlet-88");
  report("node_start", Fields(), false);
  got = collected();
  check(got.size() == 3 && has(got[2], "\"shopcode\":\"outlet-88\""), "the outlet code the app pushed in is the one sent");
  setShopcode("");
  report("node_start", Fields(), false);
  check(collected().size() == 3, "a cleared outlet code (sign-out) sends nothing");

  std::mutex countMu;
  int counter = 0;
  const auto counting = [&](const std::string&) {
    std::lock_guard<std::mutex> lk(countMu);
    ++counter;
  };
  const auto count = [&] {
    std::lock_guard<std::mutex> lk(countMu);
    return counter;
  };
  setShopcode("outlet-88");
  install(counting, "9.9.9");
  report("node_start", Fields(), false);
  check(count() == 1, "an installed sender is called");
  // Four routes are tried after uninstall: a plain report, one with an explicit shopcode, a
  // deferred one and a flush. The count must stay at 1.
  uninstall();
  report("node_start", Fields(), false);
  reportFor("outlet-1", "node_start", Fields());
  report("node_start", Fields(), true);
  flushDeferred();
  check(count() == 1, "after uninstall no report reaches the old sender");
  install(counting, "9.9.9");
  report("node_start", Fields(), false);
  check(count() == 1, "uninstall cleared the outlet code: a reinstalled sender sends nothing until one is pushed");
  uninstall();

  // The flags below are shared by this thread, the sender, the reporter and the stopper, and are
  // read and written under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false, returned = false;
  // This sender blocks until release is set, which keeps a send in flight for as long as the test
  // wants. cv.wait gives up mu meanwhile, so the other threads can set their flags.
  install(
      [&](const std::string&) {
        std::unique_lock<std::mutex> lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        finished = true;
      },
      "9.9.9");
  // The uninstall above cleared the code; without a new one the report would be dropped and the
  // sender never entered.
  setShopcode("outlet-99");
  tw::thread reporter([] { report("gui_stall", Fields(), false); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Capped at 5 s, so if the sender is never called the test goes on to a failed check instead
    // of hanging.
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return entered; });
  }
  // uninstall is expected to block here, so it gets its own thread and this one stays free to
  // release the sender.
  tw::thread stopper([&] {
    uninstall();
    std::lock_guard<std::mutex> lk(mu);
    returned = true;
    cv.notify_all();
  });
  bool early = false;
  {
    std::unique_lock<std::mutex> lk(mu);
    // Gives uninstall 200 ms to return while the sender is still held. If it does, early becomes
    // true and the rule has failed.
    early = cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return returned; });
    release = true;
    cv.notify_all();
  }
  // Both threads are joined before the function ends because they and the sender use its local
  // variables by reference.
  reporter.join();
  stopper.join();
  bool done = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    done = finished && returned;
  }
  check(!early && done, "uninstall returns only after an in-flight send has finished");
}

}  // namespace

// Returns the number of broken rules, 0 when all hold. The delivery checks leave no sender of
// theirs behind but replace one installed earlier, so the app has to install its own sender and
// set the outlet code afterwards.
int runNodeTelemetrySelfTest() {
  g_failures = 0;
  bodyChecks();
  limiterChecks();
  debounceChecks();
  deliveryChecks();
  if (g_failures == 0)
    Logger::log(Logger::INFO, "[NodeTelemetrySelfTest] all node-telemetry rules hold", __FILE__, __LINE__);
  else
    Logger::log(Logger::ERROR, "[NodeTelemetrySelfTest] " + std::to_string(g_failures) + " rule(s) FAILED", __FILE__,
                __LINE__);
  return g_failures;
}

}  // namespace NodeTelemetry
