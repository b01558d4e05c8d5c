// The counter poster: fetched from the stand-in service, checked, printed on
// the private CUPS server's capture queue, and every way it can fail.
#include <gtest/gtest.h>

#include <QMessageBox>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/tw_thread.h"
#include "health/node_telemetry.h"
#include "render/sandboxed_document.h"
#include "support/cups_jobs.h"
#include "support/log_capture.h"
#include "support/pdf_writer.h"
#include "support/private_cups.h"
#include "support/qt_text.h"
#include "support/shop_window.h"
#include "support/stand_in.h"
#include "window/main_window_shop.h"

namespace {

using tw_test::NodeState;
using tw_test::ShopWindow;
using tw_test::WindowHarness;

using tw_test::S;

// Joins the captured log into one text, used as the message when a print that should succeed does
// not.
std::string allLines(const tw_test::LogCapture& log) {
  std::string out;
  for (const std::string& t : log.texts()) out += t + "\n";
  return out;
}

// A document of A4 size, 595 by 842 points, with one short line of text: a real PDF that can go
// all the way through rendering and printing.
std::string posterPdf() { return tw_test::pdfPages(595, 842, {"BT /F1 36 Tf 72 720 Td (Scan me) Tj ET"}); }

// Runs the poster button against a local service that is told what to answer, with the printer
// list, the render program and the telemetry sink replaced. A test calls build() first, then
// script() to set the answer, then click().
struct Poster : ::testing::Test {
  tw_test::StandIn svc;
  ShopWindow sw;
  // Guards the telemetry list, so the sink may be called from another thread while a test reads
  // what was collected.
  std::mutex mu;
  std::vector<std::string> telemetry;

  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    NodeTelemetry::install(
        [this](const std::string& body) {
          std::lock_guard<std::mutex> lk(mu);
          telemetry.push_back(body);
        },
        "0.0.1");
    NodeTelemetry::setShopcode("k7m2p9qa");
    printers(S("capture"), {S("capture")});
    RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  }
  // These settings belong to the process, not to the fixture, and would carry over into the next
  // test. The telemetry sink also captures this fixture, so it has to be removed before the
  // members it writes to are destroyed.
  void TearDown() override {
    RenderWorker::setWorkerPathForTest("");
    setPosterPrinterSourcesForTest(nullptr, nullptr);
    NodeTelemetry::uninstall();
  }
  // The lambdas hold copies of the names, so they stay valid after the caller's arguments are
  // gone. Calling this again replaces both sources, which lets a test change the printers after
  // the window is built.
  static void printers(const QString& defaultName, const QStringList& names) {
    setPosterPrinterSourcesForTest([defaultName] { return defaultName; }, [names] { return names; });
  }
  // With an API URL, signalling points at port 1 and just the API URL leads to the local service.
  // Without one, signalling itself carries the service's port, so a poster request can arrive
  // there solely by way of the signalling address.
  void build(NodeState state = NodeState::serving, bool withApiUrl = true) {
    NodeConfig c;
    c.signalingUrl = withApiUrl ? "ws://127.0.0.1:1/api/ws" : "ws://127.0.0.1:" + std::to_string(svc.port()) + "/api/ws";
    if (withApiUrl) c.apiUrl = svc.baseUrl();
    sw.makeNode(state, c);
    sw.build(state);
  }
  // Base64 carries the body through JSON byte for byte. A negative size leaves the field out; a
  // given one lets a case announce 2097153 bytes while scripting a body of nine. A reply without
  // an ok field counts as success.
  void script(const std::string& body, int status = 200, long long size = -1) {
    QJsonObject cmd{{"cmd", "poster_set"},
                    {"body_b64", QString::fromLatin1(QByteArray::fromStdString(body).toBase64())},
                    {"status", status}};
    if (size >= 0) cmd.insert("size", double(size));
    ASSERT_TRUE(svc.command(cmd).value("ok").toBool(true));
  }
  // rfind with position 0 is a prefix test, so the node's other calls to the same service are left
  // out of the count.
  std::vector<tw_test::RecordedRequest> posterRequests() {
    std::vector<tw_test::RecordedRequest> out;
    for (auto& r : svc.requests())
      if (r.path.rfind("/api/poster/", 0) == 0) out.push_back(r);
    return out;
  }
  std::string telemetryText() {
    std::lock_guard<std::mutex> lk(mu);
    std::string all;
    for (const auto& t : telemetry) all += t + "\n";
    return all;
  }
  QPushButton* button() { return sw.find<QPushButton>("printQrButton"); }
  // Clicks the button, answers the question, and waits until the button is
  // back; a failure's box is answered too. The boxes seen, in order.
  std::shared_ptr<std::vector<WindowHarness::BoxSeen>> click(int answer) {
    // Yes can lead to a second box when the poster fails, so an Ok is kept ready for it; any other
    // answer ends the matter with one box. Both answers are arranged before the click, since the
    // first box opens during it.
    auto boxes = tw_test::answerBoxes(answer == QMessageBox::Yes ? std::vector<int>{answer, QMessageBox::Ok}
                                                                 : std::vector<int>{answer},
                                      90000);
    button()->click();
    // An enabled button alone does not say how the attempt ended. A failure is over at the second
    // box, a success when the label reads Sent to printer, and a refusal as soon as the button is
    // enabled.
    EXPECT_TRUE(WindowHarness::pumpUntil(
        [&] {
          return button()->isEnabled() && (boxes->size() == 2 || answer != QMessageBox::Yes ||
                                            button()->text() == S("Sent to printer"));
        },
        90000))
        << boxes->size();
    return boxes;
  }
};

