// Finished jobs' reports: once per run a job event through the outbox and a
// line in the job-report journal, which is sent to the service in batches and
// kept across restarts and sign-outs until the service has accepted it.
#include "core/report_journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSettings>
#include <algorithm>
#include <unordered_map>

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
  QJsonParseError error{};
  // The outside reader: a line that names a key twice is not whole either.
  const QJsonDocument doc = json_reader::parse(QByteArray::fromStdString(line), &error);
  return error.error == QJsonParseError::NoError && doc.isObject();
}

bool readJournalLines(const QString& path, std::vector<std::string>* lines) {
  lines->clear();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  while (!f.atEnd()) {
    const QByteArray line = f.readLine().trimmed();
    if (!line.isEmpty()) lines->push_back(line.toStdString());
  }
  return true;
}

bool readJournalHead(const QString& path, std::size_t maxWhole, JournalHead* head) {
  *head = JournalHead();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  qint64 read = 0;
  while (!f.atEnd() && head->whole.size() < maxWhole && read < kHeadBytesMax) {
    const QByteArray raw = f.readLine();
    read += raw.size();
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) continue;
    std::string text = line.toStdString();
    (journalLineIsWhole(text) ? head->whole : head->damaged).push_back(std::move(text));
  }
  return true;
}

std::size_t countJournalLines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  std::size_t n = 0;
  while (!f.atEnd())
    if (!f.readLine().trimmed().isEmpty()) ++n;
  return n;
}

int rewriteJournalWithout(const QString& path, const std::vector<std::string>& drop, std::size_t* left) {
  *left = 0;
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) return -1;
  std::unordered_map<std::string, std::size_t> toDrop;
  for (const std::string& line : drop) ++toDrop[line];
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return 0;
  QByteArray pending;
  bool ok = true;
  while (ok && !in.atEnd()) {
    const QByteArray line = in.readLine().trimmed();
    if (line.isEmpty()) continue;
    if (!toDrop.empty()) {
      auto it = toDrop.find(line.toStdString());
      if (it != toDrop.end()) {
        if (--it->second == 0) toDrop.erase(it);
        continue;
      }
    }
    ++*left;
    pending += line;
    pending += '\n';
    if (pending.size() >= kRewritePiece) {
      ok = out.write(pending) == pending.size();
      pending.clear();
    }
  }
  if (ok && !pending.isEmpty()) ok = out.write(pending) == pending.size();
  if (!ok || !out.flush() || !platform::syncFd(out.handle())) {
    out.cancelWriting();
    return 0;
  }
  if (!out.commit()) return 0;
  platform::syncParentDir(path.toStdString());
  return 1;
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
  return true;
}

bool setAsideDamagedLines(const QString& path, const std::vector<std::string>& lines) {
  if (lines.empty()) return true;
  std::string bytes;
  for (const std::string& line : lines) bytes += line + '\n';
  return platform::appendLine(QFile::encodeName(path + QStringLiteral(".damaged")).toStdString(), bytes);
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
  if (!f.exists() || f.size() == 0) stampIfEmpty(false, true);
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
  JournalHead head;
  {
    std::lock_guard<std::mutex> lk(journalMutex);
    readJournalHead(path, kBatchLines, &head);
  }
  const std::vector<std::string>& whole = head.whole;

  // Only lines no batch can carry: set them aside so nothing stays stuck.
  const bool onlyDamaged = whole.empty() && !head.empty();
  std::vector<std::string> batch;
  if (!onlyDamaged) {
    if (whole.empty() || (!force && whole.size() < kBatchLines)) return;
    const std::string origin = apiOrigin();
    if (origin.empty()) return;
    const std::string token = currentAccessToken();
    if (token.empty()) {
      std::size_t waiting = 0;
      {
        std::lock_guard<std::mutex> lk(journalMutex);
        waiting = countJournalLines(path);
      }
      Logger::log(Logger::WARN,
                  "[Ledger] " + std::to_string(waiting) +
                      " job(s) waiting in the journal: no device credentials to send them with. They are kept.",
                  __FILE__, __LINE__);
      return;
    }
    batch.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), kBatchLines)));
    // No journal lock across the request: reports go on being appended.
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
  }

  std::lock_guard<std::mutex> lk(journalMutex);
  // Damaged lines of the head leave the journal only once they are kept
  // elsewhere; the rest of the journal is copied as it stands.
  const std::vector<std::string>& damaged = head.damaged;
  const bool setAside = setAsideDamagedLines(path, damaged);
  std::vector<std::string> drop = batch;
  if (setAside) drop.insert(drop.end(), damaged.begin(), damaged.end());
  std::size_t left = 0;
  const int rewritten = rewriteJournalWithout(path, drop, &left);
  if (rewritten < 0) return;
  if (rewritten > 0 && setAside && !damaged.empty()) {
    Logger::log(Logger::WARN,
                "[Ledger] set aside " + std::to_string(damaged.size()) +
                    " damaged line(s) of the job journal; they cannot be sent",
                __FILE__, __LINE__);
  }
  if (!batch.empty()) {
    Logger::log(Logger::INFO,
                "[Ledger] batch accepted: " + std::to_string(batch.size()) + " job(s) recorded, " +
                    std::to_string(rewritten > 0 ? left : countJournalLines(path)) + " still queued",
                __FILE__, __LINE__);
  }
}
