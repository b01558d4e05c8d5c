#pragma once
#include <QString>

// The start-up configuration, built once by main and copied into the node and
// the window.
struct NodeConfig {
  QString shopcode;
  QString signalingUrl;
  QString host;
  int uiPort = 8790;
  int frontendPort = 5173;
  QString enrolCode;
  QString apiUrl;
  QString publicUrl;
};
