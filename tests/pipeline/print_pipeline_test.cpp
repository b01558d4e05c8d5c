#include "pipeline/print_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A copy of the callback bundle keeps working after the bundle it was taken
// from is gone: every member is called and reaches the state its lambda shares.
TEST(PrintPipelineDeps, CopyOutlivesItsBundle) {
  auto calls = std::make_shared<std::vector<int>>();
  std::mutex printMutex;
  auto bundle = std::make_unique<PrintPipelineDeps>();
  bundle->releasePrinter = [calls] { calls->push_back(0); };
  bundle->failRendered = [calls](const QString&, const QString&, const PrintJobRecord&) { calls->push_back(1); };
  bundle->failUnavailable = [calls](const QString&, const QString&, const PrintJobRecord&, int) { calls->push_back(2); };
  bundle->trackSpoolJob = [calls](const QString&, const QString&, qint64, int, const QString&, int,
                                  std::shared_ptr<SpoolPassPlan> plan) { calls->push_back(plan ? 3 : -3); };
  bundle->startProgress = [calls](const QString&, const QString&, const QString&, int, int, bool) { calls->push_back(4); };
  bundle->pageProgress = [calls](const QString&, const QString&, int, int, int) { calls->push_back(5); };
  bundle->stopProgress = [calls](bool) { calls->push_back(6); };
  bundle->planPasses = [calls](const QString&, const std::vector<int>&) { calls->push_back(7); };
  bundle->broadcastQueue = [calls] { calls->push_back(8); };
  bundle->ticketGate = [calls](const PrintJobRecord&, const QString&, const QString&) {
    calls->push_back(9);
    return TicketError::SpecChanged;
  };
  bundle->refuseTicket = [calls](const PrintJobRecord&, TicketError) { calls->push_back(10); };
  bundle->hardwareDuplex = [calls](const QString&) {
    calls->push_back(11);
    return true;
  };
  bundle->promptPaperTurn = [calls](const QString&, const QString&, const QString&, int, int) { calls->push_back(12); };
  bundle->waitPaperTurn = [calls](const QString&) {
    calls->push_back(13);
    return true;
  };
  bundle->dismissPaperTurn = [calls](const QString&) { calls->push_back(14); };
  bundle->printMutex = &printMutex;

  const PrintPipelineDeps copy = *bundle;
  bundle.reset();

  const QString s;
  const PrintJobRecord r;
  copy.releasePrinter();
  copy.failRendered(s, s, r);
  copy.failUnavailable(s, s, r, -1);
  copy.trackSpoolJob(s, s, 10, 1, s, 1, std::make_shared<SpoolPassPlan>(2));
  copy.startProgress(s, s, s, 1, 1, false);
  copy.pageProgress(s, s, 1, 1, 1);
  copy.stopProgress(true);
  copy.planPasses(s, {1, 1});
  copy.broadcastQueue();
  EXPECT_EQ(copy.ticketGate(r, s, s), TicketError::SpecChanged);
  copy.refuseTicket(r, TicketError::Missing);
  EXPECT_TRUE(copy.hardwareDuplex(s));
  copy.promptPaperTurn(s, s, s, 1, 1);
  EXPECT_TRUE(copy.waitPaperTurn(s));
  copy.dismissPaperTurn(s);
  EXPECT_EQ(copy.printMutex, &printMutex);

  std::vector<int> expected;
  for (int i = 0; i <= 14; ++i) expected.push_back(i);
  EXPECT_EQ(*calls, expected);
}

}  // namespace
