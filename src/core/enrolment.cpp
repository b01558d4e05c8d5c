// Enrolment and sign-in: the two ways a node becomes a device of an outlet,
// both ending in activate with the credentials the service hands out. Both
// refuse to move the node while another outlet's records still wait for the
// service, and nothing is sent when a refusal can be told beforehand, so that
// no code is spent for nothing.
#include "core/printer_node_app.h"
#include "core/report_journal.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSettings>

#include <chrono>

#include "core/json_text.h"
#include "foundation/logger.h"
#include "health/node_telemetry.h"
#include "jobs/job_outbox.h"
#include "jobs/order_number.h"
#include "net/http_fetch.h"

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

// In seconds, unlike the constants below, because it stands in for the reply's expires_in when
// that has no leading digits.
constexpr std::int64_t kEnrolLifetimeDefaultS = 3600;
// Thirty minutes, used by both the phone sign-in and the portal claim, neither of which reads a
// lifetime from a reply.
constexpr std::int64_t kSignInLifetimeMs = 1800000;
// Fifteen minutes after a 4xx status, since the same code would most likely be refused again; any
// other failure waits the one minute below.
constexpr std::int64_t kRetryAfterRefusalMs = 900000;
constexpr std::int64_t kRetryAfterFailureMs = 60000;
// Reported when enrolDevice refuses without sending anything. It lies in the 4xx range, so
// tryEnrolFromSettings takes the long wait for it.
constexpr int kLocalRefusalStatus = 409;

constexpr const char kNoServer[] = "No server is configured for this node.";
constexpr const char kIncomplete[] = "The server's reply was incomplete. Try again.";

// One setup-step usage report, under the outlet or "_node" before sign-in.
void reportSetupStep(const std::string& outlet, const std::string& choice, bool ok, SteadyPoint startedAt) {
  NodeTelemetry::Fields f;
  f.outcome = ok ? "ok" : "fail";
  f.choice = choice;
  f.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count();
  // outlet is empty when the node has none yet, for example during a first code request; the
  // report then still has a name to go under.
  NodeTelemetry::reportFor(outlet.empty() ? std::string("_node") : outlet, "setup_step", f);
}

std::string pendingOtherShopHint(const std::string& other) {
  return "This computer still has job records for outlet '" + other +
         "' that have not reached the server. Sign in to outlet '" + other + "' (type " + other +
         " as the outlet code to move here) so they can be sent, or contact tarnwick support.";
}

// What a failed request's log line says about it.
std::string failureDetail(int status, const std::string& body, const std::string& clientError) {
  // Gives the status and the length of the body but not its text, so what the service wrote does
  // not reach the log. Status 0 means no HTTP reply arrived, and then the client's own error is
  // used.
  if (status != 0) return "HTTP " + std::to_string(status) + " (" + std::to_string(body.size()) + " bytes)";
  return clientError.empty() ? std::string("no reply") : clientError;
}

// The leading decimal integer of text, or fallback when it has none.
std::int64_t leadingInteger(const std::string& text, std::int64_t fallback) {
  // "3600" and "3600.5" both give 3600, "0" gives 0, and "" or "-5" gives the fallback because no
  // digit comes first. At most 18 digits are read, which keeps v within 64 bits.
  std::size_t i = 0;
  std::int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 18) v = v * 10 + (text[i++] - '0');
  return i == 0 ? fallback : v;
}

// "email" when the contact holds an "@", else "phone", with the value.
std::string contactMember(const std::string& contact) {
  const char* key = contact.find('@') != std::string::npos ? "email" : "phone";
  return std::string("\"") + key + "\":\"" + jsonString(contact, 120) + "\"";
}

std::string trimmed(const QString& s) { return s.trimmed().toStdString(); }

}  // namespace

QString PrinterNodeApp::enrolCodeHash(const std::string& code) {
  // The hash is 64 lowercase hex characters. It lets the settings record which command-line code
  // was retired without holding the code itself, and tryEnrolFromSettings compares against it as
  // text.
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromStdString(code), QCryptographicHash::Sha256).toHex());
}

void PrinterNodeApp::setSignInTransport(std::function<std::pair<int, std::string>(const std::string&)> transport) {
  // claimWithPhone copies the function under the same mutex. While one is set it takes the place
  // of the HTTP request: it gets the JSON body and returns the status and the reply body. An empty
  // function restores the real request.
  std::lock_guard<std::mutex> lk(stateMutex);
  signInTransport = std::move(transport);
}

