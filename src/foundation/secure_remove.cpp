/*
 * Destroys document scratch files by zeroing their bytes and then deleting the name.
 * wipeFileContents does the overwriting through the platform layer, secureRemove adds the
 * deletion, and the sweep functions apply secureRemove to files whose names match
 * scratchFilePatterns. The wipe has to come first, since the path no longer leads to the bytes
 * once the name is gone. The self-test runs these steps on files in its own temporary directory.
 */
#include "foundation/secure_remove.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "platform/file_wipe.h"
#include "platform/shell_folders.h"

namespace secure_remove_detail {
namespace {
// One count per thread, so a wipe running elsewhere does not disturb the number a test reads. It
// is reset at the start of each wipe and is 0 after an empty path.
thread_local int t_lastWrites = 0;
}
int lastWipeWriteCount() { return t_lastWrites; }
}  // namespace secure_remove_detail

bool wipeFileContents(const QString& path) {
  using namespace secure_remove_detail;
  t_lastWrites = 0;
  if (path.isEmpty()) return false;
  // secureRemove converts the path in the same way, so the wipe and the deletion name the same
  // file.
  const std::string native = QFile::encodeName(QDir::toNativeSeparators(path)).toStdString();
  const platform::ZeroFillResult r = platform::zeroFillFile(native, kWipeLimitBytes, kWipeChunkBytes);
  t_lastWrites = r.writes;
  // A size above the limit means failure even when the writes went well, because the tail was not
  // covered: 67108864 bytes can pass, 67108865 cannot.
  return r.opened && r.ok && r.size <= kWipeLimitBytes;
}

bool secureRemove(const QString& path) {
  if (path.isEmpty()) return false;
  const bool wiped = wipeFileContents(path);
  // Removed even when the wipe failed: the caller learns from the result that
  // the contents were not fully destroyed.
  const bool removed = platform::removeFileEntry(QFile::encodeName(QDir::toNativeSeparators(path)).toStdString());
  return wiped && removed;
}

const QStringList& scratchFilePatterns() {
  // Built on first use and kept until the program ends, so the returned reference stays valid. A
  // new kind of scratch file needs its pattern here, or the sweep leaves it behind.
  // "tarnwick_auto_*" does not cover "tarnwick_autoprint.pdf", hence the separate entry.
  static const QStringList patterns = {
      QStringLiteral("tarnwick_pagecount_*"), QStringLiteral("tarnwick_render_*"), QStringLiteral("tarnwick_batch_*"),
      QStringLiteral("tarnwick_auto_*"),      QStringLiteral("tarnwick_ippjob_*"), QStringLiteral("tarnwick_outbox_*"),
      QStringLiteral("tarnwick_autoprint*"),  QStringLiteral("tarnwick_gdi_temp_*"),
  };
  return patterns;
}

int sweepStaleTempArtifactsIn(const QString& folder) {
  // QDir takes an empty path as the current directory, so without this test the sweep would delete
  // matching files there.
  if (folder.isEmpty()) return 0;
  QDir dir(folder);
  if (!dir.exists()) return 0;
  // Files only (links to files included; the link is removed, not the target),
  // no hidden or special files; without QDir::CaseSensitive the name filters
  // ignore letter case.
  const QFileInfoList entries = dir.entryInfoList(scratchFilePatterns(), QDir::Files, QDir::Unsorted);
  int removed = 0;
  for (const QFileInfo& fi : entries) {
    const QString path = fi.absoluteFilePath();
    secureRemove(path);
    // Counts names that are gone, so a file that was deleted after a failed wipe still counts. A
    // new QFileInfo is used because fi may hold cached results, and isSymLink is asked as well
    // because exists() is false for a link whose target is missing.
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink()) ++removed;
  }
  return removed;
}

void sweepStaleTempArtifacts() {
  // Scratch files go in the per-user private folder, never a shared /tmp.
  const QString folder = QString::fromStdString(platform::privateTempDir());
  // An empty folder name gives 0 here, so nothing is swept or logged.
  const int removed = sweepStaleTempArtifactsIn(folder);
  if (removed > 0) {
    Logger::log(Logger::WARN,
                QStringLiteral("[Security] Removed %1 document scratch file(s) left by a previous run.").arg(removed),
                __FILE__, __LINE__);
  }
}

namespace {

void rule(bool ok, const char* sentence, int& failures) {
  logSelfTestRule(ok, "[SecureRemoveSelfTest]", "FAIL", sentence, failures, __FILE__, __LINE__);
}

bool writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const bool ok = f.write(bytes) == bytes.size();
  // Closing flushes buffered bytes, so a full disk may show only now; the error is therefore read
  // after close.
  f.close();
  return ok && f.error() == QFileDevice::NoError;
}

// Also true for an empty array, so the caller has to check the length as well.
bool allZero(const QByteArray& bytes) {
  for (char c : bytes) {
    if (c != 0) return false;
  }
  return true;
}

}  // namespace

int runSecureRemoveSelfTest() {
  int f = 0;
  const QString base = QString::fromStdString(platform::privateTempDir());
  QTemporaryDir tmp((base.isEmpty() ? QDir::tempPath() : base) + QStringLiteral("/secure_remove_selftest-XXXXXX"));
  if (!tmp.isValid()) {
    rule(false, "a temporary directory for the wipe test", f);
    return f;
  }
  rule(true, "a temporary directory for the wipe test", f);
  // Starts like a PDF and needs a second wipe chunk.
  QByteArray fixture;
  // 1052897 bytes is 4321 more than one chunk of 1048576, so the wipe must go on past its first
  // chunk.
  const QByteArray unit("%PDF-1.4\n% scratch copy of a customer document, must not survive its use\n");
  while (fixture.size() < 1052897) fixture += unit;

  const QString wipePath = tmp.filePath(QStringLiteral("tarnwick_render_wipe.pdf"));
  if (!writeBytes(wipePath, fixture)) {
    rule(false, "write the wipe test file", f);
  } else {
    const bool wiped = wipeFileContents(wipePath);
    QFile back(wipePath);
    QByteArray after;
    if (back.open(QIODevice::ReadOnly)) after = back.readAll();
    // The length check catches a wipe that truncated the file, which allZero alone would accept.
    rule(wiped && after.size() == fixture.size() && allZero(after),
         "wipeFileContents overwrites every byte with zeros and keeps the length", f);
  }

  const QString removePath = tmp.filePath(QStringLiteral("tarnwick_render_remove.pdf"));
  if (!writeBytes(removePath, fixture)) {
    rule(false, "write the remove test file", f);
  } else {
    const bool ok = secureRemove(removePath);
    rule(ok && !QFileInfo::exists(removePath), "secureRemove returns true and the file is gone", f);
  }

  const QString emptyPath = tmp.filePath(QStringLiteral("tarnwick_render_empty.pdf"));
  const bool emptyWritten = writeBytes(emptyPath, QByteArray());
  const bool emptyOk = emptyWritten && secureRemove(emptyPath);
  rule(emptyOk && !QFileInfo::exists(emptyPath), "an empty file is removed and counts as wiped", f);

  const bool absent = secureRemove(tmp.filePath(QStringLiteral("tarnwick_absent")));
  const bool empty = secureRemove(QString());
  rule(!absent && !empty, "a missing file or an empty path returns false", f);
  return f;
}
