// Following one pass of one job through a printer's queue: a poll every
// 400 ms, the printer read on the first poll and every fifth after, the stall
// that holds the printing deadline, the wedge on a generic error, the job the
// device dropped, the judgement when the job has left and the settle that waits
// for its last sheet. The decisions over the looks are SpoolJobWatch's and
// observeSpoolerJob's; this is the queue side and the timing.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <QString>

#include "foundation/logger.h"
#include "jobs/order_number.h"
#include "platform/print_spooler_port.h"
#include "refunds/auto_refund.h"
#include "spooler/pass_rules.h"
#include "spooler/print_spooler.h"
#include "spooler/spool_watch.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"

using namespace spool;

namespace {

constexpr int64_t kPollMs = 400;
constexpr int kPrinterReadEvery = 5;
constexpr int kEndingsReadEvery = 25;
constexpr int64_t kNotSeenMs = 25000;
constexpr int64_t kStallLimitMs = 600000;
constexpr int64_t kWedgeMs = 120000;
constexpr int64_t kSettleReadMs = 1000;
constexpr uint32_t kMaxJobsListed = 255;
constexpr uint32_t kPrintedBits = JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;
constexpr uint32_t kPrintingBits = JOB_STATUS_PRINTING | JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE | JOB_STATUS_RETAINED;
constexpr uint32_t kFinishedBits = JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE | JOB_STATUS_RETAINED;
constexpr uint32_t kGoneBits = JOB_STATUS_DELETING | JOB_STATUS_DELETED;

void consoleWarning(const std::string& text) {
  std::cout << "\033[1;33m[PrintSpooler]\033[0m" << text << std::endl;
}

// The printer's trouble in words, first present in this order; busy never counts.
const char* printerTroubleText(uint32_t bits) {
  struct Word {
    uint32_t bit;
    const char* text;
  };
  static const Word words[] = {
      {kPrnPaused, "paused"},       {kPrnOffline, "offline"},          {kPrnNotAvailable, "not available"},
      {kPrnPaperOut, "out of paper"}, {kPrnJam, "paper jam"},          {kPrnNoToner, "out of toner"},
      {kPrnDoor, "door open"},      {kPrnIntervention, "needs attention"}, {kPrnError, "reporting an error"},
  };
  for (const Word& w : words) {
    if (bits & w.bit) return w.text;
  }
  return nullptr;
}

// The job's own trouble word, first match in this order.
const char* jobTroubleText(uint32_t status) {
  if (status & JOB_STATUS_PAUSED) return "PAUSED";
  if (status & JOB_STATUS_PAPEROUT) return "PAPER_OUT";
  if (status & JOB_STATUS_USER_INTERVENTION) return "NEEDS_ATTENTION";
  if (status & JOB_STATUS_OFFLINE) return "OFFLINE";
  if (status & JOB_STATUS_ERROR) return "ERROR";
  return "PRINTING";
}

class PassFollower {
 public:
  PassFollower(PrintSpooler::Shared& shared, PrintJob& job, const std::string& printer,
               const PrintSpooler::StatusCallback& onStatus, int32_t copies, SpoolerEvidence* evidenceOut,
               const std::vector<uint32_t>& earlierJobIds, uint32_t* jobIdOut, const SpoolPassPlan* plan,
               int32_t pass, SpoolJobWatch* watch, SpoolerPort::ChangesPtr* endings)
      : shared_(shared),
        job_(job),
        printer_(printer),
        onStatus_(onStatus),
        copies_(std::max(1, copies)),
        evidenceOut_(evidenceOut),
        earlierJobIds_(earlierJobIds),
        jobIdOut_(jobIdOut),
        plan_(plan),
        pass_(pass),
        watch_(watch ? watch : &ownWatch_),
        port_(spoolerPort()),
        ref_(jobRef(job.token)),
        endings_(endings ? *endings : ownEndings_) {
    // A CUPS job known before the pass (one that outlived the node's last
    // run) is this pass's from the first look; an earlier pass's never is.
    if (job.cupsJobId != 0 &&
        std::find(earlierJobIds.begin(), earlierJobIds.end(), job.cupsJobId) == earlierJobIds.end()) {
      jobId_ = job.cupsJobId;
      seen_ = true;
    }
  }

