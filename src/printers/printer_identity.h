#pragma once
// Printer identity and keys. The service knows a printer only by its key, the
// SHA-256 of an identity string naming the physical device, so one printer
// reached through two ports, queues or URI schemes has one key. Also the
// printer list as reported to the service and the reading of the service's
// switched-off keys. Pure functions, callable from any thread.
#include <QByteArray>
#include <QJsonArray>
#include <QSet>
#include <QString>
#include <QVector>
#include <optional>

// One printer as reported to the service.
struct ReportedPrinter {
  QString key;  // a printer key
  QString name;
  bool ready = false;
};

// 64 lowercase hex characters: the SHA-256 of the identity's UTF-8 bytes.
QString printerKey(const QString& identity);

// Exactly 64 characters of 0-9 and a-f; upper case is not a key.
bool isPrinterKey(const QString& text);

// "net:" + the host of a port name, address or URI (lower case, without user,
// port, brackets, path, query, fragment or trailing dots); empty when there is
// no host.
QString netIdentity(const QString& text);

// "local:" + salt + ":" + the queue's name: a printer only this installation knows.
QString localIdentity(const QString& salt, const QString& name);

// The network identity of an IPv4 or dotted-host port name (a leading "IP_"
// aside); the local identity for every other port.
QString identityFromPortName(const QString& port, const QString& salt, const QString& name);

// "usbserial:" + vendor/model + "?serial=" + serial of a usb:// or
// tarnwick-usb:// device URI; empty without both parts.
QString usbSerialIdentity(const QString& uri);

// The USB serial identity, else the network identity of a network scheme,
// else the local identity.
QString identityFromDeviceUri(const QString& uri, const QString& salt, const QString& name);

// Printable ASCII of at most maxUnits characters, trimmed after the cut: tab
// and line breaks become blanks, every unit above ASCII "?" (a surrogate pair
// one "?" when pairAsOne, else one per half), other controls are dropped.
QString printableAscii(const QString& text, int maxUnits, bool pairAsOne);

// Printable ASCII of 1 to 80 characters; "Printer" when nothing printable is left.
QString reportedPrinterName(const QString& name);

// At most 16 entries {key, name, ready}, in the given order; printers without
// a valid key and repeated keys are left out.
QJsonArray reportedPrintersJson(const QVector<ReportedPrinter>& printers);

// The switched-off keys of the service's reply: the empty set when the reply
// does not know the switch; no value when the reply is not to be believed
// (not a JSON object, a switchedOff that is not a list, more than 64 entries).
std::optional<QSet<QString>> switchedOffFromReply(const QByteArray& body);

// Checks the identity rules; logs one line per rule and returns the failures.
int runPrinterIdentitySelfTest();
