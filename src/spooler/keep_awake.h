#pragma once
// Two small services on the jobs in a printer's queue: the keep-awake pulse (a
// raw job that prints nothing, sent to the physical default printer so that it
// does not fall into power-save between customers) and the sweep of our own
// jobs that the queue holds in error with no tracker following them.
#include <QString>
#include <cstdint>
#include <functional>

// Returns at once; the pulse runs on its own thread. giveUp (when set) is
// called on that thread when the printer kept the pulse in its queue.
void sendKeepAwakePulse(const std::function<void()>& giveUp);

// Cancels the unfinished pulses in the printer's queue (the first 128 jobs)
// but those a pulse still waits to check; how many were cancelled, 0 when the
// printer cannot be opened.
int purgeKeepAwakeJobs(const QString& printer);

// Deletes our own unfinished jobs that the queue holds in error and that no
// tracker follows (the first 64 jobs); how many were deleted.
int cancelOurErroredSpoolerJobs(const QString& printer);

// How long a pulse waits before it checks that the printer took it (20 s;
// tests shorten it), and a fresh confirmation line (tests only).
void setKeepAwakeCheckDelayMs(int64_t ms);
void resetKeepAwakeAnnouncementForTest();
