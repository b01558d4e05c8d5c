// How a held job's ending reaches the service (its job line and job event, read
// at the stand-in), the remedy's usage event and how a job is named.
#include <gtest/gtest.h>

#include "support/outbox_file.h"
#include "support/status_window.h"
#include "support/telemetry_recorder.h"
#include "window/jam_reports.h"

namespace {

using tw_test::WindowHarness;

// The match is case-sensitive: "Order 3007" is kept as it is, while "order 3007" becomes "Job
// order 3007". The flag changes only the first letter of the added prefix, so it makes no
// difference to an order label.
TEST(JamReportNames, OrderLabelsStayAndOtherNamesGetThePrefix) {
  const struct {
    const char* name;
    bool capitalised;
    const char* said;
  } cases[] = {
      {"Order 3007", true, "Order 3007"},
      {"Order 3007", false, "Order 3007"},
      {"#JOB-1700000000000", true, "Job #JOB-1700000000000"},
      {"#JOB-1700000000000", false, "job #JOB-1700000000000"},
      {"order 3007", true, "Job order 3007"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jobCalled(QString::fromUtf8(c.name), c.capitalised), QString::fromUtf8(c.said)) << c.name;
}

// The duration is the given time less parkedAtMs: 4000 - 1000 = 3000. A clock that went back would
// give 500 - 1000 = -500, which is sent as 0, and a hold that was never parked sends no duration.
TEST(JamReportNames, TheRemedyEventCarriesHowLongTheHoldWaited) {
  tw_test::TelemetryRecorder events("SHOP1");
  JamHold hold;
  reportJamRemedy("jam_kept", hold, 5000);  // never parked
  hold.parkedAtMs = 1000;
  reportJamRemedy("jam_refunded", hold, 4000);
  reportJamRemedy("jam_expired", hold, 500);  // the clock went back
  const auto sent = events.of("jam_remedy");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].value("choice").toString(), QStringLiteral("jam_kept"));
  EXPECT_FALSE(sent[0].contains("durationMs"));
  EXPECT_EQ(sent[1].value("durationMs").toInt(-1), 3000);
  EXPECT_EQ(sent[2].value("durationMs").toInt(-1), 0);
}

class JamReports : public tw_test::StatusWindow {
 protected:
  void SetUp() override {
    StatusWindow::SetUp();
    keepJobEventsAtTheNode();
  }
};

TEST_F(JamReports, AHoldsEndingIsReportedByItsRemedy) {
  struct Case {
    const char* token;
    const char* colour;
    JamRemedy remedy;
    const char* reason;
    bool printed;
    bool leftToServer;
    const char* status;
    const char* reported;  // the line's reason; empty: none
    const char* event;     // the job event; empty: none
  };
  // A refund left to the server is reported as failed with a job event, while the other refund has
  // a line but no event. The given reason is kept only for the printed #J3; #J5 still says
  // paper_jam. A reprint completes and drops its reason.
  const Case cases[] = {
      {"#J1", "bw", JamRemedy::refund, "", false, false, "refunded", "paper_jam", ""},
      {"#J2", "Black & White", JamRemedy::refund, "", false, true, "failed", "paper_jam",
       "failed #J2 {\"outcome\":\"jammed\",\"pagesOut\":-1}"},
      {"#J3", "BW", JamRemedy::refund, "shop_decision", true, true, "failed", "shop_decision",
       "failed #J3 {\"outcome\":\"unknown\",\"pagesOut\":-1}"},
      {"#J4", "Color", JamRemedy::reprint, "whatever", true, false, "completed", "", "finished #J4"},
      {"#J5", "Color", JamRemedy::undecided, "no_shop_decision", false, false, "failed", "paper_jam",
       "failed #J5 {\"outcome\":\"jammed\",\"pagesOut\":-1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    PrintJobRecord r = row(c.token, "AWAITING_DECISION", 3, 2);
    r.colorMode = S(c.colour);
    w->reportResolvedJam(r, c.remedy, S(c.reason), c.printed, c.leftToServer);
    const auto lines = jobLines(c.token);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("status").toString(), S(c.status));
    EXPECT_EQ(lines[0].value("reason").toString(), S(c.reported));
    // Only "bw" and "Black & White" are reported as bw here; "BW" in capitals goes out as color.
    EXPECT_EQ(lines[0].value("colorMode").toString(), std::string(c.colour) == "Color" || std::string(c.colour) == "BW"
                                                          ? S("color")
                                                          : S("bw"));
    EXPECT_EQ(lines[0].value("copies").toInt(), 2);
    EXPECT_FALSE(lines[0].contains("durationMs"));
    std::vector<std::string> events;
    // There is no blank after the token, so an event that ends with it is found too. The tokens in
    // the table do not contain one another.
    for (const std::string& e : tw_test::outboxFileEvents(h.node()))
      if (e.find(std::string(" ") + c.token) != std::string::npos) events.push_back(e);
    if (*c.event) {
      ASSERT_EQ(events.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this checks the
      // beginning of the event and lets more follow.
      EXPECT_EQ(events[0].rfind(c.event, 0), 0u) << events[0];
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

}  // namespace