// Enrolment from typed text. It asks signInRefusal first because enrolDevice does not; it passes
// no status pointer, since only the retry timing in tryEnrolFromSettings needs one.
bool PrinterNodeApp::enrolWithCode(const std::string& outletText, const std::string& codeText, std::string* error) {
  // The outlet code is lowercased, but the enrolment code keeps its case and is only trimmed.
  const std::string outlet = QString::fromStdString(outletText).trimmed().toLower().toStdString();
  const std::string code = trimmed(QString::fromStdString(codeText));
  if (outlet.empty() || code.empty()) {
    if (error) *error = "Enter the outlet code and the enrolment code.";
    return false;
  }
  const std::string refusal = signInRefusal();
  if (!refusal.empty()) {
    if (error) *error = refusal;
    return false;
  }
  return enrolDevice(outlet, code, error, nullptr);
}

// Shared by the typed and the settings path. *status ends as the HTTP status, as 409 for a refusal
// made here, or as 0 when no server is configured or no reply came. True is returned only after
// activate has run.
bool PrinterNodeApp::enrolDevice(const std::string& outlet, const std::string& code, std::string* error,
                                 int* status) {
  if (status) *status = 0;
  // Checked before the request, because a code the service has accepted could not be given back if
  // the node then had to refuse the move.
  const std::string other = pendingShopOtherThan(outlet);
  if (!other.empty()) {
    if (error) *error = pendingOtherShopHint(other);
    Logger::log(Logger::WARN,
                "[Device] enrolment for shop '" + outlet + "' not attempted: job records for shop '" + other +
                    "' are still waiting for the server",
                __FILE__, __LINE__);
    if (status) *status = kLocalRefusalStatus;
    return false;
  }
  const std::string origin = apiOrigin();
  if (origin.empty()) {
    if (error) *error = kNoServer;
    return false;
  }
  std::string body = "{\"shopcode\":\"" + jsonString(outlet, 64) + "\",\"code\":\"" + jsonString(code, 64) + "\"";
  // The result is appended directly after a complete member, so it must be empty or start with its
  // own comma. It is built from the first 64 characters of the code, the same limit the code
  // member is given.
  body += identityOfferFields(outlet, code.substr(0, 64));
  body += "}";
  const SteadyPoint start = std::chrono::steady_clock::now();
  const HttpFetch::Result r =
      HttpFetch::post(origin + "/api/node/enroll", body, "application/json", 4096, 8000, std::string(), stopCheck());
  if (status) *status = r.status;
  if (r.ok) {
    const std::string device = getJsonValue(r.body, "device_id");
    const std::string refresh = getJsonValue(r.body, "refresh_token");
    const std::string access = getJsonValue(r.body, "access_token");
    // All three are needed before activate. A partial reply leaves the node as it was, even though
    // the status said success.
    if (device.empty() || refresh.empty() || access.empty()) {
      if (error) *error = kIncomplete;
      Logger::log(Logger::WARN, "[Device] enrolment reply was missing a field; ignoring it", __FILE__, __LINE__);
      return false;
    }
    const std::int64_t lifetimeS = leadingInteger(getJsonValue(r.body, "expires_in"), kEnrolLifetimeDefaultS);
    // The lifetime goes in as milliseconds: an expires_in of "3600" becomes 3600000.
    activate(outlet, device, refresh, access, lifetimeS * 1000);
    noteIdentityReply(r.body, device, "enrolment");
    Logger::log(Logger::INFO, "[Device] enrolled as " + jobRef(device) + " for shop " + outlet, __FILE__, __LINE__);
    reportSetupStep(outlet, "assign_code", true, start);
    return true;
  }
  // The refusal word is looked for under "reason" first and under "error" only when that is empty;
  // the same word then picks both the user's hint and the usage report's choice.
  std::string reason = getJsonValue(r.body, "reason");
  if (reason.empty()) reason = getJsonValue(r.body, "error");
  if (error) *error = enrolRefusalHint(r.status, reason);
  reportSetupStep(outlet, NodeTelemetry::setupRefusalChoice(r.status, reason), false, start);
  Logger::log(Logger::WARN, "[Device] enrolment refused: " + failureDetail(r.status, r.body, r.error), __FILE__,
              __LINE__);
  return false;
}

