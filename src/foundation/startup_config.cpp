/*
 * Reads the command line into StartupOptions, settles the address put in the QR and merges the
 * options with stored settings into a NodeConfig. settlePublicUrl belongs between
 * parseStartupOptions and buildNodeConfig, because the latter copies publicUrl and host as they
 * stand.
 */
#include "foundation/startup_config.h"

#include <QSettings>

#include <cstring>
#include <cstdio>

#include "core/printer_node_app.h"

StartupOptions parseStartupOptions(int argc, char** argv) {
  StartupOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    auto value = [&](QString& out) {
      // An option that ends the command line has no value to take, so its field keeps the default.
      // The increment makes the loop skip the value.
      if (i + 1 < argc) out = QString::fromUtf8(argv[++i]);
    };
    if (!std::strcmp(a, "--signaling-url")) value(o.signalingUrl);
    else if (!std::strcmp(a, "--api-url")) value(o.apiUrl);
    else if (!std::strcmp(a, "--host") || !std::strcmp(a, "--local-ip")) value(o.host);
    else if (!std::strcmp(a, "--public-url")) value(o.publicUrl);
    else if (!std::strcmp(a, "--enrol-code") || !std::strcmp(a, "--enroll-code")) value(o.enrolCode);
    else if (!std::strcmp(a, "--remote-log")) o.remoteLog = true;
    else if (!std::strcmp(a, "--no-remote-log")) o.remoteLog = false;
  }
  return o;
}

// Keeps the authority, port included, and drops the path: scheme wss with host:8443 and /ws gives
// https with host:8443.
QString derivePublicBaseUrl(const QString& signalingUrl) {
  int sep = signalingUrl.indexOf(QStringLiteral("://"));
  // Rejects both a missing separator (-1) and an empty scheme (0).
  if (sep <= 0) return QString();
  QString scheme = signalingUrl.left(sep).toLower();
  if (scheme != QLatin1String("wss") && scheme != QLatin1String("https")) return QString();
  QString rest = signalingUrl.mid(sep + 3);
  int slash = rest.indexOf(QLatin1Char('/'));
  QString authority = slash < 0 ? rest : rest.left(slash);
  if (authority.isEmpty()) return QString();
  return QStringLiteral("https://") + authority;
}

void settlePublicUrl(StartupOptions& o) {
  if (!o.publicUrl.isEmpty()) return;
  o.publicUrl = derivePublicBaseUrl(o.signalingUrl);
  // An explicit host survives even when no public URL could be derived.
  if (o.publicUrl.isEmpty() && o.host.isEmpty()) {
    o.host = QStringLiteral("127.0.0.1");
    std::printf("[Config] plain-http signalling without --host: the QR points at 127.0.0.1, which a phone cannot reach. Pass --host <lan-ip>.\n");
    std::fflush(stdout);
  }
}

NodeConfig buildNodeConfig(const StartupOptions& o) {
  NodeConfig c;
  QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
  c.shopcode = s.value(QStringLiteral("shopcode")).toString().trimmed();
  c.signalingUrl = o.signalingUrl;
  c.host = o.host;
  c.uiPort = o.uiPort;
  c.frontendPort = o.frontendPort;
  // A code from the command line wins and is used untrimmed.
  c.enrolCode = !o.enrolCode.isEmpty() ? o.enrolCode : s.value(QStringLiteral("enrolCode")).toString().trimmed();
  c.apiUrl = o.apiUrl;
  c.publicUrl = o.publicUrl;
  return c;
}

void applyEnrolShopcode(const StartupOptions&, PrinterNodeApp&) {}
