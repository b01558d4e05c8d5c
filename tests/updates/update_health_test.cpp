// Probation across starts and putting the previous build back: the file swap
// (never replacing, undone when it fails half-way), the start-up actions with
// their lines, and the real program rolling itself back in a temp folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QSettings>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/node_settings.h"
#include "health/node_telemetry.h"
#include "platform/program_files.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "updates/update_health.h"

using tw_test::fileExists;
using tw_test::makeTempDir;
using tw_test::readFile;
using tw_test::writeFile;

namespace {

// Two programs of a build side by side: the node and the render worker, each
// with its previous build as ".old" where asked.
struct ProgramFolder {
  // The two program paths are built from dir, and members are initialised in declaration order, so
  // dir has to stay declared before node and render.
  std::string dir, node, render;
  explicit ProgramFolder(const std::string& name)
      : dir(makeTempDir(name)), node(dir + "/tarnwick_node"), render(dir + "/tarnwick_render") {}
  // A failed write marks the test failed but lets it run on, so a later content mismatch may stem
  // from here.
  void put(const std::string& path, const std::string& bytes) const { EXPECT_TRUE(writeFile(path, bytes)); }
};

// Reads the raw setting instead of going through UpdateHealth, so the tests see what was really
// stored. A missing key also comes back as an empty string.
std::string storedString(const char* key) {
  QString v;
  node_settings::use([&](QSettings& s) { v = s.value(QStringLiteral("update/") + QLatin1String(key)).toString(); });
  return v.toStdString();
}

void storeString(const char* key, const QString& value) {
  node_settings::use([&](QSettings& s) {
    s.setValue(QStringLiteral("update/") + QLatin1String(key), value);
    // Written out at once because some tests start the real program next, and that separate
    // process has to find the value in the store.
    s.sync();
  });
}

}  // namespace

TEST(UpdateHealth, SwapBackPutsThePreviousBuildBackOrMovesNothing) {
  {
    SCOPED_TRACE("no previous build: ENOENT, nothing moved");
    ProgramFolder f("swap_none");
    f.put(f.node, "current");
    f.put(f.node + ".bad", "stale");
    EXPECT_EQ(UpdateHealth::swapBack(f.node), ENOENT);
    EXPECT_EQ(readFile(f.node), "current");
    // The stale .bad is still there, so the check for a previous build comes before any deleting.
    EXPECT_EQ(readFile(f.node + ".bad"), "stale");
    ASSERT_EQ(::mkdir((f.node + ".old").c_str(), 0700), 0);  // a folder is no previous build
    EXPECT_EQ(UpdateHealth::swapBack(f.node), ENOENT);
    EXPECT_EQ(readFile(f.node), "current");
  }
  {
    SCOPED_TRACE("a stale .bad is deleted, then the swap");
    ProgramFolder f("swap_ok");
    f.put(f.node, "current");
    f.put(f.node + ".old", "previous");
    f.put(f.node + ".bad", "stale");
    // Two moves in this order: node to .bad, then .old to node. That is why "current" ends up in
    // .bad and no .old is left.
    EXPECT_EQ(UpdateHealth::swapBack(f.node), 0);
    EXPECT_EQ(readFile(f.node), "previous");
    EXPECT_EQ(readFile(f.node + ".bad"), "current");
    EXPECT_FALSE(platform::pathExists(f.node + ".old"));
  }
  {
    SCOPED_TRACE("a .bad that cannot be deleted: the first move fails, nothing moved");
    ProgramFolder f("swap_blocked");
    f.put(f.node, "current");
    f.put(f.node + ".old", "previous");
    ASSERT_EQ(::mkdir((f.node + ".bad").c_str(), 0700), 0);
    // The file inside makes the folder non-empty, so a plain delete cannot remove it. The .bad
    // name stays taken, and the move that refuses to replace answers EEXIST.
    f.put(f.node + ".bad/inside", "x");
    EXPECT_EQ(UpdateHealth::swapBack(f.node), EEXIST);
    EXPECT_EQ(readFile(f.node), "current");
    EXPECT_EQ(readFile(f.node + ".old"), "previous");
  }
  {
    SCOPED_TRACE("the second move fails: the running build is put back under its name");
    ProgramFolder f("swap_half");
    f.put(f.node, "current");
    f.put(f.node + ".old", "previous");
    // Static so the lambda can count without a capture. It is reset by hand because a static keeps
    // its value when the test is repeated in one process.
    static int calls;
    calls = 0;
    // Call 1 really moves node to .bad, call 2 (.old to node) is refused with EACCES, and call 3
    // really moves .bad back to node. Hence the count of 3 below.
    auto failSecond = [](const std::string& from, const std::string& to) {
      return ++calls == 2 ? EACCES : platform::moveWithoutReplacing(from, to);
    };
    // The caller gets the error of the move that failed, not the success of the undo that followed
    // it.
    EXPECT_EQ(UpdateHealth::swapBack(f.node, failSecond), EACCES);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(readFile(f.node), "current");
    EXPECT_EQ(readFile(f.node + ".old"), "previous");
    EXPECT_FALSE(platform::pathExists(f.node + ".bad"));
  }
}

