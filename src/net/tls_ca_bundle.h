#pragma once
// The public roots the signalling TLS trusts whatever the PC's own store holds:
// five root certificates compiled in, each pinned by the SHA-256 of its DER.
#include <cstddef>
#include <ctime>

#include <mbedtls/x509_crt.h>

namespace TlsCaBundle {

struct Pin {
  const char* name;         // the root's common name
  const char* fingerprint;  // SHA-256 of the DER, 64 upper-case hex digits
};

// Adds every compiled-in root that matches a pin and is valid now; returns how
// many were added (0 to 5).
size_t addPinnedRoots(mbedtls_x509_crt* chain);
size_t pinnedRootCount();

// Checks the bundle's rules; returns the number that failed.
int runSelfTest();

// Test seam: certificate dates are judged against this time instead of the
// system clock (0 goes back to the system clock).
void setClockForTest(std::time_t now);

}  // namespace TlsCaBundle