TEST_F(Poster, FailuresAreShownLoggedAndFiled) {
  build();
  struct Case {
    std::string body;
    int status;
    long long size;
    std::string error;  // the log's words
    const char* word;
    const char* shown;  // the box's
  };
  const char* const fetched = "The poster could not be downloaded from the tarnwick service: ";
  const char* const nothingSent = ". Nothing was sent to capture; try again later.";
  // Four bytes of %PDF are refused, while %PDF-1.4 and a line break pass the check and fail later
  // at the printer. The 404 case has a PDF-like body, so the status decides it. The size 2097153
  // is one byte over 2 * 1024 * 1024. A null last field marks the printer's failure, whose box
  // repeats the log's words.
  const Case cases[] = {
      {"%PDF", 200, -1, "the server did not return a PDF", "poster_not_pdf", "what it sent was not a PDF poster"},
      {"<html>", 200, -1, "the server did not return a PDF", "poster_not_pdf", "what it sent was not a PDF poster"},
      {"%PDF-1.4 x", 404, -1, "server returned HTTP 404", "poster_fetch_failed",
       "the service answered with an error (HTTP 404)"},
      {"%PDF-1.4\n", 200, 2097153, "response exceeded the 2097152 byte limit and was abandoned",
       "poster_fetch_failed", "the poster was larger than the 2 MB this PC takes"},
      {"%PDF-1.4\nnot really a document", 200, -1, "the printer rejected the poster", "poster_spool_failed",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + std::string(" ") + std::to_string(c.status));
    script(c.body, c.status, c.size);
    // Made anew for each case, so the count of one below covers this attempt and none before it.
    tw_test::LogCapture log;
    auto boxes = click(QMessageBox::Yes);
    ASSERT_EQ(boxes->size(), 2u);
    EXPECT_EQ((*boxes)[0].title, S("Print outlet poster"));
    EXPECT_EQ((*boxes)[1].title, S("Could not print the poster"));
    // A download that failed says so; only the printer's failure is a failed print.
    const QString want = c.shown ? S(fetched) + S(c.shown) + S(nothingSent)
                                 : S("Printing the poster to capture failed: ") + QString::fromStdString(c.error);
    EXPECT_EQ((*boxes)[1].text, want);
    EXPECT_EQ(button()->text(), S("Print QR poster"));
    const std::string url = svc.baseUrl() + "/api/poster/k7m2p9qa";
    EXPECT_EQ(log.count("[Poster] " + c.error + " (" + url + ")"), 1);
    EXPECT_NE(telemetryText().find(c.word), std::string::npos) << telemetryText();
  }
  // The poster is asked for without credentials: the last request must carry no Authorization
  // header.
  if (const auto reqs = posterRequests(); !reqs.empty()) {
    bool found = false;
    reqs.back().header("Authorization", &found);
    EXPECT_FALSE(found);
  }
}

