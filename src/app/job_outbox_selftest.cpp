// The outbox's built-in self-test: back-off, payload rules, lines and files,
// the events exchange and the open-jobs reply; the file and flusher rules run
// in a scratch folder that is removed afterwards.
#include "app/job_outbox_selftest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/job_outbox.h"
#include "reconcile/remote_decision.h"
#include "reprints/free_reprint.h"

namespace {

using Check = std::function<void(bool, const std::string&)>;

// A file that cannot be opened reads as empty. A check that some text is absent therefore proves
// something only next to one showing that the file has content.
QByteArray readAllOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes past JobOutbox and adds no newline, which lets a test imitate a write that was cut off.
void appendRaw(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(bytes);
}

// Acknowledges each event of the batch under its own id, in batch order. The -1 stands for no
// refund figure.
OutboxSendResult ackAll(const std::vector<OutboxEvent>& events) {
  OutboxSendResult r;
  r.ok = true;
  for (const OutboxEvent& e : events) r.results.push_back({e.eventId, true, "delivered", "print", -1});
  return r;
}

// Searches arrays and objects at any depth. It is true when a number equals the given one or a key
// contains the given text in any case, so refundPaise matches refund. Text values are not
// searched.
bool jsonValueMentions(const QJsonValue& v, double number, const QString& key) {
  if (v.isDouble()) return v.toDouble() == number;
  if (v.isArray()) {
    for (const QJsonValue& e : v.toArray())
      if (jsonValueMentions(e, number, key)) return true;
    return false;
  }
  if (v.isObject()) {
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (it.key().contains(key, Qt::CaseInsensitive) || jsonValueMentions(it.value(), number, key)) return true;
    }
  }
  return false;
}

// Eight fields, of which only digest and pages may survive on a received event. The others stand
// for private data, money, a false event id and a nested object.
QJsonObject receivedWithSecrets() {
  QJsonObject p;
  p.insert("digest", "ab12");
  p.insert("fileName", "Passport scan.pdf");
  p.insert("owner", "dev-42");
  p.insert("amount", 25);
  p.insert("paidPaise", 2500);
  p.insert("eventId", "forged");
  p.insert("pages", 3);
  p.insert("nested", QJsonObject{{"a", 1}});
  return p;
}

