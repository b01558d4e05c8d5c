#pragma once
// What the node core tells the main window. Every operation may be called on
// any of the node's network or worker threads, at the same time as any other;
// an implementation that owns GUI state moves the work to its GUI thread and
// returns. The operations that answer do so on the calling thread from state
// under the implementation's own locks, never waiting for the GUI thread.
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "reconcile/remote_decision.h"

// How the window takes a one-step reprint request.
enum class RetainedReprintResult : int {
  NotOffered = 0,  // it does not offer one-step reprints
  NoCopyKept = 1,  // it does, but keeps no printed copy of this job
  Handled = 2,     // it has taken the request over
};

// The order of the operations is the order of the interface's table: keep it.
class NodeEvents {
 public:
  virtual ~NodeEvents() = default;

  // A verified document to print or stage. The implementation copies what it
  // keeps before it returns.
  virtual void notifyFileReceived(const std::string& jobId, const std::string& fileName,
                                  const std::vector<unsigned char>& bytes, double amount,
                                  const std::string& printSettings, const std::string& owner,
                                  const std::string& intakeDigest, bool staged) = 0;
  virtual void notifyConnectionState(bool connected, const std::string& text) = 0;
  virtual void notifyStagedPaymentRecheck() = 0;
  virtual void notifyJobCollected(QString jobId) = 0;
  virtual void notifyJamRemedyRequested(QString jobId, QString remedy, QString pages) = 0;
  virtual void notifyStagedEdit(QString jobId, QString printSettings, double amount) = 0;
  virtual void notifyStagedDelete(QString jobId) = 0;
  virtual void notifyPaymentConfirmed(QStringList jobIds) = 0;
  // The whole "PRINTER_LIST_RESPONSE" message text, sent unchanged.
  virtual std::string getAvailablePrintersJsonString() = 0;
  virtual void broadcastPrinterAvailability() = 0;
  virtual void handleManualDuplexContinue(const QString& jobId) = 0;
  virtual void requestQueueBroadcast() = 0;

  // Never called with an empty directive or "none".
  virtual void onServerDirective(QString jobId, QString serverState, QString directive) {
    (void)jobId;
    (void)serverState;
    (void)directive;
  }
  virtual void notifyActivationChanged(bool active, std::string text) {
    (void)active;
    (void)text;
  }
  // Unsettled money blocks a sign-out.
  virtual bool hasMoneyInFlight() const { return false; }
  virtual void notifyReprintRequested(const std::string& jobId, const std::string& pages,
                                      const std::vector<unsigned char>& bytes, const std::string& docCheck) {
    (void)jobId;
    (void)pages;
    (void)bytes;
    (void)docCheck;
  }
  virtual void rebroadcastReprintStates() {}
  virtual void rebroadcastJamStates() {}
  // True with the kept printed copy's bytes and document check copied out;
  // false leaves both outputs as they were.
  virtual bool retainedCopyFor(const std::string& jobId, std::vector<unsigned char>* bytes, std::string* docCheck) {
    (void)jobId;
    (void)bytes;
    (void)docCheck;
    return false;
  }
  virtual RetainedReprintResult reprintFromRetainedCopy(const std::string& jobId, const std::string& pages) {
    (void)jobId;
    (void)pages;
    return RetainedReprintResult::NotOffered;
  }
  virtual void applyRemoteDecisions(std::vector<RemoteDecision> decisions) { (void)decisions; }
  // notifyFileReceived for a caller that gives the bytes up: an
  // implementation may take them (bytes is left empty and wiped) instead of
  // copying them, so that the document is not held twice.
  virtual void takeFileReceived(const std::string& jobId, const std::string& fileName,
                                std::vector<unsigned char>& bytes, double amount, const std::string& printSettings,
                                const std::string& owner, const std::string& intakeDigest, bool staged) {
    notifyFileReceived(jobId, fileName, bytes, amount, printSettings, owner, intakeDigest, staged);
  }
};
