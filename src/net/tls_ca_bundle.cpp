/*
 * Turns compiled-in PEM text into trusted roots: a certificate reaches the caller's chain only if
 * the SHA-256 of its DER is in the pin table and its validity period covers the present. The work
 * is done in addFrom, which parses into a scratch list, filters it and parses the survivors again
 * into the caller's chain. The pin table is a parameter, so the self-test can run the same path
 * with fewer pins, with a certificate that has no pin and with damaged text. The date checks share
 * one process-wide clock setting, which a test can fix to a chosen time.
 */
#include "net/tls_ca_bundle.h"

#include "foundation/hex.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <QFile>
#include <mbedtls/sha256.h>
#include <mbedtls/x509.h>

#include "foundation/logger.h"

namespace TlsCaBundle {
namespace {

// The five roots, in this order: GTS Root R1, R3, R4, ISRG Root X1, X2.
// Public certificates as their issuers publish them.
const char kBundlePem[] =
    // GTS Root R1
    "-----BEGIN CERTIFICATE-----\n"
    "MIIFVzCCAz+gAwIBAgINAgPlk28xsBNJiGuiFzANBgkqhkiG9w0BAQwFADBHMQsw\n"
    "CQYDVQQGEwJVUzEiMCAGA1UEChMZR29vZ2xlIFRydXN0IFNlcnZpY2VzIExMQzEU\n"
    "MBIGA1UEAxMLR1RTIFJvb3QgUjEwHhcNMTYwNjIyMDAwMDAwWhcNMzYwNjIyMDAw\n"
    "MDAwWjBHMQswCQYDVQQGEwJVUzEiMCAGA1UEChMZR29vZ2xlIFRydXN0IFNlcnZp\n"
    "Y2VzIExMQzEUMBIGA1UEAxMLR1RTIFJvb3QgUjEwggIiMA0GCSqGSIb3DQEBAQUA\n"
    "A4ICDwAwggIKAoICAQC2EQKLHuOhd5s73L+UPreVp0A8of2C+X0yBoJx9vaMf/vo\n"
    "27xqLpeXo4xL+Sv2sfnOhB2x+cWX3u+58qPpvBKJXqeqUqv4IyfLpLGcY9vXmX7w\n"
    "Cl7raKb0xlpHDU0QM+NOsROjyBhsS+z8CZDfnWQpJSMHobTSPS5g4M/SCYe7zUjw\n"
    "TcLCeoiKu7rPWRnWr4+wB7CeMfGCwcDfLqZtbBkOtdh+JhpFAz2weaSUKK0Pfybl\n"
    "qAj+lug8aJRT7oM6iCsVlgmy4HqMLnXWnOunVmSPlk9orj2XwoSPwLxAwAtcvfaH\n"
    "szVsrBhQf4TgTM2S0yDpM7xSma8ytSmzJSq0SPly4cpk9+aCEI3oncKKiPo4Zor8\n"
    "Y/kB+Xj9e1x3+naH+uzfsQ55lVe0vSbv1gHR6xYKu44LtcXFilWr06zqkUspzBmk\n"
    "MiVOKvFlRNACzqrOSbTqn3yDsEB750Orp2yjj32JgfpMpf/VjsPOS+C12LOORc92\n"
    "wO1AK/1TD7Cn1TsNsYqiA94xrcx36m97PtbfkSIS5r762DL8EGMUUXLeXdYWk70p\n"
    "aDPvOmbsB4om3xPXV2V4J95eSRQAogB/mqghtqmxlbCluQ0WEdrHbEg8QOB+DVrN\n"
    "VjzRlwW5y0vtOUucxD/SVRNuJLDWcfr0wbrM7Rv1/oFB2ACYPTrIrnqYNxgFlQID\n"
    "AQABo0IwQDAOBgNVHQ8BAf8EBAMCAYYwDwYDVR0TAQH/BAUwAwEB/zAdBgNVHQ4E\n"
    "FgQU5K8rJnEaK0gnhS9SZizv8IkTcT4wDQYJKoZIhvcNAQEMBQADggIBAJ+qQibb\n"
    "C5u+/x6Wki4+omVKapi6Ist9wTrYggoGxval3sBOh2Z5ofmmWJyq+bXmYOfg6LEe\n"
    "QkEzCzc9zolwFcq1JKjPa7XSQCGYzyI0zzvFIoTgxQ6KfF2I5DUkzps+GlQebtuy\n"
    "h6f88/qBVRRiClmpIgUxPoLW7ttXNLwzldMXG+gnoot7TiYaelpkttGsN/H9oPM4\n"
    "7HLwEXWdyzRSjeZ2axfG34arJ45JK3VmgRAhpuo+9K4l/3wV3s6MJT/KYnAK9y8J\n"
    "ZgfIPxz88NtFMN9iiMG1D53Dn0reWVlHxYciNuaCp+0KueIHoI17eko8cdLiA6Ef\n"
    "MgfdG+RCzgwARWGAtQsgWSl4vflVy2PFPEz0tv/bal8xa5meLMFrUKTX5hgUvYU/\n"
    "Z6tGn6D/Qqc6f1zLXbBwHSs09dR2CQzreExZBfMzQsNhFRAbd03OIozUhfJFfbdT\n"
    "6u9AWpQKXCBfTkBdYiJ23//OYb2MI3jSNwLgjt7RETeJ9r/tSQdirpLsQBqvFAnZ\n"
    "0E6yove+7u7Y/9waLd64NnHi/Hm3lCXRSHNboTXns5lndcEZOitHTtNCjv0xyBZm\n"
    "2tIMPNuzjsmhDYAPexZ3FL//2wmUspO8IFgV6dtxQ/PeEMMA3KgqlbbC1j+Qa3bb\n"
    "bP6MvPJwNQzcmRk13NfIRmPVNnGuV/u3gm3c\n"
    "-----END CERTIFICATE-----\n"
    // GTS Root R3
    "-----BEGIN CERTIFICATE-----\n"
    "MIICCTCCAY6gAwIBAgINAgPluILrIPglJ209ZjAKBggqhkjOPQQDAzBHMQswCQYD\n"
    "VQQGEwJVUzEiMCAGA1UEChMZR29vZ2xlIFRydXN0IFNlcnZpY2VzIExMQzEUMBIG\n"
    "A1UEAxMLR1RTIFJvb3QgUjMwHhcNMTYwNjIyMDAwMDAwWhcNMzYwNjIyMDAwMDAw\n"
    "WjBHMQswCQYDVQQGEwJVUzEiMCAGA1UEChMZR29vZ2xlIFRydXN0IFNlcnZpY2Vz\n"
    "IExMQzEUMBIGA1UEAxMLR1RTIFJvb3QgUjMwdjAQBgcqhkjOPQIBBgUrgQQAIgNi\n"
    "AAQfTzOHMymKoYTey8chWEGJ6ladK0uFxh1MJ7x/JlFyb+Kf1qPKzEUURout736G\n"
    "jOyxfi//qXGdGIRFBEFVbivqJn+7kAHjSxm65FSWRQmx1WyRRK2EE46ajA2ADDL2\n"
    "4CejQjBAMA4GA1UdDwEB/wQEAwIBhjAPBgNVHRMBAf8EBTADAQH/MB0GA1UdDgQW\n"
    "BBTB8Sa6oC2uhYHP0/EqEr24Cmf9vDAKBggqhkjOPQQDAwNpADBmAjEA9uEglRR7\n"
    "VKOQFhG/hMjqb2sXnh5GmCCbn9MN2azTL818+FsuVbu/3ZL3pAzcMeGiAjEA/Jdm\n"
    "ZuVDFhOD3cffL74UOO0BzrEXGhF16b0DjyZ+hOXJYKaV11RZt+cRLInUue4X\n"
    "-----END CERTIFICATE-----\n"
    // GTS Root R4
    "-----BEGIN CERTIFICATE-----\n"
    "MIICCTCCAY6gAwIBAgINAgPlwGjvYxqccpBQUjAKBggqhkjOPQQDAzBHMQswCQYD\n"
    "VQQGEwJVUzEiMCAGA1UEChMZR29vZ2xlIFRydXN0IFNlcnZpY2VzIExMQzEUMBIG\n"
    "A1UEAxMLR1RTIFJvb3QgUjQwHhcNMTYwNjIyMDAwMDAwWhcNMzYwNjIyMDAwMDAw\n"
    "WjBHMQswCQYDVQQGEwJVUzEiMCAGA1UEChMZR29vZ2xlIFRydXN0IFNlcnZpY2Vz\n"
    "IExMQzEUMBIGA1UEAxMLR1RTIFJvb3QgUjQwdjAQBgcqhkjOPQIBBgUrgQQAIgNi\n"
    "AATzdHOnaItgrkO4NcWBMHtLSZ37wWHO5t5GvWvVYRg1rkDdc/eJkTBa6zzuhXyi\n"
    "QHY7qca4R9gq55KRanPpsXI5nymfopjTX15YhmUPoYRlBtHci8nHc8iMai/lxKvR\n"
    "HYqjQjBAMA4GA1UdDwEB/wQEAwIBhjAPBgNVHRMBAf8EBTADAQH/MB0GA1UdDgQW\n"
    "BBSATNbrdP9JNqPV2Py1PsVq8JQdjDAKBggqhkjOPQQDAwNpADBmAjEA6ED/g94D\n"
    "9J+uHXqnLrmvT/aDHQ4thQEd0dlq7A/Cr8deVl5c1RxYIigL9zC2L7F8AjEA8GE8\n"
    "p/SgguMh1YQdc4acLa/KNJvxn7kjNuK8YAOdgLOaVsjh4rsUecrNIdSUtUlD\n"
    "-----END CERTIFICATE-----\n"
    // ISRG Root X1
    "-----BEGIN CERTIFICATE-----\n"
    "MIIFazCCA1OgAwIBAgIRAIIQz7DSQONZRGPgu2OCiwAwDQYJKoZIhvcNAQELBQAw\n"
    "TzELMAkGA1UEBhMCVVMxKTAnBgNVBAoTIEludGVybmV0IFNlY3VyaXR5IFJlc2Vh\n"
    "cmNoIEdyb3VwMRUwEwYDVQQDEwxJU1JHIFJvb3QgWDEwHhcNMTUwNjA0MTEwNDM4\n"
    "WhcNMzUwNjA0MTEwNDM4WjBPMQswCQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJu\n"
    "ZXQgU2VjdXJpdHkgUmVzZWFyY2ggR3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBY\n"
    "MTCCAiIwDQYJKoZIhvcNAQEBBQADggIPADCCAgoCggIBAK3oJHP0FDfzm54rVygc\n"
    "h77ct984kIxuPOZXoHj3dcKi/vVqbvYATyjb3miGbESTtrFj/RQSa78f0uoxmyF+\n"
    "0TM8ukj13Xnfs7j/EvEhmkvBioZxaUpmZmyPfjxwv60pIgbz5MDmgK7iS4+3mX6U\n"
    "A5/TR5d8mUgjU+g4rk8Kb4Mu0UlXjIB0ttov0DiNewNwIRt18jA8+o+u3dpjq+sW\n"
    "T8KOEUt+zwvo/7V3LvSye0rgTBIlDHCNAymg4VMk7BPZ7hm/ELNKjD+Jo2FR3qyH\n"
    "B5T0Y3HsLuJvW5iB4YlcNHlsdu87kGJ55tukmi8mxdAQ4Q7e2RCOFvu396j3x+UC\n"
    "B5iPNgiV5+I3lg02dZ77DnKxHZu8A/lJBdiB3QW0KtZB6awBdpUKD9jf1b0SHzUv\n"
    "KBds0pjBqAlkd25HN7rOrFleaJ1/ctaJxQZBKT5ZPt0m9STJEadao0xAH0ahmbWn\n"
    "OlFuhjuefXKnEgV4We0+UXgVCwOPjdAvBbI+e0ocS3MFEvzG6uBQE3xDk3SzynTn\n"
    "jh8BCNAw1FtxNrQHusEwMFxIt4I7mKZ9YIqioymCzLq9gwQbooMDQaHWBfEbwrbw\n"
    "qHyGO0aoSCqI3Haadr8faqU9GY/rOPNk3sgrDQoo//fb4hVC1CLQJ13hef4Y53CI\n"
    "rU7m2Ys6xt0nUW7/vGT1M0NPAgMBAAGjQjBAMA4GA1UdDwEB/wQEAwIBBjAPBgNV\n"
    "HRMBAf8EBTADAQH/MB0GA1UdDgQWBBR5tFnme7bl5AFzgAiIyBpY9umbbjANBgkq\n"
    "hkiG9w0BAQsFAAOCAgEAVR9YqbyyqFDQDLHYGmkgJykIrGF1XIpu+ILlaS/V9lZL\n"
    "ubhzEFnTIZd+50xx+7LSYK05qAvqFyFWhfFQDlnrzuBZ6brJFe+GnY+EgPbk6ZGQ\n"
    "3BebYhtF8GaV0nxvwuo77x/Py9auJ/GpsMiu/X1+mvoiBOv/2X/qkSsisRcOj/KK\n"
    "NFtY2PwByVS5uCbMiogziUwthDyC3+6WVwW6LLv3xLfHTjuCvjHIInNzktHCgKQ5\n"
    "ORAzI4JMPJ+GslWYHb4phowim57iaztXOoJwTdwJx4nLCgdNbOhdjsnvzqvHu7Ur\n"
    "TkXWStAmzOVyyghqpZXjFaH3pO3JLF+l+/+sKAIuvtd7u+Nxe5AW0wdeRlN8NwdC\n"
    "jNPElpzVmbUq4JUagEiuTDkHzsxHpFKVK7q4+63SM1N95R1NbdWhscdCb+ZAJzVc\n"
    "oyi3B43njTOQ5yOf+1CceWxG1bQVs5ZufpsMljq4Ui0/1lvh+wjChP4kqKOJ2qxq\n"
    "4RgqsahDYVvTH9w7jXbyLeiNdd8XM2w9U/t7y0Ff/9yi0GE44Za4rF2LN9d11TPA\n"
    "mRGunUHBcnWEvgJBQl9nJEiU0Zsnvgc/ubhPgXRR4Xq37Z0j4r7g1SgEEzwxA57d\n"
    "emyPxgcYxn/eR44/KJ4EBs+lVDR3veyJm+kXQ99b21/+jh5Xos1AnX5iItreGCc=\n"
    "-----END CERTIFICATE-----\n"
    // ISRG Root X2
    "-----BEGIN CERTIFICATE-----\n"
    "MIICGzCCAaGgAwIBAgIQQdKd0XLq7qeAwSxs6S+HUjAKBggqhkjOPQQDAzBPMQsw\n"
    "CQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJuZXQgU2VjdXJpdHkgUmVzZWFyY2gg\n"
    "R3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBYMjAeFw0yMDA5MDQwMDAwMDBaFw00\n"
    "MDA5MTcxNjAwMDBaME8xCzAJBgNVBAYTAlVTMSkwJwYDVQQKEyBJbnRlcm5ldCBT\n"
    "ZWN1cml0eSBSZXNlYXJjaCBHcm91cDEVMBMGA1UEAxMMSVNSRyBSb290IFgyMHYw\n"
    "EAYHKoZIzj0CAQYFK4EEACIDYgAEzZvVn4CDCuwJSvMWSj5cz3es3mcFDR0HttwW\n"
    "+1qLFNvicWDEukWVEYmO6gbf9yoWHKS5xcUy4APgHoIYOIvXRdgKam7mAHf7AlF9\n"
    "ItgKbppbd9/w+kHsOdx1ymgHDB/qo0IwQDAOBgNVHQ8BAf8EBAMCAQYwDwYDVR0T\n"
    "AQH/BAUwAwEB/zAdBgNVHQ4EFgQUfEKWrt5LSDv6kviejM9ti6lyN5UwCgYIKoZI\n"
    "zj0EAwMDaAAwZQIwe3lORlCEwkSHRhtFcP9Ymd70/aTSVaYgLXTWNLxBo1BfASdW\n"
    "tL4ndQavEi51mI38AjEAi/V3bNTIZargCyzuFJ0nN6T5U6VR5CmD1/iQMVtCnwr1\n"
    "/q4AaOeMSQ+2b1tbFfLn\n"
    "-----END CERTIFICATE-----\n";

// Keep the entries in the order of the PEM blocks: runSelfTest compares certificate i with pin i
// and takes entries 3 and 4 as the two ISRG roots. Admission itself ignores the order. The digits
// must be upper case, because matchesPin compares them exactly with the output of upperHex.
const Pin kPins[] = {
    {"GTS Root R1", "D947432ABDE7B7FA90FC2E6B59101B1280E0E1C7E4E40FA3C6887FFF57A7F4CF"},
    {"GTS Root R3", "34D8A73EE208D9BCDB0D956520934B4E40E69482596E8B6F73C8426B010A6F48"},
    {"GTS Root R4", "349DFA4058C5E263123B398AE795573C4E1313C83FE68F93556CD5E8031B3C7D"},
    {"ISRG Root X1", "96BCEC06264976F37460779ACF28C5A7CFE8A3C0AAE11A8FFCEE05C0BDDF08C6"},
    {"ISRG Root X2", "69729B8E15A86EFC177A57AFB7171DFC64ADD28C2FCA8CF1507E34453CCB1470"},
};
// Taken from the table, so a pin added or removed also changes the counts the self-test expects.
constexpr size_t kPinCount = sizeof kPins / sizeof kPins[0];

// Seconds since the epoch, with 0 meaning the system clock, so the epoch itself cannot be pinned.
// Atomic because a test may set it while another thread is checking dates.
std::atomic<long long> g_pinnedNow{0};
// Plain shared counter that runSelfTest resets and check() raises, so two self-test runs must not
// overlap.
int g_failures = 0;

// "Now" for the date checks: the system clock unless a test pinned it.
bool nowAsX509(mbedtls_x509_time* out) {
  // Loaded once, so the comparison with 0 and the time that is used come from the same value even
  // if a test changes the clock in between.
  long long pinned = g_pinnedNow.load();
  std::time_t t = pinned != 0 ? static_cast<std::time_t>(pinned) : std::time(nullptr);
  return mbedtls_x509_time_gmtime(t, out) == 0;
}

// Both ends of the period count as valid: a certificate whose valid_to equals the current second
// is still current, and so is one whose valid_from equals it.
bool isCurrent(const mbedtls_x509_crt* crt) {
  if (g_pinnedNow.load() == 0)
    return !mbedtls_x509_time_is_past(&crt->valid_to) && !mbedtls_x509_time_is_future(&crt->valid_from);
  mbedtls_x509_time now{};
  // A time that cannot be converted makes the certificate not current, so the root is left out
  // instead of being accepted unchecked.
  if (!nowAsX509(&now)) return false;
  return mbedtls_x509_time_cmp(&crt->valid_to, &now) >= 0 && mbedtls_x509_time_cmp(&crt->valid_from, &now) <= 0;
}

// Gives 64 hex digits, or an empty string when hashing fails. Callers must treat empty as no
// match.
std::string sha256Hex(const unsigned char* data, size_t length) {
  unsigned char digest[32];
  // The final 0 selects SHA-256; a 1 there would give SHA-224 and no pin would match.
  if (mbedtls_sha256(data, length, digest, 0) != 0) return std::string();
  return upperHex(digest, sizeof digest);
}

// Exact and case-sensitive. With a pinCount of 0 nothing matches, so an empty table trusts
// nothing.
bool matchesPin(const std::string& fingerprint, const Pin* pins, size_t pinCount) {
  for (size_t i = 0; i < pinCount; ++i) {
    const char* f = pins[i].fingerprint;
    if (fingerprint.size() == std::strlen(f) && fingerprint.compare(f) == 0) return true;
  }
  return false;
}

// Appends to chain, which must already be initialised, and returns how many certificates went in.
// pemLength has to include the terminating zero byte: Mbed TLS looks for it at the end before it
// treats the input as PEM, and otherwise tries to read the text as DER.
size_t addFrom(mbedtls_x509_crt* chain, const unsigned char* pem, size_t pemLength, const Pin* pins,
               size_t pinCount) {
  mbedtls_x509_crt parsed;
  mbedtls_x509_crt_init(&parsed);
  size_t added = 0;
  // A positive result is the number of PEM blocks that failed while others parsed, so >= 0 keeps
  // the good ones. With five blocks and one broken the result is 1, and the other four go on to
  // the pin check. A negative result adds nothing.
  if (mbedtls_x509_crt_parse(&parsed, pem, pemLength) >= 0) {
    // An initialised but empty list still has a head node whose raw.p is null, so testing c alone
    // would hash a certificate that is not there.
    for (const mbedtls_x509_crt* c = &parsed; c && c->raw.p; c = c->next) {
      std::string fp = sha256Hex(c->raw.p, c->raw.len);
      // Any of the three failures skips this certificate only; the rest of the list is still
      // considered.
      if (fp.empty() || !matchesPin(fp, pins, pinCount) || !isCurrent(c)) continue;
      // Parses exactly the bytes that were hashed. parse_der makes its own copy, so chain does not
      // depend on the scratch list freed below.
      if (mbedtls_x509_crt_parse_der(chain, c->raw.p, c->raw.len) == 0) ++added;
    }
  }
  mbedtls_x509_crt_free(&parsed);
  return added;
}

// With a pinned clock, the library's own date flags (system clock) are
// replaced by the pinned clock's verdict.
int pinnedDateFlags(void*, mbedtls_x509_crt* crt, int, uint32_t* flags) {
  *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
  mbedtls_x509_time now{};
  if (!nowAsX509(&now)) {
    *flags |= MBEDTLS_X509_BADCERT_EXPIRED;
    // The verdict travels in flags. A non-zero return from a verification callback would abort the
    // whole verification as a fatal error.
    return 0;
  }
  // Strict comparisons, so the boundary seconds are valid here just as they are in isCurrent.
  if (mbedtls_x509_time_cmp(&crt->valid_to, &now) < 0) *flags |= MBEDTLS_X509_BADCERT_EXPIRED;
  if (mbedtls_x509_time_cmp(&crt->valid_from, &now) > 0) *flags |= MBEDTLS_X509_BADCERT_FUTURE;
  return 0;
}

// Reports whether the certificate verifies against chain and nothing else. A certificate that
// fails to parse gives false, the same answer as one that is not trusted, so a test expecting
// false needs other proof that its input is readable.
bool chainsTo(const unsigned char* pem, size_t pemLength, mbedtls_x509_crt* chain) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  bool ok = false;
  // Demands 0, unlike addFrom: input with even one unreadable block is refused as a whole.
  if (mbedtls_x509_crt_parse(&crt, pem, pemLength) == 0) {
    uint32_t flags = 0;
    bool pinned = g_pinnedNow.load() != 0;
    // The two null arguments before flags mean no revocation list and no expected host name, which
    // suits an intermediate that names no host. The date callback is passed only with a pinned
    // clock; otherwise the library's own date flags stand.
    int rc = mbedtls_x509_crt_verify(&crt, chain, nullptr, nullptr, &flags, pinned ? pinnedDateFlags : nullptr,
                                     nullptr);
    ok = rc == 0 && flags == 0;
  }
  mbedtls_x509_crt_free(&crt);
  return ok;
}

// Records the outcome and carries on, so one run reports every broken rule instead of stopping at
// the first.
void check(bool ok, const std::string& rule) {
  if (ok) {
    Logger::log(Logger::INFO, "[TlsCaBundleSelfTest] PASS " + rule, __FILE__, __LINE__);
  } else {
    ++g_failures;
    Logger::log(Logger::ERROR, "[TlsCaBundleSelfTest] FAILED: " + rule, __FILE__, __LINE__);
  }
}

// A compiled-in fixture as PEM text ending with a zero byte; empty when missing.
// gts_we1.pem and gts_wr1.pem are Google Trust Services' public WE1 (issued by
// GTS Root R4) and WR1 (issued by GTS Root R1) intermediates, valid until
// 2029-02-20.
std::string fixturePem(const char* resource) {
  QFile f(QString::fromLatin1(resource));
  if (!f.open(QIODevice::ReadOnly)) return std::string();
  QByteArray data = f.readAll();
  std::string pem(data.constData(), static_cast<size_t>(data.size()));
  // Counted in size(), so callers can pass size() straight to the parser as the length of PEM
  // text.
  pem.push_back('\0');
  return pem;
}

const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

// Adds to whatever chain already holds, so other roots can share the list. sizeof counts the
// literal's closing zero, as addFrom requires. A root that is refused shows only as a lower count,
// never as an error.
size_t addPinnedRoots(mbedtls_x509_crt* chain) {
  return addFrom(chain, bytes(kBundlePem), sizeof kBundlePem, kPins, kPinCount);
}

size_t pinnedRootCount() { return kPinCount; }

// Applies to the whole process and stays until it is set again. It decides which roots addFrom
// admits and how chainsTo judges dates; a verification run without pinnedDateFlags still uses the
// library's clock.
void setClockForTest(std::time_t now) { g_pinnedNow.store(static_cast<long long>(now)); }

// The checks build on each other: first the bundle by itself, then real intermediates against it,
// then inputs that must be refused. Roots are admitted by date as well, so the result also depends
// on the clock in force.
int runSelfTest() {
  g_failures = 0;
  // Follows kPinCount despite its name, so the messages stay right if the table changes size.
  const std::string five = std::to_string(kPinCount);

  mbedtls_x509_crt bundle;
  mbedtls_x509_crt_init(&bundle);
  int parseRc = mbedtls_x509_crt_parse(&bundle, bytes(kBundlePem), sizeof kBundlePem);
  check(parseRc == 0, "every certificate in the embedded bundle parses");

  size_t count = 0;
  for (const mbedtls_x509_crt* c = &bundle; c && c->raw.p; c = c->next) ++count;
  check(count == kPinCount, "the bundle holds exactly " + five + " roots (found " + std::to_string(count) + ")");

  // These three start false when there is nothing to examine; otherwise an empty bundle would pass
  // the rules below without a single comparison.
  bool pinsInOrder = count == kPinCount;
  bool selfIssued = count > 0;
  bool lateEnough = count > 0;
  size_t i = 0;
  for (const mbedtls_x509_crt* c = &bundle; c && c->raw.p; c = c->next, ++i) {
    // The bound comes first because a bundle with more certificates than pins would otherwise read
    // past the end of kPins.
    if (i >= kPinCount || sha256Hex(c->raw.p, c->raw.len) != kPins[i].fingerprint) pinsInOrder = false;
    // Compares the names as raw DER, lengths first so memcmp stays inside both buffers. It shows
    // that issuer and subject are the same name; it does not check the signature.
    if (c->subject_raw.len != c->issuer_raw.len ||
        std::memcmp(c->subject_raw.p, c->issuer_raw.p, c->subject_raw.len) != 0)
      selfIssued = false;
    // Only the year counts: an end date in December 2027 fails and one on 1 January 2028 passes.
    if (c->valid_to.year < 2028) lateEnough = false;
  }
  check(pinsInOrder, "each root's SHA-256 matches its pin, in order");
  check(selfIssued, "every entry is a self-issued root, not an intermediate");
  check(lateEnough, "no root expires before 2028");
  mbedtls_x509_crt_free(&bundle);

  mbedtls_x509_crt trusted;
  mbedtls_x509_crt_init(&trusted);
  size_t added = addPinnedRoots(&trusted);
  check(added == kPinCount, "addPinnedRoots() trusts all " + five + " roots today (added " + std::to_string(added) + ")");

  const std::string we1 = fixturePem(":/fixtures/gts_we1.pem");
  const std::string wr1 = fixturePem(":/fixtures/gts_wr1.pem");
  // A missing fixture fails the rule instead of skipping it, and added > 0 avoids verifying
  // against an empty chain.
  check(!we1.empty() && added > 0 && chainsTo(bytes(we1.data()), we1.size(), &trusted),
        "GTS WE1 (the service host's current issuer) chains to the bundle alone");
  check(!wr1.empty() && added > 0 && chainsTo(bytes(wr1.data()), wr1.size(), &trusted),
        "GTS WR1 (the RSA hierarchy) chains to the bundle alone");
  mbedtls_x509_crt_free(&trusted);

  // Entries 3 and 4 are the ISRG roots, so none of the GTS roots gets into the narrow chain.
  const Pin isrgOnly[] = {kPins[3], kPins[4]};
  mbedtls_x509_crt narrow;
  mbedtls_x509_crt_init(&narrow);
  size_t narrowAdded = addFrom(&narrow, bytes(kBundlePem), sizeof kBundlePem, isrgOnly, 2);
  check(narrowAdded == 2, "a narrower pin table admits only its own roots");
  // The earlier check showed that this same fixture parses and verifies with all the roots, so a
  // refusal here comes from the absent root. The emptiness test keeps a missing fixture from
  // passing as a refusal.
  check(!we1.empty() && !chainsTo(bytes(we1.data()), we1.size(), &narrow),
        "WE1 is refused when GTS Root R4 is not trusted");
  mbedtls_x509_crt_free(&narrow);

  mbedtls_x509_crt unpinned;
  mbedtls_x509_crt_init(&unpinned);
  // The 1 stands in for a missing fixture so that the comparison with 0 fails; a real 0 must come
  // from addFrom turning the certificate away.
  size_t unpinnedAdded = we1.empty() ? 1 : addFrom(&unpinned, bytes(we1.data()), we1.size(), kPins, kPinCount);
  check(unpinnedAdded == 0, "an unpinned CA certificate in the bundle is not trusted");
  mbedtls_x509_crt_free(&unpinned);

  std::string altered(kBundlePem, sizeof kBundlePem);  // with its zero byte
  // Starts at the full count, so if the text to alter is not found the final check fails.
  size_t kept = kPinCount;
  size_t at = altered.find("MIIF");
  // Lines are 64 characters plus a newline, and 200 = 3 * 65 + 5, so the offset lands inside the
  // fourth base64 line of the first root and not on a line break.
  if (at != std::string::npos && at + 200 < altered.size() - 1) {
    char& ch = altered[at + 200];
    // Swaps in another valid base64 character, and one that always differs from the old. The text
    // still decodes but to other bytes, so the root is lost whether the parser or the pin turns it
    // away.
    ch = ch == 'A' ? 'B' : 'A';
    mbedtls_x509_crt copy;
    mbedtls_x509_crt_init(&copy);
    kept = addFrom(&copy, bytes(altered.data()), altered.size(), kPins, kPinCount);
    mbedtls_x509_crt_free(&copy);
  }
  check(kept < kPinCount,
        "a root whose bytes were altered is not trusted (" + std::to_string(kept) + " of " + five + " kept)");

  if (g_failures == 0)
    Logger::log(Logger::INFO, "[TlsCaBundleSelfTest] all pinned-root rules hold", __FILE__, __LINE__);
  return g_failures;
}

}  // namespace TlsCaBundle