void payloadRules(const Check& check) {
  const QJsonObject r = sanitizeEventPayload("received", receivedWithSecrets());
  check(r.size() == 2 && r.value("digest").toString() == "ab12" && r.value("pages").toInt() == 3,
        "a received payload keeps only digest and pages");
  check(sanitizeEventPayload("started", receivedWithSecrets()).isEmpty(), "started carries no payload");
  // The zero is tested with contains, because a missing field would also read as 0.
  check(sanitizeEventPayload("received", {{"docPages", 12}}).value("docPages").toInt() == 12 &&
            sanitizeEventPayload("received", {{"docPages", 0}}).contains("docPages"),
        "docPages 12 and 0 are kept");
  // Upper-case digits are refused rather than converted, and the same valid value is dropped on
  // another kind of event.
  check(sanitizeEventPayload("received", {{"controlBinding", QString(64, 'a')}}).size() == 1 &&
            sanitizeEventPayload("received", {{"controlBinding", QString(64, 'A')}}).isEmpty() &&
            sanitizeEventPayload("finished", {{"controlBinding", QString(64, 'a')}}).isEmpty(),
        "a control binding must be 64 lower-case hex, and only on received");
  const QJsonObject d = sanitizeEventPayload("decision", {{"choice", "refund"}, {"unanswered", true}, {"reason", "x"}});
  check(d.size() == 2 && d.value("unanswered").toBool(), "decision keeps choice and unanswered");
  // A text or a number is not converted to a boolean; the field is dropped.
  check(sanitizeEventPayload("decision", {{"unanswered", "yes"}}).isEmpty() &&
            sanitizeEventPayload("decision", {{"unanswered", 1}}).isEmpty() &&
            sanitizeEventPayload("failed", {{"unanswered", true}}).isEmpty(),
        "unanswered must be a boolean, and only on decision");
  const QString id = "0123456789abcdef0123456789abcdef";
  // Three fields go in and two come out, as deciderName is dropped. The upper-case id must vanish
  // even though its length is right.
  check(sanitizeEventPayload("decision", {{"choice", "reprint"}, {"remoteDecisionId", id}, {"deciderName", "A"}})
                .size() == 2 &&
            sanitizeEventPayload("decision", {{"remoteDecisionId", id.toUpper()}}).isEmpty() &&
            sanitizeEventPayload("finished", {{"remoteDecisionId", id}}).isEmpty(),
        "who decided never travels, and decision ids must be 32 lower-case hex");
  // The payload comes from the function that builds such results, so this fails if builder and
  // filter ever disagree on field names or outcome words.
  const QJsonObject rd = sanitizeEventPayload("remote_decision_result",
                                              remoteDecisionResultPayload(id, RemoteOutcome::AlreadyDecided));
  check(rd.size() == 2 && rd.value("outcome").toString() == "already_decided",
        "the remote-decision result payload survives the rules");
  check(sanitizeEventPayload("remote_decision_result", {{"outcome", "it went fine"}}).isEmpty(),
        "an unknown outcome is dropped");
  ReprintHold hold;
  hold.record.token = "#TRK-9";
  hold.record.reprintRequests = 3;
  hold.pages = {2, 3};
  hold.atMs = 1000;
  QJsonObject rp;
  // The hold began at 1000 and is reported at 61000, so 60000 ms of a 600000 ms window are gone
  // and 540000 remain. The reference joins the token and the request number, giving #TRK-9#3.
  const bool built = reprintReportPayload(hold, ReprintState::Pending, 61000, &rp);
  // Added after building, so the filter has something to remove: a reprint may carry the number of
  // pages but not this selection or a file name.
  rp.insert("pages", "2-3");
  rp.insert("fileName", "x.pdf");
  const QJsonObject rps = sanitizeEventPayload("reprint", rp);
  check(built && rps.size() == 5 && rps.value("ref").toString() == "#TRK-9#3" && rps.value("pagesCount").toInt() == 2 &&
            rps.value("state").toString() == "pending" && rps.value("expiresInMs").toDouble() == 540000,
        "a pending reprint report keeps its five fields");
  check(sanitizeEventPayload("reprint", {{"state", "refused"}}).isEmpty(), "reprint drops the state refused");
  // The odd pages from 1 to 79 are 40 numbers: 5 of one digit, 35 of two, and 39 commas, together
  // 114 characters. A shorter limit on text fields would cut this selection.
  const QString pages114 =
      "1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31,33,35,37,39,41,43,45,47,49,51,53,55,57,59,61,63,65,67,69,71,73,75,77,79";
  const QJsonObject jam = sanitizeEventPayload(
      "jam_request", {{"remedy", "reprint"}, {"pages", pages114}, {"pagesCount", 40}, {"fileName", "x"}, {"owner", "o"}});
  check(jam.size() == 3 && jam.value("pages").toString() == pages114, "a jam request keeps its whole page selection");
  // An over-long selection is dropped, not shortened, because a cut could turn page 79 into page 7
  // and name the wrong sheet.
  check(sanitizeEventPayload("jam_request", {{"remedy", "keep_charge"}}).isEmpty() &&
            sanitizeEventPayload("jam_request", {{"pages", "3-5; x"}}).isEmpty() &&
            sanitizeEventPayload("jam_request", {{"pages", QString(513, '1')}}).isEmpty(),
        "jam remedies and selections are checked, and an over-long selection is dropped");
  // Rounding to the nearest even number would give 2 and -2 here, so the halves tell the two
  // methods apart. A boolean must not turn into 1.
  check(sanitizeEventPayload("finished", {{"pagesOut", 2.5}}).value("pagesOut").toDouble() == 3 &&
            sanitizeEventPayload("finished", {{"pagesOut", -2.5}}).value("pagesOut").toDouble() == -3 &&
            sanitizeEventPayload("received", {{"pages", true}}).value("pages").isBool(),
        "numbers round half away from zero and booleans stay booleans");
  // The payload has already been through the filter, so filtering it again while writing must
  // change nothing.
  OutboxEvent e{newOutboxEventId(), "#TRK-R", "remote_decision_result", 1700000000000, rd};
  OutboxEvent back;
  check(parseOutboxEventLine(serializeOutboxEvent(e), &back) && back.payload == rd,
        "a remote_decision_result line reads back unchanged");
  // Not applied is still an answer for this event. The reply counts as a good send even though
  // state is null and the kind was not known.
  const OutboxSendResult old = parseOutboxResponse(
      QByteArray("{\"results\":[{\"eventId\":\"") + e.eventId.c_str() +
      "\",\"applied\":false,\"state\":null,\"directive\":\"none\",\"reason\":\"unknown_kind\"}]}");
  check(old.ok && old.results.size() == 1 && !old.results[0].applied,
        "an older service's unknown_kind answer is a result");
}

