#pragma once
// Who may change the active-job card, and which percent a phone is told.
// Pure; the main window acts on the verdicts.
#include <QString>

#include "jobs/job_status.h"

enum class CardAction : int {
  Drive = 0,  // show this status on the card and keep the card running
  Close = 1,  // the card's own job has ended: close the card
  Leave = 2,  // do not touch the card
};

// cardToken: the job owning the card, empty while the card is idle.
CardAction cardActionFor(const QString& cardToken, const QString& jobToken, JobPhase phase);

// cardPercent / lastSent: negative when there is none.
int phonePercentFor(bool ownsCard, JobPhase phase, int cardPercent, int lastSent);

// Returns the number of failed rules; logs one line per rule and a summary.
int runJobCardSelfTest();
