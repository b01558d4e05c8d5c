#include "support/window_harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/event_pump.h"
#include "support/node_test_access.h"
#include "support/test_support.h"
#include "support/window_test_access.h"

namespace tw_test {

namespace {
// QApplication keeps references to argc and argv, so they need to live as long as it does.
int g_argc = 1;
char g_name[] = "tarnwick_tests";
char* g_argv[] = {g_name, nullptr};
}  // namespace

WindowHarness::WindowHarness() {
  // Qt reads the platform when the application is constructed, so this comes first. A value
  // already set in the environment is kept.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                   : qgetenv("QT_QPA_PLATFORM"));
  // A process may have just one application object. An existing one is reused and app_ stays null,
  // so the harness never deletes it.
  if (!QApplication::instance()) app_ = std::make_unique<QApplication>(g_argc, g_argv);
  WindowTestAccess::holdPrinterStarts(true);
}

WindowHarness::~WindowHarness() { destroy(); }

// Also ends any attached node, so attachNode belongs after this call. The reference is valid until
// the next build or destroy.
PrinterNodeMainWindow& WindowHarness::build(const NodeConfig& config) {
  destroy();
  window_ = std::make_unique<PrinterNodeMainWindow>(config);
  return *window_;
}

void WindowHarness::destroy() {
  // The node's threads end first; the window goes before the node object.
  if (node_) node_->stop();
  window_.reset();
  node_.reset();
  // seenSeq_ is kept, so requests already read are not collected again for the next node.
  frames_.clear();
}

PrinterNodeApp& WindowHarness::attachNode(const std::string& outlet) {
  if (!service_.port()) {
    if (!service_.start()) ADD_FAILURE() << "stand-in service: " << service_.error();
    // Keep-alive pings are answered, so the connection stays up.
    service_.command(QJsonObject{{"cmd", "ws_script"},
                                 {"steps", QJsonArray{QJsonObject{{"op", "pong"}}}}});
  }
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:" + std::to_string(service_.port()) + "/api/ws";
  c.apiUrl = service_.baseUrl();
  node_ = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(makeTempDir("window_node")));
  node_->activateForTest(outlet);
  node_->start();
  // Connected before the window is handed over, so its greeting probes no
  // printer behind the test's back.
  const bool up = pumpUntil([&] { return NodeTestAccess::webSocket(*node_).connected.load(); }, 15000);
  if (!up) ADD_FAILURE() << "the node did not connect to the stand-in service";
  pump(200);
  // Without a prior build the node simply runs alone.
  if (window_) {
    node_->setMainWindow(window_.get());
    window_->setNodeApp(node_.get());
  }
  return *node_;
}

// Returns every message of that type collected since the last destroy, not just new ones. Messages
// of other types stay in frames_ for later calls.
std::vector<QJsonObject> WindowHarness::phoneMessages(const char* type) {
  if (node_ && service_.port()) {
    // A mark sent now arrives after everything sent before it.
    const QString mark = QStringLiteral("harness-%1").arg(++marks_);
    node_->sendWebSocketMessage(QJsonDocument(QJsonObject{{"type", "HARNESS_MARK"}, {"mark", mark}})
                                    .toJson(QJsonDocument::Compact)
                                    .toStdString());
    QElapsedTimer t;
    t.start();
    bool seen = false;
    while (!seen && t.elapsed() < 5000) {
      for (const RecordedRequest& r : service_.requests(seenSeq_)) {
        seenSeq_ = std::max(seenSeq_, r.seq);
        // Opcode 1 is a WebSocket text frame; pings and other kinds of request are passed over.
        if (r.kind != "ws_frame" || r.json.value("opcode").toInt() != 1) continue;
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromBase64(r.json.value("payload_b64").toString().toLatin1())).object();
        if (o.value("type").toString() == QLatin1String("HARNESS_MARK")) {
          // Only this call's mark ends the wait. A late mark from an earlier call that timed out
          // is dropped.
          seen |= o.value("mark").toString() == mark;
          continue;
        }
        frames_.push_back(o);
      }
      if (!seen) QThread::msleep(5);
    }
    if (!seen) ADD_FAILURE() << "the node's messages did not reach the stand-in service";
  }
  std::vector<QJsonObject> out;
  for (const QJsonObject& o : frames_)
    if (o.value(QStringLiteral("type")).toString() == QLatin1String(type)) out.push_back(o);
  return out;
}

bool WindowHarness::fromPhone(const QJsonObject& message) {
  const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
  return service_
      .command(QJsonObject{{"cmd", "ws_push"},
                           {"steps", QJsonArray{QJsonObject{{"op", "send"}, {"opcode", 1}, {"text", text}}}}})
      .value("pushed")
      .toBool();
}

// Runs for the whole time even when no events are left; the short sleep keeps it from spinning.
// With 0 it processes nothing.
void WindowHarness::pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

bool WindowHarness::pumpUntil(const std::function<bool()>& cond, int ms) { return tw_test::pumpUntil(cond, ms); }

// Call this before the action that opens the box: a modal box blocks its caller, and the timer
// fires inside the box's own event loop. The result is shared with the timer, so it can be read
// afterwards and may be dropped early.
std::shared_ptr<WindowHarness::BoxSeen> WindowHarness::answerNextMessageBox(int button, int ms) {
  auto seen = std::make_shared<BoxSeen>();
  auto* timer = new QTimer(QCoreApplication::instance());
  auto* started = new QElapsedTimer;
  started->start();
  QObject::connect(timer, &QTimer::timeout, [timer, started, seen, button, ms] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box) {
      seen->shown = true;
      seen->title = box->windowTitle();
      seen->text = box->text();
      QAbstractButton* b = box->button(QMessageBox::StandardButton(button));
      // A box without the requested button is rejected instead, so that its caller gets control
      // back.
      if (b)
        b->click();
      else
        box->reject();
    }
    // Ends after the first box or once ms have passed, leaving shown false in that case. The timer
    // is inside its own signal here, hence deleteLater.
    if (box || started->elapsed() > ms) {
      timer->stop();
      timer->deleteLater();
      delete started;
    }
  });
  timer->start(20);
  return seen;
}

}  // namespace tw_test
