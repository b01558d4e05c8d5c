#include "jobs/jobs_db_row_cache.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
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

// The row with the document label given.
QJsonObject withLabel(QJsonObject row, const QString& label) {
  row.insert(QStringLiteral("fileName"), label);
  return row;
}

// What the read at start keeps of the rows, as they come: every pinned row
// and, of the others, the newest ones the row cap leaves room for, in file
// order (what the cap pass keeps when no age is looked at). A file far over
// the cap (a store that grew before the cap held) is never held whole.
class CappedRows {
 public:
  // A pinned row is kept whatever comes after it, so it is made the store's
  // row at once and its parsed form goes.
  // piece: the row's text as read, when known. label: the document label
  // the row takes instead of its stored one (a renumbered row), when not null:
  // it is put in only for a row that is kept.
  void add(QJsonValue v, const char* piece = nullptr, std::size_t size = 0, const QString& label = QString()) {
    const bool pinned = jobsRowIsPinned(v.toObject());
    if (!label.isNull()) piece = nullptr;
    if (pinned) {
      const QByteArray text = piece ? QByteArray(piece, static_cast<int>(size)) : QByteArray();
      pinned_.emplace_back(total_, cachedRow(labelled(std::move(v), label), &pool_, piece ? &text : nullptr));
    } else {
      // Most of these go again as the newer rows come: the text is copied
      // only for the rows taken.
      others_.push_back(Other{total_, std::move(v), piece, size, label});
      if (others_.size() > static_cast<std::size_t>(kRowCap)) others_.pop_front();
    }
    ++total_;
  }
  void clear() { *this = CappedRows(); }
  std::size_t total() const { return total_; }
  // While the texts added are still there.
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
        const QByteArray text = o->piece ? QByteArray(o->piece, static_cast<int>(o->size)) : QByteArray();
        out.push_back(cachedRow(labelled(o->value, o->label), &pool_, o->piece ? &text : nullptr));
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
    const char* piece;  // the text as read (valid until take), or null
    std::size_t size;
    QString label;  // null: the row's own
  };
  static QJsonValue labelled(QJsonValue v, const QString& label) {
    return label.isNull() ? v : QJsonValue(withLabel(v.toObject(), label));
  }
  std::deque<Other> others_;
  std::size_t total_ = 0;
  TextPool pool_;
};

// What the scrub changed in the rows of a file read at start, so that a file
// holding customer names can be written again from its bytes and the rows
// that changed, with no second parse of the file.
class StartScrub {
 public:
  explicit StartScrub(const QByteArray& bytes) : bytes_(bytes) {}
  // What the scrub makes of a row (piece: its text) as read: Kept as read;
  // Relabelled, *label its new document label (the row is left as it is:
  // most rows read at start are not kept); Scrubbed, *row its scrubbed form.
  enum class Made { Kept, Relabelled, Scrubbed };
  Made take(QJsonObject* row, const char* piece, std::size_t size, QString* label) {
    const int index = static_cast<int>(spans_.size());
    spans_.push_back({static_cast<int>(piece - bytes_.constData()), static_cast<int>(size)});
    if (!row->contains(QStringLiteral("filePath"))) {
      const QString old = row->value(QStringLiteral("fileName")).toString();
      if (old.isEmpty()) return Made::Kept;
      bool customer = false;
      *label = scrubbedLabel(*row, &places_, old, &customer);
      if (old == *label) return Made::Kept;
      if (!customer) {
        // Until a name is seen a row can only have been renumbered: its new
        // label is enough to make it again should the file be written.
        if (namedRows_ > 0)
          scrubbedTexts_.insert(index, compactText(withLabel(*row, *label)));
        else
          labels_.insert(index, *label);
        return Made::Relabelled;
      }
      names_.append(old);
      row->insert(QStringLiteral("fileName"), *label);
    } else {
      scrubStoredRow(row, &places_, &names_);
    }
    ++namedRows_;
    scrubbedTexts_.insert(index, compactText(*row));
    return Made::Scrubbed;
  }
  void skip(const char* piece, std::size_t size) {
    spans_.push_back({static_cast<int>(piece - bytes_.constData()), static_cast<int>(size)});
  }
  int namedRows() const { return namedRows_; }
  const QStringList& names() const { return names_; }
  // The file's text with the scrubbed rows in place of the rows read.
  QByteArray text() const {
    QByteArray out;
    out.reserve(bytes_.size());
    out += '[';
    for (int i = 0; i < static_cast<int>(spans_.size()); ++i) {
      if (i) out += ',';
      const auto t = scrubbedTexts_.constFind(i);
      if (t != scrubbedTexts_.constEnd()) {
        out += *t;
        continue;
      }
      const QByteArray piece = QByteArray::fromRawData(bytes_.constData() + spans_[i].first, spans_[i].second);
      const auto l = labels_.constFind(i);
      if (l == labels_.constEnd()) {
        out += piece;
        continue;
      }
      out += compactText(withLabel(json_reader::parse(piece).object(), *l));
    }
    out += ']';
    return out;
  }