void lineRules(const Check& check) {
  // The event holds the unfiltered payload, so the checks below show that the filter is applied
  // when the line is written.
  OutboxEvent e{newOutboxEventId(), "#TRK-1", "received", 1700000000123, receivedWithSecrets()};
  const QByteArray line = serializeOutboxEvent(e);
  bool clean = true;
  for (const char* bad : {"fileName", "Passport", "owner", "amount", "paid", "forged"}) clean = clean && !line.contains(bad);
  check(clean, "a received line holds no file name, owner, amount or forged id");
  OutboxEvent back;
  // The event's own id must come back, not the one planted in the payload.
  check(parseOutboxEventLine(line, &back) && back.eventId == e.eventId && back.token == e.token &&
            back.kind == e.kind && back.at == e.at && back.payload == sanitizeEventPayload("received", e.payload),
        "an event reads back from its line");
  check(!parseOutboxEventLine(line.left(line.size() / 2), nullptr), "the first half of a line is rejected");
  const std::string a = newOutboxEventId(), b = newOutboxEventId();
  bool hex = a.size() == 32 && b.size() == 32 && a != b;
  for (char c : a + b) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  check(hex, "event ids are 32 lower-case hex digits and differ");
  // The acknowledged event sits in the middle, which shows that both neighbours stay and keep
  // their order.
  std::vector<OutboxEvent> three{{"a", "t", "lost", 1, {}}, {"b", "t", "lost", 1, {}}, {"c", "t", "lost", 1, {}}};
  const auto kept = compactAfterAck(three, {"b"});
  check(kept.size() == 2 && kept[0].eventId == "a" && kept[1].eventId == "c", "compaction removes only acked ids");
  std::size_t unreadable = 0;
  // The same event twice counts once and is no error. Only the 20-byte fragment without an end is
  // counted as unreadable.
  const auto parsed = parseOutboxFile(line + "\n" + line + "\n" + line.left(20), &unreadable);
  check(parsed.size() == 1 && unreadable == 1, "a duplicate and a torn tail read as one event and one unreadable line");
}

