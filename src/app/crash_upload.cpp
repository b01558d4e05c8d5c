/*
 * Sorts the files of the crashes folder into reports to send and files to delete, then carries out
 * that plan in one pass. planPending decides from names and sizes alone, without touching the
 * disk. processPending lists the folder, deletes what the plan prunes, then posts each chosen
 * report through prepareForUpload and removes it once the server has accepted it.
 * uploadPendingInBackground runs this pass on a detached thread, so the caller never waits for the
 * network. The self-test checks planning and body preparation on made-up input.
 */
#include "app/crash_upload.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/crash_report.h"
#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "net/http_fetch.h"

namespace CrashReport {

const char kLabel[] =
    "source=node-crash-file sent-by=" TW_VERSION " (report written at the crash, uploaded at the next start)\n";
// sizeof counts the closing zero byte, hence the minus one. The version text is part of the label,
// so a version of another length stops the build here, and the room reserved in kTruncatedAt has
// to be checked again.
static_assert(sizeof(kLabel) - 1 == 96, "the provenance line is 96 bytes");

namespace {

constexpr const char* kPrefix = "tarnwick_crash_";
// A cut report takes 96 bytes of label, 32656 of text and 13 of marker, 32765 in all, which leaves
// 3 bytes below the limit.
constexpr std::size_t kTruncatedAt = kMaxReportBytes - 112;  // 32656: room for the label and the marker

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Files of this module are recognised by name only.
bool isOurs(const std::string& name, const std::string& suffix) {
  // The strict comparison demands at least one character between prefix and suffix, so the bare
  // prefix followed by .txt is not ours. Names with a slash or backslash are refused, so joining
  // one to the folder cannot lead out of it.
  const std::string prefix = kPrefix;
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         endsWith(name, suffix) && name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

}  // namespace

PendingPlan planPending(const std::vector<PendingFile>& files, bool uploadsOn) {
  std::vector<PendingFile> reports, dumps;
  // A name that matches neither suffix enters neither list, so it can be neither sent nor deleted.
  for (const PendingFile& f : files) {
    if (isOurs(f.name, ".txt")) reports.push_back(f);
    else if (isOurs(f.name, ".dmp")) dumps.push_back(f);
  }
  // Names carry the UTC time in fixed width: descending bytewise is newest first.
  const auto newestFirst = [](const PendingFile& a, const PendingFile& b) { return a.name > b.name; };
  std::sort(reports.begin(), reports.end(), newestFirst);
  std::sort(dumps.begin(), dumps.end(), newestFirst);

  PendingPlan plan;
  std::vector<std::string> prunedDumps;
  int retained = 0;
  for (const PendingFile& r : reports) {
    // An empty report is dropped without using up one of the retained places. With twelve
    // non-empty reports numbered by age, 12 to 8 are sent, 7 to 3 wait on disk, and 2 and 1 are
    // pruned.
    if (r.size == 0) {
      plan.prune.push_back(r.name);
    } else if (retained < kMaxKeptReports) {
      // A report chosen for upload also counts as retained, so the same files are pruned whether
      // uploads are on or off.
      if (uploadsOn && static_cast<int>(plan.upload.size()) < kMaxUploadsPerStart) plan.upload.push_back(r.name);
      ++retained;
    } else {
      plan.prune.push_back(r.name);
    }
  }
  // Dumps are judged by position, so an empty one among the newest three still takes a place. If
  // the newest of four is empty, it is pruned together with the fourth and two remain.
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    if (static_cast<int>(i) >= kMaxKeptDumps || dumps[i].size == 0) prunedDumps.push_back(dumps[i].name);
  }
  plan.prune.insert(plan.prune.end(), prunedDumps.begin(), prunedDumps.end());
  return plan;
}

std::string prepareForUpload(const std::string& report) {
  // The cut is measured on the raw text, before redaction changes its length.
  const bool cut = report.size() > kTruncatedAt;
  std::string body = kLabel;
  body += Logger::redactForRemote(cut ? report.substr(0, kTruncatedAt) : report);
  if (cut) body += "\n[truncated]\n";
  // Redaction may lengthen the text, so the reserved room alone does not guarantee the limit; this
  // last cut does.
  if (body.size() > kMaxReportBytes) body.resize(kMaxReportBytes);
  return body;
}

namespace detail {

void processPending(const std::string& dir, const std::string& apiUrl, bool uploadsOn) {
  namespace fs = std::filesystem;
  // The error_code forms keep a missing or unreadable folder from throwing; the pass then simply
  // ends.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;

  std::vector<PendingFile> files;
  // increment is used because the plain ++ would throw. A listing error ends the loop, and the
  // files found so far are still handled.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    // Plain files only; a link is never followed.
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    const std::uintmax_t size = it->file_size(fec);
    // A file may vanish between listing and measuring. The size returned on failure would become
    // -1 after the cast, so such a file is left out.
    if (fec) continue;
    files.push_back({it->path().filename().string(), static_cast<std::int64_t>(size)});
  }
  const PendingPlan plan = planPending(files, uploadsOn);

