#pragma once
// The jobs file on the disk: its bytes read with a passing failure tried
// again, their hash, the atomic writes with the previous good copy, and the
// set-aside of a file that does not read.
#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <cstring>

#include "jobs/jobs_db.h"

namespace jobs_db_detail {

// Far beyond what the cap keeps (about 300 bytes a row), so only a file that
// grew without bound, or is not a jobs file at all, is refused.
constexpr qint64 kJobsFileReadMax = 64LL * 1024 * 1024;

// A 64-bit mixing hash of a file's bytes, fed in pieces of any size, so a
// big file is told apart from another without holding all of it.
class ContentHash {
 public:
  void add(const char* data, std::size_t n) {
    size_ += n;
    while (n > 0) {
      if (fill_ == 0 && n >= 8) {
        quint64 v;
        std::memcpy(&v, data, 8);
        mix(v);
        data += 8;
        n -= 8;
        continue;
      }
      word_[fill_++] = static_cast<unsigned char>(*data++);
      --n;
      if (fill_ == 8) {
        quint64 v;
        std::memcpy(&v, word_, 8);
        mix(v);
        fill_ = 0;
      }
    }
  }
  quint64 value() const {
    quint64 h = h_;
    quint64 tail = 0;
    for (std::size_t k = 0; k < fill_; ++k) tail |= quint64(word_[k]) << (8 * k);
    mixInto(h, tail ^ (quint64(size_) << 3));
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
  }
  qint64 size() const { return static_cast<qint64>(size_); }

 private:
  static void mixInto(quint64& h, quint64 v) {
    h ^= v * 0xBF58476D1CE4E5B9ULL;
    h = ((h << 31) | (h >> 33)) * 0x94D049BB133111EBULL;
  }
  void mix(quint64 v) { mixInto(h_, v); }
  quint64 h_ = 0x9E3779B97F4A7C15ULL;
  std::size_t size_ = 0;
  unsigned char word_[8] = {};
  std::size_t fill_ = 0;
};

// The file's bytes (into bytes, when given) and their hash (into hash, when
// given): a file only hashed is never held whole. A passing failure is tried
// again a few times, briefly.
JobsFileState readJobsBytes(const QString& path, QByteArray* bytes, int* error = nullptr,
                            ContentHash* hash = nullptr);
bool parseJobsBytes(const QByteArray& bytes, QJsonArray* rows);
void warnUnavailable(const QString& path, int error);

// What tells one content of a file from another: its bytes' hash, not its
// size and time (a same-size write within one tick of a coarse clock keeps
// both).
struct FileMark {
  JobsFileState state = JobsFileState::Missing;
  qint64 size = -1;
  quint64 hash = 0;
  bool operator==(const FileMark& o) const { return state == o.state && size == o.size && hash == o.hash; }
  bool operator!=(const FileMark& o) const { return !(*this == o); }
};

FileMark markOfBytes(const QByteArray& bytes);
// The mark of the file as it is now, read without holding it whole.
FileMark markOf(const QString& path, int* error);

// What a read of the jobs file and its copy found.
struct JobsRead {
  QJsonArray rows;
  JobsFileState primary = JobsFileState::Missing;
  bool stuck = false;        // the primary did not read and could not be moved aside
  bool unavailable = false;  // a passing failure: what the files hold is not known
  FileMark primaryMark;      // of the primary's bytes as read
};

JobsFileState readParsed(const QString& path, QJsonArray* rows, int* error, FileMark* mark = nullptr);
// The rows of the primary, or of its copy when the primary does not read (set
// aside first); the whole-file way.
JobsRead readJobsRows(const QString& path);

}  // namespace jobs_db_detail
