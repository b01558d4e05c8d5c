#pragma once
// What the background reporters (version and usage) need of the node: four
// callbacks, bound to a node by reporterLinkFor. A template so that this
// layer does not depend on the node core; the node core instantiates it when
// it starts the reporters.
#include <functional>
#include <string>

struct ReporterLink {
  std::function<int()> activation;                            // 1: serving an outlet
  std::function<std::string()> apiOrigin;                     // API base URL, "" when unknown
  std::function<std::string()> accessToken;                   // "" when the node has none
  std::function<void(const std::string&)> invalidateToken;    // the token a refused request used
};

// The node must outlive the reporter that holds the link.
template <class Node>
ReporterLink reporterLinkFor(Node& node) {
  ReporterLink link;
  link.activation = [&node] { return static_cast<int>(node.activation()); };
  link.apiOrigin = [&node] { return std::string(node.apiOrigin()); };
  link.accessToken = [&node] { return std::string(node.currentAccessToken()); };
  link.invalidateToken = [&node](const std::string& token) { node.invalidateAccessToken(token); };
  return link;
}
