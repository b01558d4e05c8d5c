#pragma once
// A node whose service API is the stand-in (signalling leads nowhere), with a
// recording window; stopped at the end of the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/printer_node_app.h"
#include "support/recording_window.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace tw_test {

struct ServiceNodeTest : ::testing::Test {
  StandIn svc;
  RecordingWindow window;
  std::unique_ptr<PrinterNodeApp> node;

  // The scratch state folder's name.
  virtual const char* folderName() const = 0;

  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";  // nothing listens there
    c.apiUrl = svc.baseUrl();
    node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(makeTempDir(folderName())));
    node->setMainWindow(&window);
  }
  void TearDown() override {
    if (node) node->stop();
  }
};

}  // namespace tw_test
