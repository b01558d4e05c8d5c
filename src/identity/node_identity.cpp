/*
 * Decides from stored settings whether the node may serve an outlet, and turns states and server
 * refusals into the sentences a person reads. Outside the self-test nothing is remembered between
 * calls, so a result follows from the arguments alone. The reason set by classifyStoredIdentity()
 * is of the same type that the status-line and takeover functions branch on. Refusal texts are
 * picked by an ordered run of early returns, so moving a test up or down changes which sentence
 * wins. The self-test at the end pins that precedence and much of the wording, and has to change
 * along with them.
 */
#include "identity/node_identity.h"

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"

// Worded with "if", so the same text holds whether or not the email has an account and does not
// tell the reader which. The header's extern declaration gives this const array external linkage;
// without it the array would be local to this file. The portal macro must stay a string literal,
// because it is joined to its neighbours at compile time.
const char kOtpRequestedHint[] =
    "If this email has a partner account, a code is on its way. No email within a minute? Check the address and your "
    "spam folder, or sign up at " TW_PARTNER_PORTAL_ADDRESS ".";

namespace {

// Shared by the enrolment and the sign-in hints for status 0, meaning that no answer came back.
const char kNetworkHint[] = "Could not reach the server. Check the internet.";
const char kServerProblemHint[] = "The server had a problem; try again in a minute.";
// The fallback of enrolRefusalHint(): a status and reason pair without a branch of its own ends
// here, so a new server reason reads the same until it gets one.
const char kEnrolGeneric[] = "The code or outlet code is wrong, expired or already used.";

// The server's own sentence first, then the hint.
std::string withServerText(const std::string& serverText, const std::string& hint) {
  // Must come first: back() on an empty string is undefined.
  if (serverText.empty()) return hint;
  const char last = serverText.back();
  // "Code expired" is joined with ". " and "That code has expired." with a single blank, so the
  // result reads as two sentences either way. Only the last byte is looked at.
  const char* sep = (last == '.' || last == '!' || last == '?') ? " " : ". ";
  return serverText + sep + hint;
}

}  // namespace

// Serving needs all three parts: an outlet code, a device id and a refresh token that opened. When
// one is missing the verdict is inactive, and the code can survive only as a hint.
StoredIdentityVerdict classifyStoredIdentity(const StoredIdentity& s) {
  StoredIdentityVerdict v;
  // Copied before the branch, because both outcomes start from the remembered hint and then adjust
  // it.
  v.hintShopcode = s.hintShopcode;
  if (!s.shopcode.empty() && !s.deviceId.empty() && s.refreshReadable) {
    v.activation = 1;
    // Only a filler here: the reason has a meaning when activation is 0.
    v.reason = InactiveReason::never_set_up;
    v.shopcode = s.shopcode;
    // A hint equal to the outlet being served has done its work. A different one is kept: serving
    // "ab12cd" with the hint "zz99zz" returns both.
    if (v.hintShopcode == s.shopcode) v.hintShopcode.clear();
    return v;
  }
  v.activation = 0;
  // A device id shows that an enrolment took place, so a token that does not open is reported as
  // unreadable, even with no outlet code stored. The other inactive cases, such as a readable
  // token without a device id, count as never set up. signed_out and revoked are not produced
  // here; stored settings alone do not lead to them.
  v.reason = (!s.deviceId.empty() && !s.refreshReadable) ? InactiveReason::credentials_unreadable
                                                         : InactiveReason::never_set_up;
  // A code without credentials is kept only as the next sign-in's hint, and
  // never in place of a hint already remembered.
  if (v.hintShopcode.empty()) v.hintShopcode = s.shopcode;
  // v.shopcode is left empty on this path, which is how a caller sees that there is no outlet to
  // serve.
  return v;
}

// Returns string literals, so the pointer stays valid for the whole run and must not be freed.
const char* inactiveReasonName(InactiveReason reason) {
  // There is no default label, so a compiler can warn when a new enumerator has no name here.
  switch (reason) {
    case InactiveReason::never_set_up:
      return "never_set_up";
    case InactiveReason::signed_out:
      return "signed_out";
    case InactiveReason::revoked:
      return "revoked";
    case InactiveReason::credentials_unreadable:
      return "credentials_unreadable";
  }
  // Reached only by a number outside the enumerators, for example one cast from an int.
  return "unknown";
}