TEST(UpdateHealth, TheRenderWorkerIsSwappedOnlyAfterTheNode) {
  {
    SCOPED_TRACE("both have a previous build");
    ProgramFolder f("install_both");
    f.put(f.node, "node new");
    f.put(f.node + ".old", "node old");
    f.put(f.render, "render new");
    f.put(f.render + ".old", "render old");
    // Only the node's path is passed in; the render worker is found beside it by name.
    EXPECT_EQ(UpdateHealth::swapInstall(f.node), 0);
    EXPECT_EQ(readFile(f.node), "node old");
    EXPECT_EQ(readFile(f.render), "render old");
    EXPECT_EQ(readFile(f.render + ".bad"), "render new");
  }
  {
    SCOPED_TRACE("only the render worker has one: nothing is swapped");
    ProgramFolder f("install_render_only");
    f.put(f.node, "node new");
    f.put(f.render, "render new");
    f.put(f.render + ".old", "render old");
    // The node decides: its ENOENT ends the whole swap before the render worker is touched, so the
    // two programs cannot end up from different builds this way.
    EXPECT_EQ(UpdateHealth::swapInstall(f.node), ENOENT);
    EXPECT_EQ(readFile(f.render), "render new");
    EXPECT_EQ(readFile(f.render + ".old"), "render old");
  }
  {
    SCOPED_TRACE("the node has one, the render worker not: the node alone");
    ProgramFolder f("install_node_only");
    f.put(f.node, "node new");
    f.put(f.node + ".old", "node old");
    f.put(f.render, "render new");
    // A render worker without a previous build does not count as a failure; the result is still 0.
    EXPECT_EQ(UpdateHealth::swapInstall(f.node), 0);
    EXPECT_EQ(readFile(f.node), "node old");
    EXPECT_EQ(readFile(f.render), "render new");
  }
  EXPECT_EQ(UpdateHealth::siblingPath("/opt/tw/tarnwick_node", "tarnwick_render"), "/opt/tw/tarnwick_render");
  // A path without a folder part gives the bare sibling name, with no slash put in front.
  EXPECT_EQ(UpdateHealth::siblingPath("tarnwick_node", "tarnwick_render"), "tarnwick_render");
}

