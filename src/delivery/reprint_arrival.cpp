// Reprint uploads: the header members that make an upload a free reprint.
// Read with a real JSON parse, so a nested object ("printSettings") or a
// string cannot pass for the top-level literal.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "delivery/transfer_state.h"

namespace {
constexpr int kReprintPagesMax = 512;  // bytes of UTF-8
}  // namespace

void readReprintHeaderFields(const std::string& headerText, TransferState* state) {
  if (!state) return;
  state->freeReprint = false;
  state->reprintPages.clear();
  QJsonParseError error;
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray(headerText.data(), static_cast<int>(headerText.size())), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject o = doc.object();
  const QJsonValue flag = o.value(QStringLiteral("freeReprint"));
  if (!flag.isBool() || !flag.toBool()) return;
  state->freeReprint = true;
  const QJsonValue pages = o.value(QStringLiteral("reprintPages"));
  if (!pages.isString()) return;
  // Too long: dropped whole, never cut.
  const QByteArray utf8 = pages.toString().toUtf8();
  if (utf8.size() <= kReprintPagesMax) state->reprintPages = utf8.toStdString();
}