// The outlet code and the count matter only for a revoked node; the other reasons ignore both, so
// callers can pass what they have without checking the reason first.
std::string inactiveStatusLine(InactiveReason reason, const std::string& shopcode, std::uint64_t unsentReports) {
  switch (reason) {
    case InactiveReason::never_set_up:
      return "Not set up — sign in to get this printer's outlet code";
    case InactiveReason::signed_out:
      return "Signed out — sign in to bring this printer online";
    case InactiveReason::revoked:
      return revokedStatusLine(shopcode, unsentReports);
    case InactiveReason::credentials_unreadable:
      return "This printer's saved sign-in cannot be read on this user account. Sign in again.";
  }
  // A value outside the enumerators still gives a readable line.
  return "Not set up";
}

// Built in up to three parts: the cause, what to do, and the reports still waiting.
std::string revokedStatusLine(const std::string& shopcode, std::uint64_t unsentReports) {
  std::string line =
      "This printer was signed out: the server refused this computer's credentials (a lost reply, a copy of them "
      "elsewhere, or removal in the partner portal). ";
  // Without a remembered outlet the line must not mention a code, or it would show a gap where the
  // code belongs.
  line += shopcode.empty() ? std::string("Sign in again to bring it back.")
                           : "Sign in with outlet code " + shopcode + " to bring it back.";
  // Zero adds nothing, 1 takes the singular and 2 or more take the number. The added text starts
  // with a blank because the part before it ends with a full stop.
  if (unsentReports == 1) {
    line += " 1 job report is waiting to be sent; it goes when you sign in again.";
  } else if (unsentReports > 1) {
    line += " " + std::to_string(unsentReports) + " job reports are waiting to be sent; they go when you sign in again.";
  }
  return line;
}

// Both arguments go in as they are. The text in why lands inside brackets in mid-sentence, so it
// should be a short phrase without a closing full stop.
std::string unusableKeyStatusLine(const std::string& keyPath, const std::string& why) {
  return "This printer's saved sign-in is kept, but this user's key file " + keyPath + " cannot be used (" + why +
         "). Make it a private file of this user again (mode 0600, not a link), then restart the node.";
}

// The dash is a three-byte UTF-8 character, and the self-test spells out those bytes. Saving this
// source in another encoding would make that rule fail.
std::string suspendedStatusLine() { return "Account suspended — contact support"; }

// Only a revocation offers the former outlet by default. After a sign-out the result is empty even
// when a code is remembered, so taking an outlet over again needs a deliberate choice.
std::string signInTakeoverDefault(InactiveReason reason, const std::string& rememberedShopcode) {
  return reason == InactiveReason::revoked ? rememberedShopcode : std::string();
}

// Decides whether stored events may go out under the outlet now active; the stamp is the outlet
// they were recorded for.
bool outboxMaySend(const std::string& stampedShopcode, const std::string& activeShopcode) {
  // Has to precede the test for a missing stamp; otherwise an unstamped outbox would be sent while
  // no outlet is active.
  if (activeShopcode.empty()) return false;
  if (stampedShopcode.empty()) return true;
  // An exact comparison: "AB12CD" and "ab12cd" count as different outlets, so both codes must
  // arrive in the same form.
  return stampedShopcode == activeShopcode;
}

// A specific sentence needs both the right status and the right reason. The reason alone is not
// enough, so a 401 carrying "shop_online" still gets the generic text.
std::string enrolRefusalHint(int status, const std::string& reason) {
  if (status == 0) return kNetworkHint;
  if (status == 409 && reason == "shop_online")
    return "This outlet is still running on another computer. Close it there first, then try again.";
  if (status == 409 && reason == "open_jobs")
    return "This outlet still has jobs in progress. Try again when the queue is empty.";
  // Stands before the general 5xx test, which would otherwise swallow it. The same reason with a
  // 502 gets the server-problem text.
  if (status == 503 && reason == "presence_unavailable") return "Could not check the outlet right now. Try again in a minute.";
  if (status >= 500) return kServerProblemHint;
  // One sentence for every refusal of the code: nothing for a guesser to tell apart.
  return kEnrolGeneric;
}

