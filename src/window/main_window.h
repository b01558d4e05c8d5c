#pragma once
#include <QMainWindow>

#include "core/node_config.h"
#include "core/node_events.h"

class PrinterNodeApp;

// The node's control panel.
class PrinterNodeMainWindow : public QMainWindow, public NodeEvents {
  Q_OBJECT
 public:
  explicit PrinterNodeMainWindow(const NodeConfig& config, QWidget* parent = nullptr);
  ~PrinterNodeMainWindow() override;

  void setNodeApp(PrinterNodeApp* app);

 private:
  NodeConfig config_;
  PrinterNodeApp* app_ = nullptr;
};