TEST(UpdateHealth, StartupActionsWithTheirLines) {
  // The test program has no ".old" beside it, so a failing build cannot roll back here.
  struct Case {
    const char* name;
    UpdateHealthState before;
    std::string line;  // empty: no [Rollback] line at all
  };
  // The last run was 0.33.0 and the loop below starts as 0.33.1 with no probation stored, which is
  // what opens a new one.
  UpdateHealthState upgraded;
  upgraded.lastRunVersion = "0.33.0";
  // No run was left open by an earlier start, so this start adds no failure and the line says 0 of
  // 2.
  UpdateHealthState probation;
  probation.probVersion = "0.33.1";
  probation.probFrom = "0.33.0";
  probation.lastRunVersion = "0.33.1";
  // An open run means the last start ended without a clean exit or a healthy mark. It adds to the
  // one failure already stored: 1 + 1 = 2, the limit, so a rollback is due.
  UpdateHealthState failing = probation;
  failing.probRunOpen = true;
  failing.probFailedStarts = 1;
  // The bad version differs from the running 0.33.1 and the rollback is not settled yet, which
  // together read as a rollback that has just landed.
  UpdateHealthState landed;
  landed.badVersion = "0.34.0";
  landed.rollbackSettled = false;
  landed.rollbackAttempts = 1;
  const Case cases[] = {
      {"nothing new", UpdateHealthState{}, ""},
      {"an upgrade", upgraded,
       "[Rollback] 0.33.1 is new on this machine (was 0.33.0): on probation until it reaches signalling and stays up "
       "10 min; 2 bad starts put 0.33.0 back"},
      {"still on probation", probation, "[Rollback] 0.33.1 still on probation: 0 of 2 starts ended before it was healthy"},
      {"failing without a previous build", failing,
       "[Rollback] 0.33.1 did not become healthy but there is no previous build to go back to (or the rollback budget "
       "is spent); staying on it"},
      {"a rollback landed", landed,
       "[Rollback] rolled back from 0.34.0 to 0.33.1. 0.34.0 will not be installed again automatically; a newer "
       "release will be."},
  };
  // Each row overwrites the stored state of the one before. The landed row has to stay last,
  // because the checks after the loop read the state it leaves behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateHealth::save(c.before);
    tw_test::LogCapture log;
    EXPECT_EQ(UpdateHealth::onStartup(QStringLiteral("0.33.1")), 0);
    // Counting the bare prefix as well as the full line catches any additional rollback message a
    // row might log.
    EXPECT_EQ(log.count("[Rollback]"), c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      EXPECT_EQ(log.count(c.line), 1);
    }
    EXPECT_EQ(UpdateHealth::load().lastRunVersion, QStringLiteral("0.33.1"));
  }
  // The landed rollback was filed for later: no sender existed yet.
  std::vector<std::string> sent;
  // The sender holds a reference to the local vector, so it must be uninstalled before the test
  // ends.
  NodeTelemetry::install([&](const std::string& body) { sent.push_back(body); }, "0.33.1");
  NodeTelemetry::setShopcode("SHOP1");
  NodeTelemetry::flushDeferred();
  NodeTelemetry::uninstall();
  // All five rows together yield one body, so the failing row that stayed on its build filed
  // nothing. Asserted because sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"update_failed\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"probation_rollback\""), std::string::npos) << sent[0];
  const UpdateHealthState after = UpdateHealth::load();
  // Settling keeps the rollback from being reported again, while the bad version stays stored so
  // that it remains barred from automatic installs.
  EXPECT_TRUE(after.rollbackSettled);
  EXPECT_EQ(after.badVersion, QStringLiteral("0.34.0"));
}

TEST(UpdateHealth, ProbationEndsOnlyForTheVersionOnIt) {
  UpdateHealthState st;
  st.probVersion = "0.34.0";
  st.probFrom = "0.33.1";
  st.probRunOpen = true;
  st.probFailedStarts = 1;
  // The version on probation is also the one marked bad, so this shows that becoming healthy lifts
  // that mark too.
  st.badVersion = "0.34.0";
  st.rollbackSettled = false;
  UpdateHealth::save(st);
  tw_test::LogCapture log;

  // Another version: nothing written, nothing said.
  UpdateHealth::markHealthy("0.33.9");
  UpdateHealth::noteCleanExit("0.33.9");
  EXPECT_TRUE(UpdateHealth::load().probRunOpen);
  EXPECT_EQ(log.count("[Rollback]"), 0);
  // A version that is not on probation is turned away before anything is changed; 0.34.0 keeps its
  // probation.
  EXPECT_FALSE(UpdateHealth::rollBackNow("0.33.9"));
  EXPECT_EQ(UpdateHealth::load().probVersion, QStringLiteral("0.34.0"));
  EXPECT_TRUE(UpdateHealth::onProbation("0.34.0"));
  EXPECT_FALSE(UpdateHealth::onProbation(""));

  // A clean exit closes the run, so the next start will not count it as a failure. Probation
  // itself goes on, as the healthy mark below still finds it.
  UpdateHealth::noteCleanExit("0.34.0");
  EXPECT_FALSE(UpdateHealth::load().probRunOpen);

  UpdateHealth::markHealthy("0.34.0");
  EXPECT_EQ(log.count("[Rollback] 0.34.0 is healthy (reached signalling, up 10 min); probation over"), 1);
  const UpdateHealthState after = UpdateHealth::load();
  EXPECT_TRUE(after.probVersion.isEmpty());
  EXPECT_TRUE(after.probFrom.isEmpty());
  EXPECT_EQ(after.probFailedStarts, 0);
  EXPECT_TRUE(after.badVersion.isEmpty());
  EXPECT_TRUE(after.rollbackSettled);
  EXPECT_FALSE(UpdateHealth::onProbation("0.34.0"));
}