  SpoolPassEnding run();

 private:
  void publish() { shared_.publish(job_, onStatus_); }
  void logBudget();
  void readPrinter(int64_t now, bool mayRunWedge);
  void runStallLog(int64_t now);
  void runWedgeCheck(int64_t now);
  void handOutEvidence();
  SpoolPassEnding lookAtJob(const JobInfo& j, int64_t now, bool* ended);
  SpoolPassEnding notSeen(int64_t now);
  SpoolPassEnding giveUp(const std::string& why);
  void noteServiceLook(bool answered, int64_t now);
  SpoolPassEnding leaving(int64_t now, const std::vector<JobInfo>& jobs);
  SpoolPassEnding printedLines();
  void subscribeToEndings();
  void keepEndingsRead();
  bool askEnding(uint32_t jobId, JobEnding* out);
  SpoolPassEnding endedUnprinted(const JobEnding& e);
  SpoolPassEnding endingUnknown(const std::string& what);
  const JobInfo* nextOwnJobAtPrinter(const std::vector<JobInfo>& jobs) const;
  SpoolPassEnding outBeforeTheNextJob(const JobInfo& j, uint32_t nextId);
  void logNextJobTookPrinter(uint32_t nextId);

  PrintSpooler::Shared& shared_;
  PrintJob& job_;
  const std::string printer_;
  const PrintSpooler::StatusCallback& onStatus_;
  const int32_t copies_;
  SpoolerEvidence* evidenceOut_;
  const std::vector<uint32_t>& earlierJobIds_;
  uint32_t* jobIdOut_;
  const SpoolPassPlan* plan_;
  const int32_t pass_;
  SpoolJobWatch ownWatch_;
  SpoolJobWatch* watch_;
  SpoolerPort& port_;
  const std::string ref_;

  SpoolerPort::PrinterPtr handle_;
  // CUPS's job-completed events on this printer: how a job it no longer
  // lists ended, also when it keeps no job history. The whole job's
  // subscription when its tracker keeps one across its passes, so that a
  // later pass's job that ends before its follower starts is not missed;
  // else the pass's own.
  SpoolerPort::ChangesPtr ownEndings_;
  SpoolerPort::ChangesPtr& endings_;
  std::string docName_;
  uint32_t jobId_ = 0;
  uint32_t publishedJobId_ = 0;
  bool seen_ = false;
  SpoolerEvidence evidence_;
  bool deletedOwnJob_ = false;
  bool queuePurged_ = false;
  uint32_t lastStatus_ = 0;
  int32_t mostPages_ = 0;
  bool printedSeen_ = false;
  bool printingSeen_ = false;
  bool finishedSeen_ = false;
  bool spooling_ = false;
  bool duplex_ = false;
  uint32_t printerBits_ = 0;
  bool printerKnown_ = false;
  bool printerReadOnce_ = false;
  std::string printerText_;       // of the latest read; empty when clear
  std::string printerFaultText_;  // of the latest read that showed a fault
  bool printerTrouble_ = false;
  int64_t budget_ = 0;
  int64_t budgetLogged_ = -1;
  int64_t start_ = 0;
  int64_t spoolingMs_ = 0;
  int64_t stalledMs_ = 0;
  bool jobTrouble_ = false;
  std::string jobText_ = "PRINTING";
  bool stallLogged_ = false;
  int64_t stallStart_ = 0;
  bool wedgeHandled_ = false;
  bool multiPass_ = false;
  // The last look at the queue got no answer from CUPS: no look at all, so
  // the job is neither found nor gone; it waits as a stall.
  bool serviceSilent_ = false;
  std::string silentText_;
  int64_t silentSince_ = 0;
  int64_t silentMs_ = 0;  // finished silences, kept out of the wait for a first sight
};

void PassFollower::logBudget() {
  const int64_t sheets = int64_t{std::max(1, job_.pages)} * copies_;
  TW_LOG(INFO, "[Timing] print budget " + std::to_string(budget_) + " ms (sheets " + std::to_string(sheets) +
                   ", learned " + std::to_string(static_cast<int64_t>(job_.msPerSheet)) + " ms/sheet) for job " +
                   ref_);
  budgetLogged_ = budget_;
}

void PassFollower::readPrinter(int64_t now, bool mayRunWedge) {
  bool known = false;
  printerBits_ = PrintSpooler::readPrinterFaults(handle_.get(), &known);
  printerKnown_ = known;
  const char* text = printerTroubleText(printerBits_);
  printerTrouble_ = text != nullptr;
  printerText_ = text ? text : "";
  if (text) printerFaultText_ = text;
  if (mayRunWedge && !wedgeHandled_ && stallLogged_ && !serviceSilent_) runWedgeCheck(now);
  runStallLog(now);
  printerReadOnce_ = true;
}

void PassFollower::runStallLog(int64_t now) {
  const bool start = (jobTrouble_ || printerTrouble_ || serviceSilent_) && !stallLogged_;
  if (start) {
    stallLogged_ = true;
    stallStart_ = now;
    const std::string what = serviceSilent_    ? silentText_
                             : printerTrouble_ ? "the printer is " + printerText_
                                               : "the job reports " + jobText_;
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " is waiting: " + what + ". Holding it for up to 10 minutes.");
  } else if (!jobTrouble_ && !printerTrouble_ && !serviceSilent_ && stallLogged_) {
    stallLogged_ = false;
    stalledMs_ += now - stallStart_;
    TW_LOG(INFO, "[PrintSpooler] Job " + ref_ + " is moving again.");
  }
}

