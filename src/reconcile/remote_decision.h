#pragma once
// Remote decisions: outcome words and the job-event payloads that report them
// and held reprint requests.
#include <QJsonObject>
#include <QString>

#include "reprints/free_reprint.h"

enum class RemoteOutcome : int {
  Applied = 0,
  AlreadyDecided = 1,
  Expired = 2,
  PrinterNotReady = 3,
  UnknownHold = 4,
  Refused = 5,
  Duplicate = 6,  // handled before; never reported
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
