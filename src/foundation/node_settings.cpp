#include "foundation/node_settings.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextCodec>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <unistd.h>

#include "foundation/logger.h"
#include "platform/crash_support.h"
#include "platform/file_sync.h"
#include "platform/tick_clock.h"

namespace node_settings {
namespace {

std::mutex g_recoverMutex;
bool g_unmovableLogged = false;

// Under g_recoverMutex: the files found unfit that could not be moved aside,
// with why and what follows; the move is tried again before each open.
// A file that could not even be opened for a passing reason (too many open
// files, say) is held here too, unjudged: it is neither damaged nor known fit.
struct Unmoved {
  QString why;
  QString consequence;
  qint64 maxBytes;
  ValueRule rule;
};
QHash<QString, Unmoved> g_unmoved;
// Under g_recoverMutex: when the last line for an unjudged file was logged.
QHash<QString, qint64> g_unjudgedLoggedMs;
constexpr qint64 kUnjudgedLogGapMs = 60 * 1000;

// Under g_recoverMutex: where the scratch stand-ins of unmoved files lie.
QString scratchFolder() {
  static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick-unfit-settings-XXXXXX"));
  return dir.isValid() ? dir.path() : QString();
}

QString nodeConsequence() {
  return QStringLiteral("this node starts with empty settings, like a new node: set it up again");
}

// Every value of the file read once; the reason when that throws or the
// file does not parse, else empty.
QString qtReadFault(const QString& path, const ValueRule& rule) {
  try {
    QSettings s(path, QSettings::IniFormat);
    useUtf8(s);
    for (const QString& key : s.allKeys()) {
      const QVariant value = s.value(key);
      if (!rule) continue;
      const QString fault = rule(key, value.toString());
      if (!fault.isEmpty()) return fault;
    }
    if (s.status() == QSettings::FormatError) return QStringLiteral("it does not parse as settings");
    return QString();
  } catch (const std::exception& e) {
    return e.what() && *e.what() ? QString::fromLocal8Bit(e.what()) : QStringLiteral("an exception");
  } catch (...) {
    return QStringLiteral("an unknown exception");
  }
}

// Why the file is unfit to read, judged from its size and text first so that
// Qt never reads an oversized one; empty when it is fit or absent, and when it
// could not be opened for a passing reason, which then is in *passing: that
// says nothing about the file.
QString fileFault(const QString& path, qint64 maxBytes, const ValueRule& rule, QString* passing) {
  passing->clear();
  const QFileInfo info(path);
  if (!info.exists()) return QString();
  if (info.size() > maxBytes) {
    return QStringLiteral("it is %1 bytes, more than the %2 a settings file of this node holds")
        .arg(info.size())
        .arg(maxBytes);
  }
  const int fd = platform::openForReading(QFile::encodeName(path).toStdString());
  if (fd < 0) {
    const int error = errno;
    const QString text = QString::fromLocal8Bit(std::strerror(error));
    if (error == ENOENT) return QString();  // gone since the look: absent
    if (platform::isPassingFileError(error)) {
      *passing = text;
      return QString();
    }
    return QStringLiteral("it cannot be opened: %1").arg(text);
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return QStringLiteral("it cannot be opened: %1").arg(file.errorString());
  }
  const QByteArray text = file.read(maxBytes + 1);
  if (file.error() != QFileDevice::NoError) return QStringLiteral("it cannot be read: %1").arg(file.errorString());
  const QString fault = contentFault(text);
  return fault.isEmpty() ? qtReadFault(path, rule) : fault;
}

QString utcStamp() {
  const platform::CivilTime t = platform::utcNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return QString::fromLatin1(buf);
}

// Under g_recoverMutex: holds a file that could not be opened for a passing
// reason (why) where it is, unjudged: nothing reads or writes it until it is
// judged again before the next open. One WARN a minute for each file.
void holdUnjudged(const QString& path, const QString& why, const QString& consequence, qint64 maxBytes,
                  const ValueRule& rule) {
  g_unmoved.insert(path, Unmoved{why, consequence, maxBytes, rule});
  const qint64 now = platform::monotonicMs();
  const auto last = g_unjudgedLoggedMs.constFind(path);
  if (last != g_unjudgedLoggedMs.constEnd() && now - last.value() < kUnjudgedLogGapMs) return;
  g_unjudgedLoggedMs.insert(path, now);
  Logger::log(Logger::WARN,
              QStringLiteral("[Settings] the settings file %1 cannot be opened now (%2); it is left as it is, not "
                             "read or written, and opened again before it is next used")
                  .arg(path, why),
              __FILE__, __LINE__);
}

// Under g_recoverMutex: judges path and acts on the verdict: a fit or absent
// file is released, an unfit one moved aside, one that could not be opened for
// a passing reason held unjudged. True when the file may be read and written
// (it is fit, absent, or was moved aside); *fit tells whether it was fit or
// absent.
bool judgeLocked(const QString& path, qint64 maxBytes, const QString& consequence, const ValueRule& rule,
                 bool* fit = nullptr);

// Under g_recoverMutex: moves a file found unfit (why) aside; false when it
// is still in place. Another thread may have moved it already, and then there
// is nothing left to do.
bool moveAside(const QString& path, const QString& why, const QString& consequence, qint64 maxBytes,
               const ValueRule& rule) {
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
    g_unmoved.remove(path);
    return true;
  }
  QString target = path + QStringLiteral(".damaged-") + utcStamp();
  for (int n = 2; QFile::exists(target) && n < 100; ++n) {
    target = path + QStringLiteral(".damaged-") + utcStamp() + QStringLiteral("-%1").arg(n);
  }
  if (!QFile::rename(path, target)) {
    if (!g_unmovableLogged) {
      g_unmovableLogged = true;
      Logger::log(Logger::ERROR,
                  QStringLiteral("[Settings] the settings file %1 could not be read (%2) and could not be moved to %3; "
                                 "nothing reads or writes it until it is moved; remove or repair it by hand")
                      .arg(path, why, target),
                  __FILE__, __LINE__);
    }
    g_unmoved.insert(path, Unmoved{why, consequence, maxBytes, rule});
    return false;
  }
  g_unmoved.remove(path);
  // The move is what makes the next start see the file gone.
  platform::syncParentDir(path.toStdString());
  Logger::log(Logger::ERROR,
              QStringLiteral("[Settings] the settings file %1 could not be read (%2); it was moved to %3 and %4")
                  .arg(path, why, target, consequence),
              __FILE__, __LINE__);
  return true;
}

// Under g_recoverMutex: whether path may be read and written now, after one
// more try to move it aside when it was found unfit and stayed in place (a
// file repaired by hand meanwhile stays where it is).
bool settledLocked(const QString& path) {
  const auto it = g_unmoved.constFind(path);
  if (it == g_unmoved.constEnd()) return true;
  const Unmoved u = it.value();
  return judgeLocked(path, u.maxBytes, u.consequence, u.rule);
}

bool judgeLocked(const QString& path, qint64 maxBytes, const QString& consequence, const ValueRule& rule,
                 bool* fit) {
  QString passing;
  const QString why = fileFault(path, maxBytes, rule, &passing);
  if (fit) *fit = passing.isEmpty() && why.isEmpty();
  if (!passing.isEmpty()) {
    holdUnjudged(path, passing, consequence, maxBytes, rule);
    return false;
  }
  g_unjudgedLoggedMs.remove(path);
  if (why.isEmpty()) {
    g_unmoved.remove(path);
    return true;
  }
  return moveAside(path, why, consequence, maxBytes, rule);
}

QString scratchPathFor(const QString& path) {
  const QString folder = scratchFolder();
  // Without a scratch folder: a name nothing can create, read as empty.
  if (folder.isEmpty()) return QStringLiteral("/dev/null/tarnwick-unfit.conf");
  return folder + QStringLiteral("/") +
         QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(16)) +
         QStringLiteral(".conf");
}

