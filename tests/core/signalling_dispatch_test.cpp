// The dispatch of signalling messages, through handleWebSocketMessage with
// the outgoing texts collected by the send hook.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/e2ee.h"
#include "core/printer_node_app.h"
#include "identity/node_identity_key.h"
#include "jobs/job_recovery.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/recording_window.h"
#include "support/test_support.h"

namespace {

const std::string kDispatchSecret = "00112233445566778899aabbccddeeff";
const std::string kToken = "#TRK-C1";

NodeConfig closedConfig() {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  c.apiUrl = "http://127.0.0.1:1";
  return c;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::make_unique<PrinterNodeApp>(closedConfig(),
                                            QString::fromStdString(tw_test::makeTempDir("dispatch")));
    node->setMainWindow(&window);
    NodeTestAccess::setSendHook(*node, [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu);
      sent.push_back(t);
    });
    node->activateForTest("outlet-d");
    proof = jobControlAuth(kDispatchSecret);
    jobControlBook().bind(kToken, jobControlBinding(proof));
    reset();
  }
  void reset() {
    window.clear();
    std::lock_guard<std::mutex> lk(mu);
    sent.clear();
  }
  void text(const std::string& t) { node->handleWebSocketMessage(t, {}, false); }
  void binary(const std::vector<unsigned char>& b) { node->handleWebSocketMessage(std::string(), b, true); }
  std::vector<std::string> sentTexts() {
    std::lock_guard<std::mutex> lk(mu);
    return sent;
  }
  std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const auto& c : window.calls()) names.push_back(c.name);
    return names;
  }
  // The control fields of the bound job.
  std::string control() const { return "\"token\":\"" + kToken + "\",\"jobAuth\":\"" + proof + "\""; }

  tw_test::RecordingWindow window;
  std::unique_ptr<PrinterNodeApp> node;
  std::string proof;
  std::mutex mu;
  std::vector<std::string> sent;
};

TEST_F(Dispatch, PongIsCountedOnlyForTheExactWordAndEveryFrameIsBookkept) {
  text("pong");
  EXPECT_EQ(NodeTestAccess::pongsSeen(*node), 1);
  for (const char* t : {" pong", "PONG", "pong "}) text(t);
  EXPECT_EQ(NodeTestAccess::pongsSeen(*node), 1);
  EXPECT_EQ(NodeTestAccess::framesSeen(*node), 4);
  EXPECT_TRUE(window.calls().empty());
  EXPECT_TRUE(sentTexts().empty());
}

TEST_F(Dispatch, AParkedNodeTakesNothingButStillCountsFrames) {
  node->deactivate(InactiveReason::signed_out);
  reset();
  tw_test::LogCapture log;
  const std::int64_t before = NodeTestAccess::lastActivityMs(*node);
  text("{\"type\":\"USER_VISITED\"}");
  text("{\"type\":\"JOB_COLLECTED\"," + control() + "}");
  text("{\"type\":\"FILE_HEADER\",\"token\":\"#TRK-P\",\"from\":\"peer9\"}");
  binary({0x11, 1, 2, 3, 4, '{', '}'});
  text("pong");
  EXPECT_EQ(NodeTestAccess::framesSeen(*node), 5);
  EXPECT_EQ(NodeTestAccess::pongsSeen(*node), 1);
  EXPECT_GT(NodeTestAccess::lastActivityMs(*node), 0);
  EXPECT_GE(NodeTestAccess::lastActivityMs(*node), before);
  EXPECT_TRUE(window.calls().empty());
  EXPECT_TRUE(sentTexts().empty());
  EXPECT_EQ(log.size(), 0) << "the gate is silent";
}

