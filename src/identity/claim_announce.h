#pragma once
// The pure pieces of the claim announce: the bytes the identity key signs,
// the request body, the reading of the answer, the clock offset and the delay
// before the next announce. No I/O, no state, no logging.
#include <cstdint>
#include <string>

#include "foundation/json_escape.h"
#include "net/http_fetch.h"

namespace ClaimAnnounce {

// Names the exchange and its version; the service verifies over the same text.
constexpr const char kClaimAnnounceContext[] = "tarnwick-claim-announce/v1.0";
static_assert(sizeof(kClaimAnnounceContext) - 1 == 28, "the context is 28 characters");

enum Status : int { Unassigned = 0, Claimed = 1, Enrolled = 2, Refused = 3, RateLimited = 4, Failed = 5 };

struct Enrolment {
  std::string shopcode;
  std::string shopName;
  std::string deviceId;
  std::string accessToken;
  std::string refreshToken;
  std::string identity;
};

struct Reply {
  Status status = Failed;
  std::int64_t nextS = -1;         // -1 when absent
  std::int64_t serverTimeMs = -1;  // -1 when absent
  Enrolment enrolment;             // only for Claimed
};

// context "\n" code "\n" ts "\n"
std::string signBytes(const std::string& deviceCode, std::int64_t ts);

// {"device_code":..,"identity_pub":..,"platform":..,"version":..,"ts":N,"sig":..}
std::string buildBody(const std::string& deviceCode, const std::string& identityPub, const std::string& platform,
                      const std::string& version, std::int64_t ts, const std::string& sig);

Reply parseReply(const HttpFetch::Result& result);

// The furthest a device clock is believed off the service's: 200 years
// (a clock reset to 1970 is about 56 years off).
constexpr std::int64_t kMaxClockOffsetMs = 200LL * 366 * 24 * 3600 * 1000;

// The offset to add to the local clock (server time minus the request's local
// midpoint), or the previous one when the reply cannot tell or the offset
// would lie beyond kMaxClockOffsetMs.
std::int64_t clockOffsetFrom(const Reply& reply, std::int64_t sentMs, std::int64_t arrivedMs, std::int64_t previous);

// The local clock plus the offset, saturated at the int64 range.
std::int64_t correctedTime(std::int64_t localMs, std::int64_t offsetMs);

// Milliseconds before the next announce.
std::int64_t delayMs(const Reply& reply, std::int32_t failures, std::int64_t jitterMs);

// Appends text escaped for a JSON string (byte-wise; not validated as UTF-8).
using ::jsonEscapeInto;

}  // namespace ClaimAnnounce
