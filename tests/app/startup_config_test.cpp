/*
 * Follows the command line from raw words to what the node acts on. In the in-process tests
 * parse() builds a StartupOptions, which settlePublicUrl(), buildNodeConfig() or
 * applyEnrolShopcode() then takes, and the result is read from the returned fields, standard
 * output, captured log lines and stored settings. The other tests run the real node as a child
 * process and judge it by its log, its output, its exit status and the files it leaves. Both kinds
 * share tarnwick/Node.conf under the configuration folder, so the tests seed or reset the keys
 * they depend on before the code under test reads them.
 */
#include <gtest/gtest.h>

#include <QSettings>

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "app/startup_config.h"
#include "foundation/logger.h"
#include "identity/secure_store.h"
#include "platform/shell_folders.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Builds an argv as main() would get it. args is taken by value, so the pointers refer to this
// call's own strings and end with it: the returned options must not keep them.
StartupOptions parse(std::vector<std::string> args) {
  // Index 0 is the program name, so a test's words start at index 1.
  args.insert(args.begin(), "tarnwick_node");
  std::vector<char*> argv;
  // &a[0] is valid for an empty string too and points at its terminator; the option table relies
  // on this when it passes "" as a value.
  for (auto& a : args) argv.push_back(&a[0]);
  // The closing null is not counted in argc: {"--ui-port", "x"} gives argc 3 and four pointers.
  argv.push_back(nullptr);
  return parseStartupOptions(static_cast<int>(args.size()), argv.data());
}

// Runs fn with standard output sent to a file, and returns what it printed.
template <typename Fn>
std::string captureStdout(Fn fn) {
  // One fixed path, truncated at each call, so a capture must not run inside another.
  std::string path = tw_test::testRoot() + "/stdout.capture";
  // Text still buffered from before the call must go to the real output; without this flush it
  // would end up in the capture.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptor 1 now refers to the file and keeps it open, which is why fd can be closed at once.
  dup2(fd, 1);
  close(fd);
  fn();
  // Flushed again before descriptor 1 is put back, or what fn printed could stay in the buffer and
  // appear on the real output instead of in the file.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return tw_test::readFile(path);
}

// One shared object, synced at each access: sync() writes pending changes and reloads what other
// QSettings objects or processes wrote. A test therefore sees what the code under test stored, and
// its own setValue() needs a later sync() to be sure to be on disk.
QSettings& settings() {
  static QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
  s.sync();
  return s;
}

// Compared with the whole captured output, final newline included, so a second line or a changed
// word fails.
const std::string kPlainHttpLine =
    "[Config] plain-http signalling without --host: the QR points at 127.0.0.1, which a phone cannot reach. Pass "
    "--host <lan-ip>.\n";

}  // namespace

