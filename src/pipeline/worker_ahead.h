#pragma once
// A render worker started ahead of need: when a document arrives for
// printing, its print worker is started beside the intake's page count, so
// that the worker has loaded the document by the time the print step asks
// for it. Each worker is still for one document and one print call: taking
// one hands it over for good, and a worker is only ever given for the same
// job and the same bytes it was started with. Unused ones are shut down after
// a while; only a few are kept at once, whoever sends documents.
#include <QByteArray>
#include <QString>

#include <memory>

namespace RenderWorker {
class SandboxedDocument;
}

namespace worker_ahead {

// The most workers kept waiting at once; an offer beyond it starts none.
inline constexpr int kMaxWaiting = 2;
// How long a worker waits to be taken before it is shut down.
inline constexpr long long kWaitLimitMs = 30000;

// Starts a worker for the job's document and keeps it, unless kMaxWaiting
// are already kept, the job already has one, or the worker does not start.
// True when one was kept.
bool offer(const QString& token, const QByteArray& document);

// The worker kept for the job, when it was started for exactly these bytes
// and is still running; null otherwise (a kept worker for other bytes is shut
// down). Waits for the job's worker while it is still starting. The caller
// owns it from then on.
std::unique_ptr<RenderWorker::SandboxedDocument> take(const QString& token, const QByteArray& document);

// Shuts down the job's kept worker, if any (the job ended without printing).
void drop(const QString& token);

// Workers kept right now.
int waiting();

// Tests: the wait before an unused worker is shut down (negative: the
// default), and every kept worker shut down at once.
void setWaitLimitForTest(long long ms);
void dropAllForTest();

}  // namespace worker_ahead
