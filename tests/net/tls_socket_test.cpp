// The pinned roots, the system root store and the TLS client session, against
// loopback TLS servers with a test authority playing the system store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <mbedtls/x509_crt.h>

#include "foundation/logger.h"
#include "net/tls_ca_bundle.h"
#include "net/tls_socket.h"
#include "platform/system_root_store.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/tls_test_env.h"

namespace {

using tw_test::LogCapture;


// Noon UTC on the given day; timegm ignores the local time zone, so the date tests do not depend
// on the machine's setting. struct tm counts years from 1900 and months from 0, so utc(2029, 2,
// 19) stores 129 and 1.
std::time_t utc(int y, int mon, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  return timegm(&tm);
}

// With the search position fixed at 0, rfind can match only at the start, so a long text is not
// scanned; an empty prefix matches.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

const unsigned char* u8(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Gives each test its own certificate authority and makes that root the system store, so a chain
// from pki_->trusted is accepted through the store and not through the pinned roots. Connections
// go through connectTo, which records them for TearDown. A test body's TlsSocket is destroyed
// before TearDown closes the descriptor it was using.
class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_.reset(new tw_test::TestPki(tw_test::makeTempDir("pki")));
    ASSERT_TRUE(pki_->ok) << pki_->error;
    // The last argument overwrites what an earlier test left: several tests below change this
    // variable and do not restore it, so every fixture test has to set it again.
    setenv("TW_SYSTEM_ROOT_STORE", pki_->rootPem.c_str(), 1);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  int connectTo(int port, int recvTimeoutMs = 5000) {
    int fd = tw_test::connectLoopback(port, recvTimeoutMs);
    // A failed connection is not recorded, so TearDown closes only real descriptors. The caller
    // must check for the negative value before the handshake, where the descriptor is cast to an
    // unsigned type.
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::unique_ptr<tw_test::TestPki> pki_;
  std::vector<int> fds_;
};

}  // namespace

TEST(TlsCaBundle, SelfTestPassesAllTwelveRules) {
  LogCapture log;
  EXPECT_EQ(TlsCaBundle::runSelfTest(), 0);
  // The count matters beside the zero result: a rule dropped from the self-test would still return
  // 0 but leave only 11 PASS lines.
  EXPECT_EQ(log.countPrefix("[TlsCaBundleSelfTest] PASS "), 12);
  EXPECT_EQ(log.countPrefix("[TlsCaBundleSelfTest] FAILED: "), 0);
  auto lines = log.texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[TlsCaBundleSelfTest] all pinned-root rules hold");
  EXPECT_EQ(TlsCaBundle::pinnedRootCount(), 5u);
}

// The date-dependent rules, with the clock pinned: the fixtures expire on
// 2029-02-20, ISRG Root X1 on 2035-06-04, ISRG Root X2 last on 2040-09-17.
TEST(TlsCaBundle, DateDependentRulesFollowTheClock) {
  // failed is the exact number of broken rules, while failedRules holds the beginnings of some of
  // their texts: the 2035 row expects four failures and names two.
  struct Case {
    std::time_t now;
    size_t added;
    int failed;
    std::vector<std::string> failedRules;
  };
  // The two February 2029 rows stand a day either side of the fixtures' expiry: all five roots
  // still load, yet two rules break. In June 2035 one root has expired and 4 load; in 2041 none
  // do.
  const std::vector<Case> cases = {
      {utc(2026, 12, 15), 5, 0, {}},
      {utc(2029, 2, 19), 5, 0, {}},
      {utc(2029, 2, 21), 5, 2, {"GTS WE1 (the service host's", "GTS WR1 (the RSA hierarchy)"}},
      {utc(2035, 6, 5), 4, 4, {"addPinnedRoots() trusts all 5 roots today (added 4)", "a narrower pin table"}},
      {utc(2041, 1, 1), 0, 4, {"addPinnedRoots() trusts all 5 roots today (added 0)", "a narrower pin table"}},
  };
  for (const auto& c : cases) {
    // Created anew for each case so that lines from the previous one are not counted: "a narrower
    // pin table" must fail exactly once in 2035 and once again in 2041.
    LogCapture log;
    TlsCaBundle::setClockForTest(c.now);
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    EXPECT_EQ(TlsCaBundle::addPinnedRoots(&chain), c.added) << c.now;
    mbedtls_x509_crt_free(&chain);
    EXPECT_EQ(TlsCaBundle::runSelfTest(), c.failed) << c.now;
    for (const auto& rule : c.failedRules)
      EXPECT_EQ(log.countPrefix("[TlsCaBundleSelfTest] FAILED: " + rule), 1) << rule << " at " << c.now;
    EXPECT_EQ(log.countPrefix("[TlsCaBundleSelfTest] all pinned-root rules hold"), c.failed == 0 ? 1 : 0);
  }
  // The clock belongs to the class, not to an object, so a pinned date would carry over into later
  // tests. The loop uses only EXPECT checks, so a failing case still reaches this line.
  TlsCaBundle::setClockForTest(0);
}

TEST(SystemRootStore, ReadsEveryCertificateOfTheFile) {
  // The distribution's bundle is a real store of well over a hundred roots.
  unsetenv("TW_SYSTEM_ROOT_STORE");
  EXPECT_EQ(platform::systemRootStorePath(), "/etc/ssl/certs/ca-certificates.crt");
  std::vector<std::vector<unsigned char>> system;
  ASSERT_TRUE(platform::readSystemRootStore(&system));
  EXPECT_GT(system.size(), 100u);
  for (const auto& der : system) {
    mbedtls_x509_crt c;
    mbedtls_x509_crt_init(&c);
    // Parsing each entry by itself shows that the reader returns whole DER certificates and not
    // merely enough blocks.
    EXPECT_EQ(mbedtls_x509_crt_parse_der(&c, der.data(), der.size()), 0);
    mbedtls_x509_crt_free(&c);
  }

  // An injected file: two certificates around a block that is not base64
  // and text that is not a certificate at all.
  std::string dir = tw_test::makeTempDir("store");
  std::string r1 = tw_test::readFile("/usr/share/ca-certificates/mozilla/GTS_Root_R1.crt");
  std::string x2 = tw_test::readFile("/usr/share/ca-certificates/mozilla/ISRG_Root_X2.crt");
  ASSERT_FALSE(r1.empty());
  ASSERT_FALSE(x2.empty());
  std::string file = dir + "/store.pem";
  // Three BEGIN lines, two usable certificates. The bad block sits in the middle on purpose: a
  // reader that stopped there would return 1 entry, and one that kept it would return 3.
  tw_test::writeFile(file, "# comment\r\n" + r1 + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + x2);
  setenv("TW_SYSTEM_ROOT_STORE", file.c_str(), 1);
  std::vector<std::vector<unsigned char>> injected;
  ASSERT_TRUE(platform::readSystemRootStore(&injected));
  EXPECT_EQ(injected.size(), 2u);

  // A file that cannot be opened makes the whole read fail, unlike a bad block inside a readable
  // file, which is skipped.
  setenv("TW_SYSTEM_ROOT_STORE", (dir + "/missing.pem").c_str(), 1);
  std::vector<std::vector<unsigned char>> none;
  EXPECT_FALSE(platform::readSystemRootStore(&none));
}

TEST_F(TlsSessionTest, TrustedServerCarriesDataBothWaysUntilCloseNotify) {
  tw_test::TlsTestServer server;
  ASSERT_TRUE(server.start(pki_->trusted));
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);

