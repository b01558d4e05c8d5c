/*
 * Turns the command line into a node configuration in steps that build on each other. Parsing
 * fills a StartupOptions, settling the public URL may then complete its public address or host,
 * and buildNodeConfig copies the result together with values kept in the stored settings. Settling
 * has to come before building, because the configuration takes the public URL and host as they
 * stand at that moment. Once a node exists, the last step compares its activation state and served
 * code with the options and stores the outlet code an enrolment is meant for. The help text is
 * built from the same table that tells the parser which options take a value.
 */
#include "app/startup_config.h"

#include <QSettings>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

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
  // Where long has 64 bits, "3000000000" is read in full and held at 2147483647 here; where long
  // is as narrow as int, strtol has already stopped at that limit. Text after the digits is
  // dropped, so "80abc" gives 80.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// One row of the help. For the start options it also steers the parser, since a non-null value
// makes the option consume the next argument.
struct OptionLine {
  const char* word;
  const char* value;  // null: the option takes no value
  const char* what;
};

// Every option the node reads, in the order the help lists them; the parser
// takes its list of options with a value from here, so the two cannot drift.
constexpr OptionLine kStartOptions[] = {
    {"--signaling-url", "URL", "the service's signalling WebSocket (ws:// or wss://)"},
    {"--api-url", "URL", "the service's API address"},
    {"--public-url", "URL", "the address the outlet link and QR code start with"},
    {"--host", "ADDRESS", "this PC's LAN address for a plain-http outlet link (also --local-ip)"},
    {"--local-ip", "ADDRESS", "the same as --host"},
    {"--frontend-port", "PORT", "the port of a plain-http outlet link (5173)"},
    {"--ui-port", "PORT", "the local UI port (8790)"},
    {"--enrol-code", "CODE", "sign this PC in once with an enrolment code (also --enroll-code)"},
    {"--enroll-code", "CODE", "the same as --enrol-code"},
    {"--enrol-shopcode", "CODE", "the outlet an --enrol-code is meant for"},
    {"--shopcode", "CODE", "the outlet an --enrol-code is meant for, when --enrol-shopcode is not given"},
    {"--setup-email", "EMAIL", "sign in at start with this email and --setup-code"},
    {"--setup-phone", "PHONE", "sign in at start with this phone number and --setup-code"},
    {"--setup-code", "CODE", "the one-time code for --setup-email or --setup-phone"},
    {"--takeover-shopcode", "CODE", "with --setup-email: move this outlet of yours onto this PC"},
    {"--printer-secret", "SECRET", "no longer used; ignored with a warning"},
    {"--remote-log", nullptr, "also send the log to the service"},
    {"--no-remote-log", nullptr, "keep the log on this PC only (the default)"},
    {"--after-rollback", nullptr, "given by a rollback when it starts the previous build again"},
};

// Only the help reads this table. The text in the value column shapes the printed line and does
// not make the parser consume an argument.
constexpr OptionLine kRunModes[] = {
    {"--help", nullptr, "print these lines and exit (also -h)"},
    {"--print-selftest", nullptr, "run every self-test; the exit code is the number of failed rules"},
    {"--sandbox-selftest", nullptr, "check that a render worker's confinement holds"},
    {"--thread-probe", nullptr, "check that threads can be created under this process's limits"},
    {"--ad-selftest", "[--offline] [--print]", "check the sponsored-page rules (report in the temporary folder)"},
    {"--update-rollback", nullptr, "only put the previous build's program files back"},
};

// The match is exact and case-sensitive, so "--ui-port=9000" is not found here and the parser
// passes over it as unknown.
bool takesValue(const char* word) {
  for (const OptionLine& o : kStartOptions)
    if (o.value && std::strcmp(o.word, word) == 0) return true;
  return false;
}

// Appends the rows from first up to but not including last.
void appendLines(std::string& out, const OptionLine* first, const OptionLine* last) {
  for (const OptionLine* o = first; o != last; ++o) {
    std::string head = std::string("  ") + o->word + (o->value ? std::string(" ") + o->value : std::string());
    // Descriptions start at column 34: "  --ui-port PORT" has 16 characters and gets 18 spaces. A
    // longer head, such as the 37 characters of the --ad-selftest line, is followed by two spaces
    // instead, so its description sits further right.
    if (head.size() < 34) head.resize(34, ' ');
    else head += "  ";
    out += head + o->what + "\n";
  }
}

}  // namespace

