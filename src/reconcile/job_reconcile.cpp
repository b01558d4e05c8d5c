/*
 * Decides, token by token, how the node's view of a job and the service's view are brought
 * together. reconcile() indexes rows and open jobs by token, walks the tokens in byte order, skips
 * pending ones and settles a delivery state for each: the book's if it has one, else one derived
 * from the row. A held document goes to heldRule(), everything else to unheldRule(), and each
 * yields at most one step. Nothing is carried out here, so a caller can run it again on the same
 * input and get the same plan. The self-test at the end states the rules as small cases.
 */
#include "reconcile/job_reconcile.h"

#include "foundation/selftest_rule.h"

namespace {

// Callers ask this before jobPhase(), so a collected row counts as succeeded whatever phase its
// word would map to. Case and outer blanks do not matter.
bool isCollected(const PrintJobRecord& row) {
  return row.status.trimmed().toUpper() == QLatin1String("COLLECTED");
}

// Refunded counts as an ending too: such a row is not closed again, and its phase replaces the one
// taken from the book.
bool isEnding(JobPhase p) {
  return p == JobPhase::Succeeded || p == JobPhase::Failed || p == JobPhase::Refunded;
}

// Either sign is enough: state "awaiting_resend" with directive "none" still waits for a resend.
bool awaitsResend(const ServerOpenJob& job) {
  return job.state == "awaiting_resend" || job.directive == "await_resend";
}

// A null job leaves serverState empty, which the loop reads as "the service does not list this
// token". The digest travels only with ExpectResend, where the coming document is to be checked by
// it.
ReconcileAction step(ReconcileActionKind kind, const std::string& token, const ServerOpenJob* job,
                     JobPhase phase = JobPhase::Unknown) {
  ReconcileAction a;
  a.kind = kind;
  a.token = token;
  if (job) a.serverState = job->state;
  if (kind == ReconcileActionKind::ExpectResend && job) a.digest = job->digest;
  a.phase = phase;
  return a;
}

// The node holds the document in memory.
bool heldRule(const std::string& t, const PrintJobRecord* row, const ServerOpenJob* job, ReconcileAction* out) {
  // A copy at the printer must not be dropped under it, so both drop branches below step back when
  // this is true.
  const bool atPrinter = row && !isCollected(*row) && jobPhase(row->status) == JobPhase::Printing;
  // No open job means the service has settled it. A QUEUED row then loses its copy so that it is
  // not printed later; a PRINTING row is left to finish.
  if (!job) {
    if (atPrinter) return false;
    *out = step(ReconcileActionKind::DropRamCopy, t, nullptr);
    return true;
  }
  // Tested before the resend states, so a "drop" wins even when the state also says
  // "awaiting_resend".
  if (job->directive == "drop") {
    if (atPrinter) return false;  // its ending will be reported when it leaves the printer
    *out = step(ReconcileActionKind::DropRamCopy, t, job);
    return true;
  }
  // The service does not count the document as received although it is here, so the receipt is
  // reported again instead of letting the phone send it twice.
  if (awaitsResend(*job) || job->state == "registered") {
    *out = step(ReconcileActionKind::RereportReceived, t, job);
    return true;
  }
  // For example "delivered" with "print": both sides agree and the plan has no step.
  return false;
}

// The document is not in memory. The order of the checks carries the rules: a restart in mid-print
// first, then a missing job, then "drop", and only then the states, where a known local ending
// takes precedence over asking for or giving up the document.
bool unheldRule(const std::string& t, const PrintJobRecord* row, const ServerOpenJob* job, DeliveryState h,
                bool interrupted, bool interruptionFiled, ReconcileAction* out) {
  // The book gives a first guess at the ending; a row that has itself ended overrides it below.
  const JobPhase fromBook =
      h == DeliveryDone ? JobPhase::Succeeded : (h == DeliveryFailed ? JobPhase::Failed : JobPhase::Unknown);
  bool hasRowPhase = false;
  JobPhase rowPhase = JobPhase::Unknown;
  JobPhase ending = fromBook;
  if (row) {
    hasRowPhase = true;
    if (isCollected(*row)) {
      rowPhase = ending = JobPhase::Succeeded;
    } else {
      rowPhase = jobPhase(row->status);
      // An open row does not erase the book's word: QUEUED with DeliveryDone still ends as
      // Succeeded.
      if (isEnding(rowPhase)) ending = rowPhase;
    }
  }

  // A job cut off mid-print by the restart is reported as such before any
  // other word of the service is looked at.
  if (interrupted) {
    // With no open job there is nobody to report to, and in "needs_decision" the outlet is already
    // being asked. Returning here also keeps the FAILED row of such a job from being reported as a
    // plain failure.
    if (!job || job->state == "needs_decision") return false;
    // Filed already: the service has our word, whether or not its list has
    // caught up with it yet.
    if (interruptionFiled) return false;
    *out = step(ReconcileActionKind::ReportInterrupted, t, job);
    return true;
  }
  if (!job) {
    // Only a row that is still open needs closing. Without a row, or with one that has ended or is
    // idle, both sides are already done.
    if (!hasRowPhase || isEnding(rowPhase) || rowPhase == JobPhase::Idle) return false;
    *out = step(ReconcileActionKind::MarkDoneLocally, t, nullptr, rowPhase);
    return true;
  }
  if (job->directive == "drop") {
    *out = step(ReconcileActionKind::DropRamCopy, t, job);
    return true;
  }
  // A known ending beats the resend: a COMPLETED row reports Succeeded, so the job is not printed
  // twice, while a QUEUED row without a book entry expects the document again.
  if (awaitsResend(*job)) {
    *out = ending == JobPhase::Unknown ? step(ReconcileActionKind::ExpectResend, t, job)
                                       : step(ReconcileActionKind::ReportEnding, t, job, ending);
    return true;
  }
  // The service believes the document is here and not yet printing. Without an ending it is gone,
  // and the service has to hear that to move on.
  if (job->state == "staged" || job->state == "delivered") {
    *out = ending == JobPhase::Unknown ? step(ReconcileActionKind::ReportLost, t, job)
                                       : step(ReconcileActionKind::ReportEnding, t, job, ending);
    return true;
  }
  // Printing had begun, so pages may already be out. That is why an unknown ending is reported as
  // interrupted here and not as lost.
  if (job->state == "printing") {
    *out = ending == JobPhase::Unknown ? step(ReconcileActionKind::ReportInterrupted, t, job)
                                       : step(ReconcileActionKind::ReportEnding, t, job, ending);
    return true;
  }
  // Only a success settles an open decision; a failure adds nothing the outlet does not already
  // have to decide.
  if (job->state == "needs_decision" && ending == JobPhase::Succeeded) {
    *out = step(ReconcileActionKind::ReportEnding, t, job, ending);
    return true;
  }
  return false;  // "registered", "refund_pending" and any other word: the service decides
}

}  // namespace

