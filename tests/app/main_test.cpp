// The node's start: a single-instance lock that cannot be written is a failed
// start, not another instance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/shell_folders.h"
#include "support/full_disk.h"
#include "support/test_support.h"

namespace {

// The runtime folder, where the lock lives, is full.
TEST(MainChild, DISABLED_FullRuntimeFolder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(runtime && *runtime == '/');
  const std::string folder = runtime;
  ASSERT_EQ(tw_test::mountSmallTmpfs(folder), "");
  ASSERT_TRUE(platform::makePath(folder + "/tarnwick", 0700));
  ASSERT_TRUE(tw_test::fillUp(folder + "/filler"));
  const tw_test::RunResult r = tw_test::runProgram(TW_NODE_EXE, {}, {}, 60000);
  const std::string line = "[SingleInstance] cannot take the single-instance lock " + folder +
                           "/tarnwick/tarnwick_node_single_instance.lock: No space left on device (errno 28); this "
                           "node does not start";
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.err, line + "\n");
  EXPECT_EQ(r.out.find("Another tarnwick Node instance"), std::string::npos) << r.out;
  const std::string log = tw_test::readFile(tw_test::logFilePath());
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST(Main, ALockThatCannotBeWrittenFailsTheStart) { tw_test::expectChildPasses("MainChild.DISABLED_FullRuntimeFolder"); }

}  // namespace
