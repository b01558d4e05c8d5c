// Whether and which outlet the node serves, checked on real nodes that keep
// their settings in scratch folders and whose service endpoints lead nowhere:
// answers that must come from the service come from the node's test hooks.
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/printer_node_app.h"
#include "foundation/selftest_rule.h"
#include "identity/node_identity.h"
#include "jobs/job_outbox.h"
#include "payments/node_payments.h"

namespace {

constexpr const char kTag[] = "[ActivationSelfTest]";
constexpr const char kOwner[] = "owner@selftest.tarnwick.example";
constexpr const char kOtp[] = "123456";
constexpr const char kTestRefresh[] = "selftest-refresh-token";  // what activateForTest stores
// Differs from the token activateForTest stores, so that finding it on disk proves the rotation
// was saved.
constexpr const char kRenewedRefresh[] = "selftest-renewed-refresh";
// This text and the next must match signInRefusal word for word; the rules compare whole strings
// to show that the refusal came from there.
constexpr const char kActiveRefusal[] = "This printer is already signed in. Sign out first.";
constexpr const char kSuspendedRefusal[] = "This printer is signed in to a suspended account. Sign out first.";

using Answer = std::pair<int, std::string>;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Port 1 on the local machine: an attempt to connect is still counted, but no service takes part
// in the test.
NodeConfig nowhereConfig() {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  c.apiUrl = "http://127.0.0.1:1";
  return c;
}

QString scratchTemplate() { return QDir::tempPath() + QStringLiteral("/tarnwick_activation_XXXXXX"); }

// A settings file of the folder, read fresh.
struct Ini {
  explicit Ini(const QString& path) : s(path, QSettings::IniFormat) {}
  bool has(const char* key) const { return s.contains(QLatin1String(key)); }
  // A missing key reads as empty text here, so rules about erased keys use has instead.
  std::string get(const char* key) const { return s.value(QLatin1String(key)).toString().toStdString(); }
  QSettings s;
};

// Adds to what the file already holds and replaces only the keys given. The journal cases rely on
// this when they add credentials in a second call.
void writeIni(const QString& path, std::initializer_list<std::pair<const char*, const char*>> values) {
  QSettings s(path, QSettings::IniFormat);
  for (const auto& kv : values) s.setValue(QLatin1String(kv.first), QString::fromUtf8(kv.second));
  s.sync();
}

void removeIni(const QString& path, const char* key) {
  QSettings s(path, QSettings::IniFormat);
  s.remove(QLatin1String(key));
  s.sync();
}

}  // namespace

