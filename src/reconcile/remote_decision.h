#pragma once
// Remote decisions: the decision record, outcome words and the job-event
// payloads that report them and held reprint requests.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "reprints/free_reprint.h"

// What a decision is about.
enum class RemoteSubject : int {
  Reprint = 0,  // a held free-reprint request
  Hold = 1,     // a job held after a paper jam or an unconfirmed print
};

// The maintainer's answer: the first two answer a reprint request, the other
// three a hold.
enum class RemoteChoice : int {
  Approve = 0,
  Decline = 1,
  Reprint = 2,
  Refund = 3,
  KeepCharge = 4,
};

// "reprint" for Reprint, "hold" for any other value.
const char* remoteSubjectWire(RemoteSubject subject);
// The choice's word; "refund" outside the five.
const char* remoteChoiceWire(RemoteChoice choice);

// One decision taken in the partner portal, as read from the service.
struct RemoteDecision {
  QString id;                                 // 32 lower-case hex digits
  RemoteSubject subject = RemoteSubject::Hold;
  QString jobToken;                           // 1 to 128 characters
  QString reprintRef;                         // "<token>#<n>" for reprints; empty for holds
  RemoteChoice choice = RemoteChoice::Refund;
  QString deciderName;                        // printable, at most 40 characters; may be empty
  qint64 expiresInMs = 0;                     // what the service still allows
  bool hasPages = false;                      // the entry carried "pages" (null included)
  bool pagesMalformed = false;                // "pages" was there but not a page selection
  QString pages;                              // the selection as sent when acceptable ("2-4,6")
};

enum class RemoteOutcome : int {
  Applied = 0,
  AlreadyDecided = 1,
  Expired = 2,
  PrinterNotReady = 3,
  UnknownHold = 4,
  Refused = 5,
  Duplicate = 6,  // handled before; never reported
};

// What the window knows of the hold or request a decision names.
struct RemoteHoldView {
  bool exists = false;     // held here now
  bool open = false;       // still undecided (a reprint request only while pending)
  bool endedHere = false;  // not held because it already ended on this node
  qint64 msLeft = 0;       // of its decision window
  int requestNo = 0;       // reprint: the held request's number
  bool refundSettlesRemotely = false;  // hold: the service can settle a refund
  bool keepChargeOffered = false;      // hold: the banner offers to keep the charge
  bool needsPages = false;             // hold: a reprint must name pages
  bool customerChosePages = false;     // hold: the customer asked for chosen pages
  QString customerPages;               // hold: those pages as ranges text
};

// The ids of decisions already handled: the last 256, oldest out first.
class RemoteDecisionIds {
 public:
  static constexpr std::size_t kMaxIds = 256;
  // Remembering a known id changes nothing and does not refresh its place.
  void remember(const QString& id);
  bool contains(const QString& id) const { return known_.count(id) != 0; }
  std::size_t size() const { return order_.size(); }

 private:
  std::deque<QString> order_;
  std::set<QString> known_;
};

// The outcome's wire word; "" for Duplicate, "refused" outside the seven.
const char* remoteOutcomeWire(RemoteOutcome outcome);

// token + "#" + n.
QString reprintRefFor(const QString& token, int n);

// {"remoteDecisionId", "outcome"}; empty for a malformed id or a duplicate.
QJsonObject remoteDecisionResultPayload(const QString& decisionId, RemoteOutcome outcome);

// The "reprint" event payload of a held request; false (nothing written) for a
// hold without a token or request number, or a state outside the eight.
bool reprintReportPayload(const ReprintHold& hold, ReprintState state, qint64 nowMs, QJsonObject* out);

// The request number n of a reference token + "#" + n (1 to 4 digits, at
// least 1); -1 for anything else or an empty token.
int reprintRefRequestNo(const QString& ref, const QString& token);

// Printable text of at most 40 units, runs of whitespace as one blank, trimmed.
QString printableDeciderName(const QString& name);

// Reads the service's {"decisions":[...]}: false (out and skipped untouched)
// when it is not that shape; otherwise at most 50 well-formed entries into
// out and the number of entries left out into skipped (either may be null).
bool parseRemoteDecisions(const QByteArray& body, std::vector<RemoteDecision>* out, int* skipped);

// "/api/node/decisions?shopcode=" and the percent-encoded shop code.
std::string remoteDecisionsPath(const std::string& shopcode);

// The outcome of one decision. The order matters: a duplicate first, then
// the choice and reference, then whether the hold exists, and only then its
// request number, openness, time, pages, printer and money.
RemoteOutcome judgeRemoteDecision(const RemoteDecision& d, bool duplicate, const RemoteHoldView& view,
                                  bool printerReady);

// "<what was done> by <who> from the portal"; "a maintainer" for no name.
QString remoteDecisionNotice(const RemoteDecision& d);

// Logs one line per check; returns the number of failed checks.
int runRemoteDecisionSelfTest();

// Exactly the service's own nudges, byte for byte: a copy relayed from a
// phone carries further members and never matches.
bool isDecisionsNudge(const std::string& text);
bool isCommandsNudge(const std::string& text);

// The reply's "decisionsWaiting" when it is a whole number from 0 to 1000000;
// 0 for anything else (absent, not a number, negative, fractional, larger).
int decisionsWaitingFromReply(const QByteArray& reply);
