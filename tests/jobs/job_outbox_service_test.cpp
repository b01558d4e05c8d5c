// The outbox's wire against the loopback stand-in service, through HttpFetch.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <chrono>
#include <thread>

#include "jobs/job_outbox.h"
#include "net/http_fetch.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace {

// Follows the path of a real send: build the body, post it, then turn status, success flag and
// reply into a result. The support pointer may be null, as in the outage test, when the caller
// does not track what the server offers.
OutboxSendResult postBatch(tw_test::StandIn& svc, const std::vector<OutboxEvent>& batch, OutboxServerSupport* support) {
  const QByteArray body = outboxRequestBody("shop123", batch);
  const HttpFetch::Result r =
      HttpFetch::post(svc.url("/api/node/jobs/events"), body.toStdString(), "application/json", 262144, 10000, "tok");
  return outboxResultFromHttp(r.status, r.ok, QByteArray::fromStdString(r.body), support);
}

// Ids are new on each call, so no two batches share an event. The file name is there to be missed:
// a later check makes sure that it does not reach the wire.
std::vector<OutboxEvent> twoEvents() {
  return {{newOutboxEventId(), "#TRK-1", "received", 1, QJsonObject{{"pages", 2}, {"fileName", "Passport.pdf"}}},
          {newOutboxEventId(), "#TRK-1", "started", 2, {}}};
}

}  // namespace

TEST(JobOutboxService, HttpOutcomesMapOntoSendsAndSupport) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  struct Row {
    const char* mode;
    bool ok;
    std::size_t results;
    OutboxServerSupport support;
  };
  // Success depends on the reply, not on each event: "partial" is ok with one result for two
  // events, and "unapplied" is ok though its first event was not applied. Just a 404 proves that
  // the endpoint is missing. The other failures say nothing about support, so it stays Unknown.
  const Row rows[] = {
      {"ack", true, 2, OutboxServerSupport::TakesEvents},
      {"partial", true, 1, OutboxServerSupport::TakesEvents},
      {"unapplied", true, 2, OutboxServerSupport::TakesEvents},
      {"404", false, 0, OutboxServerSupport::NoEventsEndpoint},
      {"401", false, 0, OutboxServerSupport::Unknown},
      {"5xx", false, 0, OutboxServerSupport::Unknown},
      {"html", false, 0, OutboxServerSupport::Unknown},
      {"results_non2xx", false, 0, OutboxServerSupport::Unknown},
  };
  for (const Row& row : rows) {
    svc.command(QJsonObject{{"cmd", "jobs_events_mode"}, {"mode", row.mode}});
    // Reset for each row, otherwise a failure that leaves it untouched would show the answer of
    // the row before.
    OutboxServerSupport support = OutboxServerSupport::Unknown;
    const OutboxSendResult r = postBatch(svc, twoEvents(), &support);
    EXPECT_EQ(r.ok, row.ok) << row.mode;
    EXPECT_EQ(r.results.size(), row.results) << row.mode;
    EXPECT_EQ(support, row.support) << row.mode;
    if (std::string(row.mode) == "unapplied") {
      EXPECT_FALSE(r.results[0].applied);
    }
  }
  const auto reqs = svc.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer tok");
  // The last batch held "Passport.pdf" in its details, so its absence shows that building the
  // request body leaves the file name out.
  EXPECT_EQ(reqs.back().body.find("Passport"), std::string::npos);
}

TEST(JobOutboxService, OpenJobsRepliesFromTheService) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  struct Row {
    const char* mode;
    bool complete;
    std::size_t jobs;  // what the caller's list holds afterwards
  };
  // The order of the rows matters, because one list is passed through all of them. "sample" leaves
  // one job, and the three failing replies after it must keep that job. Then "n499" replaces it
  // with 499 and "empty" clears the list. A reply that is not complete must therefore never wipe
  // what the caller knows.
  const Row rows[] = {{"sample", true, 1}, {"n500", false, 1}, {"unauthorized", false, 1},
                      {"html", false, 1},  {"n499", true, 499}, {"empty", true, 0}};
  std::vector<ServerOpenJob> jobs;
  for (const Row& row : rows) {
    svc.command(QJsonObject{{"cmd", "jobs_open_mode"}, {"mode", row.mode}});
    const HttpFetch::Result r =
        HttpFetch::get(svc.url("/api/node/jobs/open?shopcode=shop123"), 1 << 20, nullptr, 10000, "tok");
    EXPECT_EQ(parseOpenJobsResponse(QByteArray::fromStdString(r.body), &jobs), row.complete) << row.mode;
    EXPECT_EQ(jobs.size(), row.jobs) << row.mode;
  }
}

TEST(JobOutboxService, EventsSurviveAnOutageAndArriveOnceInOrder) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  // Sends are refused for the first 1500 ms. With the wait between tries limited to 400 ms below,
  // several tries fall inside that time.
  svc.command(QJsonObject{{"cmd", "jobs_events_mode"}, {"mode", "ack"}, {"fail_ms", 1500}});
  const QString path = QString::fromStdString(tw_test::makeTempDir("outboxsvc")) + "/job_outbox.jsonl";
  JobOutbox::Options o;
  o.backoffBaseMs = 100;
  o.backoffCapMs = 400;
  o.maxBatch = 3;
  // No random part in the waits, which keeps the timing of the retries steady from run to run.
  o.jitter = [] { return 0.0; };
  std::vector<std::string> verdicts;
  std::mutex m;
  JobOutbox box(path, [&](const std::vector<OutboxEvent>& batch) { return postBatch(svc, batch, nullptr); },
                [&](const OutboxVerdict& v) {
                  // Verdicts arrive while the test thread is waiting in its loop, so the list is
                  // guarded; it is read without the lock only after stop().
                  std::lock_guard<std::mutex> l(m);
                  verdicts.push_back(v.eventId);
                },
                o);
  box.load();
  std::vector<std::string> ids;
  // All seven are queued before start(), so the first send already finds a full batch and the
  // order of ids is the order of queueing.
  for (int i = 0; i < 7; ++i) ids.push_back(box.enqueue("#TRK-" + std::to_string(i), "started", {}, 0));
  box.start();
  // Limits the wait, so events that never arrive end in a failed check and not in a hanging test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (box.pendingCount() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  box.stop();
  ASSERT_EQ(box.pendingCount(), 0u);
  const QJsonObject got = svc.command(QJsonObject{{"cmd", "jobs_events_delivered"}});
  std::vector<std::string> delivered;
  for (const QJsonValue& v : got.value("ids").toArray()) delivered.push_back(v.toString().toStdString());
  // Equality with ids covers loss, repeats and order in one comparison, on the service's side; the
  // next line does so for the verdicts.
  EXPECT_EQ(delivered, ids);
  EXPECT_EQ(verdicts, ids);
  // Settled events must leave the file too, or a restart would send them again.
  EXPECT_EQ(tw_test::readFile(path.toStdString()), "");
  // Seven events at three a batch need three sends (3 + 3 + 1), so a higher count shows that some
  // were repeated.
  EXPECT_GT(svc.requests().size(), 3u) << "the outage must have refused some sends";
}
