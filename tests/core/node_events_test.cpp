/*
 * Pins down what callers of the NodeEvents interface get when an implementation adds nothing,
 * using a stub that fills in the required functions. It also fixes the starting values of a
 * RemoteDecision, and checks what the real main window answers through the same interface before
 * it has a printer list.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/node_events.h"
#include "window/main_window.h"

namespace {

// Overrides only what every implementation must provide.
class PureOnly : public NodeEvents {
 public:
  // If NodeEvents gains another pure virtual function, this class turns abstract and the test
  // below stops compiling until an override is added here.
  void notifyFileReceived(const std::string&, const std::string&, const std::vector<unsigned char>&, double,
                          const std::string&, const std::string&, const std::string&, bool) override {}
  void notifyConnectionState(bool, const std::string&) override {}
  void notifyStagedPaymentRecheck() override {}
  void notifyJobCollected(QString) override {}
  void notifyJamRemedyRequested(QString, QString, QString) override {}
  void notifyStagedEdit(QString, QString, double) override {}
  void notifyStagedDelete(QString) override {}
  void notifyPaymentConfirmed(QStringList) override {}
  std::string getAvailablePrintersJsonString() override { return std::string(); }
  void broadcastPrinterAvailability() override {}
  void handleManualDuplexContinue(const QString&) override {}
  void requestQueueBroadcast() override {}
};

TEST(NodeEvents, TheOptionalOperationsDoNothingByDefault) {
  PureOnly impl;
  NodeEvents& events = impl;
  // The void calls have no result to compare; they pass by returning without a crash or exception.
  events.onServerDirective(QStringLiteral("#TRK-1"), QStringLiteral("printing"), QStringLiteral("reprint"));
  events.notifyActivationChanged(true, "Connected");
  events.notifyReprintRequested("#TRK-1", "1-2", {1, 2, 3}, "check");
  events.rebroadcastReprintStates();
  events.rebroadcastJamStates();
  RemoteDecision d;
  d.id = QStringLiteral("0123456789abcdef0123456789abcdef");
  events.applyRemoteDecisions({d});
  EXPECT_FALSE(events.hasMoneyInFlight());

  // Both outputs start with recognisable contents, so a default that cleared or wrote them would
  // fail the comparisons below.
  std::vector<unsigned char> bytes = {9, 9};
  std::string check = "kept";
  EXPECT_FALSE(events.retainedCopyFor("#TRK-1", &bytes, &check));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{9, 9}));
  EXPECT_EQ(check, "kept");
  EXPECT_FALSE(events.retainedCopyFor("#TRK-1", nullptr, nullptr));
  EXPECT_EQ(events.reprintFromRetainedCopy("#TRK-1", "1"), RetainedReprintResult::NotOffered);
  // Pins the numeric values, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(RetainedReprintResult::NoCopyKept), 1);
  EXPECT_EQ(static_cast<int>(RetainedReprintResult::Handled), 2);
}

TEST(NodeEvents, ARemoteDecisionStartsWithItsDefaults) {
  RemoteDecision d;
  EXPECT_EQ(d.subject, RemoteSubject::Hold);
  // A decision with only its id set, like the one passed above, therefore reads as Refund on a
  // Hold.
  EXPECT_EQ(d.choice, RemoteChoice::Refund);
  EXPECT_EQ(d.expiresInMs, 0);
  EXPECT_FALSE(d.hasPages);
  EXPECT_FALSE(d.pagesMalformed);
  EXPECT_TRUE(d.id.isEmpty() && d.jobToken.isEmpty() && d.reprintRef.isEmpty() && d.deciderName.isEmpty() &&
              d.pages.isEmpty());
}

TEST(NodeEvents, TheWindowReportsNoPrinterReady) {
  // QApplication keeps references to argc and argv, so they must outlive it; it must exist before
  // the window and is destroyed after it.
  int argc = 1;
  char name[] = "node_events_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  PrinterNodeMainWindow window{NodeConfig()};
  NodeEvents& events = window;
  // No printer list yet: nothing is offered and nothing is ready.
  const QJsonObject list =
      QJsonDocument::fromJson(QByteArray::fromStdString(events.getAvailablePrintersJsonString())).object();
  // Malformed JSON would parse to an empty object and fail here.
  EXPECT_EQ(list.value("type").toString(), QStringLiteral("PRINTER_LIST_RESPONSE"));
  EXPECT_TRUE(list.value("printers").toArray().isEmpty());
  // The fallback is true, so a missing or non-boolean anyReady fails rather than passing as false.
  EXPECT_FALSE(list.value("anyReady").toBool(true));
  EXPECT_FALSE(events.hasMoneyInFlight());
}

}  // namespace
