#include "jobs/jobs_db_row_cache.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <algorithm>
#include <cstring>
#include <deque>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "jobs/jobs_db_scrub.h"

using namespace jobs_db_detail;

namespace {

void rowCacheLogInfo(const QString& s) { Logger::log(Logger::INFO, s, __FILE__, __LINE__); }

QByteArray compactText(const QJsonValue& value) {
  QByteArray text;
  if (value.isObject()) {
    text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  } else {
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    text = wrapped.mid(1, wrapped.size() - 2);
  }
  text.squeeze();
  return text;
}

// Whether a row's text is already what compactText would make of it: the
// writer's own output (a file this store wrote) then need not be written
// again, which takes longer than the rest of a row's reading. Answers yes only
// for the plain texts the writer is known to leave as they are: an object of
// keys in the writer's (byte) order, no space, strings of printable ASCII
// without escapes, whole numbers of at most 15 digits, the three literals, and

// Whether a row's text is already what compactText would make of it: the
// writer's own output (a file this store wrote) then need not be written
// again, which takes longer than the rest of a row's reading. Answers yes only
// for the plain texts the writer is known to leave as they are: an object of
// keys in the writer's (byte) order, no space, strings of printable ASCII
// without escapes, whole numbers of at most 15 digits, the three literals, and
// arrays of those. Anything else is written again, as before.
class StoreFormCheck {
 public:
  StoreFormCheck(const char* d, std::size_t n) : d_(d), n_(n) {}
  bool object() {
    if (!eat('{')) return false;
    if (eat('}')) return i_ == n_;
    const char* lastKey = nullptr;
    std::size_t lastSize = 0;
    for (;;) {
      const std::size_t keyStart = i_ + 1;
      if (!string()) return false;
      const std::size_t keySize = i_ - 1 - keyStart;
      if (lastKey) {
        const int cmp = std::memcmp(lastKey, d_ + keyStart, std::min(lastSize, keySize));
        if (cmp > 0 || (cmp == 0 && lastSize >= keySize)) return false;
      }
      lastKey = d_ + keyStart;
      lastSize = keySize;
      if (!eat(':') || !value(true)) return false;
      if (eat('}')) return i_ == n_;
      if (!eat(',')) return false;
    }
  }

