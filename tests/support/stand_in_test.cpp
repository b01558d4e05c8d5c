#include <gtest/gtest.h>

#include <curl/curl.h>

#include "support/stand_in.h"

namespace {

size_t collect(char* p, size_t s, size_t n, void* ud) {
  // libcurl may deliver a body in several pieces, so this appends; returning fewer than s * n
  // bytes would abort the transfer.
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

TEST(StandIn, ScriptsAnswersAndRecordsRequests) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::Answer a = tw_test::Answer::withStatus("/api/x", 201, "made");
  a.headers = {{"X-Test", "1"}};
  a.times = 1;
  ASSERT_TRUE(svc.answer(a));

  auto fetch = [&](const std::string& path, long* status) {
    std::string body;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, svc.url(path).c_str());
    // Setting post fields turns the request into a POST with the form content type, which the
    // record checks below rely on.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "hello");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(c);
    return body;
  };
  long status = 0;
  EXPECT_EQ(fetch("/api/x?q=1", &status), "made");
  EXPECT_EQ(status, 201);
  fetch("/api/x", &status);  // the one-time answer is used up
  EXPECT_EQ(status, 404);

  auto reqs = svc.waitForRequests("/api/x", 2, 2000);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].rawPath, "/api/x?q=1");
  EXPECT_EQ(reqs[0].query, "q=1");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST(StandIn, RouteModulesAddCommands) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  QJsonObject ans = svc.command(QJsonObject{{"cmd", "echo_count"}});
  EXPECT_TRUE(ans.value("ok").toBool());
  EXPECT_EQ(ans.value("count").toInt(), 0);
  EXPECT_FALSE(svc.command(QJsonObject{{"cmd", "no_such"}}).value("ok").toBool());
}

}  // namespace