// The switch has no default, so a value cast from outside the enum falls through to "unknown". The
// loop puts these words in its log line.
const char* reconcileActionName(ReconcileActionKind kind) {
  switch (kind) {
    case ReconcileActionKind::ExpectResend: return "expect_resend";
    case ReconcileActionKind::DropRamCopy: return "drop_ram_copy";
    case ReconcileActionKind::MarkDoneLocally: return "mark_done_locally";
    case ReconcileActionKind::ReportInterrupted: return "report_interrupted";
    case ReconcileActionKind::ReportLost: return "report_lost";
    case ReconcileActionKind::RereportReceived: return "rereport_received";
    case ReconcileActionKind::ReportEnding: return "report_ending";
  }
  return "unknown";
}

// The set both removes duplicates and sorts, so a token present in a row and in an open job is
// visited once. The result fixes the order of the plan.
std::vector<std::string> reconcileTokens(const std::vector<PrintJobRecord>& rows,
                                         const std::vector<ServerOpenJob>& openJobs) {
  // std::string orders by unsigned bytes: UTF-8 byte order, not QString's.
  std::set<std::string> all;
  for (const PrintJobRecord& r : rows) {
    std::string t = r.token.toStdString();
    if (!t.empty()) all.insert(std::move(t));
  }
  for (const ServerOpenJob& j : openJobs) {
    if (!j.token.empty()) all.insert(j.token);
  }
  return std::vector<std::string>(all.begin(), all.end());
}