 private:
  const QByteArray& bytes_;
  std::vector<std::pair<int, int>> spans_;  // each row's bytes in the file
  QHash<QString, int> places_;
  QStringList names_;
  int namedRows_ = 0;
  QHash<int, QByteArray> scrubbedTexts_;  // rows scrubbed, and rows renumbered once a name was seen
  QHash<int, QString> labels_;            // rows renumbered before that
};

// The start's read: a readable primary is read once, row by row, without a
// parsed document of the whole file; its rows are scrubbed as they come, and
// a file that held customer names is written again without them (labels only
// renumbered are kept in the rows and written by the next save). A file that
// does not read or parse, and the copy, take the whole-file way.
JobsRead readCappedRows(const QString& path, std::vector<CachedRow>* rows, std::size_t* total) {
  CappedRows capped;
  const auto takeRows = [&] {
    *total = capped.total();
    *rows = capped.take();
  };
  {
    QByteArray bytes;
    if (readJobsBytes(path, &bytes) == JobsFileState::Readable) {
      StartScrub scrub(bytes);
      const bool parsed = json_reader::readArrayElements(bytes, [&](QJsonValue v, const char* piece, std::size_t size) {
        if (!v.isObject()) {
          scrub.skip(piece, size);
          capped.add(std::move(v), piece, size);
          return;
        }
        QJsonObject row = v.toObject();
        QString label;
        switch (scrub.take(&row, piece, size, &label)) {
          case StartScrub::Made::Kept:
            capped.add(std::move(v), piece, size);
            break;
          case StartScrub::Made::Relabelled:
            capped.add(std::move(v), piece, size, label);
            break;
          case StartScrub::Made::Scrubbed:
            capped.add(QJsonValue(std::move(row)));
            break;
        }
      });
      if (parsed) {
        JobsRead out;
        out.primary = JobsFileState::Readable;
        takeRows();
        if (scrub.namedRows() == 0) {
          out.primaryMark = markOfBytes(bytes);
          // As a whole-file read that found nothing to scrub.
          namelessPaths().insert(path);
          return out;
        }
        const QByteArray text = scrub.text();
        const bool ok = writeBytesTo(path, text);
        finishNameScrub(scrub.names(), scrub.namedRows(), ok);
        // The rows kept are the scrubbed ones: the mark of the file written,
        // or of the bytes read when it could not be written (the next save
        // writes the rows without the names).
        out.primaryMark = markOfBytes(ok ? text : bytes);
        if (ok) namelessPaths().insert(path);
        // The copy holds names only when it came from an older build, and then
        // so did the primary.
        scrubJobsFileOnce(backupPathFor(path));
        return out;
      }
      capped.clear();
    }
  }
  JobsRead out = readJobsRows(path);
  for (const QJsonValue& v : out.rows) capped.add(v);
  out.rows = QJsonArray();
  takeRows();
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
  std::vector<CachedRow> rows;
  std::size_t total = 0;
  const JobsRead read = readCappedRows(path, &rows, &total);
  if (read.unavailable) {
    g_cache.valid = false;
    return RowsAre::Unknown;
  }
  g_cache.loaded.reset();
  g_cache.rows = std::move(rows);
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
  // The mark of the bytes the rows stand for (those read, or the file the
  // start's scrub wrote).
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