TEST_F(Dispatch, TheFirstMatchingRowHandlesTheMessage) {
  // Manual duplex comes before collected.
  text("{\"type\":\"MANUAL_DUPLEX_CONTINUE\",\"also\":\"JOB_COLLECTED\"," + control() + "}");
  EXPECT_EQ(callNames(), (std::vector<std::string>{"handleManualDuplexContinue"}));
  EXPECT_EQ(window.argsOf("handleManualDuplexContinue"), (std::vector<std::string>{kToken}));

  // The shop-page visit comes before the staged edit whose settings name it.
  reset();
  text("{\"type\":\"STAGED_UPDATE\"," + control() + ",\"printSettings\":{\"note\":\"USER_VISITED\"}}");
  EXPECT_EQ(callNames(), (std::vector<std::string>{"getAvailablePrintersJsonString", "broadcastPrinterAvailability",
                                                   "rebroadcastReprintStates", "rebroadcastJamStates",
                                                   "requestQueueBroadcast"}));
  const std::vector<std::string> out = sentTexts();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], window.printerList);
  EXPECT_EQ(out[1],
            "{\"type\":\"NODE_CAPS\",\"caps\":[\"doc_ack\",\"job_status\",\"resend_verify\",\"server_jobs\","
            "\"e2ee_only\",\"free_reprint\",\"reprint_request\",\"printer_choice\",\"jam_pages\",\"id_sig\"]}");

  // A text naming REPRINT_REQUEST with another type falls through; one of
  // that type is the reprint handler's alone.
  reset();
  text("{\"type\":\"STAGED_DELETE\",\"about\":\"REPRINT_REQUEST\"," + control() + "}");
  EXPECT_EQ(window.argsOf("notifyStagedDelete"), (std::vector<std::string>{kToken}));
  reset();
  text("{\"type\":\"REPRINT_REQUEST\",\"about\":\"STAGED_DELETE\"," + control() + "}");
  EXPECT_TRUE(window.calls().empty());
}

TEST_F(Dispatch, ControlRequestsNeedTheJobsProof) {
  tw_test::LogCapture log;
  text("{\"type\":\"JOB_COLLECTED\",\"token\":\"" + kToken + "\",\"jobAuth\":\"" + std::string(64, 'a') + "\"}");
  text("{\"type\":\"STAGED_DELETE\",\"token\":\"" + kToken + "\"}");
  text("{\"type\":\"MANUAL_DUPLEX_CONTINUE\"}");
  // Without a token these are ignored without a line.
  text("{\"type\":\"JOB_COLLECTED\"}");
  text("{\"type\":\"STAGED_UPDATE\",\"jobAuth\":\"" + proof + "\"}");
  text("{\"type\":\"JAM_REMEDY_REQUEST\",\"token\":\"" + kToken + "\",\"jobAuth\":\"" + proof + "\"}");
  EXPECT_TRUE(window.calls().empty());
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "[Control] refused a customer's collected request: proof does not match the job",
                "[Control] refused a customer's staged delete request: no proof of ownership",
                "[Control] refused a customer's manual duplex continue request: job has no customer binding (outlet "
                "only)"}));

  text("{\"type\":\"JOB_COLLECTED\"," + control() + "}");
  EXPECT_EQ(window.argsOf("notifyJobCollected"), (std::vector<std::string>{kToken}));
}

TEST_F(Dispatch, StagedEditCarriesTheSettingsTextAndTheAmount) {
  struct Case {
    std::string tail;
    std::string want;  // "" when the message is not read at all
  } cases[] = {
      {",\"printSettings\": {\"copies\":2,\"x\":{\"y\":1}},\"amount\":\"abc\"", "{\"copies\":2,\"x\":{\"y\":1}}|0"},
      {",\"printSettings\":\"plain\",\"amount\":12.5", "plain|12.5"},
      {",\"amount\":\"25 rupees\"", "|25"},
      {",\"printSettings\":[1],\"amount\":true", "|0"},
      {"", "|0"},
      // Only the message's own members: nested ones are not its settings.
      {",\"x\":{\"printSettings\":{\"copies\":9},\"amount\":99}", "|0"},
      // Not JSON, so nothing of it is believed.
      {",\"printSettings\":{\"open\":{\"never\":1", ""},
      {",\"amount\":1e999", ""},
      {",\"amount\":1,\"amount\":2", ""},
  };
  for (const Case& c : cases) {
    reset();
    text("{\"type\":\"STAGED_UPDATE\"," + control() + c.tail + "}");
    if (c.want.empty())
      EXPECT_TRUE(window.calls().empty()) << c.tail;
    else
      EXPECT_EQ(window.argsOf("notifyStagedEdit"), (std::vector<std::string>{kToken + "|" + c.want})) << c.tail;
  }
}

