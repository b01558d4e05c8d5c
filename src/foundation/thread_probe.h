#pragma once
// "--thread-probe": a field diagnostic for machines on which newly started
// threads sometimes do not begin running. Compares the two ways the program
// starts threads while other threads load and unload libraries, and writes
// "thread_probe.txt" beside the log. Runs before any log or Qt object exists.
#include <string>

void twRunThreadCreationProbe();

namespace thread_probe {
// The report file: <application data>/tarnwick/thread_probe.txt (the folder
// is not created; without it the report is dropped and the probe still runs).
std::string reportPath();
// Writes one report line (CR LF, flushed); nothing when the report is closed.
void say(const char* text);
// Formats a line of at most 511 characters and writes it with say.
void sayf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Body of a churn thread: loads and frees a few system libraries until told
// to stop.
void loaderStress();
}  // namespace thread_probe
