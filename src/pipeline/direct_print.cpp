#include "pipeline/direct_print.h"

#include <QByteArray>
#include <QSettings>
#include <QVariant>

#include <atomic>
#include <memory>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"

thread_local bool t_directSubmitThread = false;

namespace {

QString normalised(const QString& name) { return name.trimmed().toLower(); }

constexpr uint32_t kSpoolingBits = 0x203;  // queued, direct, complete first

std::atomic<int> g_liveStates{0};

}  // namespace

// ---------------------------------------------------------------- the gate

void DirectSpoolGate::beginDirect(const QString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  openCounts_[normalised(name)] += 1;
}

void DirectSpoolGate::endDirect(const QString& name, bool restored) {
  const QString key = normalised(name);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = openCounts_.find(key);
    if (it != openCounts_.end() && --it->second <= 0) openCounts_.erase(it);
    if (!restored) directOff_.insert(key);
  }
  ended_.notify_all();
}

bool DirectSpoolGate::isOpen(const QString& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openCounts_.count(normalised(name)) > 0;
}

void DirectSpoolGate::disableDirect(const QString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  directOff_.insert(normalised(name));
}

bool DirectSpoolGate::directDisabled(const QString& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return directOff_.count(normalised(name)) > 0;
}

bool DirectSpoolGate::holdUntilSpooling(const QString& name, const std::function<bool()>& spoolingCheck,
                                        int64_t limitMs) {
  // The direct print's own pages must never wait for the direct print.
  if (t_directSubmitThread) return true;
  const QString key = normalised(name);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (openCounts_.count(key)) {
      TW_LOG(INFO, "[DirectPrint] a direct job or its restore is open on this printer; holding this print until the "
                   "printer spools again");
      // The limit runs from the start of the wait; wake-ups do not restart it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
      const bool gone = ended_.wait_until(lock, until, [&] { return openCounts_.count(key) == 0; });
      if (!gone) {
        TW_LOG(ERROR, "[DirectPrint] the printer did not return to spooling in time; this print is refused rather than "
                      "sent into DIRECT");
        return false;
      }
    }
  }
  // The check talks to the spooler: never under the gate's lock.
  if (spoolingCheck && !spoolingCheck()) {
    disableDirect(key);
    TW_LOG(ERROR, "[DirectPrint] the printer is still in DIRECT and it cannot be undone; this print is refused and "
                  "direct printing is off for it until restart");
    return false;
  }
  return true;
}

DirectSpoolGate& directSpoolGate() {
  static DirectSpoolGate gate;
  return gate;
}

// ---------------------------------------------------------------- saved spooling

QString originalKey(const QString& name) {
  return QStringLiteral("directPrintOriginal/") + QString::fromLatin1(normalised(name).toUtf8().toHex());
}

bool loadOriginalSpooling(QSettings& settings, const QString& name, SpoolingOriginal& out) {
  const QString prefix = originalKey(name);
  if (!settings.contains(prefix + QStringLiteral("/attributes"))) return false;
  const qulonglong stored = settings.value(prefix + QStringLiteral("/attributes")).toULongLong();
  out.attributes = static_cast<uint32_t>(stored & 0xffffffffULL);
  out.datatype = settings.value(prefix + QStringLiteral("/datatype")).toString();
  return true;
}

SpoolingOriginal rememberOriginalSpoolingOnce(QSettings& settings, const QString& name,
                                              const SpoolingOriginal& original) {
  SpoolingOriginal saved;
  if (loadOriginalSpooling(settings, name, saved)) return saved;
  const QString prefix = originalKey(name);
  settings.setValue(prefix + QStringLiteral("/attributes"), QVariant::fromValue<qulonglong>(original.attributes));
  settings.setValue(prefix + QStringLiteral("/datatype"), original.datatype);
  settings.sync();
  return original;
}

void forgetOriginalSpooling(QSettings& settings, const QString& name) {
  settings.remove(originalKey(name));
  settings.sync();
}

