// The relay session and relay frame self-test: a scratch node whose sent
// messages are collected, phones made from fresh P-256 keys, and relay frames
// sealed here the way a phone seals them.
#include <QDir>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include "core/e2ee.h"
#include "core/printer_node_app.h"
#include "core/relay_policy.h"
#include "foundation/base64.h"
#include "foundation/selftest_rule.h"
#include "identity/node_identity_key.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kRelayIdentityTag[] = "[RelayIdentitySelfTest]";
const char kId[] = "0a1b2c3d";

void relayIdentityRule(int& failures, bool ok, const std::string& sentence) {
  logSelfTestRule(ok, kRelayIdentityTag, "FAIL", sentence, failures, __FILE__, __LINE__);
}

// E2EE::instance() is one table for the whole process, so sessions would carry over between tests
// and between sections of this one. The largest possible time as the limit takes in the sessions
// whatever their age.
void clearTable() { E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max()); }

// The text of "key":"…" in a message; "" when absent.
std::string member(const std::string& text, const std::string& key) {
  // A plain text search, not a JSON parse: the first match at any depth counts, no space may stand
  // around the colon, and the value ends at the next quote even if that quote is escaped. For the
  // key type the search text is 8 characters long.
  const std::string open = "\"" + key + "\":\"";
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + open.size();
  const std::size_t to = text.find('"', from);
  return to == std::string::npos ? std::string() : text.substr(from, to - from);
}

// Blinding for the phone's scalar multiplication (Mbed TLS 3 needs one).
int blinding(void*, unsigned char* out, size_t len) {
  // Returning 0 tells Mbed TLS that the buffer was filled. Each call of the device gives more than
  // a byte, of which the low 8 bits are kept.
  static std::random_device device;
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(device());
  return 0;
}

// The phone's side: a fresh key pair, and the session key it derives.
struct Phone {
  // The private key is kept as hexadecimal text, which sessionKey reads back with radix 16. It
  // must stay declared before pub, because members are initialised in declaration order and pub is
  // derived from it.
  std::string key = [] {
    std::string k;
    IdentityKey::generate(k);
    return k;
  }();
  std::string pub = IdentityKey::publicB64(key);