void PassFollower::runWedgeCheck(int64_t now) {
  if (!isGenericWedge(jobText_, printerFaultText_) || now - stallStart_ <= kWedgeMs) return;
  const std::string secs = std::to_string((now - stallStart_) / 1000);
  // Only a count read as exactly zero says the device took nothing.
  const bool zeroBytes =
      evidence_.bytesReadAtLastLook && evidence_.mostBytesPrinted == 0 && !printedSeen_ && mostPages_ == 0;
  if (zeroBytes) latchPrinterUndelivered(printer_, now);
  if (zeroBytes && !multiPass_ && jobId_ != 0 && jobText_ == "ERROR") {
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " has been stuck on a generic error for " + secs +
                     "s and the device never took a byte. Deleting only our own spool job; the document stays in "
                     "memory.");
    if (deleteOurSpoolerJob(handle_.get(), printer_, jobId_)) {
      deletedOwnJob_ = true;
      TW_LOG(WARN, "[PrintSpooler] deleted our own spool job for " + ref_ + " on '" + printer_ +
                       "' (0 bytes ever reached the device). Nobody else's job was touched.");
    } else {
      TW_LOG(WARN, "[PrintSpooler] could not delete our spool job for " + ref_ + ". Purging the queue once instead.");
      queuePurged_ = purgeWedgedQueue(printer_);
    }
  } else {
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " has been stuck on a generic error for " + secs +
                     "s with nothing a person could clear. Purging the queue once.");
    queuePurged_ = purgeWedgedQueue(printer_);
  }
  wedgeHandled_ = true;
}

void PassFollower::handOutEvidence() {
  if (!evidenceOut_) return;
  *evidenceOut_ = evidence_;
  evidenceOut_->purged = deletedOwnJob_ || queuePurged_;
}

