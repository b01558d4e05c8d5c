/*
 * An in-memory spooler: a test scripts printers, jobs and refusals, and the port's calls answer
 * from them. Printers and jobs carry timelines, and a query works out their state from the spooler
 * clock when it is asked, so no thread has to move anything along. One mutex guards the scripts,
 * the records and the subscriptions; it lives in a block that handles and subscriptions share with
 * the port. Most calls check the handle, count themselves and look for a scripted refusal, then
 * act and leave their outcome in a per-thread error.
 */
#include "support/fake_spooler_port.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "spooler/spooler_clock.h"

using namespace spool;

namespace tw_test {

namespace {

// Per thread, so one thread's failure does not replace the error another is about to read, and
// lastError needs no lock. Calls that use neither ok nor fail, such as defaultPrinterName, leave
// the earlier error in place.
thread_local SpoolerError t_error;

// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 characters alone.
// "Office" and "OFFICE" both become the key "office".
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

constexpr int kNotFound = 0x0406;  // what CUPS answers for an unknown printer or job

}  // namespace

// What the destructors of handles and subscriptions touch. It is held by shared_ptr, so one that
// outlives the port still finds a valid mutex and counter.
struct FakeSpoolerPort::Held {
  std::mutex mutex;
  std::condition_variable released;
  int openHandles = 0;
  std::set<FakeChanges*> subscriptions;
};

// An open handle. The opening call raises openHandles, since it already holds the mutex; the
// destructor lowers it and takes the mutex itself, so a handle must not be destroyed by code that
// holds that mutex.
struct FakeSpoolerPort::FakePrinter final : SpoolerPort::Printer {
  FakePrinter(FakeSpoolerPort* o, std::string n, int64_t at)
      : owner(o), held(o->held_), name(std::move(n)), openedAt(at) {}
  ~FakePrinter() override {
    std::lock_guard<std::mutex> lock(held->mutex);
    held->openHandles -= 1;
    held->released.notify_all();
  }
  FakeSpoolerPort* owner;
  std::shared_ptr<Held> held;
  std::string name;  // lower-cased; empty for the print server
  int64_t openedAt;
  int openDocument = -1;  // index into documents_
};

// A subscription, empty printer meaning all of them. Change bits gather in pending until they are
// fetched, so several changes between two fetches merge into one answer. The destructor removes
// the raw pointer from the set under the mutex, which keeps raiseChange from reaching a destroyed
// object.
struct FakeSpoolerPort::FakeChanges final : SpoolerPort::Changes {
  FakeChanges(std::shared_ptr<Held> h, std::string n, uint32_t f) : held(std::move(h)), printer(std::move(n)), flags(f) {}
  ~FakeChanges() override {
    std::lock_guard<std::mutex> lock(held->mutex);
    held->subscriptions.erase(this);
    held->released.notify_all();
  }
  std::shared_ptr<Held> held;
  std::string printer;
  uint32_t flags;
  uint32_t pending = 0;
};

// mutex_ refers to the mutex inside the shared block, so held_ has to be initialised first, which
// the order of the members' declarations decides. The port is installed in the body, when its
// members are ready.
FakeSpoolerPort::FakeSpoolerPort() : held_(std::make_shared<Held>()), mutex_(held_->mutex) { installSpoolerPort(this); }

FakeSpoolerPort::~FakeSpoolerPort() {
  // A detached tracker lets go of its subscription as its last act, after
  // the ending a test waited for.
  {
    std::unique_lock<std::mutex> lock(held_->mutex);
    // Waits for both, because a subscription can outlive the handle it was made from. After ten
    // seconds it carries on regardless; the shared block still serves destructors that run later.
    held_->released.wait_for(lock, std::chrono::seconds(10),
                             [&] { return held_->openHandles == 0 && held_->subscriptions.empty(); });
  }
  installSpoolerPort(nullptr);
}

void FakeSpoolerPort::addPrinter(const std::string& name, std::vector<PrinterState> timeline) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Naming a printer again replaces its timeline but keeps its capabilities and port name. The
  // setters below also create a missing entry, so they may come before this call.
  PrinterEntry& p = printers_[lower(name)];
  p.timeline = std::move(timeline);
  // stateAt takes the last entry whose time has come, which is the current one only in ascending
  // order.
  std::sort(p.timeline.begin(), p.timeline.end(),
            [](const PrinterState& a, const PrinterState& b) { return a.fromMs < b.fromMs; });
  if (defaultPrinter_.empty()) defaultPrinter_ = lower(name);
}

