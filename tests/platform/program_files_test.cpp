// Moving program files aside never replaces anything, whichever of the two
// ways does the move; existence and removal answer with the errno the
// rollback reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/program_files.h"
#include "support/test_support.h"

using tw_test::fileExists;
using tw_test::makeTempDir;
using tw_test::readFile;
using tw_test::writeFile;

namespace {

struct Mover {
  const char* name;
  int (*move)(const std::string&, const std::string&);
};
const Mover kMovers[] = {{"renaming", platform::moveWithoutReplacing}, {"linking", platform::moveByLinking}};

}  // namespace

TEST(ProgramFiles, MovesNeverReplaceWhatIsAtTheTarget) {
  for (const Mover& m : kMovers) {
    SCOPED_TRACE(m.name);
    const std::string dir = makeTempDir(std::string("move_") + m.name);
    const std::string from = dir + "/tarnwick_node", to = dir + "/tarnwick_node.bad";

    // Target free: the bytes arrive under the new name, the old name is gone.
    ASSERT_TRUE(writeFile(from, "new build"));
    EXPECT_EQ(m.move(from, to), 0);
    EXPECT_FALSE(fileExists(from));
    EXPECT_EQ(readFile(to), "new build");

    // Target taken (by a file, and by a link to nowhere): EEXIST, both untouched.
    ASSERT_TRUE(writeFile(from, "other build"));
    EXPECT_EQ(m.move(from, to), EEXIST);
    EXPECT_EQ(readFile(from), "other build");
    EXPECT_EQ(readFile(to), "new build");
    const std::string dangling = dir + "/dangling";
    ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(m.move(from, dangling), EEXIST);
    EXPECT_EQ(readFile(from), "other build");
    EXPECT_FALSE(fileExists(dir + "/nowhere"));

    // Nothing to move: ENOENT, and the target name is not created.
    EXPECT_EQ(m.move(dir + "/tarnwick_node.old", dir + "/fresh"), ENOENT);
    EXPECT_FALSE(platform::pathExists(dir + "/fresh"));
  }
}

TEST(ProgramFiles, ExistenceAndRemoval) {
  const std::string dir = makeTempDir("exists");
  ASSERT_TRUE(writeFile(dir + "/file", "x"));
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/to_file").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/none").c_str(), (dir + "/to_none").c_str()), 0);
  const struct {
    const char* name;
    bool exists, file;
  } cases[] = {{"file", true, true},    {"folder", true, false}, {"missing", false, false},
               {"to_file", true, true}, {"to_none", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::pathExists(dir + "/" + c.name), c.exists);
    EXPECT_EQ(platform::isFile(dir + "/" + c.name), c.file);
  }
  EXPECT_FALSE(platform::isFile(""));

  EXPECT_EQ(platform::removeFile(dir + "/file"), 0);
  EXPECT_FALSE(platform::pathExists(dir + "/file"));
  EXPECT_EQ(platform::removeFile(dir + "/file"), ENOENT);
  EXPECT_EQ(platform::removeFile(dir + "/folder"), EISDIR);
  EXPECT_TRUE(platform::pathExists(dir + "/folder"));
}
