// Finished jobs' reports: once per run a job event through the outbox and a
// line in the job-report journal, which is sent to the service in batches and
// kept across restarts and sign-outs until the service has accepted it.
#include "core/report_journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSettings>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/json_text.h"
#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "jobs/order_number.h"
#include "net/http_fetch.h"
#include "platform/file_sync.h"
#include "refunds/auto_refund.h"

namespace {

constexpr std::size_t kReportedMax = 512;
constexpr std::size_t kBatchLines = 20;
constexpr std::uint64_t kBatchReplyMax = 65536;
constexpr int kBatchTimeoutMs = 15000;
constexpr std::uint64_t kSingleReplyMax = 4096;
// A flush reads the journal's head at most this far, and rewrites it in
// pieces of this size: a long journal costs no more memory than a short one.
constexpr qint64 kHeadBytesMax = 1024 * 1024;
constexpr int kRewritePiece = 64 * 1024;
constexpr int kSingleTimeoutMs = 8000;
// Runs of damaged lines one flush sets aside before it sends its batch.
constexpr int kDamagedRunsPerFlush = 64;

bool writeAll(QFileDevice& f, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const QByteArray bytes = QByteArray::fromStdString(line) + '\n';
    if (f.write(bytes) != bytes.size()) return false;
  }
  return f.flush() && platform::syncFd(f.handle());
}

}  // namespace

QString jobJournalPath(const QString& folder) {
  if (!folder.isEmpty()) return folder + QStringLiteral("/pending_jobs.jsonl");
  const QString settingsFile = QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).fileName();
  return QFileInfo(settingsFile).absolutePath() + QStringLiteral("/pending_jobs.jsonl");
}

std::string jobReportLine(const PrinterNodeApp::JobReport& report, const std::string& transport) {
  std::string line = "{\"jobId\":\"" + jsonString(report.token, 64) + "\"";
  line += ",\"pages\":" + std::to_string(std::max(report.pages, 0));
  line += ",\"copies\":" + std::to_string(std::max(report.copies, 1));
  line += std::string(",\"colorMode\":\"") + (report.color ? "color" : "bw") + "\"";
  line += std::string(",\"duplex\":") + (report.duplex ? "true" : "false");
  line += std::string(",\"status\":\"") + (report.refunded ? "refunded" : report.failed ? "failed" : "completed") +
          "\"";
  if ((report.failed || report.refunded) && !report.reason.empty())
    line += ",\"reason\":\"" + jsonString(report.reason, 40) + "\"";
  if (!transport.empty()) line += ",\"transport\":\"" + transport + "\"";
  if (report.durationMs > 0) line += ",\"durationMs\":" + std::to_string(report.durationMs);
  return line + "}";
}

std::string jobReportBody(const std::string& shopcode, const std::string& line) {
  return "{\"shopcode\":\"" + jsonString(shopcode, 64) + "\"," + line.substr(1);
}

std::string journalBatchBody(const std::string& shopcode, const std::vector<std::string>& lines) {
  std::string body = "{\"shopcode\":\"" + jsonString(shopcode, 64) + "\",\"jobs\":[";
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "," : "") + lines[i];
  return body + "]}";
}

void removeSentLines(std::vector<std::string>& lines, const std::vector<std::string>& sent) {
  std::vector<std::string> unused = sent;
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (std::string& line : lines) {
    auto it = std::find(unused.begin(), unused.end(), line);
    if (it != unused.end())
      unused.erase(it);
    else
      kept.push_back(std::move(line));
  }
  lines.swap(kept);
}

int reportedPagesOut(const PrinterNodeApp::JobReport& report) {
  if (report.pagesOut == -2) return report.failed ? -1 : std::max(report.pages, 0) * std::max(report.copies, 1);
  return report.pagesOut >= 0 ? report.pagesOut : -1;
}

std::string failedOutcomeWord(const PrinterNodeApp::JobReport& report) {
  if (!report.outcome.empty()) return report.outcome;
  if (report.reason == "paper_jam") return "jammed";
  for (int i = 0; i <= static_cast<int>(PrintOutcome::lost_after_payment); ++i)
    if (report.reason == printOutcomeName(static_cast<PrintOutcome>(i))) return report.reason;
  return "unknown";
}