SpoolPassEnding PassFollower::run() {
  handle_ = port_.openPrinter(printer_);
  if (!handle_) {
    consoleWarning(" OpenPrinter failed for '" + printer_ + "' - cannot track this job.");
    return SpoolPassEnding::Unwatched;
  }
  docName_ = std::string(kOurDocPrefix) + ref_;
  SpoolerTrackingClaim claim(docName_);
  // Before the job reaches CUPS, so that its ending event is not missed.
  if (!endings_) subscribeToEndings();
  if (jobId_ != 0) claim.follow(jobId_);

  start_ = spooler_clock::nowMs();
  budget_ = spoolerPrintingBudgetMs(job_.pages, copies_, job_.msPerSheet);
  logBudget();
  multiPass_ = plan_ && plan_->passCount > 1;

  int64_t previousPoll = start_;
  for (int poll = 0;; ++poll) {
    if (!shared_.running.load()) return seen_ ? SpoolPassEnding::StillQueued : SpoolPassEnding::NotSeen;
    const int64_t now = spooler_clock::nowMs();
    if (spooling_ && !stallLogged_) spoolingMs_ += now - previousPoll;
    previousPoll = now;

    if (poll % kPrinterReadEvery == 0) readPrinter(now, true);
    if (poll % kEndingsReadEvery == kEndingsReadEvery - 1) keepEndingsRead();

    if (stallLogged_) {
      if (now - stallStart_ > kStallLimitMs) return giveUp("stalled longer than the shop had to clear it");
    } else if (spoolerPrintingElapsedMs(now - start_, stalledMs_, spoolingMs_, budget_) > budget_) {
      return giveUp("past the printing deadline of " + std::to_string(budget_) + " ms (spooling " +
                    std::to_string(spoolingMs_) + " ms not counted)");
    }

    if (!seen_) {
      if (plan_ && plan_->passNotSpooled(pass_)) {
        TW_LOG(INFO, "[PrintSpooler] Job " + ref_ + ": pass " + std::to_string(pass_ + 1) +
                         " never reached the spooler.");
        return SpoolPassEnding::NotSeen;
      }
      // Only looks CUPS answered count towards "never showed".
      if (!serviceSilent_ && now - start_ - silentMs_ > kNotSeenMs) return notSeen(now);
      // A job too fast to be seen has ended once CUPS's event says so.
      JobEnding e;
      if (poll % kPrinterReadEvery == 0 && endings_ && askEnding(0, &e) && (jobEndedPrinted(e) || jobEndedUnprinted(e)))
        return notSeen(now);
    }

    std::vector<JobInfo> jobs;
    const JobInfo* found = nullptr;
    const bool answered = port_.enumJobs(handle_.get(), 0, kMaxJobsListed, &jobs);
    noteServiceLook(answered, now);
    if (!answered) {
      spooler_clock::sleepMs(kPollMs);
      continue;
    }
    for (const JobInfo& j : jobs) {
      const bool match = jobId_ != 0 ? j.jobId == jobId_
                                     : j.document == docName_ && std::find(earlierJobIds_.begin(),
                                                                           earlierJobIds_.end(),
                                                                           j.jobId) == earlierJobIds_.end();
      if (match) {
        found = &j;
        break;
      }
    }
    if (!found) {
      if (seen_) return leaving(now, jobs);
      spooler_clock::sleepMs(kPollMs);
      continue;
    }
    if (jobId_ == 0) {
      jobId_ = found->jobId;
      claim.follow(jobId_);
      // Kept with the job (published with this look), so that a restart can
      // still ask CUPS about it.
      job_.cupsJobId = jobId_;
    }
    // Once the printer has taken the next of our jobs, this one is out: what
    // the printer reports from now on is that job's.
    if (found->status & kPrintedBits) {
      if (const JobInfo* next = nextOwnJobAtPrinter(jobs)) return outBeforeTheNextJob(*found, next->jobId);
    }
    bool ended = false;
    const SpoolPassEnding ending = lookAtJob(*found, now, &ended);
    if (ended) return ending;
    seen_ = true;
    spooler_clock::sleepMs(kPollMs);
  }
}