bool isScratch(const QString& file) {
  std::lock_guard<std::mutex> lock(g_recoverMutex);
  const QString folder = scratchFolder();
  return !folder.isEmpty() && file.startsWith(folder + QStringLiteral("/"));
}

// Under g_recoverMutex: moves the store's file aside if Qt's reader still
// throws on it.
void moveAsideIfThrows() {
  const QString path = filePath();
  if (!QFile::exists(path)) return;
  const QString why = qtReadFault(path, ValueRule());
  if (!why.isEmpty()) moveAside(path, why, nodeConsequence(), kMaxFileBytes, ValueRule());
}

bool attempt(const std::function<void(QSettings&)>& fn) {
  try {
    QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
    useUtf8(s);
    fn(s);
    return true;
  } catch (...) {
    return false;
  }
}

// How Qt's INI reader classes a byte: white space it skips before a line,
// and the bytes its line cutter stops at.
constexpr unsigned char kSpace = 1;
constexpr unsigned char kSpecial = 2;

unsigned char traitsOf(char c) {
  switch (c) {
    case '\t':
    case ' ':
      return kSpace;
    case '\n':
    case '\r':
      return kSpace | kSpecial;
    case '"':
    case ';':
    case '=':
    case '\\':
      return kSpecial;
    default:
      return 0;
  }
}