bool journalLineIsWhole(const std::string& line) {
  if (line.empty() || line.size() > kJournalLineMax || line.front() != '{') return false;
  // Read as the batch carries it: an element of an array. The strict reader
  // refuses a key named twice, too.
  QJsonParseError error{};
  const QJsonDocument doc = json_reader::parse('[' + QByteArray::fromStdString(line) + ']', &error);
  return error.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1 &&
         doc.array().first().isObject();
}

QString journalHeadPath(const QString& path) { return path + QStringLiteral(".head"); }

namespace {

std::string nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Parses "<offset> <inode>\n"; false for anything else.
bool parseHeadMarker(const QByteArray& bytes, qint64* offset, unsigned long long* inode) {
  if (!bytes.endsWith('\n')) return false;
  const QList<QByteArray> parts = bytes.chopped(1).split(' ');
  if (parts.size() != 2) return false;
  for (const QByteArray& p : parts)
    if (p.isEmpty() || p.size() > 20 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  bool ok1 = false, ok2 = false;
  *offset = parts[0].toLongLong(&ok1);
  *inode = parts[1].toULongLong(&ok2);
  return ok1 && ok2;
}

void removeHeadMarker(const QString& path) {
  const QString marker = journalHeadPath(path);
  if (QFile::exists(marker) && QFile::remove(marker)) platform::syncParentDir(nativePath(marker));
}

bool writeHeadMarker(const QString& path, qint64 offset, unsigned long long inode) {
  QSaveFile f(journalHeadPath(path));
  const QByteArray bytes = QByteArray::number(offset) + ' ' + QByteArray::number(inode) + '\n';
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush() || !platform::syncFd(f.handle())) {
    f.cancelWriting();
    return false;
  }
  if (!f.commit()) return false;
  platform::syncParentDir(nativePath(journalHeadPath(path)));
  return true;
}

// Copies the journal from byte `from` to its end into a new journal (synced,
// renamed over it), then drops the head marker: the new file starts unsent.
bool compactJournal(const QString& path, qint64 from) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly) || !in.seek(from)) return false;
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  bool ok = true;
  while (ok && !in.atEnd()) {
    const QByteArray piece = in.read(kRewritePiece);
    if (piece.isEmpty()) {
      ok = false;
      break;
    }
    ok = out.write(piece) == piece.size();
  }
  if (!ok || !out.flush() || !platform::syncFd(out.handle())) {
    out.cancelWriting();
    return false;
  }
  if (!out.commit()) return false;
  platform::syncParentDir(nativePath(path));
  // A marker left by a cut here names the old file's inode, which the new
  // file cannot have (both existed at once): it is not taken.
  removeHeadMarker(path);
  return true;
}

// Appends [from, to) of the open journal to the file at target, in pieces,
// then a line break when the copy does not end with one; synced, and cut back
// to its old length when a step fails.
bool appendRange(QFile& in, qint64 from, qint64 to, const std::string& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const off_t before = ::lseek(fd, 0, SEEK_END);
  bool ok = before >= 0 && in.seek(from);
  char last = '\n';
  for (qint64 at = from; ok && at < to;) {
    const QByteArray piece = in.read(std::min<qint64>(kRewritePiece, to - at));
    if (piece.isEmpty()) {
      ok = false;
      break;
    }
    for (qint64 done = 0; ok && done < piece.size();) {
      const ssize_t n = ::write(fd, piece.constData() + done, static_cast<std::size_t>(piece.size() - done));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += n;
    }
    last = piece.back();
    at += piece.size();
  }
  if (ok && last != '\n') ok = ::write(fd, "\n", 1) == 1;
  if (ok) ok = platform::syncFd(fd);
  if (!ok && before >= 0) {
    if (::ftruncate(fd, before) == 0) platform::syncFd(fd);
  }
  ::close(fd);
  if (ok && before == 0) platform::syncParentDir(target);
  return ok;
}

}  // namespace

qint64 journalHeadOffset(const QString& path) {
  QFile marker(journalHeadPath(path));
  if (!marker.exists()) return 0;
  if (!marker.open(QIODevice::ReadOnly)) return 0;  // tried again at the next read
  const QByteArray bytes = marker.read(64);
  marker.close();
  qint64 offset = 0;
  unsigned long long inode = 0;
  const platform::FileStamp journal = platform::fileStamp(nativePath(path));
  if (!parseHeadMarker(bytes, &offset, &inode)) {
    Logger::log(Logger::ERROR,
                "[Ledger] the head marker of the job journal (" + journalHeadPath(path).toStdString() +
                    ") could not be read; it was removed and the journal is sent from its first line (the service "
                    "ignores a report it already has)",
                __FILE__, __LINE__);
    removeHeadMarker(path);
    return 0;
  }
  // A marker of an earlier journal file (a compaction cut short, a journal
  // replaced) says nothing of this one.
  if (!journal.exists || journal.inode != inode || offset < 0 || offset > journal.size) {
    removeHeadMarker(path);
    return 0;
  }
  return offset;
}

