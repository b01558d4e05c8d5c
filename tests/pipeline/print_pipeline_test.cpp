/*
 * Drives the print pipeline through its entry point, its job worker, its print step and its
 * failure endings, and compares the order of callbacks with the order each path must keep. A
 * Recorder, shared between the test and the worker threads, collects the calls made through the
 * callback bundle, while installed fake operations stand for the renderer and the printer. A test
 * therefore sets its fakes and recorder first, installs them, runs the job, waits for the release
 * of the printer, then takes the print mutex so that the print step has ended before anything is
 * compared. Direct printing is tried on a scripted spooler. The last group sends a three-page PDF
 * through the sandboxed renderer and a spooler tracker into a private CUPS server, where the
 * captured documents are counted.
 */
#include "pipeline/print_pipeline.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tw_thread.h"
#include "jobs/order_number.h"
#include "pipeline/page_rules.h"
#include "platform/print_spooler_port.h"
#include "platform/print_spooler_printers.h"
#include "refunds/auto_refund.h"
#include "render/pdf_render.h"
#include "render/sandboxed_document.h"
#include "spooler/print_spooler.h"
#include "support/cups_jobs.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/pdf_writer.h"
#include "support/private_cups.h"
#include "support/printing_app.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

// A log line with {job} standing for the job reference of the token.
std::string refLine(std::string text, const char* token) {
  // The search starts again from the front after each replacement, so several {job} marks are
  // handled, and 5 is the length of that mark. The loop ends because the reference put in does not
  // itself contain {job}; a reference that did would be found again without end.
  const std::string ref = jobRef(QString::fromLatin1(token)).toStdString();
  for (size_t at; (at = text.find("{job}")) != std::string::npos;) text.replace(at, 5, ref);
  return text;
}

// A copy of the callback bundle keeps working after the bundle it was taken
// from is gone: every member is called and reaches the state its lambda shares.
TEST(PrintPipelineDeps, CopyOutlivesItsBundle) {
  // The lambdas hold this vector by shared pointer and by value, so it lives as long as any copy
  // of a callback does. A capture by reference to something inside the bundle would dangle after
  // the reset below.
  auto calls = std::make_shared<std::vector<int>>();
  std::mutex printMutex;
  auto bundle = std::make_unique<PrintPipelineDeps>();
  bundle->releasePrinter = [calls] { calls->push_back(0); };
  bundle->failRendered = [calls](const QString&, const QString&, const PrintJobRecord&) { calls->push_back(1); };
  bundle->failUnavailable = [calls](const QString&, const QString&, const PrintJobRecord&, int) { calls->push_back(2); };
  // The sign tells whether the plan arrived: a call that loses the shared pointer pushes -3 and
  // breaks the comparison at the end.
  bundle->trackSpoolJob = [calls](const QString&, const QString&, qint64, int, const QString&, int,
                                  std::shared_ptr<SpoolPassPlan> plan) { calls->push_back(plan ? 3 : -3); };
  bundle->startProgress = [calls](const QString&, const QString&, const QString&, int, int, bool) { calls->push_back(4); };
  bundle->pageProgress = [calls](const QString&, const QString&, int, int, int) { calls->push_back(5); };
  bundle->stopProgress = [calls](bool) { calls->push_back(6); };
  bundle->planPasses = [calls](const QString&, const std::vector<int>&) { calls->push_back(7); };
  bundle->broadcastQueue = [calls] { calls->push_back(8); };
  bundle->ticketGate = [calls](const PrintJobRecord&, const QString&, const QString&) {
    calls->push_back(9);
    return TicketError::SpecChanged;
  };
  bundle->refuseTicket = [calls](const PrintJobRecord&, TicketError) { calls->push_back(10); };
  bundle->hardwareDuplex = [calls](const QString&) {
    calls->push_back(11);
    return true;
  };
  bundle->promptPaperTurn = [calls](const QString&, const QString&, const QString&, int, int) { calls->push_back(12); };
  bundle->waitPaperTurn = [calls](const QString&) {
    calls->push_back(13);
    return true;
  };
  bundle->dismissPaperTurn = [calls](const QString&) { calls->push_back(14); };
  bundle->printMutex = &printMutex;

  // The copy must be taken before the reset. From then on the calls go through the copied members
  // alone, with their source destroyed.
  const PrintPipelineDeps copy = *bundle;
  bundle.reset();

  const QString s;
  const PrintJobRecord r;
  copy.releasePrinter();
  copy.failRendered(s, s, r);
  copy.failUnavailable(s, s, r, -1);
  copy.trackSpoolJob(s, s, 10, 1, s, 1, std::make_shared<SpoolPassPlan>(2));
  copy.startProgress(s, s, s, 1, 1, false);
  copy.pageProgress(s, s, 1, 1, 1);
  copy.stopProgress(true);
  copy.planPasses(s, {1, 1});
  copy.broadcastQueue();
  EXPECT_EQ(copy.ticketGate(r, s, s), TicketError::SpecChanged);
  copy.refuseTicket(r, TicketError::Missing);
  EXPECT_TRUE(copy.hardwareDuplex(s));
  copy.promptPaperTurn(s, s, s, 1, 1);
  EXPECT_TRUE(copy.waitPaperTurn(s));
  copy.dismissPaperTurn(s);
  // The mutex is borrowed, not owned: copying the bundle copies the address, so both copies lock
  // the same mutex and its owner must outlive them.
  EXPECT_EQ(copy.printMutex, &printMutex);

  // The fifteen callbacks are numbered 0 to 14 in the order they are called above, so a call that
  // is lost, doubled or wired to another member shows as a differing sequence. A new callback
  // needs its own number, a call in that order and a higher bound here.
  std::vector<int> expected;
  for (int i = 0; i <= 14; ++i) expected.push_back(i);
  EXPECT_EQ(*calls, expected);
}


// ---- The job worker and the print step, against a recording bundle and fakes.

// Records every callback in order; the callbacks run on worker threads.
struct Recorder {
  // Guards the fields that callbacks write from worker threads, and is mutable so that const
  // readers can lock it. It is not recursive: add() and noteWithdrawn() lock it themselves, so a
  // callback must have let go of it before calling either.
  mutable std::mutex mu;
  std::vector<std::string> calls;
  QString lastMessage;
  // 99 is a start value that no expected call passes, so finding it afterwards means
  // failUnavailable did not run. The values the tests expect from that callback are 0 when nothing
  // came out and -1 when some pages may have.
  int lastPagesOut = 99;
  std::shared_ptr<SpoolPassPlan> plan;
  int trackPages = 0, trackCopies = 0, progressCopies = 0;
  bool paperTurned = true;
  TicketError gateAnswer = TicketError::None;
  int gateCalls = 0;
  // The tracking the test started for the token, and whether it was
  // withdrawn when a failure callback came.
  QString token;
  // Zero means no tracking was noted for this job, and noteWithdrawn() then reports false without
  // asking the tracker's records.
  uint64_t trackSeq = 0;
  bool withdrawnAtFailure = false;
  // Takes its sample at the moment a failure callback arrives, which is what proves the order:
  // tracking withdrawn after the callback would still leave this false. The failure callbacks
  // therefore call it before anything else.
  void noteWithdrawn() {
    std::lock_guard<std::mutex> lock(mu);
    withdrawnAtFailure = trackSeq != 0 && spoolerTrackingWithdrawn(token.toStdString(), trackSeq);
  }
  void add(const std::string& c) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(c);
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // Compares whole entries, not parts of them. "trackSpoolJob" does not match
  // "trackSpoolJob+plan", so a check for the plain name says nothing about a job tracked with a
  // plan.
  bool has(const std::string& c) const {
    const auto v = snapshot();
    return std::find(v.begin(), v.end(), c) != v.end();
  }
};

