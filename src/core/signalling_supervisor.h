#pragma once
// Descriptions of a thread for the post-mortems of the signalling
// supervisor. Nothing here stops, signals or otherwise touches the thread it
// describes: a signal would break the call it is blocked in.
#include <QString>

// One line about a thread of this process, read from the system. On Linux no
// handle exists: handle is ignored and the thread is looked up by its id.
QString describeThreadStall(void* handle, unsigned long threadId);

// The same line from what was read: whether the id is listed among the
// process's threads and its state letter (0 when unreadable).
QString describeThreadState(unsigned long threadId, bool listed, char state);

// Threads of this process; -1 when they cannot be counted.
int processThreadCount();
