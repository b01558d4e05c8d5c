// The few print-queue, payment and refund
// steps the printer code calls. The queue, the payment flow and the refund
// chain are not built yet: their steps here do the least that keeps the
// printer code's promises (nothing is printed, settled or refunded here).
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "spooler/printer_queries.h"
#include "spooler/printer_service.h"
#include "window/main_window.h"


