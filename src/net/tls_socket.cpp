/*
 * Runs the client side of TLS with Mbed TLS over a socket it is given. handshake() gathers the
 * trusted roots, verifies the server and only then marks the session open; from there send() and
 * recv() may run on different threads, sharing one lock for each library call and waiting for the
 * socket outside it. close() merely clears the open flag, which both loops keep checking, and the
 * library state lives until the destructor. Handshakes in the process also take turns through a
 * single gate.
 */
#include "net/tls_socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include "foundation/logger.h"
#include "net/tls_ca_bundle.h"
#include "platform/net_socket.h"
#include "platform/system_root_store.h"
#include "platform/tick_clock.h"

namespace {

// Separate from the handshake's own limit: a connection can spend up to 30 s here and then up to
// about 30 s more in the handshake loop.
constexpr int kGateWaitSeconds = 30;
constexpr int kDestructorGateWaitSeconds = 5;
constexpr long long kHandshakeLimitMs = 30000;
// Covers one whole send() call, however many pieces and waits it takes.
constexpr long long kSendLimitMs = 25000;
// How long one wait for the socket lasts once the session is open, so a close
// is noticed even when nobody shuts the socket down.
constexpr int kIoWaitSliceMs = 500;
const char kPersonalisation[] = "tarnwick-node-tls";

// One handshake at a time in the process; the destructor takes it too, so
// freeing one session's state never overlaps another's handshake.
struct TlsLibraryLock {
  // Guards only the busy flag and is held briefly. The handshake runs with busy set and the mutex
  // free, which lets waiters give up after a time limit.
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
};

TlsLibraryLock& tlsLibraryLock() {
  // Built on first use, and C++ guarantees that happens once even if two threads arrive together.
  static TlsLibraryLock lock;
  return lock;
}

void releaseGate() {
  TlsLibraryLock& gate = tlsLibraryLock();
  {
    // Cleared under the mutex so a waiter cannot test the flag, miss the notification and then
    // sleep.
    std::lock_guard<std::mutex> lk(gate.mutex);
    gate.busy = false;
  }
  // Every waiter re-checks the flag; waking all avoids handing the wake-up to
  // a waiter that is just giving up.
  gate.cv.notify_all();
}

// Releases the gate on every way out of the handshake, exceptions included.
struct GateHold {
  // Create one only after setting busy: the destructor clears the flag unconditionally, so a hold
  // made too early would release another thread's turn.
  GateHold() = default;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { releaseGate(); }
};

std::string mbedError(int code) {
  char buf[192];
  buf[0] = '\0';
  mbedtls_strerror(code, buf, sizeof buf);
  // Widened before negating, because the negative of the smallest int does not fit in an int. For
  // example, -29312 is printed as (-0x7280), the form the library's headers use.
  unsigned magnitude = code < 0 ? static_cast<unsigned>(-static_cast<long long>(code)) : static_cast<unsigned>(code);
  char hex[24];
  std::snprintf(hex, sizeof hex, " (-0x%04X)", magnitude);
  return std::string(buf) + hex;
}

// A rough test, not a validation. A colon cannot occur in a DNS name, so it marks IPv6; otherwise
// only digits and dots may appear, so "1.2" counts and "1.2a" does not. An empty host is not a
// literal.
bool isIpLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The name to exempt from inspection: a wildcard over the domain of the host
// the node talks to (its first label dropped when it has three or more).
std::string exemptionFor(const std::string& host) {
  if (isIpLiteral(host)) return host;
  size_t dots = static_cast<size_t>(std::count(host.begin(), host.end(), '.'));
  std::string domain = host;
  // "a.b.c" has two dots and gives "*.b.c"; "b.c" has one, keeps both labels and also gives
  // "*.b.c".
  if (dots >= 2) domain = host.substr(host.find('.') + 1);
  return "*." + domain;
}

long long elapsedSince(long long startMs) { return platform::monotonicMs() - startMs; }

}  // namespace

// The library state points into itself: ssl refers to conf, conf to trust and drbg, drbg to
// entropy, and the callbacks receive this object's address. It must therefore stay at one address
// from the handshake until freeContexts().
struct TlsSocket::Impl {
  std::string chainRecord;
  std::string issuerOrg;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt trust;
  std::uint64_t socket = platform::kInvalidSocket;
  std::atomic<bool> open{false};

  // Mbed TLS allows one call at a time on a session; the reader and a sender
  // take turns here and wait for the socket outside it.
  std::mutex ioMutex;
  // After the handshake the transport does not block inside the library.
  std::atomic<bool> nonBlockingIo{false};