namespace {

// The non-blank lines that start in [from, to) of the open journal.
std::size_t linesBetween(QFile& f, qint64 from, qint64 to);

}  // namespace

std::size_t PrinterNodeApp::JournalTally::unsent(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return lines = 0;
  const platform::FileStamp now = platform::fileStamp(nativePath(path));
  const qint64 h = journalHeadOffset(path);
  if (now.inode != inode || h < head || now.size < scanned) {
    // Another file (a compaction): counted afresh from its head.
    inode = now.inode;
    head = h;
    scanned = now.size;
    return lines = linesBetween(f, h, now.size);
  }
  const std::size_t sent = linesBetween(f, head, h);
  lines = lines - std::min(lines, sent) + linesBetween(f, scanned, now.size);
  head = h;
  scanned = now.size;
  return lines;
}

bool advanceJournalHead(const QString& path, qint64 to) {
  const platform::FileStamp journal = platform::fileStamp(nativePath(path));
  if (!journal.exists || to <= 0) return false;
  to = std::min<qint64>(to, journal.size);
  // Half or more of the file sent: the rest moves to a new file. Each byte is
  // copied at most once for every byte sent before it, so a drain costs in
  // proportion to the journal.
  if (to * 2 >= journal.size) return compactJournal(path, to);
  return writeHeadMarker(path, to, journal.inode);
}

bool readJournalLines(const QString& path, std::vector<std::string>* lines) {
  lines->clear();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  if (!f.seek(journalHeadOffset(path))) return false;
  while (!f.atEnd()) {
    const QByteArray line = f.readLine().trimmed();
    if (!line.isEmpty()) lines->push_back(line.toStdString());
  }
  return true;
}

namespace {

// The journal's lines from its head, in pieces: each line's first
// kJournalLineMax + 1 bytes (trimmed later) and where it ends. Memory stays at
// a piece and one line, however long a line is.
class JournalLineReader {
 public:
  explicit JournalLineReader(QFile& file, qint64 from) : f(file), pos(from) { f.seek(from); }
  // The next line: its start, its end (past its line break) and its first
  // bytes; *over tells whether it was longer than kJournalLineMax.
  bool next(qint64* start, qint64* end, std::string* text, bool* over) {
    text->clear();
    *over = false;
    *start = pos;
    bool any = false;
    for (;;) {
      if (at == buf.size()) {
        buf = f.read(kRewritePiece);
        at = 0;
        if (buf.isEmpty()) {
          *end = pos;
          return any;
        }
      }
      any = true;
      const int nl = buf.indexOf('\n', at);
      const int stop = nl < 0 ? buf.size() : nl;
      const std::size_t room = kJournalLineMax + 1 - std::min(text->size(), kJournalLineMax + 1);
      const std::size_t take = std::min(room, static_cast<std::size_t>(stop - at));
      text->append(buf.constData() + at, take);
      if (static_cast<std::size_t>(stop - at) > take) *over = true;
      pos += (nl < 0 ? stop : nl + 1) - at;
      at = nl < 0 ? stop : nl + 1;
      if (nl >= 0) {
        *end = pos;
        return true;
      }
    }
  }

 private:
  QFile& f;
  qint64 pos;
  QByteArray buf;
  int at = 0;
};

std::string trimmedText(const std::string& s) {
  return QByteArray::fromStdString(s).trimmed().toStdString();
}

}  // namespace

bool readJournalHead(const QString& path, std::size_t maxWhole, JournalHead* head) {
  *head = JournalHead();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const qint64 from = journalHeadOffset(path);
  head->from = head->to = from;
  JournalLineReader lines(f, from);
  qint64 start = 0, end = 0;
  std::string text;
  bool over = false;
  while (lines.next(&start, &end, &text, &over)) {
    const std::string line = over ? std::string() : trimmedText(text);
    if (!over && line.empty()) {
      head->to = end;  // blank lines go with the run before them
      continue;
    }
    const bool whole = !over && journalLineIsWhole(line);
    if (whole ? head->damaged > 0 : !head->whole.empty()) break;
    if (whole)
      head->whole.push_back(line);
    else
      ++head->damaged;
    head->to = end;
    if (head->whole.size() >= maxWhole || head->to - head->from >= kHeadBytesMax) break;
  }
  return true;
}