void FakeSpoolerPort::setDefaultPrinter(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultPrinter_ = lower(name);
}

void FakeSpoolerPort::setCapabilities(const std::string& name, int duplex, int colour) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrinterEntry& p = printers_[lower(name)];
  p.duplex = duplex;
  p.colour = colour;
}

void FakeSpoolerPort::setPortName(const std::string& name, const std::string& port) {
  std::lock_guard<std::mutex> lock(mutex_);
  printers_[lower(name)].portName = port;
}

void FakeSpoolerPort::scriptDefaultAnswers(std::vector<std::string> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultAnswers_ = std::move(answers);
}

uint32_t FakeSpoolerPort::addJob(Job job) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An id of 0 takes the next free number. An explicit id moves the counter past itself when
  // needed: with the next at 5, job 50 makes it 51, while job 3 leaves it at 5.
  if (job.jobId == 0) job.jobId = nextJobId_;
  nextJobId_ = std::max(nextJobId_, job.jobId + 1);
  job.printer = lower(job.printer);
  std::sort(job.timeline.begin(), job.timeline.end(),
            [](const JobState& a, const JobState& b) { return a.fromMs < b.fromMs; });
  jobs_.push_back(JobEntry{job, -1});
  return job.jobId;
}

void FakeSpoolerPort::refuse(Op op, int code, int times, const std::string& printer) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusals_.push_back(Refusal{op, code, times, lower(printer)});
}

void FakeSpoolerPort::onDocumentEnded(std::function<Job(const Document&)> script) {
  std::lock_guard<std::mutex> lock(mutex_);
  documentScript_ = std::move(script);
}

void FakeSpoolerPort::raiseChange(const std::string& printer, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = lower(printer);
  // Bits outside a subscription's mask are dropped, and the rest are added to those still pending.
  // No waiter is woken: waitForPrinterChange finds the bits when it next looks.
  for (FakeChanges* c : held_->subscriptions) {
    if (c->printer.empty() || c->printer == name) c->pending |= flags & c->flags;
  }
}

// Counts refused calls too, but not those turned away earlier for a bad handle.
int FakeSpoolerPort::calls(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<uint32_t> FakeSpoolerPort::deletedJobs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_;
}

int FakeSpoolerPort::purges(const std::string& printer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = purges_.find(lower(printer));
  return it == purges_.end() ? 0 : it->second;
}

std::vector<FakeSpoolerPort::Document> FakeSpoolerPort::documents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_;
}

int64_t FakeSpoolerPort::writtenAttributes(const std::string& printer, std::string* datatype) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const PrinterEntry* p = findPrinter(printer);
  if (!p) return -1;
  if (datatype) *datatype = p->writtenDatatype;
  return p->writtenAttributes;
}

int FakeSpoolerPort::openHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_->openHandles;
}

// ---------------------------------------------------------------- helpers (under the mutex)

bool FakeSpoolerPort::refused(Op op, const std::string& printer) {
  // Counted before the rules are searched, so a refusal is still a call. The first matching rule
  // wins, and a rule without a printer matches all of them. Expects the printer's name in lower
  // case already.
  calls_[op] += 1;
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (it->op != op || (!it->printer.empty() && it->printer != printer)) continue;
    // Copied before the erase below, which destroys the rule.
    const int code = it->code;
    // A rule with times 2 refuses two calls: the first leaves 1, the second reaches 0 and removes
    // it. With times 0 or less it stays for good.
    if (it->times > 0 && --it->times == 0) refusals_.erase(it);
    fail(code, "refused by the test");
    return true;
  }
  return false;
}

// ok and fail return their own verdict, so a caller can record the outcome and return in one
// statement.
bool FakeSpoolerPort::ok() {
  t_error = SpoolerError();
  return true;
}

bool FakeSpoolerPort::fail(int code, const std::string& text) {
  t_error.code = code;
  t_error.text = text;
  return false;
}

const FakeSpoolerPort::PrinterEntry* FakeSpoolerPort::findPrinter(const std::string& name) const {
  auto it = printers_.find(lower(name));
  return it == printers_.end() ? nullptr : &it->second;
}

