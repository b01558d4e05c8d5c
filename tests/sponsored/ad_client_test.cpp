#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sponsored/ad_client.h"
#include "support/stand_in.h"
#include "support/waiting.h"

namespace {

using Trigger = AdClient::Trigger;

// The client's own lines, collected from any thread.
struct Lines {
  // Needed because the refresh and finishing threads may log while the test thread is counting.
  std::mutex mu;
  std::vector<std::string> all;
  void add(const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    all.push_back(l);
  }
  // Counts lines, not occurrences: a line that holds the needle twice adds one. The match is a
  // plain substring, so a short needle such as "[Ads]" counts a whole family of lines.
  int count(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    for (const auto& l : all) n += l.find(needle) != std::string::npos;
    return n;
  }
};

AdClient::Deps logOnly(const std::shared_ptr<Lines>& lines) {
  AdClient::Deps d;
  // The lambda owns a share of the lines, so a log call made late by a client thread still has
  // somewhere to go. The other callbacks stay unset, which is enough for tests that neither fetch
  // nor print.
  d.log = [lines](const std::string& l) { lines->add(l); };
  return d;
}

AdClient::JobContext job(int waiting, bool another, bool failed = false) {
  AdClient::JobContext j;
  // The owner is the same for every job; whether somebody else is waiting is told only by
  // anotherOwnerWaiting.
  j.owner = "cust-a";
  j.waitingJobs = waiting;
  j.anotherOwnerWaiting = another;
  j.failed = failed;
  return j;
}

// Gives one standard page and two promotional ones, enough to see a promotional code being used up
// while the standard page keeps coming back.
constexpr const char kOneAndTwo[] =
    "{\"standard\":[{\"campaignId\":\"s1\",\"sha256\":\"d1\"}],"
    "\"promo\":[{\"campaignId\":\"pa\",\"code\":\"A\"},{\"campaignId\":\"pb\",\"code\":\"B\"}]}";

// The default cadence is every three jobs. Job 1 failed, so it gets no page and does not count;
// jobs 2, 3 and 4 make the three, and job 4 gets the cadence page. Job 5 has two waiting and
// another owner among them, so it gets a separator, while job 6 has the same queue length but no
// other owner and gets none. Jobs 7 and 8 have the promo draw forced to hit: job 7 gets one though
// nothing is waiting, and job 8 gets one where a separator would also apply.
TEST(AdDecision, TheEightJobTableOfTheDefaultPolicy) {
  auto lines = std::make_shared<Lines>();
  AdClient c(logOnly(lines));
  ASSERT_TRUE(c.applyPlaybook(kOneAndTwo));
  struct Case {
    AdClient::JobContext ctx;
    int force;
    Trigger want;
    const char* code;
  } cases[] = {
      {job(3, true, true), 0, Trigger::None, ""},  {job(0, false), 0, Trigger::None, ""},
      {job(0, false), 0, Trigger::None, ""},       {job(0, false), 0, Trigger::Cadence, ""},
      {job(2, true), 0, Trigger::Separator, ""},   {job(2, false), 0, Trigger::None, ""},
      {job(0, false), 1, Trigger::Promo, "B"},     {job(2, true), 1, Trigger::Promo, "A"},
  };
  int n = 0;
  for (const Case& k : cases) {
    ++n;
    // Fixes the promo draw for this job, 0 for a miss and 1 for a hit. Left to chance, the rows
    // would not have one right answer.
    c.forcePromo = k.force;
    AdClient::Slot s;
    EXPECT_EQ(c.decide(k.ctx, &s), k.want) << "job " << n;
    // The slot is checked only when a page was chosen. For the standard triggers the expected code
    // is empty, which is what tells a standard slot from a promotional one.
    if (k.want != Trigger::None) {
      EXPECT_EQ(s.code, k.code) << "job " << n;
    }
    if (k.want == Trigger::Cadence || k.want == Trigger::Separator) {
      EXPECT_EQ(s.campaignId, "s1");
    }
  }
  // Both promotional pages are spent: a hit falls through to the standard rule.
  c.forcePromo = 1;
  // The slot pointer may be null when only the trigger is of interest.
  EXPECT_EQ(c.decide(job(2, true), nullptr), Trigger::Separator);
  // A value outside the enum must still give a printable name, so triggerName() cannot index or
  // switch without a fallback.
  EXPECT_STREQ(AdClient::triggerName(static_cast<Trigger>(7)), "none");
}

TEST(AdDecision, RandomBelowStaysInRange) {
  // No number lies below zero, so the empty range has its own answer, 0.
  EXPECT_EQ(AdClient::randomBelow(0), 0u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(AdClient::randomBelow(1), 0u);
    // The upper bound is exclusive: 6 is the largest value allowed here.
    EXPECT_LT(AdClient::randomBelow(7), 7u);
  }
}

TEST(AdPlaybook, ValuesAreClampedOrDefaultedAndBadEntriesDropped) {
  // Out-of-range numbers are handled in two ways. A ttl outside its range falls back to the
  // default of 900, as 29.9 and 86401 do, but 86400.7 loses its fraction and stays. Policy numbers
  // are pulled to the nearest bound instead: 0 jobs becomes 1 and 5000 becomes 1000. A number sent
  // as a string counts as absent and gives the default. In the last row the entries without a
  // campaignId, without a promo code or not an object at all are dropped, leaving one of each
  // kind.
  struct Case {
    const char* body;
    const char* line;
  } cases[] = {
      {"{\"ttl\":29.9}", "every 3 jobs, 40/1000 promo, ttl 900s"},
      {"{\"ttl\":86401}", "ttl 900s"},
      {"{\"ttl\":\"600\"}", "ttl 900s"},
      {"{\"ttl\":86400.7}", "ttl 86400s"},
      {"{\"policy\":{\"everyNJobs\":0}}", "every 1 jobs"},
      {"{\"policy\":{\"everyNJobs\":5000}}", "every 1000 jobs"},
      {"{\"policy\":{\"everyNJobs\":2.5}}", "every 3 jobs"},
      {"{\"policy\":{\"promoPer1000\":-1}}", "0/1000 promo"},
      {"{\"policy\":{\"promoPer1000\":\"9\"}}", "40/1000 promo"},
      {"{\"standard\":[{\"sha256\":\"x\"},{\"campaignId\":\"s\"},7],\"promo\":[{\"campaignId\":\"p\"},"
       "{\"campaignId\":\"q\",\"code\":\"Q\"}]}",
       "[Ads] playbook: 1 standard, 1 promo"},
  };
  // A fresh client and log for each row keep the count at one line per playbook. The expected text
  // is only a part of that line, so a row names just the value it is about.
  for (const Case& k : cases) {
    auto lines = std::make_shared<Lines>();
    AdClient c(logOnly(lines));
    ASSERT_TRUE(c.applyPlaybook(k.body)) << k.body;
    EXPECT_EQ(lines->count(k.line), 1) << k.body << " gave " << (lines->all.empty() ? "" : lines->all.back());
  }
  // A policy starts from the defaults for every playbook.
  auto lines = std::make_shared<Lines>();
  AdClient c(logOnly(lines));
  ASSERT_TRUE(c.applyPlaybook("{\"policy\":{\"everyNJobs\":7,\"promoPer1000\":0}}"));
  // An empty playbook is valid and must not inherit the 7 and 0 of the one before it; the needle
  // matches only the second log line.
  ASSERT_TRUE(c.applyPlaybook("{}"));
  EXPECT_EQ(lines->count("every 3 jobs, 40/1000 promo"), 1);
}

TEST(AdPlaybook, SeparatorQueueIsClampedToOne) {
  AdClient c(AdClient::Deps{});
  c.forcePromo = 0;
  // The minimum of -4 is raised to 1, so one waiting job is enough and an empty queue is not, even
  // with the other-owner flag set. A cadence of 9 stays out of reach of the two decisions made
  // here, and the promo draw is forced to miss, so only the separator rule can answer.
  ASSERT_TRUE(c.applyPlaybook("{\"policy\":{\"separatorMinQueue\":-4,\"everyNJobs\":9},"
                              "\"standard\":[{\"campaignId\":\"s1\"}]}"));
  EXPECT_EQ(c.decide(job(1, true), nullptr), Trigger::Separator);
  EXPECT_EQ(c.decide(job(0, true), nullptr), Trigger::None);
}

TEST(AdPlaybook, ANonObjectIsRefusedAndThePreviousPlaybookStays) {
  auto lines = std::make_shared<Lines>();
  AdClient c(logOnly(lines));
  ASSERT_TRUE(c.applyPlaybook(kOneAndTwo));
  // An array parses without an error, so the message carries Qt's text for "no error"; the refusal
  // comes from the type check after parsing.
  EXPECT_FALSE(c.applyPlaybook("[]"));
  EXPECT_EQ(c.lastError(), "the reply was not JSON: no error occurred");
  EXPECT_FALSE(c.applyPlaybook("{nope"));
  EXPECT_EQ(c.lastError().rfind("the reply was not JSON: ", 0), 0u);
  // Although lastError() is set, describe() still reports the counts, because a playbook is held.
  // The age at the end follows the real clock here, so only the start of the text is compared.
  EXPECT_EQ(c.describe().rfind("ads: 1 standard + 2 promo, 0 printed (0 promo), playbook ", 0), 0u) << c.describe();
}

TEST(AdPlaybook, ARepeatedErrorIsLoggedOnceAndDescribeShowsTheAge) {
  auto lines = std::make_shared<Lines>();
  AdClient c(logOnly(lines));
  std::int64_t now = 100000;
  // The clock counts milliseconds and is read through the reference, so changing now moves the
  // client's time.
  c.setClockForTest([&now] { return now; });
  EXPECT_EQ(c.describe(), "ads: 0 standard + 0 promo, 0 printed (0 promo), playbook never fetched");
  c.setError("boom");
  c.setError("boom");
  EXPECT_EQ(lines->count("[Ads] no playbook: boom"), 1);
  // With no playbook held, the error takes the place of the counts.
  EXPECT_EQ(c.describe(), "ads: boom");
  ASSERT_TRUE(c.applyPlaybook("{}"));
  c.setError("boom");
  EXPECT_EQ(lines->count("[Ads] no playbook: boom"), 2) << "a success in between logs it again";
  // An empty text clears the error without logging anything.
  c.setError(std::string());
  now += 12500;
  // The playbook was taken at 100000 and is read at 112500; 12500 ms is cut to 12 whole seconds,
  // not rounded to 13.
  EXPECT_EQ(c.describe(), "ads: 0 standard + 0 promo, 0 printed (0 promo), playbook 12s old");
}

// A slot with a code goes to the promo route under that code, one without goes to the ad route
// under its campaign. Encoding works byte by byte and leaves letters, digits and hyphens alone.
// The dot is escaped too, since a bare ".." segment could be resolved as a step up the path. An
// empty token leaves out the query altogether.
TEST(AdArtwork, UrlsEncodeTheirSegmentsAndToken) {
  AdClient::Slot standard;
  standard.campaignId = "cmp1";
  AdClient::Slot promo = standard;
  promo.code = "TW-AB12-CD34";
  AdClient::Slot hostile;
  hostile.campaignId = "../jobs/open?shopcode=x";
  AdClient::Slot dots;
  dots.campaignId = "..";
  struct Case {
    const AdClient::Slot& slot;
    const char* token;
    const char* url;
  } cases[] = {
      {standard, "", "http://o/api/node/ad/cmp1"},
      {standard, "#TRK-1", "http://o/api/node/ad/cmp1?token=%23TRK-1"},
      {standard, "a b", "http://o/api/node/ad/cmp1?token=a%20b"},
      {standard, "Ab-9.\xc3", "http://o/api/node/ad/cmp1?token=Ab-9%2E%C3"},
      {promo, "abc", "http://o/api/node/promo/TW-AB12-CD34?token=abc"},
      {hostile, "", "http://o/api/node/ad/%2E%2E%2Fjobs%2Fopen%3Fshopcode%3Dx"},
      {dots, "", "http://o/api/node/ad/%2E%2E"},
  };
  for (const Case& k : cases) EXPECT_EQ(AdClient::artworkUrl("http://o", k.slot, k.token), k.url);
}

TEST(AdArtwork, TheCacheEvictsByInsertionAgeAndKeepsTheFirstArtwork) {
  AdClient c(AdClient::Deps{});
  const std::size_t MiB = 1 << 20;
  // Three, three and two MiB fill the cache to exactly 8 MiB, and all of it still fits. The extra
  // MiB of k4 then pushes out k1, the oldest, which leaves 3 + 2 + 1 = 6.
  c.cachePut("k1", std::string(3 * MiB, '1'));
  c.cachePut("k2", std::string(3 * MiB, '2'));
  c.cachePut("k3", std::string(2 * MiB, '3'));
  std::string got;
  ASSERT_TRUE(c.cacheGet("k1", &got));  // a hit does not make it younger
  c.cachePut("k4", std::string(1 * MiB, '4'));
  EXPECT_FALSE(c.cacheGet("k1", nullptr));
  std::size_t total = 0;
  for (const char* k : {"k2", "k3", "k4"}) {
    ASSERT_TRUE(c.cacheGet(k, &got)) << k;
    total += got.size();
  }
  EXPECT_EQ(total, 6 * MiB);
  // A second put under a key that is present is ignored, so the 3 MiB body stays.
  c.cachePut("k2", "other");
  ASSERT_TRUE(c.cacheGet("k2", &got));
  EXPECT_EQ(got.size(), 3 * MiB);
  // One byte over the whole capacity is not stored, and it must not empty the cache in a vain
  // attempt to make room: k4 is still there afterwards.
  c.cachePut("huge", std::string(8 * MiB + 1, 'h'));
  EXPECT_FALSE(c.cacheGet("huge", nullptr));
  EXPECT_TRUE(c.cacheGet("k4", nullptr));
}

// A client against the stand-in's sponsored-page routes.
struct AdService : ::testing::Test {
  tw_test::StandIn svc;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  // Token and shop code are shared with the callbacks so that a test can change them after the
  // client is built. They are plain strings without a lock; the tests that change them do not call
  // start().
  std::shared_ptr<std::string> token = std::make_shared<std::string>("tok-1");
  std::shared_ptr<std::string> shop = std::make_shared<std::string>("o1");
  std::shared_ptr<std::atomic<int>> rejected = std::make_shared<std::atomic<int>>(0);