// Said only of a job whose CUPS job is cancelled (or that CUPS never had):
// one CUPS would not cancel may still print, and the owner has to look.
SpoolPassEnding PassFollower::giveUp(const std::string& why) {
  std::string tail = "It is STILL IN THE QUEUE, so it did not print.";
  if (jobId_ != 0) {
    if (deleteOurSpoolerJob(handle_.get(), printer_, jobId_)) {
      tail = "It was STILL IN THE QUEUE; cancelled our own CUPS job " + std::to_string(jobId_) +
             ", so it did not print.";
    } else {
      const SpoolerError e = port_.lastError();
      job_.mayStillPrint = true;
      tail = "It is STILL IN THE QUEUE and CUPS would not cancel our job " + std::to_string(jobId_) + " (error " +
             std::to_string(e.code) + (e.text.empty() ? std::string() : ": " + e.text) +
             "), so it MAY STILL PRINT. Check the printer before refunding or printing it again.";
    }
  } else if (seen_ || serviceSilent_) {
    job_.mayStillPrint = true;
    tail = "CUPS could not be asked which job is ours, so it MAY STILL PRINT. Check the printer before refunding or "
           "printing it again.";
  }
  TW_LOG(WARN, "[PrintSpooler] Giving up on job " + ref_ + ": " + why + ". " + tail);
  handOutEvidence();
  return SpoolPassEnding::StillQueued;
}

void PassFollower::noteServiceLook(bool answered, int64_t now) {
  if (answered == !serviceSilent_) return;
  if (!answered) {
    const SpoolerError e = port_.lastError();
    serviceSilent_ = true;
    silentSince_ = now;
    // No answer at all, or an answer that is an error: neither says the job left.
    silentText_ = spoolerErrorIsNoAnswer(e.code) || e.text.empty()
                      ? std::string("the print service is not answering")
                      : "the print service answers with an error (" + e.text + ")";
    runStallLog(now);
    if (job_.status != "OFFLINE") {
      job_.status = "OFFLINE";
      publish();
    }
    return;
  }
  serviceSilent_ = false;
  silentMs_ += now - silentSince_;
  TW_LOG(INFO, "[PrintSpooler] The print service answers again; following job " + ref_ + " on.");
  runStallLog(now);
}

SpoolPassEnding PassFollower::lookAtJob(const JobInfo& j, int64_t now, bool* ended) {
  if (jobIdOut_) *jobIdOut_ = j.jobId;
  const uint32_t status = j.status;
  lastStatus_ = status;
  // The look at which the job first shows it has finished is judged with a
  // fresh printer reading: a reading up to two seconds old can still hold a
  // jam that cleared just before the job finished.
  if ((status & (kFinishedBits | JOB_STATUS_DELETED)) && !finishedSeen_) {
    finishedSeen_ = true;
    readPrinter(now, false);
  }
  spooling_ = (status & JOB_STATUS_SPOOLING) != 0;
  if (status & kPrintedBits) printedSeen_ = true;
  const int64_t bytes = port_.jobBytesPrinted(handle_.get(), j.jobId);

  SpoolerObservation look;
  look.status = status;
  look.printerRead = printerReadOnce_;
  look.printerFaulted = printerTrouble_;
  look.pagesPrinted = j.pagesPrinted;
  look.bytesPrinted = bytes;
  observeSpoolerJob(evidence_, look);
  mostPages_ = std::max(mostPages_, j.pagesPrinted);

  SpoolPoll poll;
  poll.atMs = now;
  poll.jobStatus = status;
  poll.pagesPrinted = j.pagesPrinted;
  poll.totalPages = j.totalPages;
  poll.bytesPrinted = bytes;
  poll.printerRead = printerKnown_;
  poll.printerBits = printerKnown_ ? printerBits_ : 0;
  watch_->observe(poll);
  if (j.duplex) duplex_ = true;
  if (status & kPrintingBits) printingSeen_ = true;

  if (j.totalPages != 0 && j.totalPages != job_.pages) {
    job_.pages = j.totalPages;
    budget_ = spoolerPrintingBudgetMs(job_.pages, copies_, job_.msPerSheet);
  }
  if (budget_ != budgetLogged_ && !spooling_) logBudget();

  bool changed = job_.cupsJobId != publishedJobId_;
  publishedJobId_ = job_.cupsJobId;
  if (j.pagesPrinted > job_.pagesPrinted) {
    job_.pagesPrinted = j.pagesPrinted;
    changed = true;
  }
  jobText_ = jobTroubleText(status);
  jobTrouble_ = jobText_ != "PRINTING";
  const std::string word = spoolDisplayStatus(status, printerKnown_, printerBits_);
  if (word != job_.status) {
    job_.status = word;
    changed = true;
  }
  runStallLog(now);
  if (changed) publish();

  if (watch_->deviceDroppedJob(now)) {
    const std::string bytesSent = bytesText(evidence_.mostBytesPrinted);
    if (deleteOurSpoolerJob(handle_.get(), printer_, jobId_)) {
      TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + ": the printer reported " + spoolTroubleName(watch_->trouble) +
                       ", then went Ready with nothing moving for " + std::to_string(90) +
                       "s. The device dropped it (Cancel pressed on the printer?). Removed it from the queue; not "
                       "recorded as printed (bytes to the device: " +
                       bytesSent + ").");
      handOutEvidence();
      *ended = true;
      return SpoolPassEnding::Trouble;
    }
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " looks dropped by the device, but CUPS would not remove it (error " +
                     std::to_string(port_.lastError().code) + "). Left to the ordinary deadline.");
  }
  return SpoolPassEnding::Printed;
}