  // Pruning comes before the uploads, so the folder shrinks even when the network is down. A name
  // is never in both lists, so this cannot remove a report about to be sent. A file that cannot be
  // removed is considered again at the next start.
  for (const std::string& name : plan.prune) {
    std::error_code rec;
    fs::remove(fs::path(dir) / name, rec);
  }

  // Trailing slashes are removed so that the joined address has exactly one. With uploads off the
  // base is empty, but then the upload list is empty too and the address goes unused.
  std::string base = apiUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/api/crashReport";

  int uploaded = 0;
  for (const std::string& name : plan.upload) {
    const fs::path path = fs::path(dir) / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    // The buffer is larger than kTruncatedAt, so a long report is still recognised as cut. From a
    // file of 40000 bytes, 32768 are read, 32656 are kept and the marker is added.
    std::string text(kMaxReportBytes, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Closed before the removal below, since Windows normally refuses to delete a file that is
    // still open.
    in.close();
    const HttpFetch::Result r =
        HttpFetch::post(url, prepareForUpload(text), "text/plain; charset=utf-8", 4096, 15000, std::string());
    if (r.ok) {
      std::error_code rec;
      // If this removal fails, the report stays in the folder and is sent again at a later start.
      fs::remove(path, rec);
      ++uploaded;
    } else {
      Logger::log(Logger::WARN,
                  "[CrashReport] could not upload a crash report from an earlier run (HTTP " + std::to_string(r.status) +
                      "); kept for the next start",
                  __FILE__, __LINE__);
      // The first failure ends the pass, so an unreachable server costs one attempt instead of
      // five. The failed report and those after it stay on disk.
      break;
    }
  }
  if (!plan.upload.empty() || !plan.prune.empty()) {
    Logger::log(Logger::INFO,
                "[CrashReport] earlier crash reports: " + std::to_string(uploaded) + " uploaded, " +
                    std::to_string(plan.prune.size()) +
                    " pruned by retention (minidumps stay local in the crashes folder)",
                __FILE__, __LINE__);
  }
}

}  // namespace detail

void uploadPendingInBackground(const std::string& apiUrl) {
  const std::string dir = crashDir();
  if (dir.empty()) return;
  try {
    const bool uploadsOn = !apiUrl.empty();
    // The inputs are captured by copy, because the thread outlives this call and the caller's
    // string.
    tw::thread worker(
        [dir, apiUrl, uploadsOn] {
          // An exception leaving a thread's function would normally end the whole program, so none
          // may get past this point.
          try {
            detail::processPending(dir, apiUrl, uploadsOn);
          } catch (...) {
            // One pass per start; the next start tries again.
          }
        });
    // Nobody waits for the thread, so program exit can cut a pass short. Unsent reports survive
    // that, as each is deleted only after an accepted reply.
    worker.detach();
  } catch (...) {
    // No thread: nothing is uploaded or pruned at this start.
  }
}

// ---- self-test ----

namespace {

int g_failures = 0;

void check(bool ok, const char* sentence) {
  if (ok) {
    Logger::log(Logger::INFO, std::string("[CrashReportSelfTest] PASS ") + sentence, __FILE__, __LINE__);
  } else {
    Logger::log(Logger::ERROR, std::string("[CrashReportSelfTest] FAILED: ") + sentence, __FILE__, __LINE__);
    ++g_failures;
  }
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The day is padded to two digits to keep the names in date order; without the zero, day 9 would
// sort above day 12.
std::string reportName(int day) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "tarnwick_crash_202603%02d-101500_4242.txt", day);
  return buf;
}

}  // namespace