// Enrols without a user, from the settings or the command line. It paces itself, so it may be
// called as often as the caller likes.
void PrinterNodeApp::tryEnrolFromSettings() {
  const std::int64_t now = steadyMs();
  // 0 means no attempt yet, so the first call is not held back. After a refusal at time 1000000
  // the next attempt comes no earlier than 1900000.
  if (lastEnrolAttemptMs != 0 && now - lastEnrolAttemptMs < enrolRetryGapMs) return;
  std::string code, outlet;
  {
    // The settings object lives only in this block, so it is closed before the network request
    // starts.
    std::unique_ptr<QSettings> s = nodeSettings();
    code = trimmed(s->value(QStringLiteral("enrolCode")).toString());
    outlet = trimmed(s->value(QStringLiteral("enrolShopcode")).toString());
    // A code in the settings wins over the command-line one, which is used only while it has not
    // been retired. The outlet comes from the settings in both cases.
    if (code.empty() && !config.enrolCode.empty() && !enrolCodeRetired.load()) {
      if (enrolCodeHash(config.enrolCode) == s->value(QStringLiteral("retiredEnrolCode")).toString()) {
        // A restart with the same command-line code presents nothing.
        enrolCodeRetired.store(true);
        return;
      }
      code = config.enrolCode;
    }
  }
  if (code.empty() || outlet.empty()) return;
  // Set only once a code and an outlet are at hand, so calls that find nothing to present do not
  // start the waiting time.
  lastEnrolAttemptMs = now;
  enrolAttempts.fetch_add(1);
  int status = 0;
  std::string error;
  // A 403 or the local 409 gives 15 minutes; a 500, or 0 for no reply, gives one minute. The gap
  // is not changed on success.
  if (!enrolDevice(outlet, code, &error, &status))
    enrolRetryGapMs = status >= 400 && status <= 499 ? kRetryAfterRefusalMs : kRetryAfterFailureMs;
  // On success activate has retired the configured code already.
}

// First half of the phone sign-in: it asks the service to send a code and keeps nothing in the
// node. The contact and the code are both given again to claimWithPhone.
bool PrinterNodeApp::requestPhoneOtp(const std::string& contact, std::string* error) {
  const std::string origin = apiOrigin();
  if (origin.empty()) {
    if (error) *error = kNoServer;
    return false;
  }
  const std::string body = "{" + contactMember(contact) + "}";
  const SteadyPoint start = std::chrono::steady_clock::now();
  const HttpFetch::Result r = HttpFetch::post(origin + "/api/node/auth/request-otp", body, "application/json", 4096,
                                              15000, std::string(), stopCheck());
  reportSetupStep(shopcode(), "otp_sent", r.ok, start);
  if (!r.ok) {
    // The service's own wording goes to the user when it sent one. Without it, status 0 is told
    // apart from a refusal, since only the first points to the connection.
    const std::string text = getJsonValue(r.body, "error");
    if (error) {
      if (!text.empty())
        *error = text;
      else if (r.status == 0)
        *error = "Could not reach the server. Check this PC's internet.";
      else
        *error = "The server refused the request.";
    }
    Logger::log(Logger::WARN, "[Setup] OTP request failed: " + failureDetail(r.status, r.body, r.error), __FILE__,
                __LINE__);
    return false;
  }
  Logger::log(Logger::INFO, "[Setup] verification code requested", __FILE__, __LINE__);
  return true;
}

// Returns the cleaned code, or an empty string when it is malformed: " K7M2P9QA " becomes
// "k7m2p9qa", while "k7 m2p9qa" is rejected for the blank inside.
std::string PrinterNodeApp::normalizeTakeoverShopcode(const std::string& text) {
  const char* blanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(blanks);
  std::string out = text.substr(first, last - first + 1);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only these characters get through, which is why claimWithPhone can put the result into its
    // JSON body without escaping. Allowing more here would mean escaping it there.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::string();
  }
  // Measured after trimming, so surrounding blanks do not count towards the 3 to 64 characters.
  if (out.size() < 3 || out.size() > 64) return std::string();
  return out;
}