// Takes one running node through inactive, active, signed out, revoked and suspended, then starts
// fresh nodes on prepared folders. The sections on the first node depend on their order: a job
// event filed early stays unsent and is what the later rules about waiting records test. Returns
// the failure count that logSelfTestRule is handed with each rule.
int PrinterNodeApp::runActivationSelfTest() {
  int f = 0;
  auto rule = [&f](bool ok, const std::string& sentence) {
    logSelfTestRule(ok, kTag, "FAIL", sentence, f, __FILE__, __LINE__);
  };
  const NodeConfig base = nowhereConfig();

  QTemporaryDir mainDir(scratchTemplate());
  if (!mainDir.isValid()) {
    rule(false, "a scratch directory for the activation test");
    return f;
  }
  const QString dir = mainDir.path();
  const QString nodeIni = dir + QStringLiteral("/node.ini");
  const QString accountIni = dir + QStringLiteral("/account.ini");
  // Written before the node exists, so that the sign-out rule has an account to see forgotten.
  writeIni(accountIni, {{"email", kOwner}, {"shopName", "Test Outlet"}});

  // Passing the folder gives the node a state folder, without which activateForTest refuses to
  // run.
  std::unique_ptr<PrinterNodeApp> node(new PrinterNodeApp(base, dir));
  PrinterNodeApp& n = *node;

  // The sign-in hook's answer and its call counter, changed between calls.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Shared pointers, because the sign-in hook holds copies of them and can outlive any one step.
  // The mutex is there because the hook may read the outlet on another thread while the test
  // changes it.
  auto answerOutlet = std::make_shared<std::string>("outlet-t2");
  auto mutexOutlet = std::make_shared<std::mutex>();
  auto signIn = [&n] {
    QString refusal;
    const bool ok = n.claimWithPhone(QString::fromLatin1(kOwner), QString::fromLatin1(kOtp), QString(), QString(),
                                     &refusal, nullptr, nullptr, nullptr);
    return std::make_pair(ok, refusal.toStdString());
  };
  // The answer stays in force for all later refreshes until the next call replaces it.
  auto tokenAnswer = [&n](int status, std::string body) {
    n.setTokenTransport([status, body](const std::string&) { return Answer(status, body); });
  };

  // Inactive node
  rule(n.activation() == 0 && n.inactiveReason() == static_cast<int>(InactiveReason::never_set_up) &&
           n.shopcode().empty(),
       "a node with nothing stored starts inactive (never set up) with no outlet code");
  n.start();
  // Longer than one wait of the parked loop, which is two seconds, so the loop has come round at
  // least once and still not tried to connect.
  sleepMs(3000);
  rule(n.connectAttempts.load() == 0, "an inactive node makes no signalling connection attempt in 3 s");
  rule(!Ini(nodeIni).has("shopcode"), "an inactive node stores no outlet code");
  const PaymentVerdict look = n.checkPaymentForPrint("#TRK-SELFTEST", "digest", false, 1);
  rule(!look.paid && look.transient, "an inactive node's payment check is 'cannot tell' (held, not printed, not dropped)");
  // Both flags have to be false: either of them would tell the caller that the money has gone
  // back.
  const RefundAnswer refund = n.requestItemRefund("#TRK-SELFTEST", "paper_jam", 0);
  rule(!refund.ok && !refund.alreadyRefunded, "an inactive node never reports a refund as made");
  rule(n.currentAccessToken().empty(), "an inactive node hands out no credential");

  // Activation
  n.activateForTest("outlet-t1");
  rule(n.isActive() && n.shopcode() == "outlet-t1", "activate() serves the server's code");
  rule(Ini(nodeIni).get("shopcode") == "outlet-t1" && n.loadSealed("deviceRefresh", nullptr) == kTestRefresh,
       "activate() persists the outlet code and the device credentials");
  bool connected = false;
  // Up to 100 looks 50 ms apart make the five seconds of the rule; the loop ends at the first
  // attempt seen.
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = n.connectAttempts.load() > 0;
    if (!connected) sleepMs(50);
  }
  rule(connected, "after activation the parked signalling loop connects within 5 s, no restart");
  // With no server to take it, this event stays in the outbox. It blocks the sign-out below and
  // later stands for another outlet's records.
  n.reportJobStarted("#TRK-SELFTEST");
  rule(n.jobOutbox()->pendingCount() >= 1, "a job event is waiting in the outbox");
  rule(n.outboxStampNow() == "outlet-t1", "the outbox is stamped with the outlet it belongs to");
  {
    std::string refusal;
    const bool out = n.signOut(&refusal);
    rule(!out && refusal == "Finish or refund the jobs in the queue first" && n.isActive(),
         "sign-out is refused while job events wait for the server");
  }

  // Sign-out
  n.deactivate(InactiveReason::signed_out);
  rule(!n.isActive() && n.inactiveReason() == static_cast<int>(InactiveReason::signed_out) && n.shopcode().empty() &&
           n.priorShopcode() == "outlet-t1",
       "signed out: inactive, no outlet code, the old one kept as the sign-in hint");
  rule(!n.hasDeviceCredentials(), "signed out: no device credentials in memory");
  {
    const Ini ini(nodeIni);
    // The sealed token may lie under either of two keys, so both must be gone.
    rule(!ini.has("shopcode") && !ini.has("deviceId") && !ini.has("deviceRefresh") && !ini.has("deviceRefresh_dpapi") &&
             ini.get("priorShopcode") == "outlet-t1",
         "signed out: outlet code and device credentials erased from disk, hint kept");
    const Ini account(accountIni);
    rule(!account.has("email") && !account.has("shopName"),
         "signed out: the remembered account email and outlet name are forgotten");
  }
  rule(!outboxMaySend(n.outboxStampNow(), n.shopcode()), "the waiting events cannot be sent while signed out");
  // Leaves time for an attempt already under way to finish, so that it is not counted against the
  // signed-out node. The four seconds after it cover about two passes of the parked loop.
  sleepMs(1000);
  {
    const int before = n.connectAttempts.load();
    sleepMs(4000);
    rule(n.connectAttempts.load() == before, "a signed-out node stops connecting");
  }

  // Revocation
  n.activateForTest("outlet-t1");
  tokenAnswer(401, "{\"error\":\"Unauthorized\"}");
  rule(!n.refreshAccess(), "a refresh the server refuses with 401 fails");
  {
    const Ini ini(nodeIni);
    rule(!n.isActive() && n.inactiveReason() == static_cast<int>(InactiveReason::revoked) &&
             !n.hasDeviceCredentials() && n.priorShopcode() == "outlet-t1" && !ini.has("deviceRefresh") &&
             !ini.has("deviceRefresh_dpapi"),
         "401 on refresh: revoked, credentials wiped, outlet code kept as the hint");
  }
  // Compares the beginning only. The expected line is built with a count of 0, while the real one
  // may go on to mention the event that still waits.
  rule(n.activationStatusLine().rfind(revokedStatusLine("outlet-t1", 0), 0) == 0,
       "revoked shows the revoked line, naming the outlet that brings it back");

  // Another outlet's records (the event filed above still waits)
  n.setSignInTransport([calls, answerOutlet, mutexOutlet](const std::string&) {
    calls->fetch_add(1);
    std::string outlet;
    {
      std::lock_guard<std::mutex> lk(*mutexOutlet);
      outlet = *answerOutlet;
    }
    return Answer(200, "{\"device_id\":\"selftest-signin-device\",\"refresh_token\":\"selftest-signin-refresh\","
                       "\"access_token\":\"selftest-signin-access\",\"shopcode\":\"" +
                           outlet + "\"}");
  });
  rule(n.pendingShopOtherThan("outlet-t2") == "outlet-t1" && n.pendingShopOtherThan("outlet-t1").empty(),
       "outlet-t1's unsent event is pending for any outlet but outlet-t1");
  {
    std::string error;
    // The code names its outlet, so the node can refuse it before presenting it to a server.
    const bool ok = n.enrolWithCode("outlet-t2", "code-t2", &error);
    rule(!ok && contains(error, "outlet 'outlet-t1'") && contains(error, "support") && !n.isActive(),
         "an enrolment code for another outlet is refused (not spent) while outlet-t1's records wait");
  }
  {
    // One call is expected here: the outlet is known only from the server's answer, so this
    // refusal has to come afterwards. Nothing of the answer may be kept.
    const auto r = signIn();
    rule(!r.first && calls->load() == 1 && contains(r.second, "Sign in to outlet 'outlet-t1'") && !n.isActive() &&
             n.shopcode().empty() && !Ini(nodeIni).has("shopcode"),
         "a sign-in the server answers with ANOTHER outlet is refused while outlet-t1's records wait");
  }
  {
    std::lock_guard<std::mutex> lk(*mutexOutlet);
    *answerOutlet = "outlet-t1";
  }
  {
    const auto r = signIn();
    rule(r.first && n.isActive() && n.shopcode() == "outlet-t1",
         "signing back in to the SAME outlet is allowed, and its records can go out again");
  }

  // Sign-in and enrolment while signed in
  {
    // The count is compared with its value just before, since earlier sign-ins have already raised
    // it.
    const int before = calls->load();
    const auto r = signIn();
    rule(!r.first && r.second == kActiveRefusal && calls->load() == before && n.shopcode() == "outlet-t1",
         "a sign-in while ACTIVE is refused before the network (Sign out first)");
    std::string error;
    const bool ok = n.enrolWithCode("outlet-t9", "code-t9", &error);
    rule(!ok && error == kActiveRefusal && n.shopcode() == "outlet-t1",
         "an enrolment code while ACTIVE is refused (Sign out first)");
  }

  // Switching outlets
  {
    // A half-finished transfer put in by hand, so that there is something for the change of outlet
    // to drop.
    TransferState half;
    half.token = "#TRK-HALF";
    {
      std::lock_guard<std::mutex> lk(n.transfersMutex);
      n.transfers["peer-of-shop-t1"] = std::move(half);
    }
    // Activating the same outlet must leave the counter as it is; activating another must raise it
    // by exactly one.
    const int drops = n.shopDrops.load();
    n.activateForTest("outlet-t1");
    rule(n.shopDrops.load() == drops, "re-activating the SAME outlet leaves its connections alone");
    n.activateForTest("outlet-t2");
    bool empty = false;
    {
      std::lock_guard<std::mutex> lk(n.transfersMutex);
      empty = n.transfers.empty();
    }
    rule(n.shopDrops.load() == drops + 1 && empty && n.shopcode() == "outlet-t2",
         "activate() on another outlet closes the old outlet's peers and drops its transfers");
    // Nothing was reported while serving "outlet-t2", so the outbox still carries the stamp
    // "outlet-t1". The same event that blocked the first sign-out must not block this one.
    const bool waiting = n.jobOutbox()->pendingCount() >= 1 && n.outboxStampNow() == "outlet-t1";
    std::string refusal;
    const bool out = n.signOut(&refusal);
    rule(waiting && out && !n.isActive(), "another outlet's unsendable records never stop THIS outlet signing out");
  }

  // Suspension
  n.activateForTest("outlet-t1");
  // A 403 with this reason suspends the node where the 401 above revoked it. The difference to
  // prove is that credentials and outlet code survive, in memory and on disk.
  tokenAnswer(403, "{\"reason\":\"account_suspended\"}");
  rule(!n.refreshAccess(), "a refresh the server refuses with 403 fails");
  rule(n.activation() == 2 && n.hasDeviceCredentials() && n.shopcode() == "outlet-t1" &&
           n.loadSealed("deviceRefresh", nullptr) == kTestRefresh && Ini(nodeIni).get("shopcode") == "outlet-t1",
       "403 on refresh: suspended, credentials and outlet code kept");
  rule(n.activationStatusLine() == suspendedStatusLine(), "suspended shows the suspended line");
  // The refresh token is still held at this point, so this shows that the access token is withheld
  // because of the state.
  rule(n.currentAccessToken().empty(), "a suspended node hands out no credential");
  {
    const int before = calls->load();
    const auto r = signIn();
    rule(!r.first && r.second == kSuspendedRefusal && calls->load() == before && n.activation() == 2,
         "a sign-in while SUSPENDED is refused before the network (Sign out first)");
  }
  sleepMs(1000);
  {
    const int before = n.connectAttempts.load();
    sleepMs(3000);
    rule(n.connectAttempts.load() == before, "a suspended node does not connect");
  }
  // The lifetime is given as quoted text and not as a number, and the refresh has to succeed with
  // it.
  tokenAnswer(200, std::string("{\"refresh_token\":\"") + kRenewedRefresh +
                       "\",\"access_token\":\"selftest-renewed-access\",\"expires_in\":\"3600\"}");
  // Called directly, because the parked loop would let ten minutes pass before asking.
  rule(n.refreshAccess() && n.isActive() && n.loadSealed("deviceRefresh", nullptr) == kRenewedRefresh,
       "a refresh that succeeds while suspended serves the outlet again, token rotated");
  n.stop();
  // signIn and tokenAnswer refer to this node and must not be called from here on. The sections
  // below build their own nodes in folders of their own.
  node.reset();

  // Stored state written by earlier builds
  {
    QTemporaryDir d(scratchTemplate());
    if (d.isValid()) {
      const QString ini = d.path() + QStringLiteral("/node.ini");
      writeIni(ini, {{"shopcode", "legacy-1"}});
      NodeConfig c = base;
      // Set in the configuration as well as the file, because loadStoredIdentity takes the outlet
      // code from the configuration.
      c.shopcode = "legacy-1";
      // Building the node is enough: the stored state is judged during construction, so these
      // cases do without start.
      PrinterNodeApp legacy(c, d.path());
      const Ini after(ini);
      rule(!legacy.isActive() && legacy.shopcode().empty() && legacy.priorShopcode() == "legacy-1" &&
               !after.has("shopcode") && after.get("priorShopcode") == "legacy-1",
           "a stored code with no credentials is dropped at start-up and kept as the hint");
    }
  }
  {
    QTemporaryDir d(scratchTemplate());
    if (d.isValid()) {
      // The token is written as plain text under the key, and the node must still accept it as a
      // credential.
      writeIni(d.path() + QStringLiteral("/node.ini"),
               {{"shopcode", "enrolled-1"}, {"deviceId", "legacy-device"}, {"deviceRefresh", "legacy-refresh"}});
      NodeConfig c = base;
      c.shopcode = "enrolled-1";
      PrinterNodeApp enrolled(c, d.path());
      rule(enrolled.isActive() && enrolled.shopcode() == "enrolled-1" && enrolled.hasDeviceCredentials(),
           "a node enrolled by an earlier build keeps its outlet with no action");
    }
  }

  // Enrolment codes
  {
    QTemporaryDir d(scratchTemplate());
    if (d.isValid()) {
      const QString ini = d.path() + QStringLiteral("/node.ini");
      NodeConfig c = base;
      // Plays the part of the code given on the command line; its outlet comes from the settings
      // written next.
      c.enrolCode = "selftest-enrol-code-a";
      writeIni(ini, {{"enrolShopcode", "outlet-e"}});
      std::unique_ptr<PrinterNodeApp> e(new PrinterNodeApp(c, d.path()));
      // One pass on this thread, without starting the loop, so the number of attempts is exact. A
      // pass that stays inactive takes the full two seconds.
      e->parkWhileInactive();
      rule(e->enrolAttempts.load() == 1,
           "never set up: the installer's code IS presented (and fails here: no server)");
      // Puts a stored code beside the configured one, so that a single sign-in has to deal with
      // both.
      writeIni(ini, {{"enrolCode", "selftest-enrol-code-b"}, {"enrolShopcode", "outlet-e"}});
      e->activateForTest("outlet-e");
      {
        const Ini after(ini);
        rule(!after.has("enrolCode") && !after.has("enrolShopcode") && after.has("retiredEnrolCode"),
             "a sign-in erases the stored enrolment code and retires the command-line one");
      }
      const std::pair<InactiveReason, const char*> leftovers[] = {
          {InactiveReason::signed_out, "signed out: a leftover enrolment code is NOT spent"},
          {InactiveReason::revoked, "revoked: a leftover enrolment code is NOT spent"}};
      for (const auto& l : leftovers) {
        e->deactivate(l.first);
        // Written again in each round, after the deactivation, because the activation above erased
        // the stored code.
        writeIni(ini, {{"enrolCode", "selftest-enrol-code-c"}, {"enrolShopcode", "outlet-e"}});
        // Cleared so that the time of the earlier attempt cannot be the reason why none is made
        // now.
        e->lastEnrolAttemptMs = 0;
        const int before = e->enrolAttempts.load();
        e->parkWhileInactive();
        rule(e->enrolAttempts.load() == before, l.second);
      }
      e.reset();
      // With the stored code gone, the retired command-line code is the only one left to try. The
      // old node is closed first, so that it does not share the file with this edit.
      removeIni(ini, "enrolCode");
      e.reset(new PrinterNodeApp(c, d.path()));
      e->parkWhileInactive();
      // The reason is back to never set up, which lets parkWhileInactive try enrolment. It is
      // therefore the stored hash, and not the reason, that holds the code back.
      rule(e->inactiveReason() == static_cast<int>(InactiveReason::never_set_up) && e->enrolAttempts.load() == 0,
           "after a restart, the retired --enrol-code is not presented again");
      e.reset();
      c.enrolCode = "selftest-enrol-code-new";
      e.reset(new PrinterNodeApp(c, d.path()));
      e->parkWhileInactive();
      // The counter belongs to the new node and starts at 0, so 1 means that this code was
      // presented.
      rule(e->enrolAttempts.load() == 1, "...while a DIFFERENT (new) --enrol-code still is");
    }
  }

  // Journal stamping
  const std::pair<bool, const char*> journals[] = {
      {false, "a legacy journal on a node moved off its outlet is stamped with the prior outlet"},
      {true, "a legacy journal on an enrolled node is stamped with its outlet"}};
  for (const auto& j : journals) {
    QTemporaryDir d(scratchTemplate());
    if (!d.isValid()) continue;
    const QString ini = d.path() + QStringLiteral("/node.ini");
    writeIni(ini, {{"shopcode", "old-shop"}});
    if (j.first) writeIni(ini, {{"deviceId", "legacy-device"}, {"deviceRefresh", "legacy-refresh"}});
    QFile journal(jobJournalPath(d.path()));
    // The journal has to exist before the node is built, since the stamp is given during
    // construction.
    if (journal.open(QIODevice::WriteOnly)) {
      journal.write("{\"jobId\":\"#TRK-OLD\"}\n");
      journal.close();
    }
    NodeConfig c = base;
    c.shopcode = "old-shop";
    PrinterNodeApp old(c, d.path());
    // Both cases must end with the same stamp: without credentials it comes from the hint, with
    // them from the outlet served. It is checked in memory, in the settings and through the
    // question a sign-in to another outlet would ask.
    rule(old.journalStampNow() == "old-shop" && Ini(ini).get("journalShopcode") == "old-shop" &&
             old.pendingShopOtherThan("new-shop") == "old-shop",
         j.second);
  }
  return f;
}
