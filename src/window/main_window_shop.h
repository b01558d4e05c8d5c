#pragma once
// The outlet's link and the counter poster: the pure rules beside the account
// panel, and the test seam of the printer the poster goes to.
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "core/printer_node_app.h"

// The public URL, "/" and the code when a public URL is set (nothing trimmed:
// a trailing "/" gives two); else "http://host:port/code", the port in
// decimal with its sign.
std::string buildShopUrl(const std::string& publicUrl, const std::string& host, int port, const std::string& shopcode);

// A poster body is printed only when it is longer than 4 bytes and starts
// "%PDF-".
bool posterBodyIsPdf(const std::string& body);

// The printer the poster goes to: the default one unless it is unset or
// virtual, else the first physical one; "" when there is none.
QString posterPrinterNow();

// Tests: replace the spooler's default printer and printer list (empty
// functions: the spooler's own answers).
void setPosterPrinterSourcesForTest(std::function<QString()> defaultPrinter, std::function<QStringList()> printers);

// What the owner is told when a sign-out is held back: what is really still
// pending and when to try again; the node's refusal when nothing names it.
QString signOutHoldText(const PrinterNodeApp::SignOutHold& hold, const std::string& refusal, bool serviceReachable);
