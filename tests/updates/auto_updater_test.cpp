// The updater against the stand-in and on settable clocks: the version check
// and its verdicts, the install ledger, the five checks of a download, the
// idle gate, the launch from the private folder, and the probation tick.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/node_settings.h"
#include "health/node_telemetry.h"
#include "platform/shell_folders.h"
#include "support/event_pump.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/update_release.h"
#include "updates/auto_updater.h"
#include "updates/update_health.h"

using tw_test::LogCapture;
using tw_test::pumpUntil;

namespace {

// Time that stands still until a test moves it, with wall and monotonic time apart so that either
// can be moved alone. The functions from clocks() point back to this object, so it must outlive
// the updater that uses them; in the fixture it is a member, while the updaters are locals of the
// test bodies.
struct FakeClock {
  std::int64_t wall = 1800000000000;
  std::int64_t mono = 0;
  AutoUpdater::Clocks clocks() {
    return {[this] { return wall; }, [this] { return mono; }};
  }
};

// Writes the install ledger as an earlier run would have left it. An empty from or a zero atMs
// removes its key, which stands for a value that was not recorded; the target and the count are
// written in either case.
void storeLedger(const QString& from, const QString& to, qint64 atMs, int failed) {
  node_settings::use([&](QSettings& s) {
    s.beginGroup(QStringLiteral("update"));
    if (from.isEmpty()) s.remove(QStringLiteral("attemptFrom")); else s.setValue(QStringLiteral("attemptFrom"), from);
    s.setValue(QStringLiteral("attemptTo"), to);
    if (atMs) s.setValue(QStringLiteral("attemptAtMs"), atMs); else s.remove(QStringLiteral("attemptAtMs"));
    s.setValue(QStringLiteral("failedInstalls"), failed);
    s.endGroup();
    // Puts the values into storage now, so that a reader with a QSettings of its own finds them.
    s.sync();
  });
}

// Usage events as the sender got them.
struct Telemetry {
  // Guards events, which the sender's callback fills and seen() reads, possibly on different
  // threads.
  std::mutex mu;
  std::vector<QJsonObject> events;
  Telemetry() {
    NodeTelemetry::install(
        [this](const std::string& body) {
          std::lock_guard<std::mutex> lock(mu);
          events.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(body)).object());
        },
        "0.33.1");
    NodeTelemetry::setShopcode("outlet-1");
  }
  // The installed sender points to this object, so it is taken out before the mutex and the list
  // are destroyed.
  ~Telemetry() { NodeTelemetry::uninstall(); }
  // Polls for up to 3 s, because an event may reach the sender after the call that caused it has
  // returned.
  bool seen(const char* event, const char* field, const char* value) {
    return tw_test::waitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          for (const QJsonObject& e : events) {
            if (e.value("event").toString() != QLatin1String(event)) continue;
            // Takes the values from a nested "fields" object when there is one, and otherwise from
            // the event itself.
            const QJsonObject f = e.value("fields").isObject() ? e.value("fields").toObject() : e;
            if (f.value(field).toString() == QLatin1String(value)) return true;
          }
          return false;
        },
        3000);
  }
};

// What the launch hooks wrote down. It is held by shared_ptr, so the hooks inside an updater and
// the test look at the same record and neither can outlive it.
struct Started {
  int calls = 0;
  std::vector<std::string> arguments;
  std::string workingDir;
  int ended = 0;
};

