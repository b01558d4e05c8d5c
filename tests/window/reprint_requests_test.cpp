// Free-reprint requests in the window: held, counted and shown, the same
// request again, the refusals, the outlet's answers on the banner, and
// requests made from a kept printed copy.
#include <gtest/gtest.h>

#include <QPushButton>

#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/reprint_window.h"

namespace {

using A = WindowTestAccess;
using tw_test::WindowHarness;

// Follows a free-reprint request from its arrival to the shop's answer. An accepted request leaves
// a hold in the reprint book, a count on the job's row, a state message for the phone, a report
// and a banner, and the tests check that these agree. Approving or declining acts on the hold, so
// a request must be held before an answer has an effect. The clock is the variable now, moved by
// hand, which makes the recorded decision times exact.
class ReprintRequests : public tw_test::ReprintWindow {};

TEST_F(ReprintRequests, AHeldRequestIsCountedToldAndShownAndTheSameRequestOnlyHearsItsStateAgain) {
  printed("#R1");
  tw_test::LogCapture log;
  request("#R1", "2-3");
  EXPECT_EQ(saved("#R1").reprintRequests, 1);
  std::vector<QJsonObject> s = states("#R1");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].value("state").toString(), S("pending"));
  // One of the 8 requests a job may make is used up, which leaves 7.
  EXPECT_EQ(s[0].value("requestsLeft").toInt(), 7);
  EXPECT_EQ(s[0].value("pages").toString(), S("2-3"));
  EXPECT_EQ(reported("#R1"), std::vector<std::string>{"pending"});
  EXPECT_TRUE(log.has(Logger::INFO, "[Reprint] job " + jobRef(S("#R1")).toStdString() +
                                        ": request 1 of 8 held for the shop's approval"));
  EXPECT_FALSE(banner()->isHidden());
  EXPECT_EQ(bannerToken(), S("#R1"));
  EXPECT_TRUE(hint().contains(S("within 10 minutes"))) << hint().toStdString();
  EXPECT_FALSE(hint().contains(S("more reprint request")));

  // The same document (its check in other letters) and pages: the state again, nothing counted.
  const qint64 zeroedBefore = reprintBytesZeroed();
  // The upper-case check must match the stored one, so the comparison ignores letter case. The
  // temporary strings live until the call has returned, which keeps the pointer valid.
  request("#R1", "2-3", QString::fromLatin1(kCheck).toUpper().toLatin1().constData());
  s = states("#R1");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].value("state").toString(), S("pending"));
  EXPECT_EQ(s[1].value("requestsLeft").toInt(), 7);
  EXPECT_EQ(saved("#R1").reprintRequests, 1);
  EXPECT_EQ(reported("#R1").size(), 1u);
  EXPECT_GT(reprintBytesZeroed(), zeroedBefore) << "the repeated upload is wiped";
  EXPECT_EQ(log.count("the same request arrived again; state re-sent"), 1);

  // Other pages while one is held.
  request("#R1", "1");
  s = states("#R1");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].value("state").toString(), S("refused"));
  EXPECT_EQ(s[2].value("reason").toString(), S("pending_exists"));
  EXPECT_EQ(s[2].value("requestsLeft").toInt(), 7);
  EXPECT_FALSE(s[2].contains("pages"));
  EXPECT_EQ(saved("#R1").reprintRequests, 1);
  EXPECT_EQ(A::reprintBook(*w).holds().size(), 1u);
}