void exchangeRules(const Check& check) {
  OutboxEvent e{newOutboxEventId(), "#TRK-1", "received", 1, receivedWithSecrets()};
  const QByteArray body = outboxRequestBody("shop123", {e});
  check(body.contains("\"caps\":[\"server_jobs/1\",\"ticket/1\",\"remote_decision/1\"]") &&
            body.contains(e.eventId.c_str()) && !body.contains("Passport"),
        "the request body carries the caps and the event, never the file name");
  // The second entry has no event id and cannot be matched to anything. It is dropped alone and
  // does not spoil the rest of the reply.
  const OutboxSendResult r = parseOutboxResponse(
      "{\"results\":[{\"eventId\":\"e1\",\"applied\":true,\"state\":\"printing\",\"directive\":\"print\","
      "\"refundPaise\":500},{\"applied\":true}],\"serverTime\":1}");
  check(r.ok && r.results.size() == 1 && r.results[0].eventId == "e1" && r.results[0].applied &&
            r.results[0].state == "printing" && r.results[0].directive == "print" && r.results[0].refundPaise == 500,
        "a results reply parses, and an entry without an id is dropped");
  check(!parseOutboxResponse("{\"error\":\"nope\"}").ok, "an error body is a failed send");
  const QByteArray results = "{\"results\":[{\"eventId\":\"e1\",\"applied\":true}],\"serverTime\":1}";
  struct Row {
    int status;
    bool ok;
    QByteArray body;
    bool sent;
    OutboxServerSupport after;
  };
  // Only a 404 marks the endpoint as absent, and only a successful reply with results marks it as
  // present. The 503 and 401 rows carry a perfectly valid body, which must not be believed;
  // otherwise events would be removed that the service never took. The last row has status 200 but
  // a failed transfer, which also counts as unsent.
  const Row rows[] = {
      {404, false, "{\"error\":\"Not found\"}", false, OutboxServerSupport::NoEventsEndpoint},
      {0, false, "", false, OutboxServerSupport::Unknown},
      {503, false, results, false, OutboxServerSupport::Unknown},
      {401, false, results, false, OutboxServerSupport::Unknown},
      {200, true, results, true, OutboxServerSupport::TakesEvents},
      {200, true, "<html>", false, OutboxServerSupport::Unknown},
      {200, false, results, false, OutboxServerSupport::Unknown},
  };
  bool table = true;
  for (const Row& row : rows) {
    // Reset for each row, so that one row's answer cannot make the next one pass.
    OutboxServerSupport s = OutboxServerSupport::Unknown;
    table = table && outboxResultFromHttp(row.status, row.ok, row.body, &s).ok == row.sent && s == row.after;
  }
  check(table, "HTTP outcomes map onto sends and the support value");
  const OutboxSendResult empty = parseOutboxResponse("{\"results\":[]}");
  check(empty.ok && empty.results.empty(), "an empty results list is a send that acknowledges nothing");
  // A negative figure, a text and a missing field all give -1, which stays distinct from a true
  // refund of zero. Here 500.9 becomes 500, so fractions are cut off, unlike the rounding of
  // payload numbers.
  const OutboxSendResult refunds = parseOutboxResponse(
      "{\"results\":[{\"eventId\":\"a\",\"refundPaise\":-5},{\"eventId\":\"b\",\"refundPaise\":\"500\"},"
      "{\"eventId\":\"c\"},{\"eventId\":\"d\",\"refundPaise\":500.9}]}");
  check(refunds.results.size() == 4 && refunds.results[0].refundPaise == -1 && refunds.results[1].refundPaise == -1 &&
            refunds.results[2].refundPaise == -1 && refunds.results[3].refundPaise == 500,
        "refund figures are whole non-negative numbers or -1");
  // A shortened id would match no waiting event, which could then never be acknowledged. A
  // shortened state does no such harm.
  const QJsonObject longOne{{"eventId", QString(200, 'e')}, {"state", QString(200, 's')}};
  const OutboxSendResult cut =
      parseOutboxResponse(QJsonDocument(QJsonObject{{"results", QJsonArray{longOne}}}).toJson());
  check(cut.results.size() == 1 && cut.results[0].state.size() == 128 && cut.results[0].eventId.size() == 200,
        "a long state is cut to 128, an event id kept whole");
}

void openJobsRules(const Check& check) {
  std::vector<ServerOpenJob> jobs;
  // The null digest reads as an empty string, and the second job is dropped because it has no
  // token.
  const bool ok = parseOpenJobsResponse(
      "{\"jobs\":[{\"token\":\"#TRK-1\",\"state\":\"awaiting_resend\",\"digest\":null,\"staged\":true,"
      "\"deadlineAt\":1700000000000,\"directive\":\"await_resend\"},{\"state\":\"printing\"}],\"serverTime\":1}",
      &jobs);
  check(ok && jobs.size() == 1 && jobs[0].token == "#TRK-1" && jobs[0].state == "awaiting_resend" &&
            jobs[0].digest.empty() && jobs[0].staged && jobs[0].deadlineAt == 1700000000000 &&
            jobs[0].directive == "await_resend",
        "the sample open-jobs reply gives one job");
  // The list still holds the one job from the call above, which shows that a failed parse does not
  // write to it. Reading an error as an empty list would look as if no job were open.
  check(!parseOpenJobsResponse("{\"error\":\"Unauthorized\"}", &jobs) && !parseOpenJobsResponse("<html>", &jobs) &&
            !parseOpenJobsResponse("[]", &jobs) && jobs.size() == 1,
        "an error body is not an empty list and leaves the caller's list alone");
  // Builds a reply with n well-formed jobs, so that only the number of entries decides the result.
  auto listOf = [](int n) {
    QJsonArray a;
    for (int i = 0; i < n; ++i) a.append(QJsonObject{{"token", QString("#TRK-%1").arg(i)}, {"state", "delivered"}});
    return QJsonDocument(QJsonObject{{"jobs", a}}).toJson();
  };
  // The refused call comes first, while the list still holds one job; the accepted one then
  // replaces it with 499.
  check(!parseOpenJobsResponse(listOf(500), &jobs) && jobs.size() == 1, "a list of 500 may be cut and is refused");
  check(parseOpenJobsResponse(listOf(499), &jobs) && jobs.size() == 499, "a list of 499 is complete");
  // Texts of 200, 100 and 40 characters must come back as 128, 64 and 32. The quoted 5 and true
  // are not converted, so they give 0 and false.
  const QJsonObject big{{"token", QString(200, 't')}, {"digest", QString(100, 'd')}, {"state", QString(40, 's')},
                        {"directive", QString(40, 'r')}, {"deadlineAt", "5"}, {"staged", "true"}};
  check(parseOpenJobsResponse(QJsonDocument(QJsonObject{{"jobs", QJsonArray{big}}}).toJson(), &jobs) &&
            jobs.size() == 1 && jobs[0].token.size() == 128 && jobs[0].digest.size() == 64 &&
            jobs[0].state.size() == 32 && jobs[0].directive.size() == 32 && jobs[0].deadlineAt == 0 && !jobs[0].staged,
        "open-job texts are cut and wrong types read as defaults");
  // Success with an empty list clears the 499-job-sized habit of reuse: the caller's earlier entry
  // must be gone, unlike after an error.
  check(parseOpenJobsResponse("{\"jobs\":[],\"serverTime\":1}", &jobs) && jobs.empty(), "an empty list is no jobs");
}

}  // namespace

