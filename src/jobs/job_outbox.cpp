/*
 * Holds job events in memory and in a file of one JSON object per line until the receiver names
 * them in a reply. An event enters through enqueue, which filters its payload and writes it down;
 * the flusher thread in run then calls flushOnce, which sends the oldest batch, removes what was
 * acknowledged, rewrites the file and hands out verdicts. At startup load merges the file into the
 * queue, reading from the newest end. queueMutex guards the queue, the wake and stop flags and the
 * retry state; flushMutex keeps sends one at a time. The last functions build the request and read
 * the replies.
 */
#include "jobs/job_outbox.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRandomGenerator>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "foundation/hex.h"
#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "jobs/json_number.h"
#include "platform/file_sync.h"
#include "platform/system_random.h"
#include "platform/tick_clock.h"

namespace {

// The list of payload names that each kind may carry. A kind without fields yields a pointer to an
// empty list, while an unknown kind yields nullptr, and isOutboxEventKind depends on that
// difference. The map is built on the first call and not changed afterwards, so the pointers stay
// valid.
const std::vector<const char*>* allowedFields(const std::string& kind) {
  static const std::map<std::string, std::vector<const char*>> kinds = [] {
    const std::vector<const char*> none;
    std::map<std::string, std::vector<const char*>> m;
    m["received"] = {"digest", "staged", "pages", "copies", "colorMode", "duplex", "transport", "controlBinding",
                     "docPages"};
    m["started"] = none;
    m["finished"] = {"pagesOut"};
    m["failed"] = {"outcome", "pagesOut", "reason"};
    m["interrupted"] = {"pagesOut"};
    m["lost"] = none;
    m["decision"] = {"choice", "unanswered", "remoteDecisionId"};
    m["dropped"] = none;
    m["remote_decision_result"] = {"remoteDecisionId", "outcome"};
    m["reprint"] = {"ref", "jobToken", "pagesCount", "state", "expiresInMs"};
    m["jam_request"] = {"remedy", "pages", "pagesCount"};
    return m;
  }();
  auto it = kinds.find(kind);
  return it == kinds.end() ? nullptr : &it->second;
}

// Exact, case-sensitive comparison: "Expired" does not match "expired".
bool isClosedWord(const QString& text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text == QLatin1String(w)) return true;
  }
  return false;
}

bool isLowerHexOf(const QString& s, int n) {
  if (s.size() != n) return false;
  for (QChar c : s) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  }
  return true;
}

// Checks length and alphabet, not grammar: "1-3,7" passes, while "1 - 3" fails on its spaces and
// an empty text fails outright.
bool isPageSelection(const QString& s) {
  if (s.isEmpty() || s.size() > 512) return false;
  for (QChar c : s) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char(',') || c == QLatin1Char('-')))
      return false;
  }
  return true;
}

// Names that eventToJson writes from the event itself. A payload field under one of them would be
// overwritten there, so it is not let in.
bool isEnvelope(const char* f) {
  const std::string s(f);
  return s == "eventId" || s == "token" || s == "kind" || s == "at";
}

bool isLowerHexStd(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The cut counts UTF-16 units before encoding, so the result can hold more bytes than units: 128
// characters of three bytes each give 384 bytes. A value that is not a string becomes an empty
// string.
std::string cutUtf8(const QJsonValue& v, int units) {
  return v.isString() ? v.toString().left(units).toUtf8().toStdString() : std::string();
}

QByteArray trimmedAscii(const QByteArray& b) { return b.trimmed(); }

void logWarn(const QString& s) { Logger::log(Logger::WARN, s, __FILE__, __LINE__); }

// Data and (when it can) the file's metadata reach the disk.
bool syncToDisk(QFile& file) {
  // flush hands Qt's own buffer to the system first; a sync without it would miss the bytes still
  // held in the QFile.
  if (!file.flush()) return false;
  return platform::syncFd(file.handle());
}

}  // namespace

bool isOutboxEventKind(const std::string& kind) { return allowedFields(kind) != nullptr; }