// An unknown state is left out rather than stored, because reconcile() treats a missing entry as
// leave to derive the state from the row; a stored unknown would block that.
std::map<std::string, DeliveryState> bookSnapshot(const DeliveryBook& book, const std::vector<std::string>& tokens) {
  std::map<std::string, DeliveryState> out;
  for (const std::string& t : tokens) {
    const DeliveryState s = book.get(t);
    if (s != DeliveryUnknown) out[t] = s;
  }
  return out;
}

std::vector<ReconcileAction> reconcile(const ReconcileInputs& in) {
  // Both maps point into the caller's input, which must stay unchanged until the plan is built.
  // emplace() ignores a second entry for the same token.
  std::map<std::string, const PrintJobRecord*> rows;
  for (const PrintJobRecord& r : in.localJobs) {
    std::string t = r.token.toStdString();
    if (!t.empty()) rows.emplace(std::move(t), &r);  // the first row of a token counts
  }
  std::map<std::string, const ServerOpenJob*> jobs;
  for (const ServerOpenJob& j : in.serverJobs) {
    if (!j.token.empty()) jobs.emplace(j.token, &j);
  }

  std::vector<ReconcileAction> plan;
  for (const std::string& t : reconcileTokens(in.localJobs, in.serverJobs)) {
    // Our own events for this token have not all reached the service, so its list may be behind
    // and a step based on it could contradict them.
    if (in.pendingTokens.count(t)) continue;
    const auto rowIt = rows.find(t);
    const PrintJobRecord* row = rowIt == rows.end() ? nullptr : rowIt->second;
    const auto jobIt = jobs.find(t);
    const ServerOpenJob* job = jobIt == jobs.end() ? nullptr : jobIt->second;
    // Without a book entry and without a row the state stays unknown, which leads to unheldRule():
    // a job known only to the service.
    DeliveryState h = DeliveryUnknown;
    const auto bookIt = in.book.find(t);
    if (bookIt != in.book.end()) {
      h = bookIt->second;
    } else if (row) {
      h = DeliveryBook::stateAfterRestart(*row);
    }
    ReconcileAction a;
    // The two interruption sets matter only for a copy that is not held; a held one is judged
    // without them.
    const bool acted = h == DeliveryHeld ? heldRule(t, row, job, &a)
                                         : unheldRule(t, row, job, h, in.interruptedAtRestart.count(t) > 0,
                                                      in.interruptionsFiled.count(t) > 0, &a);
    if (acted) plan.push_back(std::move(a));
  }
  return plan;
}

// Shorthand without pending tokens and without interruptions, so no token is skipped and no
// restart is assumed.
std::vector<ReconcileAction> reconcile(const std::vector<PrintJobRecord>& rows,
                                       const std::map<std::string, DeliveryState>& book,
                                       const std::vector<ServerOpenJob>& openJobs) {
  ReconcileInputs in;
  in.localJobs = rows;
  in.book = book;
  in.serverJobs = openJobs;
  return reconcile(in);
}

// Compared exactly, and an unfamiliar state answers false, so a new word of the service keeps the
// held entry. Empty stands for a job the service does not list.
bool dropMayClearHeldBook(const std::string& serverState) {
  return serverState.empty() || serverState == "printed" || serverState == "expired" || serverState == "refunded" ||
         serverState == "collected";
}

