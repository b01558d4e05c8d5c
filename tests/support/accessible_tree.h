#pragma once
// A running program's widgets read from outside it, the way a screen reader
// reads them: a private session bus with the accessibility bus launched on it
// (at-spi-bus-launcher, which brings at-spi2-registryd), and a python3 reader
// over pyatspi (tests/support/widget_tree.py) that prints the tree of the
// program's windows. Qt programs join when started with the session bus's
// address and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (environment()).
#include <string>
#include <vector>

#include "support/netns.h"

namespace tw_test {

// One widget as the accessibility bus shows it.
struct Accessible {
  std::string role;  // "label", "panel", "table", "progress bar", ...
  std::string name;  // a label's text, a group box's title
  bool showing = false;
  double value = -1;                           // a progress bar's value
  std::vector<std::vector<std::string>> rows;  // a table's cells, row by row
  std::vector<Accessible> children;            // left out under a widget that does not show

  // The first widget (depth first, this one included) of that role and name.
  const Accessible* find(const std::string& role, const std::string& name) const;
  // The first table at or under this one; nullptr when none.
  const Accessible* table() const;
  // The names of the showing labels at or under this one, in the tree's order.
  std::vector<std::string> shownLabels() const;
};

class AccessibilityBus {
 public:
  AccessibilityBus() = default;
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // Starts both buses (sockets under dir) for the X display. "" when up,
  // else what is missing.
  std::string start(const std::string& dir, const std::string& display);
  void stop();
  // "K=V" entries a program needs to show its widgets on the bus.
  std::vector<std::string> environment() const;
  // The windows of the process as one tree (a root whose children are the
  // windows). "" when read, else why not (the process never joined, the
  // reader failed).
  std::string read(int pid, Accessible* windows, int timeoutMs = 15000) const;

 private:
  ChildProcess session_, launcher_;
  std::string address_, display_;
};

}  // namespace tw_test