// With entries from 0, 500 and 900, a time of 600 gives the one from 500. Null when no entry has
// begun. The pointer leads into the printer's own timeline, so it is good only while the mutex is
// held.
const FakeSpoolerPort::PrinterState* FakeSpoolerPort::stateAt(const PrinterEntry& p, int64_t now) {
  const PrinterState* s = nullptr;
  for (const PrinterState& st : p.timeline) {
    if (st.fromMs <= now) s = &st;
  }
  return s;
}

// Before the first entry this gives a default state, not a null as for printers, so callers need
// no check.
FakeSpoolerPort::JobState FakeSpoolerPort::jobStateAt(const Job& j, int64_t now) {
  JobState s;
  for (const JobState& st : j.timeline) {
    if (st.fromMs <= now) s = st;
  }
  return s;
}

// A job is listed from appearsAtMs up to but not including leavesAtMs: 100 and 1100 list it from
// 100 to 1099. A negative leavesAtMs means it does not leave by itself. The last condition can
// hide a job from handles opened too early; callers that don't care pass INT64_MAX.
bool FakeSpoolerPort::visible(const JobEntry& e, int64_t now, int64_t handleOpenedAt) const {
  return now >= e.job.appearsAtMs && (e.job.leavesAtMs < 0 || now < e.job.leavesAtMs) && e.removedAtMs < 0 &&
         handleOpenedAt >= e.job.listedToHandlesOpenedFromMs;
}

// The cast gives null for a null or foreign handle, and the owner check turns away a handle opened
// on another instance of this port.
FakeSpoolerPort::FakePrinter* FakeSpoolerPort::printerOf(Printer* p) {
  auto* f = dynamic_cast<FakePrinter*>(p);
  if (!f || f->owner != this) return nullptr;
  return f;
}

// ---------------------------------------------------------------- the port

SpoolerPort::PrinterPtr FakeSpoolerPort::openPrinter(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string n = lower(name);
  // Comes before the lookup, so a scripted refusal also works for a printer that does not exist.
  if (refused(Op::Open, n)) return nullptr;
  if (n.empty() || !findPrinter(n)) {
    fail(kNotFound, "The printer or class does not exist.");
    return nullptr;
  }
  held_->openHandles += 1;
  ok();
  return PrinterPtr(new FakePrinter(this, n, spooler_clock::nowMs()));
}

SpoolerPort::PrinterPtr FakeSpoolerPort::openPrintServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The server has no name, so only refusals scripted without a printer apply here.
  if (refused(Op::Open, std::string())) return nullptr;
  held_->openHandles += 1;
  ok();
  return PrinterPtr(new FakePrinter(this, std::string(), spooler_clock::nowMs()));
}

bool FakeSpoolerPort::getPrinter(Printer* printer, PrinterInfo* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p || p->name.empty() || !out) return fail(kSpoolErrorInvalidHandle, "not a printer handle");
  if (refused(Op::GetPrinter, p->name)) return false;
  const PrinterEntry* e = findPrinter(p->name);
  if (!e) return fail(kNotFound, "The printer or class does not exist.");
  const PrinterState* s = stateAt(*e, spooler_clock::nowMs());
  // Only an entry that has begun can make the printer unreadable. Before that, or with an empty
  // timeline, the call succeeds with status 0.
  if (s && !s->readable) return fail(0x0500, "the printer could not be read");
  *out = PrinterInfo();
  out->name = p->name;
  out->portName = e->portName;
  out->status = s ? s->status : 0;
  out->stoppedByCups = s && s->stoppedByCups;
  // Attributes once written override those of the timeline from then on. The stored value is 64
  // bits wide, so a negative one can mean "none written" beside the full 32-bit range.
  out->attributes = e->writtenAttributes >= 0 ? static_cast<uint32_t>(e->writtenAttributes) : (s ? s->attributes : 0);
  out->attributes |= PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST;
  if (p->name == defaultPrinter_) out->attributes |= PRINTER_ATTRIBUTE_DEFAULT;
  const int64_t now = spooler_clock::nowMs();
  for (const JobEntry& j : jobs_) {
    // Counts jobs whatever the handle's age, so the count can exceed what enumJobs lists through
    // an older handle.
    if (j.job.printer == p->name && visible(j, now, INT64_MAX)) out->jobs += 1;
  }
  return ok();
}

