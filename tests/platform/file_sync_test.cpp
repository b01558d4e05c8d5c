/*
 * Checks that appending a line leaves earlier content whole and starts on a line of its own, that
 * a missing file is created, and that a missing folder is reported as an error.
 */
#include "platform/file_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(AppendLine, ALineCutShortBeforeStaysOnItsOwnAndANewFileIsPrivate) {
  const std::string dir = tw_test::makeTempDir("append-line");
  // A newline goes in first only when the file has content that does not end in one, so the empty
  // file gains no blank line.
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "b\n"},
      {"a\n", "a\nb\n"},
      {"a\n{\"cut", "a\n{\"cut\nb\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir + "/f" + std::to_string(n++);
    ASSERT_TRUE(tw_test::writeFile(path, c.before));
    std::string error;
    EXPECT_TRUE(platform::appendLine(path, "b\n", &error)) << error;
    EXPECT_EQ(tw_test::readFile(path), c.after) << c.before;
  }
  const std::string fresh = dir + "/new";
  ASSERT_TRUE(platform::appendLine(fresh, "x\n"));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string error;
  EXPECT_FALSE(platform::appendLine(dir + "/no/such/folder/f", "x\n", &error));
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
