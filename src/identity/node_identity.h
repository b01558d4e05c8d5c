#pragma once
// Whether the node may serve an outlet from what it has stored, and the
// wording of its activation states and sign-in refusals. Pure functions.
#include <cstdint>
#include <string>

// The partner portal named in sign-in texts (deployment configuration).
#ifndef TW_PARTNER_PORTAL_ADDRESS
#define TW_PARTNER_PORTAL_ADDRESS "https://partners.tarnwick.example"
#endif

// Why the node is not serving an outlet.
enum class InactiveReason : int {
  never_set_up = 0,
  signed_out = 1,
  revoked = 2,
  credentials_unreadable = 3,
};

// What the node read from its settings at start.
struct StoredIdentity {
  std::string shopcode;       // configured outlet code (empty = none)
  std::string deviceId;       // from an earlier enrolment (empty = no credentials)
  bool refreshReadable = false;  // the sealed refresh token opened to a non-empty value
  std::string hintShopcode;   // remembered from an earlier sign-in
};

struct StoredIdentityVerdict {
  std::int32_t activation = 0;  // 1 = serve shopcode, 0 = inactive
  InactiveReason reason = InactiveReason::never_set_up;
  std::string shopcode;         // empty when inactive
  std::string hintShopcode;     // to offer at the next sign-in
};

// Shown after a one-time sign-in code was requested.
extern const char kOtpRequestedHint[];

StoredIdentityVerdict classifyStoredIdentity(const StoredIdentity& stored);
const char* inactiveReasonName(InactiveReason reason);
std::string inactiveStatusLine(InactiveReason reason, const std::string& shopcode, std::uint64_t unsentReports);
std::string revokedStatusLine(const std::string& shopcode, std::uint64_t unsentReports);
// The line for a saved sign-in that does not open because the user's key file
// (keyPath) cannot be used as it stands (why): the sign-in is kept, and a
// restart after the file is put right is signed in.
std::string unusableKeyStatusLine(const std::string& keyPath, const std::string& why);
std::string suspendedStatusLine();
std::string signInTakeoverDefault(InactiveReason reason, const std::string& rememberedShopcode);
bool outboxMaySend(const std::string& stampedShopcode, const std::string& activeShopcode);
// status 0 = no answer; reason = the server's "reason" word (empty = none).
std::string enrolRefusalHint(int status, const std::string& reason);
std::string claimRefusalHint(const std::string& reason, int status, const std::string& serverText);
// The wait before the refresh that a refused access token asks for, by the
// number of refusals before it within the repeat window.
std::int64_t refusalBackoffMs(int refusals);

int runNodeIdentitySelfTest();