// Second half of the phone sign-in: local refusals first, then the request, then the checks that
// need the reply, and activate last. Until activate runs, each way out leaves the node's sign-in
// unchanged. The output pointers may be null.
bool PrinterNodeApp::claimWithPhone(const QString& loginText, const QString& codeText, const QString& outletName,
                                    const QString& takeoverText, QString* refusal, QString* outletNameOut,
                                    QString* reasonWord, int* httpStatus) {
  // Always returns false, so that a refusal can be written as one return statement.
  auto refuse = [refusal](const std::string& why) {
    if (refusal) *refusal = QString::fromStdString(why);
    return false;
  };
  // Refuses a sign-in to outlet while another outlet's records wait.
  auto otherOutletWaits = [this, &refuse](const std::string& outlet) {
    const std::string other = pendingShopOtherThan(outlet);
    if (other.empty()) return false;
    Logger::log(Logger::WARN,
                "[Setup] sign-in to shop '" + outlet + "' refused: job records for shop '" + other +
                    "' are still waiting for the server",
                __FILE__, __LINE__);
    refuse(pendingOtherShopHint(other));
    return true;
  };
  // Reset before any check, so after a local refusal the caller reads an empty reason and status 0
  // rather than values from an earlier call.
  if (reasonWord) reasonWord->clear();
  if (httpStatus) *httpStatus = 0;
  const std::string contact = loginText.toStdString();
  const std::string code = codeText.toStdString();
  const std::string shopName = outletName.toStdString();
  const std::string takeover = takeoverText.toStdString();

  const std::string already = signInRefusal();
  if (!already.empty()) {
    Logger::log(Logger::WARN, "[Setup] sign-in refused: this printer is already signed in (sign out first)",
                __FILE__, __LINE__);
    return refuse(already);
  }
  const std::string origin = apiOrigin();
  if (origin.empty()) return refuse(kNoServer);
  // Stays empty when no takeover was asked for. The service then names the outlet, and it is known
  // only from the reply.
  std::string outlet;
  if (!takeover.empty()) {
    outlet = normalizeTakeoverShopcode(takeover);
    if (outlet.empty()) {
      Logger::log(Logger::WARN, "[Setup] sign-in refused before the network: the shop code to take over is malformed",
                  __FILE__, __LINE__);
      return refuse(
          "That is not an outlet code. An outlet code is letters and digits, like k7m2p9qa. Leave it empty to start "
          "a new outlet.");
    }
    // The outlet is known before the request: refuse now rather than spend
    // the one-time code on a device this node would then throw away.
    if (otherOutletWaits(outlet)) return false;
  }

  std::string body = "{" + contactMember(contact) + ",\"code\":\"" + jsonString(code, 16) + "\"";
  if (!outlet.empty()) body += ",\"shopcode\":\"" + outlet + "\",\"takeover\":true";
  if (!shopName.empty()) body += ",\"shop_name\":\"" + jsonString(shopName, 120) + "\"";
  body += identityOfferFields(outlet, code.substr(0, 16));
  body += "}";

  const SteadyPoint start = std::chrono::steady_clock::now();
  std::function<std::pair<int, std::string>(const std::string&)> transport;
  {
    // Copied under the lock and called outside it, so stateMutex is not held for the length of a
    // sign-in request.
    std::lock_guard<std::mutex> lk(stateMutex);
    transport = signInTransport;
  }
  HttpFetch::Result r;
  if (transport) {
    const std::pair<int, std::string> answer = transport(body);
    r.status = answer.first;
    r.body = answer.second;
    // The transport supplies only a status and a body, so success is worked out here as any 2xx
    // status. error stays empty.
    r.ok = r.status >= 200 && r.status <= 299;
  } else {
    r = HttpFetch::post(origin + "/api/node/auth/claim", body, "application/json", 4096, 20000, std::string(),
                        stopCheck());
  }
  if (httpStatus) *httpStatus = r.status;

  if (!r.ok) {
    const std::string reason = getJsonValue(r.body, "reason");
    const std::string text = getJsonValue(r.body, "error");
    if (reasonWord) *reasonWord = QString::fromStdString(reason);
    // Reported under the outlet the node has now, not the one asked for, because the move did not
    // happen.
    reportSetupStep(shopcode(), NodeTelemetry::setupRefusalChoice(r.status, reason), false, start);
    Logger::log(Logger::WARN,
                "[Setup] claim refused" + (reason.empty() ? std::string() : " (" + reason + ")") + ": " +
                    failureDetail(r.status, r.body, r.error),
                __FILE__, __LINE__);
    return refuse(claimRefusalHint(reason, r.status, text));
  }
  const std::string device = getJsonValue(r.body, "device_id");
  const std::string refresh = getJsonValue(r.body, "refresh_token");
  const std::string access = getJsonValue(r.body, "access_token");
  // Required here, unlike in enrolDevice, because this and not the typed code is the outlet the
  // node is activated for.
  const std::string served = getJsonValue(r.body, "shopcode");
  if (device.empty() || refresh.empty() || access.empty() || served.empty()) {
    Logger::log(Logger::WARN, "[Setup] claim reply was missing a field; ignoring it", __FILE__, __LINE__);
    return refuse(kIncomplete);
  }
  // Repeated with the outlet from the reply: for a new outlet this is the first time it can be
  // checked, and for a takeover records may have been added during the request.
  if (otherOutletWaits(served)) return false;
  // The request ran unlocked: of two racing sign-ins the later reply loses.
  const std::string late = signInRefusal();
  if (!late.empty()) return refuse(late);
  activate(served, device, refresh, access, kSignInLifetimeMs);
  noteIdentityReply(r.body, device, "sign-in");
  if (outletNameOut) *outletNameOut = QString::fromStdString(getJsonValue(r.body, "shop_name"));
  Logger::log(Logger::INFO,
              "[Setup] this printer is now enrolled for shop '" + served + "' (device " + jobRef(device) + ")", __FILE__,
              __LINE__);
  reportSetupStep(served, "otp_verified", true, start);
  return true;
}

