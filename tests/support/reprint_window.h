#pragma once
// A status window for the free-reprint flow: printed jobs stored as the
// jobs database holds them, requests arriving from a network thread, and
// what the phone, the service and telemetry heard of one job's reprints.
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QRegularExpression>

#include <memory>

#include "jobs/jobs_db.h"
#include "support/outbox_file.h"
#include "support/status_window.h"
#include "support/telemetry_recorder.h"

namespace tw_test {

class ReprintWindow : public StatusWindow {
 protected:
  static constexpr const char* kCheck = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";
  void SetUp() override {
    StatusWindow::SetUp();
    keepJobEventsAtTheNode();
    telemetry = std::make_unique<TelemetryRecorder>("outlet-w");
  }
  void TearDown() override {
    telemetry.reset();
    StatusWindow::TearDown();
  }

  // A job that printed, stored and in the tables.
  PrintJobRecord printed(const char* token, int pages = 4) {
    PrintJobRecord r = row(token, "COMPLETED", pages);
    r.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
    r.docCheck = S(kCheck);
    r.printStarted = true;
    r.amount = 12.5;
    r.paidPaise = 1250;
    saveJob(r);
    w->updateJobRow(r);
    return r;
  }
  PrintJobRecord saved(const char* token) {
    PrintJobRecord r;
    findSavedJob(S(token), &r);
    return r;
  }
  // A proven request as the delivery side hands it over, applied by the GUI thread.
  void request(const char* token, const char* pages, const char* check = kCheck, int size = 2048) {
    const std::vector<unsigned char> bytes(static_cast<std::size_t>(size), 'd');
    std::thread net([&] { w->notifyReprintRequested(token, pages, bytes, check); });
    net.join();
    WindowHarness::pump(30);
  }
  std::vector<QJsonObject> states(const char* token) { return told("REPRINT_STATE", token); }
  // The "state" words of the job's reprint events for the service, in order.
  std::vector<std::string> reported(const char* token) {
    std::vector<std::string> out;
    const std::string prefix = std::string("reprint ") + token + " ";
    static const QRegularExpression state(QStringLiteral("\"state\":\"([a-z]+)\""));
    for (const std::string& e : outboxFileEvents(h.node())) {
      if (e.rfind(prefix, 0) != 0) continue;
      out.push_back(state.match(QString::fromStdString(e)).captured(1).toStdString());
    }
    return out;
  }
  std::vector<QJsonObject> decisions() { return telemetry->of("reprint_decision"); }
  QGroupBox* banner() { return w->findChild<QGroupBox*>(S("reprintBanner")); }
  QString bannerToken() { return banner()->property("reprintToken").toString(); }
  QString hint() { return w->findChild<QLabel*>(S("reprintHintLabel"))->text(); }

  std::unique_ptr<TelemetryRecorder> telemetry;
};

}  // namespace tw_test