// Builds a new object from the allowed names instead of deleting from the old one, so an unlisted
// field cannot slip through. It runs on enqueue, on writing and on reading; a second pass changes
// nothing, because rounded numbers and cut strings already meet the rules. A value that fails its
// rule is left out, and the rest of the event is kept.
QJsonObject sanitizeEventPayload(const std::string& kind, const QJsonObject& payload) {
  QJsonObject out;
  const auto* fields = allowedFields(kind);
  if (!fields) return out;
  for (const char* f : *fields) {
    if (isEnvelope(f)) continue;
    const QString name = QLatin1String(f);
    if (!payload.contains(name)) continue;
    const QJsonValue v = payload.value(name);
    const std::string field(f);
    // Must come before the general branches, which would accept a number or a string here.
    if (field == "unanswered" && !v.isBool()) continue;
    if (v.isBool()) {
      out.insert(name, v);
      continue;
    }
    if (v.isDouble()) {
      const double d = v.toDouble();
      // JSON cannot express NaN or infinity, so such a number is left out. Otherwise 2.5 becomes 3
      // and -2.5 becomes -3.
      if (std::isfinite(d)) out.insert(name, std::round(d));  // halves away from zero
      continue;
    }
    // Null, arrays and nested objects end here and are dropped.
    if (!v.isString()) continue;
    const QString s = v.toString();
    // Fixed-length hex values are dropped whole when the shape is wrong, since a shortened one
    // would no longer match anything.
    if (field == "controlBinding" && !isLowerHexOf(s, 64)) continue;
    if (field == "remoteDecisionId" && !isLowerHexOf(s, 32)) continue;
    if (field == "outcome" && kind == "remote_decision_result" &&
        !isClosedWord(s, {"applied", "already_decided", "expired", "printer_not_ready", "unknown_hold", "refused"}))
      continue;
    if (field == "remedy" && kind == "jam_request" && !isClosedWord(s, {"reprint", "refund"})) continue;
    // Needs its own branch ahead of the general cut: "1-120" shortened to "1-12" would name other
    // pages. Under the kind "received" the same field name follows the general rules.
    if (field == "pages" && kind == "jam_request") {
      if (isPageSelection(s)) out.insert(name, s);  // kept whole, never cut
      continue;
    }
    if (field == "state" && kind == "reprint" &&
        !isClosedWord(s, {"pending", "approved", "printing", "printed", "failed", "declined", "expired"}))
      continue;
    // Free text is limited to 128 UTF-16 units, not bytes.
    out.insert(name, s.left(128));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Events and lines

void osRandomBytes(unsigned char* buffer, std::size_t n) {
  if (n == 0) return;
  if (platform::systemRandom(buffer, n)) return;
  // Reached when the platform source fails. The buffer is filled again from its start, one draw
  // per byte, so nothing from the failed attempt remains.
  for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(QRandomGenerator::system()->generate());
}

// 16 random bytes become 32 lowercase hex digits, exactly the form parseOutboxEventLine demands.
// The id ties a reply to its event and exposes repeated lines in the file.
std::string newOutboxEventId() {
  unsigned char raw[16];
  osRandomBytes(raw, sizeof raw);
  return lowerHex(raw, sizeof raw);
}

// The envelope goes in after the payload, because insert replaces an existing member and the
// event's own id, token, kind and time must win. A double holds whole milliseconds exactly up to
// 2^53.
QJsonObject eventToJson(const OutboxEvent& event) {
  QJsonObject o = sanitizeEventPayload(event.kind, event.payload);
  o.insert(QStringLiteral("eventId"), QString::fromStdString(event.eventId));
  o.insert(QStringLiteral("token"), QString::fromStdString(event.token));
  o.insert(QStringLiteral("kind"), QString::fromStdString(event.kind));
  o.insert(QStringLiteral("at"), double(event.at));
  return o;
}

// The compact form has no line breaks, and JSON escapes those inside strings, so one event is
// always one line and the file can be split at '\n'.
QByteArray serializeOutboxEvent(const OutboxEvent& event) {
  return QJsonDocument(eventToJson(event)).toJson(QJsonDocument::Compact);
}

// Accepts a line only if the id, token, kind and time are all usable, and writes to out only after
// the last check, so a rejected line leaves it untouched. With a null out it merely validates.
bool parseOutboxEventLine(const QByteArray& line, OutboxEvent* out) {
  const QByteArray t = trimmedAscii(line);
  if (t.isEmpty()) return false;
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(t, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject o = doc.object();
  const std::string id = o.value(QStringLiteral("eventId")).toString().toStdString();
  const std::string token = o.value(QStringLiteral("token")).toString().toUtf8().toStdString();
  const std::string kind = o.value(QStringLiteral("kind")).toString().toStdString();
  if (!isLowerHexStd(id, 32)) return false;
  // Measured in UTF-8 bytes, the same limit that enqueue applies; otherwise an event could be
  // queued and then be refused when read back.
  if (token.empty() || token.size() > 128) return false;
  if (!isOutboxEventKind(kind)) return false;
  const QJsonValue at = o.value(QStringLiteral("at"));
  if (!at.isDouble()) return false;
  if (out) {
    out->eventId = id;
    out->token = token;
    out->kind = kind;
    out->at = jsonInt64(at);
    // The whole object serves as the payload source; the filter leaves the envelope and unknown
    // members behind.
    out->payload = sanitizeEventPayload(kind, o);
  }
  return true;
}

// Keeps file order. For a repeated id the first line wins and the later one is passed over without
// counting as unreadable; blank lines are not counted either.
std::vector<OutboxEvent> parseOutboxFile(const QByteArray& bytes, std::size_t* unreadable) {
  std::vector<OutboxEvent> events;
  std::set<std::string> seen;
  std::size_t bad = 0;
  for (const QByteArray& piece : bytes.split('\n')) {
    const QByteArray t = trimmedAscii(piece);
    if (t.isEmpty()) continue;
    OutboxEvent e;
    if (!parseOutboxEventLine(t, &e)) {
      ++bad;
      continue;
    }
    if (!seen.insert(e.eventId).second) continue;
    events.push_back(std::move(e));
  }
  if (unreadable) *unreadable = bad;
  return events;
}

// Returns a filtered copy in the same order; ids that match no event have no effect.
std::vector<OutboxEvent> compactAfterAck(const std::vector<OutboxEvent>& events, const std::set<std::string>& ackedIds) {
  std::vector<OutboxEvent> kept;
  for (const OutboxEvent& e : events) {
    if (!ackedIds.count(e.eventId)) kept.push_back(e);
  }
  return kept;
}

// Returns the trimmed text of lines that hold a JSON object, without checking their members or
// removing repeats. A file that cannot be opened gives an empty list and a count of 0.
std::vector<std::string> readLegacyJobJournal(const QString& path, std::size_t* unreadable) {
  std::vector<std::string> lines;
  std::size_t bad = 0;
  QFile f(path);
  if (f.open(QIODevice::ReadOnly)) {
    for (const QByteArray& piece : f.readAll().split('\n')) {
      const QByteArray t = trimmedAscii(piece);
      if (t.isEmpty()) continue;
      QJsonParseError err{};
      const QJsonDocument doc = json_reader::parse(t, &err);
      if (err.error == QJsonParseError::NoError && doc.isObject())
        lines.push_back(t.toStdString());
      else
        ++bad;
    }
  }
  if (unreadable) *unreadable = bad;
  return lines;
}

// ---------------------------------------------------------------------------
// The queue

qint64 outboxBackoffMs(int failures, double jitter, qint64 baseMs, qint64 capMs) {
  // The wait starts at baseMs and doubles with each further failure up to capMs; jitter then only
  // shortens it, by less than a fifth, so the cap holds. With a base of 1000, a cap of 60000, 3
  // failures and a jitter of 0.5, v becomes 4000 and 400 is taken off, giving 3600. A seventh
  // failure reaches 64000 and is capped at 60000.
  if (failures <= 0 || baseMs <= 0) return 0;
  if (!(jitter >= 0)) jitter = 0;  // also NaN
  if (jitter >= 1) jitter = 0.999999;
  qint64 v = baseMs;
  // Stops once the cap is reached, so a large failure count costs few rounds. The test against
  // half of LLONG_MAX keeps the doubling from overflowing when the cap itself is huge.
  for (int i = 1; i < failures && v < capMs; ++i) v = (v > LLONG_MAX / 2) ? LLONG_MAX : v * 2;
  const qint64 d = std::min(v, capMs);
  return d - static_cast<qint64>(std::trunc(double(d) * 0.2 * jitter));
}

// Divides a 32-bit number by 2^32, so the result lies in [0, 1): bytes 80 00 00 00 give 0.5, and
// 1.0 is not reachable.
double osJitterUnit() {
  unsigned char b[4];
  osRandomBytes(b, 4);
  const std::uint32_t n = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  return double(n) * (1.0 / 4294967296.0);
}

JobOutbox::JobOutbox(const QString& p, Sender s, VerdictFn v, Options o)
    : path(p), sender(std::move(s)), onVerdict(std::move(v)), options(std::move(o)) {
  // Defaults are filled in here so that later code can call jitter and clock without testing them.
  // A batch size outside 1 to 100 becomes 100, whether it was 0 or 500. The file is not read and
  // no thread is started until load and start are called.
  if (!options.jitter) options.jitter = osJitterUnit;
  if (!options.clock) options.clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
  if (options.maxBatch < 1 || options.maxBatch > 100) options.maxBatch = 100;
  if (options.maxEvents == 0) options.maxEvents = 20000;
}

JobOutbox::JobOutbox(const QString& p, Sender s, VerdictFn v) : JobOutbox(p, std::move(s), std::move(v), Options()) {}

JobOutbox::~JobOutbox() {
  stop();
  // stop() leaves the handle open when it is called on the flusher thread, since a thread cannot
  // join itself. In the usual case the handle is already 0 here.
  std::lock_guard<std::mutex> lock(threadMutex);
  if (flusher) {
    tw::detail::closeThread(flusher);
    flusher = 0;
  }
}

// The temporary file sits in the same folder as the real one, because a rename cannot cross file
// systems. Its name is fixed for a given outbox, which lets load find and delete a leftover.
QString JobOutbox::tempPath() const {
  const QFileInfo fi(path);
  return fi.absolutePath() + QStringLiteral("/tarnwick_outbox_") + fi.fileName() + QStringLiteral(".tmp");
}

// The caller holds queueMutex. After a failed append the end of the file can no longer be relied
// on, so the flag makes the next change write the whole queue instead of adding a line.
bool JobOutbox::appendLocked(const OutboxEvent& event) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const bool ok = platform::appendLine(QFile::encodeName(path).toStdString(),
                                       (serializeOutboxEvent(event) + '\n').toStdString());
  if (!ok) rewriteNeeded = true;
  return ok;
}

// Writes the whole queue to a temporary file and then swaps it in; the caller holds queueMutex. On
// each failure before the swap the old file is still in place and the temporary one is removed.
// rewriteNeeded is left to the callers, who set it from the result.
bool JobOutbox::rewriteLocked() {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QString tmp = tempPath();
  QFile f(tmp);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (const OutboxEvent& e : queue) {
    const QByteArray line = serializeOutboxEvent(e) + '\n';
    if (f.write(line) != line.size()) {
      f.close();
      QFile::remove(tmp);
      return false;
    }
  }
  // The data must reach the disk before the swap; otherwise a power cut could leave the real name
  // pointing at an incomplete file.
  if (!syncToDisk(f)) {
    f.close();
    QFile::remove(tmp);
    return false;
  }
  // Closed before the swap because Windows does not normally let an open file be renamed.
  f.close();
  if (!platform::replaceFile(QFile::encodeName(tmp).toStdString(), QFile::encodeName(path).toStdString())) {
    QFile::remove(tmp);
    return false;
  }
  return true;
}

namespace {

// What load reads at most: the newest part of a file over it. Far more than
// the most events the queue holds, so only events it would drop are skipped.
constexpr qint64 kOutboxReadMax = 16 * 1024 * 1024;

// The lines of a file newest first, read backwards in pieces down to a line
// start: a long file costs one piece of memory, and the reading stops once
// the caller has what it keeps.
class BackwardLines {
 public:
  // A line longer than one piece still works: it collects in carry, which grows by a piece per
  // round.
  static constexpr qint64 kPiece = 256 * 1024;

  // Reads no further back than the newest `most` bytes; what lies before
  // (and the line cut there) is counted in skipped().
  BackwardLines(QFile& file, qint64 most) : f(file), pos(file.size()) { floor = pos > most ? pos - most : 0; }

  // The next older line, untrimmed; false once the first line was given.
  bool next(QByteArray* line) {
    // Reads older pieces until at least one whole line is ready. For "a\nbb\ncc" in a single
    // piece, "cc" and "bb" become ready and "a" goes to carry; the calls then give "cc", "bb" and
    // finally "a". A file that ends in a line break first gives an empty line, which the caller
    // skips.
    while (ready.empty()) {
      if (done) return false;
      if (pos == floor) {
        done = true;
        // With a floor of 0, carry is the first line of the file and is handed out. Above 0 the
        // start of that line was not read, so it is dropped and its bytes are added to those
        // before the floor.
        if (floor > 0) {
          skippedBytes = floor + carry.size();
          carry.clear();
          return false;
        }
        line->swap(carry);
        carry.clear();
        return true;
      }
      const qint64 from = std::max(floor, pos - kPiece);
      if (!f.seek(from)) return false;
      QByteArray piece = f.read(pos - from);
      if (piece.size() != pos - from) return false;
      pos = from;
      // carry is the end of a line whose beginning lies in this piece, so it belongs directly
      // behind it.
      piece += carry;
      const int first = piece.indexOf('\n');
      if (first < 0) {
        carry.swap(piece);
        continue;
      }
      // After the first line break the piece holds whole lines; the part
      // before it joins the next older piece.
      int end = piece.size();
      for (int at = piece.lastIndexOf('\n'); at >= first; at = piece.lastIndexOf('\n', at - 1)) {
        ready.push_back(piece.mid(at + 1, end - at - 1));
        end = at;
        // Needed when the piece begins with a line break: at is then 0, and lastIndexOf with a
        // start of -1 searches from the end again, so the loop would not finish.
        if (at == first) break;
      }
      carry = piece.left(first);
      std::reverse(ready.begin(), ready.end());
    }
    *line = std::move(ready.back());
    ready.pop_back();
    return true;
  }
  qint64 skipped() const { return skippedBytes; }

 private:
  QFile& f;
  // Start of the part already read; it moves down towards floor.
  qint64 pos;
  qint64 floor = 0;
  // Bytes from pos up to the first line break after it, a line whose start may still be unread.
  QByteArray carry;
  std::vector<QByteArray> ready;  // oldest first; handed out from the back
  bool done = false;
  qint64 skippedBytes = 0;
};

// The newest `keep` valid, distinct events of an outbox file in file order
// (of two lines with one id the earlier wins), the unreadable lines among
// them, and how many lines are older than the oldest kept one.
struct OutboxRead {
  std::vector<OutboxEvent> events;
  QByteArray unreadableLines;
  std::size_t unreadable = 0;
  // The backward read counts non-empty lines here without fully checking them; the forward read
  // counts distinct valid events.
  std::size_t older = 0;
  qint64 skipped = 0;
  // The file does not end in a line break, so the next append would run into its last line.
  bool tornTail = false;
};

// The event id of a line older than the window, read without a parse when the
// line holds one "eventId" member in the node's own form; empty when it holds
// no event.
std::string olderLineEventId(const QByteArray& t) {
  static const QByteArray key("\"eventId\":\"");
  const int at = t.indexOf(key);
  if (at < 0 && !t.contains("eventId")) return std::string();
  const int from = at + key.size();
  // Quick path for the form serializeOutboxEvent writes: one key, 32 hex digits and a closing
  // quote. The size test comes before t.at(from + 32), which must not go past the end. A damaged
  // line can pass too; that at worst causes a forward read, which parses the lines properly.
  if (at >= 0 && t.indexOf(key, from) < 0 && from + 33 <= t.size() && t.at(from + 32) == '"') {
    const std::string id = t.mid(from, 32).toStdString();
    if (isLowerHexStd(id, 32)) return id;
  }
  // Other spellings, such as a space after the colon, need the full parse.
  OutboxEvent e;
  return parseOutboxEventLine(t, &e) ? e.eventId : std::string();
}

// The whole-file rules over the newest `most` bytes, in file order: what the
// backward read falls back to when an id of the window comes back in an older
// line (the older line is the event's, and the window moves).
OutboxRead readOutboxForward(QFile& f, qint64 most, std::size_t keep) {
  OutboxRead r;
  const qint64 size = f.size();
  qint64 from = size > most ? size - most : 0;
  if (!f.seek(from)) return r;
  if (from > 0) {
    // Dropped even if the limit happens to fall on a line start, since that cannot be told from
    // here.
    const QByteArray cut = f.readLine();  // the line the limit cuts through
    from += cut.size();
    r.skipped = from;
  }
  std::vector<OutboxEvent> events;
  std::set<std::string> seen;
  std::vector<QByteArray> unreadable;
  while (!f.atEnd()) {
    const QByteArray t = trimmedAscii(f.readLine());
    if (t.isEmpty()) continue;
    OutboxEvent e;
    if (!parseOutboxEventLine(t, &e)) {
      unreadable.push_back(t);
      continue;
    }
    if (seen.insert(e.eventId).second) events.push_back(std::move(e));
  }
  // Keeps the newest events: with 5 distinct ones and a keep of 3, first is 2 and the two oldest
  // are counted as older.
  const std::size_t first = events.size() > keep ? events.size() - keep : 0;
  r.older = first;
  r.events.assign(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::make_move_iterator(events.end()));
  r.unreadable = unreadable.size();
  for (const QByteArray& line : unreadable) r.unreadableLines += line + '\n';
  return r;
}

OutboxRead readOutboxNewest(const QString& path, std::size_t keep) {
  OutboxRead r;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || f.size() == 0) return r;
  // Starts as a line break so that a failed read does not count as a torn end.
  char last = '\n';
  if (f.seek(f.size() - 1) && f.getChar(&last)) r.tornTail = last != '\n';
  BackwardLines lines(f, kOutboxReadMax);
  std::vector<OutboxEvent> newestFirst;
  std::vector<bool> superseded;
  std::map<std::string, std::size_t> at;  // event id -> its oldest line so far
  std::vector<QByteArray> unreadable;
  std::size_t distinct = 0;
  bool windowMoves = false;
  QByteArray raw;
  while (lines.next(&raw)) {
    const QByteArray t = trimmedAscii(raw);
    if (t.isEmpty()) continue;
    // From here the window is full. Lines are counted and, until one match is found, compared by
    // id with the events in the window.
    if (distinct >= keep) {
      ++r.older;
      // Older lines are not parsed, but an id of the window among them is
      // that event's first line: the whole-file rules decide then.
      if (!windowMoves) {
        const std::string id = olderLineEventId(t);
        windowMoves = !id.empty() && at.count(id) > 0;
      }
      continue;
    }
    OutboxEvent e;
    if (!parseOutboxEventLine(t, &e)) {
      unreadable.push_back(t);
      continue;
    }
    auto seen = at.find(e.eventId);
    // Going backwards, this line is older than the one already held, and the earlier line wins.
    // The newer entry is marked and the map points to this one; distinct stays the same, so a
    // repeat takes no place in the window.
    if (seen != at.end()) {
      superseded[seen->second] = true;
      seen->second = newestFirst.size();
    } else {
      ++distinct;
      at.emplace(e.eventId, newestFirst.size());
    }
    newestFirst.push_back(std::move(e));
    superseded.push_back(false);
  }
  // Example with a keep of 2 and lines A, B, C, A again: the backward read holds the last A and C,
  // then meets the first A. By the whole-file rule A is the oldest event, so the right answer is B
  // and C, which the forward read gives.
  if (windowMoves) {
    const bool torn = r.tornTail;
    r = readOutboxForward(f, kOutboxReadMax, keep);
    r.tornTail = torn;
    return r;
  }
  r.skipped = lines.skipped();
  // Walks from the back to restore file order, leaving out entries replaced by an earlier line.
  for (std::size_t i = newestFirst.size(); i-- > 0;)
    if (!superseded[i]) r.events.push_back(std::move(newestFirst[i]));
  r.unreadable = unreadable.size();
  for (std::size_t i = unreadable.size(); i-- > 0;) r.unreadableLines += unreadable[i] + '\n';
  return r;
}

}  // namespace

// Puts the file's events ahead of those already queued, so events enqueued before load are kept
// and sent after the older ones. The result counts what was found in the file, including entries
// beyond the limit, and is not the queue size. Messages are logged after the lock is released.
std::size_t JobOutbox::load() {
  std::size_t unreadable = 0, dropped = 0, fileCount = 0;
  qint64 skipped = 0;
  bool rewriteTried = false, rewriteOk = true, keptAside = true;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // A leftover here comes from a rewrite that never reached its swap, so the real file still
    // stands.
    QFile::remove(tempPath());
    // Newest first and no further than the queue holds: events beyond its
    // limit are counted, never parsed.
    OutboxRead read = readOutboxNewest(path, options.maxEvents);
    skipped = read.skipped;
    unreadable = read.unreadable;
    std::vector<OutboxEvent>& fromFile = read.events;
    fileCount = fromFile.size() + read.older;
    // Events enqueued earlier may already be in the file; the ids keep them from being queued
    // twice.
    std::set<std::string> ids;
    for (const OutboxEvent& e : fromFile) ids.insert(e.eventId);
    std::deque<OutboxEvent> merged(fromFile.begin(), fromFile.end());
    for (const OutboxEvent& e : queue) {
      if (!ids.count(e.eventId)) merged.push_back(e);
    }
    queue.swap(merged);
    dropped = read.older;
    // The merge can exceed the limit although the file part does not: 20000 from the file plus 5
    // in memory, under a limit of 20000, drops the 5 oldest.
    if (queue.size() > options.maxEvents) {
      const std::size_t over = queue.size() - options.maxEvents;
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(over));
      dropped += over;
    }
    if (unreadable > 0)
      keptAside = platform::appendLine(QFile::encodeName(path + QStringLiteral(".damaged")).toStdString(),
                                       read.unreadableLines.toStdString());
    const bool tornTail = read.tornTail;
    // Unreadable lines leave the file only once they are kept elsewhere.
    if (keptAside && (dropped > 0 || unreadable > 0 || tornTail || rewriteNeeded || skipped > 0)) {
      rewriteTried = true;
      rewriteOk = rewriteLocked();
      // A failed rewrite stays marked, so the next enqueue writes the whole queue.
      rewriteNeeded = !rewriteOk;
    }
    if (!queue.empty()) wakeRequested = true;
  }
  queueChanged.notify_all();
  if (skipped > 0)
    logWarn(QStringLiteral("[Outbox] the job outbox at %1 is over %2 MB; read only its newest %2 MB, and the "
                           "%3 older bytes are dropped as over its limit")
                .arg(path)
                .arg(kOutboxReadMax / (1024 * 1024))
                .arg(skipped));
  if (unreadable > 0)
    logWarn(QStringLiteral("[Outbox] skipped %1 unreadable line(s) in the job outbox (a write cut short); the rest "
                           "were kept")
                .arg(unreadable));
  if (unreadable > 0 && keptAside)
    Logger::log(Logger::INFO, QStringLiteral("[Outbox] the unreadable line(s) are kept in %1.damaged").arg(path),
                __FILE__, __LINE__);
  if (!keptAside)
    logWarn(QStringLiteral("[Outbox] could not keep the unreadable line(s) in %1.damaged; the job outbox is left "
                           "as it is")
                .arg(path));
  if (dropped > 0)
    logWarn(QStringLiteral("[Outbox] the job outbox was over its limit; dropped the oldest %1 event(s)").arg(dropped));
  if (rewriteTried && !rewriteOk)
    logWarn(QStringLiteral("[Outbox] could not rewrite the job outbox; will retry on the next change"));
  return fileCount;
}

