// A phone's PDF through the whole window onto the private CUPS server's
// capture queue.
#include <gtest/gtest.h>

#include <QCheckBox>

#include <unistd.h>

#include "jobs/order_number.h"
#include "render/sandboxed_document.h"
#include "support/cups_jobs.h"
#include "support/private_cups.h"
#include "support/text_pdf.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using tw_test::WindowHarness;

TEST(JobFlowOnCups, APhonesPdfPrintsOnTheCaptureQueue) {
  NEED_PRIVATE_CUPS();
  RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  h.attachNode();
  w.handleRefreshPrinters();
  ASSERT_TRUE(WindowHarness::pumpUntil(
      [&] { return WindowTestAccess::registry(w).snapshot().names.contains(QStringLiteral("capture")); }, 20000));

  const std::string pdf = tw_test::textPdf(1);
  const std::vector<unsigned char> bytes(pdf.begin(), pdf.end());
  const std::string token = "#TRK-E2E" + std::to_string(::getpid());
  w.notifyFileReceived(token, "doc.pdf", bytes, 10.0, R"({"printerName":"capture","color":"bw"})", "owner-1", "",
                       false);
  const QString qtoken = QString::fromStdString(token);
  PrintJobRecord r;
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return w.findJobRecord(qtoken, &r) && r.status == "PRINTING"; }, 20000));
  bool inWaiting = false;
  for (const PrintJobRecord& row : WindowTestAccess::waiting(w)->jobs())
    inWaiting |= row.token == qtoken && row.status == QStringLiteral("PRINTING");
  EXPECT_TRUE(inWaiting);

  const std::string name = (QStringLiteral("tarnwick - ") + jobRef(qtoken)).toStdString();
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return !tw_test::cupsJobsNamed("capture", name).empty(); }, 60000))
      << name;
  // Let the job's tracker and workers settle before the window goes.
  WindowHarness::pump(500);
}

}  // namespace
