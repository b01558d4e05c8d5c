#pragma once
// Installs a telemetry sender that records every event body it is handed,
// filed under the given outlet; removed when the recorder goes.
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>
#include <string>
#include <vector>

#include "health/node_telemetry.h"

namespace tw_test {

class TelemetryRecorder {
 public:
  explicit TelemetryRecorder(const std::string& shopcode) : shopcode_(shopcode) { install(); }
  // Again after a started node has put its own sender in place.
  void install() {
    NodeTelemetry::install(
        [this](const std::string& body) {
          std::lock_guard<std::mutex> lk(mu_);
          events_.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(body)).object());
        },
        "test");
    NodeTelemetry::setShopcode(shopcode_);
  }
  ~TelemetryRecorder() { NodeTelemetry::uninstall(); }
  TelemetryRecorder(const TelemetryRecorder&) = delete;
  TelemetryRecorder& operator=(const TelemetryRecorder&) = delete;

  // The recorded events of that name, oldest first.
  std::vector<QJsonObject> of(const char* event) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<QJsonObject> out;
    for (const QJsonObject& o : events_)
      if (o.value(QStringLiteral("event")).toString() == QLatin1String(event)) out.push_back(o);
    return out;
  }

 private:
  std::string shopcode_;
  std::mutex mu_;
  std::vector<QJsonObject> events_;
};

}  // namespace tw_test