TEST_F(ReprintRequests, RefusedRequestsAreNeitherCountedNorReported) {
  request("#NOROW", "1");
  std::vector<QJsonObject> s = states("#NOROW");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].value("reason").toString(), S("unknown_job"));
  // Without a row there is no count to work from, so the answer leaves the number out instead of
  // sending a zero.
  EXPECT_FALSE(s[0].contains("requestsLeft"));

  for (const char* t : {"#B1", "#B2", "#B3", "#B4", "#B5"}) printed(t);
  // Four jobs with a held request fill the book. The fifth is refused as busy through no fault of
  // its own, so it keeps its full 8.
  for (const char* t : {"#B1", "#B2", "#B3", "#B4"}) request(t, "1");
  tw_test::LogCapture log;
  request("#B5", "1");
  s = states("#B5");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].value("reason").toString(), S("busy"));
  EXPECT_EQ(s[0].value("requestsLeft").toInt(), 8);
  EXPECT_EQ(saved("#B5").reprintRequests, 0);
  EXPECT_TRUE(reported("#B5").empty());
  EXPECT_TRUE(log.has(Logger::INFO, "[Reprint] job " + jobRef(S("#B5")).toStdString() + ": request refused (busy)"));
  // An empty token is dropped without an answer.
  request("", "1");
  // Six messages: one for the unknown job, four pending and one busy. The empty token adds none.
  EXPECT_EQ(h.phoneMessages("REPRINT_STATE").size(), 6u);
  EXPECT_TRUE(decisions().empty());
}

TEST_F(ReprintRequests, TheBannerShowsTheFirstPendingRequestAndEachAnswerMovesItOn) {
  printed("#D1");
  printed("#D2");
  request("#D1", "1-2");
  // Makes #D1 90 seconds old by the time it is answered, and #D2 the younger of the two. The
  // banner stays with the older one.
  now += 90000;
  request("#D2", "4");
  EXPECT_EQ(bannerToken(), S("#D1"));
  EXPECT_TRUE(hint().endsWith(S(" 1 more reprint request(s) waiting after this one."))) << hint().toStdString();

  tw_test::LogCapture log;
  // Clicks the real button, which names no job: it must decline the one the banner shows.
  w->findChild<QPushButton*>(S("reprintDeclineButton"))->click();
  EXPECT_EQ(bannerToken(), S("#D2"));
  EXPECT_FALSE(hint().contains(S("more reprint request")));
  std::vector<QJsonObject> s = states("#D1");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].value("state").toString(), S("declined"));
  EXPECT_EQ(s[1].value("requestsLeft").toInt(), 7);
  EXPECT_EQ(s[1].value("pages").toString(), S("1-2"));
  EXPECT_EQ(reported("#D1"), (std::vector<std::string>{"pending", "declined"}));
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_EQ(decisions()[0].value("choice").toString(), S("reprint_decline"));
  EXPECT_EQ(decisions()[0].value("durationMs").toInt(), 90000);
  EXPECT_EQ(saved("#D1").reprintRequests, 1) << "a declined request stays counted";

  // A second answer for the same request changes nothing.
  w->declineFreeReprint(S("#D1"));
  w->approveFreeReprint(S("#D1"));
  EXPECT_EQ(states("#D1").size(), 2u);
  EXPECT_EQ(decisions().size(), 1u);

  w->declineFreeReprint(S("#D2"));
  EXPECT_TRUE(banner()->isHidden());
  EXPECT_TRUE(bannerToken().isEmpty());
  EXPECT_EQ(log.count("declined by the shop"), 2);
}

