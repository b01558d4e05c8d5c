#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <random>
#include <string>
#include <vector>

#include "printers/printer_identity.h"
#include "support/log_capture.h"
#include "support/random_text.h"

namespace {

// The calls under test and the expected localIdentity values share this salt, so a local case
// matches when the fallback used the same salt and printer name.
const QString kIdentitySalt = QStringLiteral("0123456789abcdef0123456789abcdef");

// The wording is compared with the whole captured log, so a rule that is renamed, moved or added
// in the self-test has to change here too.
TEST(PrinterIdentity, SelfTestHoldsEveryRuleInOrder) {
  const std::vector<std::string> rules = {
      "printerKey is the lowercase hex SHA-256 of the identity (the FIPS 180 'abc' vector)",
      "a key is deterministic and has the key shape",
      "only 64 lowercase hex characters are a key",
      "a Windows IP_ port names its host",
      "a host is lowercased and its port dropped",
      "a URI's host, whatever its scheme, path or port: one printer reached two ways is one key",
      "IPv6, bracketed with a port or bare",
      "no host, no network identity",
      "Windows: a TCP/IP port and its spooler duplicate are the same printer",
      "Windows: a named TCP/IP port",
      "Windows: USB, WSD, a share and LPT are local to this installation",
      "a USB URI keys on vendor/model and serial",
      "usb:// and tarnwick-usb:// are the same device (the init script swaps them)",
      "no serial, or not USB: no USB identity",
      "the Pi: USB serial, else network host, else local",
      "a reported name is printable ASCII: non-ASCII becomes '?', control characters go",
      "a character outside the BMP is one '?', not two",
      "a reported name is at most 80 characters",
      "an empty name is reported as 'Printer'",
      "17 printers are capped to the first 16",
      "each entry is exactly {key, name, ready}",
      "entries without a valid key, and repeated keys, are not sent",
      "no printers is an empty array",
      "an older server's reply (no switchedOff) switches nothing off",
      "the reply's switched-off keys are read",
      "an empty list switches everything back on",
      "non-hex, upper-case, non-string entries are rejected; the valid ones stand",
      "a malformed reply keeps the set the node already has",
      "a switchedOff that is not a list keeps the set the node already has",
      "more than 64 switched-off keys is not believed",
  };
  tw_test::LogCapture log;
  EXPECT_EQ(runPrinterIdentitySelfTest(), 0);
  std::vector<std::string> want;
  for (const std::string& r : rules) want.push_back("[PrinterIdentitySelfTest] PASS " + r);
  want.push_back("[PrinterIdentitySelfTest] all printer-identity rules hold");
  EXPECT_EQ(log.texts(), want);
  // The 30 rules and the closing summary make 31 lines, all expected at INFO level.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[PrinterIdentitySelfTest]"), 31);
}

// Network schemes give net: and the lower-cased host, without port, path or trailing dot. The
// dnssd host keeps its escape as hp%20laser, while the usb path is decoded to "printer one". A
// missing scheme, a missing host, or a scheme such as file or smb falls back to the local identity
// of queue q.
TEST(PrinterIdentity, DeviceUrisOfTheCupsLayer) {
  struct Case {
    const char* uri;
    QString want;
  } cases[] = {
      {"socket://10.0.0.7:9100", QStringLiteral("net:10.0.0.7")},
      {"ipp://[FE80::1]:631/", QStringLiteral("net:fe80::1")},
      {"usb://Test/Printer%20One?serial=TW0001", QStringLiteral("usbserial:test/printer one?serial=TW0001")},
      {"file:///dev/null", localIdentity(kIdentitySalt, QStringLiteral("q"))},
      {"simfault:/ok", localIdentity(kIdentitySalt, QStringLiteral("q"))},
      {"IPPS://Printer.Example.:443/ipp", QStringLiteral("net:printer.example")},
      {"dnssd://HP%20Laser._ipp._tcp.local./?uuid=1", QStringLiteral("net:hp%20laser._ipp._tcp.local")},
      {"://10.0.0.7", localIdentity(kIdentitySalt, QStringLiteral("q"))},
      {"socket://", localIdentity(kIdentitySalt, QStringLiteral("q"))},
      {"smb://server/HP", localIdentity(kIdentitySalt, QStringLiteral("q"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identityFromDeviceUri(QString::fromLatin1(c.uri), kIdentitySalt, QStringLiteral("q")), c.want) << c.uri;
  }
}

TEST(PrinterIdentity, NetworkHostEdges) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"  ip_10.1.2.3  ", "net:10.1.2.3"},
      {"host.lan...", "net:host.lan"},
      {"socket://a@b@Host.LAN:9100", "net:host.lan"},
      {"ipp://host/p@ath", "net:host"},
      {"ipp://host?x=@y", "net:host"},
      {"ipp://host#frag", "net:host"},
      {"ipp://[::1", ""},
      {"ipp://[]:631", ""},
      {"a:b:c", "net:a:b:c"},
      {"host:9100:1", "net:host:9100:1"},
      {"host.", "net:host"},
      {"...", ""},
      {"user@host:9100", "net:user@host"},
  };
  for (const Case& c : cases) EXPECT_EQ(netIdentity(QString::fromLatin1(c.text)).toStdString(), c.want) << c.text;
}

