/*
 * Exercises a lock file through its whole life: taken, refused to a second holder, released and
 * taken again. It also checks the errors for paths that cannot be locked, and the parsing that
 * recovers a holder's pid from the file's text.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/test_support.h"

namespace {

using Outcome = platform::InstanceLock::Outcome;

TEST(InstanceLock, OneHolderAtATimeAndTheFileNamesIt) {
  const std::string dir = tw_test::makeTempDir("instance-lock");
  const std::string path = dir + "/node.lock";
  platform::InstanceLock first(path, "tarnwick_node");
  ASSERT_EQ(first.tryLock(0).outcome, Outcome::Taken);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves what follows the name open.
  EXPECT_EQ(tw_test::readFile(path).rfind(std::to_string(getpid()) + "\ntarnwick_node\n", 0), 0u);

  // A second open of the file is another holder, even in this process.
  platform::InstanceLock second(path, "tarnwick_node");
  const auto held = second.tryLock(50);
  EXPECT_EQ(held.outcome, Outcome::Held);
  EXPECT_EQ(held.holderPid, getpid());

  first.unlock();
  EXPECT_FALSE(tw_test::fileExists(path)) << "released, the file goes";
  EXPECT_EQ(second.tryLock(0).outcome, Outcome::Taken);
}

TEST(InstanceLock, WhatStopsALockIsNamedByItsError) {
  const std::string dir = tw_test::makeTempDir("instance-lock-errors");
  // The link's target does not exist, so following the link while creating the lock file would
  // bring it into being, which the last check of this test would notice.
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/link.lock").c_str()), 0);
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {dir + "/no/such/folder/node.lock", ENOENT},
      {dir + "/link.lock", ELOOP},  // a planted link is not followed
      {dir, EISDIR},
  };
  for (const Case& c : cases) {
    platform::InstanceLock lock(c.path, "tarnwick_node");
    const auto a = lock.tryLock(0);
    EXPECT_EQ(a.outcome, Outcome::Failed) << c.path;
    EXPECT_EQ(a.error, c.error) << c.path;
    EXPECT_FALSE(lock.isLocked());
  }
  EXPECT_FALSE(tw_test::fileExists(dir + "/elsewhere"));
}

TEST(InstanceLock, TheHolderPidIsTheFirstLineWhenItIsANumber) {
  // A last line without a newline still counts, as "77" shows. Trailing letters, an empty line or
  // a number beyond 64 bits give 0, not a partial or clamped pid.
  struct Case {
    const char* content;
    std::int64_t pid;
  } cases[] = {{"1234\ntarnwick_node\nhost\n", 1234}, {"", 0}, {"\n", 0}, {"12x\n", 0}, {"99999999999999999999\n", 0},
               {"77", 77}};
  for (const Case& c : cases) EXPECT_EQ(platform::lockHolderPid(c.content), c.pid) << c.content;
}

}  // namespace