struct IniLine {
  int start = 0;
  int length = 0;
  int equals = -1;      // the first '=' outside quotes, or -1
  bool quoted = false;  // a quote still open where the line ends
};

// The next line from pos as Qt's reader cuts it: a line ends at a CR or LF
// outside quotes, or before a ';' outside quotes (the rest of the line is a
// comment); a backslash takes the byte after it (a line end, CR LF or LF CR
// too) into the line. Comments at the start of a line are skipped. False at
// the end of the text.
bool nextIniLine(const QByteArray& d, int& pos, IniLine& line) {
  const int n = d.size();
  line = IniLine();
  int start = pos;
  while (start < n && (traitsOf(d.at(start)) & kSpace)) ++start;
  int i = start;
  bool inQuotes = false;
  while (i < n) {
    const char ch = d.at(i);
    if (!(traitsOf(ch) & kSpecial)) {
      ++i;
      continue;
    }
    ++i;
    if (ch == '=') {
      if (!inQuotes && line.equals == -1) line.equals = i - 1;
    } else if (ch == '\n' || ch == '\r') {
      if (i == start + 1) {
        ++start;
      } else if (!inQuotes) {
        --i;
        break;
      }
    } else if (ch == '\\') {
      if (i < n) {
        const char next = d.at(i++);
        if (i < n) {
          const char after = d.at(i);
          if ((next == '\n' && after == '\r') || (next == '\r' && after == '\n')) ++i;
        }
      }
    } else if (ch == '"') {
      inQuotes = !inQuotes;
    } else if (i == start + 1) {  // ';' opening the line: a comment
      while (i < n && d.at(i) != '\n' && d.at(i) != '\r') ++i;
      while (i < n && (traitsOf(d.at(i)) & kSpace)) ++i;
      start = i;
    } else if (!inQuotes) {
      --i;
      break;
    }
  }
  pos = i;
  line.start = start;
  line.length = i - start;
  line.quoted = inQuotes;
  return line.length > 0;
}

// A key's bytes from..to as Qt's reader decodes them, appended to out: a
// backslash is a '/', "%XX" and "%UXXXX" are hexadecimal characters (read by
// the same number reader Qt uses), every other byte is Latin-1.
void appendDecodedKey(const QByteArray& d, int from, int to, QString& out) {
  int i = from;
  while (i < to) {
    const char ch = d.at(i);
    if (ch == '\\') {
      out += QLatin1Char('/');
      ++i;
      continue;
    }
    if (ch != '%' || i == to - 1) {
      out += QLatin1Char(ch);
      ++i;
      continue;
    }
    int digits = 2;
    int first = i + 1;
    if (d.at(i + 1) == 'U') {
      ++first;
      digits = 4;
    }
    bool ok = false;
    const int code = first + digits > to ? 0 : d.mid(first, digits).toInt(&ok, 16);
    if (!ok) {
      out += QLatin1Char('%');
      ++i;
      continue;
    }
    out += QChar(static_cast<ushort>(code & 0xffff));
    i = first + digits;
  }
}

// A key as every lookup sees it: no empty part between slashes, none at
// either end.
QString normalisedKey(const QString& key) {
  return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

}  // namespace