TEST(PrinterIdentity, PortNames) {
  const QString local = localIdentity(kIdentitySalt, QStringLiteral("HP"));
  struct Case {
    const char* port;
    QString want;
  } cases[] = {
      {"ip_999.1.2.3", QStringLiteral("net:999.1.2.3")},
      {"10.0.0.7:9100", QStringLiteral("net:10.0.0.7")},
      {"10.0.0.7_2:9100", QStringLiteral("net:10.0.0.7")},
      {"10.0.0.7_", local},
      {"1.2.3", QStringLiteral("net:1.2.3")},
      {"Printer.LAN", QStringLiteral("net:printer.lan")},
      {"printer", local},
      {"socket://10.0.0.7", local},
      {"COM1:", local},
      {"", local},
  };
  for (const Case& c : cases) EXPECT_EQ(identityFromPortName(QString::fromLatin1(c.port), kIdentitySalt, QStringLiteral("HP")), c.want) << c.port;
}

TEST(PrinterIdentity, UsbSerialEdges) {
  // Scheme and parameter name match in any case, and trailing slashes are dropped. The serial is
  // decoded before it is trimmed: %20x%2Fy%20 becomes " x/y " and then "x/y".
  EXPECT_EQ(usbSerialIdentity(QStringLiteral(" USB://HP/LaserJet//?Serial=%20x%2Fy%20")),
            QStringLiteral("usbserial:hp/laserjet?serial=x/y"));
  // Empty and unrelated parameters are passed over and the first serial wins. It keeps its case,
  // Z9, while vendor and model are lowered.
  EXPECT_EQ(usbSerialIdentity(QStringLiteral("usb://HP/LaserJet?interface=1&&serial=Z9&serial=other")),
            QStringLiteral("usbserial:hp/laserjet?serial=Z9"));
  // A serial without a device path identifies nothing, and neither does usb: followed by a single
  // slash.
  EXPECT_TRUE(usbSerialIdentity(QStringLiteral("usb://?serial=Z9")).isEmpty());
  EXPECT_TRUE(usbSerialIdentity(QStringLiteral("usb://")).isEmpty());
  EXPECT_TRUE(usbSerialIdentity(QStringLiteral("usb:/HP?serial=1")).isEmpty());
}

QString randomName(std::mt19937& rng, int maxLen) {
  // The modulus is maxLen + 1, so both the empty name and the full length can come up.
  return tw_test::randomUtf16(rng, static_cast<int>(rng() % (maxLen + 1)));
}

TEST(PrinterIdentity, ReportedNameIsAlwaysPrintableAsciiAndStable) {
  std::mt19937 rng(41);
  for (int i = 0; i < 4000; ++i) {
    const QString name = randomName(rng, 400);
    const QString r = reportedPrinterName(name);
    // A name that is empty, or loses all its characters in cleaning, must still come back as text.
    ASSERT_GE(r.size(), 1);
    ASSERT_LE(r.size(), 80);
    for (QChar c : r) ASSERT_TRUE(c.unicode() >= 0x20 && c.unicode() <= 0x7E) << r.toStdString();
    // Cleaning a cleaned name changes nothing, so a name may pass through twice without drifting.
    ASSERT_EQ(reportedPrinterName(r), r);
    ASSERT_EQ(r, r.trimmed());
  }
  // A high surrogate without its low half is still one "?"; a lone low half is dropped.
  EXPECT_EQ(reportedPrinterName(QString(QChar(0xD800)) + QStringLiteral("a")), QStringLiteral("?a"));
  EXPECT_EQ(reportedPrinterName(QString(QChar(0xDC00)) + QStringLiteral("a")), QStringLiteral("a"));
  // The cap counts before the trim: 79 letters, spaces, then more letters.
  EXPECT_EQ(reportedPrinterName(QString(79, QLatin1Char('x')) + QStringLiteral("   yy")), QString(79, QLatin1Char('x')));
}

