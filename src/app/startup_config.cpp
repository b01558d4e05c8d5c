#include "app/startup_config.h"

#include <QSettings>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "identity/secure_store.h"

namespace {

// A decimal integer the way atoi reads it: no digits gives 0; out-of-range
// values are held at the int limits instead of wrapping.
int readPort(const char* text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

StartupOptions parseStartupOptions(int argc, char** argv) {
  StartupOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    auto is = [a](const char* word) { return std::strcmp(a, word) == 0; };
    const bool takesValue =
        is("--shopcode") || is("--enrol-shopcode") || is("--signaling-url") || is("--api-url") || is("--host") ||
        is("--local-ip") || is("--frontend-port") || is("--ui-port") || is("--printer-secret") ||
        is("--setup-email") || is("--setup-phone") || is("--setup-code") || is("--takeover-shopcode") ||
        is("--enrol-code") || is("--enroll-code") || is("--public-url");
    if (takesValue) {
      if (i + 1 >= argc || !argv[i + 1]) break;  // last: ignored
      const char* raw = argv[++i];
      const QString v = QString::fromUtf8(raw);
      if (is("--shopcode")) {
        o.shopcode = v;
        o.shopcodeGiven = true;
      } else if (is("--enrol-shopcode")) o.enrolShopcode = v;
      else if (is("--signaling-url")) o.signalingUrl = v;
      else if (is("--api-url")) o.apiUrl = v;
      else if (is("--host") || is("--local-ip")) o.host = v;
      else if (is("--frontend-port")) o.frontendPort = readPort(raw);
      else if (is("--ui-port")) o.uiPort = readPort(raw);
      else if (is("--printer-secret")) o.printerSecretGiven = true;  // the value is never kept
      else if (is("--setup-email") || is("--setup-phone")) o.setupLogin = v;
      else if (is("--setup-code")) o.setupCode = v;
      else if (is("--takeover-shopcode")) o.takeoverShopcode = v;
      else if (is("--enrol-code") || is("--enroll-code")) o.enrolCode = v;
      else if (is("--public-url")) o.publicUrl = v;
    } else if (is("--remote-log")) {
      o.remoteLog = true;
    } else if (is("--no-remote-log")) {
      o.remoteLog = false;
    }
  }
  return o;
}

QString derivePublicBaseUrl(const QString& signalingUrl) {
  const int sep = signalingUrl.indexOf(QStringLiteral("://"));
  if (sep < 0) return QString();
  // Schemes are case-insensitive: "WSS://" is as encrypted as "wss://".
  const QString scheme = signalingUrl.left(sep);
  if (scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 &&
      scheme.compare(QLatin1String("wss"), Qt::CaseInsensitive) != 0) {
    return QString();
  }
  const QString rest = signalingUrl.mid(sep + 3);
  const int slash = rest.indexOf(QLatin1Char('/'));
  const QString authority = slash < 0 ? rest : rest.left(slash);
  if (authority.isEmpty()) return QString();
  return QStringLiteral("https://") + authority;
}

void settlePublicUrl(StartupOptions& o) {
  if (!o.publicUrl.isEmpty()) return;
  o.publicUrl = derivePublicBaseUrl(o.signalingUrl);
  if (o.publicUrl.isEmpty() && o.host.isEmpty()) {
    o.host = QStringLiteral("127.0.0.1");
    std::printf(
        "[Config] plain-http signalling without --host: the QR points at 127.0.0.1, which a phone cannot reach. Pass "
        "--host <lan-ip>.\n");
    std::fflush(stdout);
  }
}

NodeConfig buildNodeConfig(const StartupOptions& o) {
  NodeConfig c;
  node_settings::use(
      [&](QSettings& s) { c.shopcode = s.value(QStringLiteral("shopcode")).toString().trimmed().toStdString(); });
  c.signalingUrl = o.signalingUrl.toStdString();
  c.host = o.host.toStdString();
  c.uiPort = o.uiPort;
  c.frontendPort = o.frontendPort;

  if (o.printerSecretGiven) {
    Logger::log(Logger::WARN,
                "[Config] --printer-secret is no longer used and was ignored. This printer signs in with its own device "
                "credentials; if it is not set up, open Set Up Printer and sign in, or start it once with --enrol-code "
                "<code>.",
                __FILE__, __LINE__);
  }

  bool legacySecret = false;
  node_settings::use([&](QSettings& s) {
    legacySecret = s.contains(QStringLiteral("printerSecret")) ||
                   s.contains(QStringLiteral("printerSecret") + QLatin1String(SecureStore::kSealedSuffix));
  });
  if (legacySecret) {
    SecureStore::eraseCredential("printerSecret");
    Logger::log(Logger::INFO,
                "[Device] erased a stored shop printer secret: it is retired and no longer used for anything. This "
                "printer signs in with its own device credentials.",
                __FILE__, __LINE__);
  }

  if (!o.enrolCode.isEmpty()) {
    c.enrolCode = o.enrolCode.toStdString();
  } else {
    node_settings::use(
        [&](QSettings& s) { c.enrolCode = s.value(QStringLiteral("enrolCode")).toString().trimmed().toStdString(); });
  }
  c.apiUrl = o.apiUrl.toStdString();
  c.publicUrl = o.publicUrl.toStdString();
  return c;
}

void applyEnrolShopcode(const StartupOptions& o, int activation, const QString& servedShopcode) {
  const QString meant = !o.enrolShopcode.isEmpty() ? o.enrolShopcode : o.shopcode;
  const bool applies = !o.enrolShopcode.isEmpty() || (o.shopcodeGiven && !o.enrolCode.isEmpty());
  if (applies) {
    if (activation == 1 && servedShopcode != meant) {
      Logger::log(Logger::WARN,
                  QStringLiteral("[Config] this printer is already signed in as '") + servedShopcode +
                      QStringLiteral("'; ignoring --enrol-code for a different shop. Sign out first if you mean to "
                                     "move it."),
                  __FILE__, __LINE__);
      return;
    }
    bool saved = false;
    node_settings::use([&](QSettings& s) {
      s.setValue(QStringLiteral("enrolShopcode"), meant);
      s.sync();
      saved = s.status() == QSettings::NoError;
    });
    if (!saved) {
      Logger::log(Logger::WARN,
                  QStringLiteral("[Config] could not save the outlet code '%1' for the command-line enrolment").arg(meant),
                  __FILE__, __LINE__);
    }
    return;
  }
  if (o.shopcodeGiven) {
    Logger::log(Logger::WARN,
                "[Config] --shopcode is only used with --enrol-code; this node gets its shop code when it is signed in",
                __FILE__, __LINE__);
  }
}

void applyEnrolShopcode(const StartupOptions& o, PrinterNodeApp& node) {
  applyEnrolShopcode(o, node.activation(), QString::fromStdString(node.shopcode()));
}
