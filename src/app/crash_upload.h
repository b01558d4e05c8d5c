#pragma once
// Crash reports of earlier runs: sent to the service at the next start, and
// the crashes folder kept small. Minidumps never leave the machine.
#include <cstdint>
#include <string>
#include <vector>

namespace CrashReport {

constexpr int kMaxUploadsPerStart = 5;
constexpr int kMaxKeptReports = 10;
constexpr int kMaxKeptDumps = 3;
constexpr std::size_t kMaxReportBytes = 32768;
// The provenance line in front of every upload (96 bytes).
extern const char kLabel[];

struct PendingFile {
  std::string name;  // UTF-8, without folder
  std::int64_t size = 0;
};

struct PendingPlan {
  std::vector<std::string> upload;  // reports to send, newest first
  std::vector<std::string> prune;   // files to delete
};

// Uploads the reports of earlier runs on a detached thread; returns at once.
// An empty URL sends nothing (retention still runs).
void uploadPendingInBackground(const std::string& apiUrl);

// Which files to send and which to delete (pure).
PendingPlan planPending(const std::vector<PendingFile>& files, bool uploadsOn);

// The body sent for one report: the label, the redacted report (cut), a
// truncation marker when cut; never more than kMaxReportBytes.
std::string prepareForUpload(const std::string& report);

// Returns the number of failed rules; one line per rule and a summary.
int runCrashReportSelfTest();

namespace detail {
// One pass over a crashes folder (the body of the background task).
void processPending(const std::string& dir, const std::string& apiUrl, bool uploadsOn);
}  // namespace detail

}  // namespace CrashReport