bool isHelpInvocation(int argc, char** argv) {
  return hasArg(argc, argv, "--help", 1) || hasArg(argc, argv, "-h", 1);
}

std::string startupHelpText() {
  std::string out = "Usage: tarnwick_node [options]\n\nStart-up options:\n";
  appendLines(out, std::begin(kStartOptions), std::end(kStartOptions));
  out += "\nDiagnostic run modes (each starts no node):\n";
  appendLines(out, std::begin(kRunModes), std::end(kRunModes));
  return out;
}

// Each match overwrites the field, so the last of several repeats or aliases wins, and an option
// that is not given keeps its default from StartupOptions.
StartupOptions parseStartupOptions(int argc, char** argv) {
  StartupOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    auto is = [a](const char* word) { return std::strcmp(a, word) == 0; };
    // The value is consumed before the option is told apart, so it is not read as an option
    // itself. In "--host --ui-port 9000" the host becomes "--ui-port", and 9000 is then an unknown
    // argument.
    if (takesValue(a)) {
      if (i + 1 >= argc || !argv[i + 1]) break;  // last: ignored
      const char* raw = argv[++i];
      const QString v = QString::fromUtf8(raw);
      if (is("--shopcode")) {
        o.shopcode = v;
        // Kept apart from the text so that an empty value still counts as given when
        // applyEnrolShopcode decides.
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
  // Unencrypted schemes give an empty result, which makes settlePublicUrl fall back to the host.
  if (scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 &&
      scheme.compare(QLatin1String("wss"), Qt::CaseInsensitive) != 0) {
    return QString();
  }
  // For a wss URL sep is 3, so the rest starts at index 6. The authority runs to the first slash
  // and keeps a port if there is one; the path is dropped.
  const QString rest = signalingUrl.mid(sep + 3);
  const int slash = rest.indexOf(QLatin1Char('/'));
  const QString authority = slash < 0 ? rest : rest.left(slash);
  if (authority.isEmpty()) return QString();
  return QStringLiteral("https://") + authority;
}

// An explicit public URL wins, then one derived from the signalling URL, then a given host; the
// loopback address is the last resort. The warning is printed only in that last case.
void settlePublicUrl(StartupOptions& o) {
  if (!o.publicUrl.isEmpty()) return;
  o.publicUrl = derivePublicBaseUrl(o.signalingUrl);
  if (o.publicUrl.isEmpty() && o.host.isEmpty()) {
    o.host = QStringLiteral("127.0.0.1");
    std::printf(
        "[Config] plain-http signalling without --host: the QR points at 127.0.0.1, which a phone cannot reach. Pass "
        "--host <lan-ip>.\n");
    // Standard output may be buffered when it is not a terminal; flushing makes the line appear at
    // once.
    std::fflush(stdout);
  }
}

NodeConfig buildNodeConfig(const StartupOptions& o) {
  NodeConfig c;
  // The configured shop code comes from the stored settings and not from --shopcode, which matters
  // only to an enrolment.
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

  // The old secret may be stored under its plain name or under the sealed one, so both keys are
  // looked for. The erasure and its log line follow only when one was found, which keeps later
  // starts quiet.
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

  // A code on the command line takes precedence and is used as given; otherwise the stored one is
  // taken, trimmed, and is empty when none is stored.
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
  // --enrol-shopcode is enough by itself. --shopcode stands in for it only when an enrolment code
  // is given as well.
  const QString meant = !o.enrolShopcode.isEmpty() ? o.enrolShopcode : o.shopcode;
  const bool applies = !o.enrolShopcode.isEmpty() || (o.shopcodeGiven && !o.enrolCode.isEmpty());
  if (applies) {
    // With activation 1, served code "A1" and meant code "B2", nothing is stored and the node
    // stays with "A1". The same code, or a node that is not serving, goes on to the store below.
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
      // The status is read after sync, so that it covers the write to storage and not just the
      // change in memory.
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
  // Reached when --shopcode came without an enrolment code and without --enrol-shopcode.
  if (o.shopcodeGiven) {
    Logger::log(Logger::WARN,
                "[Config] --shopcode is only used with --enrol-code; this node gets its shop code when it is signed in",
                __FILE__, __LINE__);
  }
}

void applyEnrolShopcode(const StartupOptions& o, PrinterNodeApp& node) {
  applyEnrolShopcode(o, node.activation(), QString::fromStdString(node.shopcode()));
}
