#include "support/window_harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include "support/event_pump.h"
#include "support/node_test_access.h"
#include "support/test_support.h"
#include "support/window_test_access.h"

namespace tw_test {

namespace {
int g_argc = 1;
char g_name[] = "tarnwick_tests";
char* g_argv[] = {g_name, nullptr};
}  // namespace

WindowHarness::WindowHarness() {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                   : qgetenv("QT_QPA_PLATFORM"));
  if (!QApplication::instance()) app_ = std::make_unique<QApplication>(g_argc, g_argv);
  WindowTestAccess::holdPrinterStarts(true);
}

WindowHarness::~WindowHarness() { destroy(); }

PrinterNodeMainWindow& WindowHarness::build(const NodeConfig& config) {
  destroy();
  window_ = std::make_unique<PrinterNodeMainWindow>(config);
  return *window_;
}

void WindowHarness::destroy() {
  window_.reset();
  node_.reset();
}

PrinterNodeApp& WindowHarness::attachNode() {
  node_ = std::make_unique<PrinterNodeApp>(NodeTestAccess::nowhereConfig(),
                                           QString::fromStdString(makeTempDir("window_node")));
  NodeTestAccess::setSendHook(*node_, [this](const std::string& text) {
    std::lock_guard<std::mutex> lk(sentMu_);
    sent_.push_back(text);
  });
  node_->activateForTest("outlet-w");
  if (window_) window_->setNodeApp(node_.get());
  return *node_;
}

std::vector<QJsonObject> WindowHarness::phoneMessages(const char* type) {
  std::lock_guard<std::mutex> lk(sentMu_);
  std::vector<QJsonObject> out;
  for (const std::string& t : sent_) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(t)).object();
    if (o.value(QStringLiteral("type")).toString() == QLatin1String(type)) out.push_back(o);
  }
  return out;
}

void WindowHarness::pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

bool WindowHarness::pumpUntil(const std::function<bool()>& cond, int ms) { return tw_test::pumpUntil(cond, ms); }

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
      if (b)
        b->click();
      else
        box->reject();
    }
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
