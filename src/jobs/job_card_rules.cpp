/*
 * Decides which job may move or close a shared progress card and which percentage its phone is
 * sent. Both rules are pure functions of their arguments, so the caller supplies the card's owner
 * and the last percentage sent. The self-test checks them together with the paper-turn prompt.
 */
#include "jobs/job_card_rules.h"

#include <QJsonObject>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/duplex_prompt.h"

// Ownership is tested before the phase, so even an ending leaves another job's card alone. An
// empty card token passes the test: an idle card can be driven by whichever job prints.
CardAction cardActionFor(const QString& cardToken, const QString& jobToken, JobPhase phase) {
  // A job that does not own the card never drives, closes or takes it over.
  if (!cardToken.isEmpty() && cardToken != jobToken) return CardAction::Leave;
  switch (phase) {
    case JobPhase::Printing:
    case JobPhase::Stalled:
      return CardAction::Drive;
    case JobPhase::Succeeded:
    case JobPhase::Failed:
    case JobPhase::Refunded:
      return CardAction::Close;
    default:
      return CardAction::Leave;
  }
}

// An ending is settled before ownership is looked at. Otherwise the first known value wins, a
// negative one meaning none: the card's for its owner, then the last one sent, then 0. A job
// without the card, with the card at 60 and 20 last sent, stays at 20, so its phone does not jump
// to another job's progress.
int phonePercentFor(bool ownsCard, JobPhase phase, int cardPercent, int lastSent) {
  if (phase == JobPhase::Succeeded) return 100;
  if (phase == JobPhase::Failed) return 0;
  if (ownsCard && cardPercent >= 0) return cardPercent;
  if (lastSent >= 0) return lastSent;
  return 0;
}

namespace {

void rule(bool ok, const char* sentence, int& failures) {
  logSelfTestRule(ok, "[JobCardSelfTest]", "FAILED:", sentence, failures, __FILE__, __LINE__);
}

}  // namespace

// Returns the number of broken rules, so 0 means that all hold.
int runJobCardSelfTest() {
  int f = 0;
  const QString a = QStringLiteral("job-A");
  const QString b = QStringLiteral("job-B");

  rule(cardActionFor(b, a, JobPhase::Succeeded) == CardAction::Leave,
       "an earlier job finishing does not idle the next job's card", f);
  rule(cardActionFor(b, a, JobPhase::Failed) == CardAction::Leave, "nor does an earlier job failing", f);
  rule(cardActionFor(b, a, JobPhase::Stalled) == CardAction::Leave,
       "an earlier job's PAPER_OUT in its settle does not take the next job's card over", f);
  rule(cardActionFor(a, a, JobPhase::Succeeded) == CardAction::Close, "the card's own job finishing closes it", f);
  rule(cardActionFor(a, a, JobPhase::Stalled) == CardAction::Drive, "the card's own job stalling drives it", f);
  rule(cardActionFor(QString(), a, JobPhase::Printing) == CardAction::Drive, "an idle card is anyone's, as before", f);
  rule(cardActionFor(QString(), a, JobPhase::Waiting) == CardAction::Leave &&
           cardActionFor(a, a, JobPhase::Waiting) == CardAction::Leave && cardActionFor(b, a, JobPhase::Waiting) == CardAction::Leave,
       "a queued status never touches the card", f);
  {
    const QJsonObject m = manualDuplexPromptMessage(a, QString(), 3, 2);
    // The default of -1 makes a missing or non-numeric count fail the comparison, where toInt's
    // usual 0 could pass for a real count.
    const bool ok = m.value(QStringLiteral("token")).toString() == a && m.value(QStringLiteral("oddCount")).toInt(-1) == 3 &&
                    m.value(QStringLiteral("evenCount")).toInt(-1) == 2 &&
                    m.value(QStringLiteral("printerName")).toString() == QStringLiteral("Default Printer") &&
                    !m.contains(QStringLiteral("fileName"));
    rule(ok, "the paper-turn prompt carries the token and counts, never a file name", f);
  }
  rule(phonePercentFor(true, JobPhase::Succeeded, 40, 30) == 100 && phonePercentFor(false, JobPhase::Succeeded, -1, -1) == 100 &&
           phonePercentFor(true, JobPhase::Failed, 80, 80) == 0 && phonePercentFor(false, JobPhase::Failed, 60, 20) == 0,
       "an ending is 100 or 0 whoever owns the card", f);
  rule(phonePercentFor(false, JobPhase::Printing, 60, 20) == 20,
       "a job that does not own the card keeps its own last percent, not the other bar's", f);
  rule(phonePercentFor(false, JobPhase::Printing, 60, -1) == 0, "and 0 when it was never sent one", f);
  rule(phonePercentFor(true, JobPhase::Printing, 60, 20) == 60, "the card's job gets the card's pacing", f);

  if (f == 0) {
    Logger::log(Logger::INFO, "[JobCardSelfTest] all card-ownership rules hold", __FILE__, __LINE__);
  } else {
    Logger::log(Logger::ERROR, QStringLiteral("[JobCardSelfTest] %1 rule(s) FAILED").arg(f), __FILE__, __LINE__);
  }
  return f;
}
