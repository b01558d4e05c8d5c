#pragma once
// The job-report journal "pending_jobs.jsonl": the report line and bodies,
// the removal of sent lines, and the file's reads and crash-safe rewrite.
#include <QString>
#include <string>
#include <vector>

#include "core/printer_node_app.h"

// The report body without its "shopcode" member: {"jobId":…, …}.
std::string jobReportLine(const PrinterNodeApp::JobReport& report, const std::string& transport);
// The single-report body: the "shopcode" member, then the line's members.
std::string jobReportBody(const std::string& shopcode, const std::string& line);
// {"shopcode":…,"jobs":[<line>,<line>]}, the lines verbatim.
std::string journalBatchBody(const std::string& shopcode, const std::vector<std::string>& lines);
// Each sent line removes the first equal line not yet removed; the rest keep
// their order.
void removeSentLines(std::vector<std::string>& lines, const std::vector<std::string>& sent);

// The job event's "pagesOut": -1 when unknown.
int reportedPagesOut(const PrinterNodeApp::JobReport& report);
// The failed job event's outcome word.
std::string failedOutcomeWord(const PrinterNodeApp::JobReport& report);

// The longest line a batch carries: the lines the node writes are under
// 1 KiB; a longer one is damage, and is never read whole.
constexpr std::size_t kJournalLineMax = 4096;

// Whether a batch may carry the line as it stands: one JSON object, read by
// the strict reader as an element of the batch's array (so nothing before its
// brace, not even a byte-order mark), of at most kJournalLineMax bytes.
// Anything else would make every batch unreadable.
bool journalLineIsWhole(const std::string& line);

// The journal's unsent lines begin at its head: the lines before it were sent
// (or set aside) and go at the next compaction. path + ".head" keeps the
// head's byte offset durably, with the identity of the journal file it was
// written for; a journal without one (or with one of another file) starts at
// its first byte.
QString journalHeadPath(const QString& path);
qint64 journalHeadOffset(const QString& path);
// Moves the head to byte `to`, durably. Once the part before the head is half
// the file or more, the unsent rest is copied to a new journal (synced, then
// renamed over it) and the head goes back to its start: draining a journal
// costs in proportion to its size. False when nothing changed.
bool advanceJournalHead(const QString& path, qint64 to);

// The journal's unsent lines, trimmed, blank ones skipped; false when the
// file cannot be opened (a missing file too).
bool readJournalLines(const QString& path, std::vector<std::string>* lines);
// The run of lines at the journal's head, read in pieces and never a line
// longer than kJournalLineMax whole: either up to maxWhole lines a batch may
// carry (stopping before the first it may not), or the lines it may not
// (stopping before the first it may; at most about 1 MiB of them). Blank lines
// are passed over. false when the file cannot be opened.
struct JournalHead {
  std::vector<std::string> whole;  // lines a batch may carry, in order
  std::size_t damaged = 0;         // or the number of lines it may not
  qint64 from = 0, to = 0;         // the bytes of the run in the file
  bool empty() const { return whole.empty() && damaged == 0; }
};
bool readJournalHead(const QString& path, std::size_t maxWhole, JournalHead* head);
// The journal's unsent lines, counted as they are read (nothing is kept).
std::size_t countJournalLines(const QString& path);
// Replaces the journal with the lines through a synced temporary file and a
// rename, so a crash leaves the old or the new journal, never a cut one.
bool rewriteJournal(const QString& path, const std::vector<std::string>& lines);
// Copies the head's run of damaged lines, as they stand, to path + ".damaged"
// (appended in pieces, synced; cut back when it fails).
bool setAsideJournalRun(const QString& path, const JournalHead& head);