// The first four blocks share one file and build on each other: three events are written,
// reloaded, reduced to two, then torn, repaired and extended to three. Moving one changes the
// counts in the next. The later blocks use files of their own.
void runJobOutboxFileSelfTest(const Check& check) {
  QTemporaryDir dir;
  if (!dir.isValid()) {
    check(false, "a scratch directory for the outbox tests");
    return;
  }
  const QString path = dir.path() + "/job_outbox.jsonl";
  auto noSend = JobOutbox::Sender();
  {
    // The box is destroyed at the end of the block, so the next one can learn of these events only
    // from the file, as after a restart.
    JobOutbox box(path, noSend, nullptr);
    box.load();
    for (int i = 0; i < 3; ++i) box.enqueue("#TRK-" + std::to_string(i), "received", receivedWithSecrets(), 0);
    // A refusal shows as an empty id, and the count stays at 3.
    check(box.enqueue("#TRK-X", "teleported", {}, 0).empty() && box.enqueue("", "started", {}, 0).empty() &&
              box.pendingCount() == 3,
          "an unknown kind or an empty token is refused");
  }
  {
    JobOutbox box(path, noSend, nullptr);
    const std::size_t n = box.load();
    const auto p = box.pending();
    check(n == 3 && p.size() == 3 && p[0].token == "#TRK-0" && p[2].token == "#TRK-2",
          "three events survive a restart in order");
    check(!readAllOf(path).contains("fileName") && !readAllOf(path).contains("Passport"),
          "no file name reaches the outbox file");
    // flushOnce returns -1 for a failed send, and otherwise the number of events acknowledged,
    // which may be 0.
    check(box.flushOnce() == -1 && box.pendingCount() == 3 && box.consecutiveFailures() == 1,
          "without a sender a flush fails and keeps the events");
  }
  {
    std::vector<OutboxVerdict> verdicts;
    // Selects the reply: 0 gives an empty result list, 1 an id that the outbox does not hold, and
    // 2 the second event only.
    int mode = 0;
    JobOutbox box(
        path,
        [&](const std::vector<OutboxEvent>& batch) {
          OutboxSendResult r;
          r.ok = true;
          if (mode == 1) r.results.push_back({"ffffffffffffffffffffffffffffffff", true, "", "", -1});
          if (mode == 2) r.results.push_back({batch[1].eventId, true, "printing", "print", 700});
          return r;
        },
        [&](const OutboxVerdict& v) { verdicts.push_back(v); });
    box.load();
    check(box.flushOnce() == 0 && box.pendingCount() == 3, "a reply with no results acknowledges nothing");
    mode = 1;
    check(box.flushOnce() == 0 && box.pendingCount() == 3, "an unknown id acknowledges nothing");
    mode = 2;
    // The failure count is 1 after three sends without a full acknowledgement, so it is not a
    // plain tally of incomplete replies. The verdict must carry the token, which the reply does
    // not contain, so it has to come from the stored event.
    check(box.flushOnce() == 1 && box.pendingCount() == 2 && box.consecutiveFailures() == 1 && verdicts.size() == 1 &&
              verdicts[0].token == "#TRK-1" && verdicts[0].refundPaise == 700,
          "a partial acknowledgement removes one event and backs off");
    // Opened while the first box still exists, which shows that the file is updated at the
    // acknowledgement and not when the box is destroyed.
    JobOutbox again(path, noSend, nullptr);
    check(again.load() == 2, "the acknowledged event is already gone from the file");
    bool clean = true;
    // The refund of 700 was handed to the verdict callback. Neither that number nor a key
    // containing refund may appear in the lines left on disk.
    for (const QByteArray& l : readAllOf(path).split('\n')) {
      if (l.trimmed().isEmpty()) continue;
      QJsonParseError err{};
      const QJsonDocument d = QJsonDocument::fromJson(l, &err);
      clean = clean && err.error == QJsonParseError::NoError && !jsonValueMentions(d.object(), 700, "refund");
    }
    check(clean, "no refund figure reaches the outbox file");
  }
  {
    appendRaw(path, "{\"eventId\":\"0123");
    JobOutbox box(path, noSend, nullptr);
    // Without the rewrite, the next event would be appended to the fragment and both would become
    // one unreadable line. The final newline shows that the repair was done on disk.
    check(box.load() == 2 && readAllOf(path).endsWith('\n'), "a torn tail is rewritten away at load");
    box.enqueue("#TRK-N", "started", {}, 0);
    JobOutbox next(path, noSend, nullptr);
    // Two old events and the new one are expected. The temporary file must be gone as well.
    check(next.load() == 3 && !QFile::exists(next.tempPath()), "a new event after the repair is readable");
  }
  {
    int sends = 0;
    std::vector<std::string> kinds;
    JobOutbox box(dir.path() + "/b.jsonl",
                  [&](const std::vector<OutboxEvent>& batch) {
                    // The first two sends meet a service without the endpoint, and the third is
                    // accepted in full, so the same two events must survive both failures.
                    if (++sends <= 2) return outboxResultFromHttp(404, false, "{\"error\":\"Not found\"}");
                    return ackAll(batch);
                  },
                  [&](const OutboxVerdict& v) { kinds.push_back(v.kind); });
    box.enqueue("#A", "received", {}, 0);
    box.enqueue("#A", "started", {}, 0);
    const int a = box.flushOnce(), b = box.flushOnce();
    check(a == -1 && b == -1 && box.consecutiveFailures() == 2 && box.pendingCount() == 2,
          "a service without the events endpoint keeps the events");
    check(box.flushOnce() == 2 && box.pendingCount() == 0 && kinds.size() == 2 && kinds[0] == "received",
          "a full acknowledgement empties the queue in order");
  }
  {
    JobOutbox::Options o;
    // Of the events 0 to 4, the first two must give way, which leaves #M2 in front.
    o.maxEvents = 3;
    JobOutbox box(dir.path() + "/c.jsonl", noSend, nullptr, o);
    for (int i = 0; i < 5; ++i) box.enqueue("#M" + std::to_string(i), "lost", {}, 0);
    const auto p = box.pending();
    check(p.size() == 3 && p[0].token == "#M2", "a full outbox drops its oldest events");
  }
  {
    // Atomic, because the sender runs on the flusher's thread while this thread reads and changes
    // the values.
    std::atomic<int> sends{0};
    std::atomic<bool> succeed{false};
    JobOutbox::Options o;
    // A full minute is far longer than the 3-second waits below, even with a fifth taken off by
    // jitter. A second send within the test can therefore only come from the reconnection.
    o.backoffBaseMs = 60000;
    o.backoffCapMs = 60000;
    JobOutbox box(dir.path() + "/d.jsonl",
                  [&](const std::vector<OutboxEvent>& batch) {
                    ++sends;
                    return succeed ? ackAll(batch) : OutboxSendResult();
                  },
                  nullptr, o);
    box.start();
    box.enqueue("#F", "started", {}, 0);
    // The condition is tested once more after the deadline, so a result that arrives during the
    // last sleep still counts.
    auto waitFor = [](const std::function<bool()>& cond, int ms) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return cond();
    };
    check(waitFor([&] { return sends.load() == 1 && box.consecutiveFailures() == 1; }, 3000),
          "a running flusher sends and backs off on failure");
    box.enqueue("#F", "finished", {}, 0);
    // Gives a wrongly woken flusher time to send, so that the unchanged count means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    check(sends.load() == 1, "new events do not shorten the back-off");
    // Set before the wake-up; otherwise the new attempt would fail as well and start another
    // minute of waiting.
    succeed = true;
    box.notifyReconnect();
    check(waitFor([&] { return box.pendingCount() == 0; }, 3000), "a reconnection ends the back-off");
    box.stop();
    // The second call finds the flusher already stopped and must return all the same.
    box.stop();
  }
  {
    std::atomic<bool> stopped{false};
    // The callback needs the box before it is constructed, so it goes through this pointer, which
    // is set before start and thus before a verdict can arrive. Here stop() runs inside a callback
    // of the flusher, where waiting for that same work to end would hang for good.
    JobOutbox* self = nullptr;
    JobOutbox box(dir.path() + "/e.jsonl", ackAll, [&](const OutboxVerdict&) {
      self->stop();
      stopped = true;
    });
    self = &box;
    box.start();
    box.enqueue("#S", "started", {}, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!stopped && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    check(stopped.load(), "stop() from the verdict callback returns");
  }
  {
    const QString journal = dir.path() + "/pending_jobs.jsonl";
    QFile f(journal);
    f.open(QIODevice::WriteOnly);
    // Four lines: an object, a blank, an object with spaces around it and a torn one. The blank is
    // skipped, the spaces are trimmed and only the torn line is counted as bad.
    f.write("{\"jobId\":\"#TRK-9\",\"pages\":1}\n\n  {\"jobId\":\"#TRK-10\"}  \n{\"jobId\":\"#TR");
    f.close();
    // Starts at a value that is never expected, so the check fails if the reader does not set the
    // count. A missing file must set its count to 0.
    std::size_t bad = 9;
    const auto lines = readLegacyJobJournal(journal, &bad);
    std::size_t bad2 = 9;
    check(lines.size() == 2 && lines[1] == "{\"jobId\":\"#TRK-10\"}" && bad == 1 &&
              readLegacyJobJournal(dir.path() + "/missing", &bad2).empty() && bad2 == 0,
          "the legacy journal reads its object lines and counts the rest");
  }
}

