/*
 * Turns each notification into a name and a text, and keeps them in a list that tests can read
 * while other threads are still calling. The overrides go through one private function, which runs
 * the test's hook first and then appends under a lock. Readers work on a copy of the list, so they
 * hold the lock only while copying. Waiting is done by polling those copies.
 */
#pragma once
// A NodeEvents double that records every call in order, with its arguments
// as one text. A test may hook each call (to block, throw or look around at
// the moment it is made).
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/node_events.h"

namespace tw_test {

class RecordingWindow : public NodeEvents {
 public:
  struct Call {
    std::string name;
    std::string args;
  };

  // Called with each call's name and arguments before it is recorded.
  std::function<void(const std::string& name, const std::string& args)> onCall;
  // The answer given to a request for the printer list; by default a valid response with no
  // printers. It is not guarded by the lock, so set it before other threads call in.
  std::string printerList = "{\"type\":\"PRINTER_LIST_RESPONSE\",\"printers\":[]}";

  // Returns a copy, so the caller can walk it while new calls arrive.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // One entry per call of that name, in the order recorded; repeated calls stay as separate
  // entries.
  std::vector<std::string> argsOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const Call& c : calls())
      if (c.name == name) out.push_back(c.args);
    return out;
  }
  int count(const std::string& name) const { return static_cast<int>(argsOf(name).size()); }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }
  // Waits until a call of that name with exactly those arguments came.
  bool waitFor(const std::string& name, const std::string& args, int timeoutMs) const {
    // The steady clock keeps the wait right when the system time changes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (const std::string& a : argsOf(name))
        if (a == args) return true;
      // The deadline is tested after the list, so even a timeout of 0 looks once. A call recorded
      // before the wait began also counts; use clear() first when only a new one should.
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void notifyFileReceived(const std::string& jobId, const std::string&, const std::vector<unsigned char>&, double,
                          const std::string&, const std::string&, const std::string&, bool) override {
    // Only the job id is kept; the file's bytes and the other arguments are dropped.
    note("notifyFileReceived", jobId);
  }
  void notifyConnectionState(bool connected, const std::string& text) override {
    // For example, connected with the text "online" is recorded as "true online".
    note("notifyConnectionState", std::string(connected ? "true " : "false ") + text);
  }
  void notifyStagedPaymentRecheck() override { note("notifyStagedPaymentRecheck", ""); }
  void notifyJobCollected(QString jobId) override { note("notifyJobCollected", jobId.toStdString()); }
  void notifyJamRemedyRequested(QString jobId, QString remedy, QString pages) override {
    note("notifyJamRemedyRequested", (jobId + "|" + remedy + "|" + pages).toStdString());
  }
  void notifyStagedEdit(QString jobId, QString printSettings, double amount) override {
    // The amount is written in Qt's default form with up to six significant digits, so 12.50 is
    // recorded as 12.5.
    note("notifyStagedEdit", (jobId + "|" + printSettings + "|" + QString::number(amount)).toStdString());
  }
  void notifyStagedDelete(QString jobId) override { note("notifyStagedDelete", jobId.toStdString()); }
  void notifyPaymentConfirmed(QStringList jobIds) override {
    note("notifyPaymentConfirmed", jobIds.join(QLatin1Char(',')).toStdString());
  }
  std::string getAvailablePrintersJsonString() override {
    // The hook runs inside this call, before the list is read, so it can still change the answer.
    note("getAvailablePrintersJsonString", "");
    return printerList;
  }
  void broadcastPrinterAvailability() override { note("broadcastPrinterAvailability", ""); }
  void handleManualDuplexContinue(const QString& jobId) override {
    note("handleManualDuplexContinue", jobId.toStdString());
  }
  void requestQueueBroadcast() override { note("requestQueueBroadcast", ""); }
  void notifyActivationChanged(bool active, std::string) override {
    note("notifyActivationChanged", active ? "true" : "false");
  }
  void rebroadcastReprintStates() override { note("rebroadcastReprintStates", ""); }
  void rebroadcastJamStates() override { note("rebroadcastJamStates", ""); }
  void onServerDirective(QString jobId, QString serverState, QString directive) override {
    note("onServerDirective", (jobId + "|" + serverState + "|" + directive).toStdString());
  }
  // The decision ids, comma-separated.
  void applyRemoteDecisions(std::vector<RemoteDecision> decisions) override {
    std::string ids;
    // A comma goes in front of each id once the text is no longer empty: ids a and b give "a,b".
    for (const RemoteDecision& d : decisions) ids += (ids.empty() ? "" : ",") + d.id.toStdString();
    note("applyRemoteDecisions", ids);
  }

 private:
  void note(const std::string& name, const std::string& args) {
    // The hook runs without the lock, so it may block or read calls() without a deadlock; the
    // current call is not in the list yet. If it throws, the exception reaches the caller and the
    // call is not recorded.
    if (onCall) onCall(name, args);
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(Call{name, args});
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace tw_test