// Queues the event even when the disk write fails, so a returned id means it will be sent while
// the process runs; stored tells whether it also reached the file. An empty id means it was
// refused.
std::string JobOutbox::enqueue(const std::string& token, const std::string& kind, const QJsonObject& payload,
                               qint64 atMs, bool* stored) {
  if (stored) *stored = false;
  if (!isOutboxEventKind(kind) || token.empty() || token.size() > 128) {
    logWarn(QStringLiteral("[Outbox] refused an event with an unknown kind or an unusable token"));
    return std::string();
  }
  OutboxEvent e;
  e.eventId = newOutboxEventId();
  e.token = token;
  e.kind = kind;
  e.at = atMs > 0 ? atMs : options.clock();
  e.payload = sanitizeEventPayload(kind, payload);
  std::size_t removed = 0;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // Makes room for one more: at 20000 of 20000, one event goes and the size is 20000 again after
    // the push. The dropped event's line is still in the file, hence the rewrite.
    if (queue.size() >= options.maxEvents) {
      removed = queue.size() - options.maxEvents + 1;
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(removed));
      rewriteNeeded = true;
    }
    // Must come before the write, because rewriteLocked saves the queue as it stands and so
    // includes this event without an append.
    queue.push_back(e);
    if (rewriteNeeded) {
      written = rewriteLocked();
      rewriteNeeded = !written;
    } else {
      written = appendLocked(e);
    }
    wakeRequested = true;
  }
  queueChanged.notify_all();
  if (removed > 0)
    logWarn(QStringLiteral("[Outbox] the job outbox is full; dropped the oldest %1 event(s). The server resolves a "
                           "job whose report never came.")
                .arg(removed));
  if (!written)
    logWarn(QStringLiteral("[Outbox] could not write the job outbox; the event is held in memory and the file will be "
                           "rewritten on the next change"));
  if (stored) *stored = written;
  return e.eventId;
}

