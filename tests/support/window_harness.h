#pragma once
// A main window for tests: an offscreen QApplication, a window built from a
// NodeConfig with the printer start-ups held, event pumping, and the answer
// to the next message box.
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/node_config.h"
#include "core/printer_node_app.h"
#include "support/stand_in.h"
#include "window/main_window.h"

class QApplication;
class QMessageBox;

namespace tw_test {

class WindowHarness {
 public:
  WindowHarness();
  ~WindowHarness();

  // Builds (again) the window; the previous one is destroyed first.
  PrinterNodeMainWindow& build(const NodeConfig& config = NodeConfig());
  PrinterNodeMainWindow& window() { return *window_; }
  // The window first, then its node.
  void destroy();

  // A node serving an outlet, signed in to the stand-in service and handed
  // to the window: the service's record of the node's WebSocket text frames
  // is what the phones got. Connected on return.
  PrinterNodeApp& attachNode(const std::string& outlet = "outlet-w");
  // The text messages of that type the node has sent so far, oldest first
  // (everything sent before the call is in).
  std::vector<QJsonObject> phoneMessages(const char* type);
  PrinterNodeApp& node() { return *node_; }
  // The stand-in the node is signed in to (started by attachNode).
  StandIn& service() { return service_; }
  // A message from a phone, pushed to the node over its socket.
  bool fromPhone(const QJsonObject& message);

  // Runs the GUI thread's events for ms, or until cond holds (its answer).
  static void pump(int ms);
  static bool pumpUntil(const std::function<bool()>& cond, int ms);

  struct BoxSeen {
    bool shown = false;
    QString title;
    QString text;
  };
  // Answers the next message box that opens within ms with the button and
  // says what it showed.
  static std::shared_ptr<BoxSeen> answerNextMessageBox(int button, int ms = 5000);

 private:
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<PrinterNodeApp> node_;
  std::unique_ptr<PrinterNodeMainWindow> window_;
  StandIn service_;
  long long seenSeq_ = 0;
  int marks_ = 0;
  std::vector<QJsonObject> frames_;
};

}  // namespace tw_test