TEST_F(ReprintRequests, ApprovalPutsTheFreeCopyFirstUnlessTheJobWasCollectedMeanwhile) {
  printed("#AP");
  printed("#CO");
  // Keeps the approved copy waiting in the queue, where its place and contents can be looked at
  // before it starts.
  queueJob("#RUN");  // the printer is busy with it
  queueJob("#WAIT");
  request("#AP", "2-3");
  request("#CO", "1");
  now += 45000;
  w->approveFreeReprint(S("#AP"));
  const auto& queue = A::printQueue(*w).jobs;
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_TRUE(queue.front().freeReprint);
  EXPECT_EQ(queue.front().record.token, S("#AP"));
  // The free copy carries a record of its own with the price at zero. The saved row is a separate
  // record and must still hold 1250.
  EXPECT_EQ(queue.front().record.paidPaise, 0);
  EXPECT_EQ(queue.front().document.size(), 2048);
  EXPECT_EQ(queue.back().record.token, S("#WAIT"));
  std::vector<QJsonObject> s = states("#AP");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].value("state").toString(), S("approved"));
  EXPECT_EQ(s[1].value("pages").toString(), S("2-3"));
  EXPECT_EQ(s[1].value("requestsLeft").toInt(), 7);
  EXPECT_EQ(reported("#AP"), (std::vector<std::string>{"pending", "approved"}));
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_EQ(decisions()[0].value("choice").toString(), S("reprint_approve"));
  EXPECT_EQ(decisions()[0].value("durationMs").toInt(), 45000);
  EXPECT_EQ(bannerToken(), S("#CO"));
  EXPECT_EQ(saved("#AP").paidPaise, 1250) << "the job's own row keeps its price";
  EXPECT_EQ(saved("#AP").reprintRequests, 1) << "approval counts no further request";

  // The row changes in the store while the request is still held. Approval has to read it again,
  // and it ends the hold with the reason "collected" instead of queueing a copy.
  PrintJobRecord collected = saved("#CO");
  collected.status = S("COLLECTED");
  saveJob(collected);
  w->approveFreeReprint(S("#CO"));
  s = states("#CO");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].value("reason").toString(), S("collected"));
  EXPECT_EQ(reported("#CO"), (std::vector<std::string>{"pending", "failed"}));
  EXPECT_EQ(A::reprintBook(*w).find(S("#CO")), nullptr);
  // Still the one decision made for #AP: an approval that could not go ahead is not recorded as
  // one.
  EXPECT_EQ(decisions().size(), 1u);
  EXPECT_TRUE(banner()->isHidden());
}

TEST_F(ReprintRequests, ARequestFromAKeptCopySharesItAndWithoutOneThePhoneMustUpload) {
  printed("#KC");
  const QByteArray kept(4096, 'k');
  {
    // The mutex guards the kept copies. This block gives it up before the thread below starts
    // asking for them.
    std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
    A::printedCopies(*w).keep(S("#KC"), kept, S(kCheck), now);
  }
  // Both start with a value that neither check expects, so the checks cannot pass unless the
  // thread has filled them in.
  RetainedReprintResult answer = RetainedReprintResult::NotOffered;
  RetainedReprintResult none = RetainedReprintResult::NotOffered;
  std::vector<unsigned char> copied;
  std::string check;
  bool copiedOut = false;
  std::thread net([&] {
    answer = w->reprintFromRetainedCopy("#KC", "1");
    none = w->reprintFromRetainedCopy("#NONE", "1");
    copiedOut = w->retainedCopyFor("#KC", &copied, &check);
  });
  net.join();
  EXPECT_EQ(answer, RetainedReprintResult::Handled);
  EXPECT_EQ(none, RetainedReprintResult::NoCopyKept);
  EXPECT_TRUE(copiedOut);
  EXPECT_EQ(copied.size(), 4096u);
  EXPECT_EQ(check, kCheck);
  EXPECT_TRUE(states("#NONE").empty());
  // Handled is returned to the other thread before the hold has to exist; the window's loop must
  // be pumped until it appears in the book.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return A::reprintBook(*w).find(S("#KC")) != nullptr; }, 3000));
  const ReprintHold* hold = A::reprintBook(*w).find(S("#KC"));
  EXPECT_EQ(hold->bytes, kept);
  EXPECT_EQ(hold->docCheck, S(kCheck));
  {
    std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
    // Equal addresses prove one shared buffer, where equal bytes would also fit a second copy.
    // constData matters here, because data() on a shared QByteArray would first detach it.
    EXPECT_EQ(hold->bytes.constData(), A::printedCopies(*w).find(S("#KC"))->bytes.constData())
        << "the request shares the kept copy's buffer";
  }
  // Declining wipes the request's bytes, never the kept copy.
  w->declineFreeReprint(S("#KC"));
  std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
  ASSERT_NE(A::printedCopies(*w).find(S("#KC")), nullptr);
  EXPECT_EQ(A::printedCopies(*w).find(S("#KC"))->bytes, kept);
}

}  // namespace