  // Initialises every context at once, so freeContexts() is valid even if the handshake never ran
  // or stopped halfway.
  Impl() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&trust);
  }

  // Frees users before what they use: the session, then its configuration, then the roots, the
  // generator and its entropy source.
  void freeContexts() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&trust);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  // Only in non-blocking mode does a would-block error become WANT_WRITE, which sends send() off
  // to wait without the lock. During the handshake any send error is final.
  static int bioSend(void* ctx, const unsigned char* data, size_t length) {
    auto* self = static_cast<Impl*>(ctx);
    bool nb = self->nonBlockingIo.load();
    long n = platform::sendSome(self->socket, data, length, nb);
    if (n < 0) {
      if (nb && platform::isTimeoutError(platform::lastSocketError())) return MBEDTLS_ERR_SSL_WANT_WRITE;
      return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    return static_cast<int>(n);
  }

  // A count of 0 means the peer ended the stream, which recv() later reports as 0. A timeout
  // becomes WANT_READ in both modes, since the handshake loop uses that return to check its time
  // limit.
  static int bioRecv(void* ctx, unsigned char* buffer, size_t length) {
    auto* self = static_cast<Impl*>(ctx);
    long n = platform::recvSome(self->socket, buffer, length, self->nonBlockingIo.load());
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return MBEDTLS_ERR_SSL_CONN_EOF;
    if (platform::isTimeoutError(platform::lastSocketError())) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }

  // Verification callback: records each certificate of the built chain, from
  // the top down; it never changes the verdict.
  static int recordChain(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    auto* self = static_cast<Impl*>(ctx);
    char subject[256];
    char issuer[256];
    // Start as empty strings because the results of the two calls below are not checked.
    subject[0] = issuer[0] = '\0';
    mbedtls_x509_dn_gets(subject, sizeof subject, &crt->subject);
    mbedtls_x509_dn_gets(issuer, sizeof issuer, &crt->issuer);
    self->chainRecord += "  [" + std::to_string(depth) + "] subject: " + subject + "\n";
    self->chainRecord += std::string("      issuer:  ") + issuer + "\n";
    if (*flags != 0) {
      char info[256];
      info[0] = '\0';
      mbedtls_x509_crt_verify_info(info, sizeof info, "      ! ", *flags);
      self->chainRecord += info;
    }
    if (self->issuerOrg.empty()) {
      // The first subject with an organisation is the highest in the chain:
      // for a re-signed chain, the middlebox's own authority.
      std::string s(subject);
      size_t at = 0;
      // Accepts "O=" only at the start or after ", ", so letters inside another value do not
      // count. In "CN=FOO=1, O=Acme" the match at 5 is passed over and the one at 10 is taken,
      // giving "Acme".
      for (;;) {
        at = s.find("O=", at);
        if (at == std::string::npos || at == 0 || (at >= 2 && s.compare(at - 2, 2, ", ") == 0)) break;
        at += 2;
      }
      if (at != std::string::npos) {
        size_t start = at + 2;
        size_t end = s.find(',', start);
        self->issuerOrg = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
      }
    }
    // A non-zero return would abort the verification itself.
    return 0;
  }

  std::string interceptionHint(uint32_t flags, const std::string& host) const {
    // An expired certificate or a wrong host name alone gets no hint; only a chain that ends at no
    // trusted root suggests interception.
    if ((flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) == 0) return std::string();
    const std::string who = issuerOrg.empty() ? std::string("An unknown authority") : issuerOrg;
    std::string h;
    h += "  " + who + " issued this certificate, not our CA.\n";
    h += "  That is what TLS interception looks like: a firewall or proxy on this\n";
    h += "  network is terminating the connection and re-signing it. tarnwick\n";
    h += "  refuses it rather than let a middlebox read customers' documents.\n";
    h += "  Fix the network path, or exempt " + exemptionFor(host) + " from SSL inspection.\n";
    return h;
  }

  // Meaningful only after a verification, since recordChain fills in chainRecord and issuerOrg
  // while that runs.
  std::string rejection(uint32_t flags, const std::string& host) const {
    std::string r = "the server certificate was rejected:\n";
    char info[512];
    info[0] = '\0';
    mbedtls_x509_crt_verify_info(info, sizeof info, "  ", flags);
    r += info;
    r += "  expected host: " + host + "\n";
    r += chainRecord;
    r += interceptionHint(flags, host);
    return r;
  }
};

TlsSocket::TlsSocket() : impl_(new Impl) {}