// Each row is parsed from scratch and judged by its own predicate, which looks only at the fields
// that row is about. Failures are expectations, not assertions, so one bad row does not hide the
// rest; what names it.
TEST(StartupConfig, OptionTable) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const StartupOptions&)> holds;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{}, [](const StartupOptions& o) {
         // The default signalling URL has to be https: from a plain http one no public URL is
         // derived, and a start without options would fall back to loopback.
         return o.uiPort == 8790 && o.frontendPort == 5173 && !o.remoteLog && o.host.isEmpty() &&
                o.signalingUrl == QLatin1String(TW_DEFAULT_SIGNALING_URL) &&
                o.apiUrl == QLatin1String(TW_DEFAULT_API_URL) && o.signalingUrl.endsWith(QLatin1String("/api/ws")) &&
                o.signalingUrl.startsWith(QLatin1String("https://")) && o.apiUrl.startsWith(QLatin1String("https://"));
       }, "defaults"},
      {{"--host", "--remote-log"}, [](const StartupOptions& o) { return o.host == "--remote-log" && !o.remoteLog; },
       "a value is the next argument whatever it looks like"},
      {{"--remote-log", "--no-remote-log"}, [](const StartupOptions& o) { return !o.remoteLog; }, "on then off"},
      {{"--no-remote-log", "--remote-log"}, [](const StartupOptions& o) { return o.remoteLog; }, "off then on"},
      {{"--ui-port", "x"}, [](const StartupOptions& o) { return o.uiPort == 0; }, "no digits gives 0"},
      {{"--frontend-port", "3000abc", "--ui-port", "-5"},
       [](const StartupOptions& o) { return o.frontendPort == 3000 && o.uiPort == -5; }, "leading digits, no range check"},
      {{"--enrol-code"}, [](const StartupOptions& o) { return o.enrolCode.isEmpty(); }, "a last option is ignored"},
      {{"--enroll-code", "E-1", "--enrol-code", "E-2"}, [](const StartupOptions& o) { return o.enrolCode == "E-2"; },
       "both spellings, the later wins"},
      {{"--local-ip", "10.0.0.5", "--host", "10.0.0.6"}, [](const StartupOptions& o) { return o.host == "10.0.0.6"; },
       "host and local-ip fill the same value"},
      {{"--setup-email", "a@b.c", "--setup-phone", "+4412", "--setup-code", "123456", "--takeover-shopcode", "ab12"},
       [](const StartupOptions& o) {
         return o.setupLogin == "+4412" && o.setupCode == "123456" && o.takeoverShopcode == "ab12";
       }, "setup login is one value"},
      {{"--printer-secret", "--ui-port", "--ui-port", "9"},
       [](const StartupOptions& o) { return o.printerSecretGiven && o.uiPort == 9; }, "printer secret skips its value"},
      {{"--printer-secret"}, [](const StartupOptions& o) { return !o.printerSecretGiven; }, "a last printer secret"},
      {{"--shopcode", "sh1"}, [](const StartupOptions& o) { return o.shopcodeGiven && o.shopcode == "sh1"; }, "shopcode"},
      {{"--shopcode"}, [](const StartupOptions& o) { return !o.shopcodeGiven; }, "shopcode without value"},
      {{"--signaling-url", "ws://127.0.0.1:9/api/ws", "--api-url", "", "--public-url", "http://p", "--bogus",
        "--offline"},
       [](const StartupOptions& o) {
         // An empty argument counts as a value: apiUrl ends up empty and does not keep its
         // default.
         return o.signalingUrl == "ws://127.0.0.1:9/api/ws" && o.apiUrl.isEmpty() && o.publicUrl == "http://p";
       }, "URLs as given, unknown words ignored"},
      {{"--enrol-shopcode", "A1", "--shopcode", "B2"},
       [](const StartupOptions& o) { return o.enrolShopcode == "A1" && o.shopcode == "B2"; }, "both outlet codes"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.holds(parse(c.args))) << c.what;
  }
}

TEST(StartupConfig, DerivePublicBaseUrl) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"wss://signal.example.net/api/ws", "https://signal.example.net"},
      {"https://h.example:8443/api/ws?x=1", "https://h.example:8443"},
      {"wss://user@h", "https://user@h"},
      {"wss://h", "https://h"},
      {"WSS://h", "https://h"},
      {"HTTPS://H.example/x", "https://H.example"},
      {"Wss://h/", "https://h"},
      {"http://h/api/ws", ""},
      {"ws://h/api/ws", ""},
      {"h/api/ws", ""},
      {"wss:///api/ws", ""},
      {"https://", ""},
      {"", ""},
      {"://h", ""},
      {"wsss://h", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(derivePublicBaseUrl(c.first), c.second) << c.first.toStdString();
}