// Unlike enrolRefusalHint(), this one matches the reason whatever the 4xx status is. The status
// tests must therefore stay on top: "bad_code" with status 500 speaks of a server problem, not of
// a wrong code.
std::string claimRefusalHint(const std::string& reason, int status, const std::string& serverText) {
  // Drops even the server text, since status 0 means there was no answer to quote.
  if (status == 0) return kNetworkHint;
  if (status >= 500) return withServerText(serverText, kServerProblemHint);
  if (reason == "bad_code") return withServerText(serverText, "Ask for a new code and try again.");
  if (reason == "no_account")
    return withServerText(serverText,
                          "Sign up at " TW_PARTNER_PORTAL_ADDRESS " first, then sign in here with the same email.");
  if (reason == "account_pending_kyc")
    return withServerText(serverText, "Wait for your KYC approval; you can sign in here once it is approved.");
  if (reason == "account_suspended") return withServerText(serverText, "Your account is suspended. Contact support.");
  // A reason without a branch of its own shows the server's sentence alone, with no advice added
  // that might not fit it.
  if (!serverText.empty()) return serverText;
  // Reached only without server text, so the 400 wording never replaces a more exact message.
  if (status == 400) return "The server could not read that. Check the email or phone and the code.";
  return "Sign-in was refused.";
}

// The wait doubles from one minute to eight and then stays at fifteen: four refusals give 480000
// ms, and five or fifty give 900000. Fixed steps avoid the overflow that repeated doubling would
// meet at a high count.
std::int64_t refusalBackoffMs(int refusals) {
  // A negative count is treated like none, and the refresh may go at once.
  if (refusals <= 0) return 0;
  switch (refusals) {
    case 1:
      return 60000;
    case 2:
      return 120000;
    case 3:
      return 240000;
    case 4:
      return 480000;
    default:
      return 900000;
  }
}

// --- Self-test ----------------------------------------------------------------