namespace {

// Each line of an INI text that sets a key, as Qt's reader maps it: the key
// (section joined, escapes decoded, slashes normalised) and where its value's
// bytes lie. True when a quoted part runs to the end of the text.
bool forEachSetting(const QByteArray& text, const std::function<void(const QString& key, int from, int to)>& take) {
  bool open = false;
  QString section;  // empty, or the section's name and a slash
  int pos = 0;
  IniLine line;
  while (nextIniLine(text, pos, line)) {
    open = open || line.quoted;
    if (text.at(line.start) == '[') {
      const int close = text.indexOf(']', line.start);
      QByteArray name = close == -1 || close >= line.start + line.length
                            ? text.mid(line.start + 1, line.length - 1)
                            : text.mid(line.start + 1, close - line.start - 1);
      name = name.trimmed();
      section.clear();
      if (qstricmp(name.constData(), "general") == 0) continue;
      if (qstricmp(name.constData(), "%general") == 0)
        section = QString::fromLatin1(name.constData() + 1);
      else
        appendDecodedKey(name, 0, name.size(), section);
      section += QLatin1Char('/');
      continue;
    }
    if (line.equals < 0) continue;  // Qt's reader calls the file malformed
    int keyEnd = line.equals;
    while (keyEnd > line.start && (text.at(keyEnd - 1) == ' ' || text.at(keyEnd - 1) == '\t')) --keyEnd;
    QString key = section;
    appendDecodedKey(text, line.start, keyEnd, key);
    take(normalisedKey(key), line.equals + 1, line.start + line.length);
  }
  return open;
}

// The texts of a value's bytes from..to as Qt's reader unescapes them before
// it turns each into a value: one text, or the items of a list (commas outside
// quotes). Spaces around an unquoted item go, quotes only group, and a
// backslash takes a C escape (\n, \x41, \101 …), joins a line, or is dropped.
// Only what tells a stored object from text matters here, so the bytes
// between escapes are taken as Latin-1.
QStringList unescapedValue(const QByteArray& d, int from, int to) {
  QStringList items;
  QString cur;
  bool list = false, inQuotes = false, quoted = false;
  int chopLimit = 0;
  auto chopSpaces = [&] {
    int end = cur.size();
    while (end > chopLimit && (cur.at(end - 1) == QLatin1Char(' ') || cur.at(end - 1) == QLatin1Char('\t'))) --end;
    cur.truncate(end);
  };
  auto skipSpaces = [&](int& i) {
    while (i < to && (d.at(i) == ' ' || d.at(i) == '\t')) ++i;
  };
  int i = from;
  skipSpaces(i);
  chopLimit = 0;
  while (i < to) {
    const char ch = d.at(i);
    if (ch == '\\') {
      if (++i >= to) break;
      const char e = d.at(i++);
      static const char kCodes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
                                       {'v', '\v'}, {'"', '"'},  {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
      bool simple = false;
      for (const auto& c : kCodes) {
        if (e == c[0]) {
          cur += QLatin1Char(c[1]);
          simple = true;
          break;
        }
      }
      if (simple) {
        chopLimit = cur.size();
        continue;
      }
      const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      };
      if (e == 'x' && i < to && isHex(d.at(i))) {
        uint v = 0;
        while (i < to && isHex(d.at(i))) v = (v << 4) + uint(QByteArray(1, d.at(i++)).toUInt(nullptr, 16));
        cur += QChar(static_cast<ushort>(v & 0xffff));
      } else if (e >= '0' && e <= '7') {
        uint v = uint(e - '0');
        while (i < to && d.at(i) >= '0' && d.at(i) <= '7') v = (v << 3) + uint(d.at(i++) - '0');
        cur += QChar(static_cast<ushort>(v & 0xffff));
      } else if (e == '\n' || e == '\r') {
        if (i < to && (d.at(i) == '\n' || d.at(i) == '\r') && d.at(i) != e) ++i;
      }
      chopLimit = cur.size();
      continue;
    }
    if (ch == '"') {
      ++i;
      quoted = true;
      inQuotes = !inQuotes;
      if (!inQuotes) {
        skipSpaces(i);
        chopLimit = cur.size();
      }
      continue;
    }
    if (ch == ',' && !inQuotes) {
      if (!quoted) chopSpaces();
      list = true;
      items.append(cur);
      cur.clear();
      quoted = false;
      ++i;
      skipSpaces(i);
      chopLimit = 0;
      continue;
    }
    int j = i + 1;
    while (j < to && d.at(j) != '\\' && d.at(j) != '"' && d.at(j) != ',') ++j;
    cur += QString::fromLatin1(d.constData() + i, j - i);
    i = j;
  }
  if (!quoted) chopSpaces();
  if (list || items.isEmpty()) items.append(cur);
  return items;
}

// The name of the stored object ("@Variant", "@Rect" …) a text of a value
// makes Qt's reader build, or empty for a plain text: "@", a name and "(…)".
// What this node writes never is one: a text led by '@' is written "@@…",
// and an empty list as "@Invalid()", which stands for no value.
QString storedObjectOf(const QString& item) {
  if (!item.startsWith(QLatin1Char('@')) || !item.endsWith(QLatin1Char(')'))) return QString();
  const int paren = item.indexOf(QLatin1Char('('));
  if (paren < 2) return QString();
  for (int k = 1; k < paren; ++k) {
    const QChar c = item.at(k);
    if (!((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))))
      return QString();
  }
  if (item == QLatin1String("@Invalid()")) return QString();
  return item.left(paren);
}

}  // namespace