void JobOutbox::notifyReconnect() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    wakeRequested = true;
    // Ends a backoff in progress: the waiting loop in run tests failures and leaves once it is 0.
    failures = 0;
    nextAttemptMs = 0;
  }
  queueChanged.notify_all();
}

int JobOutbox::consecutiveFailures() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return failures;
}

// Sends one batch. Returns -1 when the send failed, otherwise the number of events acknowledged,
// which is 0 for an empty queue. The sender runs under flushMutex but without queueMutex, so
// enqueue is not held up by a slow network.
int JobOutbox::flushOnce() {
  std::vector<OutboxVerdict> verdicts;
  bool sentOk = false;
  {
    std::lock_guard<std::mutex> flushLock(flushMutex);
    std::vector<OutboxEvent> batch;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      // The batch is a copy, and the events stay in the queue and file until acknowledged, so a
      // crash during the send loses none of them.
      const std::size_t n = std::min(queue.size(), static_cast<std::size_t>(options.maxBatch));
      batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (batch.empty()) return 0;
    OutboxSendResult result;
    if (sender) {
      try {
        result = sender(batch);
      } catch (...) {
        // An exception counts as a failed send and leads to the normal retry.
        result = OutboxSendResult();
      }
    }
    sentOk = result.ok;
    bool rewriteFailed = false;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      std::set<std::string> acked;
      if (result.ok) {
        // An event counts as acknowledged once its id is in the reply, even with applied false;
        // the verdict passes that on, and the event is not sent again. Ids outside the batch are
        // ignored, and for a repeated id the first entry counts.
        for (const OutboxResult& r : result.results) {
          if (acked.count(r.eventId)) continue;
          for (const OutboxEvent& e : batch) {
            if (e.eventId != r.eventId) continue;
            acked.insert(r.eventId);
            verdicts.push_back({e.eventId, e.token, e.kind, r.applied, r.state, r.directive, r.refundPaise});
            break;
          }
        }
      }
      if (!acked.empty()) {
        std::deque<OutboxEvent> kept;
        // Filters by id instead of removing the first n, since enqueue may have added events or
        // dropped old ones during the send.
        for (OutboxEvent& e : queue) {
          if (!acked.count(e.eventId)) kept.push_back(std::move(e));
        }
        queue.swap(kept);
        const bool ok = rewriteLocked();
        rewriteNeeded = !ok;
        rewriteFailed = !ok;
        // If only part was acknowledged, say 7 of 10, the rest waits about one base interval.
        // Without that wait run would send the remainder again at once.
        if (acked.size() == batch.size()) {
          failures = 0;
          nextAttemptMs = 0;
        } else {
          failures = 1;
          nextAttemptMs = platform::monotonicMs() +
                          outboxBackoffMs(1, options.jitter(), options.backoffBaseMs, options.backoffCapMs);
        }
      } else {
        // Includes a well-formed reply that names none of the batch; it would otherwise be
        // repeated without a pause.
        ++failures;
        nextAttemptMs = platform::monotonicMs() +
                        outboxBackoffMs(failures, options.jitter(), options.backoffBaseMs, options.backoffCapMs);
      }
    }
    if (rewriteFailed)
      logWarn(QStringLiteral("[Outbox] could not rewrite the job outbox after an acknowledgement; the acknowledged "
                             "events may be sent again (the server ignores repeats)"));
  }
  // Both locks are released by now, so a callback may call enqueue or pending without blocking
  // itself.
  for (const OutboxVerdict& v : verdicts) {
    if (!onVerdict) break;
    try {
      onVerdict(v);
    } catch (...) {
      // One failing callback must not hold back the other verdicts.
    }
  }
  if (!sentOk) return -1;
  return static_cast<int>(verdicts.size());
}