TEST_F(Poster, APdfIsPrintedOnTheCaptureQueue) {
  NEED_PRIVATE_CUPS();
  // A virtual default is passed over for the physical printer.
  printers(S("Office PDF writer"), {S("XPS document writer"), S("capture")});
  build(NodeState::serving, /*withApiUrl=*/false);
  script(posterPdf());
  tw_test::LogCapture log;
  auto boxes = click(QMessageBox::Yes);
  ASSERT_EQ(boxes->size(), 1u) << (*boxes)[1].text.toStdString() << "\n" << allLines(log);
  // The question names the printer that was picked, so the choice is visible before anything is
  // sent.
  EXPECT_TRUE((*boxes)[0].text.contains(S("to <b>capture</b>?"))) << (*boxes)[0].text.toStdString();
  EXPECT_EQ(button()->text(), S("Sent to printer"));
  // Without an API URL the request goes to the signalling URL's origin.
  ASSERT_EQ(posterRequests().size(), 1u);
  EXPECT_EQ(posterRequests()[0].path, "/api/poster/k7m2p9qa");
  // The queue is polled for a job with the outlet's code in its title; exactly one must appear,
  // which rules out a double print.
  EXPECT_TRUE(WindowHarness::pumpUntil(
      [] { return tw_test::cupsJobsNamed("capture", "tarnwick poster - k7m2p9qa").size() == 1; }, 60000));
  EXPECT_EQ(log.count("[Poster] printed the counter poster for 'k7m2p9qa' to 'capture' ("), 1);
  EXPECT_NE(telemetryText().find("poster_printed"), std::string::npos);
  // The success label is temporary: with no further click the button has to return to its usual
  // text within four seconds.
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return button()->text() == S("Print QR poster"); }, 4000));
}

TEST_F(Poster, NothingIsFetchedWithoutAnAnswerAPrinterOrAnOutlet) {
  build();
  // A valid poster is on offer throughout, so the final count of zero requests is due to the
  // refusals and not to a missing document.
  script(posterPdf());
  auto no = click(QMessageBox::No);
  EXPECT_EQ(no->size(), 1u);
  EXPECT_EQ(button()->text(), S("Print QR poster"));

  // The default and both listed printers are virtual, so there is nothing to fall back on. The box
  // opens within click(), before the print question is asked.
  printers(S("Office PDF writer"), {S("Fax"), S("Microsoft Print to PDF")});
  auto none = tw_test::answerBoxes({QMessageBox::Ok});
  button()->click();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].title, S("No printer"));
  EXPECT_EQ((*none)[0].text, S("No printer is set up on this PC, so the poster cannot be printed."));

  sw.node->deactivate(InactiveReason::signed_out);
  auto signIn = tw_test::answerBoxes({QMessageBox::Ok});
  // Calling the handler directly tests its own sign-in check, whatever state the button is in
  // after the node was deactivated.
  sw.window->handlePrintQr();
  ASSERT_EQ(signIn->size(), 1u);
  EXPECT_EQ((*signIn)[0].title, S("Sign in first"));
  EXPECT_EQ(posterRequests().size(), 0u);
}

TEST_F(Poster, AWorkerThatCannotStartGivesTheButtonBack) {
  build();
  auto boxes = tw_test::answerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  // The switch affects every thread start in the process, so it is on just for the click. It goes
  // off before the first assertion, as a failed ASSERT returns at once and would otherwise leave
  // it on for later tests.
  tw::detail::setFailStartsForTest(true);
  button()->click();
  tw::detail::setFailStartsForTest(false);
  // Both boxes have been answered by the time click() returns: no worker was started, so there is
  // nothing to wait for.
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[1].text, S("The poster could not be downloaded from the tarnwick service: the download could not "
                                "start. Nothing was sent to capture; try again later."));
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_EQ(button()->text(), S("Print QR poster"));
}

}  // namespace