TEST_F(Dispatch, PaymentConfirmationsAreBoundedAndCut) {
  std::string tokens;
  for (int i = 0; i < 25; ++i) tokens += (i ? "," : "") + std::string("\"#T") + std::to_string(i) + "\"";
  tw_test::LogCapture log;
  text("{\"type\":\"PAYMENT_CONFIRMED\",\"tokens\":[" + tokens + "]}");
  std::string want;
  for (int i = 0; i < 20; ++i) want += (i ? "," : "") + std::string("#T") + std::to_string(i);
  EXPECT_EQ(window.argsOf("notifyPaymentConfirmed"), (std::vector<std::string>{want}));
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[Pay] the phone reports payment for 20 job(s); verifying with the server before printing"));

  reset();
  text("{\"type\":\"PAYMENT_CONFIRMED\",\"tokens\":[\"" + std::string(70, 'k') + "\",\"\",7,null,\"#B\"]}");
  EXPECT_EQ(window.argsOf("notifyPaymentConfirmed"), (std::vector<std::string>{std::string(64, 'k') + ",#B"}));

  reset();
  tw_test::LogCapture quiet;
  text("{\"type\":\"PAYMENT_CONFIRMED\"}");
  text("{\"type\":\"PAYMENT_CONFIRMED\",\"tokens\":[\"\",5]}");
  EXPECT_EQ(quiet.size(), 0);
  // A repeated key makes the message unreadable, not the last or first value.
  text("{\"type\":\"PAYMENT_CONFIRMED\",\"tokens\":[\"#A\"],\"tokens\":[\"#B\"]}");
  EXPECT_TRUE(window.calls().empty());
  EXPECT_EQ(quiet.texts(), (std::vector<std::string>{
                               "[SECURITY] dropped a signalling message that is not one readable JSON object"}));
}

TEST_F(Dispatch, JamRemedyPagesAreCheckedAfterTheControl) {
  const std::string head = "{\"type\":\"JAM_REMEDY_REQUEST\"," + control() + ",\"remedy\":\"reprint\"";
  struct Case {
    std::string pages;  // the pages member, or "" for none
    bool passes;
    std::string want;
  } cases[] = {
      {",\"pages\":\"" + std::string(512, '1') + "\"", true, std::string(512, '1')},
      {",\"pages\":\"" + std::string(513, '1') + "\"", false, ""},
      {",\"pages\":\"\"", false, ""},
      {",\"pages\":3", false, ""},
      {",\"pages\":[1,2]", false, ""},
      {",\"pages\":null", true, ""},
      {"", true, ""},
      {",\"pages\":\"2-4\"", true, "2-4"},
  };
  for (const Case& c : cases) {
    reset();
    tw_test::LogCapture log;
    text(head + c.pages + "}");
    if (c.passes) {
      EXPECT_EQ(window.argsOf("notifyJamRemedyRequested"),
                (std::vector<std::string>{kToken + "|reprint|" + c.want}))
          << c.pages.substr(0, 40);
      EXPECT_EQ(log.countPrefix(Logger::INFO, std::string("[Jam] the customer asked for a reprint") +
                                                  (c.want.empty() ? " on job " : " of chosen pages on job ")),
                1);
    } else {
      EXPECT_TRUE(window.calls().empty()) << c.pages.substr(0, 40);
      EXPECT_EQ(log.countPrefix(Logger::WARN, "[Jam] a jam remedy request for job "), 1);
    }
  }
  // The remedy word is the phone's: it cannot break the log line.
  tw_test::LogCapture log;
  text("{\"type\":\"JAM_REMEDY_REQUEST\"," + control() + ",\"remedy\":\"refund\\n(FAKE) line\"}");
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[Jam] the customer asked for a refund\\n(FAKE) line on job "), 1);
}

