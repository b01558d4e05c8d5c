/*
 * Pins the exact wording and decisions of the node's sign-in state. The tests call free functions
 * with fixed inputs and compare whole strings, so a change of one byte in an operator-facing
 * sentence fails here. Two tables cover refusals, for claiming a code and for enrolling an outlet,
 * and a third covers how a stored identity is classified at start. The module's own self-test runs
 * under a log capture, which lets its log lines be counted as well as its return value.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "identity/node_identity.h"
#include "support/log_capture.h"

namespace {

// Shared opening of each revoked message below. It ends in a blank because the sign-in advice is
// appended straight after it.
const std::string kRevokedHead =
    "This printer was signed out: the server refused this computer's credentials (a lost reply, a copy of them "
    "elsewhere, or removal in the partner portal). ";
const std::string kNet = "Could not reach the server. Check the internet.";
const std::string k5xx = "The server had a problem; try again in a minute.";
const std::string kGeneric = "The code or outlet code is wrong, expired or already used.";

}  // namespace

TEST(NodeIdentity, SelfTestHoldsEveryRule) {
  tw_test::LogCapture log;
  EXPECT_EQ(runNodeIdentitySelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[IdentitySelfTest] FAIL "), 0);
  // Comparing with the size of the whole capture means that a line of another level, or with
  // another prefix, fails the test even when nothing reports FAIL.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[IdentitySelfTest] PASS "), log.size());
  // Adding or removing a rule in the self-test changes this count, so the two must be edited
  // together.
  EXPECT_EQ(log.size(), 38);
}

TEST(NodeIdentity, StatusLinesAreExactBytes) {
  EXPECT_EQ(inactiveStatusLine(InactiveReason::never_set_up, "x", 5),
            "Not set up \xE2\x80\x94 sign in to get this printer's outlet code");
  // The "x" and 5 passed along must not show up in the text: of the reasons tried here, just the
  // revoked one uses the outlet code and the count.
  EXPECT_EQ(inactiveStatusLine(InactiveReason::signed_out, "x", 5),
            "Signed out \xE2\x80\x94 sign in to bring this printer online");
  EXPECT_EQ(suspendedStatusLine(), "Account suspended \xE2\x80\x94 contact support");
  EXPECT_EQ(inactiveStatusLine(InactiveReason::credentials_unreadable, "x", 5),
            "This printer's saved sign-in cannot be read on this user account. Sign in again.");
  // Values outside the enum must still give a usable line and name, which is why 9 and -1 are
  // forced in by a cast.
  EXPECT_EQ(inactiveStatusLine(static_cast<InactiveReason>(9), "x", 5), "Not set up");
  EXPECT_STREQ(inactiveReasonName(static_cast<InactiveReason>(-1)), "unknown");

  EXPECT_EQ(revokedStatusLine("ab12", 1), kRevokedHead +
                                              "Sign in with outlet code ab12 to bring it back. 1 job report is waiting "
                                              "to be sent; it goes when you sign in again.");
  EXPECT_EQ(revokedStatusLine("ab12", 2), kRevokedHead +
                                              "Sign in with outlet code ab12 to bring it back. 2 job reports are "
                                              "waiting to be sent; they go when you sign in again.");
  EXPECT_EQ(revokedStatusLine("", 0), kRevokedHead + "Sign in again to bring it back.");
  // The largest 64-bit unsigned count must print in full; passing through a signed type would turn
  // it into -1. An empty outlet code drops the "with outlet code" words but keeps the job reports
  // sentence.
  EXPECT_EQ(revokedStatusLine("", 18446744073709551615ULL),
            kRevokedHead + "Sign in again to bring it back. 18446744073709551615 job reports are waiting to be sent; "
                           "they go when you sign in again.");
  EXPECT_EQ(inactiveStatusLine(InactiveReason::revoked, "ab12", 2), revokedStatusLine("ab12", 2));
  EXPECT_NE(std::string(kOtpRequestedHint).find("No email within a minute? Check the address and your spam folder, "
                                                "or sign up at " TW_PARTNER_PORTAL_ADDRESS "."),
            std::string::npos);
}

TEST(NodeIdentity, RefusalTables) {
  struct Claim {
    const char* reason;
    int status;
    const char* text;
    std::string expect;
  };
  // Status 0 means no reply and wins over the reason, and a 5xx status wins over it too. Server
  // text comes first and gets a full stop unless it already ends in "!" or "?". It is not trimmed,
  // so "Trailing blank " becomes "Trailing blank . Ask for...". For an unlisted reason with 403
  // the text stands alone, blanks kept. Reasons match by case: BAD_CODE counts as unlisted.
  const std::vector<Claim> claims = {
      {"bad_code", 0, "Wrong code.", kNet},
      {"", 503, "Database unavailable", "Database unavailable. " + k5xx},
      {"", 500, "", k5xx},
      {"bad_code", 401, "", "Ask for a new code and try again."},
      {"bad_code", 401, "Nope!", "Nope! Ask for a new code and try again."},
      {"bad_code", 401, "Really?", "Really? Ask for a new code and try again."},
      {"bad_code", 401, "Trailing blank ", "Trailing blank . Ask for a new code and try again."},
      {"account_suspended", 403, "Blocked", "Blocked. Your account is suspended. Contact support."},
      {"no_account", 404, "", "Sign up at " TW_PARTNER_PORTAL_ADDRESS " first, then sign in here with the same email."},
      {"weird", 400, "", "The server could not read that. Check the email or phone and the code."},
      {"weird", 403, "", "Sign-in was refused."},
      {"weird", 403, " as it stands ", " as it stands "},
      {"BAD_CODE", 401, "", "Sign-in was refused."},
  };
  for (const Claim& c : claims)
    EXPECT_EQ(claimRefusalHint(c.reason, c.status, c.text), c.expect) << c.reason << " " << c.status;

  struct Enrol {
    int status;
    const char* reason;
    std::string expect;
  };
  // A reason counts just with its own status: shop_online and open_jobs need 409,
  // presence_unavailable needs 503. So 401 with shop_online falls back to the generic sentence,
  // and 502 with presence_unavailable to the server-problem one.
  const std::vector<Enrol> enrols = {
      {0, "open_jobs", kNet},
      {401, "shop_online", kGeneric},
      {409, "shop_online", "This outlet is still running on another computer. Close it there first, then try again."},
      {409, "open_jobs", "This outlet still has jobs in progress. Try again when the queue is empty."},
      {409, "unknown", kGeneric},
      {503, "presence_unavailable", "Could not check the outlet right now. Try again in a minute."},
      {502, "presence_unavailable", k5xx},
      {503, "", k5xx},
      {404, "", kGeneric},
      {-1, "", kGeneric},
  };
  for (const Enrol& e : enrols) EXPECT_EQ(enrolRefusalHint(e.status, e.reason), e.expect) << e.status << e.reason;
}

TEST(NodeIdentity, ClassificationTable) {
  using R = InactiveReason;
  struct Case {
    StoredIdentity in;
    int activation;
    R reason;
    std::string shop, hint;
  };
  // Activation needs an outlet code, a device id and a readable refresh credential together. When
  // it fails, the code moves from shop to hint, unless a separate hint was saved: A with B gives
  // B. When it succeeds, a hint equal to the code is dropped. A missing device id means
  // never_set_up even if the credential is unreadable.
  const std::vector<Case> cases = {
      {{"A", "d", true, ""}, 1, R::never_set_up, "A", ""},
      {{"A", "d", true, "A"}, 1, R::never_set_up, "A", ""},
      {{"A", "d", true, "B"}, 1, R::never_set_up, "A", "B"},
      {{"A", "d", false, ""}, 0, R::credentials_unreadable, "", "A"},
      {{"A", "d", false, "B"}, 0, R::credentials_unreadable, "", "B"},
      {{"A", "", true, ""}, 0, R::never_set_up, "", "A"},
      {{"A", "", false, "B"}, 0, R::never_set_up, "", "B"},
      {{"", "d", true, "B"}, 0, R::never_set_up, "", "B"},
      {{"", "d", false, ""}, 0, R::credentials_unreadable, "", ""},
      {{"", "", false, ""}, 0, R::never_set_up, "", ""},
  };
  for (const Case& c : cases) {
    StoredIdentityVerdict v = classifyStoredIdentity(c.in);
    EXPECT_EQ(v.activation, c.activation) << c.in.shopcode << "/" << c.in.deviceId << "/" << c.in.refreshReadable;
    EXPECT_EQ(v.reason, c.reason) << c.in.shopcode << "/" << c.in.deviceId;
    EXPECT_EQ(v.shopcode, c.shop);
    EXPECT_EQ(v.hintShopcode, c.hint);
  }
  EXPECT_FALSE(outboxMaySend("", ""));
  EXPECT_TRUE(outboxMaySend("", "A"));
  // The comparison is by case, so "a" and "A" are different outlets.
  EXPECT_FALSE(outboxMaySend("a", "A"));
  // An unreadable credential must not offer the known outlet code as a takeover default.
  EXPECT_EQ(signInTakeoverDefault(InactiveReason::credentials_unreadable, "A"), "");
}
