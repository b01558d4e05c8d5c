// The small services offered to phones: job-status answers, the node's
// capabilities and the check of a customer's control request.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <string>
#include <vector>

#include "jobs/job_recovery.h"
#include "support/log_capture.h"
#include "support/upload_node.h"

namespace tw_test {
namespace {

using JobStatusAnswers = UploadNode;

// The last query is not JSON but holds the quoted type name, so finding that name in the text is
// not enough to earn an answer. The others lack an id, have an empty one, or give a number where a
// string is needed.
TEST_F(JobStatusAnswers, AQueryWithoutAnIdIsNotAnswered) {
  for (const char* q : {"{\"type\":\"JOB_STATUS_QUERY\",\"tokens\":[\"#TRK-1\"]}",
                        "{\"type\":\"JOB_STATUS_QUERY\",\"qid\":\"\",\"tokens\":[\"#TRK-1\"]}",
                        "{\"type\":\"JOB_STATUS_QUERY\",\"qid\":7}", "not json \"JOB_STATUS_QUERY\""})
    node->handleWebSocketMessage(q, {}, false);
  // Checked once after the loop, so an answer to any of the four queries fails here.
  EXPECT_TRUE(takeSent().empty());
}

// One answer shows three cuts: an id of 40 characters becomes 32, a token of 70 becomes 64, and a
// list of 25 elements becomes 20.
TEST_F(JobStatusAnswers, TheAnswerCutsTheIdTheListAndEachToken) {
  DeliveryBook& book = NodeTestAccess::deliveryBook(*node);
  const std::string longToken = "#TRK-" + std::string(65, 'L');  // 70 characters
  // Stored under the 64-character form, so "held" comes back only if the token is cut before the
  // book is asked.
  book.set(longToken.substr(0, 64), DeliveryHeld);
  book.set("#TRK-DONE", DeliveryDone);
  // The empty string and the number get no answer but still use up places among the 20. With the
  // two real tokens they take four, which leaves 16 for N0 to N15.
  QJsonArray tokens{QString::fromStdString(longToken), "", 5, "#TRK-DONE"};
  for (int i = 0; i < 21; ++i) tokens.append(QStringLiteral("#TRK-N%1").arg(i));  // 25 in all
  QJsonObject q{{"type", "JOB_STATUS_QUERY"}, {"qid", QString(40, 'q')}, {"tokens", tokens}, {"from", "phone-3"}};
  node->handleWebSocketMessage(compactJson(q), {}, false);
  const std::vector<std::string> out = takeSent();
  ASSERT_EQ(out.size(), 1u);
  std::string jobs = "{\"state\":\"held\",\"token\":\"" + longToken.substr(0, 64) +
                     "\"},{\"state\":\"done\",\"token\":\"#TRK-DONE\"}";
  // Elements 4 to 19 of the list: the first 16 unknown tokens.
  for (int i = 0; i < 16; ++i) jobs += ",{\"state\":\"unknown\",\"token\":\"#TRK-N" + std::to_string(i) + "\"}";
  // The whole text is compared, so the alphabetical order of the members counts. The query's
  // "from" comes back as "target".
  EXPECT_EQ(out[0], "{\"jobs\":[" + jobs + "],\"qid\":\"" + std::string(32, 'q') +
                        "\",\"target\":\"phone-3\",\"type\":\"JOB_STATUS\"}");

  // Without a "from" the answer leaves "target" out.
  node->answerJobStatus("{\"type\":\"JOB_STATUS_QUERY\",\"qid\":\"a\",\"tokens\":[\"#TRK-DONE\"]}");
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"{\"jobs\":[{\"state\":\"done\",\"token\":\"#TRK-DONE\"}],"
                                                  "\"qid\":\"a\",\"type\":\"JOB_STATUS\"}"}));
}

TEST_F(JobStatusAnswers, CapabilitiesAreTheFixedListWithIdSigOnlyWithAKey) {
  const std::string base =
      "{\"type\":\"NODE_CAPS\",\"caps\":[\"doc_ack\",\"job_status\",\"resend_verify\",\"server_jobs\",\"e2ee_only\","
      "\"free_reprint\",\"reprint_request\",\"printer_choice\",\"jam_pages\"";
  ASSERT_TRUE(node->hasIdentityKey());
  node->sendNodeCaps();
  // The first message has to go out before this, because the second must be built without the key.
  NodeTestAccess::forgetIdentityKey(*node);
  node->sendNodeCaps();
  const std::vector<std::string> out = takeSent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], base + ",\"id_sig\"]}");
  EXPECT_EQ(out[1], base + "]}");
  for (const std::string& text : out) EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(text)).isObject());
}

TEST_F(JobStatusAnswers, ControlRequestsAreJudgedAgainstTheJobsBinding) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string proof = jobControlAuth(secret);
  // The book holds a value derived from the proof, while a request presents the proof itself.
  ASSERT_TRUE(jobControlBook().bind("#TRK-CTL", jobControlBinding(proof)));
  struct Case {
    const char* token;
    std::string jobAuth;
    bool allowed;
    const char* verdict;
  };
  // The second case brings a well-formed proof for a token that was never bound, which gives a
  // different verdict from a wrong proof on a bound one.
  const std::vector<Case> cases = {
      {"#TRK-CTL", proof, true, ""},
      {"#TRK-CTL-NONE", proof, false, "job has no customer binding (outlet only)"},
      {"#TRK-CTL", "", false, "no proof of ownership"},
      {"#TRK-CTL", jobControlAuth("ffffffffffffffffffffffffffffffff"), false, "proof does not match the job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    LogCapture log;
    EXPECT_EQ(node->customerMayControl(c.token, c.jobAuth, "staged edit"), c.allowed);
    EXPECT_EQ(log.count(Logger::WARN, std::string("[Control] refused a customer's staged edit request: ") + c.verdict),
              c.allowed ? 0 : 1);
  }
  // A refused request answers nobody.
  LogCapture log;
  // With no jobAuth member, the request gets the "no proof" verdict through the dispatcher too.
  node->handleWebSocketMessage("{\"type\":\"JOB_COLLECTED\",\"token\":\"#TRK-CTL\"}", {}, false);
  EXPECT_EQ(log.count(Logger::WARN, "[Control] refused a customer's collected request: no proof of ownership"), 1);
  EXPECT_TRUE(takeSent().empty());
}

}  // namespace
}  // namespace tw_test