TEST(UpdateHealth, RollBackNowWithoutAPreviousBuildStaysAndEndsProbation) {
  UpdateHealthState st;
  st.probVersion = "0.33.1";
  st.probRunOpen = true;
  st.probFailedStarts = 1;
  UpdateHealth::save(st);
  tw_test::LogCapture log;
  // False is also the answer for a version not on probation, but that case logs nothing; the line
  // below tells the two apart.
  EXPECT_FALSE(UpdateHealth::rollBackNow("0.33.1"));
  EXPECT_EQ(log.count("[Rollback] 0.33.1 never reached signalling, but there is no previous build to go back to; "
                      "staying on it"),
            1);
  const UpdateHealthState after = UpdateHealth::load();
  // Probation ends although nothing was swapped, so later starts do not try the same hopeless
  // rollback again.
  EXPECT_TRUE(after.probVersion.isEmpty());
  EXPECT_FALSE(after.probRunOpen);
  EXPECT_EQ(after.probFailedStarts, 1);  // the rest stays
  EXPECT_TRUE(after.badVersion.isEmpty());
}

TEST(UpdateHealth, InstallIdIsMadeOnceAndKept) {
  // Needs a settings store in which no earlier code has created an id.
  EXPECT_TRUE(storedString("installId").empty());
  const QString id = UpdateHealth::installId();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                  .match(id)
                  .hasMatch())
      << id.toStdString();
  EXPECT_EQ(storedString("installId"), id.toStdString());
  EXPECT_EQ(UpdateHealth::installId(), id);
  // A value that is not in the usual form is returned untouched, which shows that the id is read
  // from the store on each call and not remembered by the process.
  storeString("installId", QStringLiteral("kept-as-stored"));
  EXPECT_EQ(UpdateHealth::installId(), QStringLiteral("kept-as-stored"));
}

TEST(UpdateHealth, HelperFlagsAreWholeArgumentsAfterTheProgramName) {
  const struct {
    std::vector<const char*> argv;
    bool helper, after;
  } cases[] = {
      {{"tarnwick_node", "--update-rollback"}, true, false},
      {{"tarnwick_node", "-x", "--after-rollback", "--update-rollback"}, true, true},
      {{"tarnwick_node", "--update-rollback-now", "--after-rollbacks"}, false, false},
      {{"--update-rollback"}, false, false},
  };
  // Row 3 holds longer words that merely begin with the flags, and row 4 has the flag in the
  // program name's place; neither may match.
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    // The array has no closing null pointer as a real argv has, so the functions under test must
    // stop at argc.
    const int argc = static_cast<int>(argv.size());
    EXPECT_EQ(UpdateHealth::isRollbackHelperInvocation(argc, argv.data()), c.helper) << c.argv.back();
    EXPECT_EQ(UpdateHealth::isAfterRollbackLaunch(argc, argv.data()), c.after) << c.argv.back();
  }
}

