#pragma once

// What the node core tells the main window, called on network threads.
class NodeEvents {
 public:
  virtual ~NodeEvents() = default;
};