// A launch that records instead of starting and ending.
void recordLaunches(AutoUpdater& u, const std::shared_ptr<Started>& s) {
  // Returning 0 counts as a start that worked, so the updater goes on to endProcess; the idle test
  // below finds both counters at 1.
  u.startInstaller = [s](int fd, const platform::LaunchRequest& r) {
    EXPECT_GE(fd, 0);
    ++s->calls;
    s->arguments = r.arguments;
    s->workingDir = r.workingDir;
    return 0;
  };
  // Stands in for the end of the process, which would take the test program with it.
  u.endProcess = [s] { ++s->ended; };
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // QCoreApplication keeps references to argc and argv, so they must live longer than the
    // application object; static storage sees to that.
    static int argc = 1;
    static char arg0[] = "tarnwick_tests";
    static char* argv[] = {arg0, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  std::unique_ptr<AutoUpdater> make(const QString& version = QStringLiteral("0.33.1"),
                                    const QString& url = QStringLiteral("http://127.0.0.1:9")) {
    // Gives the updater the fixture's clock and then the test root. The default address is this
    // machine itself, for tests that feed the bytes in by hand.
    auto u = std::make_unique<AutoUpdater>(version, url, nullptr, clock.clocks());
    u->certifiedCheck = release.testRootCheck();
    return u;
  }
  // Runs one check to its callback.
  UpdateInfo check(AutoUpdater& u, bool silent) {
    // Makes a plain call out of the asynchronous check by running events until the callback has
    // come. After 20 s without one the test fails and a default UpdateInfo is returned.
    bool called = false;
    UpdateInfo got;
    u.checkForUpdates([&](const UpdateInfo& i) { got = i, called = true; }, silent);
    EXPECT_TRUE(pumpUntil([&] { return called; }, 20000));
    return got;
  }

  std::unique_ptr<QCoreApplication> app;
  FakeClock clock;
  tw_test::UpdateRelease release;
};

}  // namespace

// The path is cut before the slashes, once, and with its exact case. So "/api/ws/" does not end in
// the path at the first step, loses its slash at the second, and keeps "/api/ws".
TEST(UpdaterApiBase, CutsTheSocketPathOnceThenTrailingSlashes) {
  struct Case {
    const char* url;
    const char* base;
  } cases[] = {
      {"https://svc.example/api/ws", "https://svc.example"},
      {"https://svc.example///", "https://svc.example"},
      {"https://svc.example/api/ws/", "https://svc.example/api/ws"},
      {"https://svc.example/API/WS", "https://svc.example/API/WS"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AutoUpdater(QStringLiteral("1"), QString::fromLatin1(c.url)).apiBase(), QString::fromLatin1(c.base)) << c.url;
}

TEST_F(Updater, VersionChecksAgainstTheStandIn) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  LogCapture log;
  auto u = make(QStringLiteral("0.33.1"), QString::fromStdString(svc.url("/api/ws")));
  auto serve = [&](QJsonObject m) {
    ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "update_manifest"}, {"manifest", m}}).value("ok").toBool());
  };
  QJsonObject m = release.manifest("0.34.0", svc.url("/stand-in/updates/setup"));
  // At 0 percent no shop has a share in the release, so an offer that still gets through must have
  // passed by the rollout rule.
  m["rollout_percent"] = 0;
  serve(m);
  {
    SCOPED_TRACE("a manual check is never held back by the rollout");
    const UpdateInfo i = check(*u, false);
    EXPECT_TRUE(i.available);
    EXPECT_EQ(i.latestVersion, QStringLiteral("0.34.0"));
    EXPECT_EQ(i.sha256, release.sha256);
    EXPECT_EQ(i.keyEpoch, release.cert.keyEpoch);
    EXPECT_EQ(log.count(Logger::INFO, "[AutoUpdater] Update Available! Server Version: 0.34.0 > Current Version: 0.33.1"), 1);
  }
  {
    SCOPED_TRACE("the same offer on a scheduled check is out of this shop's share");
    const UpdateInfo i = check(*u, true);
    EXPECT_FALSE(i.available);
    EXPECT_EQ(log.count("is out, released to 0% of shops so far; this one (bucket"), 1);
  }
  {
    SCOPED_TRACE("a percent given as a string counts as absent");
    // Ignoring the string leaves the offer open to everyone. Were it read as the number 20, the
    // answer would hang on this shop's bucket.
    m["rollout_percent"] = "20";
    serve(m);
    EXPECT_TRUE(check(*u, true).available);
  }
  {
    SCOPED_TRACE("a failed request still answers, with the running version");
    // The 503 must still lead to a callback, or check() would run into its time-out; the result
    // then carries the running version and no latest one.
    ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "update_manifest"}, {"manifest", "{}"}, {"status", 503}})
                    .value("ok")
                    .toBool());
    const UpdateInfo i = check(*u, false);
    EXPECT_FALSE(i.available);
    EXPECT_EQ(i.currentVersion, QStringLiteral("0.33.1"));
    EXPECT_TRUE(i.latestVersion.isEmpty());
    EXPECT_EQ(log.countPrefix(Logger::ERROR, "[AutoUpdater] Network error checking version: "), 1);
    EXPECT_FALSE(u->apiReachable);
  }
}