// Sleeps while the queue is empty, waits out a backoff, and otherwise sends batch after batch.
// queueMutex is held throughout except while waiting and during the flush.
void JobOutbox::run() {
  // Lets stop recognise a call made from this thread, for example out of a verdict callback.
  flusherThreadId.store(tw::this_thread_id());
  std::unique_lock<std::mutex> lock(queueMutex);
  while (!stopRequested) {
    if (queue.empty()) {
      queueChanged.wait(lock, [this] { return stopRequested || wakeRequested; });
      wakeRequested = false;
      continue;
    }
    const qint64 now = platform::monotonicMs();
    if (failures > 0 && nextAttemptMs > now) {
      const qint64 deadline = nextAttemptMs;
      // New events do not shorten the wait; a reconnection (failures back to 0) or stop does.
      while (!stopRequested && failures > 0) {
        // Recomputed on each round, because an enqueue wakes the wait early and the remaining time
        // must not start over.
        const qint64 left = deadline - platform::monotonicMs();
        if (left <= 0) break;
        queueChanged.wait_for(lock, std::chrono::milliseconds(left));
      }
      continue;
    }
    wakeRequested = false;
    // flushOnce locks queueMutex itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    flushOnce();
    lock.lock();
  }
}

// Does nothing while a thread handle exists. Clearing stopRequested allows a new start after a
// stop.
void JobOutbox::start() {
  std::lock_guard<std::mutex> threadLock(threadMutex);
  if (flusher) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopRequested = false;
  }
  auto body = [this] { run(); };
  tw::thread_id id = 0;
  flusher = tw::detail::startThread(new tw::detail::Task<decltype(body)>(std::move(body)), &id);
}

