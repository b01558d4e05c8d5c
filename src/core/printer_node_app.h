#pragma once
#include <QString>

#include "core/node_config.h"

class NodeEvents;

// The node core: keeps the node signed in, holds the signalling connection and
// reports to the service.
class PrinterNodeApp {
 public:
  explicit PrinterNodeApp(const NodeConfig& config, const QString& stateDir = QString());
  ~PrinterNodeApp();
  PrinterNodeApp(const PrinterNodeApp&) = delete;
  PrinterNodeApp& operator=(const PrinterNodeApp&) = delete;

  void setMainWindow(NodeEvents* window);
  void start();
  void stop();

  // 1 while serving an outlet.
  int activation() const;
  QString shopcode() const;
  bool claimWithPhone(const QString& login, const QString& code, const QString& outletName,
                      const QString& takeoverShopcode, QString* refusal, QString* outletNameOut,
                      QString* reasonWord, int* httpStatus);

 private:
  NodeConfig config_;
  QString stateDir_;
  NodeEvents* window_ = nullptr;
  bool running_ = false;
};
