/*
 * Pins the rules that turn a job's status text into what staff and customers see: its phase,
 * severity and phrase, the yes/no questions asked of it, the pages to bill, who may change the job
 * card, and the percentage sent to the phone. Nearly every test is a table walked by one loop,
 * with the inputs added to the failure message so that a broken row can be found. The built-in
 * self-tests are run as well, and their log lines are counted.
 */
#include <gtest/gtest.h>

#include <QJsonObject>
#include <cstring>

#include "jobs/duplex_prompt.h"
#include "jobs/job_card_rules.h"
#include "jobs/job_status.h"
#include "jobs/print_job_record.h"
#include "support/log_capture.h"

namespace {

// Latin-1 is enough because the table texts in this file are plain ASCII.
QString S(const char* s) { return QString::fromLatin1(s); }

TEST(JobStatus, PhaseSeverityPhraseTable) {
  // Case and outer spaces are ignored, but the word must match whole: COMPLETED_X is Unknown.
  // Anything without an entry of its own falls back to severity "success" and the phrase
  // "Printing...", which is why DONE and COLLECTED show both although their phase is Unknown.
  // Phrase and phase are separate lookups: Cancelled is Failed and "danger", yet keeps the default
  // phrase.
  struct Case {
    const char* status;
    JobPhase phase;
    const char* severity;
    const char* phrase;
  } cases[] = {
      {"printed", JobPhase::Succeeded, "success", "Printing..."},
      {"  in_queue  ", JobPhase::Waiting, "success", "Printing..."},
      {"Cancelled", JobPhase::Failed, "danger", "Printing..."},
      {"CANCELED", JobPhase::Failed, "danger", "Printing..."},
      {"DONE", JobPhase::Unknown, "success", "Printing..."},
      {"COLLECTED", JobPhase::Unknown, "success", "Printing..."},
      {"paused", JobPhase::Stalled, "warning", "Paused at the printer..."},
      {" PAUSED\t", JobPhase::Stalled, "warning", "Paused at the printer..."},
      {"PAPER_JAM", JobPhase::Stalled, "danger", "Paper jam - clear the stuck sheet and close the printer (not Cancel)"},
      {"PAPER_OUT", JobPhase::Stalled, "danger",
       "Out of paper - load paper, then press OK/Resume on the printer (not Cancel)"},
      {"NEEDS_ATTENTION", JobPhase::Stalled, "danger",
       "Printer needs attention - fix what it shows, then press OK/Resume"},
      {"OFFLINE", JobPhase::Stalled, "danger", "Printer is offline"},
      {"ERROR", JobPhase::Stalled, "danger", "Printer reported an error"},
      {"FAILED", JobPhase::Failed, "danger", "Printer reported an error"},
      {"REFUNDED", JobPhase::Refunded, "warning", "Refunded after a paper jam"},
      {"AWAITING_DECISION", JobPhase::AwaitingDecision, "danger", "Paper jam - waiting for you to reprint or refund"},
      {"AWAITING_PAYMENT", JobPhase::AwaitingPayment, "warning", "Printing..."},
      {"QUEUED", JobPhase::Waiting, "success", "Queued..."},
      {"PENDING", JobPhase::Waiting, "success", "Printing..."},
      {"SPOOLED", JobPhase::Printing, "warning", "Sending to the printer..."},
      {"PRINTING", JobPhase::Printing, "warning", "Printing..."},
      {"", JobPhase::Idle, "success", "Printing..."},
      {"   ", JobPhase::Idle, "success", "Printing..."},
      {"idle", JobPhase::Idle, "success", "Printing..."},
      {"COMPLETED_X", JobPhase::Unknown, "success", "Printing..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jobPhase(S(c.status)), c.phase) << '"' << c.status << '"';
    // Compares the characters; a plain equality check on two C strings would compare their
    // addresses.
    EXPECT_STREQ(statusSeverity(S(c.status)), c.severity) << '"' << c.status << '"';
    EXPECT_EQ(statusPhrase(S(c.status)).toStdString(), c.phrase) << '"' << c.status << '"';
  }
}

TEST(JobStatus, PredicatesOverEveryPhase) {
  // One representative word per phase, and the predicates that hold for it.
  struct Case {
    const char* status;
    // The questions overlap in places: PRINTING counts as waiting just as QUEUED does, and
    // REFUNDED is both finished and refunded. AWAITING_PAYMENT and AWAITING_DECISION do not count
    // as waiting, and for COLLECTED no answer is yes.
    bool succeeded, finished, stalled, decision, refunded, payment, waiting;
  } cases[] = {
      {"QUEUED", 0, 0, 0, 0, 0, 0, 1},           {"PRINTING", 0, 0, 0, 0, 0, 0, 1},
      {"PAPER_OUT", 0, 0, 1, 0, 0, 0, 0},        {"COMPLETED", 1, 1, 0, 0, 0, 0, 0},
      {"FAILED", 0, 1, 0, 0, 0, 0, 0},           {"REFUNDED", 0, 1, 0, 0, 1, 0, 0},
      {"AWAITING_DECISION", 0, 0, 0, 1, 0, 0, 0}, {"AWAITING_PAYMENT", 0, 0, 0, 0, 0, 1, 0},
      {"IDLE", 0, 0, 0, 0, 0, 0, 0},             {"COLLECTED", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const QString s = S(c.status);
    EXPECT_EQ(jobSucceeded(s), c.succeeded) << c.status;
    EXPECT_EQ(jobIsFinished(s), c.finished) << c.status;
    EXPECT_EQ(jobIsStalled(s), c.stalled) << c.status;
    EXPECT_EQ(jobAwaitsDecision(s), c.decision) << c.status;
    EXPECT_EQ(jobWasRefunded(s), c.refunded) << c.status;
    EXPECT_EQ(jobAwaitsPayment(s), c.payment) << c.status;
    EXPECT_EQ(jobIsWaiting(s), c.waiting) << c.status;
  }
}

TEST(JobStatus, BillablePages) {
  // The exact label "All" bills the total and ignores the list, so 40 pages with a leftover {2, 5}
  // bill 40. With another label the list's length counts: "2, 5" bills 2, and so does "All " with
  // its trailing space. An empty list falls back to the total, as "1-3" does with 12, and the
  // result is never below 1, even for a total of -4.
  struct Case {
    int total;
    const char* selection;
    QList<int> pages;
    int want;
  } cases[] = {
      {40, "2, 5", {2, 5}, 2},  {40, "All", {2, 5}, 40}, {0, "All", {}, 1},     {-4, "All", {}, 1},
      {0, "", {}, 1},           {12, "1-3", {}, 12},     {7, "all", {1}, 1},    {7, "All ", {1, 2}, 2},
  };
  for (const Case& c : cases) {
    PrintJobRecord r;
    r.totalPages = c.total;
    r.selectedPagesStr = S(c.selection);
    r.selectedPages = c.pages;
    EXPECT_EQ(billablePages(r), c.want) << c.total << " '" << c.selection << "'";
  }
  // A record nobody has filled in still bills one page.
  EXPECT_EQ(billablePages(PrintJobRecord{}), 1);
}

TEST(JobStatus, SelfTestPasses) {
  tw_test::LogCapture log;
  EXPECT_EQ(runJobStatusSelfTest(), 0);
  // An exact count, so a case added to or dropped from the self-test needs this number changed
  // too.
  EXPECT_EQ(log.count("[JobStatusSelfTest] PASS "), 29);
  EXPECT_EQ(log.count("] FAILED: "), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[JobStatusSelfTest] all job-status rules hold"));
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[JobStatusSelfTest] PASS a stale selection behind an \"All\" label does not undercharge the outlet"));
}

TEST(JobCard, CardActionTable) {
  // An empty card name stands for a card no job holds: a stalled job may then drive it, while a
  // waiting one leaves it alone. A card held by job-B is left alone by job-A in any phase listed.
  // On its own card a job drives while printing, closes on failure or refund, and leaves it in the
  // undecided phases.
  struct Case {
    const char* card;
    const char* job;
    JobPhase phase;
    CardAction want;
  } cases[] = {
      {"", "job-A", JobPhase::Failed, CardAction::Close},
      {"", "job-A", JobPhase::Waiting, CardAction::Leave},
      {"", "job-A", JobPhase::Stalled, CardAction::Drive},
      {"job-B", "job-A", JobPhase::Printing, CardAction::Leave},
      {"job-B", "job-A", JobPhase::Refunded, CardAction::Leave},
      {"job-A", "job-A", JobPhase::Refunded, CardAction::Close},
      {"job-A", "job-A", JobPhase::AwaitingDecision, CardAction::Leave},
      {"job-A", "job-A", JobPhase::AwaitingPayment, CardAction::Leave},
      {"job-A", "job-A", JobPhase::Idle, CardAction::Leave},
      {"job-A", "job-A", JobPhase::Unknown, CardAction::Leave},
      {"job-A", "job-A", JobPhase::Printing, CardAction::Drive},
      {"job-A", "job-A", JobPhase::Failed, CardAction::Close},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cardActionFor(S(c.card), S(c.job), c.phase), c.want)
        << c.card << "/" << c.job << "/" << static_cast<int>(c.phase);
}

TEST(JobCard, PhonePercentTable) {
  // Success gives 100 and failure 0, whatever the other columns say. Otherwise the card's figure
  // counts only if the job owns the card and the figure is not -1; 0 is a real reading, so {true,
  // Printing, 0, 50} gives 0, not 50. Failing that, the last figure sent is repeated, with -1 read
  // as 0.
  struct Case {
    bool owns;
    JobPhase phase;
    int card, last, want;
  } cases[] = {
      {false, JobPhase::Printing, 60, 20, 20}, {false, JobPhase::Printing, 60, -1, 0},
      {true, JobPhase::Printing, 60, 20, 60},  {true, JobPhase::Printing, -1, 20, 20},
      {false, JobPhase::Succeeded, -1, -1, 100}, {true, JobPhase::Failed, 80, 80, 0},
      {true, JobPhase::Refunded, 70, 50, 70},  {true, JobPhase::Printing, 0, 50, 0},
      {false, JobPhase::Refunded, 70, -1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(phonePercentFor(c.owns, c.phase, c.card, c.last), c.want)
        << c.owns << "/" << static_cast<int>(c.phase) << "/" << c.card << "/" << c.last;
}

TEST(JobCard, DuplexPromptKeys) {
  const QJsonObject named = manualDuplexPromptMessage(S("job-A"), S("HP LaserJet"), 3, 2);
  EXPECT_EQ(named.value("type").toString(), S("MANUAL_DUPLEX_PROMPT"));
  EXPECT_EQ(named.value("printerName").toString(), S("HP LaserJet"));
  // The text is pinned word for word, so rewording the message means changing it here as well.
  EXPECT_EQ(named.value("message").toString(),
            S("One side printed turn the papers and insert again to printer other side or ask printer owner to do"));
  // The total catches a key added by accident, whatever its name; the next line rules out the file
  // name in particular.
  EXPECT_EQ(named.size(), 6);
  EXPECT_FALSE(named.contains("fileName"));
  EXPECT_EQ(manualDuplexPromptMessage(S("job-A"), QString(), 3, 2).value("printerName").toString(), S("Default Printer"));
}

TEST(JobCard, SelfTestPasses) {
  tw_test::LogCapture log;
  EXPECT_EQ(runJobCardSelfTest(), 0);
  // Also an exact count: it moves with the number of cases in the self-test.
  EXPECT_EQ(log.count("[JobCardSelfTest] PASS "), 12);
  EXPECT_EQ(log.count("] FAILED: "), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[JobCardSelfTest] all card-ownership rules hold"));
}

}  // namespace