QStringList keysAsRead(const QByteArray& text, bool* openQuote) {
  QStringList keys;
  const bool open = forEachSetting(text, [&keys](const QString& key, int, int) { keys.append(key); });
  if (openQuote) *openQuote = open;
  return keys;
}

QString contentFault(const QByteArray& text) {
  if (text.trimmed().isEmpty()) return QStringLiteral("it is empty");
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f) return QStringLiteral("it is not text");
  }
  // A sequence cut by the end of the file is as much damage as a bad one.
  QTextCodec::ConverterState state;
  (void)QTextCodec::codecForName("UTF-8")->toUnicode(text.constData(), text.size(), &state);
  if (state.invalidChars > 0 || state.remainingChars > 0) return QStringLiteral("it is not text");

  // One walk over the settings; a cut quote outranks a repeated key, which
  // outranks a stored object. Qt's reader builds such an object from its
  // bytes with no bound on what they claim; the node's own reading refuses it
  // before Qt sees the file.
  QSet<QString> seen;
  QString twice, stored;
  const bool openQuote = forEachSetting(text, [&](const QString& key, int from, int to) {
    if (!twice.isEmpty()) return;
    if (seen.contains(key)) {
      twice = QStringLiteral("the key '%1' appears twice").arg(key.left(64));
      return;
    }
    seen.insert(key);
    if (!stored.isEmpty()) return;
    for (const QString& item : unescapedValue(text, from, to)) {
      const QString name = storedObjectOf(item);
      if (name.isEmpty()) continue;
      stored = QStringLiteral("the value of '%1' is a stored %2, which this node never writes").arg(key.left(64), name);
      return;
    }
  });
  if (openQuote) return QStringLiteral("a quoted value runs to the end of the file: it was cut short");
  return twice.isEmpty() ? stored : twice;
}

QString nativeFilePath(const QString& application) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/tarnwick/") +
         application + QStringLiteral(".conf");
}

QString filePath() { return nativeFilePath(QStringLiteral("Node")); }

bool use(const std::function<void(QSettings&)>& fn) {
  {
    std::lock_guard<std::mutex> lock(g_recoverMutex);
    if (!settledLocked(filePath())) return false;
  }
  if (attempt(fn)) return true;
  {
    std::lock_guard<std::mutex> lock(g_recoverMutex);
    moveAsideIfThrows();
    if (!settledLocked(filePath())) return false;
  }
  return attempt(fn);
}

bool checkFile(const QString& path, qint64 maxBytes, const QString& consequence, const ValueRule& rule) {
  std::lock_guard<std::mutex> lock(g_recoverMutex);
  bool fit = false;
  judgeLocked(path, maxBytes, consequence, rule, &fit);
  return fit;
}

bool checkAtStart(const ValueRule& rule) { return checkFile(filePath(), kMaxFileBytes, nodeConsequence(), rule); }

void useUtf8(QSettings& s) { s.setIniCodec("UTF-8"); }

std::unique_ptr<QSettings> open(const QString& path) {
  QString file = path;
  {
    std::lock_guard<std::mutex> lock(g_recoverMutex);
    if (!settledLocked(path)) file = scratchPathFor(path);
  }
  auto s = std::make_unique<QSettings>(file, QSettings::IniFormat);
  useUtf8(*s);
  return s;
}

std::unique_ptr<QSettings> openNative(const QString& application) {
  const QString path = nativeFilePath(application);
  {
    std::lock_guard<std::mutex> lock(g_recoverMutex);
    if (!settledLocked(path)) {
      auto s = std::make_unique<QSettings>(scratchPathFor(path), QSettings::IniFormat);
      useUtf8(*s);
      return s;
    }
  }
  auto s = std::make_unique<QSettings>(QStringLiteral("tarnwick"), application);
  useUtf8(*s);
  return s;
}

std::unique_ptr<QSettings> openStore() { return openNative(QStringLiteral("Node")); }

bool syncDurably(QSettings& s) {
  if (isScratch(s.fileName())) return false;
  s.sync();
  if (s.status() != QSettings::NoError) return false;
  return platform::syncParentDir(s.fileName().toStdString());
}

}  // namespace node_settings