// No thread may still be in send() or recv() when this runs: the contexts are freed without taking
// ioMutex. Clearing open first only makes such loops leave at their next check.
TlsSocket::~TlsSocket() {
  impl_->open.store(false);
  TlsLibraryLock& gate = tlsLibraryLock();
  std::unique_lock<std::mutex> lk(gate.mutex);
  bool free = gate.cv.wait_for(lk, std::chrono::seconds(kDestructorGateWaitSeconds), [&] { return !gate.busy; });
  if (free) {
    // Freeing counts as a turn: busy keeps handshakes out while the mutex is already free again.
    gate.busy = true;
    lk.unlock();
    impl_->freeContexts();
    releaseGate();
  } else {
    lk.unlock();
    impl_->freeContexts();
  }
}

// Each false return sets error and leaves the session closed; whatever was set up by then is
// released by the destructor.
bool TlsSocket::handshake(std::uint64_t socket, const std::string& host, std::string& error) {
  Impl& im = *impl_;
  im.socket = socket;
  const long long startMs = platform::monotonicMs();

  TlsLibraryLock& gate = tlsLibraryLock();
  {
    std::unique_lock<std::mutex> lk(gate.mutex);
    bool free = gate.cv.wait_for(lk, std::chrono::seconds(kGateWaitSeconds), [&] { return !gate.busy; });
    if (!free) {
      error = "TLS handshake timed out after " + std::to_string(kGateWaitSeconds) +
              "s waiting for another connection's handshake";
      return false;
    }
    gate.busy = true;
  }
  // Declared after busy is set, so the timeout return above does not give away a turn it never
  // had.
  GateHold hold;
  long long waited = elapsedSince(startMs);
  if (waited >= 1000)
    Logger::log(Logger::INFO,
                "[Net] the TLS handshake for " + host + " waited " + std::to_string(waited) +
                    " ms for another connection's",
                __FILE__, __LINE__);

  int rc = mbedtls_ctr_drbg_seed(&im.drbg, mbedtls_entropy_func, &im.entropy,
                                 reinterpret_cast<const unsigned char*>(kPersonalisation),
                                 sizeof kPersonalisation - 1);
  if (rc != 0) {
    error = "failed to seed the random generator: " + mbedError(rc);
    return false;
  }

  const long long loadStartMs = platform::monotonicMs();
  // Pinned and system roots go into one list, and either source is enough. An unreadable store is
  // no error while a pinned root was added.
  size_t pinned = TlsCaBundle::addPinnedRoots(&im.trust);
  size_t fromStore = 0;
  std::vector<std::vector<unsigned char>> store;
  if (platform::readSystemRootStore(&store)) {
    for (const auto& der : store) {
      // Every certificate of the store goes in; verification judges it.
      if (mbedtls_x509_crt_parse_der(&im.trust, der.data(), der.size()) == 0) ++fromStore;
    }
  }
  long long loadMs = elapsedSince(loadStartMs);
  if (loadMs >= 250)
    Logger::log(Logger::INFO,
                "[Net] loading the trusted roots for " + host + " took " + std::to_string(loadMs) + " ms", __FILE__,
                __LINE__);
  if (pinned == 0 && fromStore == 0) {
    error = "no trusted root certificates could be loaded (neither the pinned bundle nor the system store)";
    return false;
  }

  // Repeated calls succeed without further effect, so each handshake can make this one.
  psa_status_t status = psa_crypto_init();
  if (status != PSA_SUCCESS) {
    error = "failed to initialise PSA crypto (status " + std::to_string(static_cast<long>(status)) + ")";
    return false;
  }

  rc = mbedtls_ssl_config_defaults(&im.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    error = "failed to configure TLS: " + mbedError(rc);
    return false;
  }
  // Makes the library end the handshake itself when verification fails, which leads to the
  // CERT_VERIFY_FAILED branch below.
  mbedtls_ssl_conf_authmode(&im.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&im.conf, &im.trust, nullptr);
  mbedtls_ssl_conf_verify(&im.conf, &Impl::recordChain, &im);
  // TLS 1.3 is never negotiated. Raising this means revisiting recv(), which has no case for the
  // session-ticket result a 1.3 read can return.
  mbedtls_ssl_conf_max_tls_version(&im.conf, MBEDTLS_SSL_VERSION_TLS1_2);
  mbedtls_ssl_conf_rng(&im.conf, mbedtls_ctr_drbg_random, &im.drbg);

  rc = mbedtls_ssl_setup(&im.ssl, &im.conf);
  if (rc != 0) {
    error = "failed to set up the TLS session: " + mbedError(rc);
    return false;
  }
  // Used twice by the library: sent to the server as the requested name, and matched against the
  // names in its certificate.
  rc = mbedtls_ssl_set_hostname(&im.ssl, host.c_str());
  if (rc != 0) {
    error = "failed to set the TLS hostname: " + mbedError(rc);
    return false;
  }
  // The last argument, a receive callback with a timeout, is left null, so time limits are kept by
  // the loops in this class.
  mbedtls_ssl_set_bio(&im.ssl, &im, &Impl::bioSend, &Impl::bioRecv, nullptr);

  const long long loopStartMs = platform::monotonicMs();
  for (;;) {
    rc = mbedtls_ssl_handshake(&im.ssl);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      // Looked at only between library calls, so one blocking receive can carry the handshake past
      // the limit. The time spent waiting for the gate does not count.
      if (elapsedSince(loopStartMs) > kHandshakeLimitMs) {
        error = "TLS handshake timed out after " + std::to_string(kHandshakeLimitMs / 1000) + "s";
        return false;
      }
      continue;
    }
    if (rc == 0) {
      uint32_t flags = mbedtls_ssl_get_verify_result(&im.ssl);
      if (flags != 0) {
        error = im.rejection(flags, host);
        return false;
      }
      // Set before open, so a thread that sees the session open cannot block on the socket while
      // holding ioMutex.
      im.nonBlockingIo.store(true);
      im.open.store(true);
      return true;
    }
    if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
      error = im.rejection(mbedtls_ssl_get_verify_result(&im.ssl), host);
      return false;
    }
    error = "TLS handshake failed: " + mbedError(rc);
    return false;
  }
}

