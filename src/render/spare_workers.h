#pragma once
// Render workers started before any document arrives: a worker's start (the
// confinement, the libraries, the first page's set-up) is most of the time a
// one-page document waits for. A spare has seen no document, so it is as fresh
// as one started for the document; the next document made takes it over and
// it serves that one only. Only a few are kept, refilled a while after one is
// taken, and all of them are shut down when none was taken for long (the next
// document then starts its own and arms the refill again).
#include <memory>
#include <string>

namespace RenderWorker {
class WaitingWorker;
}

namespace spare_workers {

// The most spares that may ever be asked for.
inline constexpr int kMaxSpares = 2;
// How long after a take the missing spares are started: not while the
// document that took one is being counted and printed.
inline constexpr long long kRefillDelayMs = 2000;
// How long after keep the first ones are: not while the program starts.
inline constexpr long long kFirstFillDelayMs = 5000;
// Spares unused for this long are shut down.
inline constexpr long long kIdleLimitMs = 15 * 60 * 1000;

// Keeps up to count spares (at most kMaxSpares) from now on; 0, the default,
// keeps none and shuts down those kept.
void keep(int count);

// A spare for the worker program at path, still running, or null. Every
// document's start asks, so a start without a spare arms the refill too. A
// spare for another program is shut down.
std::unique_ptr<RenderWorker::WaitingWorker> take(const std::string& program);

// Spares running now.
int waiting();

// Tests: the refill delays (after keep too) and the idle limit (negative:
// the defaults).
void setTimesForTest(long long refillDelayMs, long long idleLimitMs);

}  // namespace spare_workers
