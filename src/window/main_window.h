#pragma once
#include <QMainWindow>

#include "core/node_config.h"
#include "core/node_events.h"

class PrinterNodeApp;

// The node's control panel. This build shows an empty window and takes no
// action on what the node core tells it.
class PrinterNodeMainWindow : public QMainWindow, public NodeEvents {
  Q_OBJECT
 public:
  explicit PrinterNodeMainWindow(const NodeConfig& config, QWidget* parent = nullptr);
  ~PrinterNodeMainWindow() override;

  void setNodeApp(PrinterNodeApp* app);

  void notifyFileReceived(const std::string& jobId, const std::string& fileName,
                          const std::vector<unsigned char>& bytes, double amount, const std::string& printSettings,
                          const std::string& owner, const std::string& intakeDigest, bool staged) override;
  void notifyConnectionState(bool connected, const std::string& text) override;
  void notifyStagedPaymentRecheck() override;
  void notifyJobCollected(QString jobId) override;
  void notifyJamRemedyRequested(QString jobId, QString remedy, QString pages) override;
  void notifyStagedEdit(QString jobId, QString printSettings, double amount) override;
  void notifyStagedDelete(QString jobId) override;
  void notifyPaymentConfirmed(QStringList jobIds) override;
  std::string getAvailablePrintersJsonString() override;
  void broadcastPrinterAvailability() override;
  void handleManualDuplexContinue(const QString& jobId) override;
  void requestQueueBroadcast() override;

 private:
  NodeConfig config_;
  PrinterNodeApp* app_ = nullptr;
};