// Returns the full length or -1, never a partial count; after -1 some of the data may already have
// gone out. The lock is dropped between pieces, so callers must not run two sends at once or their
// data could interleave.
int TlsSocket::send(const unsigned char* data, size_t length) {
  Impl& im = *impl_;
  if (!im.open.load()) return -1;
  if (length == 0) return 0;
  if (length > static_cast<size_t>(INT_MAX)) return -1;
  const long long startMs = platform::monotonicMs();
  size_t done = 0;
  while (done < length) {
    int rc;
    {
      std::lock_guard<std::mutex> lk(im.ioMutex);
      // Checked again because close() may have been called while this thread waited for the lock.
      if (!im.open.load()) return -1;
      // May take less than offered: with 16384-byte records, 40000 bytes go out as 16384, 16384
      // and 7232. After a WANT result done is unchanged, so the same data is offered again, as the
      // library requires.
      rc = mbedtls_ssl_write(&im.ssl, data + done, length - done);
    }
    if (rc > 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (!im.open.load()) return -1;
      if (elapsedSince(startMs) > kSendLimitMs) return -1;
      // A write can also need incoming data first, so the wait follows the direction the library
      // asked for.
      platform::waitSocket(im.socket, rc == MBEDTLS_ERR_SSL_WANT_READ, rc == MBEDTLS_ERR_SSL_WANT_WRITE,
                           kIoWaitSliceMs);
      continue;
    }
    return -1;
  }
  return static_cast<int>(length);
}

// Returns the bytes read, 0 when the peer has ended the stream, -1 when closed or failed, and -2
// when timeoutMs runs out. A negative timeoutMs means no limit.
int TlsSocket::recv(unsigned char* buffer, size_t length, int timeoutMs) {
  Impl& im = *impl_;
  if (!im.open.load()) return -1;
  length = std::min(length, static_cast<size_t>(INT_MAX));
  const long long startMs = platform::monotonicMs();
  for (;;) {
    int rc;
    {
      std::lock_guard<std::mutex> lk(im.ioMutex);
      if (!im.open.load()) return -1;
      // Read before waiting: decrypted bytes may already sit in the library, and waiting on the
      // socket first could stall although data is ready.
      rc = mbedtls_ssl_read(&im.ssl, buffer, length);
    }
    if (rc > 0) return rc;
    // A proper TLS close and a bare end of stream look the same to the caller.
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (!im.open.load()) return -1;
      int slice = kIoWaitSliceMs;
      if (timeoutMs >= 0) {
        long long elapsed = elapsedSince(startMs);
        if (elapsed > timeoutMs) return -2;
        // With a timeout of 1200 and 1000 ms gone, the wait is min(500, 201) = 201 ms. The extra 1
        // carries elapsed past the limit and keeps the wait from being 0.
        slice = static_cast<int>(std::min<long long>(slice, timeoutMs - elapsed + 1));
      }
      // Outside the lock, so a sender can go ahead while this waits.
      platform::waitSocket(im.socket, rc == MBEDTLS_ERR_SSL_WANT_READ, rc == MBEDTLS_ERR_SSL_WANT_WRITE, slice);
      continue;
    }
    return -1;
  }
}

int TlsSocket::recv(unsigned char* buffer, size_t length) { return recv(buffer, length, -1); }

// Sends no closing alert and leaves the socket alone. A thread waiting in send() or recv() notices
// when its current wait ends, after 500 ms at most by the slice it asks for.
void TlsSocket::close() { impl_->open.store(false); }