  void SetUp() override { ASSERT_TRUE(svc.start()) << svc.error(); }

  AdClient::Deps deps() {
    AdClient::Deps d = logOnly(lines);
    // The address is copied into the callback, so a late call does not reach back into the
    // fixture.
    const std::string origin = svc.baseUrl();
    d.apiOrigin = [origin] { return origin; };
    d.shopCode = [s = shop] { return *s; };
    d.deviceToken = [t = token] { return *t; };
    d.tokenRejected = [r = rejected] { r->fetch_add(1); };
    return d;
  }
  void art(const char* mode) { svc.command(QJsonObject{{"cmd", "adplan_art"}, {"mode", mode}}); }
  void plan(const QJsonObject& playbook, const char* mode = "ok") {
    svc.command(QJsonObject{{"cmd", "adplan_set"}, {"playbook", playbook}, {"mode", mode}});
  }
  std::vector<tw_test::RecordedRequest> gets(const std::string& prefix) {
    std::vector<tw_test::RecordedRequest> out;
    for (auto& r : svc.requests())
      if (r.kind == "http" && r.rawPath.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
};

// The check is on the first five bytes alone: a body of exactly "%PDF-" is the shortest one
// accepted. Each failure is logged again, unlike a repeated playbook error. The token keeps the
// cache out, so every call fetches.
TEST_F(AdService, ArtworkMustStartLikeAPdf) {
  AdClient c(deps());
  AdClient::Slot s;
  s.campaignId = "cmp1";
  art("exact");
  EXPECT_EQ(c.artworkFor(s, "#T1"), "%PDF-");
  art("short");
  EXPECT_EQ(c.artworkFor(s, "#T1"), "");
  EXPECT_EQ(lines->count("[Ads] cmp1 did not return a PDF"), 1);
  art("notpdf");
  EXPECT_EQ(c.artworkFor(s, "#T1"), "");
  EXPECT_EQ(lines->count("[Ads] cmp1 did not return a PDF"), 2);
}

TEST_F(AdService, StandardArtworkWithoutATokenIsCachedPerDigest) {
  AdClient c(deps());
  AdClient::Slot s;
  s.campaignId = "cmp1";
  s.sha256 = "d1";
  const std::string first = c.artworkFor(s, "");
  ASSERT_EQ(first.rfind("%PDF-", 0), 0u);
  // Served from the cache, which the request count of one proves.
  EXPECT_EQ(c.artworkFor(s, ""), first);
  EXPECT_EQ(gets("/api/node/ad/").size(), 1u);
  s.sha256 = "d2";
  EXPECT_EQ(c.artworkFor(s, ""), first);
  EXPECT_EQ(gets("/api/node/ad/").size(), 2u) << "a new digest is fetched again";
  AdClient::Slot p = s;
  p.code = "P1";
  c.artworkFor(p, "");
  c.artworkFor(p, "");
  c.artworkFor(s, "#T");
  EXPECT_EQ(gets("/api/node/promo/P1").size(), 2u) << "promotional pages never touch the cache";
  EXPECT_EQ(gets("/api/node/ad/").size(), 3u) << "nor pages for a job token";
}

TEST_F(AdService, A401IsRetriedOnlyWithADifferentToken) {
  // The 401 is reported through tokenRejected in both halves. Here the callback only counts, so
  // the token is the same afterwards and no second request is sent.
  AdClient c(deps());
  AdClient::Slot s;
  s.campaignId = "cmp1";
  art("401once");
  EXPECT_EQ(c.artworkFor(s, "#T"), "");
  EXPECT_EQ(rejected->load(), 1);
  EXPECT_EQ(gets("/api/node/ad/").size(), 1u);
  EXPECT_EQ(lines->count("[Ads] could not fetch artwork for cmp1: "), 1);
  EXPECT_EQ(lines->count("HTTP 401"), 1);

  art("401once");
  AdClient::Deps d = deps();
  // Writes to the same string that deviceToken reads, so the client finds a new token after the
  // rejection and retries within the same call. Index 0 in the record belongs to the first client;
  // 1 and 2 are the refused attempt and its retry.
  d.tokenRejected = [t = token] { *t = "tok-2"; };
  AdClient renewing(std::move(d));
  EXPECT_EQ(renewing.artworkFor(s, "#T").rfind("%PDF-", 0), 0u);
  const auto sent = gets("/api/node/ad/");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer tok-2");
}

TEST_F(AdService, ServiceTextsStayInTheirSegmentAndQuery) {
  AdClient c(deps());
  AdClient::Slot s;
  s.campaignId = "../jobs/open?shopcode=x";
  c.artworkFor(s, "");
  *shop = "a b&c";
  // An empty playbook is a valid reply, so the refresh succeeds and only its address is under
  // test. An unescaped "&" in the shop code would end the parameter early.
  plan(QJsonObject{});
  EXPECT_TRUE(c.refreshNow());
  const auto all = gets("/");
  ASSERT_EQ(all.size(), 2u);
  // The stand-in's record writes escapes in lower case; the exact bytes are
  // checked with the addresses above.
  EXPECT_EQ(QString::fromStdString(all[0].rawPath).toUpper().toStdString(),
            "/API/NODE/AD/%2E%2E%2FJOBS%2FOPEN%3FSHOPCODE%3DX");
  EXPECT_EQ(all[1].rawPath, "/api/node/adplan?shopcode=a%20b%26c");
  EXPECT_EQ(all[1].header("Authorization"), "Bearer tok-1");
}

TEST_F(AdService, PlaybookFailuresAreStoredAndLoggedOnce) {
  AdClient c(deps());
  plan(QJsonObject{}, "401once");
  EXPECT_FALSE(c.refreshNow());
  EXPECT_EQ(rejected->load(), 1);
  EXPECT_NE(c.lastError().find("401"), std::string::npos) << c.lastError();
  *token = "";
  EXPECT_FALSE(c.refreshNow());
  EXPECT_FALSE(c.refreshNow());
  EXPECT_EQ(lines->count("[Ads] no playbook: no device token yet (the node has not refreshed or enrolled); retrying"), 1);
  *shop = "";
  EXPECT_FALSE(c.refreshNow());
  // The token is empty as well, so this message shows that origin and shop code are looked at
  // first. Neither of the empty values leads to a request: the only one recorded is the 401.
  EXPECT_EQ(c.lastError(), "no API origin or shopcode");
  EXPECT_EQ(gets("/api/node/adplan").size(), 1u);
}

// The playbook both the stand-in and the client hold: a page after every job.
QJsonObject everyJob() {
  // A promo share of 0 takes the random draw out, and a cadence of 1 makes each finished job due,
  // so one call to onJobFinished() asks for one page.
  return QJsonObject{{"policy", QJsonObject{{"everyNJobs", 1}, {"promoPer1000", 0}}},
                     {"standard", QJsonArray{QJsonObject{{"campaignId", "cmp1"}, {"sha256", "d1"}}}}};
}

TEST_F(AdService, ARefusedPrintIsAFailedImpressionAndCountsNothing) {
  plan(everyJob());
  AdClient::Deps d = deps();
  auto impressions = std::make_shared<std::vector<bool>>();
  auto mu = std::make_shared<std::mutex>();
  auto names = std::make_shared<std::vector<std::string>>();
  auto answer = std::make_shared<std::atomic<bool>>(false);
  d.print = [names, mu, answer](const unsigned char* data, std::size_t n, const std::string& name) {
    std::lock_guard<std::mutex> lk(*mu);
    // Records the name, the first five bytes and whether more followed, which shows that the
    // artwork itself reached the printer callback.
    names->push_back(name + ":" + std::string(reinterpret_cast<const char*>(data), 5) + ":" + std::to_string(n > 5));
    return answer->load();
  };
  d.impression = [impressions, mu](const AdClient::Slot& s, bool failed) {
    std::lock_guard<std::mutex> lk(*mu);
    EXPECT_EQ(s.campaignId, "cmp1");
    impressions->push_back(failed);
  };
  AdClient c(std::move(d));
  c.start();
  // Without a loaded playbook there would be no page to choose for the job.
  ASSERT_TRUE(tw_test::waitUntil([&] { return c.describe().find("1 standard") != std::string::npos; }, 10000));
  c.onJobFinished(job(0, false));
  // The log line marks the end of a page. The checks after it rely on the impression and the
  // printed count being settled by then.
  ASSERT_TRUE(tw_test::waitUntil([&] { return lines->count("[Ads] cadence page for cmp1") == 1; }, 10000));
  EXPECT_EQ(lines->count("[Ads] cadence page for cmp1 FAILED at the printer"), 1);
  EXPECT_EQ(c.describe().find("0 printed (0 promo)") != std::string::npos, true) << c.describe();
  answer->store(true);
  c.onJobFinished(job(0, false));
  ASSERT_TRUE(tw_test::waitUntil([&] { return lines->count("[Ads] cadence page for cmp1 printed") == 1; }, 10000));
  EXPECT_NE(c.describe().find("1 printed (0 promo)"), std::string::npos) << c.describe();
  std::lock_guard<std::mutex> lk(*mu);
  EXPECT_EQ(*impressions, (std::vector<bool>{true, false}));
  EXPECT_EQ(*names, (std::vector<std::string>{"tarnwick - sponsored:%PDF-:1", "tarnwick - sponsored:%PDF-:1"}));
}

TEST_F(AdService, ARequestFoundWhileInactiveIsDroppedSilently) {
  plan(everyJob());
  AdClient::Deps d = deps();
  const std::thread::id main = std::this_thread::get_id();
  auto refresher = std::make_shared<std::atomic<std::thread::id>>(std::thread::id());
  auto serviceOff = std::make_shared<std::atomic<bool>>(true);
  // Plays a node that is switched off between the request and its handling. The test thread sees
  // it active, so onJobFinished() files a request; the refresh thread sees it active, so the
  // playbook loads; any other thread, which is the one that handles the page, sees it inactive
  // until serviceOff is cleared.
  d.nodeActive = [main, refresher, serviceOff] {
    const std::thread::id me = std::this_thread::get_id();
    if (me == main) return true;
    std::thread::id none;
    // The first other caller is the refresh thread: no request is pending yet.
    refresher->compare_exchange_strong(none, me);
    return me == refresher->load() || !serviceOff->load();
  };
  auto printed = std::make_shared<std::atomic<int>>(0);
  auto impressions = std::make_shared<std::atomic<int>>(0);
  d.print = [printed](const unsigned char*, std::size_t, const std::string&) {
    printed->fetch_add(1);
    return true;
  };
  d.impression = [impressions](const AdClient::Slot&, bool) { impressions->fetch_add(1); };
  AdClient c(std::move(d));
  c.start();
  ASSERT_TRUE(tw_test::waitUntil([&] { return lines->count("[Ads] playbook: 1 standard") == 1; }, 10000));
  const int before = lines->count("[Ads]");
  c.onJobFinished(job(0, false));
  // Nothing signals that a request was dropped, so the test can only give it time and then look
  // for traces.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines->count("[Ads]"), before);
  EXPECT_TRUE(gets("/api/node/ad/").empty());
  EXPECT_EQ(impressions->load(), 0);
  serviceOff->store(false);
  c.onJobFinished(job(0, false));
  ASSERT_TRUE(tw_test::waitUntil([&] { return printed->load() == 1; }, 10000)) << "pending was cleared";
  EXPECT_EQ(lines->count("already in flight"), 0);
}

TEST_F(AdService, DestroyingDoesNotWaitForABlockedPrintOrAHangingFetch) {
  plan(everyJob(), "hang");
  AdClient::Deps d = deps();
  auto release = std::make_shared<std::promise<void>>();
  // Each copy of the print callback waits on this future, so the page stays in the printer until
  // the test releases it.
  std::shared_future<void> go = release->get_future().share();
  auto inPrint = std::make_shared<std::atomic<bool>>(false);
  auto after = std::make_shared<std::atomic<int>>(0);
  d.print = [go, inPrint](const unsigned char*, std::size_t, const std::string&) {
    inPrint->store(true);
    go.wait();
    return true;
  };
  d.impression = [after](const AdClient::Slot&, bool) { after->fetch_add(1); };
  auto c = std::make_unique<AdClient>(std::move(d));
  // The fetch never completes, so the playbook has to be handed over directly for a page to be
  // due.
  ASSERT_TRUE(c->applyPlaybook(QJsonDocument(everyJob()).toJson().toStdString()));
  c->start();
  // Makes sure the fetch is really under way; otherwise destruction might meet an idle refresh
  // thread and prove less.
  ASSERT_TRUE(svc.waitForRequests("/api/node/adplan", 1, 10000).size() == 1) << "the refresh thread hangs in its fetch";
  c->onJobFinished(job(0, false));
  ASSERT_TRUE(tw_test::waitUntil([&] { return inPrint->load(); }, 10000));
  c->onJobFinished(job(0, false));
  EXPECT_EQ(lines->count("[Ads] an ad page is already in flight; skipping this one"), 1);
  const auto t0 = tw_test::Clock::now();
  // Both threads are stuck at this point. The release comes only afterwards, so a destructor that
  // waited for the print would never return.
  c.reset();
  EXPECT_LT(tw_test::msSince(t0), 1000);
  release->set_value();
  // The finishing thread ends the page it held and lets go; nothing else runs.
  ASSERT_TRUE(tw_test::waitUntil([&] { return lines->count("[Ads] cadence page for cmp1 printed") == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines->count("[Ads] no playbook"), 0) << "the aborted fetch is no failure";
  // The held page still reports its impression after the client is gone, and the skipped one
  // reports nothing.
  EXPECT_EQ(after->load(), 1);
}

}  // namespace