std::vector<PrinterListEntry> FakeSpoolerPort::enumPrinters() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PrinterListEntry> list;
  // A refusal and a port without printers both give an empty list; only lastError tells them
  // apart.
  if (refused(Op::EnumPrinters, std::string())) return list;
  for (const auto& kv : printers_) {
    PrinterListEntry e;
    e.name = kv.first;
    e.isDefault = kv.first == defaultPrinter_;
    e.portName = kv.second.portName;
    e.virtualDevice = deviceIsVirtual(kv.second.portName);
    list.push_back(e);
  }
  ok();
  return list;
}

std::string FakeSpoolerPort::defaultPrinterName() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Scripted answers are used up one per call, an empty one included. When they run out, the real
  // default is given again.
  if (!defaultAnswers_.empty()) {
    std::string next = defaultAnswers_.front();
    defaultAnswers_.erase(defaultAnswers_.begin());
    return next;
  }
  return defaultPrinter_;
}

int FakeSpoolerPort::printerCanDuplex(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const PrinterEntry* p = findPrinter(name);
  // -1 for an unknown printer. Like the colour query, this is neither counted nor open to refusal.
  return p ? p->duplex : -1;
}

int FakeSpoolerPort::printerCanColour(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const PrinterEntry* p = findPrinter(name);
  return p ? p->colour : -1;
}

std::vector<std::pair<int, int>> FakeSpoolerPort::printerResolutions(const std::string&) { return {}; }
// The fake queues declare no paper and no resolution.
bool FakeSpoolerPort::printerPageSetup(const std::string&, spool::PageSetup* out) {
  *out = spool::PageSetup();
  return true;
}

bool FakeSpoolerPort::queueDriverInput(const std::string&, const spool::DocOptions&, int, const spool::PageSetup&,
                                       spool::DriverInput* out) {
  *out = spool::DriverInput();
  return true;
}

bool FakeSpoolerPort::setPrinterControl(Printer* printer, uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p || p->name.empty()) return fail(kSpoolErrorInvalidHandle, "not a printer handle");
  if (refused(Op::SetPrinterControl, p->name)) return false;
  // Purging stamps the jobs listed now and does not erase them, so jobEnding can still report
  // them. A job due to appear later is untouched. Pause and resume succeed without changing
  // anything; a test shows their effect through the printer's timeline.
  if (command == PRINTER_CONTROL_PURGE) {
    const int64_t now = spooler_clock::nowMs();
    purges_[p->name] += 1;
    for (JobEntry& j : jobs_) {
      if (j.job.printer == p->name && visible(j, now, INT64_MAX)) j.removedAtMs = now;
    }
  } else if (command != PRINTER_CONTROL_PAUSE && command != PRINTER_CONTROL_RESUME) {
    return fail(kSpoolErrorNotSupported, "printer control not supported");
  }
  return ok();
}

bool FakeSpoolerPort::setPrinterAttributes(Printer* printer, uint32_t attributes, const std::string& datatype) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p || p->name.empty()) return fail(kSpoolErrorInvalidHandle, "not a printer handle");
  if (refused(Op::SetPrinterAttributes, p->name)) return false;
  PrinterEntry& e = printers_[p->name];
  e.writtenAttributes = attributes;
  e.writtenDatatype = datatype;
  return ok();
}

bool FakeSpoolerPort::enumJobs(Printer* printer, uint32_t firstJob, uint32_t maxJobs, std::vector<JobInfo>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared before any check, so a failed call does not leave the previous list behind.
  if (out) out->clear();
  FakePrinter* p = printerOf(printer);
  if (!p || p->name.empty() || !out) return fail(kSpoolErrorInvalidHandle, "not a printer handle");
  if (refused(Op::EnumJobs, p->name)) return false;
  const int64_t now = spooler_clock::nowMs();
  std::vector<JobInfo> all;
  for (const JobEntry& e : jobs_) {
    // Uses the handle's opening time, so two handles can see different lists at the same moment.
    if (e.job.printer != p->name || !visible(e, now, p->openedAt)) continue;
    const JobState s = jobStateAt(e.job, now);
    JobInfo j;
    j.jobId = e.job.jobId;
    j.printerName = p->name;
    j.document = e.job.document;
    j.datatype = "RAW";
    j.status = s.status;
    j.pagesPrinted = s.pagesPrinted;
    j.totalPages = s.totalPages;
    j.bytesPrinted = s.bytesPrinted;
    j.duplex = e.job.duplex;
    all.push_back(j);
  }
  // firstJob is a position among the listed jobs, not an id. With five listed, a start of 3 and a
  // maximum of 10 give the last two; a start past the end gives an empty list and still succeeds.
  for (size_t i = firstJob; i < all.size() && out->size() < maxJobs; ++i) out->push_back(all[i]);
  return ok();
}

