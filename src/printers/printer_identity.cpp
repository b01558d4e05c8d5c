/*
 * Turns what the system says about a printer, a port name or a device URI, into a stable identity
 * string, and handles the keys hashed from such strings in both directions. Identities prefer
 * something that belongs to the device, a USB serial or a network host, and fall back to a salted
 * local name. isPrinterKey guards the exchange: reportedPrintersJson leaves out entries without a
 * proper key, and switchedOffFromReply ignores such entries in the reply. Because a key is a hash,
 * any change to how an identity is spelled gives the printer a new key.
 */
#include "printers/printer_identity.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include "foundation/json_reader.h"
#include "foundation/selftest_rule.h"

namespace {

constexpr int kMaxReportedName = 80;
constexpr int kMaxReportedPrinters = 16;
constexpr int kMaxSwitchedOffKeys = 64;

QString stripIpPrefix(const QString& text) {
  if (text.startsWith(QLatin1String("IP_"), Qt::CaseInsensitive)) return text.mid(3);
  return text;
}

// Built once (thread-safe static initialisation) and only read afterwards.
// A spooler duplicate of a TCP/IP port carries "_<n>"; an octet may exceed 255.
const QRegularExpression& ipv4PortPattern() {
  static const QRegularExpression re = [] {
    // Group 1 holds the address alone, so an address followed by "_1:9100" gives the same capture
    // as the bare address.
    QRegularExpression r(QStringLiteral("^(\\d{1,3}(?:\\.\\d{1,3}){3})(?:_\\d+)?(?::\\d+)?$"));
    r.optimize();
    return r;
  }();
  return re;
}

const QRegularExpression& dottedHostPortPattern() {
  static const QRegularExpression re = [] {
    // At least one dot is required, which keeps "USB001" and "LPT1:" from passing as hosts. The
    // underscore is not allowed, so the spooler suffix is left to the IPv4 pattern.
    QRegularExpression r(QStringLiteral("^([A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+)(?::\\d+)?$"));
    r.optimize();
    return r;
  }();
  return re;
}

const QSet<QString>& networkSchemes() {
  static const QSet<QString> schemes = {
      QStringLiteral("socket"), QStringLiteral("ipp"), QStringLiteral("ipps"),  QStringLiteral("http"),
      QStringLiteral("https"),  QStringLiteral("lpd"), QStringLiteral("dnssd"),
  };
  return schemes;
}

QString percentDecoded(const QString& text) {
  // The escapes are turned into bytes first and read as UTF-8 afterwards, so a character spread
  // over several escapes, such as %C3%A9, comes out whole.
  return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

}  // namespace

QString printerKey(const QString& identity) {
  return QString::fromLatin1(QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool isPrinterKey(const QString& text) {
  if (text.size() != 64) return false;
  for (const QChar c : text) {
    const ushort u = c.unicode();
    // Upper-case hex is refused because keys are compared as plain text: the same digest in
    // capitals would count as a different key.
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
  }
  return true;
}

// Reduces an address to "net:" and its host. A URI loses its scheme, then path and query, then the
// user part, then the port, so a host written "Office.LAN:9100" ends as "net:office.lan". An empty
// result means no host was found, and callers must test for it before using it as an identity.
QString netIdentity(const QString& text) {
  QString rest = text.trimmed();
  const int scheme = rest.indexOf(QLatin1String("://"));
  if (scheme >= 0) {
    rest = rest.mid(scheme + 3);
    int cut = rest.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
      const int at = rest.indexOf(stop);
      if (at >= 0 && at < cut) cut = at;
    }
    rest.truncate(cut);
    // Must follow the truncation: an "@" in the path or query would otherwise be taken for the end
    // of the user part, and the host would be lost. The last "@" counts, in case the user part
    // contains one itself.
    const int at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) rest = rest.mid(at + 1);
  } else {
    rest = stripIpPrefix(rest);
  }

  QString host;
  if (rest.startsWith(QLatin1Char('['))) {
    const int close = rest.indexOf(QLatin1Char(']'));
    // Needs at least one character between the brackets. With "[]" or a missing closing bracket,
    // host stays empty and no identity is returned.
    if (close > 1) host = rest.mid(1, close - 1);
  } else if (rest.count(QLatin1Char(':')) == 1) {
    // Exactly one colon means host and port. A bare IPv6 address has at least two, so it is kept
    // whole in the next branch.
    host = rest.left(rest.indexOf(QLatin1Char(':')));
  } else {
    // A bare IPv6 address, or a host without a port.
    host = rest;
  }
  // Host names ignore case, and a trailing dot only marks a full name, so both are evened out to
  // give one printer one key.
  host = host.trimmed().toLower();
  while (host.endsWith(QLatin1Char('.'))) host.chop(1);
  if (host.isEmpty()) return QString();
  return QStringLiteral("net:") + host;
}

QString localIdentity(const QString& salt, const QString& name) {
  // The salt keeps printers of the same name at two installations from sharing a key, as long as
  // the salts differ. The name goes in unchanged, so a renamed printer gets a new identity.
  return QStringLiteral("local:") + salt + QLatin1Char(':') + name;
}

QString identityFromPortName(const QString& port, const QString& salt, const QString& name) {
  const QString text = stripIpPrefix(port.trimmed());
  // Tried first because only this pattern strips a "_1" suffix. The dotted pattern would reject
  // the underscore, and a spooler duplicate would end up with a local identity, apart from the
  // printer it duplicates.
  QRegularExpressionMatch m = ipv4PortPattern().match(text);
  if (!m.hasMatch()) m = dottedHostPortPattern().match(text);
  if (m.hasMatch()) {
    const QString net = netIdentity(m.captured(1));
    if (!net.isEmpty()) return net;
  }
  return localIdentity(salt, name);
}

QString usbSerialIdentity(const QString& uri) {
  const QString text = uri.trimmed();
  QString rest;
  for (const QLatin1String prefix : {QLatin1String("usb://"), QLatin1String("tarnwick-usb://")}) {
    if (text.startsWith(prefix, Qt::CaseInsensitive)) {
      rest = text.mid(prefix.size());
      break;
    }
  }
  const int query = rest.indexOf(QLatin1Char('?'));
  if (rest.isEmpty() || query < 0) return QString();

  QString model = percentDecoded(rest.left(query)).trimmed().toLower();
  while (model.endsWith(QLatin1Char('/'))) model.chop(1);

  QString serial;
  // Split before decoding, so an encoded "%26" inside the serial stays part of it and is not taken
  // as a separator.
  const QStringList params = rest.mid(query + 1).split(QLatin1Char('&'), Qt::KeepEmptyParts);
  for (const QString& param : params) {
    if (param.startsWith(QLatin1String("serial="), Qt::CaseInsensitive)) {
      serial = percentDecoded(param.mid(7)).trimmed();
      break;
    }
  }
  if (model.isEmpty() || serial.isEmpty()) return QString();
  return QStringLiteral("usbserial:") + model + QStringLiteral("?serial=") + serial;
}

QString identityFromDeviceUri(const QString& uri, const QString& salt, const QString& name) {
  const QString usb = usbSerialIdentity(uri);
  if (!usb.isEmpty()) return usb;
  const QString text = uri.trimmed();
  const int sep = text.indexOf(QLatin1String("://"));
  if (sep > 0 && networkSchemes().contains(text.left(sep).toLower())) {
    const QString net = netIdentity(text);
    if (!net.isEmpty()) return net;
  }
  return localIdentity(salt, name);
}

// Cuts by output length while reading, so dropped characters do not use up the limit. Trimming
// comes last, so the result may be shorter than maxUnits. With pairAsOne false, a character
// outside the BMP gives two question marks, one for each surrogate.
QString printableAscii(const QString& text, int maxUnits, bool pairAsOne) {
  QString out;
  for (int i = 0; i < text.size() && out.size() < maxUnits; ++i) {
    const ushort u = text.at(i).unicode();
    if (u >= 0x20 && u <= 0x7E) {
      out.append(QChar(u));
    } else if (u == 0x09 || u == 0x0A || u == 0x0D) {
      out.append(QLatin1Char(' '));
    } else if (u < 0x7F) {
      // other control characters are dropped
    } else if (pairAsOne && u >= 0xDC00 && u <= 0xDFFF) {
      // a low surrogate: its high half already wrote the one "?"
    } else {
      out.append(QLatin1Char('?'));
    }
  }
  return out.trimmed();
}

QString reportedPrinterName(const QString& name) {
  const QString out = printableAscii(name, kMaxReportedName, true);
  if (out.isEmpty()) return QStringLiteral("Printer");
  return out;
}

QJsonArray reportedPrintersJson(const QVector<ReportedPrinter>& printers) {
  QJsonArray out;
  QSet<QString> sent;
  for (const ReportedPrinter& p : printers) {
    // Counts entries already accepted, so skipped ones do not use up a place: of 17 good printers
    // the last is left out, but 16 good ones after a bad one all go.
    if (out.size() >= kMaxReportedPrinters) break;
    // Two queues on one network host share a key, so repeats are to be expected; the first one's
    // name and readiness are sent.
    if (!isPrinterKey(p.key) || sent.contains(p.key)) continue;
    sent.insert(p.key);
    QJsonObject entry;
    entry.insert(QStringLiteral("key"), p.key);
    entry.insert(QStringLiteral("name"), reportedPrinterName(p.name));
    entry.insert(QStringLiteral("ready"), p.ready);
    out.append(entry);
  }
  return out;
}

// Keeps apart two answers that callers must not confuse. nullopt means the reply cannot be used
// and the present set should stay; an empty set means nothing is switched off. Passing the first
// on as the second would switch every printer back on.
std::optional<QSet<QString>> switchedOffFromReply(const QByteArray& body) {
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(body, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject reply = doc.object();
  // A server that does not know the printer switch switches nothing off.
  if (!reply.contains(QStringLiteral("switchedOff"))) return QSet<QString>();
  // A field that is present but null is not an array, so it counts as unusable, unlike a field
  // that is absent.
  const QJsonValue list = reply.value(QStringLiteral("switchedOff"));
  if (!list.isArray()) return std::nullopt;
  const QJsonArray entries = list.toArray();
  // Counts raw entries before the filter, so 65 entries are refused outright even if some of them
  // are not keys.
  if (entries.size() > kMaxSwitchedOffKeys) return std::nullopt;
  QSet<QString> keys;
  for (const QJsonValue& v : entries) {
    if (v.isString() && isPrinterKey(v.toString())) keys.insert(v.toString());
  }
  return keys;
}

namespace {

constexpr const char* kPrinterIdentityTag = "[PrinterIdentitySelfTest]";

void rule(bool ok, const char* sentence, int& failures) {
  logSelfTestRule(ok, kPrinterIdentityTag, "FAILED:", sentence, failures, __FILE__, __LINE__);
}

QByteArray replyWith(const QJsonValue& switchedOff) {
  QJsonObject o{{QStringLiteral("success"), true}};
  o.insert(QStringLiteral("switchedOff"), switchedOff);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QJsonArray keysArray(const QStringList& keys) {
  QJsonArray a;
  for (const QString& k : keys) a.append(k);
  return a;
}

}  // namespace

int runPrinterIdentitySelfTest() {
  int failures = 0;
  const QString salt = QStringLiteral("0123456789abcdef0123456789abcdef");
  const QString otherSalt = QStringLiteral("fedcba9876543210fedcba9876543210");
  const QString hpLocal = localIdentity(salt, QStringLiteral("HP"));
  const QString net50 = QStringLiteral("net:192.168.1.50");
  const QString net7 = QStringLiteral("net:10.0.0.7");

  rule(printerKey(QStringLiteral("abc")) ==
           QLatin1String("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
       "printerKey is the lowercase hex SHA-256 of the identity (the FIPS 180 'abc' vector)", failures);
  {
    const QString k = printerKey(QStringLiteral("net:10.0.0.5"));
    rule(k == printerKey(QStringLiteral("net:10.0.0.5")) && isPrinterKey(k), "a key is deterministic and has the key shape",
         failures);
  }
  rule(isPrinterKey(QString(64, QLatin1Char('a'))) && !isPrinterKey(QString(64, QLatin1Char('A'))) &&
           !isPrinterKey(QString(63, QLatin1Char('a'))) && !isPrinterKey(QString(64, QLatin1Char('g'))) &&
           !isPrinterKey(QString()),
       "only 64 lowercase hex characters are a key", failures);
  rule(netIdentity(QStringLiteral("IP_192.168.1.50")) == net50, "a Windows IP_ port names its host", failures);
  rule(netIdentity(QStringLiteral("Printer.Office.LAN:9100")) == QLatin1String("net:printer.office.lan"),
       "a host is lowercased and its port dropped", failures);
  {
    const QString a = netIdentity(QStringLiteral("socket://admin:pw@10.0.0.7:9100/raw?queue=1"));
    const QString b = netIdentity(QStringLiteral("ipp://10.0.0.7/ipp/print"));
    rule(a == net7 && b == net7 && printerKey(a) == printerKey(b),
         "a URI's host, whatever its scheme, path or port: one printer reached two ways is one key", failures);
  }
  rule(netIdentity(QStringLiteral("ipp://[FE80::1]:631/")) == QLatin1String("net:fe80::1") &&
           netIdentity(QStringLiteral("fe80::1")) == QLatin1String("net:fe80::1"),
       "IPv6, bracketed with a port or bare", failures);
  rule(netIdentity(QString()).isEmpty() && netIdentity(QStringLiteral("IP_")).isEmpty() &&
           netIdentity(QStringLiteral("socket://:9100")).isEmpty(),
       "no host, no network identity", failures);
  // The second call uses another salt and another queue name, so a fall back to the local identity
  // would show as a difference.
  rule(identityFromPortName(QStringLiteral("IP_192.168.1.50"), salt, QStringLiteral("HP")) == net50 &&
           identityFromPortName(QStringLiteral("192.168.1.50_1"), otherSalt, QStringLiteral("HP (Copy 1)")) == net50,
       "Windows: a TCP/IP port and its spooler duplicate are the same printer", failures);
  rule(identityFromPortName(QStringLiteral("Printer.Office.LAN:9100"), salt, QStringLiteral("HP")) ==
           QLatin1String("net:printer.office.lan"),
       "Windows: a named TCP/IP port", failures);
  {
    bool local = true;
    for (const QString& port : {QStringLiteral("USB001"), QStringLiteral("WSD-3f2504e0-4f89-11d3-9a0c-0305e82c3301"),
                                QStringLiteral("\\\\OFFICE-PC\\HP"), QStringLiteral("LPT1:")}) {
      local = local && identityFromPortName(port, salt, QStringLiteral("HP")) == hpLocal;
    }
    rule(local, "Windows: USB, WSD, a share and LPT are local to this installation", failures);
  }
  const QString usbUri = QStringLiteral("usb://HP/LaserJet%20Professional%20P1606dn?serial=AB12cd&interface=1");
  const QString usbId = QStringLiteral("usbserial:hp/laserjet professional p1606dn?serial=AB12cd");
  rule(usbSerialIdentity(usbUri) == usbId, "a USB URI keys on vendor/model and serial", failures);
  rule(usbSerialIdentity(QStringLiteral("tarnwick-usb://HP/LaserJet%20Professional%20P1606dn?serial=AB12cd")) == usbId,
       "usb:// and tarnwick-usb:// are the same device (the init script swaps them)", failures);
  rule(usbSerialIdentity(QStringLiteral("usb://HP/LaserJet")).isEmpty() &&
           usbSerialIdentity(QStringLiteral("usb://HP/LaserJet?serial=")).isEmpty() &&
           usbSerialIdentity(QStringLiteral("socket://10.0.0.7:9100")).isEmpty(),
       "no serial, or not USB: no USB identity", failures);
  {
    const QString q = QStringLiteral("q");
    const QString qLocal = localIdentity(salt, q);
    rule(identityFromDeviceUri(usbUri, salt, q) == usbId &&
             identityFromDeviceUri(QStringLiteral("socket://10.0.0.7:9100"), salt, q) == net7 &&
             identityFromDeviceUri(QStringLiteral("usb://HP/LaserJet"), salt, q) == qLocal &&
             identityFromDeviceUri(QString(), salt, q) == qLocal,
         "the Pi: USB serial, else network host, else local", failures);
  }
  rule(reportedPrinterName(QStringLiteral("Imprimante \u00e9teinte")) == QLatin1String("Imprimante ?teinte") &&
           reportedPrinterName(QStringLiteral("HP\u0002Laser\tColour")) == QLatin1String("HPLaser Colour"),
       "a reported name is printable ASCII: non-ASCII becomes '?', control characters go", failures);
  {
    const uint astral[] = {0x1F5A8};
    rule(reportedPrinterName(QString::fromUcs4(astral, 1)) == QLatin1String("?"),
         "a character outside the BMP is one '?', not two", failures);
  }
  rule(reportedPrinterName(QString(200, QLatin1Char('x'))).size() == 80, "a reported name is at most 80 characters",
       failures);
  rule(reportedPrinterName(QStringLiteral("  \u0002 ")) == QLatin1String("Printer") &&
           reportedPrinterName(QString()) == QLatin1String("Printer"),
       "an empty name is reported as 'Printer'", failures);
  {
    QVector<ReportedPrinter> many;
    for (int i = 0; i <= 16; ++i) {
      many.push_back({printerKey(QStringLiteral("net:10.0.0.%1").arg(i)), QStringLiteral("P%1").arg(i), true});
    }
    const QJsonArray a = reportedPrintersJson(many);
    rule(a.size() == 16 && a.first().toObject().value(QStringLiteral("name")).toString() == QLatin1String("P0") &&
             a.last().toObject().value(QStringLiteral("name")).toString() == QLatin1String("P15"),
         "17 printers are capped to the first 16", failures);
    const QJsonObject first = a.isEmpty() ? QJsonObject() : a.first().toObject();
    // QJsonObject returns its keys sorted, so the expected list has to be in alphabetical order.
    rule(first.keys() == QStringList({QStringLiteral("key"), QStringLiteral("name"), QStringLiteral("ready")}) &&
             first.value(QStringLiteral("key")).toString() == many.first().key &&
             first.value(QStringLiteral("ready")) == QJsonValue(true),
         "each entry is exactly {key, name, ready}", failures);
  }
  const QString k1 = printerKey(QStringLiteral("net:10.0.0.1"));
  const QString k2 = printerKey(QStringLiteral("net:10.0.0.2"));
  {
    // Only the second entry survives: the first has no key shape, the third repeats k1, and the
    // fourth is a real digest in capitals.
    const QVector<ReportedPrinter> list = {{QStringLiteral("not-a-key"), QStringLiteral("A"), true},
                                           {k1, QStringLiteral("B"), true},
                                           {k1, QStringLiteral("B again"), false},
                                           {k2.toUpper(), QStringLiteral("C"), true}};
    const QJsonArray a = reportedPrintersJson(list);
    rule(a.size() == 1 && a.first().toObject().value(QStringLiteral("name")).toString() == QLatin1String("B"),
         "entries without a valid key, and repeated keys, are not sent", failures);
  }
  rule(reportedPrintersJson({}).isEmpty(), "no printers is an empty array", failures);
  {
    const auto r = switchedOffFromReply(QByteArrayLiteral("{\"success\":true,\"serverTime\":1,\"decisionsWaiting\":0}"));
    rule(r && r->isEmpty(), "an older server's reply (no switchedOff) switches nothing off", failures);
  }
  {
    const auto r = switchedOffFromReply(replyWith(keysArray({k1, k2})));
    rule(r && *r == QSet<QString>({k1, k2}), "the reply's switched-off keys are read", failures);
  }
  {
    const auto r = switchedOffFromReply(replyWith(QJsonArray()));
    rule(r && r->isEmpty(), "an empty list switches everything back on", failures);
  }
  {
    const QJsonArray mixed = {QString(64, QLatin1Char('g')), k2.toUpper(), QStringLiteral("xyz"), 7, QJsonValue(), k1};
    const auto r = switchedOffFromReply(replyWith(mixed));
    rule(r && *r == QSet<QString>({k1}), "non-hex, upper-case, non-string entries are rejected; the valid ones stand",
         failures);
  }
  rule(!switchedOffFromReply(QByteArrayLiteral("not json")) && !switchedOffFromReply(QByteArray()) &&
           !switchedOffFromReply(QByteArrayLiteral("[1,2]")),
       "a malformed reply keeps the set the node already has", failures);
  rule(!switchedOffFromReply(replyWith(QStringLiteral("all"))),
       "a switchedOff that is not a list keeps the set the node already has", failures);
  {
    QStringList keys;
    // The same list is tried at 65 keys and, with one removed, at 64, so both sides of the limit
    // are covered.
    for (int i = 0; i < 65; ++i) keys.append(printerKey(QStringLiteral("net:10.0.1.%1").arg(i)));
    const bool tooMany = !switchedOffFromReply(replyWith(keysArray(keys)));
    keys.removeLast();
    const auto r = switchedOffFromReply(replyWith(keysArray(keys)));
    rule(tooMany && r && r->size() == 64, "more than 64 switched-off keys is not believed", failures);
  }

  logSelfTestSummary(kPrinterIdentityTag, "all printer-identity rules hold", failures, __FILE__, __LINE__);
  return failures;
}