TEST(StartupConfig, PlainHttpSignallingFallsBackToLoopbackWithLine) {
  StartupOptions o = parse({"--signaling-url", "ws://192.0.2.1:8080/api/ws"});
  std::string out = captureStdout([&] { settlePublicUrl(o); });
  EXPECT_EQ(out, kPlainHttpLine);
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_TRUE(o.publicUrl.isEmpty());

  // An explicit public URL or host never triggers it.
  StartupOptions p = parse({"--signaling-url", "http://h/api/ws", "--public-url", "http://10.1.1.1:8790"});
  out = captureStdout([&] { settlePublicUrl(p); });
  EXPECT_EQ(out, "");
  // The fallback is skipped as a whole: host is not set to loopback behind an explicit public URL.
  EXPECT_TRUE(p.host.isEmpty());
  EXPECT_EQ(p.publicUrl, "http://10.1.1.1:8790");

  StartupOptions h = parse({"--signaling-url", "http://h/api/ws", "--host", "10.2.2.2"});
  out = captureStdout([&] { settlePublicUrl(h); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(h.host, "10.2.2.2");

  // A secure signalling URL needs no host: the public URL comes from it, without the path, and
  // nothing is printed.
  StartupOptions w = parse({"--signaling-url", "wss://s.example/api/ws"});
  out = captureStdout([&] { settlePublicUrl(w); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(w.publicUrl, "https://s.example");
  EXPECT_TRUE(w.host.isEmpty());
}

TEST(StartupConfig, NodeConfigFillAndRetiredSecret) {
  // The blanks and the newline are there on purpose: stored codes are expected back trimmed.
  settings().setValue("shopcode", "  shop-7 \n");
  settings().setValue("enrolCode", " stored-code ");
  // Both forms of the retired secret are seeded, the plain one and the sealed one, since both keys
  // have to go.
  settings().setValue("printerSecret", "old-plain-secret");
  settings().setValue("printerSecret_dpapi", "c2VhbGVk");
  settings().sync();

  // Created before parse() so that it catches the messages of the whole sequence, whichever step
  // logs them.
  tw_test::LogCapture log;
  StartupOptions o = parse({"--printer-secret", "s3cr3t", "--ui-port", "9100", "--host", "10.0.0.9",
                            "--signaling-url", "wss://s.example/api/ws", "--api-url", "https://a.example"});
  // Has to run before buildNodeConfig(): it fills o.publicUrl, and the configuration is expected
  // to carry that derived value.
  settlePublicUrl(o);
  NodeConfig c = buildNodeConfig(o);
  EXPECT_EQ(c.shopcode, "shop-7");
  EXPECT_EQ(c.signalingUrl, "wss://s.example/api/ws");
  EXPECT_EQ(c.host, "10.0.0.9");
  EXPECT_EQ(c.uiPort, 9100);
  EXPECT_EQ(c.frontendPort, 5173);
  EXPECT_EQ(c.enrolCode, "stored-code");
  EXPECT_EQ(c.apiUrl, "https://a.example");
  EXPECT_EQ(c.publicUrl, "https://s.example");

  // The warning must appear exactly once and must not contain the secret that was passed.
  EXPECT_EQ(log.countExact(Logger::WARN,
                      "[Config] --printer-secret is no longer used and was ignored. This printer signs in with its own "
                      "device credentials; if it is not set up, open Set Up Printer and sign in, or start it once with "
                      "--enrol-code <code>."),
            1);
  EXPECT_EQ(log.countExact(Logger::INFO,
                      "[Device] erased a stored shop printer secret: it is retired and no longer used for anything. "
                      "This printer signs in with its own device credentials."),
            1);
  settings().sync();
  EXPECT_FALSE(settings().contains("printerSecret"));
  EXPECT_FALSE(settings().contains("printerSecret_dpapi"));
  // Reads the raw file, because contains() only knows the two keys asked for: this also finds
  // either secret stored under another name.
  std::string file = tw_test::readFile(platform::configDir() + "/tarnwick/Node.conf");
  EXPECT_EQ(file.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(file.find("old-plain-secret"), std::string::npos);

  // Nothing to retire the second time; the command-line code wins over the stored one.
  tw_test::LogCapture again;
  NodeConfig d = buildNodeConfig(parse({"--enrol-code", " cli-code"}));
  // The command-line code keeps its leading blank, unlike the stored code, which was trimmed
  // above.
  EXPECT_EQ(d.enrolCode, " cli-code");
  // Counts messages of every kind, so a repeated erase notice would fail here.
  EXPECT_EQ(again.size(), 0);
  // A sealed copy alone is found too.
  settings().setValue("printerSecret_dpapi", "c2VhbGVk");
  settings().sync();
  buildNodeConfig(parse({}));
  settings().sync();
  EXPECT_FALSE(settings().contains("printerSecret_dpapi"));
}

// The outlet comes from --enrol-shopcode, or from --shopcode when an enrolment code goes with it.
// It is stored unless the node already serves a different outlet, in which case the stored value
// stays and a warning is logged.
TEST(StartupConfig, EnrolShopcodeOutlet) {
  const std::string movedWarn =
      "[Config] this printer is already signed in as 'B'; ignoring --enrol-code for a different shop. Sign out first "
      "if you mean to move it.";
  const std::string shopcodeWarn =
      "[Config] --shopcode is only used with --enrol-code; this node gets its shop code when it is signed in";
  struct Case {
    std::vector<std::string> args;
    // Only 1 counts as serving in these rows: with 2 and served "B", outlet "A" is still stored.
    int activation;
    QString served;
    QString expectStored;  // what "enrolShopcode" holds afterwards ("old" = untouched)
    std::string warn;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{"--enrol-shopcode", "A", "--enrol-code", "c1"}, 1, "B", "old", movedWarn, "serving another outlet"},
      {{"--enrol-shopcode", "A", "--enrol-code", "c1"}, 1, "A", "A", "", "serving the same outlet"},
      {{"--enrol-shopcode", "A"}, 0, "", "A", "", "enrol-shopcode alone applies"},
      {{"--shopcode", "S", "--enrol-code", "c1"}, 0, "", "S", "", "shopcode with a code"},
      {{"--shopcode", "S", "--enrol-shopcode", "A", "--enrol-code", "c"}, 0, "", "A", "", "enrol-shopcode wins"},
      {{"--shopcode", "S"}, 0, "", "old", shopcodeWarn, "shopcode without a code"},
      {{"--shopcode", "S", "--enrol-code"}, 0, "", "old", shopcodeWarn, "a last enrol-code is no code"},
      {{"--enrol-code", "c1"}, 0, "", "old", "", "no outlet code at all"},
      {{"--enrol-shopcode", "A"}, 2, "B", "A", "", "suspended is not serving"},
  };
  for (const Case& c : cases) {
    // Set again for each row, so that "old" afterwards proves this row wrote nothing.
    settings().setValue("enrolShopcode", "old");
    settings().sync();
    tw_test::LogCapture log;
    applyEnrolShopcode(parse(c.args), c.activation, c.served);
    // A fresh reader sees what reached the disk.
    QSettings fresh(platform::configDir().c_str() + QStringLiteral("/tarnwick/Node.conf"), QSettings::IniFormat);
    EXPECT_EQ(fresh.value("enrolShopcode").toString(), c.expectStored) << c.what;
    // A row without a warning allows no log message at all, not just none of the two known ones.
    if (c.warn.empty()) EXPECT_EQ(log.size(), 0) << c.what;
    else EXPECT_EQ(log.countExact(Logger::WARN, c.warn), 1) << c.what;
  }
  // The enrolment code itself is never written.
  EXPECT_FALSE(settings().contains("enrolCode"));
}

namespace {

// Starts the node once on the settings as they are and stops it with
// SIGTERM; false when it did not come up or did not end cleanly.
bool startAndStopNode() {
  // The waits and checks below do not return early once the child exists, so it is signalled and
  // collected even when its start line never came.
  const std::string logPath = tw_test::logFilePath();
  const pid_t pid = tw_test::startNode({"--api-url", "http://127.0.0.1:1", "--signaling-url", "ws://127.0.0.1:1/api/ws"});
  EXPECT_GT(pid, 0);
  if (pid <= 0) return false;
  // The line carries this child's pid, so one left in the log by an earlier start does not match.
  const std::string started = "Process ID (PID): " + std::to_string(pid);
  const bool up = tw_test::waitFor([&] { return tw_test::readFile(logPath).find(started) != std::string::npos; }, 30000);
  int status = 0;
  // With WNOHANG, 0 means the child has not ended yet; its pid here would mean it stopped before
  // it was asked to.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the node ended (status " << status << ")";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(up) << tw_test::readFile(tw_test::testRoot() + "/node1.out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Ending with code 0 is not enough: a node that never logged its start also gives false.
  return up && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The node started on a damaged settings file: it does not abort, keeps the
// file, names both paths in one ERROR and runs as a node not yet set up.
TEST(StartupConfig, DamagedSettingsFileDoesNotStopTheNode) {
  const std::string folder = platform::configDir() + "/tarnwick";
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  // Kept in memory to compare with the file moved aside, which must hold the same bytes.
  const std::string fixture = tw_test::readFile(tw_test::dataFile("hostile/settings_bad_variant.conf"));
  ASSERT_TRUE(tw_test::writeFile(folder + "/Node.conf", fixture));
  const std::string logPath = tw_test::logFilePath();
  ASSERT_TRUE(startAndStopNode());

  const std::string log = tw_test::readFile(logPath);
  const std::size_t err = log.find("[ERROR] ");
  ASSERT_NE(err, std::string::npos) << log;
  // Cuts out the first ERROR line alone, so the path checks below cannot be met by text elsewhere
  // in the log.
  const std::string line = log.substr(err, log.find('\n', err) - err);
  EXPECT_NE(line.find("[Settings] the settings file " + folder + "/Node.conf could not be read"), std::string::npos)
      << line;
  const std::size_t moved = line.find("it was moved to " + folder + "/Node.conf.damaged-");
  ASSERT_NE(moved, std::string::npos) << line;
  const std::size_t nameAt = line.find("Node.conf.damaged-", moved);
  // The ending after "damaged-" is not known beforehand, so the name is read from the message up
  // to the next blank. Starting at the file name keeps a blank in the folder's path from cutting
  // it short.
  const std::string copy = line.substr(nameAt, line.find(' ', nameAt) - nameAt);
  EXPECT_EQ(tw_test::readFile(folder + "/" + copy), fixture);
  EXPECT_EQ(log.find("[ERROR] ", err + 1), std::string::npos) << "one ERROR only";
  EXPECT_EQ(log.find("CRASH"), std::string::npos);
  // The shorter key is also the start of "printerSecret_dpapi", so one search rules out both in
  // the file now at the usual path.
  EXPECT_EQ(tw_test::readFile(folder + "/Node.conf").find("printerSecret"), std::string::npos);
}

// A settings file cut short in the middle of a sealed value still parses and
// names no key twice; the start judges it unfit all the same and sets it
// aside with the ERROR, rather than starting "never set up" over it.
TEST(StartupConfig, ASettingsFileCutInASealedValueIsSetAsideAtStart) {
  const std::string folder = platform::configDir() + "/tarnwick";
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  // The file ends inside the last value, without a newline. The entries before it are whole, so
  // only the check of the sealed value can reject the file.
  const std::string cut = "[General]\ndeviceId=dev-1\nshopcode=outlet-a\ndeviceRefresh_dpapi=GDEmhfWD22CdlkWIvL3NV5zmhV";
  ASSERT_TRUE(tw_test::writeFile(folder + "/Node.conf", cut));
  ASSERT_TRUE(startAndStopNode());
  const std::string log = tw_test::readFile(tw_test::logFilePath());
  // The message has to name the key that failed; the match stops at "damaged-" because the rest of
  // the name varies.
  EXPECT_NE(log.find("[Settings] the settings file " + folder +
                     "/Node.conf could not be read (the sealed value of 'deviceRefresh_dpapi' does not decode); it "
                     "was moved to " + folder + "/Node.conf.damaged-"),
            std::string::npos)
      << log;
}

}  // namespace

namespace {

// "--help" prints one line per option the node reads and per run mode, exits
// 0 and starts nothing: no log, no instance lock, no window.
TEST(StartupConfig, HelpListsTheOptionsAndStartsNothing) {
  const std::string logPath = tw_test::logFilePath();
  // A log from an earlier start would fail the check that help creates none.
  std::remove(logPath.c_str());
  for (const char* word : {"--help", "-h"}) {
    // The help word follows another option and its value, so it must be recognised beyond the
    // first position.
    const pid_t pid = tw_test::startNode({"--api-url", "http://127.0.0.1:1", word});
    ASSERT_GT(pid, 0);
    int status = -1;
    const bool ended = tw_test::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    // Killed and collected before the assertion, which leaves the test at once and would otherwise
    // leave the node running.
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << word << ": the node kept running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << word << ": status " << status;
    const std::string out = tw_test::readFile(tw_test::testRoot() + "/node1.out");
    // The whole output must equal the text, so a stray line before or after it fails.
    EXPECT_EQ(out, startupHelpText()) << word;
    EXPECT_FALSE(tw_test::fileExists(logPath)) << word << ": the help started the log";
  }

  const std::string text = startupHelpText();
  // Every option the parser takes a value for, and every run mode, has a line
  // of its own that starts with it.
  for (const char* word :
       {"--signaling-url URL", "--api-url URL", "--public-url URL", "--host ADDRESS", "--local-ip ADDRESS",
        "--frontend-port PORT", "--ui-port PORT", "--enrol-code CODE", "--enroll-code CODE", "--enrol-shopcode CODE",
        "--shopcode CODE", "--setup-email EMAIL", "--setup-phone PHONE", "--setup-code CODE",
        "--takeover-shopcode CODE", "--printer-secret SECRET", "--remote-log ", "--no-remote-log ",
        "--after-rollback ", "--help ", "--print-selftest ", "--sandbox-selftest ", "--thread-probe ",
        "--ad-selftest [--offline] [--print]", "--update-rollback "}) {
    // The newline and two blanks tie the match to the start of an option's line; a mention inside
    // another option's description does not count. The blank ending some of the words keeps a
    // longer option name from matching.
    EXPECT_NE(text.find(std::string("\n  ") + word), std::string::npos) << word;
  }
  // A value option listed in the help is read with its value.
  EXPECT_EQ(parse({"--public-url", "https://p.example"}).publicUrl, QStringLiteral("https://p.example"));
}

}  // namespace
