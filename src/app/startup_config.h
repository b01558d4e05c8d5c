#pragma once
#include <QString>

#include <string>

#include "core/node_config.h"
#include "foundation/command_line.h"  // hasArg

class PrinterNodeApp;

// The built-in endpoints used when the command line names none (deployment
// configuration; a build may set its own with these defines).
#ifndef TW_DEFAULT_SIGNALING_URL
#define TW_DEFAULT_SIGNALING_URL "https://signal.tarnwick.example/api/ws"
#endif
#ifndef TW_DEFAULT_API_URL
#define TW_DEFAULT_API_URL "https://api.tarnwick.example"
#endif

// The options of the normal run, as read from the command line.
struct StartupOptions {
  QString shopcode;             // "--shopcode": fallback enrolment outlet code
  bool shopcodeGiven = false;   // "--shopcode" came with a value
  QString enrolShopcode;        // "--enrol-shopcode"
  QString signalingUrl = QStringLiteral(TW_DEFAULT_SIGNALING_URL);
  QString apiUrl = QStringLiteral(TW_DEFAULT_API_URL);
  QString host;                 // "--host" / "--local-ip"
  int frontendPort = 5173;
  int uiPort = 8790;
  bool printerSecretGiven = false;
  QString setupLogin;           // "--setup-email" / "--setup-phone"
  QString setupCode;
  QString takeoverShopcode;
  QString enrolCode;            // "--enrol-code" / "--enroll-code"
  QString publicUrl;
  bool remoteLog = false;
};

// "--help" or "-h" anywhere after the program name.
bool isHelpInvocation(int argc, char** argv);
// One line for each option the node reads and each diagnostic run mode.
std::string startupHelpText();

// Reads the arguments after the program name. An option that takes a value
// takes the next argument whatever it looks like; one that stands last is
// ignored, and so are unknown arguments.
StartupOptions parseStartupOptions(int argc, char** argv);
// Fills the public URL (or the 127.0.0.1 host fallback, with its line on
// standard output) after parsing.
void settlePublicUrl(StartupOptions& opts);
// NodeConfig from the options and the stored settings; warns about
// "--printer-secret" and retires the legacy printer secret.
NodeConfig buildNodeConfig(const StartupOptions& opts);
// Records the outlet code a command-line enrolment is meant for (after the
// node exists, before it starts).
void applyEnrolShopcode(const StartupOptions& opts, PrinterNodeApp& node);
// The same over the node's activation state (1 = serving) and served code.
void applyEnrolShopcode(const StartupOptions& opts, int activation, const QString& servedShopcode);
// "https://" + authority of an https or wss URL (scheme in any case), else
// empty.
QString derivePublicBaseUrl(const QString& signalingUrl);