 private:
  bool eat(char c) {
    if (i_ >= n_ || d_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    for (; i_ < n_; ++i_) {
      const unsigned char c = static_cast<unsigned char>(d_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }
  bool number() {
    const bool minus = eat('-');
    const std::size_t digits = i_;
    while (i_ < n_ && d_[i_] >= '0' && d_[i_] <= '9') ++i_;
    const std::size_t count = i_ - digits;
    if (count == 0 || count > 15) return false;
    return !(d_[digits] == '0' && (count > 1 || minus));  // 01, -0
  }
  bool literal(const char* word) {
    const std::size_t len = std::strlen(word);
    if (n_ - i_ < len || std::memcmp(d_ + i_, word, len) != 0) return false;
    i_ += len;
    return true;
  }
  bool value(bool arrays) {
    if (i_ >= n_) return false;
    const char c = d_[i_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c != '[' || !arrays) return false;
    ++i_;
    if (eat(']')) return true;
    for (;;) {
      if (!value(false)) return false;
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }
  const char* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// What the read at start keeps of the rows, as they come: every pinned row
// and, of the others, the newest ones the row cap leaves room for, in file
// order (what the cap pass keeps when no age is looked at). A file far over
// the cap (a store that grew before the cap held) is never held whole.
class CappedRows {
 public:
  // A pinned row is kept whatever comes after it, so it is made the store's
  // row at once and its parsed form goes.
  // piece: the row's text as read, when known.
  void add(QJsonValue v, const char* piece = nullptr, std::size_t size = 0) {
    const bool pinned = jobsRowIsPinned(v.toObject());
    const QByteArray text = piece ? QByteArray(piece, static_cast<int>(size)) : QByteArray();
    if (pinned) {
      pinned_.emplace_back(total_, cachedRow(v, &pool_, piece ? &text : nullptr));
    } else {
      others_.push_back(Other{total_, std::move(v), text});
      if (others_.size() > static_cast<std::size_t>(kRowCap)) others_.pop_front();
    }
    ++total_;
  }
  void clear() { *this = CappedRows(); }
  std::size_t total() const { return total_; }
  std::vector<CachedRow> take() {
    if (total_ > static_cast<std::size_t>(kRowCap)) {
      const std::size_t room = pinned_.size() < static_cast<std::size_t>(kRowCap) ? kRowCap - pinned_.size() : 0;
      while (others_.size() > room) others_.pop_front();
    }
    std::vector<CachedRow> out;
    out.reserve(pinned_.size() + others_.size());
    auto p = pinned_.begin();
    auto o = others_.begin();
    while (p != pinned_.end() || o != others_.end()) {
      if (o == others_.end() || (p != pinned_.end() && p->first < o->index)) {
        out.push_back(std::move((p++)->second));
      } else {
        out.push_back(cachedRow(o->value, &pool_, o->text.isNull() ? nullptr : &o->text));
        ++o;
      }
    }
    clear();
    return out;
  }

 private:
  std::vector<std::pair<std::size_t, CachedRow>> pinned_;
  struct Other {
    std::size_t index;
    QJsonValue value;
    QByteArray text;  // as read; null when not known
  };
  std::deque<Other> others_;
  std::size_t total_ = 0;
  TextPool pool_;
};

// The start's read: a readable primary without names is read row by row,
// without a parsed document of the whole file; anything else (a file that
// does not read or parse, names to scrub, the copy) takes the whole-file way.
JobsRead readCappedRows(const QString& path, CappedRows* kept) {
  {
    QByteArray bytes;
    if (readJobsBytes(path, &bytes) == JobsFileState::Readable) {
      bool names = false;
      QMap<QString, int> places;
      const bool parsed = json_reader::readArrayElements(bytes, [&](QJsonValue v, const char* piece, std::size_t size) {
        if (!names && v.isObject()) {
          QJsonObject row = v.toObject();
          names = scrubStoredRow(&row, &places, nullptr);
        }
        kept->add(std::move(v), piece, size);
      });
      if (parsed && !names) {
        JobsRead out;
        out.primary = JobsFileState::Readable;
        out.primaryMark = markOfBytes(bytes);
        // As a whole-file read that found nothing to scrub.
        namelessPaths().insert(path);
        return out;
      }
      kept->clear();
    }
  }
  JobsRead out = readJobsRows(path);
  for (const QJsonValue& v : out.rows) kept->add(v);
  out.rows = QJsonArray();
  return out;
}

QByteArray cachedRowsText(const std::vector<CachedRow>& rows) {
  std::size_t size = 2;
  for (const CachedRow& c : rows) size += static_cast<std::size_t>(c.text.size()) + 1;
  QByteArray out;
  out.reserve(static_cast<int>(size));
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i].text;
  }
  out += ']';
  return out;
}

}  // namespace

namespace jobs_db_detail {

RowCache g_cache;

CachedRow cachedRow(const QJsonValue& value, TextPool* pool, const QByteArray* piece) {
  CachedRow c;
  const QJsonObject row = value.toObject();
  c.object = value.isObject();
  if (piece && c.object && StoreFormCheck(piece->constData(), static_cast<std::size_t>(piece->size())).object())
    c.text = *piece;
  else
    c.text = compactText(value);
  c.record = std::make_unique<PrintJobRecord>(recordOfRow(row, pool));
  c.facts = retentionFactsOf(row);
  c.facts.token = c.record->token;  // the same text, held once
  c.fileName = row.value(QStringLiteral("fileName")).toString();
  if (c.fileName == c.record->fileName) c.fileName = c.record->fileName;
  return c;
}

QJsonObject rowObject(const CachedRow& c) {
  return c.object ? json_reader::parse(c.text).object() : QJsonObject();
}

void labelCachedRows(std::vector<CachedRow>& rows) {
  QHash<QString, int> places;
  for (CachedRow& c : rows) {
    if (c.fileName.isEmpty()) continue;
    // The record holds the token and order as the label reads them.
    const QString order = orderNumberOf(*c.record);
    const int place = order.isEmpty() ? 1 : ++places[order];
    const QString label = storedDocumentLabel(*c.record, place);
    if (label == c.fileName) continue;
    QJsonObject row = rowObject(c);
    row.insert(QStringLiteral("fileName"), label);
    c = cachedRow(row);
  }
}

RowsAre cachedRowsLocked(const QString& path) {
  const bool have = g_cache.valid && g_cache.path == path;
  auto known = [&](RowsAre are) {
    if (g_cache.relabel) {
      labelCachedRows(g_cache.rows);
      g_cache.relabel = false;
      g_cache.loaded.reset();
    }
    return are;
  };
  int error = 0;
  // With nothing cached (the start), the read itself gives the mark.
  const FileMark primary = have ? markOf(path, &error) : FileMark();
  if (have && primary.state == JobsFileState::Unavailable) {
    warnUnavailable(path, error);
    return known(RowsAre::LastKnown);
  }
  if (have && primary == g_cache.primary) {
    if (g_cache.primaryOk) return known(RowsAre::Current);
    const FileMark backup = markOf(backupPathFor(path), &error);
    if (backup.state == JobsFileState::Unavailable) {
      warnUnavailable(backupPathFor(path), error);
      return known(RowsAre::LastKnown);
    }
    if (backup == g_cache.backup) return known(RowsAre::Current);
  }
  CappedRows kept;
  const JobsRead read = readCappedRows(path, &kept);
  if (read.unavailable) {
    g_cache.valid = false;
    return RowsAre::Unknown;
  }
  const std::size_t total = kept.total();
  g_cache.loaded.reset();
  g_cache.rows = kept.take();
  if (g_cache.rows.size() < total) {
    rowCacheLogInfo(QStringLiteral("[JobsDb] the jobs database holds %1 rows; only the newest %2 are kept, with every "
                           "unfinished job and owed refund")
                .arg(total)
                .arg(g_cache.rows.size()));
  }
  g_cache.path = path;
  g_cache.primaryOk = read.primary == JobsFileState::Readable;
  g_cache.stuck = read.stuck ? read.primary : JobsFileState::Readable;
  g_cache.relabel = false;
  // The mark of the bytes read: should the read have changed the file (a
  // scrub, a move aside), the next operation reads it once more.
  g_cache.primary = read.primaryMark;
  // A primary that did not read was moved aside: what lies there now is
  // nothing, so should the same bytes come back (a copy restored, the set-aside
  // file renamed back) they are read and judged again, never taken as current.
  if (read.primary != JobsFileState::Readable && read.primary != JobsFileState::Missing && !read.stuck)
    g_cache.primary = FileMark();
  g_cache.backup = g_cache.primaryOk ? FileMark() : markOf(backupPathFor(path), &error);
  g_cache.valid = true;
  return RowsAre::Current;
}

bool writeCachedRowsLocked(const QString& path) {
  if (g_cache.stuck != JobsFileState::Readable) {
    // An unreadable primary is never written over: it is set aside first, and
    // while it cannot be, nothing is written.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
      if (moveJobsFileAside(path, g_cache.stuck).isEmpty()) {
        g_cache.valid = false;
        return false;
      }
    }
    g_cache.stuck = JobsFileState::Readable;
  }
  const QByteArray text = cachedRowsText(g_cache.rows);
  const bool ok = writeJobsText(path, text, g_cache.primaryOk);
  if (!ok) {
    g_cache.valid = false;
    return false;
  }
  g_cache.primaryOk = true;
  g_cache.primary = markOfBytes(text);
  g_cache.backup = FileMark();
  return true;
}

}  // namespace jobs_db_detail