uint32_t restoredSpoolingAttributes(uint32_t current, uint32_t original) {
  return (current & ~kSpoolingBits) | (original & kSpoolingBits);
}

// ---------------------------------------------------------------- the engine

namespace direct_print {

State::State() : lastProgress(std::chrono::steady_clock::now()) { g_liveStates.fetch_add(1); }
State::~State() { g_liveStates.fetch_sub(1); }

int liveStates() { return g_liveStates.load(); }

}  // namespace direct_print

bool isDirectSubmitThread() { return t_directSubmitThread; }

DirectPrintResult runDirectPrint(const DirectPrintOps& ops) {
  using direct_print::State;
  DirectPrintResult result;
  result.pagesHandedOver = 0;
  result.jobDeleted = false;
  DirectSpoolGate* gate = ops.gate;
  const QString printer = ops.printerName;
  if (gate) gate->beginDirect(printer);

  // Only the first call counts, whichever thread makes it: the restore may
  // report from its own thread, possibly twice.
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::function<void(bool)> done = [once, gate, printer](bool restored) {
    if (once->exchange(true)) return;
    if (gate) gate->endDirect(printer, restored);
  };
  auto restore = [&] {
    if (ops.restoreSpooling) {
      ops.restoreSpooling(done);
    } else {
      done(true);
    }
  };

  if (!ops.enableDirect || !ops.enableDirect()) {
    result.status = DirectPrintStatus::DirectNotSet;
    restore();
    return result;
  }

  auto state = std::make_shared<State>();
  {
    auto submit = ops.submit;
    auto onPage = ops.onPage;
    tw::thread submitter([state, submit, onPage] {
      t_directSubmitThread = true;
      std::function<void(int, int)> progress = [state, onPage](int page, int total) {
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->abandoned) return;
          if (page > state->pages) state->pages = page;
          state->lastProgress = std::chrono::steady_clock::now();
        }
        state->changed.notify_all();
        if (onPage) onPage(page, total);
      };
      const bool ok = submit ? submit(progress) : false;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
        state->ok = ok;
      }
      state->changed.notify_all();
    });
    submitter.detach();  // a thread that could not start ends the print at its deadline
  }

  const auto deadline = std::chrono::milliseconds(ops.deadlineMs > 0 ? ops.deadlineMs : 0);
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    if (state->finished) break;
    const auto until = state->lastProgress + deadline;
    if (std::chrono::steady_clock::now() >= until) break;
    state->changed.wait_until(lock, until);
  }
  result.pagesHandedOver = state->pages;
  if (state->finished) {
    result.status = state->ok ? DirectPrintStatus::Printed : DirectPrintStatus::SubmitFailed;
    lock.unlock();
  } else {
    state->abandoned = true;
    lock.unlock();
    if (ops.cancelJob) result.jobDeleted = ops.cancelJob();
    result.status = DirectPrintStatus::DeadlinePassed;
  }
  restore();
  return result;
}

PrintSubmitPath choosePrintSubmitPath(bool directSettingOn, bool printerReady, bool nothingQueued,
                                      bool oneSpoolDocument) {
  return directSettingOn && printerReady && nothingQueued && oneSpoolDocument ? PrintSubmitPath::Direct
                                                                              : PrintSubmitPath::Spooled;
}

std::pair<PrintOutcome, int> directFailureVerdict(const DirectPrintResult& result) {
  int pagesOut = -1;
  switch (result.status) {
    case DirectPrintStatus::SubmitFailed:
      pagesOut = result.pagesHandedOver == 0 ? 0 : -1;
      break;
    case DirectPrintStatus::DirectNotSet:
      pagesOut = 0;
      break;
    case DirectPrintStatus::DeadlinePassed:
      pagesOut = result.pagesHandedOver == 0 && result.jobDeleted ? 0 : -1;
      break;
    default:
      pagesOut = -1;
      break;
  }
  return {PrintOutcome::printer_unavailable, pagesOut};
}
