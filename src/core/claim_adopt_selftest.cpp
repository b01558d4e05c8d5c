// A scratch node adopts a claim through the announcer bound to it: the
// announce carries the node's own device code and a signature that verifies,
// and the claimed reply signs the node in as an enrolment would.
#include <QByteArray>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "core/printer_node_app.h"
#include "foundation/selftest_rule.h"
#include "identity/claim_announce.h"
#include "identity/claim_announcer.h"
#include "identity/device_code.h"
#include "identity/node_identity_key.h"
#include "net/http_fetch.h"

namespace {

// The tag and the fail word go unchanged into each rule logged here, so the results of this self
// test share one searchable prefix.
constexpr const char kClaimAdoptTag[] = "[ClaimAnnouncerSelfTest]";
constexpr const char kFailWord[] = "FAILED:";
constexpr std::int64_t kFixedNowMs = 1767225600000;
// The outlet, device id and refresh token in this reply come back as literals in the rules below,
// so a change here has to be made there too.
constexpr const char kClaimedReply[] =
    "{\"state\":\"claimed\",\"next_s\":30,\"enrol\":{\"shopcode\":\"outlet-c1\",\"shop_name\":\"Claim Corner\","
    "\"device_id\":\"claim-device-1\",\"access_token\":\"claim-access-1\",\"refresh_token\":\"claim-refresh-1\"},"
    "\"identity\":\"registered\"}";

// The line number passed on is that of this helper, so the sentence has to tell the reader which
// rule failed.
void rule(bool ok, const std::string& sentence, int& failures) {
  logSelfTestRule(ok, kClaimAdoptTag, kFailWord, sentence, failures, __FILE__, __LINE__);
}

// A string member of a flat JSON object written by the announcer.
std::string member(const std::string& body, const std::string& key) {
  // The search needs the exact form "key":"value" without spaces. For key sig in {"sig":"abc"} the
  // match starts at 1, the value at 8 and the closing quote is at 11, giving abc. A missing key or
  // an unclosed value gives an empty string, and escapes are not decoded.
  const std::string open = "\"" + key + "\":\"";
  const std::size_t at = body.find(open);
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + open.size();
  const std::size_t to = body.find('"', from);
  return to == std::string::npos ? std::string() : body.substr(from, to - from);
}

}  // namespace

// Returns the number of failed rules. The order matters: claimability is checked before the
// announce, and the refused second adoption after it, since the announce is what activates the
// node.
int PrinterNodeApp::runClaimAdoptSelfTest(const NodeConfig& config, const QString& folder) {
  int f = 0;
  if (folder.isEmpty()) {
    rule(false, "a scratch directory for the claim adoption test", f);
    return f;
  }
  // Kept alive to the end: the announcer's callbacks hold the node.
  std::unique_ptr<PrinterNodeApp> node(new PrinterNodeApp(config, folder));
  ClaimAnnouncerDeps deps = ClaimAnnouncer::depsFor(*node, "linux-arm64-headless");
  std::shared_ptr<std::string> posted = std::make_shared<std::string>();
  // The shared pointer is captured by value, so copies of the dependencies write to the same
  // string the test reads. No request leaves the process.
  deps.post = [posted](const std::string&, const std::string& body) {
    *posted = body;
    HttpFetch::Result r;
    r.ok = true;
    r.status = 200;
    r.body = kClaimedReply;
    return r;
  };
  // A fixed clock lets the test rebuild the exact bytes that were signed.
  deps.nowMs = [] { return kFixedNowMs; };
  deps.jitter = [](std::int64_t, std::int64_t) { return std::int64_t(0); };
  // The copy keeps the bound callbacks callable from the test, apart from the announcer that is
  // built later.
  const ClaimAnnouncerDeps probe = deps;

  rule(node->activation() == 0 && probe.shouldAnnounce(), "a scratch node starts inactive, so it is claimable", f);

  const std::string code = node->identityDeviceCode();
  // Having no key is an accepted state: the refusals are checked and the run ends, because the
  // later rules need a real signature.
  if (!node->hasIdentityKey()) {
    rule(code.empty() && node->signClaimAnnounce("TW-0000-0000-00", kFixedNowMs).empty() &&
             probe.sign(code, kFixedNowMs).empty(),
         "without an identity key the node has no device code and signs nothing", f);
    return f;
  }

  rule(!code.empty() && normaliseDeviceCode(code) == code, "with an identity key its device code is canonical", f);
  const std::string zero = "TW-0000-0000-00";
  // The inequality comes first so that the empty signature shows a refusal of a foreign code.
  rule(code != zero && node->signClaimAnnounce(zero, kFixedNowMs).empty(),
       "it signs nothing for another device code", f);

  ClaimAnnouncer announcer(deps);
  announcer.announceOnce();
  const std::string body = *posted;
  const std::string pub = member(body, "identity_pub");
  // The decoded key is raw bytes held in a string, the form from which the device code is derived.
  const std::string pubRaw = QByteArray::fromBase64(QByteArray::fromStdString(pub)).toStdString();
  rule(member(body, "device_code") == code && deviceCodeFromPub(pubRaw) == code,
       "the posted device code is the node's and is derived from the posted public key", f);

  const IdentityKey::Bytes point(pubRaw.begin(), pubRaw.end());
  const std::string sig = member(body, "sig");
  // Checking one millisecond later as well proves that the time stamp is covered by the signature.
  rule(IdentityKey::verify(point, ClaimAnnounce::signBytes(code, kFixedNowMs), sig) &&
           !IdentityKey::verify(point, ClaimAnnounce::signBytes(code, kFixedNowMs + 1), sig),
       "the posted signature verifies over this announce's code and time stamp, not the next millisecond's", f);

  rule(node->activation() == 1 && node->shopcode() == "outlet-c1",
       "the claimed reply activated the node on the reply's outlet", f);

  const QSettings ini(folder + QStringLiteral("/node.ini"), QSettings::IniFormat);
  rule(ini.value(QStringLiteral("deviceId")).toString() == QLatin1String("claim-device-1") &&
           node->loadSealed("deviceRefresh", nullptr) == "claim-refresh-1",
       "the claimed credentials are stored as an enrolment stores them", f);

  ClaimAnnounce::Enrolment again;
  again.shopcode = "outlet-c1";
  again.deviceId = "claim-device-1";
  again.accessToken = "claim-access-1";
  again.refreshToken = "claim-refresh-1";
  std::string reason;
  // The values repeat the first enrolment, so the refusal cannot come from a differing outlet or
  // device.
  rule(!probe.adopt(again, &reason) && !reason.empty(),
       "a second adoption of the same enrolment is refused with a reason while the node serves an outlet", f);

  rule(!probe.shouldAnnounce(), "the active node is not claimable", f);
  return f;
}

void PrinterNodeApp::installClaimAdoptSelfTest() {
  setClaimAdoptSelfTest([] {
    // The folder lives until the lambda returns, after the node inside the run is destroyed. If it
    // cannot be made, an empty path is passed on and counts as one failure.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_claim_XXXXXX"));
    NodeConfig config;
    config.signalingUrl = "ws://127.0.0.1:1/api/ws";
    config.apiUrl = "http://127.0.0.1:1";
    return runClaimAdoptSelfTest(config, dir.isValid() ? dir.path() : QString());
  });
}
