#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/inet_client.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork; "threadsafe" re-executes the binary, which keeps the
  // child clean of the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As the node's main does: before any test starts a thread.
  platform::inetStartUp();
  return RUN_ALL_TESTS();
}