// ---------------------------------------------------------------------------

namespace {

PrintJobRecord row(const char* token, const char* status) {
  PrintJobRecord r;
  r.token = QString::fromUtf8(token);
  r.status = QString::fromUtf8(status);
  return r;
}

// The digest is empty unless given, since only the resend case looks at it.
ServerOpenJob openJob(const char* token, const char* state, const char* directive, const char* digest = "") {
  ServerOpenJob j;
  j.token = token;
  j.state = state;
  j.directive = directive;
  j.digest = digest;
  return j;
}

// The size is tested first, so an empty plan gives false and plan[0] is not touched.
bool exactlyOne(const std::vector<ReconcileAction>& plan, ReconcileActionKind kind, const char* token) {
  return plan.size() == 1 && plan[0].kind == kind && plan[0].token == token;
}

}  // namespace

// Each case feeds reconcile() a tiny world with tokens of its own, so a failing sentence points at
// one rule. Where the book is empty but a row exists, the case also depends on
// DeliveryBook::stateAfterRestart().
int runJobReconcileSelfTest() {
  int failures = 0;
  auto rule = [&failures](bool ok, const char* sentence) {
    logSelfTestRule(ok, "[ReconcileSelfTest]", "FAIL", sentence, failures, __FILE__, __LINE__);
  };
  using K = ReconcileActionKind;
  using Book = std::map<std::string, DeliveryState>;
  const Book none;

  rule(reconcile({row("t1", "QUEUED")}, Book{{"t1", DeliveryHeld}}, {openJob("t1", "delivered", "print")}).empty(),
       "held here and delivered there: nothing to do");
  {
    // The QUEUED row has no book entry and must come out as not held; the digest then has to be
    // the service's "dg2".
    const auto p = reconcile({row("t2", "QUEUED")}, none, {openJob("t2", "awaiting_resend", "await_resend", "dg2")});
    rule(exactlyOne(p, K::ExpectResend, "t2") && p[0].digest == "dg2",
         "lost here, awaiting_resend there: expect a resend, verified by the server's digest");
  }
  rule(exactlyOne(reconcile({}, Book{{"t3", DeliveryHeld}}, {openJob("t3", "awaiting_resend", "none")}),
                  K::RereportReceived, "t3"),
       "held here, awaiting_resend there: report received again");
  {
    const auto p = reconcile({row("t4", "COMPLETED")}, none, {openJob("t4", "awaiting_resend", "none")});
    rule(exactlyOne(p, K::ReportEnding, "t4") && p[0].phase == JobPhase::Succeeded,
         "printed here, awaiting_resend there: report the ending, never accept a resend");
  }
  rule(exactlyOne(reconcile({row("t5", "AWAITING_PAYMENT")}, Book{{"t5", DeliveryHeld}},
                            {openJob("t5", "staged", "drop")}),
                  K::DropRamCopy, "t5"),
       "a staged copy the server expired is dropped");
  rule(reconcile({row("t6", "PRINTING")}, Book{{"t6", DeliveryHeld}}, {openJob("t6", "needs_decision", "drop")})
           .empty(),
       "a copy at the printer is never acknowledged as dropped");
  rule(exactlyOne(reconcile({}, Book{{"t7", DeliveryHeld}}, {openJob("t7", "registered", "none")}),
                  K::RereportReceived, "t7"),
       "held here, only registered there: report received again");
  rule(reconcile({}, none, {openJob("t8", "registered", "none")}).empty(),
       "registered and not here: wait for the phone");
  rule(exactlyOne(reconcile({row("t9", "QUEUED")}, none, {openJob("t9", "delivered", "print")}), K::ReportLost, "t9"),
       "delivered there, lost in a restart here: report lost");
  rule(exactlyOne(reconcile({}, none, {openJob("t10", "staged", "hold")}), K::ReportLost, "t10"),
       "staged there, unknown here (database gone): report lost");
  rule(exactlyOne(reconcile({}, none, {openJob("t11", "printing", "print")}), K::ReportInterrupted, "t11"),
       "printing there, no trace here: report interrupted, never lost");
  {
    const auto p = reconcile({row("t12", "FAILED")}, none, {openJob("t12", "delivered", "none")});
    rule(exactlyOne(p, K::ReportEnding, "t12") && p[0].phase == JobPhase::Failed,
         "failed here, delivered there: report the ending");
  }
  {
    // Two interrupted jobs and one expected step: t14 already waits for a decision, and t13 must
    // be reported interrupted although its row says FAILED.
    ReconcileInputs in;
    in.localJobs = {row("t13", "FAILED"), row("t14", "FAILED")};
    in.interruptedAtRestart = {"t13", "t14"};
    in.serverJobs = {openJob("t13", "printing", "print"), openJob("t14", "needs_decision", "none")};
    rule(exactlyOne(reconcile(in), K::ReportInterrupted, "t13"),
         "mid-print at the restart: report interrupted (not failed), unless already awaiting a decision");
  }
  rule(exactlyOne(reconcile({row("t15", "COMPLETED")}, none, {openJob("t15", "needs_decision", "none")}),
                  K::ReportEnding, "t15"),
       "printed here, needs_decision there: report the print");
  rule(reconcile({row("t16", "FAILED")}, none, {openJob("t16", "needs_decision", "none")}).empty(),
       "failed here, needs_decision there: leave it to the outlet's decision");
  rule(reconcile({row("t17", "QUEUED")}, none, {openJob("t17", "refund_pending", "none")}).empty(),
       "refund_pending: the server decides");
  rule(exactlyOne(reconcile({row("t18", "QUEUED")}, Book{{"t18", DeliveryHeld}}, {}), K::DropRamCopy, "t18"),
       "held here, settled there: drop the RAM copy, never print it");
  rule(reconcile({row("t19", "PRINTING")}, Book{{"t19", DeliveryHeld}}, {}).empty(),
       "at the printer here, settled there: leave it, its ending will be reported");
  rule(exactlyOne(reconcile({row("t20", "AWAITING_PAYMENT")}, none, {}), K::MarkDoneLocally, "t20"),
       "an open local row the server settled is closed");
  rule(reconcile({row("t21", "COMPLETED"), row("t22", "COLLECTED")}, none, {}).empty(),
       "finished on both sides: nothing to do");
  {
    // Apart from the pending token this is the t18 case, which would give DropRamCopy.
    ReconcileInputs in;
    in.localJobs = {row("t23", "QUEUED")};
    in.book = {{"t23", DeliveryHeld}};
    in.pendingTokens = {"t23"};
    rule(reconcile(in).empty(), "a token with events still in the outbox is left alone");
  }
  // DeliveryFailed is not held, so unheldRule() sees an ended row and no open job and has nothing
  // to do.
  rule(reconcile({row("t24", "FAILED")}, Book{{"t24", DeliveryFailed}}, {}).empty(),
       "a copy released without printing is not dropped again on the server's silence");
  {
    bool all = true;
    for (const char* s : {"", "expired", "printed", "collected", "refunded"}) all = all && dropMayClearHeldBook(s);
    rule(all, "a drop for no open job, or a terminal one, may clear a held book entry the window cannot find");
  }
  {
    // This flag hides the empty book of the same name inside the block; it stays true while each
    // of these states is turned down.
    bool none = true;
    for (const char* s : {"refund_pending", "needs_decision", "staged", "delivered"}) {
      none = none && !dropMayClearHeldBook(s);
    }
    rule(none, "...never where the server would refund on the dropped that would follow");
  }
  rule(std::string(reconcileActionName(K::ReportLost)) == "report_lost", "action names are a closed set");
  return failures;
}