// Builds one of eight kinds of JSON value with equal odds, among them a valid key and an
// upper-cased near miss. Nesting stops at depth 0, where the array and object cases return an
// empty string and a number instead.
QJsonValue randomJson(std::mt19937& rng, const std::vector<QString>& keys, int depth) {
  switch (rng() % 8) {
    case 0:
      return QJsonValue();
    case 1:
      return static_cast<double>(rng() % 1000);
    case 2:
      return bool(rng() % 2);
    case 3:
      return keys[rng() % keys.size()].toUpper();
    case 4:
      return randomName(rng, 70);
    case 5:
      if (depth > 0) {
        QJsonArray a;
        for (int i = 0, n = rng() % 4; i < n; ++i) a.append(randomJson(rng, keys, depth - 1));
        return a;
      }
      return QString();
    case 6:
      if (depth > 0) return QJsonObject{{QStringLiteral("k"), randomJson(rng, keys, depth - 1)}};
      return 0;
    default:
      return keys[rng() % keys.size()];
  }
}

TEST(PrinterIdentity, SwitchedOffReplyWithARepeatedKeyIsUnreadable) {
  // An empty set and no value are different answers: the first switches everything back on, the
  // second gives the caller nothing to apply. A repeated name costs the whole reply, even when it
  // is the unrelated "a".
  EXPECT_TRUE(switchedOffFromReply(R"({"switchedOff":[]})").has_value());
  EXPECT_FALSE(switchedOffFromReply(R"({"switchedOff":[],"a":[1],"a":2})").has_value());
  EXPECT_FALSE(switchedOffFromReply(R"({"switchedOff":[],"switchedOff":[]})").has_value());
}

TEST(PrinterIdentity, SwitchedOffReplyNeverYieldsANonKey) {
  std::mt19937 rng(4101);
  std::vector<QString> keys;
  for (int i = 0; i < 80; ++i) keys.push_back(printerKey(QStringLiteral("net:10.9.0.%1").arg(i)));

  // Random bytes seldom parse, so this loop mostly shows that junk is refused without a crash; the
  // next loop sends well-formed JSON.
  for (int i = 0; i < 2000; ++i) {
    QByteArray bytes;
    for (int j = 0, n = rng() % 200; j < n; ++j) bytes.append(static_cast<char>(rng() % 256));
    const auto r = switchedOffFromReply(bytes);
    if (r) {
      for (const QString& k : *r) ASSERT_TRUE(isPrinterKey(k));
    }
  }
  for (int i = 0; i < 3000; ++i) {
    QJsonObject reply{{QStringLiteral("success"), true}};
    // Shape 0 stores an arbitrary value, shape 1 leaves switchedOff out, and shapes 2 and 3 both
    // build a list, so about half the replies carry one.
    const int shape = rng() % 4;
    // Stays -1 when no list is built here, which skips both count checks below.
    int elements = -1;
    if (shape == 0) {
      reply.insert(QStringLiteral("switchedOff"), randomJson(rng, keys, 2));
    } else if (shape != 1) {
      QJsonArray a;
      elements = rng() % 70;
      for (int j = 0; j < elements; ++j) a.append(randomJson(rng, keys, 2));
      reply.insert(QStringLiteral("switchedOff"), a);
    }
    const auto r = switchedOffFromReply(QJsonDocument(reply).toJson());
    if (shape == 1) {
      ASSERT_TRUE(r && r->isEmpty());
    }
    // The cap counts raw elements, before the bad ones are dropped: 65 entries are refused even if
    // few are keys, while up to 64 are accepted even if none is.
    if (elements > 64) {
      ASSERT_FALSE(r);
    } else if (elements >= 0) {
      ASSERT_TRUE(r);
    }
    if (r) {
      ASSERT_LE(r->size(), 64);
      for (const QString& k : *r) ASSERT_TRUE(isPrinterKey(k));
    }
  }
}

TEST(PrinterIdentity, ReportedArraySkipsBeforeCapping) {
  // The list holds 41 entries: one with a bad key and 20 printers, each listed twice. Skipping
  // first leaves 20, of which P?0 to P?15 are sent. Capping the raw list at 16 would leave just
  // eight distinct printers.
  QVector<ReportedPrinter> list;
  list.push_back({QStringLiteral("bad"), QStringLiteral("x"), false});
  for (int i = 0; i < 20; ++i) {
    const QString k = printerKey(QStringLiteral("net:10.0.2.%1").arg(i));
    // The accented letter becomes "?" and the newline is dropped, so entry 0 is reported as P?0.
    list.push_back({k, QStringLiteral("P\u00e9%1\n").arg(i), i % 2 == 0});
    list.push_back({k, QStringLiteral("dup"), true});
  }
  const QJsonArray a = reportedPrintersJson(list);
  ASSERT_EQ(a.size(), 16);
  EXPECT_EQ(a.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("P?0"));
  EXPECT_EQ(a.at(15).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("P?15"));
  // Printer 1 is not ready but its duplicate is, so false shows that the first entry with a key is
  // the one kept.
  EXPECT_EQ(a.at(1).toObject().value(QStringLiteral("ready")), QJsonValue(false));
}

}  // namespace
