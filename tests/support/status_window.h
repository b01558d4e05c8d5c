#pragma once
// A window with a node signed in to the stand-in service, one printer read
// through the window's seam, a recorded pipeline start and the window's own
// clock: for the tests of job status, the active-job card and the paper turn.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <string>
#include <thread>
#include <vector>

#include "support/node_test_access.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace tw_test {

class StatusWindow : public ::testing::Test {
 protected:
  static QString S(const char* s) { return QString::fromUtf8(s); }

  void SetUp() override {
    QSettings(S("tarnwick"), S("PrinterTimings")).remove(S("speed_card printer"));
    w = &h.build();
    WindowTestAccess::setWallClock(*w, [this] { return now; });
    WindowTestAccess::registry(*w).setPrinterList({kPrinter}, {QString()}, kPrinter);
    WindowTestAccess::setReadinessReader(*w, [](const QString&) {
      PrinterReadiness r;
      r.ready = true;
      return r;
    });
    WindowTestAccess::setPipelineStarter(*w, [this](const AutoPrintRequest& req, const PrintPipelineDeps& deps) {
      started.push_back({req, deps});
    });
    h.attachNode();
  }
  void TearDown() override {
    h.destroy();
    WindowTestAccess::holdPrinterStarts(false);
  }

  // A row in the waiting table.
  PrintJobRecord row(const char* token, const char* status, int pages = 1, int copies = 1) {
    PrintJobRecord r;
    r.token = S(token);
    r.fileName = S(token).mid(1) + S(".pdf");
    r.status = S(status);
    r.totalPages = pages;
    r.copies = copies;
    r.printerName = kPrinter;
    r.receivedAtMs = 1000;
    w->updateJobRow(r);
    return r;
  }
  // A job the queue starts (and the pipeline start recorded).
  void queueJob(const char* token, int pages = 1) {
    const PrintJobRecord r = row(token, "QUEUED", pages);
    w->enqueuePaidPrint(r, QByteArray("%PDF-1.4"), QString());
  }
  void startCard(const char* token, int pages = 4, int copies = 1, bool duplex = false) {
    w->startJobProgressTimer(S(token), S(token).mid(1) + S(".pdf"), kPrinter, pages, copies, duplex);
    WindowTestAccess::progressTimer(*w)->stop();  // the tests move the clock themselves
  }
  // A status change as a tracker thread publishes it, applied by the GUI thread.
  void status(const char* token, const char* word, const char* jobId = "", int pages = 1) {
    PrintJob job;
    job.id = jobId;
    job.token = token;
    job.fileName = std::string(token).substr(1) + ".pdf";
    job.status = word;
    job.pages = pages;
    std::thread tracker([&] { w->notifyJobStatus(job); });
    tracker.join();
    WindowHarness::pump(30);
  }
  // The phone messages of that type for one job.
  std::vector<QJsonObject> told(const char* type, const char* token) {
    std::vector<QJsonObject> out;
    for (const QJsonObject& o : h.phoneMessages(type))
      if (o.value("token").toString() == S(token)) out.push_back(o);
    return out;
  }
  QJsonArray lastQueue() {
    const std::vector<QJsonObject> q = h.phoneMessages("QUEUE_UPDATE");
    return q.empty() ? QJsonArray() : q.back().value("queue").toArray();
  }
  ActiveJobProgress& card() { return WindowTestAccess::card(*w); }
  // The service answers job events with 404: the node settles money itself
  // and keeps its events in its outbox file.
  void keepJobEventsAtTheNode() {
    ASSERT_TRUE(h.service().answer(Answer::withStatus("/api/node/jobs/events", 404)));
    NodeTestAccess::setEventsSupport(h.node(), 2);
  }
  // Every job line the service got for one job, after the node was asked to
  // send its journal.
  std::vector<QJsonObject> jobLines(const char* token) {
    WindowHarness::pump(50);
    std::thread flush([&] { h.node().flushJobJournal(true); });
    flush.join();
    std::vector<QJsonObject> out;
    for (const auto& r : h.service().requests()) {
      if (r.path != "/api/node/jobs/batch") continue;
      for (const QJsonValue& v :
           QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("jobs").toArray())
        if (v.toObject().value("jobId").toString() == S(token)) out.push_back(v.toObject());
    }
    return out;
  }

  const QString kPrinter = S("Card Printer");
  WindowHarness h;
  PrinterNodeMainWindow* w = nullptr;
  qint64 now = 1767225600000;
  struct Start {
    AutoPrintRequest request;
    PrintPipelineDeps deps;
  };
  std::vector<Start> started;
};

}  // namespace tw_test
