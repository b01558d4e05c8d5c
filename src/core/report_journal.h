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

// Whether a batch may carry the line: one whole JSON object. Anything else
// (a line cut short by a crash) would make every batch unreadable.
bool journalLineIsWhole(const std::string& line);
// The journal's lines, trimmed, blank ones skipped; false when the file
// cannot be opened (a missing file too).
bool readJournalLines(const QString& path, std::vector<std::string>* lines);
// The journal's first lines, read in pieces up to its maxWhole-th whole line
// (or about 1 MiB), trimmed, blank ones skipped: what a flush needs, however
// long the journal is. false when the file cannot be opened.
struct JournalHead {
  std::vector<std::string> whole;    // lines a batch may carry, in order
  std::vector<std::string> damaged;  // lines it may not
  bool empty() const { return whole.empty() && damaged.empty(); }
};
bool readJournalHead(const QString& path, std::size_t maxWhole, JournalHead* head);
// The journal's lines, counted as they are read (nothing is kept).
std::size_t countJournalLines(const QString& path);
// Streams the journal through a synced temporary file, without one equal line
// for each entry of drop (the first one met) and without blank lines; *left
// counts the lines kept. -1 when the journal cannot be opened, 0 when the
// rewrite failed (the journal is as it was), 1 when it is replaced.
int rewriteJournalWithout(const QString& path, const std::vector<std::string>& drop, std::size_t* left);
// Replaces the journal with the lines through a synced temporary file and a
// rename, so a crash leaves the old or the new journal, never a cut one.
bool rewriteJournal(const QString& path, const std::vector<std::string>& lines);
// Keeps lines a batch cannot carry in path + ".damaged" (appended, synced).
bool setAsideDamagedLines(const QString& path, const std::vector<std::string>& lines);