  // The session key for the node's point; empty on failure.
  Bytes sessionKey(const std::string& nodePubB64) const {
    Bytes point, out;
    // This return comes before any Mbed TLS object is set up, so there is nothing to free on this
    // path.
    if (!base64::decodeStrict(nodePubB64, point)) return out;
    mbedtls_ecp_group grp;
    mbedtls_ecp_point q;
    mbedtls_mpi d, z;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&z);
    unsigned char secret[32];
    // The chain stops at the first failing call, and its order matters: the group has to be loaded
    // before the point can be read against it. The frees further down run either way, which is why
    // the four objects are initialised before this.
    bool ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_mpi_read_string(&d, 16, key.c_str()) == 0 &&
              mbedtls_ecp_point_read_binary(&grp, &q, point.data(), point.size()) == 0 &&
              mbedtls_ecdh_compute_shared(&grp, &z, &q, &d, blinding, nullptr) == 0 &&
              mbedtls_mpi_write_binary(&z, secret, sizeof secret) == 0;
    if (ok) {
      out.resize(32);
      // No salt is used, and the label is the info input without its closing zero byte, hence the
      // - 1. The node must derive with the same label and length, or the two sides get different
      // keys and no frame opens.
      ok = mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), nullptr, 0, secret, sizeof secret,
                        reinterpret_cast<const unsigned char*>(kRelayKeyLabel), sizeof(kRelayKeyLabel) - 1,
                        out.data(), out.size()) == 0;
    }
    mbedtls_platform_zeroize(secret, sizeof secret);
    mbedtls_mpi_free(&z);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&grp);
    // out was already sized to 32 bytes before the derivation, so it has to be emptied for an
    // empty result to mean failure.
    if (!ok) out.clear();
    return out;
  }

  // A relay frame: type, the id bytes 0a 1b 2c 3d, nonce | ciphertext | tag.
  Bytes frame(unsigned char type, const std::string& nodePubB64, const Bytes& plain) const {
    const Bytes k = sessionKey(nodePubB64);
    Bytes out{type, 0x0a, 0x1b, 0x2c, 0x3d};
    // When there is no key or sealing fails, only the 5 leading bytes come back. The rule that
    // depends on the frame then fails, and callers that alter a byte near the end still have one
    // to alter.
    if (k.empty()) return out;
    static unsigned char counter = 0;
    // GCM must not use one nonce twice under the same key. The counter is shared by the phones of
    // the test, so its few frames get different last bytes: 1, 2, 3 and so on.
    Bytes nonce(12, 0x42);
    nonce[11] = ++counter;
    Bytes sealed(plain.size()), tag(16);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // 256 is the key size in bits, matching the 32 bytes of sessionKey. No additional data is
    // passed, so the receiver must pass none either, or the tag will not match.
    const bool ok = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, k.data(), 256) == 0 &&
                    mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), nonce.data(), nonce.size(),
                                              nullptr, 0, plain.data(), sealed.data(), tag.size(), tag.data()) == 0;
    mbedtls_gcm_free(&gcm);
    if (!ok) return out;
    // The length is 5 + 12 + text + 16 bytes. The text "end" gives 36, with the tag at offsets 20
    // to 35.
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
  }
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// The steps share one node and one session table and build on each other: an id is live, forgotten
// or free because of the steps before it. Moving a step changes what the later rules see.
int PrinterNodeApp::runRelayIdentitySelfTest() {
  int f = 0;
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_relayid_XXXXXX"));
  relayIdentityRule(f, dir.isValid(), "a scratch directory for the relay identity test");
  if (!dir.isValid()) return f;
  NodeConfig cfg;
  cfg.signalingUrl = "ws://127.0.0.1:1/api/ws";
  cfg.apiUrl = "http://127.0.0.1:1";
  clearTable();
  auto node = std::make_unique<PrinterNodeApp>(cfg, dir.path());
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, Bytes>> frames;
  // Both hooks write under mu, so the lists must not be read without it.
  node->sendHook = [&](const std::string& t) {
    std::lock_guard<std::mutex> lk(mu);
    sent.push_back(t);
  };
  node->relayFrameHook = [&](const std::string& peer, const Bytes& frame) {
    std::lock_guard<std::mutex> lk(mu);
    frames.emplace_back(peer, frame);
  };
  node->activateForTest("outlet-r1");
  // Swapping empties the collector, so a rule sees only the messages sent since the last call. A
  // step whose answers don't matter still has to call it, or they would turn up in the next
  // result.
  auto taken = [&] {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  };
  // Discards whatever activation sent, so the first handshake starts with an empty list.
  taken();
  // Returns what the node sent while handling the message. tail goes in after the public key, so a
  // caller can add the sender, nest it or leave it out.
  auto hello = [&](const std::string& id, const std::string& pub, const std::string& tail) {
    node->handleWebSocketMessage(
        "{\"type\":\"E2EE_HELLO\",\"transferId\":\"" + id + "\",\"pub\":\"" + pub + "\"" + tail + "}", {}, false);
    return taken();
  };
  // Compared as a whole vector, so the rule demands exactly one message with this exact text and
  // member order.
  auto failedTo = [](const std::string& target, const std::string& id) {
    return std::vector<std::string>{"{\"type\":\"E2EE_FAILED\",\"transferId\":\"" + id + "\",\"target\":\"" + target +
                                    "\"}"};
  };
  auto binary = [&](const Bytes& frame) { node->handleWebSocketMessage(std::string(), frame, true); };
  auto held = [&](const std::string& key) {
    std::lock_guard<std::mutex> lk(node->transfersMutex);
    return node->transfers.count(key) != 0;
  };

  // --- Handshakes --------------------------------------------------------------
  const Phone phone;
  std::vector<std::string> got = hello(kId, phone.pub, ",\"from\":\"peer9\"");
  // Empty unless exactly one answer came, so got[0] is not read from an empty list and a failed
  // handshake shows up as failed rules. The value is also the node key for the first relay frames.
  const std::string nodePub = got.size() == 1 ? member(got[0], "pub") : std::string();
  const std::string identity = IdentityKey::publicB64(node->identityKey);
  IdentityKey::Bytes point;
  base64::decodeStrict(identity, point);
  const std::string opening = "\"idSig\":{\"kid\":\"" + IdentityKey::kid(point) + "\",\"sig\":\"";
  // 88 is the Base64 length of an uncompressed P-256 point: 65 bytes make 22 groups of 4
  // characters. The signature is checked over the outlet, the transfer id and both public keys, so
  // changing any of them would break it.
  relayIdentityRule(f,
       got.size() == 1 && nodePub.size() == 88 && got[0].find(opening) != std::string::npos &&
           IdentityKey::verify(point, IdentityKey::e2eeReady("outlet-r1", kId, phone.pub, nodePub),
                               member(got[0], "sig")),
       "E2EE_READY carries an idSig over P1 (outlet, transfer, both ephemeral keys)");
  relayIdentityRule(f,
       got.size() == 1 &&
           got[0].rfind("{\"type\":\"E2EE_READY\",\"transferId\":\"0a1b2c3d\",\"pub\":\"" + nodePub +
                            "\",\"target\":\"peer9\",",
                        0) == 0,
       "E2EE_READY is addressed to the phone that sent the HELLO, not the whole room");

  const Phone other;
  got = hello(kId, other.pub, ",\"from\":\"peer7\"");
  relayIdentityRule(f, got == failedTo("peer7", kId) && E2EE::instance().hasKey(kId) && node->sessionOwners[kId] == "peer9",
       "another phone's HELLO for a live transfer gets one E2EE_FAILED to it; the session and its owner stay");
  // The nested member comes first and names the real holder, so a search for the first "from" in
  // the text would take this for peer9's own retry and re-key the session.
  got = hello(kId, other.pub, ",\"x\":{\"from\":\"peer9\"},\"from\":\"peer7\"");
  relayIdentityRule(f, got == failedTo("peer7", kId) && node->sessionOwners[kId] == "peer9",
       "a \"from\" nested in another member does not make the HELLO come from that phone");

  // Relay frames under the first key, before any re-key.
  const std::string header = "{\"token\":\"#TRK-RID1\",\"fileName\":\"a.pdf\",\"fileSize\":\"3\"}";
  binary(phone.frame(0x21, nodePub, bytesOf(header)));
  Bytes damaged = phone.frame(0x22, nodePub, bytesOf("chunk"));
  // The last byte belongs to the tag, so one flipped bit makes authentication fail although the
  // ciphertext is intact.
  damaged.back() ^= 0x01;
  binary(damaged);
  // What the upload receives is the type byte 0x01 in place of 0x21, followed by the opened text.
  // The transfer id is no longer in the frame; it has moved into the peer name.
  Bytes expected{0x01};
  expected.insert(expected.end(), header.begin(), header.end());
  bool headerArrived = false;
  std::size_t frameCount = 0;
  {
    // The results are copied out in a block of their own because the next rules call taken(),
    // which locks mu again.
    std::lock_guard<std::mutex> lk(mu);
    frameCount = frames.size();
    headerArrived = frameCount == 1 && frames[0].first == "ws-0a1b2c3d" && frames[0].second == expected;
  }
  relayIdentityRule(f, headerArrived, "a sealed header reaches the upload as a header frame of \"ws-0a1b2c3d\" with its exact text");
  relayIdentityRule(f, frameCount == 1 && E2EE::instance().hasKey(kId) && taken().empty(),
       "a chunk whose tag was altered is discarded, nothing is sent, and the session stays");
  // The damaged chunk before it left the session open, so this end frame can still be opened.
  // Losing the session here is what lets the next HELLO count as a new opening.
  binary(phone.frame(0x23, nodePub, bytesOf("end")));
  relayIdentityRule(f, !E2EE::instance().hasKey(kId), "the session is forgotten once the end frame has been handed over");
  taken();  // the upload's own answer: 0 of its 3 bytes arrived

  got = hello(kId, phone.pub, ",\"from\":\"peer9\"");
  relayIdentityRule(f, got.size() == 1 && member(got[0], "type") == "E2EE_READY",
       "the phone that opened a transfer may open it again");
  // The session opened just before is still live, so this takes the other path: the same sender is
  // let through as the owner, not because the transfer is free.
  got = hello(kId, phone.pub, ",\"from\":\"peer9\"");
  relayIdentityRule(f, got.size() == 1 && member(got[0], "type") == "E2EE_READY" && member(got[0], "target") == "peer9",
       "the holder's own retry re-keys its live transfer");
  // Drops the session without an end frame. Whoever opened it before, a transfer that is no longer
  // live does not keep another phone out.
  E2EE::instance().forget(kId);
  got = hello(kId, other.pub, ",\"from\":\"peer7\"");
  relayIdentityRule(f, got.size() == 1 && member(got[0], "type") == "E2EE_READY" && member(got[0], "target") == "peer7",
       "after the session is forgotten another phone may open the transfer");
  // A fresh id is used so that no earlier session or owner can explain the silence. Without a
  // sender there is nobody to address a refusal to.
  got = hello("0e0e0e0e", phone.pub, "");
  relayIdentityRule(f, got.empty() && !E2EE::instance().hasKey("0e0e0e0e"), "a HELLO without a sender is not answered at all");
  // The arguments are the recorded owner, whether the session is live, and the sender. The fifth
  // case matters: a live session with no recorded owner is refused too, not handed to whoever
  // asks.
  relayIdentityRule(f,
       judgeE2eeHello("", false, "peer9") == 0 && judgeE2eeHello("peer7", false, "peer9") == 0 &&
           judgeE2eeHello("peer9", true, "peer9") == 0 && judgeE2eeHello("peer9", true, "peer7") == 2 &&
           judgeE2eeHello("", true, "peer7") == 2 && judgeE2eeHello("peer9", true, "") == 1,
       "judgeE2eeHello: new, expired and own transfers 0, another's live transfer 2, no sender 1");
  bool idsRefused = true;
  // One id has upper-case letters, one has 7 characters and one is a path. The refusal repeats the
  // id as it was sent.
  for (const char* id : {"0A1B2C3D", "0a1b2c3", "../../x"})
    idsRefused = idsRefused && hello(id, phone.pub, ",\"from\":\"peer9\"") == failedTo("peer9", id);
  relayIdentityRule(f, idsRefused, "a transfer id that is not 8 lower-case hexadecimal characters is refused");
  Bytes raw;
  base64::decodeStrict(phone.pub, raw);
  // Leaves out the last of the 65 bytes, so the text is valid Base64 of a point that is too short.
  const std::string shortKey = base64::encode(raw.data(), 64);
  // Byte 64 is the last byte of y. For a given x only y and p - y lie on the curve, so changing
  // the lowest bit of y moves the point off it while the length stays right.
  raw[64] ^= 0x01;
  const std::string offCurve = base64::encode(raw.data(), raw.size());
  relayIdentityRule(f,
       hello("0f0f0f0f", shortKey, ",\"from\":\"peer9\"") == failedTo("peer9", "0f0f0f0f") &&
           hello("0f0f0f0f", offCurve, ",\"from\":\"peer9\"") == failedTo("peer9", "0f0f0f0f") &&
           !E2EE::instance().hasKey("0f0f0f0f"),
       "a phone key of 64 bytes, or a point not on P-256, yields E2EE_FAILED");

  clearTable();
  bool filled = true;
  for (int i = 0; i < 32; ++i) {
    char id[9];
    // Eight digits and the closing zero fill the 9 bytes exactly; 31 becomes "0000001f", a valid
    // transfer id.
    std::snprintf(id, sizeof id, "%08x", i);
    filled = filled && E2EE::instance().handleHello(id, phone.pub).size() == 88;
  }
  // The table is full at this point. 000000ff would be one more and fails, while 00000007 is among
  // the 32 and replaces its own key, so the count is still 32 afterwards.
  relayIdentityRule(f,
       filled && hello("000000ff", phone.pub, ",\"from\":\"peer9\"") == failedTo("peer9", "000000ff") &&
           E2EE::instance().handleHello("00000007", phone.pub).size() == 88 && E2EE::instance().keyCount() == 32,
       "with 32 sessions open a 33rd transfer is refused while one of the 32 re-keys");
  // At time 100000 the first session has been idle for 100000 - 40000 = 60000 ms and the second
  // for 60001 ms. The value 1000 is the same for both, so it cannot be what separates them.
  E2EE::instance().setTimesForTest("00000001", 1000, 40000);
  E2EE::instance().setTimesForTest("00000002", 1000, 39999);
  const std::vector<std::string> idle = E2EE::instance().expireIdle(100000, 60000);
  relayIdentityRule(f, idle == std::vector<std::string>{"00000002"} && E2EE::instance().hasKey("00000001"),
       "a session idle for exactly 60000 ms stays and one idle for 60001 ms goes");
  clearTable();
  node->pruneE2eeOwners();

  // --- Relay frame policy ------------------------------------------------------
  auto framed = [](unsigned char type, std::size_t payload) {
    Bytes b{type, 0x0a, 0x1b, 0x2c, 0x3d};
    // The size counts the 5 leading bytes as well. The filler is not a sealed text, so these
    // frames suit the policy check and the paths that refuse or drop, not decryption.
    b.resize(5 + payload, 0x55);
    return b;
  };
  // 28 bytes is the smallest sealed payload, a 12-byte nonce and a 16-byte tag around an empty
  // text, so 10 is too short. A plaintext header is refused but a plaintext chunk is dropped,
  // which gives the sender one answer per document. Two bytes hold no full id, so even type 0x11
  // is dropped there.
  relayIdentityRule(f,
       relayBinaryPolicy(framed(0x21, 36)) == RelayVerdict::Pass &&
           relayBinaryPolicy(framed(0x23, 28)) == RelayVerdict::Pass &&
           relayBinaryPolicy(framed(0x21, 10)) == RelayVerdict::Drop &&
           relayBinaryPolicy(framed(0x11, 2)) == RelayVerdict::Refuse &&
           relayBinaryPolicy(framed(0x12, 4)) == RelayVerdict::Drop &&
           relayBinaryPolicy(Bytes{0x11, 1}) == RelayVerdict::Drop && relayBinaryPolicy(Bytes{}) == RelayVerdict::Drop,
       "relay frames pass only when encrypted and long enough; a plaintext header is refused");
  // The second argument says whether the message carries the document. FILE_HEADER is refused even
  // without one, and PRINT_JOB_META passes because it brings none.
  relayIdentityRule(f,
       relayJsonPolicy("FILE_HEADER", false) == RelayVerdict::Refuse &&
           relayJsonPolicy("FILE_CHUNK", true) == RelayVerdict::Drop &&
           relayJsonPolicy("NEW_JOB", true) == RelayVerdict::Refuse &&
           relayJsonPolicy("PRINT_JOB_META", false) == RelayVerdict::Pass,
       "plaintext JSON uploads are refused at the header or when they carry the document");
  const std::string plainHeader = "{\"token\":\"#TRK-PLAIN1\",\"fileName\":\"payslip.pdf\",\"fileSize\":\"10\"}";
  Bytes plain{0x11, 0x0a, 0x1b, 0x2c, 0x3d};
  plain.insert(plain.end(), plainHeader.begin(), plainHeader.end());
  binary(plain);
  got = taken();
  relayIdentityRule(f,
       got.size() == 1 && member(got[0], "refusal") == "unencrypted" && member(got[0], "token") == "#TRK-PLAIN1" &&
           got[0].find("payslip") == std::string::npos && !held("ws-0a1b2c3d"),
       "an unencrypted relay header is refused without its file name and holds no upload");
  // Long enough to pass the policy, but the table was emptied above, so no key can open it. It
  // must end in silence and not in the unencrypted refusal, since its type says it was sealed.
  binary(framed(0x21, 40));
  relayIdentityRule(f, taken().empty(), "an encrypted frame of a transfer without a session is never refused as plaintext");
  binary(framed(0x12, 8));
  binary(framed(0x13, 8));
  binary(Bytes{0x01, '{', '}'});
  relayIdentityRule(f, taken().empty(), "plaintext relay chunks and ends, and id-less frames, get no answer");
  auto text = [&](const std::string& t) {
    node->handleWebSocketMessage(t, {}, false);
    return taken();
  };
  got = text("{\"type\":\"FILE_HEADER\",\"token\":\"#TRK-PLAIN2\",\"fileName\":\"x.pdf\",\"from\":\"peer9\"}");
  relayIdentityRule(f,
       got.size() == 1 && member(got[0], "refusal") == "unencrypted" && member(got[0], "token") == "#TRK-PLAIN2" &&
           member(got[0], "target") == "peer9" &&
           text("{\"type\":\"FILE_CHUNK\",\"dataBase64\":\"QUJD\",\"from\":\"peer9\"}").empty() &&
           text("{\"type\":\"FILE_END\",\"from\":\"peer9\"}").empty(),
       "a JSON upload header is refused to its sender; its chunks and end get nothing");
  // The two replies are kept apart because each call of text empties the collector.
  got = text("{\"type\":\"NEW_JOB\",\"token\":\"#TRK-PLAIN3\",\"dataBase64\":\"QUJD\",\"from\":\"peer9\"}");
  const std::vector<std::string> ack = text("{\"type\":\"PRINT_JOB_META\",\"token\":\"#TRK-META\",\"from\":\"peer9\"}");
  relayIdentityRule(f,
       got.size() == 1 && member(got[0], "type") == "DELIVERY_FAILED" && member(got[0], "token") == "#TRK-PLAIN3" &&
           ack.size() == 1 && member(ack[0], "type") == "DOC_ACK" && member(ack[0], "token") == "#TRK-META",
       "a single-message upload is refused when it carries the document and acknowledged when it does not");
  node->sendNodeCaps();
  got = taken();
  relayIdentityRule(f,
       got.size() == 1 && got[0].find("\"e2ee_only\"") != std::string::npos &&
           got[0].find("\"doc_ack\"") != std::string::npos && got[0].find("\"id_sig\"") != std::string::npos,
       "the capabilities name e2ee_only and doc_ack, and id_sig while the node has an identity key");
  // Opens a new session, since the table was emptied above. The end frame below must be sealed
  // against this new node key and not against the first one.
  got = hello(kId, phone.pub, ",\"from\":\"peer9\"");
  const std::string endPub = got.size() == 1 ? member(got[0], "pub") : std::string();
  {
    // The upload is placed in the map directly instead of arriving as a sealed header, which gives
    // the refusal a known token. The lock ends with this block, before the frame is handed in and
    // before held() takes the same mutex.
    TransferState upload;
    upload.token = "#TRK-RID2";
    upload.createdMs = E2EE::clockMs();
    std::lock_guard<std::mutex> lk(node->transfersMutex);
    node->transfers["ws-0a1b2c3d"] = std::move(upload);
  }
  Bytes badEnd = phone.frame(0x23, endPub, bytesOf("end"));
  // Offset 31 of the 36 bytes, which lies inside the tag.
  badEnd[badEnd.size() - 5] ^= 0x20;
  binary(badEnd);
  got = taken();
  // Unlike the damaged chunk earlier, a damaged end frame gets an answer: nothing follows an end,
  // so silence would leave both the upload and the session open.
  relayIdentityRule(f,
       !endPub.empty() && got.size() == 1 && member(got[0], "refusal") == "corrupt" &&
           member(got[0], "token") == "#TRK-RID2" &&
           member(got[0], "reason") == "The document arrived damaged. It will be sent again." &&
           !E2EE::instance().hasKey(kId) && !held("ws-0a1b2c3d"),
       "an end frame that fails authentication ends its upload with the corrupt refusal and forgets the session");
  clearTable();
  node->pruneE2eeOwners();

  // --- Identity and sign-in ----------------------------------------------------
  relayIdentityRule(f, node->hasIdentityKey() && node->loadSealed("identityKey", nullptr) == node->identityKey,
       "the node makes an identity key and its sealed copy gives it back");
  const std::string proof = node->identityProofQuery("outlet-r1", "access-r1");
  const std::string proofPrefix = "&idp=" + IdentityKey::kid(point) + ".";
  // The proof is the key id, a dot and the signature. If the prefix is missing the signature stays
  // empty, and urlSafe then fails the rule.
  std::string urlSig = proof.rfind(proofPrefix, 0) == 0 ? proof.substr(proofPrefix.size()) : std::string();
  const bool urlSafe = !urlSig.empty() && urlSig.find_first_of("+/=") == std::string::npos;
  // Turns base64url back into ordinary Base64 for verify: - becomes + and _ becomes /. The loop
  // after it restores the padding, so a text of 86 characters would get two = signs.
  for (char& c : urlSig) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (urlSig.size() % 4) urlSig += '=';
  relayIdentityRule(f,
       urlSafe && IdentityKey::verify(point, IdentityKey::wsConnect("outlet-r1", "access-r1"), urlSig) &&
           !IdentityKey::verify(point, IdentityKey::wsConnect("outlet-r1", "access-r2"), urlSig),
       "the connect proof signs exactly the access token presented with it, in base64url");
  relayIdentityRule(f,
       node->identityProofQuery("outlet|r1", "access-r1").empty() &&
           node->identityOfferFields("outlet|r1", "c").empty(),
       "an outlet code holding \"|\" yields no connect proof and no identity offer");

  std::vector<std::string> signIns, refreshes;
  std::string verdict = "match";
  // Stands in for the service: the body is recorded and a status with a reply text is returned.
  // The reply holds the tokens and the device id that the later refreshes and the registration
  // record rest on.
  node->setSignInTransport([&](const std::string& body) {
    signIns.push_back(body);
    return std::make_pair(200, std::string("{\"device_id\":\"dev_r1\",\"refresh_token\":\"refresh-r1\","
                                           "\"access_token\":\"access-r1\",\"shopcode\":\"outlet-r2\","
                                           "\"identity\":\"registered\"}"));
  });
  // The body is recorded first, so the first refresh answers with refresh-r2 and follows on from
  // the refresh-r1 of the sign-in. verdict is captured by reference, so the test can change the
  // answer between refreshes.
  node->setTokenTransport([&](const std::string& body) {
    refreshes.push_back(body);
    const std::string n = std::to_string(refreshes.size() + 1);
    return std::make_pair(200, "{\"refresh_token\":\"refresh-r" + n + "\",\"access_token\":\"access-r" + n +
                                   "\",\"expires_in\":3600,\"identity\":\"" + verdict + "\"}");
  });
  // The outlet is typed with spaces and capitals on purpose. The request must carry outlet-r2, and
  // the proof must be made over that same cleaned form.
  auto signIn = [&](QString* refusal) {
    return node->claimWithPhone(QStringLiteral("owner@example.test"), QStringLiteral("123456"), QString(),
                                QStringLiteral(" Outlet-R2 "), refusal, nullptr, nullptr, nullptr);
  };
  QString refusal;
  relayIdentityRule(f,
       !signIn(&refusal) && signIns.empty() &&
           refusal == QStringLiteral("This printer is already signed in. Sign out first."),
       "a sign-in while the node serves an outlet is refused before any request");
  // The node has served outlet-r1 since activateForTest, which is why the attempt above was
  // refused. Without this step the second sign-in would be refused as well.
  node->deactivate(InactiveReason::signed_out);
  const bool signedIn = signIn(&refusal);
  const std::string body = signIns.empty() ? std::string() : signIns.back();
  // The proof has to verify for outlet-r2 and fail for outlet-r1 with the same code, which shows
  // that the outlet is part of what is signed.
  relayIdentityRule(f,
       signedIn && signIns.size() == 1 && member(body, "shopcode") == "outlet-r2" &&
           body.find("\"takeover\":true") != std::string::npos &&
           member(body, "identity_pub") == identity &&
           IdentityKey::verify(point, IdentityKey::registerProofBound(point, "outlet-r2", "123456"),
                               member(body, "identity_sig")) &&
           !IdentityKey::verify(point, IdentityKey::registerProofBound(point, "outlet-r1", "123456"),
                                member(body, "identity_sig")),
       "a sign-in offers the public key with a proof bound to the outlet it names and the code it spends");
  {
    QSettings ini(dir.path() + QStringLiteral("/node.ini"), QSettings::IniFormat);
    relayIdentityRule(f,
         signedIn && node->shopcode() == "outlet-r2" &&
             ini.value(QStringLiteral("identityRegisteredFor")).toString() == QStringLiteral("dev_r1") &&
             ini.value(QStringLiteral("identityRegisteredKid")).toString().toStdString() == IdentityKey::kid(point),
         "a sign-in answered \"registered\" records the key as held for the device");
  }
  // The key is already recorded for dev_r1, so the request is built without it and the conflict
  // arrives only with the answer. The refresh still counts as successful: a conflict changes the
  // status line but does not cost the node its tokens.
  verdict = "conflict";
  const bool refreshed = node->refreshAccess();
  relayIdentityRule(f, refreshed && refreshes.size() == 1 && refreshes[0].find("identity_pub") == std::string::npos,
       "a refresh for a device the service holds the key for does not offer the key again");
  std::int64_t firstConflictLog = 0;
  {
    // The field is copied in a short block so that stateMutex is free again before the next call
    // into the node.
    std::lock_guard<std::mutex> lk(node->stateMutex);
    firstConflictLog = node->lastConflictLogMs;
  }
  relayIdentityRule(f,
       refreshed && node->activationStatusLine() ==
                        "This printer's identity doesn't match the one on record. Sign in again to re-register it.",
       "a refresh answered \"conflict\" asks the owner to sign in again");
  node->refreshAccess();
  bool sameLog = false;
  {
    std::lock_guard<std::mutex> lk(node->stateMutex);
    // An unchanged time shows that no second entry was logged. The test against 0 is needed
    // because two zeros would also be equal if the first conflict had not been logged at all.
    sameLog = firstConflictLog != 0 && node->lastConflictLogMs == firstConflictLog && node->identityConflict;
  }
  relayIdentityRule(f, refreshes.size() == 2 && sameLog, "a conflict repeated within the hour is not logged again");
  verdict = "match";
  node->refreshAccess();
  relayIdentityRule(f, refreshes.size() == 3 && node->activationStatusLine().empty() && node->identityRegisteredFor("dev_r1"),
       "a later \"match\" clears the conflict and keeps the key recorded as held");

  // The hooks and transports hold references to locals declared after the node, which would be
  // destroyed before it at the end of the function. Ending the node here keeps those references
  // valid for as long as it lives.
  node.reset();
  clearTable();
  return f;
}