namespace {

std::size_t linesBetween(QFile& f, qint64 from, qint64 to) {
  if (to <= from) return 0;
  JournalLineReader lines(f, from);
  qint64 start = 0, end = 0;
  std::string text;
  bool over = false;
  std::size_t n = 0;
  while (lines.next(&start, &end, &text, &over) && start < to)
    if (over || !trimmedText(text).empty()) ++n;
  return n;
}

}  // namespace

std::size_t countJournalLines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return linesBetween(f, journalHeadOffset(path), f.size());
}

bool rewriteJournal(const QString& path, const std::vector<std::string>& lines) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  if (!writeAll(f, lines)) {
    f.cancelWriting();
    return false;
  }
  if (!f.commit()) return false;
  // The rename itself is durable only once the folder is synced.
  platform::syncParentDir(path.toStdString());
  removeHeadMarker(path);
  return true;
}

bool setAsideJournalRun(const QString& path, const JournalHead& head) {
  if (head.to <= head.from) return true;
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) return false;
  return appendRange(in, head.from, head.to, nativePath(path + QStringLiteral(".damaged")));
}

void PrinterNodeApp::reportJobCompleted(const JobReport& report) {
  if (report.token.empty()) {
    Logger::log(Logger::WARN, "[Ledger] a job finished with no token; it cannot be recorded", __FILE__, __LINE__);
    return;
  }
  // Before the once-per-run check: a repeated report still settles the book.
  noteJobEnded(report.token, report.failed);
  std::string transport;
  {
    std::lock_guard<std::mutex> lk(ledgerMutex);
    if (!finishedLedger.insert(report.token).second) return;
    if (finishedLedger.size() > kReportedMax) finishedLedger.erase(finishedLedger.begin());
    auto note = relayTransport.find(report.token);
    if (note != relayTransport.end()) {
      transport = note->second ? "relay" : "p2p";
      relayTransport.erase(note);
    }
  }
  if (!report.refunded) {
    const int pagesOut = reportedPagesOut(report);
    QJsonObject fields;
    if (report.failed) fields.insert(QStringLiteral("outcome"), QString::fromStdString(failedOutcomeWord(report)));
    fields.insert(QStringLiteral("pagesOut"), pagesOut);
    enqueueJobEvent(report.token, report.failed ? "failed" : "finished", fields);
  }
  if (activation() != 1) {
    Logger::log(Logger::INFO,
                "[Ledger] job " + jobRef(report.token) +
                    " kept in the journal: this printer is not signed in, so it is sent after the next sign-in to "
                    "the same shop",
                __FILE__, __LINE__);
  }
  postJobReport(report, transport);
}

void PrinterNodeApp::postJobReport(const JobReport& report, const std::string& transport) {
  const std::string origin = apiOrigin();
  if (origin.empty()) return;
  const std::string line = jobReportLine(report, transport);
  const std::string body = jobReportBody(shopcode(), line);
  const bool written = journalJob(line);
  startWorker(
      [this, written, origin, body] {
        if (written) {
          flushJobJournal(false);
          return;
        }
        // Not journalled: one direct try, whatever the answer.
        const std::string token = currentAccessToken();
        if (token.empty()) return;
        HttpFetch::post(origin + "/api/node/jobs", body, "application/json", kSingleReplyMax, kSingleTimeoutMs, token,
                        stopCheck());
      },
      "tw-journal");
}

bool PrinterNodeApp::journalJob(const std::string& line) {
  const QString path = jobJournalPath(stateFolder);
  QDir().mkpath(QFileInfo(path).absolutePath());
  std::lock_guard<std::mutex> lk(journalMutex);
  QFile f(path);
  if (!f.exists() || f.size() == 0) {
    // A head marker of a journal gone says nothing of the new one.
    removeHeadMarker(path);
    stampIfEmpty(false, true);
  }
  // Synced, and cut back when it fails: a report the window was told is
  // recorded survives a power cut, and a full disk leaves no fragment that
  // the next report would be glued to.
  std::string error;
  bool opened = false;
  if (!platform::appendLine(QFile::encodeName(path).toStdString(), line + "\n", &error, &opened)) {
    // Say which step failed: a full disk fails the write of a file that opened.
    Logger::log(Logger::WARN,
                (opened ? "[Ledger] could not write the job journal at " + path.toStdString() + " (" + error + ")"
                        : "[Ledger] could not open the job journal at " + path.toStdString()) +
                    " - this job will be sent once and not retried if that fails",
                __FILE__, __LINE__);
    return false;
  }
  return true;
}