TEST_F(Dispatch, OnlyTheServicesOwnNudgesAct) {
  tw_test::LogCapture log;
  text("{\"type\":\"DECISIONS_WAITING\"}");
  text("{\"type\":\"DECISIONS_WAITING\",\"from\":\"peer1\",\"role\":\"customer\"}");
  text("{\"type\": \"DECISIONS_WAITING\"}");
  EXPECT_EQ(log.countExact(Logger::DEBUG, "[Decisions] fetching (nudge)"), 1);

  int runs = 0;
  node->setCommandsNudgeHandler([&] { ++runs; });
  text("{\"type\":\"COMMANDS_WAITING\"}");  // no application object: nothing
  EXPECT_EQ(runs, 0);
  int argc = 1;
  char name[] = "tests";
  char* argv[] = {name, nullptr};
  {
    QCoreApplication app(argc, argv);
    text("{\"type\":\"COMMANDS_WAITING\"}");
    text("{\"type\":\"COMMANDS_WAITING\",\"from\":\"peer1\"}");
    EXPECT_EQ(runs, 0) << "the handler runs queued, on the application's thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_TRUE(window.calls().empty());
}

TEST_F(Dispatch, RelayJobNoticesAreAcknowledgedOnlyToTheirSender) {
  tw_test::LogCapture log;
  text("{\"type\":\"PRINT_JOB_META\",\"token\":\"#TRK-META\",\"from\":\"peer9\"}");
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"{\"type\":\"DOC_ACK\",\"token\":\"#TRK-META\",\"target\":\"peer9\"}"}));
  EXPECT_TRUE(NodeTestAccess::relayTransportNoted(*node, "#TRK-META"));
  EXPECT_TRUE(log.has(Logger::INFO, "[TRANSFER] via WebSocket relay: single-message job notice received (no document)"));

  for (const std::string& t : {std::string("{\"type\":\"NEW_JOB\",\"from\":\"peer9\"}"),
                               std::string("{\"type\":\"NEW_JOB\",\"token\":\"\",\"from\":\"peer9\"}"),
                               std::string("{\"type\":\"PRINT_JOB_META\",\"token\":\"#TRK-NOFROM\"}")}) {
    reset();
    tw_test::LogCapture l;
    text(t);
    EXPECT_TRUE(sentTexts().empty()) << t;
    EXPECT_TRUE(l.has(Logger::WARN, "[TRANSFER] a relay job notice without a token or sender was ignored")) << t;
  }
  EXPECT_FALSE(NodeTestAccess::relayTransportNoted(*node, "#TRK-NOFROM"));
  EXPECT_FALSE(NodeTestAccess::relayTransportNoted(*node, "#TRK-8492"));
}

// A job token is 1 to 128 bytes, as the jobs file and the outbox keep it:
// every such notice is acknowledged; a longer one is refused, to its sender,
// with the token cut to what a refusal echoes, and nothing of it is kept.
TEST_F(Dispatch, JobNoticesUpTo128ByteTokensAreAcknowledgedAndLongerOnesRefused) {
  auto notice = [](const std::string& token) {
    return "{\"type\":\"NEW_JOB\",\"token\":\"" + token + "\",\"from\":\"peer9\"}";
  };
  for (std::size_t n : {1, 64, 65, 100, 128}) {
    reset();
    const std::string token(n, 't');
    text(notice(token));
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"{\"type\":\"DOC_ACK\",\"token\":\"" + token +
                                                     "\",\"target\":\"peer9\"}"}))
        << n;
    EXPECT_TRUE(NodeTestAccess::relayTransportNoted(*node, token)) << n;
  }
  const std::size_t notes = NodeTestAccess::transportNoteCount(*node);

  for (const std::string& token : {std::string(129, 'u'), std::string(8 << 20, 'v')}) {
    reset();
    tw_test::LogCapture log;
    text(notice(token));
    const std::vector<std::string> sent = sentTexts();
    ASSERT_EQ(sent.size(), 1u) << token.size();
    EXPECT_EQ(sent[0], "{\"originalType\":\"PRINT_JOB\",\"reason\":\"The document arrived damaged. It will be sent "
                       "again.\",\"refusal\":\"corrupt\",\"target\":\"peer9\",\"token\":\"" +
                           token.substr(0, 64) + "\",\"type\":\"DELIVERY_FAILED\"}");
    EXPECT_TRUE(log.has(Logger::WARN, "[TRANSFER] a relay job notice whose token is longer than 128 bytes was refused"));
    EXPECT_EQ(NodeTestAccess::transportNoteCount(*node), notes);
  }
}

