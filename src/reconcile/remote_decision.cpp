#include "reconcile/remote_decision.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include "foundation/json_reader.h"
#include "foundation/percent_encoding.h"

namespace {

constexpr qint64 kReprintApprovalMs = 600000;

bool isDecisionId(const QString& id) {
  if (id.size() != 32) return false;
  for (QChar c : id) {
    const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    if (!hex) return false;
  }
  return true;
}

}  // namespace

const char* remoteOutcomeWire(RemoteOutcome outcome) {
  switch (outcome) {
    case RemoteOutcome::Applied: return "applied";
    case RemoteOutcome::AlreadyDecided: return "already_decided";
    case RemoteOutcome::Expired: return "expired";
    case RemoteOutcome::PrinterNotReady: return "printer_not_ready";
    case RemoteOutcome::UnknownHold: return "unknown_hold";
    case RemoteOutcome::Refused: return "refused";
    case RemoteOutcome::Duplicate: return "";
    default: return "refused";
  }
}

QString reprintRefFor(const QString& token, int n) { return token + QLatin1Char('#') + QString::number(n); }

QJsonObject remoteDecisionResultPayload(const QString& decisionId, RemoteOutcome outcome) {
  if (outcome == RemoteOutcome::Duplicate || !isDecisionId(decisionId)) return QJsonObject();
  QJsonObject o;
  o.insert(QStringLiteral("remoteDecisionId"), decisionId);
  o.insert(QStringLiteral("outcome"), QString::fromLatin1(remoteOutcomeWire(outcome)));
  return o;
}

bool reprintReportPayload(const ReprintHold& hold, ReprintState state, qint64 nowMs, QJsonObject* out) {
  const int n = hold.record.reprintRequests;
  const int s = static_cast<int>(state);
  if (hold.record.token.isEmpty() || n < 1 || s < 0 || s > 7) return false;
  QJsonObject o;
  o.insert(QStringLiteral("ref"), reprintRefFor(hold.record.token, n));
  o.insert(QStringLiteral("jobToken"), hold.record.token);
  o.insert(QStringLiteral("pagesCount"), static_cast<int>(hold.pages.size()));
  // A request refused while held is reported as failed: the service knows no "refused".
  o.insert(QStringLiteral("state"),
           QString::fromLatin1(state == ReprintState::Refused ? "failed" : reprintStateWire(state)));
  if (state == ReprintState::Pending) {
    const qint64 age = nowMs - hold.atMs;
    qint64 left = kReprintApprovalMs;
    if (age >= kReprintApprovalMs)
      left = 0;
    else if (age >= 0)
      left = kReprintApprovalMs - age;
    o.insert(QStringLiteral("expiresInMs"), double(left));
  }
  if (out) *out = o;
  return true;
}

std::string remoteDecisionsPath(const std::string& shopcode) {
  return "/api/node/decisions?shopcode=" + percentEncode(shopcode);
}

bool isDecisionsNudge(const std::string& text) { return text == "{\"type\":\"DECISIONS_WAITING\"}"; }

bool isCommandsNudge(const std::string& text) { return text == "{\"type\":\"COMMANDS_WAITING\"}"; }

int decisionsWaitingFromReply(const QByteArray& reply) {
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(reply, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return 0;
  const QJsonValue v = doc.object().value(QStringLiteral("decisionsWaiting"));
  if (!v.isDouble()) return 0;
  const double n = v.toDouble();
  if (!(n >= 0 && n <= 1000000) || n != static_cast<double>(static_cast<int>(n))) return 0;
  return static_cast<int>(n);
}