int runCrashReportSelfTest() {
  g_failures = 0;

  {
    // Each name breaks one condition: the first two and the last lack the prefix, the third has an
    // unknown suffix.
    const std::vector<PendingFile> foreign = {{"tarnwick_app.log", 5000},
                                              {"notes.txt", 300},
                                              {"tarnwick_crash_20260301-101500_4242.pdf", 900},
                                              {"crash_20260301-101500_4242.txt", 900}};
    const PendingPlan p = planPending(foreign, true);
    check(p.upload.empty() && p.prune.empty(), "files that are not tarnwick_crash_*.txt/.dmp are neither sent nor deleted");
  }
  {
    std::vector<PendingFile> twelve;
    for (int day = 1; day <= 12; ++day) twelve.push_back({reportName(day), 900});
    const PendingPlan p = planPending(twelve, true);
    check(p.upload.size() == static_cast<std::size_t>(kMaxUploadsPerStart), "at most kMaxUploadsPerStart reports go per start");
    check(p.upload.size() == 5 && p.upload[0] == reportName(12) && p.upload[4] == reportName(8),
          "the newest reports go first");
    check(p.prune.size() == 2 && p.prune[0] == reportName(2) && p.prune[1] == reportName(1),
          "reports beyond kMaxKeptReports are pruned, oldest first");
    bool disjoint = true;
    for (const std::string& n : p.upload) disjoint = disjoint && !has(p.prune, n);
    check(disjoint, "a report planned for upload is never deleted before the server accepts it");
  }
  {
    // The empty report is the older one here, yet it is deleted for its size, as both fit within
    // the retention limit.
    const PendingPlan p = planPending({{reportName(3), 0}, {reportName(4), 500}}, true);
    check(p.upload == std::vector<std::string>{reportName(4)} && p.prune == std::vector<std::string>{reportName(3)},
          "an empty report is deleted and a real one beside it is sent");
  }
  {
    std::vector<PendingFile> dumps;
    for (int day = 1; day <= 5; ++day) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "tarnwick_crash_202603%02d-101500_4242.dmp", day);
      dumps.push_back({buf, 200000});
    }
    const PendingPlan p = planPending(dumps, true);
    check(p.upload.empty(), "a minidump is never uploaded (it holds stack memory)");
    check(p.prune.size() == 2 && p.prune[0] == "tarnwick_crash_20260302-101500_4242.dmp" &&
              p.prune[1] == "tarnwick_crash_20260301-101500_4242.dmp",
          "minidumps beyond kMaxKeptDumps are pruned, oldest first");
  }
  {
    // Ten of the eleven fit the limit, so exactly the oldest goes although nothing was sent.
    std::vector<PendingFile> eleven;
    for (int day = 1; day <= 11; ++day) eleven.push_back({reportName(day), 900});
    const PendingPlan p = planPending(eleven, false);
    check(p.upload.empty() && p.prune == std::vector<std::string>{reportName(1)},
          "with uploads off nothing is sent and retention still caps the folder");
  }
  {
    const std::string frame0 = "   [00] 0x13F529275 in tarnwick_node.exe (+0x9275)";
    const std::string frame1 = "   [01] 0x13F52A1C0 in tarnwick_node.exe (+0xA1C0)";
    // The sample mixes a quoted document name and a user's path, which must disappear, with module
    // offsets and stack frames, which must stay byte for byte or the trace is useless.
    const std::string report =
        "tarnwick_node crash report\nversion: " TW_VERSION
        "\nexception: std::runtime_error: cannot open \"Wedding Invitation Final.pdf\" in "
        "C:\\Users\\margaret.holloway\\AppData\\Local\\Temp\\tarnwick_render_1.pdf\n"
        "faulting module: tarnwick_node.exe (+0x9275)\n" +
        frame0 + "\n" + frame1 + "\n";
    const std::string body = prepareForUpload(report);
    check(body.find("Wedding Invitation") == std::string::npos && body.find("margaret.holloway") == std::string::npos,
          "an upload is redacted again: no quoted name, no path");
    check(body.find(frame0 + "\n") != std::string::npos && body.find(frame1 + "\n") != std::string::npos,
          "stack frames survive redaction in the form the stack resolver reads");
  }
  {
    // 204800 bytes are far above the limit, so this takes the branch that cuts the text and adds
    // the marker.
    const std::string body = prepareForUpload(std::string(204800, 'a'));
    check(body.size() <= kMaxReportBytes, "an upload never exceeds kMaxReportBytes");
  }

  if (g_failures == 0) {
    Logger::log(Logger::INFO, "[CrashReportSelfTest] crash report selection and upload rules hold", __FILE__, __LINE__);
  } else {
    Logger::log(Logger::ERROR, "[CrashReportSelfTest] " + std::to_string(g_failures) + " rule(s) FAILED", __FILE__,
                __LINE__);
  }
  return g_failures;
}

}  // namespace CrashReport