int runJobOutboxSelfTest() {
  int failures = 0;
  // Failed rules also go to standard error, beside the log. The line number logged is that of this
  // helper for every rule, so the sentence is what identifies a rule.
  const Check check = [&](bool ok, const std::string& sentence) {
    if (!ok) std::fprintf(stderr, "[OutboxSelfTest] FAIL %s\n", sentence.c_str());
    logSelfTestRule(ok, "[OutboxSelfTest]", "FAIL", sentence, failures, __FILE__, __LINE__);
  };
  check(outboxBackoffMs(0, 0, 2000, 300000) == 0, "no failure, no wait");
  // The wait is the base times two for each failure after the first: the eighth gives 2000 times
  // 128, or 256000, the last value below the cap.
  check(outboxBackoffMs(1, 0, 2000, 300000) == 2000 && outboxBackoffMs(2, 0, 2000, 300000) == 4000 &&
            outboxBackoffMs(3, 0, 2000, 300000) == 8000 && outboxBackoffMs(8, 0, 2000, 300000) == 256000,
        "the back-off doubles from the base");
  // The ninth failure would give 512000 and is capped. Sixty failures would overflow 64 bits if
  // the doubling were done first and limited afterwards.
  check(outboxBackoffMs(9, 0, 2000, 300000) == 300000 && outboxBackoffMs(60, 0, 2000, 300000) == 300000,
        "the back-off stops at the cap");
  // A jitter of 0.5 takes off half of a fifth, so 2000 becomes 1800. Near 1 the capped wait
  // approaches 240000, which is four fifths of 300000.
  const qint64 j = outboxBackoffMs(60, 0.999, 2000, 300000);
  check(outboxBackoffMs(1, 0.5, 2000, 300000) == 1800 && j >= 240000 && j <= 300000,
        "jitter takes at most a fifth off");
  payloadRules(check);
  lineRules(check);
  exchangeRules(check);
  openJobsRules(check);
  runJobOutboxFileSelfTest(check);
  return failures;
}