// Each recording lambda keeps its own share of the recorder, so a late worker thread can still
// write after the test has moved on to a new one. The mutex is passed as a bare pointer and has to
// outlive the jobs that use the bundle.
PrintPipelineDeps recordingDeps(const std::shared_ptr<Recorder>& r, std::mutex* printMutex) {
  PrintPipelineDeps d;
  d.releasePrinter = [r] { r->add("releasePrinter"); };
  d.failRendered = [r](const QString&, const QString& m, const PrintJobRecord&) {
    r->noteWithdrawn();
    {
      // The inner scope gives the lock back before add() takes it again. The message is stored
      // before the call is recorded, so a test that has seen "failRendered" in the list also finds
      // its message.
      std::lock_guard<std::mutex> lock(r->mu);
      r->lastMessage = m;
    }
    r->add("failRendered");
  };
  d.failUnavailable = [r](const QString&, const QString& m, const PrintJobRecord&, int out) {
    r->noteWithdrawn();
    {
      std::lock_guard<std::mutex> lock(r->mu);
      r->lastMessage = m;
      r->lastPagesOut = out;
    }
    r->add("failUnavailable");
  };
  d.trackSpoolJob = [r](const QString& token, const QString&, qint64, int pages, const QString&, int copies,
                        std::shared_ptr<SpoolPassPlan> plan) {
    {
      // Registers the token as tracked, as a tracker would, and keeps the sequence number. With
      // both stored, noteWithdrawn() can later ask whether the pipeline withdrew this very
      // tracking and not an earlier one for the same token.
      std::lock_guard<std::mutex> lock(r->mu);
      r->token = token;
      r->trackSeq = noteSpoolerTrackingStarted(token.toStdString());
      r->plan = plan;
      r->trackPages = pages;
      r->trackCopies = copies;
    }
    r->add(plan ? "trackSpoolJob+plan" : "trackSpoolJob");
  };
  d.startProgress = [r](const QString&, const QString&, const QString&, int, int copies, bool duplex) {
    {
      std::lock_guard<std::mutex> lock(r->mu);
      r->progressCopies = copies;
    }
    r->add(duplex ? "startProgress+duplex" : "startProgress");
  };
  d.pageProgress = [r](const QString&, const QString&, int done, int total, int) {
    r->add("pageProgress " + std::to_string(done) + "/" + std::to_string(total));
  };
  d.stopProgress = [r](bool ok) { r->add(ok ? "stopProgress(true)" : "stopProgress(false)"); };
  // at() throws when there are fewer than two passes, so a plan must name both the fronts and the
  // backs. Three pages on two sides are recorded as "planPasses 2+1".
  d.planPasses = [r](const QString&, const std::vector<int>& p) {
    r->add("planPasses " + std::to_string(p.at(0)) + "+" + std::to_string(p.at(1)));
  };
  d.broadcastQueue = [r] { r->add("broadcastQueue"); };
  d.ticketGate = [r](const PrintJobRecord&, const QString&, const QString&) {
    r->add("ticketGate");
    // Locked only after add() has returned, since add() locks the same mutex. The answer is read
    // under the lock and stays the same for all calls of the gate within one job.
    std::lock_guard<std::mutex> lock(r->mu);
    ++r->gateCalls;
    return r->gateAnswer;
  };
  d.refuseTicket = [r](const PrintJobRecord&, TicketError e) { r->add("refuseTicket " + std::to_string(int(e))); };
  // Says that the printer cannot turn paper itself, which sends double-sided jobs of more than one
  // page down the manual path with two passes and a prompt. Tests of hardware duplex would have to
  // replace this member.
  d.hardwareDuplex = [](const QString&) { return false; };
  d.promptPaperTurn = [r](const QString&, const QString&, const QString&, int f, int b) {
    r->add("promptPaperTurn " + std::to_string(f) + "+" + std::to_string(b));
  };
  d.waitPaperTurn = [r](const QString&) {
    r->add("waitPaperTurn");
    std::lock_guard<std::mutex> lock(r->mu);
    return r->paperTurned;
  };
  d.dismissPaperTurn = [r](const QString&) { r->add("dismissPaperTurn"); };
  d.printMutex = printMutex;
  return d;
}

// The fake renderer and printers: a page count, batch answers in turn, an
// image or none, and the spooling hold's answer.
struct FakeOps {
  int pages = 3;
  bool workerStarts = true;
  bool isImage = false;
  std::vector<bool> batchAnswers;  // one per batch; true once they run out
  bool imageOk = true;
  int imageCopiesPrinted = 0;
  bool hold = true;
  std::shared_ptr<Recorder> rec;
  std::mutex* printMutex = nullptr;
  bool mutexFreeWhileImagePrints = false;
};

class PrintWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { rec = std::make_shared<Recorder>(); }
  // The operations are installed for the whole process, not for one fixture object. Setting an
  // empty bundle keeps one test's fakes from answering in the next.
  void TearDown() override { setPrintPipelineOpsForTest(PrintPipelineOps{}); }

  void install() {
    // The fakes are copied here, so a change to the fixture's settings after install() does not
    // reach the running job. Tests set the fields first and install again for each case; each
    // install also starts the batch count at zero and makes a new mutex flag.
    auto f = fake;
    auto r = rec;
    std::mutex* m = &printMutex;
    // Held by shared pointer because the callback object may be copied; with a plain captured
    // counter each copy would count on its own and hand out the first answer again.
    auto batchIndex = std::make_shared<size_t>(0);
    auto mutexFree = std::make_shared<bool>(false);
    imageMutexFree = mutexFree;
    PrintPipelineOps ops;
    ops.engineAvailable = [] { return true; };
    ops.decodeImage = [f](const QByteArray&, const QString&, bool, QImage* out) {
      if (f.isImage) *out = QImage(4, 4, QImage::Format_RGB32);
      return f.isImage;
    };
    ops.pageCount = [f](const QByteArray&, bool* started) {
      *started = f.workerStarts;
      return f.pages;
    };
    ops.printPageBatch = [f, r, batchIndex](const QStringList& entries, bool, const QString&, const QString&,
                                            const QByteArray&, int, bool, bool grey, const PrintProgress& progress) {
      r->add(std::string(grey ? "grey " : "colour ") + "batch " + entries.join(',').toStdString());
      const size_t i = (*batchIndex)++;
      // Answers follow the order of batches: with {true, false} the fronts succeed and the backs
      // fail, with {false} the first batch fails, and with an empty list all of them succeed.
      const bool ok = i < f.batchAnswers.size() ? f.batchAnswers[i] : true;
      // Progress is reported only for a batch that succeeds, one step per entry. Two fronts thus
      // record 1/2 and 2/2, and a failed batch leaves no pageProgress entry between itself and the
      // ending.
      if (ok)
        for (int p = 1; p <= entries.size(); ++p) progress(p, entries.size());
      return ok;
    };
    ops.printDecodedImage = [f, r, m, mutexFree](const QImage&, const QString&, const QString&, int copies, bool,
                                                 const std::function<void()>& onStart, int* printed) {
      // An attempt that succeeds shows that no thread holds the print mutex while an image prints.
      // It is given back at once, so the probe does not hold up a print step.
      if (m->try_lock()) {
        *mutexFree = true;
        m->unlock();
      }
      // The start callback runs before the print is recorded, so whatever the pipeline does at the
      // start of an image comes ahead of "printImage" in the list.
      if (onStart) onStart();
      r->add("printImage x" + std::to_string(copies));
      if (printed) *printed = f.imageCopiesPrinted;
      return f.imageOk;
    };
    ops.holdUntilPrinterSpools = [f, r](const QString&) {
      r->add(f.hold ? "hold" : "hold refused");
      return f.hold;
    };
    setPrintPipelineOpsForTest(ops);
  }

  // Runs a job to its end: the worker here, the print step (if any) on its
  // own thread until the printer is released.
  void runJob(const AutoPrintRequest& req) {
    install();
    runPrintJobWorker(req, recordingDeps(rec, &printMutex));
    // The print step has its own thread, so the return of the worker does not mean the job is
    // over. The release is the one callback that comes in all the endings run through here, which
    // makes it the thing to wait for. On a timeout the assertion leaves this helper only; the
    // calling test goes on.
    ASSERT_TRUE(tw_test::waitUntil([&] { return rec->has("releasePrinter"); }, 5000));
    // A print step ends under the mutex; taking it waits for its clean-up.
    std::lock_guard<std::mutex> lock(printMutex);
  }

  // Runs the print step on this thread.
  void runStep(PrintStepJob job) {
    // No wait is needed after this, because the step runs on the calling thread and the recording
    // is complete on return. The job comes by value, so giving it the recording bundle does not
    // alter the caller's job.
    install();
    job.deps = recordingDeps(rec, &printMutex);
    runPrintStep(job);
  }

  static AutoPrintRequest request() {
    // No pages are selected and nothing is paid here, so the plain request prints the whole
    // document without asking the ticket gate. The document is 13 bytes long, a number the entry's
    // log line is later checked against.
    AutoPrintRequest req;
    req.fileName = QStringLiteral("doc.pdf");
    req.document = QByteArray("%PDF-1.4 fake");
    req.token = QStringLiteral("#TRK-1");
    req.printerName = QStringLiteral("capture");
    return req;
  }
  static PrintStepJob stepJob(int selected, const QString& duplex) {
    PrintStepJob job;
    // Entries count pages from zero: three pages become pdfpage:0, pdfpage:1 and pdfpage:2. Ticket
    // and record selections count from one, which is why the same page carries different numbers
    // in the two places.
    for (int i = 0; i < selected; ++i) job.allPages << QStringLiteral("pdfpage:%1").arg(i);
    job.selectedPages = job.allPages;
    job.fileName = QStringLiteral("doc.pdf");
    job.printerName = QStringLiteral("capture");
    job.token = QStringLiteral("#TRK-2");
    job.record.duplexMode = duplex;
    return job;
  }

  std::shared_ptr<Recorder> rec;
  FakeOps fake;
  std::mutex printMutex;
  std::shared_ptr<bool> imageMutexFree;
};