// Waits for the flusher to end, including a send in progress, which is not interrupted. Setting
// the flag under the mutex ensures the flusher cannot miss the wake-up between its check and its
// wait.
void JobOutbox::stop() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopRequested = true;
  }
  queueChanged.notify_all();
  const std::uint32_t fid = flusherThreadId.load();
  if (fid != 0 && fid == tw::this_thread_id()) return;  // the flusher ends by itself after this flush
  std::lock_guard<std::mutex> threadLock(threadMutex);
  if (flusher) {
    tw::detail::joinThread(flusher);
    tw::detail::closeThread(flusher);
    flusher = 0;
  }
  // Systems reuse thread ids; a stale one could make a later caller look like the flusher and skip
  // the join.
  flusherThreadId.store(0);
}

// A snapshot: the queue may change as soon as the lock is released.
std::vector<OutboxEvent> JobOutbox::pending() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return std::vector<OutboxEvent>(queue.begin(), queue.end());
}

std::set<std::string> JobOutbox::pendingTokens() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  std::set<std::string> tokens;
  for (const OutboxEvent& e : queue) tokens.insert(e.token);
  return tokens;
}

std::size_t JobOutbox::pendingCount() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return queue.size();
}

// ---------------------------------------------------------------------------
// The events exchange and the open-jobs reply