namespace {

// Counts broken rules for one run; it is reset at the start of the self-test and is its return
// value.
int g_nodeIdentityFailures = 0;

// The file and line passed on are those of this helper, the same for every rule, so the sentence
// is what tells one failure from another in the log.
void nodeIdentityRule(bool ok, const char* sentence) {
  logSelfTestRule(ok, "[IdentitySelfTest]", "FAIL", sentence, g_nodeIdentityFailures, __FILE__, __LINE__);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Compares all four fields at once, so a rule about the activation also notices an outlet or hint
// that changed by accident.
bool verdictIs(const StoredIdentityVerdict& v, int activation, InactiveReason reason, const std::string& shop,
               const std::string& hint) {
  return v.activation == activation && v.reason == reason && v.shopcode == shop && v.hintShopcode == hint;
}

}  // namespace

int runNodeIdentitySelfTest() {
  // Without this reset a second run in the same process would still count the failures of the
  // first.
  g_nodeIdentityFailures = 0;
  using R = InactiveReason;

  // Classification.
  nodeIdentityRule(verdictIs(classifyStoredIdentity({"ab12cd", "dev-1", true, ""}), 1, R::never_set_up, "ab12cd", ""),
       "an enrolled node (code, device and readable token) keeps its outlet and needs no action");
  nodeIdentityRule(verdictIs(classifyStoredIdentity({"ab12cd", "dev-1", true, "ab12cd"}), 1, R::never_set_up, "ab12cd", ""),
       "serving the remembered prior outlet clears the hint");
  nodeIdentityRule(verdictIs(classifyStoredIdentity({"ab12cd", "", false, ""}), 0, R::never_set_up, "", "ab12cd"),
       "a code with no credentials is dropped and kept only as the hint");
  // The token is marked readable here while the device id is missing, which shows that a token
  // alone does not make credentials.
  nodeIdentityRule(verdictIs(classifyStoredIdentity({"zz99zz", "", true, "ab12cd"}), 0, R::never_set_up, "", "ab12cd"),
       "an invented code never overwrites a remembered real outlet");
  nodeIdentityRule(verdictIs(classifyStoredIdentity({"ab12cd", "dev-1", false, ""}), 0, R::credentials_unreadable, "", "ab12cd"),
       "a device whose refresh token will not open is inactive (credentials_unreadable), its code moving to the hint");
  nodeIdentityRule(verdictIs(classifyStoredIdentity({"", "dev-1", true, ""}), 0, R::never_set_up, "", ""),
       "credentials without an outlet code activate nothing");
  nodeIdentityRule(verdictIs(classifyStoredIdentity({"", "", false, ""}), 0, R::never_set_up, "", ""),
       "nothing stored means inactive, never set up, no hint");
  nodeIdentityRule(verdictIs(classifyStoredIdentity({"", "", false, "ab12cd"}), 0, R::never_set_up, "", "ab12cd"),
       "a signed-out node keeps its hint across restarts");

  // Sign-in refusals.
  nodeIdentityRule(claimRefusalHint("bad_code", 401, "") == "Ask for a new code and try again.", "\"bad_code\" asks for a new code");
  nodeIdentityRule(claimRefusalHint("bad_code", 401, "That code has expired.") ==
           "That code has expired. Ask for a new code and try again.",
       "the server's own sentence goes first");
  nodeIdentityRule(claimRefusalHint("bad_code", 401, "Code expired") == "Code expired. Ask for a new code and try again.",
       "a server sentence without a full stop gets one");
  nodeIdentityRule(has(claimRefusalHint("no_account", 404, ""), "Sign up at " TW_PARTNER_PORTAL_ADDRESS " first"),
       "\"no_account\" sends the owner to sign up at the partner portal");
  nodeIdentityRule(has(claimRefusalHint("account_pending_kyc", 403, ""), "KYC approval"),
       "\"account_pending_kyc\" says to wait for KYC approval");
  nodeIdentityRule(claimRefusalHint("account_suspended", 403, "") == "Your account is suspended. Contact support.",
       "\"account_suspended\" says to contact support");
  nodeIdentityRule(claimRefusalHint("bad_request", 400, "email is required") == "email is required" &&
           claimRefusalHint("", 400, "") == "The server could not read that. Check the email or phone and the code.",
       "a malformed request (400) shows the server's text as it is, and with no text still says something");
  // Gives a known reason and a server text along with status 0, to pin that the status is looked
  // at before either of them.
  nodeIdentityRule(claimRefusalHint("bad_code", 0, "Wrong code.") == kNetworkHint && claimRefusalHint("", 0, "") == kNetworkHint,
       "status 0 is the network whatever else came back, and wins over a reason");
  nodeIdentityRule(claimRefusalHint("", 503, "Database unavailable") ==
               "Database unavailable. The server had a problem; try again in a minute." &&
           claimRefusalHint("bad_code", 500, "") == kServerProblemHint,
       "a 5xx names the server's problem first, then says to retry, and with no text says to retry");
  nodeIdentityRule(claimRefusalHint("something_new", 403, "") == "Sign-in was refused.",
       "an unknown refusal with no text is still a sentence");

  // Enrolment refusals.
  nodeIdentityRule(enrolRefusalHint(404, "unknown_code") == kEnrolGeneric && enrolRefusalHint(410, "expired") == kEnrolGeneric &&
           enrolRefusalHint(409, "already_used") == kEnrolGeneric && enrolRefusalHint(400, "") == kEnrolGeneric,
       "every enrolment-code refusal reads the same (no oracle for guessing codes)");
  nodeIdentityRule(enrolRefusalHint(0, "shop_online") == kNetworkHint,
       "an enrolment whose request got no answer (status 0) says that the server could not be reached");
  // The second case pins that "presence_unavailable" has its own sentence only with a 503.
  nodeIdentityRule(enrolRefusalHint(503, "") == kServerProblemHint && enrolRefusalHint(502, "presence_unavailable") ==
                                                              kServerProblemHint,
       "a 5xx says to retry");
  nodeIdentityRule(has(enrolRefusalHint(409, "shop_online"), "another computer") &&
           has(enrolRefusalHint(409, "open_jobs"), "jobs in progress") &&
           has(enrolRefusalHint(503, "presence_unavailable"), "Could not check the outlet"),
       "\"shop_online\", \"open_jobs\" and \"presence_unavailable\" each have their own sentence");
  nodeIdentityRule(enrolRefusalHint(401, "shop_online") == kEnrolGeneric, "a 401 never shows its reason");
  nodeIdentityRule(enrolRefusalHint(409, "mystery") == kEnrolGeneric, "a 409 with an unknown reason stays generic");

  // Outbox gate.
  nodeIdentityRule(!outboxMaySend("ab12cd", "") && !outboxMaySend("", ""), "with no outlet nothing is sent, not even a stamped outbox");
  nodeIdentityRule(outboxMaySend("", "ab12cd"), "an unstamped outbox may be sent by the active outlet");
  nodeIdentityRule(outboxMaySend("ab12cd", "ab12cd"), "the stamped outlet sends its own events");
  nodeIdentityRule(!outboxMaySend("ab12cd", "ef34gh"), "outlet A's events never go out under outlet B");

  // Status lines and takeover.
  nodeIdentityRule(inactiveStatusLine(R::never_set_up, "", 0).compare(0, 10, "Not set up") == 0 &&
           inactiveStatusLine(R::signed_out, "", 0).compare(0, 10, "Signed out") == 0,
       "never set up reads \"Not set up\" and signed out reads \"Signed out\"");
  // An empty code takes the branch that asks for a plain sign-in; the rule after this pair covers
  // the branch that names the outlet.
  const std::string revoked = revokedStatusLine("", 0);
  nodeIdentityRule(has(revoked, "a lost reply, a copy of them elsewhere, or removal in the partner portal") &&
           has(revoked, "Sign in again") && !has(revoked, "were copied") && !has(revoked, "was copied"),
       "the revoked line names the possible causes, asks for a sign-in and does not claim a single cause");
  nodeIdentityRule(has(revokedStatusLine("ab12cd", 0), "Sign in with outlet code ab12cd to bring it back."),
       "the revoked line names the outlet code that brings the node back");
  nodeIdentityRule(has(revokedStatusLine("ab12cd", 1), " 1 job report is waiting to be sent; it goes when you sign in again.") &&
           has(revokedStatusLine("ab12cd", 3), " 3 job reports are waiting to be sent; they go when you sign in again."),
       "with unsent reports, the revoked line says how many wait for the sign-in (singular for 1, the number for 3)");
  // Passes a real code and a count of 3 to states that must ignore them, and expects the same line
  // as with empty values.
  nodeIdentityRule(inactiveStatusLine(R::signed_out, "ab12cd", 3) == inactiveStatusLine(R::signed_out, "", 0) &&
           inactiveStatusLine(R::never_set_up, "ab12cd", 3) == inactiveStatusLine(R::never_set_up, "", 0) &&
           !has(inactiveStatusLine(R::credentials_unreadable, "ab12cd", 3), "ab12cd") &&
           inactiveStatusLine(R::revoked, "ab12cd", 3) == revokedStatusLine("ab12cd", 3),
       "only the revoked line carries the outlet code and the unsent count");
  nodeIdentityRule(signInTakeoverDefault(R::revoked, "ab12cd") == "ab12cd" && signInTakeoverDefault(R::signed_out, "ab12cd").empty() &&
           signInTakeoverDefault(R::never_set_up, "ab12cd").empty() && signInTakeoverDefault(R::revoked, "").empty(),
       "after a revocation the takeover default is the same outlet; after a sign-out or when never set up it is empty; "
       "with no remembered outlet there is no default");
  nodeIdentityRule(refusalBackoffMs(0) == 0 && refusalBackoffMs(1) == 60000 && refusalBackoffMs(2) == 120000 &&
           refusalBackoffMs(3) == 240000 && refusalBackoffMs(4) == 480000 && refusalBackoffMs(5) == 900000 &&
           refusalBackoffMs(50) == 900000,
       "a repeated 401 backs the refresh off 1, 2, 4 and 8 minutes and stops at 15 minutes");
  nodeIdentityRule(has(inactiveStatusLine(R::credentials_unreadable, "", 0), "cannot be read"), "unreadable credentials say so");
  nodeIdentityRule(suspendedStatusLine() == "Account suspended \xE2\x80\x94 contact support",
       "the suspended line is exactly \"Account suspended \xE2\x80\x94 contact support\"");
  // The cast of 7 is well defined because the enum has int as its fixed underlying type; it
  // exercises the return after the switch.
  nodeIdentityRule(std::string(inactiveReasonName(R::never_set_up)) == "never_set_up" &&
           std::string(inactiveReasonName(R::signed_out)) == "signed_out" &&
           std::string(inactiveReasonName(R::revoked)) == "revoked" &&
           std::string(inactiveReasonName(R::credentials_unreadable)) == "credentials_unreadable" &&
           std::string(inactiveReasonName(static_cast<R>(7))) == "unknown",
       "the reason names are the closed log vocabulary");
  return g_nodeIdentityFailures;
}
