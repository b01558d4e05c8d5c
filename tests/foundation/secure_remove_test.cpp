#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/secure_remove.h"
#include "platform/shell_folders.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using tw_test::fileExists;
using tw_test::readFile;
using tw_test::writeFile;

QString Q(const std::string& s) { return QString::fromStdString(s); }

bool allZero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

off_t sizeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// A sparse file of `size` bytes with a marker byte at each given offset.
bool sparseWithMarkers(const std::string& path, off_t size, std::initializer_list<off_t> marks) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, size) == 0;
  for (off_t m : marks) ok = ok && pwrite(fd, "X", 1, m) == 1;
  close(fd);
  return ok;
}

char byteAt(const std::string& path, off_t off) {
  char c = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &c, 1, off) != 1) c = '?';
    close(fd);
  }
  return c;
}

TEST(SecureRemove, WipeKeepsLengthAndCountsChunks) {
  const std::string dir = tw_test::makeTempDir("wipe");
  struct Case {
    std::size_t size;
    int writes;
  } cases[] = {{0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {3 * 1048576 + 5, 4}};
  for (const Case& c : cases) {
    const std::string p = dir + "/tarnwick_render_" + std::to_string(c.size);
    ASSERT_TRUE(writeFile(p, std::string(c.size, '%')));
    EXPECT_TRUE(wipeFileContents(Q(p))) << c.size;
    EXPECT_EQ(secure_remove_detail::lastWipeWriteCount(), c.writes) << c.size;
    const std::string back = readFile(p);
    EXPECT_EQ(back.size(), c.size);
    EXPECT_TRUE(allZero(back)) << c.size;
  }
}

TEST(SecureRemove, SixtyFourMebibyteLimit) {
  const std::string dir = tw_test::makeTempDir("limit");
  const off_t limit = 67108864;
  const std::string exact = dir + "/exact";
  ASSERT_TRUE(sparseWithMarkers(exact, limit, {0, limit / 2, limit - 1}));
  EXPECT_TRUE(wipeFileContents(Q(exact)));
  EXPECT_EQ(secure_remove_detail::lastWipeWriteCount(), 64);
  EXPECT_EQ(byteAt(exact, 0), 0);
  EXPECT_EQ(byteAt(exact, limit - 1), 0);
  EXPECT_EQ(sizeOf(exact), limit);
  unlink(exact.c_str());

  const std::string over = dir + "/over";
  ASSERT_TRUE(sparseWithMarkers(over, limit + 1, {0, limit / 2, limit - 1, limit}));
  EXPECT_FALSE(wipeFileContents(Q(over)));
  EXPECT_EQ(secure_remove_detail::lastWipeWriteCount(), 64);
  EXPECT_EQ(byteAt(over, 0), 0);
  EXPECT_EQ(byteAt(over, limit / 2), 0);
  EXPECT_EQ(byteAt(over, limit - 1), 0);
  EXPECT_EQ(byteAt(over, limit), 'X');  // beyond the limit: untouched
  EXPECT_EQ(sizeOf(over), limit + 1);
  EXPECT_FALSE(secureRemove(Q(over)));
  EXPECT_FALSE(fileExists(over));
}

TEST(SecureRemove, LinksAreRemovedButNeverWrittenThrough) {
  const std::string dir = tw_test::makeTempDir("links");
  const std::string target = dir + "/target.pdf";
  const std::string link = dir + "/tarnwick_render_link.pdf";
  ASSERT_TRUE(writeFile(target, "%PDF-1.4 secret"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(wipeFileContents(Q(link)));
  EXPECT_EQ(readFile(target), "%PDF-1.4 secret");
  EXPECT_FALSE(secureRemove(Q(link)));
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0);  // the link itself is gone
  EXPECT_EQ(readFile(target), "%PDF-1.4 secret");

  const std::string other = dir + "/other-name.pdf";
  const std::string hard = dir + "/tarnwick_render_hard.pdf";
  ASSERT_TRUE(writeFile(hard, "%PDF-1.4 shared"));
  ASSERT_EQ(::link(hard.c_str(), other.c_str()), 0);
  EXPECT_FALSE(wipeFileContents(Q(hard)));
  EXPECT_FALSE(secureRemove(Q(hard)));
  EXPECT_FALSE(fileExists(hard));
  EXPECT_EQ(readFile(other), "%PDF-1.4 shared");
}

TEST(SecureRemove, RefusalsTable) {
  const std::string dir = tw_test::makeTempDir("refuse");
  const std::string sub = dir + "/tarnwick_render_dir";
  ASSERT_TRUE(platform::makePath(sub));
  const std::string fifo = dir + "/tarnwick_render_fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(wipeFileContents(QString()));
  EXPECT_FALSE(secureRemove(QString()));
  EXPECT_FALSE(wipeFileContents(Q(dir + "/absent")));
  EXPECT_FALSE(secureRemove(Q(dir + "/absent")));
  EXPECT_FALSE(wipeFileContents(Q(sub)));
  EXPECT_FALSE(secureRemove(Q(sub)));
  EXPECT_TRUE(fileExists(sub));          // a folder is never removed
  EXPECT_FALSE(wipeFileContents(Q(fifo)));  // and a FIFO does not block the open
  const std::string empty = dir + "/empty";
  ASSERT_TRUE(writeFile(empty, ""));
  EXPECT_TRUE(secureRemove(Q(empty)));
  EXPECT_FALSE(fileExists(empty));
}

TEST(SecureRemove, SweepRemovesOnlyScratchFiles) {
  const std::string tmp = platform::privateTempDir();
  ASSERT_FALSE(tmp.empty());
  // The per-user folder of the test, never a shared /tmp.
  ASSERT_EQ(tmp.rfind(tw_test::testRoot(), 0), 0u) << tmp;
  {
    tw_test::LogCapture log;
    sweepStaleTempArtifacts();
    EXPECT_EQ(log.count("[Security]"), 0);
  }
  ASSERT_TRUE(writeFile(tmp + "/tarnwick_render_123.pdf", "%PDF-1.4 one"));
  ASSERT_TRUE(writeFile(tmp + "/TARNWICK_GDI_TEMP_9.bmp", "BM two"));
  ASSERT_TRUE(writeFile(tmp + "/notes.txt", "keep me"));
  ASSERT_TRUE(writeFile(tmp + "/xtarnwick_render_1", "keep me too"));
  ASSERT_TRUE(platform::makePath(tmp + "/tarnwick_batch_folder"));
  tw_test::LogCapture log;
  sweepStaleTempArtifacts();
  EXPECT_TRUE(log.has(Logger::WARN, "[Security] Removed 2 document scratch file(s) left by a previous run."));
  EXPECT_EQ(log.count("[Security]"), 1);
  EXPECT_FALSE(fileExists(tmp + "/tarnwick_render_123.pdf"));
  EXPECT_FALSE(fileExists(tmp + "/TARNWICK_GDI_TEMP_9.bmp"));
  EXPECT_EQ(readFile(tmp + "/notes.txt"), "keep me");
  EXPECT_TRUE(fileExists(tmp + "/xtarnwick_render_1"));
  EXPECT_TRUE(fileExists(tmp + "/tarnwick_batch_folder"));
}

TEST(SecureRemove, SweepPatternsTable) {
  const std::string dir = tw_test::makeTempDir("patterns");
  const char* match[] = {"tarnwick_pagecount_1", "tarnwick_render_a.pdf", "tarnwick_batch_x", "tarnwick_auto_3",
                         "tarnwick_ippjob_7",    "tarnwick_outbox_tmp",   "tarnwick_autoprint", "tarnwick_autoprint2.pdf",
                         "tarnwick_gdi_temp_1",  "Tarnwick_Render_B.PDF"};
  const char* keep[] = {"tarnwick_render", "tarnwick_pagecount", "tarnwick_app.log", "tarnwick_outbox", "render_1"};
  for (const char* n : match) ASSERT_TRUE(writeFile(dir + "/" + n, "x"));
  for (const char* n : keep) ASSERT_TRUE(writeFile(dir + "/" + n, "x"));
  EXPECT_EQ(sweepStaleTempArtifactsIn(Q(dir)), 10);
  for (const char* n : match) EXPECT_FALSE(fileExists(dir + "/" + n)) << n;
  for (const char* n : keep) EXPECT_TRUE(fileExists(dir + "/" + n)) << n;
}

TEST(SecureRemove, SelfTestPasses) {
  tw_test::LogCapture log;
  EXPECT_EQ(runSecureRemoveSelfTest(), 0);
  EXPECT_EQ(log.count("[SecureRemoveSelfTest] PASS "), 5);
  EXPECT_EQ(log.count("[SecureRemoveSelfTest] FAIL "), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[SecureRemoveSelfTest] PASS a missing file or an empty path returns false"));
}

}  // namespace