  TlsSocket tls;
  unsigned char buf[70000];
  EXPECT_EQ(tls.recv(buf, sizeof buf, 0), -1) << "not open before the handshake";
  // Being closed takes precedence over the zero length: this gives -1 here and after close(), but
  // 0 while the session is open.
  EXPECT_EQ(tls.send(u8("x"), 0), -1) << "a zero-length send on a closed session";
  std::string error = "untouched";
  ASSERT_TRUE(tls.handshake(static_cast<std::uint64_t>(fd), "127.0.0.1", error)) << error;
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(tls.send(u8("x"), 0), 0);

  // More than one record each way.
  std::string payload(65536 + 123, '\0');
  // A TLS record carries at most 16384 bytes of plaintext, so these 65659 bytes need at least
  // five. The repeating alphabet makes lost or reordered pieces show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(tls.send(u8(payload.data()), payload.size()), static_cast<int>(payload.size()));
  std::string echoed;
  while (echoed.size() < payload.size()) {
    int n = tls.recv(buf, sizeof buf, 5000);
    // One recv may return only part of the echo, hence the loop. An end (0), an error (-1) or a
    // timeout (-2) stops the test here instead of looping forever.
    ASSERT_GT(n, 0);
    echoed.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed, payload);

  // Nothing to read: a bounded wait gives -2.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tls.recv(buf, sizeof buf, 300), -2);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // A read waiting without limit does not hold up a write of another thread.
  std::atomic<int> readResult{99};
  // The reader is given time to block before the send. If recv kept a lock that send needs while
  // it waits, the ping would never leave, no echo would come back and join would hang.
  std::thread reader([&] { readResult = tls.recv(buf, sizeof buf); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(tls.send(u8("ping"), 4), 4);
  reader.join();
  EXPECT_EQ(readResult.load(), 4);

  // The test server answers this word by ending the session instead of echoing it, so the next
  // read gives 0, distinct from -1 for a closed session and -2 for a timeout.
  ASSERT_EQ(tls.send(u8("CLOSE"), 5), 5);
  EXPECT_EQ(tls.recv(buf, sizeof buf, 5000), 0) << "close-notify reads as the end";

  tls.close();
  EXPECT_EQ(tls.recv(buf, sizeof buf), -1);
  EXPECT_EQ(tls.send(u8("x"), 1), -1);
  EXPECT_EQ(tls.send(u8("x"), 0), -1);
}

TEST_F(TlsSessionTest, CloseReleasesAReadBlockedOnAnotherThread) {
  tw_test::TlsTestServer server;
  ASSERT_TRUE(server.start(pki_->trusted));
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  TlsSocket tls;
  std::string error;
  ASSERT_TRUE(tls.handshake(static_cast<std::uint64_t>(fd), "127.0.0.1", error)) << error;
  // 99 cannot come from a read into a 64-byte buffer, so a result that was never stored is
  // noticed.
  std::atomic<int> result{99};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    unsigned char buf[64];
    result = tls.recv(buf, sizeof buf);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Shows that the reader really is waiting when close() is called; otherwise the test would only
  // cover a read on a session already closed.
  EXPECT_FALSE(done.load());
  auto t0 = std::chrono::steady_clock::now();
  tls.close();
  reader.join();
  EXPECT_EQ(result.load(), -1);
  // The limit is well below the connection's 5000 ms receive timeout, so a read that ended merely
  // because that timeout ran out would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(TlsSessionTest, RejectedChainsAreWordedWithTheirChainAndHint) {
  // Each string in contains must occur somewhere in the error. hint says whether the text must end
  // with the interception paragraph, and hintOrg is the name that paragraph opens with.
  struct Case {
    const char* what;
    tw_test::TestCert cert;
    std::vector<std::string> contains;
    bool hint;
    std::string hintOrg;
  };
  // The first two chains come from a foreign authority and earn the hint; without an O= field the
  // issuer is called "An unknown authority". The third comes from the trusted test root and fails
  // only on the host name, so blaming interception would mislead the user.
  const std::vector<Case> cases = {
      {"re-signed by a proxy with an organisation",
       pki_->interceptor,
       {"  [1] subject: O=Intercepting Proxy Ltd, CN=Proxy Inspection Root\n"
        "      issuer:  O=Intercepting Proxy Ltd, CN=Proxy Inspection Root\n",
        "  [0] subject: CN=127.0.0.1\n      issuer:  O=Intercepting Proxy Ltd, CN=Proxy Inspection Root\n"},
       true,
       "Intercepting Proxy Ltd"},
      {"re-signed by an authority without O=",
       pki_->nameless,
       {"  [1] subject: CN=Nameless Inspection Root\n", "  [0] subject: CN=127.0.0.1\n"},
       true,
       "An unknown authority"},
      {"trusted chain for another host",
       pki_->otherHost,
       {"  [0] subject: CN=other.invalid\n      issuer:  O=Tarnwick Test CA, CN=Tarnwick Test Root\n",
        "  The certificate Common Name (CN) does not match with the expected CN\n  expected host: 127.0.0.1\n",
        "      ! The certificate Common Name (CN) does not match with the expected CN\n"},
       false,
       ""},
  };
  for (const auto& c : cases) {
    tw_test::TlsTestServer server;
    ASSERT_TRUE(server.start(c.cert)) << c.what;
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    TlsSocket tls;
    // A failed handshake must replace the caller's text: had it appended, the error would not
    // start with the expected heading.
    std::string error = "old text";
    EXPECT_FALSE(tls.handshake(static_cast<std::uint64_t>(fd), "127.0.0.1", error)) << c.what;
    const std::string head = "the server certificate was rejected:\n  ";
    EXPECT_TRUE(startsWith(error, head)) << c.what << ": " << error;
    size_t expected = error.find("  expected host: 127.0.0.1\n");
    ASSERT_NE(expected, std::string::npos) << error;
    // The flags in words come before the host, then the chain from the top down.
    EXPECT_GT(expected, head.size());
    size_t top = error.find("  [1] subject: ");
    size_t leaf = error.find("  [0] subject: ");
    ASSERT_NE(leaf, std::string::npos) << error;
    EXPECT_GT(leaf, expected);
    // The upper certificate may be absent from the message. find then gives npos, the largest
    // size_t, and the comparison would fail for no reason.
    if (top != std::string::npos) {
      EXPECT_LT(top, leaf);
    }
    for (const auto& piece : c.contains) EXPECT_NE(error.find(piece), std::string::npos) << c.what << ": " << error;
    if (c.hint) {
      const std::string hint = "  " + c.hintOrg +
                               " issued this certificate, not our CA.\n"
                               "  That is what TLS interception looks like: a firewall or proxy on this\n"
                               "  network is terminating the connection and re-signing it. tarnwick\n"
                               "  refuses it rather than let a middlebox read customers' documents.\n"
                               "  Fix the network path, or exempt 127.0.0.1 from SSL inspection.\n";
      // The length check comes first because the sizes are unsigned: with an error shorter than
      // the hint the subtraction would wrap round to a huge offset and compare would throw.
      EXPECT_TRUE(error.size() >= hint.size() && error.compare(error.size() - hint.size(), hint.size(), hint) == 0)
          << c.what << ": " << error;
    } else {
      EXPECT_EQ(error.find("issued this certificate"), std::string::npos) << error;
      EXPECT_EQ(error.back(), '\n');
    }
  }
}

TEST_F(TlsSessionTest, ServerOfferingOnlyTls13IsRefusedWithTheLibraryText) {
  tw_test::TlsTestServer server;
  ASSERT_TRUE(server.start(pki_->trusted, /*tls13Only=*/true));
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  TlsSocket tls;
  std::string error;
  EXPECT_FALSE(tls.handshake(static_cast<std::uint64_t>(fd), "127.0.0.1", error));
  // regex_match covers the whole text, so nothing may follow the bracketed code, which needs at
  // least four capital hex digits.
  EXPECT_TRUE(std::regex_match(error, std::regex(R"(TLS handshake failed: .+ \(-0x[0-9A-F]{4,}\))"))) << error;
  unsigned char b[8];
  EXPECT_EQ(tls.recv(b, sizeof b), -1);
}

TEST_F(TlsSessionTest, NoRootAtAllIsNamed) {
  // Every pinned root out of date and an empty system store.
  std::string empty = tw_test::makeTempDir("empty") + "/none.pem";
  tw_test::writeFile(empty, "");
  // Replaces the path set by SetUp. Both sources have to be empty: either the test root from the
  // store or a pinned root still in date would avoid this error and lead to a different outcome.
  setenv("TW_SYSTEM_ROOT_STORE", empty.c_str(), 1);
  TlsCaBundle::setClockForTest(utc(2041, 1, 1));
  tw_test::TlsTestServer server;
  ASSERT_TRUE(server.start(pki_->trusted));
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  TlsSocket tls;
  std::string error;
  EXPECT_FALSE(tls.handshake(static_cast<std::uint64_t>(fd), "127.0.0.1", error));
  EXPECT_EQ(error, "no trusted root certificates could be loaded (neither the pinned bundle nor the system store)");
  TlsCaBundle::setClockForTest(0);
}

// One slow test for everything that takes the full 30 s: a silent server holds
// the process-wide gate through its whole handshake; meanwhile a second
// handshake gives up waiting, a third waits its turn and succeeds, and a
// session destroyed meanwhile gives up on the gate after 5 s.
TEST_F(TlsSessionTest, SilentServerTimesOutAndTheGateSerialisesHandshakes) {
  LogCapture log;
  tw_test::TlsTestServer good;
  ASSERT_TRUE(good.start(pki_->trusted));
  int silentPort = 0;
  int silent = tw_test::silentListener(&silentPort);
  ASSERT_GE(silent, 0);
  // Recorded like a connection so that TearDown closes the listener too; it has to stay open until
  // every thread is done.
  fds_.push_back(silent);
  // Each blocked read ends after 2.4 s, so the silent handshake ends at about
  // 31.2 s (the first read ending past 30 s): clear of the second handshake's
  // 30.2 s deadline.
  int fdA = connectTo(silentPort, 2400);
  int fdB = connectTo(silentPort, 2400);
  ASSERT_GE(fdA, 0);
  ASSERT_GE(fdB, 0);

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto secondsSince = [&](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };

  std::string errA, errB, errC;
  // Each flag starts as the opposite of what is expected, so a thread that never stored its result
  // fails the test.
  bool okA = true, okB = true, okC = false;
  double endA = 0, endB = 0, destroyTook = 0;
  std::thread a([&] {
    TlsSocket tls;
    okA = tls.handshake(static_cast<std::uint64_t>(fdA), "127.0.0.1", errA);
    endA = secondsSince(t0);
  });
  // The head start lets the first thread take the gate before the second asks for it; the order of
  // the later checks rests on this.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread b([&] {
    TlsSocket tls;
    okB = tls.handshake(static_cast<std::uint64_t>(fdB), "127.0.0.1", errB);
    endB = secondsSince(t0);
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Starts about 2.2 s in, while the gate stays taken until about 31.2 s, so the destructor has to
  // use up its whole wait. The bounds of 4.9 and 7 s below leave room for scheduling.
  std::thread d([&] {
    auto* tls = new TlsSocket;
    auto s = Clock::now();
    delete tls;
    destroyTook = secondsSince(s);
  });
  // Starting at 28 s, the third handshake waits roughly 3 s for the gate, enough for the 1000 ms
  // checked in the log and far from its own deadline.
  std::this_thread::sleep_until(t0 + std::chrono::seconds(28));
  int fdC = connectTo(good.port(), 5000);
  ASSERT_GE(fdC, 0);
  std::thread c([&] {
    TlsSocket tls;
    okC = tls.handshake(static_cast<std::uint64_t>(fdC), "127.0.0.1", errC);
  });
  // The results are plain variables written by the threads, so they may be read only after these
  // joins.
  a.join();
  b.join();
  c.join();
  d.join();

  EXPECT_FALSE(okA);
  EXPECT_EQ(errA, "TLS handshake timed out after 30s");
  EXPECT_GT(endA, 30.0);
  EXPECT_FALSE(okB);
  EXPECT_EQ(errB, "TLS handshake timed out after 30s waiting for another connection's handshake");
  EXPECT_GT(endB, 30.0);
  EXPECT_LT(endB, endA);
  EXPECT_TRUE(okC) << errC;
  EXPECT_GE(destroyTook, 4.9);
  EXPECT_LT(destroyTook, 7.0);

  int waitedLines = 0;
  for (const auto& l : log.texts()) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(R"(\[Net\] the TLS handshake for 127\.0\.0\.1 waited (\d+) ms for another connection's)"))) {
      ++waitedLines;
      EXPECT_GE(std::stol(m[1]), 1000);
    }
  }
  EXPECT_EQ(waitedLines, 1) << "only the handshake that got the gate late logs its wait";
}