TEST_F(Updater, DownloadsFromTheStandInReportProgressAndRefuseACutShortAnswer) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  // The cut answer stops after 50000 bytes of the installer, so it must fail as a transport error
  // before its content matters.
  struct Case {
    const char* name;
    int cutAt;  // -1: whole
    bool held;
  } cases[] = {{"whole", -1, true}, {"cut short", 50000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QJsonObject cmd{{"cmd", "update_installer"},
                    {"name", "setup"},
                    {"b64", QString::fromLatin1(release.installer.toBase64())}};
    if (c.cutAt >= 0) cmd["cut_at"] = c.cutAt;
    ASSERT_TRUE(svc.command(cmd).value("ok").toBool());
    auto u = make();
    // One queued job keeps the shop busy, so a verified installer stays in heldInstaller, where
    // the test can compare it, and is not launched.
    u->workProvider = [] {
      NodeWorkSnapshot w;
      w.queued = 1;
      return w;
    };
    qint64 lastReceived = 0, lastTotal = 0;
    bool finished = false, ok = false;
    QString sentence;
    u->downloadAndInstallUpdate(QString::fromStdString(svc.url("/stand-in/updates/setup")), release.info(),
                                [&](qint64 r, qint64 t) { lastReceived = r, lastTotal = t; },
                                [&](bool good, const QString&, const QString& m) { finished = true, ok = good, sentence = m; });
    ASSERT_TRUE(pumpUntil([&] { return finished; }, 20000));
    EXPECT_EQ(ok, c.held) << sentence.toStdString();
    EXPECT_EQ(u->heldInstaller == release.installer, c.held);
    // The total is the announced length, so it is the full size in both cases, even when fewer
    // bytes arrive.
    EXPECT_EQ(lastTotal, release.installer.size());
    if (c.held) {
      EXPECT_EQ(lastReceived, release.installer.size());
    } else {
      EXPECT_TRUE(sentence.startsWith(QStringLiteral("Download failed: "))) << sentence.toStdString();
    }
  }
}

// The ledger is in the settings and not in the updater, so storing one and making a new updater
// plays a node that has restarted.
TEST_F(Updater, TheLedgerBoundsInstallAttempts) {
  const qint64 now = clock.wall;
  // The minimum gap is 600000 ms and its end is open to a new install: 599999 is refused, 600000
  // allowed. Both refused rows log 599s, because the milliseconds are cut down to whole seconds.
  struct Gap {
    qint64 agoMs;
    bool allowed;
  } gaps[] = {{599000, false}, {599999, false}, {600000, true}, {3600000, true}};
  for (const Gap& g : gaps) {
    storeLedger(QString(), QStringLiteral("0.34.0"), now - g.agoMs, 0);
    LogCapture log;
    auto u = make();
    EXPECT_EQ(u->mayInstall(QStringLiteral("0.34.0")), g.allowed) << g.agoMs;
    if (!g.allowed) {
      EXPECT_EQ(log.count("an install was attempted 599s ago; waiting before trying again (minimum gap 600s)"), 1);
    }
  }
  // A zero time removes the key, so there is nothing to measure the gap from.
  storeLedger(QString(), QStringLiteral("0.34.0"), 0, 0);
  EXPECT_TRUE(make()->mayInstall(QStringLiteral("0.34.0"))) << "without a time the gap never blocks";

  {
    SCOPED_TRACE("the installer did its work: landed, cleared");
    // The running version equals the recorded target, which means the update landed. The versions
    // and the count are cleared, while the time stays.
    storeLedger(QStringLiteral("0.23.0"), QStringLiteral("0.24.0"), now - 3600000, 2);
    LogCapture log;
    auto u = make(QStringLiteral("0.24.0"));
    EXPECT_TRUE(u->mayInstall(QStringLiteral("0.25.0")));
    EXPECT_EQ(log.countExact(Logger::INFO, "[AutoUpdater] previous update landed: 0.23.0 -> 0.24.0"), 1);
    const InstallAttempt a = u->loadLastAttempt();
    EXPECT_TRUE(a.attemptFrom.isEmpty());
    EXPECT_TRUE(a.attemptTo.isEmpty());
    EXPECT_EQ(a.failedInstalls, 0);
    EXPECT_EQ(a.attemptAtMs, now - 3600000) << "the gap still counts from the last launch";
  }
  {
    SCOPED_TRACE("still on the old build: counted once per run; the third refuses that version only");
    // The running version is still the one the attempt started from, so this launch counts as
    // failed: the stored 2 becomes 3 and reaches the limit.
    storeLedger(QStringLiteral("0.23.0"), QStringLiteral("0.24.0"), now - 3600000, 2);
    LogCapture log;
    auto u = make(QStringLiteral("0.23.0"));
    EXPECT_FALSE(u->mayInstall(QStringLiteral("0.24.0")));
    EXPECT_EQ(log.count(Logger::WARN, "Failed installs in a row: 3 of 3."), 1);
    EXPECT_EQ(log.count(Logger::ERROR, "[AutoUpdater] REFUSING to install 0.24.0 again. It has been installed 3 times"), 1);
    // The count belongs to 0.24.0, and the last launch was an hour ago, so neither rule holds back
    // 0.24.1.
    EXPECT_TRUE(u->mayInstall(QStringLiteral("0.24.1")));
    // Stored again under the same updater: an attempt is judged once per run, so the second
    // question leaves the count at 3 and does not make it 4.
    storeLedger(QStringLiteral("0.23.0"), QStringLiteral("0.24.0"), now - 3600000, 3);
    EXPECT_FALSE(u->mayInstall(QStringLiteral("0.24.0")));
    EXPECT_EQ(u->loadLastAttempt().failedInstalls, 3) << "judged again in the same run";
  }
  {
    SCOPED_TRACE("a recorded launch");
    auto u = make(QStringLiteral("0.23.0"));
    // Moves the clock, so that the time recorded below can be told apart from the one stored
    // earlier.
    clock.wall += 5000;
    u->recordAttempt(QStringLiteral("0.24.1"));
    const InstallAttempt a = u->loadLastAttempt();
    EXPECT_EQ(a.attemptFrom, QStringLiteral("0.23.0"));
    EXPECT_EQ(a.attemptTo, QStringLiteral("0.24.1"));
    EXPECT_EQ(a.attemptAtMs, clock.wall);
    EXPECT_EQ(a.failedInstalls, 3) << "a launch does not touch the count";
  }
}