// What a phone can make the node log, flooded: a few lines of each kind,
// not thousands that rotate the log away.
TEST_F(Dispatch, FloodsAPhoneCanCauseWriteAFewLinesOfEachKind) {
  E2EE::instance().installKeyForTest("0a1b2c3d", std::vector<unsigned char>(32, 0x42));
  std::vector<unsigned char> forged{0x22, 0x0a, 0x1b, 0x2c, 0x3d};
  forged.insert(forged.end(), 40, 0x55);
  const std::string longToken = "{\"type\":\"NEW_JOB\",\"token\":\"" + std::string(200, 'x') + "\",\"from\":\"p\"}";
  tw_test::LogCapture log;
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    text(longToken);
    text("{\"type\":\"NEW_JOB\",\"token\":\"#TRK-N" + std::to_string(i) + "\",\"from\":\"p\"}");
    text("{\"type\":\"E2EE_HELLO\",\"transferId\":\"0a0a0a0a\",\"pub\":\"x\"}");
    text("{\"type\":\"offer\",\"sdp\":\"v=0\"}");
    binary(forged);
  }
  E2EE::instance().forget("0a1b2c3d");
  for (const char* kind : {"[TRANSFER] a relay job notice whose token is longer than 128 bytes was refused",
                           "[Recovery] refused document for job", "[TRANSFER] via WebSocket relay: single-message",
                           "[TRANSFER] acknowledged job", "[E2EE] E2EE_HELLO with no sender id",
                           "[E2EE] frame failed authentication for transfer 0a1b2c3d",
                           "[WEBRTC] Ignoring offer with no sender id"}) {
    const int lines = log.countPrefix(kind);
    EXPECT_GE(lines, 1) << kind;
    EXPECT_LE(lines, 40) << kind;
  }
  EXPECT_LT(log.size(), 400);
}

// The message's own members, read once: a member nested elsewhere is not
// its own, and one written twice (or raw control bytes) leaves nothing of
// the message to believe, whatever its type.
TEST_F(Dispatch, OnlyTopLevelMembersCountAndUnreadableMessagesAreDroppedWhole) {
  text("{\"type\":\"JOB_COLLECTED\",\"x\":{\"token\":\"#TRK-OTHER\",\"jobAuth\":\"\"}," + control() + "}");
  EXPECT_EQ(window.argsOf("notifyJobCollected"), (std::vector<std::string>{kToken}));

  tw_test::LogCapture log;
  const std::string unreadable[] = {
      "{\"type\":\"NEW_JOB\",\"token\":\"#TRK-A\",\"token\":\"#TRK-B\",\"from\":\"peer9\"}",
      "{\"type\":\"NEW_JOB\",\"token\":\"#TRK-A\",\"from\":\"peer7\",\"from\":\"peer9\"}",
      "{\"type\":\"JOB_COLLECTED\"," + control() + ",\"token\":\"" + kToken + "\"}",
      "{\"type\":\"USER_VISITED\",\"type\":\"USER_VISITED\"}",
      "{\"type\":\"offer\",\"from\":\"peer1\",\"sdp\":\"v=0\",\"from\":\"peer2\"}",
      "{\"type\":\"candidate\",\"from\":\"peer1\",\"candidate\":\"c\",\"candidate\":\"d\"}",
      "{\"type\":\"NEW_JOB\",\"token\":\"#TRK-" + std::string(1, '\0') + "A\",\"from\":\"peer9\"}",
      "{\"type\":\"PAYMENT_CONFIRMED\",\"tokens\":[\"#A\"]",
  };
  for (const std::string& t : unreadable) {
    reset();
    text(t);
    EXPECT_TRUE(window.calls().empty()) << t;
    EXPECT_TRUE(sentTexts().empty()) << t;
  }
  EXPECT_FALSE(NodeTestAccess::relayTransportNoted(*node, "#TRK-A"));
  EXPECT_FALSE(NodeTestAccess::relayTransportNoted(*node, "#TRK-B"));
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[WEBRTC]"), 0);
  // One line through the limiter, the rest counted on its next line.
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[SECURITY] dropped a signalling message that is not one readable JSON object"),
            1);
}

