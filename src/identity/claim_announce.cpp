/*
 * Builds the text to sign and the JSON body of a claim announcement, reads the service's reply,
 * and works out the clock offset and the wait before the next announcement. The functions keep no
 * state: the caller passes the previous offset and the failure count in and stores the results.
 * The same ts has to go into signBytes and buildBody, or the signature does not cover the time
 * that is sent.
 */
#include "identity/claim_announce.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

#include "foundation/json_reader.h"

namespace ClaimAnnounce {

// Each part ends in a newline, the last one included: context, code "AB" and ts 1700 give
// context\nAB\n1700\n. Changing a single byte here changes what is signed.
std::string signBytes(const std::string& deviceCode, std::int64_t ts) {
  std::string out = kClaimAnnounceContext;
  out += '\n';
  out += deviceCode;
  out += '\n';
  out += std::to_string(ts);
  out += '\n';
  return out;
}

std::string buildBody(const std::string& deviceCode, const std::string& identityPub, const std::string& platform,
                      const std::string& version, std::int64_t ts, const std::string& sig) {
  std::string b = "{\"device_code\":\"";
  jsonEscapeInto(b, deviceCode);
  b += "\",\"identity_pub\":\"";
  jsonEscapeInto(b, identityPub);
  b += "\",\"platform\":\"";
  jsonEscapeInto(b, platform);
  b += "\",\"version\":\"";
  jsonEscapeInto(b, version);
  b += "\",\"ts\":";
  b += std::to_string(ts);
  b += ",\"sig\":\"";
  jsonEscapeInto(b, sig);
  b += "\"}";
  return b;
}

namespace {

// A JSON number truncated toward zero, kept inside the int64 range.
std::int64_t truncated(double v) {
  // Casting a double outside the int64 range is undefined, so such values are pinned first, with
  // limits a little inside the true ones. NaN is not below 0 and gives INT64_MAX; 12.9 gives 12.
  if (!std::isfinite(v)) return v < 0 ? INT64_MIN : INT64_MAX;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(v));
}

std::string str(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString().toStdString() : std::string();
}

}  // namespace

Reply parseReply(const HttpFetch::Result& result) {
  Reply r;
  if (result.status == 0) return r;
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(QByteArray::fromStdString(result.body), &err);
  const bool isObject = err.error == QJsonParseError::NoError && doc.isObject();
  const QJsonObject o = isObject ? doc.object() : QJsonObject();
  const QJsonValue serverTime = o.value(QStringLiteral("server_time_ms"));
  // Read before the status is judged, so a 401 or 429 reply can still correct the clock, which a
  // refused timestamp may need.
  if (serverTime.isDouble() && serverTime.toDouble() > 0) r.serverTimeMs = truncated(serverTime.toDouble());
  if (result.status == 401) {
    r.status = Refused;
    return r;
  }
  if (result.status == 429) {
    r.status = RateLimited;
    return r;
  }
  if (!result.ok || result.status < 200 || result.status > 299 || !isObject) return r;
  const QJsonValue next = o.value(QStringLiteral("next_s"));
  // Taken from a 2xx object only; a rate-limited reply's next_s is not used.
  if (next.isDouble()) r.nextS = truncated(next.toDouble());
  const std::string state = str(o, "state");
  if (state == "unassigned") {
    r.status = Unassigned;
  } else if (state == "enrolled") {
    r.status = Enrolled;
  } else if (state == "claimed") {
    const QJsonObject e = o.value(QStringLiteral("enrol")).toObject();
    Enrolment en;
    en.shopcode = str(e, "shopcode");
    en.shopName = str(e, "shop_name");
    en.deviceId = str(e, "device_id");
    en.accessToken = str(e, "access_token");
    en.refreshToken = str(e, "refresh_token");
    en.identity = str(e, "identity");
    // An older place for the same value is not assumed: the top-level identity is used when the
    // enrol object has none, and it may stay empty.
    if (en.identity.empty()) en.identity = str(o, "identity");
    // A claim missing one of these four leaves the status as constructed, so a half-filled
    // enrolment is not passed on.
    if (!en.shopcode.empty() && !en.deviceId.empty() && !en.accessToken.empty() && !en.refreshToken.empty()) {
      r.status = Claimed;
      r.enrolment = en;
    }
  }
  return r;
}

// Takes the server time as read halfway through the exchange: sent 1000, arrived 1400 and server
// 5000 give midpoint 1200 and offset 3800. A local clock that stepped back in between keeps the
// previous offset.
std::int64_t clockOffsetFrom(const Reply& reply, std::int64_t sentMs, std::int64_t arrivedMs, std::int64_t previous) {
  if (arrivedMs < sentMs || reply.serverTimeMs <= 0) return previous;
  // The difference fits unsigned even when the two readings lie far apart.
  const std::uint64_t span = static_cast<std::uint64_t>(arrivedMs) - static_cast<std::uint64_t>(sentMs);
  const std::int64_t midpoint = sentMs + static_cast<std::int64_t>(span / 2);
  std::int64_t offset = 0;
  // A server time that puts the clock further off than any real clock can be
  // (a reply of 1e19) is not a time: the offset stays as it was.
  if (__builtin_sub_overflow(reply.serverTimeMs, midpoint, &offset) || offset > kMaxClockOffsetMs ||
      offset < -kMaxClockOffsetMs) {
    return previous;
  }
  return offset;
}

std::int64_t correctedTime(std::int64_t localMs, std::int64_t offsetMs) {
  std::int64_t sum = 0;
  // The sum can only overflow in the direction of the offset, so its sign picks the limit.
  if (__builtin_add_overflow(localMs, offsetMs, &sum)) return offsetMs > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

std::int64_t delayMs(const Reply& reply, std::int32_t failures, std::int64_t jitterMs) {
  const std::int64_t jitter = std::clamp<std::int64_t>(jitterMs, -10000, 10000);
  switch (reply.status) {
    case Unassigned:
    case Claimed:
    case Enrolled: {
      // No next_s, or a negative one, means 30 s; otherwise it is held to 10..300 s. With next_s 5
      // and jitter -3000 the base is 10000, the sum 7000, and the floor lifts it to 10000.
      const std::int64_t base = reply.nextS < 0 ? 30000 : std::clamp<std::int64_t>(reply.nextS, 10, 300) * 1000;
      return std::max<std::int64_t>(base + jitter, 10000);
    }
    default: {
      // Failures wait 30, 60, 120, 240 and then 300 s. The cap follows the jitter, so at five
      // failures jitter can only shorten the wait: -4000 gives 296000, +4000 stays at 300000.
      std::int64_t base = 300000;
      if (failures <= 1) base = 30000;
      else if (failures == 2) base = 60000;
      else if (failures == 3) base = 120000;
      else if (failures == 4) base = 240000;
      return std::min<std::int64_t>(base + jitter, 300000);
    }
  }
}

}  // namespace ClaimAnnounce