QByteArray outboxRequestBody(const std::string& shopcode, const std::vector<OutboxEvent>& events) {
  // Events keep their queue order and pass through the same filter as the file lines, so nothing
  // is sent that would not also be stored.
  QJsonArray list;
  for (const OutboxEvent& e : events) list.append(eventToJson(e));
  QJsonObject o;
  o.insert(QStringLiteral("shopcode"), QString::fromStdString(shopcode));
  o.insert(QStringLiteral("caps"), QJsonArray{QStringLiteral("server_jobs/1"), QStringLiteral("ticket/1"),
                                              QStringLiteral("remote_decision/1")});
  o.insert(QStringLiteral("events"), list);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// ok means that the body is an object with a results array, even an empty one. Entries without a
// usable id are skipped and do not spoil the others.
OutboxSendResult parseOutboxResponse(const QByteArray& body) {
  OutboxSendResult res;
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(body, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return res;
  const QJsonValue results = doc.object().value(QStringLiteral("results"));
  if (!results.isArray()) return res;
  res.ok = true;
  for (const QJsonValue& v : results.toArray()) {
    const QJsonObject o = v.toObject();
    const QJsonValue id = o.value(QStringLiteral("eventId"));
    const std::string eventId = id.isString() ? id.toString().toUtf8().toStdString() : std::string();
    if (eventId.empty()) continue;
    OutboxResult r;
    r.eventId = eventId;
    r.applied = o.value(QStringLiteral("applied")).toBool(false);
    r.state = cutUtf8(o.value(QStringLiteral("state")), 128);
    r.directive = cutUtf8(o.value(QStringLiteral("directive")), 128);
    const QJsonValue refund = o.value(QStringLiteral("refundPaise"));
    // -1 stands for no amount: missing, not a number or negative. A refund of 0 stays 0 and can be
    // told apart.
    r.refundPaise = (refund.isDouble() && refund.toDouble() >= 0) ? jsonInt64(refund) : -1;
    res.results.push_back(std::move(r));
  }
  return res;
}

// Updates support on a clear answer only: 404, or a success with a readable body. Other statuses
// leave it as it was, so a passing server error does not change what is known.
OutboxSendResult outboxResultFromHttp(int status, bool ok, const QByteArray& body, OutboxServerSupport* support) {
  if (status == 404) {
    if (support) *support = OutboxServerSupport::NoEventsEndpoint;
    return OutboxSendResult();
  }
  if (status >= 200 && status <= 299 && ok) {
    OutboxSendResult res = parseOutboxResponse(body);
    if (res.ok && support) *support = OutboxServerSupport::TakesEvents;
    return res;
  }
  return OutboxSendResult();
}

// False means the list is unknown, which differs from true with an empty list. out is replaced
// only on success.
bool parseOpenJobsResponse(const QByteArray& body, std::vector<ServerOpenJob>* out) {
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(body, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonValue jobs = doc.object().value(QStringLiteral("jobs"));
  if (!jobs.isArray()) return false;
  const QJsonArray list = jobs.toArray();
  // Counts raw entries, before those without a token are skipped: 499 are accepted, 500 are
  // refused, since a shortened list would look complete.
  if (list.size() >= 500) return false;  // may have been cut at the service's page limit
  std::vector<ServerOpenJob> parsed;
  for (const QJsonValue& v : list) {
    const QJsonObject o = v.toObject();
    ServerOpenJob j;
    j.token = cutUtf8(o.value(QStringLiteral("token")), 128);
    if (j.token.empty()) continue;
    j.state = cutUtf8(o.value(QStringLiteral("state")), 32);
    j.digest = cutUtf8(o.value(QStringLiteral("digest")), 64);
    j.staged = o.value(QStringLiteral("staged")).toBool(false);
    const QJsonValue deadline = o.value(QStringLiteral("deadlineAt"));
    j.deadlineAt = jsonInt64(deadline);
    j.directive = cutUtf8(o.value(QStringLiteral("directive")), 32);
    parsed.push_back(std::move(j));
  }
  if (out) out->swap(parsed);
  return true;
}
