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

// The service's API origin: the API URL's scheme and authority, else the
// signalling URL's; "https://" for https and wss (in any case), else
// "http://". Empty when the URL has no scheme or authority.
std::string apiOriginOf(const NodeConfig& config);
