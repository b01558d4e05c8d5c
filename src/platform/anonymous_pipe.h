#pragma once
// Anonymous pipes between the node and its render worker (what CreatePipe,
// ReadFile, WriteFile and PeekNamedPipe give the Windows build): plain file
// descriptors, writes that never raise SIGPIPE, and reads bounded in time.
#include <cstddef>

namespace platform {

// A pipe whose two ends are closed on exec (a child is given the ends it
// needs explicitly). False on failure, with errno set.
bool makePipe(int* readEnd, int* writeEnd);

// Raises the pipe's buffer toward bytes, within what an unprivileged process
// may ask for (/proc/sys/fs/pipe-max-size). Returns the size afterwards, or
// -1 when it cannot be read or changed.
long growPipe(int fd, std::size_t bytes);

// Writes all of data, retrying after interruptions and short writes. False
// when a write fails or writes nothing; a reader that has gone gives EPIPE,
// never the signal.
bool writeFully(int fd, const void* data, std::size_t length);

// Waits at most waitMs (negative: without limit) until the pipe holds data or
// has been closed, then reads what is there, up to length bytes. Returns the
// bytes read, 0 at the end of the pipe, kReadFailed on an error and
// kReadTimedOut when the wait expired. Interruptions do not restart the wait.
constexpr long kReadFailed = -1;
constexpr long kReadTimedOut = -2;
long readSome(int fd, void* data, std::size_t length, int waitMs);

// Closes fd when it is open (>= 0) and sets it to -1.
void closeFd(int* fd);

// A process whose peer closes a pipe gets a failed write instead of being
// ended by SIGPIPE.
void ignoreBrokenPipes();

}  // namespace platform
