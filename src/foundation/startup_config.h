#pragma once
#include <QString>

#include "core/node_config.h"

class PrinterNodeApp;

// The options of the normal run, as read from the command line.
struct StartupOptions {
  QString shopcode;
  bool shopcodeGiven = false;
  QString enrolShopcode;
  QString signalingUrl;
  QString apiUrl;
  QString host;
  int frontendPort = 5173;
  int uiPort = 8790;
  bool printerSecretGiven = false;
  QString setupLogin;
  QString setupCode;
  QString takeoverShopcode;
  QString enrolCode;
  QString publicUrl;
  bool remoteLog = false;
};

StartupOptions parseStartupOptions(int argc, char** argv);
// Fills the public URL (or the 127.0.0.1 host fallback) after parsing.
void settlePublicUrl(StartupOptions& opts);
// NodeConfig from the options and the stored settings; retires the legacy
// printer secret.
NodeConfig buildNodeConfig(const StartupOptions& opts);
// Records the outlet code a command-line enrolment is meant for.
void applyEnrolShopcode(const StartupOptions& opts, PrinterNodeApp& node);
QString derivePublicBaseUrl(const QString& signalingUrl);