std::vector<std::string> tail(const std::vector<std::string>& v, size_t n) {
  // The smaller of the two lengths is taken so that a short recording gives back all it has
  // instead of stepping before its first element. The comparison then fails with readable content.
  return std::vector<std::string>(v.end() - static_cast<long>(std::min(n, v.size())), v.end());
}

// The gate: who goes through it, and how a refusal ends.
TEST_F(PrintWorkerTest, TicketGateDecidesWhoPrints) {
  struct Case {
    const char* name;
    qint64 paid;
    QString ticket;
    QList<int> pages;
    bool gateSet;
    bool refuseSet;
    bool gateAsked;
    std::string ending;  // the callback before releasePrinter; empty = printed
  };
  // The fake document has 3 pages and selections count from 1, so {1, 3} passes and {4} is
  // refused. The page check depends on the ticket text: an empty selection is refused with a
  // ticket and means the whole document without one. The number after "refuseTicket" is the
  // error's enum value. Payment alone makes the gate necessary, so a paid job without a gate
  // callback is refused and not printed.
  const Case cases[] = {
      {"unpaid, no ticket", 0, {}, {}, true, true, false, ""},
      {"paid, no ticket text: gate, no page check", 1, {}, {}, true, true, true, ""},
      {"no gate member: missing", 1, {}, {}, false, true, false, "refuseTicket 1"},
      {"no refuse member: fixed sentence", 1, {}, {}, false, false, false, "failRendered"},
      {"ticket naming page 4 of 3", 1, QStringLiteral("t"), {4}, true, true, true, "refuseTicket 13"},
      {"ticket naming no page", 1, QStringLiteral("t"), {}, true, true, true, "refuseTicket 13"},
      {"ticket inside the document", 1, QStringLiteral("t"), {1, 3}, true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec = std::make_shared<Recorder>();
    install();
    AutoPrintRequest req = request();
    req.record.paidPaise = c.paid;
    req.record.ticket = c.ticket;
    req.record.selectedPages = c.pages;
    PrintPipelineDeps deps = recordingDeps(rec, &printMutex);
    // An empty callback is a legal state of the bundle. Both are cleared on this case's own copy,
    // which is why the loop calls the worker itself instead of using runJob(), whose bundle is
    // complete.
    if (!c.gateSet) deps.ticketGate = nullptr;
    if (!c.refuseSet) deps.refuseTicket = nullptr;
    runPrintJobWorker(req, deps);
    ASSERT_TRUE(tw_test::waitUntil([&] { return rec->has("releasePrinter"); }, 5000));
    // Waits for a print step that is still ending. The lock belongs to one turn of the loop, so it
    // is free again before the next case starts its job.
    std::lock_guard<std::mutex> lock(printMutex);
    const auto calls = rec->snapshot();
    EXPECT_EQ(rec->has("ticketGate"), c.gateAsked);
    if (c.ending.empty()) {
      EXPECT_TRUE(rec->has("broadcastQueue"));
    } else {
      // A refused paid job must tell its failure first and release the printer last, and must not
      // have been tracked before that.
      EXPECT_EQ(tail(calls, 2), (std::vector<std::string>{c.ending, "releasePrinter"}));
      EXPECT_FALSE(rec->has("trackSpoolJob"));
    }
    if (c.ending == "failRendered") {
      EXPECT_EQ(rec->lastMessage,
                QStringLiteral("The printer couldn't confirm your paid print settings, so nothing was printed."));
    }
  }
}

// The page limit, a document that does not open and a worker that did not
// start: released first, failed second, nothing tracked.
TEST_F(PrintWorkerTest, RenderFailuresReleaseThenFail) {
  struct Case {
    int pages;
    bool starts;
    QString message;  // empty = printed
  };
  // The limit is inclusive: 1000 pages print and 1001 do not. A worker that did not start is
  // reported as such even though the fake gives 3 pages, so the start flag counts before the page
  // number. A count of 0 stands for a document that could not be opened.
  const Case cases[] = {
      {1000, true, {}},
      {1001, true, QStringLiteral("This document has 1001 pages. The outlet accepts up to 1000 per job - please split it.")},
      {3, false, QStringLiteral("The PDF engine is missing from this installation. Reinstall tarnwick.")},
      {0, true, QString::fromStdString(PdfRender::describeLoadFailure())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    rec = std::make_shared<Recorder>();
    fake.pages = c.pages;
    fake.workerStarts = c.starts;
    runJob(request());
    const auto calls = rec->snapshot();
    if (c.message.isEmpty()) {
      EXPECT_EQ(tail(calls, 2), (std::vector<std::string>{"releasePrinter", "broadcastQueue"}));
    } else {
      // Here the printer is released before the failure is told, the reverse of the endings
      // reached from the print step. These failures are found in the job worker, which runs on the
      // test's thread, so the list is complete and can be compared whole.
      EXPECT_EQ(calls, (std::vector<std::string>{"releasePrinter", "failRendered"}));
      EXPECT_EQ(rec->lastMessage, c.message);
    }
  }
}

// The two rules treat case differently. The grey words must match exactly, so "bw" is grey and
// "BW" prints in colour; the double-sided words match in any case but are not trimmed, so a
// leading space makes the job single-sided.
TEST(PrintRules, GreyAndDoubleSidedWords) {
  EXPECT_TRUE(printsGrey(QStringLiteral("Black & White")));
  EXPECT_TRUE(printsGrey(QStringLiteral("bw")));
  EXPECT_FALSE(printsGrey(QStringLiteral("BW")));
  EXPECT_FALSE(printsGrey(QStringLiteral("black & white")));
  EXPECT_TRUE(isDoubleSided(QStringLiteral("Double")));
  EXPECT_TRUE(isDoubleSided(QStringLiteral("DUPLEX")));
  EXPECT_FALSE(isDoubleSided(QStringLiteral(" double")));
  EXPECT_FALSE(isDoubleSided(QStringLiteral("long-edge")));
}

// The grey flag reaches the printer; selection and the record's copies pass.
TEST_F(PrintWorkerTest, PdfJobPrintsSelectedPagesInItsColour) {
  AutoPrintRequest req = request();
  req.record.colorMode = QStringLiteral("bw");
  // The order of the selection is kept and each number is lowered by one: {3, 1} becomes
  // pdfpage:2, then pdfpage:0. Sorting the selection would change the order in which the
  // customer's pages come out.
  req.record.selectedPages = {3, 1};
  // An empty printer name is accepted, and the log then names the printer 'Default'.
  req.printerName.clear();
  tw_test::LogCapture log;
  runJob(req);
  EXPECT_EQ(log.count(refLine("[AutoPrint] Successfully printed job {job} (2 selected page(s)) via QPainter to 'Default'!", "#TRK-1")), 1);
  EXPECT_EQ(rec->snapshot(),
            (std::vector<std::string>{"hold", "trackSpoolJob", "startProgress", "grey batch pdfpage:2,pdfpage:0",
                                      "pageProgress 1/2", "pageProgress 2/2", "releasePrinter", "broadcastQueue",
                                      "stopProgress(true)"}));
}

// A PDF starts no worker before its print: no worker is asked whether bytes
// that start as no decodable image are an image, and the count the intake's
// worker gave stands (the fake count, 9, is never asked). A document that is
// no PDF by its bytes is counted again whatever the record says.
TEST_F(PrintWorkerTest, APdfCountedAtIntakeStartsNoWorkerBeforeItsPrint) {
  // With a path that leads nowhere, any attempt to use the render worker fails and leaves an error
  // line. The number of those lines thus shows whether the decoder reached for a worker at all;
  // the return value could not, as it is false both times.
  RenderWorker::setWorkerPathForTest("/nonexistent/tarnwick_render");
  {
    tw_test::LogCapture log;
    const PrintPipelineOps real = realPrintPipelineOps();
    QImage out;
    EXPECT_FALSE(real.decodeImage(QByteArray("%PDF-1.4 fake"), QStringLiteral("#TRK-1"), false, &out));
    EXPECT_EQ(log.countPrefix(Logger::ERROR, "[AutoPrint] REFUSING TO DECODE job "), 0) << "a worker was asked";
    // These bytes begin with the PNG signature, so the decoder does turn to a worker and the count
    // rises from 0 to 1. This shows that the zero above came from the PDF bytes and not from a log
    // line that is never written.
    EXPECT_FALSE(real.decodeImage(QByteArray("\x89PNG\r\n\x1A\nrest"), QStringLiteral("#TRK-1"), false, &out));
    EXPECT_EQ(log.countPrefix(Logger::ERROR, "[AutoPrint] REFUSING TO DECODE job "), 1) << "an image is asked";
  }
  RenderWorker::setWorkerPathForTest("");
  fake.pages = 9;
  struct Case {
    QByteArray document;
    int docPages;
    const char* batch;
  };
  // With a recorded count of 2 the batch holds pages 0 and 1. A recorded 0 means not counted, so
  // the fake's 9 is used and the batch runs to pdfpage:8. The third document has a recorded count
  // of 1, yet also gets nine entries, because its bytes do not start as a PDF.
  const Case cases[] = {
      {QByteArray("%PDF-1.4 fake"), 2, "colour batch pdfpage:0,pdfpage:1"},
      {QByteArray("%PDF-1.4 fake"), 0, "colour batch pdfpage:0,pdfpage:1,pdfpage:2,pdfpage:3,pdfpage:4,pdfpage:5,"
                                       "pdfpage:6,pdfpage:7,pdfpage:8"},
      {QByteArray("GIF89a, no PDF"), 1, "colour batch pdfpage:0,pdfpage:1,pdfpage:2,pdfpage:3,pdfpage:4,pdfpage:5,"
                                      "pdfpage:6,pdfpage:7,pdfpage:8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docPages);
    rec = std::make_shared<Recorder>();
    AutoPrintRequest req = request();
    req.document = c.document;
    req.record.docPages = c.docPages;
    runJob(req);
    EXPECT_TRUE(rec->has(c.batch)) << ::testing::PrintToString(rec->snapshot());
  }
}

// An image tells the tracker one page and one copy, the card its copies, and
// prints with the mutex free; its endings follow what came out.
TEST_F(PrintWorkerTest, ImagePathEndings) {
  struct Case {
    bool hold;
    bool ok;
    int copiesPrinted;
    std::vector<std::string> last;
    int pagesOut;
  };
  // What came out decides the callback. Of three copies, none printed is a plain render failure;
  // two printed goes to failUnavailable with -1, since paper is already out; a refused hold goes
  // there with 0, since nothing was sent. The 99 rows are those where failUnavailable must not be
  // called.
  const Case cases[] = {
      {true, true, 3, {"releasePrinter", "broadcastQueue"}, 99},
      {true, false, 0, {"failRendered", "releasePrinter"}, 99},
      {true, false, 2, {"failUnavailable", "releasePrinter"}, -1},
      {false, true, 0, {"hold refused", "failUnavailable", "releasePrinter"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copiesPrinted);
    rec = std::make_shared<Recorder>();
    fake.isImage = true;
    fake.hold = c.hold;
    fake.imageOk = c.ok;
    fake.imageCopiesPrinted = c.copiesPrinted;
    AutoPrintRequest req = request();
    req.record.copies = 3;
    runJob(req);
    const auto calls = rec->snapshot();
    EXPECT_EQ(tail(calls, c.last.size()), c.last);
    EXPECT_EQ(rec->lastPagesOut, c.pagesOut);
    // A refused hold ends the job before it is tracked or shown as started, so these fields still
    // have their start values and there is nothing to compare.
    if (c.hold) {
      EXPECT_TRUE(*imageMutexFree);
      EXPECT_FALSE(rec->plan);
      EXPECT_EQ(rec->trackPages, 1);
      // The tracker follows one copy while the progress card is told 3. The two numbers differ on
      // purpose in this check, so passing the record's copies to both would fail it.
      EXPECT_EQ(rec->trackCopies, 1);
      EXPECT_EQ(rec->progressCopies, 3);
    }
    if (c.copiesPrinted == 2) {
      EXPECT_EQ(rec->lastMessage,
                QStringLiteral("The outlet's printer stopped before the document finished; some pages may have printed."));
    }
  }
}

// Manual duplex: the sequence of each way it can go.
TEST_F(PrintWorkerTest, ManualDuplexSequences) {
  struct Case {
    const char* name;
    int pages;
    bool turned;
    bool ticketed;
    TicketError backGate;
    bool trackingEnded;
    std::vector<bool> batches;
    std::vector<std::string> expected;  // from the first batch on
  };
  // Fronts are the 1st, 3rd and further odd pages in document order, backs the ones between. Three
  // pages give entries 0 and 2 as fronts and entry 1 as the back, hence the "2+1" in the plan and
  // in the prompt.
  const std::string fronts = "colour batch pdfpage:0,pdfpage:2";
  const std::string backs = "colour batch pdfpage:1";
  const std::vector<std::string> turn = {"promptPaperTurn 2+1", "waitPaperTurn", "dismissPaperTurn"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The backs go out only when the turn was confirmed, tracking still runs and, for a ticketed
  // job, the gate agrees a second time. Once fronts are on paper, a refusal or failure of the
  // backs brings no failure callback: the printer is released and progress stops with false.
  // Failed fronts end as an ordinary failure, told before the release. The prompt is dismissed
  // whether or not the turn was confirmed.
  const Case cases[] = {
      {"both sides, ticketed", 3, true, true, TicketError::None, false, {},
       join(join({fronts, "pageProgress 1/2", "pageProgress 2/2"}, turn),
            {"ticketGate", backs, "pageProgress 1/1", "releasePrinter", "broadcastQueue"})},
      {"turn not confirmed: fronts only", 3, false, false, TicketError::None, false, {},
       join(join({fronts, "pageProgress 1/2", "pageProgress 2/2"}, turn), {"releasePrinter", "broadcastQueue"})},
      {"tracking ended: no backs", 3, true, false, TicketError::None, true, {},
       join(join({fronts, "pageProgress 1/2", "pageProgress 2/2"}, turn), {"releasePrinter", "broadcastQueue"})},
      {"gate refuses the backs", 3, true, true, TicketError::SpecChanged, false, {},
       join(join({fronts, "pageProgress 1/2", "pageProgress 2/2"}, turn),
            {"ticketGate", "releasePrinter", "stopProgress(false)"})},
      {"backs fail after good fronts", 3, true, false, TicketError::None, false, {true, false},
       join(join({fronts, "pageProgress 1/2", "pageProgress 2/2"}, turn),
            {backs, "releasePrinter", "stopProgress(false)"})},
      {"fronts fail: nothing spooled", 3, true, false, TicketError::None, false, {false},
       {fronts, "failRendered", "releasePrinter"}},
      {"one page: no plan, no prompt", 1, true, false, TicketError::None, false, {},
       {"colour batch pdfpage:0", "pageProgress 1/1", "releasePrinter", "broadcastQueue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec = std::make_shared<Recorder>();
    rec->paperTurned = c.turned;
    rec->gateAnswer = c.backGate;
    fake.batchAnswers = c.batches;
    PrintStepJob job = stepJob(c.pages, QStringLiteral("Double"));
    job.directPrint = true;  // manual duplex never goes direct
    job.hasTicket = c.ticketed;
    job.record.ticket = c.ticketed ? QStringLiteral("t") : QString();
    job.record.paidPaise = c.ticketed ? 1 : 0;
    // Does by hand what runStep() does, because the wait callback may have to be replaced after
    // the recording bundle is built; runStep() would overwrite that replacement.
    install();
    job.deps = recordingDeps(rec, &printMutex);
    if (c.trackingEnded) {
      // The tracker ends the job while the outlet turns the paper.
      auto r = rec;
      // Answers that the paper was turned, so the ended tracking is the only thing left to keep
      // the backs from printing. The call is recorded before the lock is taken, as add() locks the
      // same mutex. The plan is there by now because tracking started before the first batch.
      job.deps.waitPaperTurn = [r](const QString&) {
        r->add("waitPaperTurn");
        std::lock_guard<std::mutex> lock(r->mu);
        r->plan->noteTrackingEnded();
        return true;
      };
    }
    tw_test::LogCapture log;
    runPrintStep(job);
    auto calls = rec->snapshot();
    // The calls before the first batch, such as the hold and the start of tracking, are skipped so
    // that the table can list only what differs. The assertion that follows guards the range:
    // without a batch there is no position to start from.
    const auto first = std::find_if(calls.begin(), calls.end(),
                                    [](const std::string& s) { return s.find("batch") != std::string::npos; });
    ASSERT_NE(first, calls.end());
    EXPECT_EQ(std::vector<std::string>(first, calls.end()), c.expected);
    EXPECT_EQ(log.count("[DirectPrint]"), 0);
    if (c.pages == 1) {
      // One page has no back, so although the job says "Double" it prints in one pass without a
      // plan. The loop must go on to the next case here, because the checks below read the plan.
      EXPECT_FALSE(rec->plan);
      EXPECT_FALSE(rec->has("planPasses 1+0"));
      continue;
    }
    ASSERT_TRUE(rec->plan);
    // Pass numbers start at 0, so pass 1 below is the backs. Its expected value is true when the
    // last call is not broadcastQueue (gate refused, fronts or backs failed), when the turn was
    // not confirmed and when tracking had ended; only the case that prints both sides expects
    // false. The last two need naming because they also end with broadcastQueue.
    EXPECT_TRUE(rec->has("planPasses 2+1"));
    // Every manual-duplex ending finishes the plan; the tracker sees the
    // backs as not spooled exactly when they did not go out.
    EXPECT_EQ(rec->plan->waitForPass(1, 0) == 1 || rec->plan->passNotSpooled(1),
              c.expected.back() != "broadcastQueue" || !c.turned || c.trackingEnded);
    if (!c.turned) {
      EXPECT_EQ(log.count("Manual duplex timed out waiting for paper turn confirmation"), 1);
    }
  }
}

// After every ending, a failed hold included, the mutex is free for the next
// job's print step.
TEST_F(PrintWorkerTest, EveryEndingFreesTheMutex) {
  // The empty list lets the batch succeed and {false} makes it fail. Combined with both answers of
  // the hold this gives four runs, of which only the one with hold and good batch ends with
  // broadcastQueue; the other three end with the release.
  const std::vector<std::vector<bool>> batches = {{}, {false}};
  for (bool hold : {true, false})
    for (const auto& b : batches) {
      rec = std::make_shared<Recorder>();
      fake.hold = hold;
      fake.batchAnswers = b;
      runStep(stepJob(2, QStringLiteral("Single")));
      EXPECT_EQ(rec->snapshot().back(), hold && b.empty() ? "broadcastQueue" : "releasePrinter");
      // This attempt is made on the thread that ran the step, which is allowed only because the
      // step has given the mutex back by then. It must be unlocked again, or the next turn of the
      // loop would wait for it forever.
      EXPECT_TRUE(printMutex.try_lock());
      printMutex.unlock();
    }
}

// The spooling hold refuses: nothing tracked, the job fails as held.
TEST_F(PrintWorkerTest, HeldPrinterFailsTheJobUntracked) {
  fake.hold = false;
  // No batch appears in the list: the hold is asked before tracking starts and before a page is
  // sent, which is what makes 0 pages out a true statement to the customer.
  runStep(stepJob(2, QStringLiteral("Single")));
  EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"hold refused", "failUnavailable", "releasePrinter"}));
  EXPECT_EQ(rec->lastPagesOut, 0);
}


// ---- Direct printing, on the scripted spooler.

// A scripted spooler whose printer reads once and then no more: ready, with
// a queue count that cannot be read.
class CountUnreadable : public tw_test::FakeSpoolerPort {
 public:
  bool getPrinter(Printer* printer, spool::PrinterInfo* out) override {
    // The counter is compared before it is raised, so the first read goes to the base class and
    // the second and later ones fail. One object therefore serves one attempt; a reused one would
    // look unreadable from the start.
    if (reads_++ > 0) return false;
    return FakeSpoolerPort::getPrinter(printer, out);
  }

 private:
  int reads_ = 0;
};

TEST(TryDirectPrint, DirectOnlyOnAReadyIdlePrinterForOnePass) {
  struct Case {
    const char* name;
    bool singlePass;
    uint32_t status;
    bool queued;
    bool countUnreadable;
    bool directOff;
    std::string line;  // empty: printed directly
  };
  const std::string spooled = refLine("[DirectPrint] job {job} spooled: ", "#TRK-3");
  // The direct way needs all conditions at once: a single pass, a ready printer, a readable and
  // empty queue, and direct printing not switched off for that printer. An unknown count is
  // treated like a queue with jobs in it, so the doubtful case is spooled.
  const Case cases[] = {
      {"ready and idle", true, 0, false, false, false, ""},
      {"two passes", false, 0, false, false, false, spooled + "it prints as two passes"},
      {"a job waits", true, 0, true, false, false, spooled + "the printer's queue is not empty"},
      {"count unknown", true, 0, false, true, false, spooled + "the printer's queue is not empty"},
      {"paper out", true, spool::PRINTER_STATUS_PAPER_OUT, false, false, false, spooled + "the printer is not ready"},
      {"direct off", true, 0, false, false, true,
       spooled + "direct printing is off for this printer until the node restarts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tw_test::FakeSpoolerPort> fake =
        c.countUnreadable ? std::make_unique<CountUnreadable>() : std::make_unique<tw_test::FakeSpoolerPort>();
    // Each case gets a printer name of its own because the gate remembers switched-off printers by
    // name beyond this loop. With a shared name, the last case would decide for any that ran after
    // it.
    const std::string printer = std::string("Direct ") + c.name;
    fake->addPrinter(printer, {{0, c.status, spool::PRINTER_ATTRIBUTE_LOCAL}});
    if (c.queued) {
      tw_test::FakeSpoolerPort::Job waiting;
      waiting.printer = printer;
      waiting.document = "someone else's";
      fake->addJob(waiting);
    }
    const QString name = QString::fromStdString(printer);
    if (c.directOff) directSpoolGate().disableDirect(name);
    tw_test::LogCapture log;
    int submits = 0;
    std::vector<int> seen;
    // The first callback stands for the actual printing and must run once or not at all; its
    // report of page 1 of 1 has to arrive at the second one. Counting the submits shows that a job
    // to be spooled has not already been printed here.
    const DirectAttempt a = tryDirectPrint(
        c.singlePass, name, QStringLiteral("#TRK-3"), spoolDocName(QStringLiteral("#TRK-3")),
        [&submits](const std::function<void(int, int)>& report) {
          ++submits;
          report(1, 1);
          return true;
        },
        [&seen](int done, int) { seen.push_back(done); });
    EXPECT_EQ(a.attempted, c.line.empty());
    EXPECT_EQ(submits, c.line.empty() ? 1 : 0);
    if (c.line.empty()) {
      EXPECT_EQ(a.result.status, DirectPrintStatus::Printed);
      EXPECT_EQ(seen, std::vector<int>{1});
      EXPECT_EQ(log.count(refLine("[DirectPrint] job {job}: printing without the spool file (deadline 60 s without a page)", "#TRK-3")), 1);
    } else {
      // An attempt that was not made carries the same status as one the printer refused, with 0
      // pages. A caller must therefore look at the attempted flag before the status, or it would
      // fail a job that should simply be spooled.
      EXPECT_EQ(a.result.status, DirectPrintStatus::SubmitFailed);
      EXPECT_EQ(a.result.pagesHandedOver, 0);
      // Direct printing being switched off is logged as a warning, while the passing reasons, such
      // as a waiting job or no paper, are logged as information.
      EXPECT_EQ(log.countExact(c.directOff ? Logger::WARN : Logger::INFO, c.line), 1);
    }
  }
}

// An image with the direct preference, through the worker: one copy goes
// direct, two copies spool; a printer that will not switch fails the job as
// a direct failure with nothing out.
TEST_F(PrintWorkerTest, DirectImageJobs) {
  struct Case {
    const char* name;
    int copies;
    bool switchRefused;
    std::vector<std::string> last;
    int pagesOut;
  };
  // Two copies count as two passes, so they are spooled although the printer is ready. When the
  // switch to direct mode is refused the image is not spooled instead: the job fails with 0 pages
  // out and is not tried again.
  const Case cases[] = {
      {"one copy, direct", 1, false, {"printImage x1", "releasePrinter", "broadcastQueue"}, 99},
      {"two copies, spooled", 2, false, {"printImage x2", "releasePrinter", "broadcastQueue"}, 99},
      {"the switch is refused", 1, true, {"failUnavailable", "releasePrinter"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case has its own scripted printer and a planned refusal
    // does not carry over to the next one. The printer has to be added before the job runs, since
    // the job asks for its state.
    tw_test::FakeSpoolerPort port;
    const std::string printer = std::string("Image ") + c.name;
    port.addPrinter(printer, {{0, 0, spool::PRINTER_ATTRIBUTE_LOCAL}});
    if (c.switchRefused) port.refuse(tw_test::FakeSpoolerPort::Op::SetPrinterAttributes, 5, 1);
    rec = std::make_shared<Recorder>();
    fake.isImage = true;
    AutoPrintRequest req = request();
    req.printerName = QString::fromStdString(printer);
    req.record.copies = c.copies;
    req.directPrint = true;
    tw_test::LogCapture log;
    runJob(req);
    EXPECT_EQ(tail(rec->snapshot(), c.last.size()), c.last);
    EXPECT_EQ(rec->lastPagesOut, c.pagesOut);
    EXPECT_EQ(rec->trackPages, 1);
    EXPECT_EQ(rec->trackCopies, 1);
    EXPECT_EQ(rec->progressCopies, c.copies);
    // The case with the refused switch also expects this line: it has one copy and passes the
    // checks for direct printing, so the line is written before the switch is tried.
    EXPECT_EQ(log.count("printing without the spool file"), c.copies == 1 ? 1 : 0);
    EXPECT_EQ(log.count("spooled: it prints as two passes"), c.copies == 2 ? 1 : 0);
    if (c.switchRefused) {
      EXPECT_EQ(log.count(refLine("[DirectPrint] job {job} failed: Linux would not print it directly (pages handed over: 0, "
                                  "job deleted: no). Failing it (printer_unavailable); not retried.",
                                  "#TRK-1")),
                1);
      EXPECT_EQ(rec->lastMessage,
                QStringLiteral("The outlet's printer did not take the document, so nothing was printed."));
      // Tracking begins before the direct attempt, so a failure finds the job already followed. It
      // has to be withdrawn before the failure is told, otherwise the tracker could still publish
      // an ending of its own for the same job.
      EXPECT_TRUE(rec->withdrawnAtFailure);
    }
  }
}

// The four endings, called as the workers call them: tracking withdrawn
// before the failure callback (except a ticket refusal, which comes before
// any tracking), the printer released last.
TEST_F(PrintWorkerTest, EndingsWithdrawFirstAndReleaseLast) {
  const QString some =
      QStringLiteral("The outlet's printer stopped before the document finished; some pages may have printed.");
  const QString none = QStringLiteral("The outlet's printer did not take the document, so nothing was printed.");
  struct Case {
    const char* name;
    int ending;  // 0 refuse, 1 held, 2 direct, 3 unspooled
    DirectPrintResult result;
    bool failUnavailableSet;
    std::string callback;
    QString message;
    int pagesOut;
    std::string line;
  };
  // The pages handed over choose the message and the number: with 2 or 3 out it is the "some
  // pages" sentence and -1, with 0 it is the "nothing was printed" sentence and 0. Whether the job
  // was deleted changes only the log line. Without a failUnavailable callback the same message
  // goes through failRendered, which carries no page number, so 99 stays.
  const Case cases[] = {
      {"refused", 0, {}, true, "refuseTicket 16", {}, 99, "[AutoPrint] job {job} not printed: ticket refused ("},
      {"held", 1, {}, true, "failUnavailable",
       QStringLiteral("The outlet's printer could not be switched back to normal printing, so nothing was printed."), 0,
       "[DirectPrint] job {job} not printed: the printer is still in direct mode. Failing it (printer_unavailable, "
       "nothing sent)."},
      {"held, no failUnavailable", 1, {}, false, "failRendered",
       QStringLiteral("The outlet's printer could not be switched back to normal printing, so nothing was printed."), 99,
       "still in direct mode"},
      {"deadline, pages out", 2, {DirectPrintStatus::DeadlinePassed, 2, true}, true, "failUnavailable", some, -1,
       "[DirectPrint] job {job} failed: the printer stopped taking it (pages handed over: 2, job deleted: yes). "
       "Failing it (printer_unavailable); not retried."},
      {"deadline, deleted before a page", 2, {DirectPrintStatus::DeadlinePassed, 0, true}, true, "failUnavailable",
       none, 0, "the printer stopped taking it (pages handed over: 0, job deleted: yes)"},
      {"direct not set", 2, {DirectPrintStatus::DirectNotSet, 0, false}, true, "failUnavailable", none, 0,
       "Linux would not print it directly (pages handed over: 0, job deleted: no)"},
      {"refused after pages", 2, {DirectPrintStatus::SubmitFailed, 3, false}, true, "failUnavailable", some, -1,
       "the printer refused it (pages handed over: 3, job deleted: no)"},
      {"refused after pages, no failUnavailable", 2, {DirectPrintStatus::SubmitFailed, 3, false}, false,
       "failRendered", some, 99, "the printer refused it"},
      {"unspooled", 3, {}, true, "failRendered",
       QStringLiteral("The outlet's printer did not accept the document, so nothing was printed."), 99,
       "[AutoPrint] job {job}: the printer did not accept it; nothing was spooled. Failing it (render_failed); not "
       "billed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec = std::make_shared<Recorder>();
    PrintPipelineDeps deps = recordingDeps(rec, &printMutex);
    if (!c.failUnavailableSet) deps.failUnavailable = nullptr;
    const QString token = QStringLiteral("#TRK-1");
    rec->token = token;
    // The endings are called directly, without the step that would start tracking, so the test
    // starts it here. Without a sequence number the check for withdrawal would be false whatever
    // the ending does.
    rec->trackSeq = noteSpoolerTrackingStarted(token.toStdString());
    tw_test::LogCapture log;
    PrintJobRecord record;
    switch (c.ending) {
      case 0: refuseTicketedPrint(deps, QStringLiteral("doc.pdf"), token, record, TicketError::SpecChanged); break;
      case 1: failHeldJob(deps, QStringLiteral("doc.pdf"), token, record); break;
      case 2: failDirectPrint(deps, QStringLiteral("doc.pdf"), token, record, c.result); break;
      default: failUnspooledJob(deps, QStringLiteral("doc.pdf"), token, record); break;
    }
    EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{c.callback, "releasePrinter"}));
    EXPECT_EQ(log.count(refLine(c.line, "#TRK-1")), 1);
    if (c.ending != 0) {
      EXPECT_EQ(rec->lastMessage, c.message);
      EXPECT_TRUE(rec->withdrawnAtFailure);
    } else {
      // A ticket refusal leaves this tracking as it was. In a real job it comes before tracking
      // starts, so there is nothing for it to withdraw.
      EXPECT_FALSE(spoolerTrackingWithdrawn(token.toStdString(), rec->trackSeq));
    }
    EXPECT_EQ(rec->lastPagesOut, c.pagesOut);
  }
}

// runAutoPrint logs the job and returns while the worker is still busy; the
// worker runs on copies of a request and a bundle that are gone by then.
TEST_F(PrintWorkerTest, RunAutoPrintReturnsAtOnceAndWorksOnCopies) {
  install();
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the callback and waited on from the worker thread. Until
  // the promise is fulfilled, the worker stays inside the decode step.
  std::shared_future<void> opened = gate->get_future().share();
  PrintPipelineOps ops;
  {
    // The fake renderer waits until the test lets it go.
    ops.engineAvailable = [] { return true; };
    ops.decodeImage = [opened](const QByteArray&, const QString&, bool, QImage*) {
      opened.wait();
      return false;
    };
    ops.pageCount = [](const QByteArray&, bool* started) {
      *started = true;
      return 2;
    };
    auto r = rec;
    // Writes the document's bytes into the record, so the final check can tell that the worker
    // read its own copy after the request had been destroyed.
    ops.printPageBatch = [r](const QStringList& entries, bool, const QString&, const QString&, const QByteArray& pdf,
                             int, bool, bool, const PrintProgress&) {
      r->add("batch " + entries.join(',').toStdString() + " of " + pdf.toStdString());
      return true;
    };
    ops.printDecodedImage = nullptr;
    ops.holdUntilPrinterSpools = [](const QString&) { return true; };
  }
  setPrintPipelineOpsForTest(ops);
  tw_test::LogCapture log;
  auto req = std::make_unique<AutoPrintRequest>(request());
  req->record.colorMode = QStringLiteral("Color");
  req->record.duplexMode = QStringLiteral("Single");
  req->record.selectedPagesStr = QStringLiteral("All");
  auto deps = std::make_unique<PrintPipelineDeps>(recordingDeps(rec, &printMutex));
  const auto t0 = tw_test::Clock::now();
  runAutoPrint(*req, *deps);
  // The worker cannot finish before the gate opens further down, so an entry that ran it on this
  // thread would not come back at all. The limit of 200 ms checks in addition that the call does
  // no slow work of its own.
  EXPECT_LT(tw_test::msSince(t0), 200);
  // Request and bundle are destroyed while the worker is held in the decode step, so whatever it
  // uses afterwards must come from its copies.
  req.reset();
  deps.reset();
  EXPECT_EQ(log.countExact(Logger::INFO, refLine("[AutoPrint] Initiating direct physical print for job {job} (13 bytes). "
                                                 "Color: Color | Duplex: Single | Pages: All | Printer: 'capture'",
                                                 "#TRK-1")),
            1);
  // An expectation and not an assertion, like the ones above it: leaving the test here would skip
  // the opening of the gate while the worker is waiting on it.
  EXPECT_TRUE(rec->snapshot().empty());
  gate->set_value();
  ASSERT_TRUE(tw_test::waitUntil([&] { return rec->has("broadcastQueue"); }, 5000));
  EXPECT_TRUE(rec->has("batch pdfpage:0,pdfpage:1 of %PDF-1.4 fake"));
  // The broadcast comes before the step has finished with the mutex. Taking it here keeps the
  // fixture, which owns the mutex, from being destroyed while the step still holds it.
  std::lock_guard<std::mutex> lock(printMutex);
}


// A worker thread that cannot start drops its job without a callback (the
// queue's busy limit frees the printer later): the job worker's, or the
// print step's after the worker counted the job.
TEST_F(PrintWorkerTest, AThreadThatCannotStartCallsNothing) {
  for (bool fromTheEntry : {true, false}) {
    SCOPED_TRACE(fromTheEntry ? "job worker" : "print step");
    rec = std::make_shared<Recorder>();
    install();
    // The switch affects thread starts until it is turned off again. In the second case the job
    // worker runs on this thread and gets as far as starting the print step, so the failure falls
    // on that second start.
    tw::detail::setFailStartsForTest(true);
    if (fromTheEntry)
      runAutoPrint(request(), recordingDeps(rec, &printMutex));
    else
      runPrintJobWorker(request(), recordingDeps(rec, &printMutex));
    tw::detail::setFailStartsForTest(false);
    // There is no event to wait for when nothing is supposed to happen, so the test gives a
    // wrongly started thread 200 ms to make itself seen. A shorter pause could pass without
    // proving anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(rec->snapshot().empty());
    EXPECT_TRUE(printMutex.try_lock());
    printMutex.unlock();
  }
}

// ---- End to end: the real worker, the print surface and the spooler
// tracker, into the private CUPS server.

// Every update the spooler publishes for the job.
struct SpoolUpdates {
  mutable std::mutex mu;
  std::vector<PrintJob> seen;
  PrintSpooler::StatusCallback callback() {
    // Captures the address of this object, so it must outlive the spooler that keeps the callback.
    // The updates arrive on another thread, hence the lock.
    return [this](const PrintJob& j) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(j);
    };
  }
  std::vector<PrintJob> all() const {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  bool ended() const {
    // Works on a copy, so the emptiness check and the look at the last element see the same list.
    // Only the latest update counts: a final word followed by another status would not be taken as
    // the end.
    const auto a = all();
    return !a.empty() && (a.back().status == "COMPLETED" || a.back().status == "FAILED");
  }
  // The words in order, repeats folded.
  std::vector<std::string> words() const {
    std::vector<std::string> w;
    for (const PrintJob& j : all())
      if (w.empty() || w.back() != j.status) w.push_back(j.status);
    return w;
  }
};

class PrintPipelineOnCups : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_PRIVATE_CUPS();
    app_ = tw_test::startPrintingApp();
    ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
    rec = std::make_shared<Recorder>();
  }
  void TearDown() override { RenderWorker::setWorkerPathForTest(""); }

  // A bundle whose tracker is a real spooler; the recorder sees the calls.
  PrintPipelineDeps deps() {
    PrintPipelineDeps d = recordingDeps(rec, &printMutex);
    auto r = rec;
    PrintSpooler* sp = &spooler;
    SpoolUpdates* up = &updates;
    // Replaces the recording version completely, so token, sequence number and plan of the
    // recorder stay unset in these tests. The plan is looked at before it is moved into the
    // spooler, since it is empty afterwards.
    d.trackSpoolJob = [r, sp, up](const QString& token, const QString& fileName, qint64 bytes, int pages,
                                  const QString& printer, int copies, std::shared_ptr<SpoolPassPlan> plan) {
      r->add(plan ? "trackSpoolJob+plan" : "trackSpoolJob");
      sp->submitMemoryJob(token.toStdString(), fileName.toStdString(), uint64_t(bytes), up->callback(), pages,
                          printer.toStdString(), copies, std::move(plan), 0);
    };
    // Only the answer 1 counts as able to print on both sides. Any other value, an unknown ability
    // included, leads to the manual path.
    d.hardwareDuplex = [](const QString& printer) { return spool::printerCanDuplex(printer.toStdString()) == 1; };
    return d;
  }
  AutoPrintRequest request(const char* what, const QString& printer) {
    AutoPrintRequest req;
    req.fileName = QStringLiteral("three.pdf");
    // Three A4 pages in points, each with one filled rectangle of a different colour and height,
    // so each page has something to render.
    req.document = QByteArray::fromStdString(tw_test::pdfPages(
        595, 842, {"0 0 1 rg 100 600 200 80 re f", "0 1 0 rg 100 400 200 80 re f", "1 0 0 rg 100 200 200 80 re f"}));
    // The process number is added to the token, and the document name is built from the token, so
    // that jobs of different runs on the same server can be told apart.
    req.token = QString::fromLatin1(what) + QString::number(getpid());
    req.printerName = printer;
    return req;
  }
  // Runs the job to the spooler's ending.
  void runToTheEnd(const AutoPrintRequest& req) {
    runAutoPrint(req, deps());
    // The spooler's ending and the end of the print step come from different threads in no fixed
    // order. All three waits are needed: for the last update, for the step's last callback and for
    // the mutex it holds while it cleans up.
    ASSERT_TRUE(tw_test::waitUntil([&] { return updates.ended(); }, 90000)) << "no ending";
    ASSERT_TRUE(tw_test::waitUntil([&] { return rec->has("broadcastQueue") || rec->has("failRendered"); }, 5000));
    std::lock_guard<std::mutex> lock(printMutex);
  }
  static int pagesOf(const std::string& pdf) {
    PdfRender::Document doc(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
    return doc.pageCount();
  }
  // The captured documents of the job, oldest first, by their page counts.
  static std::vector<int> capturedPages(const std::string& queue, const QString& token) {
    std::vector<int> out;
    for (const tw_test::CupsJobFacts& job : tw_test::cupsJobsNamed(queue, spoolDocName(token).toStdString())) {
      // An expectation is used because an assertion would need to return nothing, and this
      // function returns the list. A job in another state is reported and its pages are still
      // counted.
      EXPECT_EQ(job.state, 9) << "job " << job.id;
      out.push_back(pagesOf(tw_test::capturedDocument(job.id, 10000)));
    }
    return out;
  }

  std::unique_ptr<QGuiApplication> app_;
  std::shared_ptr<Recorder> rec;
  std::mutex printMutex;
  // Declared before the spooler on purpose: members are destroyed in reverse order, so the spooler
  // goes first and cannot call back into updates that no longer exist.
  SpoolUpdates updates;
  PrintSpooler spooler;
};

// A received three-page PDF, spooled or with the direct preference (which
// this build always spools): counted and rendered in the sandboxed worker,
// one job of three pages on the capture queue, followed to COMPLETED.
class ThreePagePdfOnCups : public PrintPipelineOnCups, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreePagePdfOnCups, PrintsAndIsFollowedToItsEnd) {
  const bool direct = GetParam();
  AutoPrintRequest req = request(direct ? "e2e-direct-" : "e2e-spooled-", QStringLiteral("capture"));
  req.directPrint = direct;
  tw_test::LogCapture log;
  runToTheEnd(req);
  EXPECT_EQ(rec->snapshot(),
            (std::vector<std::string>{"trackSpoolJob", "startProgress", "pageProgress 1/3", "pageProgress 2/3",
                                      "pageProgress 3/3", "releasePrinter", "broadcastQueue"}));
  std::vector<std::string> words = updates.words();
  // Whether the job is ever seen waiting depends on how fast CUPS takes it, so a leading QUEUED is
  // allowed and dropped. A return to QUEUED later on would still fail the comparison.
  if (!words.empty() && words.front() == "QUEUED") words.erase(words.begin());
  EXPECT_EQ(words, (std::vector<std::string>{"PRINTING", "COMPLETED"}));
  int settling = 0;
  for (const PrintJob& j : updates.all()) settling += j.settling;
  // The flag is added up over all updates, and exactly one of them may carry it. Zero would mean
  // the settling phase was skipped, more than one that it was published again.
  EXPECT_EQ(settling, 1);
  // One entry with the value 3 says two things: the job went out as a single CUPS job, and that
  // job holds all three pages. Pages sent as separate jobs would give {1, 1, 1}.
  EXPECT_EQ(capturedPages("capture", req.token), std::vector<int>{3});
  EXPECT_EQ(log.count("[AutoPrint] job " + jobRef(req.token).toStdString() +
                      ": 3 page(s) render in memory, in bands - nothing written to disk"),
            1);
  EXPECT_EQ(log.countExact(Logger::WARN, "[DirectPrint] job " + jobRef(req.token).toStdString() +
                                             " spooled: direct printing is off for this printer until the node "
                                             "restarts"),
            direct ? 1 : 0);
  EXPECT_EQ(log.count("printing without the spool file"), 0);
}

INSTANTIATE_TEST_SUITE_P(Spooled, ThreePagePdfOnCups, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "DirectPreference" : "Spooled");
                         });

// Manual duplex on a queue that declares no duplex, the paper turned at
// once: two CUPS jobs (two fronts, then one back), both passes followed, one
// ending.
TEST_F(PrintPipelineOnCups, ManualDuplexPrintsTheFrontsThenTheBacks) {
  std::string ppd = tw_test::readFile(std::string(TW_SOURCE_DIR) + "/tests/cups/passthru.ppd");
  const size_t from = ppd.find("*OpenUI *Duplex");
  const std::string close = "*CloseUI: *Duplex";
  ASSERT_NE(from, std::string::npos);
  // Cuts from the start of the option's opening line to the end of its closing mark. The length of
  // that mark is added because find() gives its first character; without it the closing mark would
  // remain with nothing to close.
  ppd.erase(from, ppd.find(close) + close.size() - from);
  const std::string ppdPath = tw_test::makeTempDir("ppd") + "/noduplex.ppd";
  ASSERT_TRUE(tw_test::writeFile(ppdPath, ppd));
  tw_test::OwnQueue queue("noduplex", "simfault:/ok", {"-P", ppdPath});
  ASSERT_TRUE(queue.ok());
  // A condition for the rest of the test: a queue that could print both sides itself would get the
  // job in one pass, and no prompt or second job would follow.
  ASSERT_NE(spool::printerCanDuplex("noduplex"), 1);

  AutoPrintRequest req = request("e2e-duplex-", QStringLiteral("noduplex"));
  req.record.duplexMode = QStringLiteral("Double");
  runToTheEnd(req);
  const auto calls = rec->snapshot();
  EXPECT_EQ(calls, (std::vector<std::string>{"trackSpoolJob+plan", "startProgress", "planPasses 2+1",
                                             "pageProgress 1/2", "pageProgress 2/2", "promptPaperTurn 2+1",
                                             "waitPaperTurn", "dismissPaperTurn", "pageProgress 1/1",
                                             "releasePrinter", "broadcastQueue"}));
  // Oldest first, so the two fronts must have reached CUPS before the single back. The order {1,
  // 2} would mean that the passes were swapped.
  EXPECT_EQ(capturedPages("noduplex", req.token), (std::vector<int>{2, 1}));
  int completed = 0;
  bool backsFollowed = false;
  for (const PrintJob& j : updates.all()) {
    // The comparison adds 1 for each update with the final word. Although two CUPS jobs finish,
    // the customer's job may be completed only once, so the end of the fronts must not be
    // published as the end of the job.
    completed += j.status == "COMPLETED";
    // Passes count from 0, so 1 is the backs. At least one printing update from that pass proves
    // that the tracker moved on to the second CUPS job instead of ending with the first.
    backsFollowed |= j.pass == 1 && j.status == "PRINTING";
  }
  EXPECT_EQ(completed, 1);
  EXPECT_TRUE(backsFollowed);
  EXPECT_EQ(updates.all().back().status, "COMPLETED");
}

}  // namespace