// A failing row is built to get through the checks before the one it is aimed at, so its sentence
// names the check that stopped it. The order runs from transport over the form of the package and
// its digest to the signature.
TEST_F(Updater, ADownloadPassesFiveChecksInOrder) {
  Telemetry telemetry;
  const QByteArray good = release.installer;
  // Replaces as many bytes as the head has, so the result keeps exactly the size asked for.
  auto padded = [](const char* head, int size) {
    QByteArray b(size, '.');
    b.replace(0, int(qstrlen(head)), head);
    return b;
  };
  // Worked out here from the same bytes, so the mismatch sentence can be compared with both
  // digests in it.
  const QString digestOf100k = QString::fromLatin1(
      QCryptographicHash::hash(padded("#!", 100000), QCryptographicHash::Sha256).toHex());
  struct Case {
    const char* name;
    QByteArray bytes;
    bool ok;
    QString sha256;
    QString signature;
    // True runs UpdateSignature::verifyUpdate in place of the fixture's test root, to show that a
    // release certified by the test root is refused there.
    bool defaultCheck;
    std::string sentence;  // a part of the failure sentence; empty: accepted
    const char* reason;
    // Whether the row gets as far as the signature check; rows that fail earlier must not call it.
    bool checkRuns;
  };
  const std::string notPackage = "Downloaded update payload is not a valid executable package (Received ";
  // The sizes sit on the limit: 99999 bytes are too few, 100000 are enough and fail later on the
  // digest. The row with the "MZ" head is well above the limit, so its first bytes are what
  // refuses it.
  const std::vector<Case> cases = {
      {"transport", QByteArray(), false, release.sha256, release.digestSig, false, "Download failed: cut short",
       "download_failed", false},
      {"99 999 bytes", padded("#!", 99999), true, release.sha256, release.digestSig, false, notPackage + "99999 bytes).",
       "download_failed", false},
      {"a Windows program", padded("MZ", 200000), true, release.sha256, release.digestSig, false,
       notPackage + "200000 bytes).", "download_failed", false},
      {"100 000 bytes reach the digest", padded("#!", 100000), true, release.sha256, release.digestSig, false,
       "SHA-256 checksum mismatch! Expected: " + release.sha256.toStdString() + ", Got: " + digestOf100k.toStdString(),
       "download_failed", false},
      {"no digest published, good signature", good, true, QString(), release.digestSig, false,
       "Update refused: the server did not publish a SHA-256 for this installer.", "download_failed", false},
      {"signed over the full bytes", good, true, release.sha256, release.fullBytesSig, false,
       std::string("Update refused: ") + UpdateSignature::describe(UpdateSignature::Verdict::BadSignature),
       "signature_invalid", true},
      {"the build's own root", good, true, release.sha256, release.digestSig, true,
       std::string("Update refused: the release-key certificate is not signed by our root key. Root key ") +
           std::string(UpdateSignature::rootPublicKeyHex()).substr(0, 16) + "\xE2\x80\xA6",
       "signature_invalid", true},
      {"upper-case published digest", good, true, release.sha256.toUpper(), release.digestSig, false, "", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto u = make();
    u->workProvider = [] {
      NodeWorkSnapshot w;
      // A busy shop keeps an accepted installer held, so its size can be looked at after the call.
      w.printing = true;
      return w;
    };
    int checks = 0;
    if (!c.defaultCheck) {
      // Copied out before the member is replaced, so that the wrapper counts the call and passes
      // it on instead of calling itself.
      AutoUpdater::CertifiedCheck inner = u->certifiedCheck;
      u->certifiedCheck = [&checks, inner](auto&&... a) { return ++checks, inner(a...); };
    } else {
      u->certifiedCheck = [&checks](auto&&... a) { return ++checks, UpdateSignature::verifyUpdate(a...); };
    }
    UpdateInfo info = release.info();
    info.sha256 = c.sha256;
    info.signature = c.signature;
    std::vector<std::pair<bool, QString>> done;
    // A download that goes nowhere fills the pending values; its own answer
    // (a refused connection) is not waited for.
    u->downloadAndInstallUpdate(QStringLiteral("http://127.0.0.1:9/x"), info, nullptr,
                                [&done](bool ok, const QString& empty, const QString& m) {
                                  EXPECT_TRUE(empty.isEmpty());
                                  done.emplace_back(ok, m);
                                });
    // Hands the bytes to the checks directly, without a network. The answer comes within this
    // call, which is why done is looked at straight away.
    u->processDownloadedPayload(c.bytes, c.ok, c.ok ? QString() : QStringLiteral("cut short"));
    // Exactly one answer is allowed: a second would mean that a refused payload went on to a later
    // check.
    ASSERT_EQ(done.size(), 1u);
    if (c.sentence.empty()) {
      EXPECT_TRUE(done[0].first) << done[0].second.toStdString();
      EXPECT_EQ(u->heldInstaller.size(), good.size());
      EXPECT_EQ(log.count("[AutoUpdater] installer authenticated: release key certified by our root, epoch 7"), 1);
    } else {
      EXPECT_FALSE(done[0].first);
      // Compares the beginning alone, since a sentence may go on after the part given in the
      // table.
      EXPECT_EQ(done[0].second.toStdString().rfind(c.sentence, 0), 0u) << done[0].second.toStdString();
      EXPECT_EQ(log.count(Logger::ERROR, "[AutoUpdater] " + c.sentence), 1);
      EXPECT_TRUE(u->heldInstaller.isEmpty());
      EXPECT_TRUE(telemetry.seen("update_failed", "reason", c.reason));
    }
    // A row stopped by its transport, form or digest must leave the counter at 0.
    EXPECT_EQ(checks > 0, c.checkRuns) << "the signature check ran out of order";
  }
}

namespace {

// An updater holding the committed installer, verified, with the shop's
// work as given and launches recorded.
std::unique_ptr<AutoUpdater> holding(std::function<std::unique_ptr<AutoUpdater>()> make, const tw_test::UpdateRelease& release,
                                      std::shared_ptr<NodeWorkSnapshot> work, const std::shared_ptr<Started>& started) {
  auto u = make();
  // The ledger outlasts the updater, and the test's clock stands still. An attempt recorded by an
  // earlier case would be 0 s old and the minimum gap would refuse this one.
  u->clearAttempt();
  // Reads the shared snapshot anew at every look, so a caller that keeps the pointer can change
  // the shop's work later.
  u->workProvider = [work] { return *work; };
  // The hooks go in before the payload is processed, because an idle shop launches within that
  // call.
  recordLaunches(*u, started);
  u->downloadAndInstallUpdate(QStringLiteral("http://127.0.0.1:9/x"), release.info(QStringLiteral("0.34.0")), nullptr,
                              nullptr);
  u->processDownloadedPayload(release.installer, true, QString());
  return u;
}

}  // namespace

TEST_F(Updater, AHeldInstallerWaitsForAnIdleShop) {
  // Both kinds of ending come after the same wait: a shop held up by a pending refund alone
  // installs at the last look, while printing or a paid job makes the updater drop the attempt.
  struct Case {
    const char* name;
    NodeWorkSnapshot work;
    bool installsAfterTheLastLook;
    const char* blocker;
  };
  NodeWorkSnapshot printing, refund, claim;
  printing.printing = true;
  refund.refundsPending = 1;
  claim.heldForPayment = 1;
  const Case cases[] = {{"printing", printing, false, "printing"},
                        {"a refund only", refund, true, "refund_pending"},
                        {"one paid job with an unanswered claim", claim, false, "held_for_payment"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto work = std::make_shared<NodeWorkSnapshot>(c.work);
    auto started = std::make_shared<Started>();
    auto u = holding([this] { return make(); }, release, work, started);
    ASSERT_FALSE(u->heldInstaller.isEmpty());
    // Processing the payload has already taken the first look, so the count starts at 1.
    EXPECT_EQ(u->idleTries, 1);
    std::vector<std::pair<bool, QString>> second;
    // A second download is turned down within the call while one is held, so the installer that
    // was verified cannot be replaced during the wait.
    u->downloadAndInstallUpdate(QStringLiteral("http://127.0.0.1:9/y"), release.info(), nullptr,
                                [&](bool ok, const QString&, const QString& m) { second.emplace_back(ok, m); });
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].first);
    EXPECT_EQ(second[0].second, QStringLiteral("an update is already waiting for the outlet to be idle"));
    // These 89 calls and the first look make 90. At 2 min apart the 90th falls at 178 min, still
    // inside the 3 h, so nothing may have started; the 91st falls at 180 min.
    for (int look = 1; look < 90; ++look) u->launchWhenIdle();
    EXPECT_EQ(started->calls, 0);
    // Logged once for the whole wait and not at each of the 90 looks.
    EXPECT_EQ(log.count(std::string("[AutoUpdater] 0.34.0 is ready, holding it until the shop is idle (") + c.blocker +
                        "); looking again every 2 min"),
              1);
    u->launchWhenIdle();  // the 91st look
    if (c.installsAfterTheLastLook) {
      EXPECT_EQ(started->calls, 1);
      EXPECT_EQ(started->ended, 1);
      EXPECT_EQ(started->arguments, std::vector<std::string>{"/S"});
      EXPECT_EQ(started->workingDir, platform::privateTempDir());
      // A launch is entered in the ledger, so that the next run can judge whether it landed.
      EXPECT_EQ(u->loadLastAttempt().attemptTo, QStringLiteral("0.34.0"));
      EXPECT_EQ(log.count("[AutoUpdater] installer launched for 0.34.0; this node is restarting into it now"), 1);
    } else {
      EXPECT_EQ(started->calls, 0);
      EXPECT_EQ(log.count(Logger::WARN, std::string("[AutoUpdater] the shop was never idle for 3 h (") + c.blocker +
                                            "); dropping this attempt at 0.34.0"),
                1);
      // A dropped attempt was no launch, so it leaves no entry and counts towards neither the gap
      // nor the failures.
      EXPECT_TRUE(u->loadLastAttempt().attemptTo.isEmpty());
    }
    // Released on both roads, so a later download is not told that one is already waiting.
    EXPECT_TRUE(u->heldInstaller.isEmpty());
  }
}

