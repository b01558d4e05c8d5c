#pragma once
#include <string>

// The start-up configuration, built once by main and copied into the node and
// the window. Texts are UTF-8.
struct NodeConfig {
  std::string shopcode;
  std::string signalingUrl;
  std::string host;
  int uiPort = 8790;
  int frontendPort = 5173;
  std::string enrolCode;
  std::string apiUrl;
  std::string publicUrl;
};
