#include "jobs/job_words.h"

#include <QCryptographicHash>
#include <QDate>
#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_sync.h"

namespace jobwords {

Phase phaseOf(const QString& status) {
  const QString s = status.trimmed().toUpper();
  if (s == "QUEUED" || s == "PENDING" || s == "WAITING" || s == "IN_QUEUE") return Phase::Waiting;
  if (s == "PRINTING" || s == "SPOOLED") return Phase::Printing;
  if (s == "PAUSED" || s == "PAPER_OUT" || s == "PAPER_JAM" || s == "NEEDS_ATTENTION" || s == "OFFLINE" ||
      s == "ERROR")
    return Phase::Stalled;
  if (s == "COMPLETED" || s == "SUCCESS" || s == "PRINTED") return Phase::Succeeded;
  if (s == "FAILED" || s == "CANCELLED" || s == "CANCELED") return Phase::Failed;
  if (s == "REFUNDED") return Phase::Refunded;
  if (s == "AWAITING_DECISION") return Phase::AwaitingDecision;
  if (s == "AWAITING_PAYMENT") return Phase::AwaitingPayment;
  if (s.isEmpty() || s == "IDLE") return Phase::Idle;
  return Phase::Unknown;
}

bool isFinished(const QString& status) {
  const Phase p = phaseOf(status);
  return p == Phase::Succeeded || p == Phase::Failed || p == Phase::Refunded;
}

bool isOrderDay(const QString& day) {
  static const QRegularExpression re(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
  if (!re.match(day).hasMatch()) return false;
  const QDate d = QDate::fromString(day, QStringLiteral("yyyy-MM-dd"));
  return d.isValid() && d.toString(QStringLiteral("yyyy-MM-dd")) == day;
}

QString formatOrderNumber(const QString& day, qint64 seq) {
  if (!isOrderDay(day) || seq < 1 || seq > 1000000) return QString();
  return day.mid(8, 2) + QStringLiteral("%1").arg(seq, 2, 10, QLatin1Char('0'));
}

QString jobRef(const QString& token) {
  if (token.isEmpty()) return QStringLiteral("-");
  return QString::fromLatin1(
      QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
}

bool secureRemove(const QString& path) {
  if (path.isEmpty()) return false;
  const QByteArray p = QFile::encodeName(path);
  bool wiped = false;
  int fd = ::open(p.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      static const char zeros[65536] = {};
      off_t left = st.st_size;
      wiped = true;
      while (left > 0) {
        const size_t n = left > (off_t)sizeof zeros ? sizeof zeros : (size_t)left;
        const ssize_t w = ::write(fd, zeros, n);
        if (w <= 0) {
          wiped = false;
          break;
        }
        left -= w;
      }
      if (wiped) wiped = platform::syncFd(fd);
    }
    ::close(fd);
  }
  const bool removed = ::unlink(p.constData()) == 0;
  return wiped && removed;
}

}  // namespace jobwords