TEST_F(Updater, WhatStartsIsWhatWasVerified) {
  Telemetry telemetry;
  const std::string dir = platform::privateTempDir();
  ASSERT_FALSE(dir.empty());
  {
    SCOPED_TRACE("leftovers swept; written only for this account; started from the descriptor");
    // 3 << 20 is 3145728 bytes, the 3 MB in the log line; the second leftover adds a single byte.
    // The file named other_file lacks the installer's prefix and must survive the sweep.
    ASSERT_TRUE(tw_test::writeFile(dir + "/tarnwick_setup_update_0.30.0_1", std::string(3 << 20, 'a')));
    ASSERT_TRUE(tw_test::writeFile(dir + "/tarnwick_setup_update_0.31.0_2", "b"));
    ASSERT_TRUE(tw_test::writeFile(dir + "/other_file", "kept"));
    LogCapture log;
    auto started = std::make_shared<Started>();
    std::string path;
    auto u = make();
    recordLaunches(*u, started);
    // The hook gets the path after the file is written and before it is started; the second block
    // uses that moment to change the bytes.
    u->installerWritten = [&path](const std::string& p) { path = p; };
    // The version comes from the manifest and becomes part of a file name. Its slashes turn into
    // underscores, so "0.34.0/../../x" gives "0.34.0_.._.._x" and the file stays in the private
    // folder.
    u->downloadAndInstallUpdate(QStringLiteral("http://127.0.0.1:9/x"), release.info(QStringLiteral("0.34.0/../../x")),
                                nullptr, nullptr);
    // No workProvider is set, which counts as an idle shop here, so the launch happens inside this
    // call.
    u->processDownloadedPayload(release.installer, true, QString());
    EXPECT_EQ(started->calls, 1);
    EXPECT_EQ(log.count("[AutoUpdater] cleared 2 leftover installer(s) from the private temp folder, freeing 3 MB"), 1);
    EXPECT_TRUE(tw_test::fileExists(dir + "/other_file"));
    EXPECT_EQ(path.rfind(dir + "/tarnwick_setup_update_0.34.0_.._.._x_", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves the permission bits: the owner may read, write and run the file, and no
    // other account may.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(tw_test::readFile(path), release.installer.toStdString());
  }
  {
    SCOPED_TRACE("bytes changed behind the descriptor: nothing starts");
    LogCapture log;
    auto started = std::make_shared<Started>();
    auto u = make();
    // The block above recorded a launch at this same clock time; without clearing it the minimum
    // gap would stop the install before the file is written.
    u->clearAttempt();
    recordLaunches(*u, started);
    u->installerWritten = [](const std::string& p) {
      const int fd = ::open(p.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      // Overwrites the first 17 bytes in place, so the file keeps its length and its "#!" head. A
      // look at size or form would not notice; the content has to be compared again.
      ASSERT_EQ(::pwrite(fd, "#!/bin/sh\nexit 7\n", 17, 0), 17);
      ::close(fd);
    };
    u->downloadAndInstallUpdate(QStringLiteral("http://127.0.0.1:9/x"), release.info(), nullptr, nullptr);
    u->processDownloadedPayload(release.installer, true, QString());
    EXPECT_EQ(started->calls, 0);
    EXPECT_EQ(started->ended, 0);
    EXPECT_EQ(log.count(Logger::ERROR, "changed after it was verified; it was not started"), 1);
    EXPECT_TRUE(telemetry.seen("update_failed", "reason", "install_failed"));
    EXPECT_TRUE(u->loadLastAttempt().attemptTo.isEmpty()) << "nothing launched, nothing recorded";
  }
}

namespace {

// Must be called before the updater is made: the health timer exists after construction if the
// version is on probation, and is null otherwise, as the last test shows.
void putOnProbation(const QString& version) {
  UpdateHealthState st;
  st.probVersion = version;
  st.probFrom = QStringLiteral("0.33.0");
  st.probRunOpen = true;
  UpdateHealth::save(st);
}

}  // namespace

// Signalling is never reported in this test, so the build cannot become healthy; once it has
// earned 30 min of active and reachable time, a rollback falls due.
TEST_F(Updater, ProbationEarnsTimeOnlyWhileActiveAndReachable) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  putOnProbation(QStringLiteral("0.33.1"));
  LogCapture log;
  auto u = make(QStringLiteral("0.33.1"), QString::fromStdString(svc.baseUrl()));
  ASSERT_NE(u->healthTimer, nullptr);
  // Shared with the provider, so that changing the flag later changes what the next look sees.
  auto busy = std::make_shared<bool>(true);
  u->workProvider = [busy] {
    NodeWorkSnapshot w;
    w.printing = *busy;
    return w;
  };
  auto started = std::make_shared<Started>();
  recordLaunches(*u, started);
  // One look, then a minute on both clocks. The probe's answer is waited for before time moves, so
  // it counts from the next look on.
  auto tick = [&] {
    u->checkHealth();
    ASSERT_TRUE(pumpUntil([&] { return !u->probeInFlight; }, 20000));
    clock.mono += 60000;
    clock.wall += 60000;
  };
  {
    SCOPED_TRACE("inactive: nothing earned, nothing probed");
    // No nodeActiveProvider is set yet, which counts as inactive.
    tick();
    EXPECT_EQ(u->probationCreditMs, 0);
    EXPECT_EQ(log.countExact(Logger::INFO, "[Rollback] probation paused: node inactive (0 of 30 min used)"), 1);
    // Still at its starting value of -1, which shows that an inactive node does not probe.
    EXPECT_EQ(u->lastProbeMs, -1);
  }
  u->nodeActiveProvider = [] { return true; };
  tick();  // probes; not reachable yet at this look
  tick();  // reachable now, but the look before was not eligible
  // Time is earned between two eligible looks in a row, so the first of them has no earlier one to
  // count from.
  EXPECT_EQ(u->probationCreditMs, 0) << "the first eligible look earns nothing";
  EXPECT_EQ(log.countExact(Logger::INFO, "[Rollback] probation running: node active, API reachable (0 of 30 min used)"), 1);
  // At 60000 ms a tick, 1800000 ms need 30 ticks; the bound of 45 ends the loop if credit stops
  // growing.
  for (int i = 0; i < 45 && u->probationCreditMs < 1800000; ++i) tick();
  EXPECT_GE(u->probationCreditMs, 1800000);
  // The shop is still printing, so the rollback waits through these looks and is logged once.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(log.countExact(Logger::WARN, "[Rollback] rollback due, waiting for the shop to be idle (printing)"), 1);
  EXPECT_TRUE(UpdateHealth::onProbation(QStringLiteral("0.33.1")));
  *busy = false;
  tick();
  // No previous build beside the test program: probation ends, the node stays.
  EXPECT_FALSE(UpdateHealth::onProbation(QStringLiteral("0.33.1")));
  // The process is not ended when there is nothing to go back to, and the timer stops because
  // probation is over.
  EXPECT_EQ(started->ended, 0);
  EXPECT_FALSE(u->healthTimer->isActive());
  EXPECT_GE(svc.command(QJsonObject{{"cmd", "update_counts"}}).value("version").toInt(), 2) << "probes were made";
}

TEST_F(Updater, SignallingAndTenMinutesUpMakeTheBuildHealthy) {
  Telemetry telemetry;
  putOnProbation(QStringLiteral("0.33.1"));
  LogCapture log;
  auto u = make();
  // The updater takes its start from the wall clock when it is made, so moving that clock plays
  // the time the build has been up: 2 min here, then 9, then 10.
  clock.wall += 2 * 60000;
  u->noteSignallingConnected();
  EXPECT_TRUE(u->signallingConnected);
  // A signalling connection is not enough by itself; the build must also have been up for ten
  // minutes.
  EXPECT_TRUE(UpdateHealth::onProbation(QStringLiteral("0.33.1")));
  clock.wall += 7 * 60000;
  u->checkHealth();
  EXPECT_TRUE(UpdateHealth::onProbation(QStringLiteral("0.33.1"))) << "9 min up";
  // The tenth minute: both conditions hold, so this look ends probation, stops the timer and
  // reports the update as applied.
  clock.wall += 60000;
  u->checkHealth();
  EXPECT_FALSE(UpdateHealth::onProbation(QStringLiteral("0.33.1")));
  EXPECT_FALSE(u->healthTimer->isActive());
  EXPECT_TRUE(telemetry.seen("update_applied", "outcome", "ok"));
  u->noteSignallingConnected();  // later reports change nothing
  EXPECT_EQ(log.count("[Rollback] 0.33.1 is healthy"), 1);
}

// Off probation there is no timer, so noteSignallingConnected() and checkHealth() must cope with a
// null healthTimer; the connection is noted all the same.
TEST_F(Updater, NoProbationNoTick) {
  auto u = make();
  EXPECT_EQ(u->healthTimer, nullptr);
  u->noteSignallingConnected();
  u->checkHealth();
  EXPECT_TRUE(u->signallingConnected);
}