void PrinterNodeApp::flushJobJournal(bool force) {
  if (journalFlushing.exchange(true)) return;
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{journalFlushing};

  if (activation() != 1) return;
  const std::string outlet = shopcode();
  if (!outboxMaySend(journalStampNow(), outlet)) return;
  const QString path = jobJournalPath(stateFolder);

  // Only the head: what one batch needs, however long the journal has grown.
  // Runs of lines no batch can carry are set aside first, so nothing stays
  // stuck behind them; a flush sends at most one batch.
  for (int run = 0; run < kDamagedRunsPerFlush; ++run) {
    JournalHead head;
    {
      std::lock_guard<std::mutex> lk(journalMutex);
      if (!readJournalHead(path, kBatchLines, &head)) return;
      if (head.empty()) {
        // Only blank lines are left: the file becomes empty.
        if (head.to > head.from) advanceJournalHead(path, head.to);
        return;
      }
      if (head.damaged > 0) {
        // Damaged lines leave the journal only once they are kept elsewhere.
        if (!setAsideJournalRun(path, head)) {
          Logger::log(Logger::WARN,
                      "[Ledger] could not keep " + std::to_string(head.damaged) +
                          " damaged line(s) of the job journal in " + path.toStdString() +
                          ".damaged; they stay in the journal",
                      __FILE__, __LINE__);
          return;
        }
        const bool moved = advanceJournalHead(path, head.to);
        Logger::log(Logger::WARN,
                    "[Ledger] set aside " + std::to_string(head.damaged) +
                        " damaged line(s) of the job journal; they cannot be sent",
                    __FILE__, __LINE__);
        // A head that could not move would set the same lines aside again.
        if (!moved) return;
        continue;
      }
    }
    sendJournalHead(head, outlet, force);
    return;
  }
}

void PrinterNodeApp::sendJournalHead(const JournalHead& head, const std::string& outlet, bool force) {
  const QString path = jobJournalPath(stateFolder);
  const std::vector<std::string>& batch = head.whole;
  if (!force && batch.size() < kBatchLines) return;
  const std::string origin = apiOrigin();
  if (origin.empty()) return;
  const std::string token = currentAccessToken();
  if (token.empty()) {
    std::size_t waiting = 0;
    {
      std::lock_guard<std::mutex> lk(journalMutex);
      waiting = journalTally.unsent(path);
    }
    Logger::log(Logger::WARN,
                "[Ledger] " + std::to_string(waiting) +
                    " job(s) waiting in the journal: no device credentials to send them with. They are kept.",
                __FILE__, __LINE__);
    return;
  }
  // No journal lock across the request: reports go on being appended (at the
  // end, so the batch's bytes stay where they were read).
  const HttpFetch::Result r = HttpFetch::post(origin + "/api/node/jobs/batch", journalBatchBody(outlet, batch),
                                              "application/json", kBatchReplyMax, kBatchTimeoutMs, token,
                                              stopCheck());
  if (!r.ok) {
    Logger::log(Logger::WARN,
                "[Ledger] batch of " + std::to_string(batch.size()) + " job(s) not accepted: " +
                    (r.body.empty() ? r.error
                                    : "HTTP " + std::to_string(r.status) + " (" + std::to_string(r.body.size()) +
                                          " bytes)") +
                    ". They stay in the journal.",
                __FILE__, __LINE__);
    return;
  }
  std::size_t left = 0;
  {
    std::lock_guard<std::mutex> lk(journalMutex);
    if (!advanceJournalHead(path, head.to))
      Logger::log(Logger::WARN,
                  "[Ledger] could not mark the accepted batch as sent in the job journal; it may be sent again (the "
                  "service ignores a report it already has)",
                  __FILE__, __LINE__);
    left = journalTally.unsent(path);
  }
  Logger::log(Logger::INFO,
              "[Ledger] batch accepted: " + std::to_string(batch.size()) + " job(s) recorded, " +
                  std::to_string(left) + " still queued",
              __FILE__, __LINE__);
}