// Returns the outlet whose records still wait, or an empty string when nothing stands in the way
// of the given outlet. It locks journalMutex itself, so a caller must not hold it.
std::string PrinterNodeApp::pendingShopOtherThan(const std::string& outlet) {
  JobOutbox* box = jobOutbox();
  if (box && box->pendingCount() > 0) {
    const std::string stamp = outboxStampNow();
    // Records with an empty stamp do not block, as there is no outlet to name. With stamp
    // "k7m2p9qa", moving to "abc123" returns "k7m2p9qa", and staying on "k7m2p9qa" goes on to the
    // journal.
    if (!stamp.empty() && stamp != outlet) return stamp;
  }
  // Held over both the size test and the stamp, so that the two describe the same journal.
  std::lock_guard<std::mutex> lk(journalMutex);
  // A missing file has size 0 for QFile and counts as an empty journal.
  if (QFile(jobJournalPath(stateFolder)).size() > 0) {
    const std::string stamp = journalStampNow();
    if (!stamp.empty() && stamp != outlet) return stamp;
  }
  return std::string();
}

// Counts what may be sent for this outlet in both stores. The decision is outboxMaySend's, not the
// plain stamp comparison of pendingShopOtherThan. An empty outlet or a missing outbox adds
// nothing.
std::int64_t PrinterNodeApp::unsentReportsFor(const std::string& outlet) {
  if (outlet.empty()) return 0;
  std::int64_t count = 0;
  JobOutbox* box = jobOutbox();
  const std::size_t pending = box ? box->pendingCount() : 0;
  // One stamp covers the whole outbox, so its records are counted either all together or not at
  // all.
  if (pending > 0 && outboxMaySend(outboxStampNow(), outlet)) count = static_cast<std::int64_t>(pending);

  std::lock_guard<std::mutex> lk(journalMutex);
  const QString journal = jobJournalPath(stateFolder);
  // The lines are counted only after the size and stamp tests pass, and still under the lock, so
  // no line is added between the test and the count.
  if (QFile(journal).size() > 0 && outboxMaySend(journalStampNow(), outlet))
    count += static_cast<std::int64_t>(countJournalLines(journal));
  return count;
}

// The credentials are already at hand here, so nothing is sent. The same refusals as in a sign-in
// apply, and on false the node's sign-in is unchanged.
bool PrinterNodeApp::adoptClaimedDevice(const std::string& outlet, const std::string& device,
                                        const std::string& refresh, const std::string& access,
                                        const std::string& identityWord, std::string* reason) {
  if (outlet.empty() || device.empty() || refresh.empty() || access.empty()) {
    if (reason) *reason = "the server's reply was incomplete";
    return false;
  }
  const std::string other = pendingShopOtherThan(outlet);
  if (!other.empty()) {
    if (reason) *reason = "job records for outlet '" + other + "' are still waiting for the server";
    return false;
  }
  const std::string refusal = signInRefusal();
  if (!refusal.empty()) {
    if (reason) *reason = refusal;
    return false;
  }
  activate(outlet, device, refresh, access, kSignInLifetimeMs);
  // Only these four words are passed on, which also means the small JSON text built by hand needs
  // no escaping. Any other word, or an empty one, skips the identity note but not the claim.
  if (identityWord == "registered" || identityWord == "match" || identityWord == "conflict" ||
      identityWord == "invalid")
    noteIdentityReply("{\"identity\":\"" + identityWord + "\"}", device, "device claim");
  Logger::log(Logger::INFO, "[Device] claimed from the partner portal as " + jobRef(device) + " for shop " + outlet,
              __FILE__, __LINE__);
  return true;
}