SpoolPassEnding PassFollower::notSeen(int64_t now) {
  consoleWarning(" Job '" + ref_ + "' never appeared in the queue (too fast, or renamed by the driver).");
  // Too fast to see is no ending: CUPS's event says how it ended.
  JobEnding e;
  const bool ended = askEnding(jobId_, &e) && (jobEndedPrinted(e) || jobEndedUnprinted(e));
  if (ended && jobIdOut_) *jobIdOut_ = e.jobId;
  if (ended && jobEndedUnprinted(e)) return endedUnprinted(e);
  watch_->beginSettle(now, false);
  if (watch_->settleStep(now, printerKnown_, printerBits_ & kPrnJam) == 2) {
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ +
                     " drained too fast to see, and the printer now reports a paper jam. Not recorded as printed.");
    handOutEvidence();
    return SpoolPassEnding::Trouble;
  }
  if (!ended) return endingUnknown("never appeared in the queue");
  TW_LOG(INFO, "[PrintSpooler] Job " + ref_ + " was too fast to see in the queue; CUPS says its job " +
                   std::to_string(e.jobId) + " " + jobEndingWord(e.cupsState) + ".");
  return SpoolPassEnding::NotSeen;
}

SpoolPassEnding PassFollower::leaving(int64_t now, const std::vector<JobInfo>& jobs) {
  handOutEvidence();
  const std::string status = statusHex(lastStatus_);
  const std::string bytes = bytesText(evidence_.mostBytesPrinted);
  if (deletedOwnJob_) {
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " left the queue after we deleted it (last spooler status 0x" +
                     status + ", bytes to the device: " + bytes + ").");
    return SpoolPassEnding::Undelivered;
  }
  // Our own purge takes a job away without a last look that says so (CUPS
  // shows no cancelled state): it ends discarded, as queue_purged, before the
  // never-printing and settle rules, which would bill a job we killed.
  if ((lastStatus_ & kGoneBits) || queuePurged_) {
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " was cancelled or discarded (last spooler status 0x" + status +
                     ", bytes to the device: " + bytes + "). Not billed.");
    return SpoolPassEnding::Discarded;
  }
  // Leaving the list says nothing of how the job ended; CUPS's job-state does.
  if (!(lastStatus_ & kPrintedBits)) {
    JobEnding e;
    if (!askEnding(jobId_, &e) || !(jobEndedPrinted(e) || jobEndedUnprinted(e)))
      return endingUnknown("left the queue (last spooler status 0x" + status + ", bytes to the device: " + bytes + ")");
    if (jobEndedUnprinted(e)) return endedUnprinted(e);
    printingSeen_ = true;
    mostPages_ = std::max(mostPages_, e.pagesPrinted);
  }
  // Completed, and the printer has the next of our jobs: any trouble it
  // reports now is that job's.
  if (const JobInfo* next = nextOwnJobAtPrinter(jobs)) {
    logNextJobTookPrinter(next->jobId);
    return printedLines();
  }
  if (!printingSeen_) {
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " left the queue without ever printing (last spooler status 0x" +
                     status + ", PagesPrinted peaked at " + std::to_string(mostPages_) + ", bytes to the device: " +
                     bytes + "). Cancelled or discarded; not billed.");
    return SpoolPassEnding::Discarded;
  }
  const int judged = watch_->onLeave();
  if (judged != 0) {
    const std::string what = judged == 1 ? std::string("while the printer still reported ") +
                                               spoolTroubleName(watch_->trouble) + " and it never moved again"
                                         : "with the spooler counting " + std::to_string(mostPages_) + " of " +
                                               std::to_string(job_.pages) + " pages";
    TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " left the queue " + what + " (last spooler status 0x" + status +
                     ", bytes to the device: " + bytes + "). Not recorded as printed.");
    return SpoolPassEnding::Trouble;
  }

  // Gone from the queue: wait for the last sheet.
  watch_->beginSettle(now, duplex_);
  job_.settling = true;
  publish();
  job_.settling = false;
  const int64_t settleStart = now;
  bool faultSeen = false;
  int64_t t = now;
  for (;;) {
    if (!shared_.running.load()) return printedLines();
    bool known = false;
    const uint32_t bits = PrintSpooler::readPrinterFaults(handle_.get(), &known);
    printerKnown_ = known;
    printerBits_ = bits;
    std::vector<JobInfo> listed;
    const JobInfo* next = port_.enumJobs(handle_.get(), 0, kMaxJobsListed, &listed) ? nextOwnJobAtPrinter(listed) : nullptr;
    if (next) {
      logNextJobTookPrinter(next->jobId);
      break;
    }
    if (known && (bits & ~kPrnBusy)) faultSeen = true;
    const int step = watch_->settleStep(t, known, bits);
    if (step == 2) {
      TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " left the queue, then the printer reported " +
                       spoolTroubleName(watch_->trouble) + " before its last sheet was out (last spooler status 0x" +
                       status + "). Not recorded as printed.");
      return SpoolPassEnding::Trouble;
    }
    if (step == 1) break;
    const std::string word = spoolDisplayStatus(0, known, bits);
    if (word != job_.status) {
      job_.status = word;
      publish();
    }
    spooler_clock::sleepMs(kSettleReadMs);
    t = spooler_clock::nowMs();
  }
  const int64_t settledMs = t - settleStart;
  const bool early = !faultSeen && settledMs < (duplex_ ? 40000 : 20000);
  TW_LOG(INFO, "[Timing] settle ended " + std::string(early ? "early" : "full") + " after " +
                   std::to_string(settledMs) + " ms (" + (duplex_ ? "duplex" : "simplex") + ", job " + ref_ + ")");
  return printedLines();
}

