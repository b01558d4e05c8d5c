// Runs one test command with a private HOME, XDG folders, TMPDIR and working
// folder, removed afterwards (unless TW_KEEP_TEST_DIRS is set). The folders
// are made under TW_TEST_TMP_ROOT (or /tmp); the command finds its own in
// TW_TEST_ROOT. CTest starts every test through it, so it does the work
// without starting a shell or any other program: on a small machine the
// thousand-odd starts of those were minutes of the suite.
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  if (std::remove(path) != 0 && errno != ENOENT) std::fprintf(stderr, "test_isolate: cannot remove %s: %s\n", path, std::strerror(errno));
  return 0;  // remove what can be removed
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  const char* base = std::getenv("TW_TEST_TMP_ROOT");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tw-test.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "test_isolate: cannot make a folder %s: %s\n", pattern.c_str(), std::strerror(errno));
    return 125;
  }
  const std::string root = pattern;
  struct Folder {
    const char* sub;
    const char* var;
  };
  const Folder folders[] = {{"home", "HOME"},           {"config", "XDG_CONFIG_HOME"},  {"data", "XDG_DATA_HOME"},
                            {"cache", "XDG_CACHE_HOME"}, {"runtime", "XDG_RUNTIME_DIR"}, {"tmp", "TMPDIR"},
                            {"work", nullptr}};
  for (const Folder& f : folders) {
    const std::string dir = root + "/" + f.sub;
    if (mkdir(dir.c_str(), 0777) != 0) {
      std::fprintf(stderr, "test_isolate: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
      return 125;
    }
    if (f.var) setenv(f.var, dir.c_str(), 1);
  }
  chmod((root + "/runtime").c_str(), 0700);
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (!qpa || !*qpa) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TW_TEST_ROOT", root.c_str(), 1);
  if (chdir((root + "/work").c_str()) != 0) return 125;

  const pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test_isolate: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const char* keep = std::getenv("TW_KEEP_TEST_DIRS");
  if (!keep || !*keep) {
    if (chdir("/") == 0) nftw(root.c_str(), removeOne, 32, FTW_DEPTH | FTW_PHYS);
  }
  // As a shell reports it: the exit code, or 128 and the signal.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