TEST_F(Dispatch, UnencryptedRelayUploadsAreRefusedOrDropped) {
  auto refusal = [](const std::string& token, const std::string& target) {
    QJsonObject o{{"type", "DELIVERY_FAILED"},
                  {"originalType", "PRINT_JOB"},
                  {"refusal", "unencrypted"},
                  {"reason", "This upload was not encrypted, so the outlet refused it. Reload the page and try again."}};
    if (!token.empty()) o.insert("token", QString::fromStdString(token));
    if (!target.empty()) o.insert("target", QString::fromStdString(target));
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
  };

  tw_test::LogCapture log;
  const std::string header = "{\"token\":\"#TRK-PLAIN1\",\"fileName\":\"payslip.pdf\",\"fileSize\":\"10\"}";
  const std::string framed = std::string("\x11\x0a\x1b\x2c\x3d", 5) + header;
  const std::vector<unsigned char> plain(framed.begin(), framed.end());
  binary(plain);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{refusal("#TRK-PLAIN1", "")}));
  EXPECT_EQ(sentTexts()[0].find("payslip"), std::string::npos);
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[SECURITY] refused an unencrypted relay upload (job "), 1);
  EXPECT_EQ(NodeTestAccess::transferCount(*node), 0u);

  reset();
  binary({0x12, 0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0, 0, 'x'});
  binary({0x13, 0x0a, 0x1b, 0x2c, 0x3d});
  binary({0x01, 'h', 'i'});
  std::vector<unsigned char> noSession{0x21, 0x0a, 0x1b, 0x2c, 0x3d};
  noSession.resize(60, 0x55);
  binary(noSession);
  EXPECT_TRUE(sentTexts().empty());
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[SECURITY] dropped an unencrypted or malformed relay frame"), 1);

  reset();
  text("{\"type\":\"FILE_HEADER\",\"token\":\"#TRK-PLAIN2\",\"fileName\":\"x.pdf\",\"from\":\"peer9\"}");
  text("{\"type\":\"FILE_CHUNK\",\"dataBase64\":\"QUJD\",\"from\":\"peer9\"}");
  text("{\"type\":\"FILE_END\",\"from\":\"peer9\"}");
  text("{\"type\":\"NEW_JOB\",\"token\":\"#TRK-PLAIN3\",\"dataBase64\":\"QUJD\",\"from\":\"peer9\"}");
  text("{\"type\":\"NEW_JOB\",\"dataBase64\":\"QUJD\",\"from\":\"unknown\"}");
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{refusal("#TRK-PLAIN2", "peer9"), refusal("#TRK-PLAIN3", "peer9"),
                                                   refusal("", "")}));
}

// A sender id is kept (a relay session's owner, the address of an answer):
// up to 128 bytes it is served, a longer one (a relay that stamps whatever
// it is given) is refused whole, with one limited line for a flood.
TEST_F(Dispatch, SenderIdsLongerThan128BytesAreRefused) {
  E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max());
  std::string key;
  ASSERT_TRUE(IdentityKey::generate(key));
  const std::string pub = IdentityKey::publicB64(key);
  const std::string atBound(128, 's');
  struct Case {
    std::string from;
    bool served;
  } cases[] = {{atBound, true}, {atBound + "s", false}, {std::string(1 << 20, 'h'), false}};
  tw_test::LogCapture log;
  int n = 0;
  for (const Case& c : cases) {
    reset();
    const std::string id = "0000dd0" + std::to_string(n++);
    text("{\"type\":\"E2EE_HELLO\",\"transferId\":\"" + id + "\",\"pub\":\"" + pub + "\",\"from\":\"" + c.from + "\"}");
    text("{\"type\":\"NEW_JOB\",\"token\":\"#TRK-S" + id + "\",\"from\":\"" + c.from + "\"}");
    const std::vector<std::string> out = sentTexts();
    EXPECT_EQ(E2EE::instance().hasKey(id), c.served) << c.from.size();
    if (c.served) {
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].rfind("{\"type\":\"E2EE_READY\"", 0), 0u) << out[0];
      EXPECT_NE(out[0].find("\"target\":\"" + c.from + "\""), std::string::npos);
      EXPECT_NE(out[1].find("\"type\":\"DOC_ACK\""), std::string::npos) << out[1];
    } else {
      EXPECT_TRUE(out.empty()) << c.from.size();
    }
  }
  EXPECT_EQ(log.countExact(Logger::WARN, "[SECURITY] refused a signalling message whose sender id is longer than 128 "
                                         "bytes"),
            1);
  E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max());
  node->pruneE2eeOwners();
}

}  // namespace