SpoolPassEnding PassFollower::printedLines() {
  const std::string status = statusHex(lastStatus_);
  const std::string bytes = bytesText(evidence_.mostBytesPrinted);
  // Only a job CUPS has called completed gets here.
  const std::string said = (lastStatus_ & kPrintedBits) ? std::string() : ": CUPS says it completed";
  TW_LOG(INFO, "[PrintSpooler] Job " + ref_ + " PRINTED" + said + " (last spooler status 0x" + status +
                   ", bytes to the device: " + bytes + ")");
  return SpoolPassEnding::Printed;
}

void PassFollower::subscribeToEndings() {
  endings_ = port_.findFirstPrinterChangeNotification(handle_.get(), PRINTER_CHANGE_DELETE_JOB);
}

// Reads the events now and then, so that the subscription is renewed and one
// CUPS lost (it restarted) is made again.
void PassFollower::keepEndingsRead() {
  if (!endings_) return subscribeToEndings();
  uint32_t flags = 0;
  port_.findNextPrinterChangeNotification(endings_.get(), &flags);
  if (port_.waitForPrinterChange(endings_.get(), 0, nullptr) == ChangeWait::Lost) subscribeToEndings();
}

bool PassFollower::askEnding(uint32_t jobId, JobEnding* out) {
  return port_.jobEnding(handle_.get(), endings_.get(), jobId, docName_, earlierJobIds_, out);
}