bool FakeSpoolerPort::setJob(Printer* printer, uint32_t jobId, uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p || p->name.empty()) return fail(kSpoolErrorInvalidHandle, "not a printer handle");
  if (refused(Op::SetJob, p->name)) return false;
  if (command != JOB_CONTROL_DELETE && command != JOB_CONTROL_CANCEL)
    return fail(kSpoolErrorNotSupported, "job control not supported");
  const int64_t now = spooler_clock::nowMs();
  for (JobEntry& e : jobs_) {
    // A job that has left, was removed before or has not appeared yet falls through to "does not
    // exist", so a second delete of the same job fails.
    if (e.job.printer == p->name && e.job.jobId == jobId && visible(e, now, INT64_MAX)) {
      e.removedAtMs = now;
      deleted_.push_back(jobId);
      return ok();
    }
  }
  return fail(kNotFound, "The job does not exist.");
}

int64_t FakeSpoolerPort::jobBytesPrinted(Printer* printer, uint32_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p) return -1;
  const int64_t now = spooler_clock::nowMs();
  for (const JobEntry& e : jobs_) {
    if (e.job.printer == p->name && e.job.jobId == jobId && visible(e, now, p->openedAt))
      return jobStateAt(e.job, now).bytesPrinted;
  }
  // The -1 comes without a recorded error, so lastError still holds that of an earlier call.
  return -1;
}

uint32_t FakeSpoolerPort::startDocPrinter(Printer* printer, const std::string& docName, const DocOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p || p->name.empty()) {
    fail(kSpoolErrorInvalidHandle, "not a printer handle");
    return 0;
  }
  if (refused(Op::StartDoc, p->name)) return 0;
  if (p->openDocument >= 0) {
    fail(kSpoolErrorInvalidParameter, "a document is already open");
    return 0;
  }
  Document d;
  d.printer = p->name;
  d.name = docName;
  d.options = options;
  // Drawn from the same counter as addJob, so the document gets a number past those handed out so
  // far. The job itself enters the list only when the document ends.
  d.jobId = nextJobId_++;
  documents_.push_back(d);
  // An index, because a pointer would dangle when the vector grows for another handle's document.
  p->openDocument = static_cast<int>(documents_.size()) - 1;
  ok();
  return d.jobId;
}

bool FakeSpoolerPort::writePrinter(Printer* printer, const void* data, size_t size, size_t* written) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (written) *written = 0;
  FakePrinter* p = printerOf(printer);
  if (!p || p->openDocument < 0) return fail(kSpoolErrorInvalidHandle, "no document is open");
  if (refused(Op::Write, p->name)) return false;
  // Takes the whole block or, when refused above, nothing; there are no partial writes.
  documents_[static_cast<size_t>(p->openDocument)].bytes.append(static_cast<const char*>(data), size);
  if (written) *written = size;
  return ok();
}

bool FakeSpoolerPort::endDocPrinter(Printer* printer) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p || p->openDocument < 0) return fail(kSpoolErrorInvalidHandle, "no document is open");
  // Refused before the handle lets go of the document, so the caller can still end it again or
  // abort it.
  if (refused(Op::EndDoc, p->name)) return false;
  Document& d = documents_[static_cast<size_t>(p->openDocument)];
  p->openDocument = -1;
  d.ended = true;
  const int64_t now = spooler_clock::nowMs();
  Job job;
  if (documentScript_) {
    // Runs with the mutex held, so the script must not call back into this port or release a
    // handle: the mutex is not recursive and the thread would lock up.
    job = documentScript_(d);
  } else {
    // Without a script the job prints at once. Ended at 2000, it is printing until 2499, printed
    // from 2500 and off the list at 3000.
    job.appearsAtMs = now;
    job.leavesAtMs = now + 1000;
    job.timeline = {JobState{now, JOB_STATUS_PRINTING, 0, 0, -1},
                    JobState{now + 500, JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE, 0, 0, -1}};
  }
  // Set after the script has run, so whatever it returns, the job carries the document's printer,
  // name and id.
  job.printer = d.printer;
  job.document = d.name;
  job.jobId = d.jobId;
  std::sort(job.timeline.begin(), job.timeline.end(),
            [](const JobState& a, const JobState& b) { return a.fromMs < b.fromMs; });
  jobs_.push_back(JobEntry{job, -1});
  return ok();
}

