#pragma once
// A window over a node of the tests' own in a chosen activation state, built
// by hand (printer start-ups held); the window goes before its node.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include <memory>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "support/node_test_access.h"
#include "support/test_support.h"
#include "support/window_harness.h"
#include "window/main_window.h"

namespace tw_test {

enum class NodeState { none, neverSetUp, serving, suspended, signedOut, revoked };

inline const char* nodeStateName(NodeState s) {
  switch (s) {
    case NodeState::none: return "no node";
    case NodeState::neverSetUp: return "never set up";
    case NodeState::serving: return "serving";
    case NodeState::suspended: return "suspended";
    case NodeState::signedOut: return "signed out";
    case NodeState::revoked: return "revoked";
  }
  return "?";
}

// A key of the "Account" settings in the platform's own store ("" when unset);
// a non-null value is stored first.
inline QString accountSetting(const char* key, const QString* store = nullptr) {
  QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tarnwick"), QStringLiteral("Account"));
  if (store) {
    s.setValue(QString::fromLatin1(key), *store);
    s.sync();
  }
  return s.value(QString::fromLatin1(key)).toString();
}

// Answers the next message boxes in turn, one button each (a box without
// that button is rejected), for at most ms; what each showed, in order.
inline std::shared_ptr<std::vector<WindowHarness::BoxSeen>> answerBoxes(std::vector<int> buttons, int ms = 10000) {
  auto seen = std::make_shared<std::vector<WindowHarness::BoxSeen>>();
  auto* timer = new QTimer(QCoreApplication::instance());
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  auto last = std::make_shared<QPointer<QMessageBox>>();
  QObject::connect(timer, &QTimer::timeout, [timer, clock, seen, buttons, ms, last] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box && box != last->data() && box->isVisible()) {
      *last = box;
      WindowHarness::BoxSeen one;
      one.shown = true;
      one.title = box->windowTitle();
      one.text = box->text();
      seen->push_back(one);
      QAbstractButton* b = box->button(QMessageBox::StandardButton(buttons[seen->size() - 1]));
      if (b)
        b->click();
      else
        box->reject();
    }
    if (seen->size() >= buttons.size() || clock->elapsed() > ms) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(20);
  return seen;
}

// Stores both keys of the account, as an earlier sign-in would have.
inline void storeAccount(const QString& email, const QString& shopName) {
  accountSetting("email", &email);
  accountSetting("shopName", &shopName);
}

struct ShopWindow {
  // Declared first: destroyed after the window the harness holds.
  std::unique_ptr<PrinterNodeApp> node;
  WindowHarness harness;
  PrinterNodeMainWindow* window = nullptr;
  QString folder;  // the node's state folder

  ~ShopWindow() { harness.destroy(); }

  PrinterNodeApp& makeNode(NodeState state, NodeConfig config = NodeTestAccess::nowhereConfig(),
                           const std::string& outlet = "k7m2p9qa") {
    harness.destroy();
    window = nullptr;
    folder = QString::fromStdString(makeTempDir("shop_node"));
    node = std::make_unique<PrinterNodeApp>(config, folder);
    if (state == NodeState::none || state == NodeState::neverSetUp) return *node;
    node->activateForTest(outlet);
    if (state == NodeState::suspended)
      node->applyRefreshOutcome(PrinterNodeApp::RefreshOutcome::AccountSuspended, node->currentGeneration());
    if (state == NodeState::signedOut) node->deactivate(InactiveReason::signed_out);
    if (state == NodeState::revoked) node->deactivate(InactiveReason::revoked);
    return *node;
  }

  // The window over the node made before (none for NodeState::none).
  PrinterNodeMainWindow& build(NodeState state, const NodeConfig& windowConfig = NodeConfig()) {
    if (state != NodeState::none && !node) makeNode(state);
    window = &harness.build(windowConfig);
    if (state != NodeState::none) window->setNodeApp(node.get());
    return *window;
  }

  template <class W = QWidget>
  W* find(const char* name) {
    return window->findChild<W*>(QString::fromLatin1(name));
  }
  QString text(const char* name) {
    if (auto* l = find<QLabel>(name)) return l->text();
    if (auto* b = find<QPushButton>(name)) return b->text();
    return QStringLiteral("<no such widget>");
  }
  bool shown(const char* name) {
    QWidget* w = find(name);
    return w && !w->isHidden();
  }
};

}  // namespace tw_test