std::string cupsEndingWords(const JobEnding& e) {
  std::string reasons;
  for (const std::string& r : e.cupsReasons) reasons += (reasons.empty() ? "" : ", ") + r;
  std::string words = e.text.empty() ? std::string() : "\"" + e.text + "\"";
  if (!reasons.empty()) words += (words.empty() ? "" : " ") + std::string("(") + reasons + ")";
  return words.empty() ? std::string("no reason given") : words;
}

SpoolPassEnding PassFollower::endedUnprinted(const JobEnding& e) {
  handOutEvidence();
  if (evidenceOut_) evidenceOut_->mostPagesPrinted = std::max(evidenceOut_->mostPagesPrinted, e.pagesPrinted);
  TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + ": CUPS " + jobEndingWord(e.cupsState) + " its job " +
                   std::to_string(e.jobId) + ": " + cupsEndingWords(e) + ". Not printed; not billed.");
  return SpoolPassEnding::Discarded;
}

SpoolPassEnding PassFollower::endingUnknown(const std::string& what) {
  handOutEvidence();
  TW_LOG(WARN, "[PrintSpooler] Job " + ref_ + " " + what + ", and CUPS cannot say how it ended (" +
                   (jobId_ != 0 ? "no record of its job " + std::to_string(jobId_) : std::string("no job of ours")) +
                   "): it may or may not have printed. Check the printer. Not billed as printed.");
  return SpoolPassEnding::Unknown;
}

const JobInfo* PassFollower::nextOwnJobAtPrinter(const std::vector<JobInfo>& jobs) const {
  for (const JobInfo& j : jobs) {
    if (j.jobId == jobId_ || std::find(earlierJobIds_.begin(), earlierJobIds_.end(), j.jobId) != earlierJobIds_.end())
      continue;
    if (j.document.rfind(kOurDocPrefix, 0) != 0) continue;
    if ((j.status & JOB_STATUS_PRINTING) && !(j.status & (kPrintedBits | kGoneBits))) return &j;
  }
  return nullptr;
}

SpoolPassEnding PassFollower::outBeforeTheNextJob(const JobInfo& j, uint32_t nextId) {
  if (jobIdOut_) *jobIdOut_ = j.jobId;
  lastStatus_ = j.status;
  if (j.pagesPrinted > job_.pagesPrinted) job_.pagesPrinted = j.pagesPrinted;
  handOutEvidence();
  logNextJobTookPrinter(nextId);
  return printedLines();
}

void PassFollower::logNextJobTookPrinter(uint32_t nextId) {
  TW_LOG(INFO, "[PrintSpooler] Job " + ref_ + ": CUPS completed it and the printer has taken the next job (CUPS job " +
                   std::to_string(nextId) + "), so this one's last sheet is out.");
}

}  // namespace

uint32_t PrintSpooler::readPrinterFaults(SpoolerPort::Printer* printer, bool* known) {
  PrinterInfo info;
  const bool ok = printer && spoolerPort().getPrinter(printer, &info);
  if (known) *known = ok;
  return ok ? printerStateBits(info.status, info.attributes) : 0;
}

SpoolPassEnding PrintSpooler::trackWindowsSpoolerJob(Shared& shared, PrintJob& job, const std::string& printer,
                                                     const StatusCallback& onStatus, int32_t copies,
                                                     SpoolerEvidence* evidence,
                                                     const std::vector<uint32_t>& earlierJobIds, uint32_t* jobIdOut,
                                                     const SpoolPassPlan* plan, int32_t pass, SpoolJobWatch* watch,
                                                     SpoolerPort::ChangesPtr* endings) {
  PassFollower follower(shared, job, printer, onStatus, copies, evidence, earlierJobIds, jobIdOut, plan, pass, watch,
                        endings);
  return follower.run();
}