bool FakeSpoolerPort::abortDocPrinter(Printer* printer) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p || p->openDocument < 0) return fail(kSpoolErrorInvalidHandle, "no document is open");
  // The record stays, marked as aborted, and no job is created. The handle may then start another
  // document.
  documents_[static_cast<size_t>(p->openDocument)].aborted = true;
  p->openDocument = -1;
  return ok();
}

SpoolerPort::ChangesPtr FakeSpoolerPort::findFirstPrinterChangeNotification(Printer* printer, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p) {
    fail(kSpoolErrorInvalidHandle, "no handle");
    return nullptr;
  }
  // A handle to the print server passes its empty name on, so the subscription hears of changes to
  // all printers. It keeps its own copy of the name and its share of the block, so the handle may
  // close first.
  auto* c = new FakeChanges(held_, p->name, flags);
  held_->subscriptions.insert(c);
  ok();
  return ChangesPtr(c);
}

ChangeWait FakeSpoolerPort::waitForPrinterChange(Changes* changes, int64_t timeoutMs,
                                                 const std::atomic<bool>* keepWaiting) {
  auto* c = dynamic_cast<FakeChanges*>(changes);
  if (!c) {
    fail(kSpoolErrorInvalidHandle, "no subscription");
    return ChangeWait::Lost;
  }
  const int64_t deadline = spooler_clock::nowMs() + std::max<int64_t>(timeoutMs, 0);
  for (;;) {
    {
      // Locked just for the look, not for the sleep, or raiseChange could not get in. Looking
      // before the other two tests lets a change win over an interruption or a timeout of 0. The
      // bits stay pending until they are fetched.
      std::lock_guard<std::mutex> lock(mutex_);
      if (c->pending) return ChangeWait::Signalled;
    }
    if (keepWaiting && !keepWaiting->load()) return ChangeWait::Interrupted;
    const int64_t now = spooler_clock::nowMs();
    if (now >= deadline) return ChangeWait::Timeout;
    // Sleeps in slices of at most 50 ms, so that a new change or a cleared keepWaiting is noticed
    // soon. A wait of 120 ms sleeps 50, 50 and 20.
    spooler_clock::sleepMs(std::min<int64_t>(50, deadline - now));
  }
}

bool FakeSpoolerPort::findNextPrinterChangeNotification(Changes* changes, uint32_t* flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* c = dynamic_cast<FakeChanges*>(changes);
  if (flags) *flags = 0;
  if (!c) return fail(kSpoolErrorInvalidHandle, "the subscription is gone");
  // Read and cleared under one lock, so a change raised meanwhile lands either in this answer or
  // in the next.
  if (flags) *flags = c->pending;
  c->pending = 0;
  return ok();
}

bool FakeSpoolerPort::jobEnding(Printer* printer, Changes*, uint32_t jobId, const std::string& docName,
                                const std::vector<uint32_t>& notThese, JobEnding* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakePrinter* p = printerOf(printer);
  if (!p || !out) return fail(kSpoolErrorInvalidHandle, "not a printer handle");
  const int64_t now = spooler_clock::nowMs();
  // Newest entry first, so when several jobs share a document name the latest one that has ended
  // answers.
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const Job& j = it->job;
    // An id of 0 means the caller knows just the name; notThese then rules out jobs it already
    // knows of.
    const bool match = jobId != 0 ? j.jobId == jobId
                                  : j.document == docName &&
                                        std::find(notThese.begin(), notThese.end(), j.jobId) == notThese.end();
    const bool left = it->removedAtMs >= 0 || (j.leavesAtMs >= 0 && now >= j.leavesAtMs);
    // A job with endState 0 is passed over, which lets a test script one whose ending cannot be
    // learned. A name given along with an id has to match as well.
    if (!match || !left || j.endState == 0 || (!docName.empty() && j.document != docName)) continue;
    *out = JobEnding();
    out->jobId = j.jobId;
    out->document = j.document;
    out->cupsState = j.endState;
    out->text = j.endText;
    out->pagesPrinted = jobStateAt(j, now).pagesPrinted;
    return ok();
  }
  return fail(kNotFound, "no such job");
}

SpoolerError FakeSpoolerPort::lastError() { return t_error; }

}  // namespace tw_test