namespace {

// The real node program copied into a folder of its own, its previous build a
// script that records how it was started.
struct InstalledCopy {
  // Declared before record, whose path is built from this folder.
  ProgramFolder f{"installed"};
  std::string record;
  explicit InstalledCopy(bool withOld) : record(f.dir + "/record") {
    EXPECT_TRUE(tw_test::copyFile(TW_NODE_EXE, f.node, 0755));
    if (withOld) {
      // The script writes to a .tmp file and renames it as its last step, so once the record
      // exists it is complete. $$ is the shell's own process id, so the listing shows the
      // descriptors the script was started with, not those of ls.
      f.put(f.node + ".old", "#!/bin/sh\n"
                             "exec > '" + record + ".tmp'\n"
                             "printf 'cwd=%s\\n' \"$(pwd)\"\n"
                             "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                             "ls -l /proc/$$/fd\n"
                             "mv '" + record + ".tmp' '" + record + "'\n");
      EXPECT_EQ(::chmod((f.node + ".old").c_str(), 0755), 0);
    }
  }
};

// The descriptors above 2 in the record that do not name the script itself.
std::vector<std::string> extraDescriptors(const std::string& text, const std::string& script) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only descriptor lines of the listing hold an arrow; the cwd and arg lines and the total are
    // skipped.
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string head = line.substr(0, arrow);
    // The number is the last word before the arrow: "... 12:00 10 -> /tmp/x" gives 10.
    const int fd = std::atoi(head.substr(head.rfind(' ') + 1).c_str());
    const std::string target = line.substr(arrow + 4);
    // A shell keeps the script it runs open on a high descriptor, so that one is expected. Linux
    // adds " (deleted)" to the target when the file has since been unlinked.
    if (fd > 2 && target != script && target != script + " (deleted)") out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(UpdateHealth, AFailingBuildPutsThePreviousOneBackAndStartsIt) {
  InstalledCopy copy(true);
  UpdateHealthState st;
  st.probVersion = "0.33.1";
  st.probFrom = "0.33.0";
  // One stored failure plus this open run makes two, so the very next start has to roll back.
  st.probRunOpen = true;
  st.probFailedStarts = 1;
  st.lastRunVersion = "0.33.1";
  UpdateHealth::save(st);
  storeString("attemptFrom", "0.33.0");
  storeString("attemptTo", "0.33.1");

  const tw_test::RunResult r = tw_test::runProgram(copy.f.node, {});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The failing build exits without waiting for the one it started, so the record may appear after
  // runProgram has returned.
  ASSERT_TRUE(tw_test::waitFor([&] { return fileExists(copy.record); }, 10000)) << "the previous build was not started";
  const std::string rec = readFile(copy.record);
  EXPECT_NE(rec.find("cwd=" + copy.f.dir + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("arg=--after-rollback\n"), std::string::npos) << rec;
  // Searches again from just behind the first "arg=", so a second argument of any kind is found.
  EXPECT_EQ(rec.find("arg=", rec.find("arg=") + 1), std::string::npos) << "more than one argument: " << rec;
  // The swap renamed the script from .old to the node's name before starting it, so that is the
  // path its own descriptor shows.
  const std::vector<std::string> extra = extraDescriptors(rec, copy.f.node);
  // The message is evaluated only on failure, so extra[0] is not read from an empty list.
  EXPECT_TRUE(extra.empty()) << extra[0];
  EXPECT_TRUE(tw_test::sameBytes(copy.f.node + ".bad", TW_NODE_EXE)) << "the build set aside is not the failing one";
  EXPECT_FALSE(platform::pathExists(copy.f.node + ".old"));

  const std::string log = readFile(tw_test::logFilePath());
  EXPECT_NE(log.find("[Rollback] 0.33.1 failed to become healthy 2 times; putting the previous build back (attempt 1 of 2)"),
            std::string::npos);
  EXPECT_NE(log.find("[Rollback] previous build restored and started; this process exits now"), std::string::npos);
  const UpdateHealthState after = UpdateHealth::load();
  EXPECT_EQ(after.badVersion, QStringLiteral("0.33.1"));
  // Still open, because settling is left to the restored build's own start, and here that build is
  // just a script.
  EXPECT_FALSE(after.rollbackSettled);
  EXPECT_TRUE(storedString("attemptFrom").empty());
  EXPECT_TRUE(storedString("attemptTo").empty());
}

TEST(UpdateHealth, TheHandRunHelperOnlySwaps) {
  {
    SCOPED_TRACE("with a previous build: swapped, nothing started, no log");
    InstalledCopy copy(true);
    const std::string logBefore = readFile(tw_test::logFilePath());
    const tw_test::RunResult r = tw_test::runProgram(copy.f.node, {"--update-rollback"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(platform::isFile(copy.f.node + ".bad"));
    EXPECT_NE(readFile(copy.f.node).find("#!/bin/sh"), std::string::npos);
    // That nothing starts can only be shown by waiting the time out, so this wait is kept much
    // shorter than the one for a real start.
    EXPECT_FALSE(tw_test::waitFor([&] { return fileExists(copy.record); }, 500)) << "the helper started a build";
    // The log must match byte for byte, so even one line written by the helper fails here.
    EXPECT_EQ(readFile(tw_test::logFilePath()), logBefore);
  }
  {
    SCOPED_TRACE("without one: exit 1, nothing moved");
    InstalledCopy copy(false);
    const tw_test::RunResult r = tw_test::runProgram(copy.f.node, {"--update-rollback"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_FALSE(platform::pathExists(copy.f.node + ".bad"));
  }
}
