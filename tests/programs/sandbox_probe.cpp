// A stand-in for the render worker that the sandbox tests start through the
// node's own spawn. As a document worker it reads one instruction from its
// document, locks itself down as the worker does, and answers every request
// with what happened: value1 1 when the attempt worked, 0 when it was refused,
// value2 the errno. As a self-test worker it exits or hangs as asked.
//
// Instructions: "read PATH", "create PATH", "connect-inet PORT",
// "connect-unix PATH", "exec PATH", "fork", "environ PID" (reads
// /proc/PID/environ), "env NAME" (1 when set), "envcount", "hold" (answers
// 1), "announce" (writes one byte on the reply pipe before anything else),
// "raw" followed by bytes sent as they are in answer to the first request.
//
// What a worker running an attacker's code would take of the machine
// (value1 1 when it got it, touched; 0 refused): "map-shared MIB",
// "map-growsdown MIB", "map-private MIB" (shared, grows-down, private
// anonymous memory), "reserve MIB" (read-only address space, untouched),
// "map-exec" (anonymous executable memory), "protect-exec" (writable memory
// made executable), "threads N" (value1: how many of N threads started).
//
// A worker that stalls the node: "stall MS W H" answers every plain request
// with ok, W and H, and every band request with valid one-row bands of the
// size asked and then a good end, all written one byte every MS ms. "blank
// W H" answers plain requests the same way at once, and band requests with a
// good end and no band at all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/anonymous_pipe.h"
#include "platform/process_threads.h"
#include "platform/syscall_filter.h"
#include "render/render_protocol.h"

extern char** environ;

namespace {

bool hasArg(int argc, char** argv, const char* word) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], word) == 0) return true;
  return false;
}

std::string argValue(int argc, char** argv, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix, n) == 0) return argv[i] + n;
  return {};
}

// 1 when it worked; else 0 and *err.
int attempt(const std::string& what, const std::string& arg, int* err) {
  *err = 0;
  auto refused = [&] {
    *err = errno;
    return 0;
  };
  if (what == "read" || what == "environ") {
    const std::string path = what == "read" ? arg : "/proc/" + arg + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refused();
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) return refused();
    ::close(fd);
    return 1;
  }
  if (what == "create") {
    const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return refused();
    ::close(fd);
    return 1;
  }
  if (what == "connect-inet" || what == "connect-unix") {
    const bool inet = what == "connect-inet";
    const int s = ::socket(inet ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return refused();
    int r;
    if (inet) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<unsigned short>(std::atoi(arg.c_str())));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, arg.c_str(), sizeof a.sun_path - 1);
      r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) return refused();
    ::close(s);
    return 1;
  }
  if (what == "exec") {
    char* const argv[] = {const_cast<char*>(arg.c_str()), nullptr};
    ::execve(arg.c_str(), argv, environ);
    return refused();
  }
  if (what == "fork") {
    const pid_t pid = ::fork();
    if (pid < 0) return refused();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }
  if (what == "map-shared" || what == "map-growsdown" || what == "map-private") {
    const std::size_t bytes = std::size_t(std::atol(arg.c_str())) << 20;
    int flags = MAP_ANONYMOUS | (what == "map-shared" ? MAP_SHARED : MAP_PRIVATE);
    if (what == "map-growsdown") flags |= MAP_GROWSDOWN;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return refused();
    std::memset(p, 1, bytes);  // resident, every page of it
    ::munmap(p, bytes);
    return 1;
  }
  if (what == "reserve") {
    const std::size_t bytes = std::size_t(std::atol(arg.c_str())) << 20;
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return refused();
    ::munmap(p, bytes);
    return 1;
  }
  if (what == "map-exec" || what == "protect-exec") {
    const int prot = what == "map-exec" ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE;
    void* p = ::mmap(nullptr, 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return refused();
    if (what == "protect-exec" && ::mprotect(p, 4096, PROT_READ | PROT_EXEC) != 0) return refused();
    return 1;
  }
  if (what == "threads" || what == "threads-glibc") {
    // Stacks of their own, as the worker makes its threads; or glibc's own.
    const int n = std::atoi(arg.c_str());
    int started = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    auto sleeper = [](void*) -> void* {
      for (;;) ::sleep(1000);
    };
    for (; started < n; ++started) {
      pthread_t t;
      platform::OwnStackThread own;
      const int r = what == "threads" ? platform::startThreadOnOwnStack(sleeper, nullptr, 64 * 1024, &own)
                                      : pthread_create(&t, &attr, sleeper, nullptr);
      if (r != 0) {
        *err = r;
        break;
      }
    }
    return started;
  }
  if (what == "protect-write" || what == "populate-write") {
    // Mapped without write access, which the data limit does not count, then
    // made writable and filled.
    const std::size_t bytes = std::size_t(std::atol(arg.c_str())) << 20;
    const bool populate = what == "populate-write";
    void* p = ::mmap(nullptr, bytes, populate ? PROT_NONE : PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return refused();
    if (::mprotect(p, bytes, PROT_READ | PROT_WRITE) != 0) return refused();
    if (populate ? ::madvise(p, bytes, MADV_POPULATE_WRITE) != 0 : (std::memset(p, 1, bytes), false))
      return refused();
    ::munmap(p, bytes);
    return 1;
  }
  if (what == "env") return std::getenv(arg.c_str()) ? 1 : 0;
  if (what == "envcount") {
    int n = 0;
    for (char** e = environ; e && *e; ++e) ++n;
    return n;
  }
  return 1;  // hold
}

// "stall MS W H": a band stream of the size asked, written a byte at a time.
bool stalledAnswer(const RenderWorker::RenderRequest& r, int ms, double w, double h) {
  auto slowly = [&](const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      if (ms > 0) ::usleep(useconds_t(ms) * 1000);
      if (!platform::writeFully(5, p + i, 1)) return false;
    }
    return true;
  };
  if (r.op != RenderWorker::kOpRenderPage && r.op != RenderWorker::kOpDecodeImage) {
    RenderWorker::RenderReply reply;
    reply.ok = 1;
    reply.value1 = w;
    reply.value2 = h;
    return slowly(&reply, sizeof reply);
  }
  const std::vector<char> row(4 * std::size_t(r.width), char(0x80));
  for (int y = 0; y < r.height; ++y) {
    RenderWorker::BandHeader band;
    band.firstRow = y;
    band.rows = 1;
    band.stride = 4 * r.width;
    band.byteCount = std::uint32_t(row.size());
    if (!slowly(&band, sizeof band) || !slowly(row.data(), row.size())) return false;
  }
  RenderWorker::RenderReply end;
  end.tag = RenderWorker::kTagEnd;
  end.ok = 1;
  return slowly(&end, sizeof end);
}

int documentWorker(int argc, char** argv) {
  const std::size_t length = std::strtoull(argValue(argc, argv, "--len=").c_str(), nullptr, 10);
  std::string doc(length, '\0');
  if (length == 0 || ::pread(3, &doc[0], length, 0) != ssize_t(length)) return 3;
  const std::size_t space = doc.find(' ');
  const std::string what = doc.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : doc.substr(space + 1);
  if (what == "announce" && !platform::writeFully(5, "R", 1)) return 5;
  if (!platform::lockDown()) return 4;
  bool first = true;
  for (;;) {
    RenderWorker::RenderRequest r;
    std::size_t got = 0;
    while (got < sizeof r) {
      const ssize_t n = ::read(4, reinterpret_cast<char*>(&r) + got, sizeof r - got);
      if (n <= 0) return 0;
      got += std::size_t(n);
    }
    if (r.op == RenderWorker::kOpQuit) return 0;
    if (what == "raw" && first) {
      if (!platform::writeFully(5, arg.data(), arg.size())) return 0;
    } else if (what == "stall") {
      int ms = 0;
      double w = 0, h = 0;
      if (std::sscanf(arg.c_str(), "%d %lf %lf", &ms, &w, &h) != 3 || !stalledAnswer(r, ms, w, h)) return 0;
    } else if (what == "blank") {
      RenderWorker::RenderReply reply;
      reply.ok = 1;
      const bool bands = r.op == RenderWorker::kOpRenderPage || r.op == RenderWorker::kOpDecodeImage;
      reply.tag = bands ? RenderWorker::kTagEnd : RenderWorker::kTagReply;
      if (!bands && std::sscanf(arg.c_str(), "%lf %lf", &reply.value1, &reply.value2) != 2) return 0;
      if (!platform::writeFully(5, &reply, sizeof reply)) return 0;
    } else {
      int err = 0;
      const int result = attempt(what, arg, &err);
      RenderWorker::RenderReply reply;
      reply.ok = 1;
      reply.value1 = result;
      reply.value2 = err;
      if (!platform::writeFully(5, &reply, sizeof reply)) return 0;
    }
    first = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignoreBrokenPipes();
  if (hasArg(argc, argv, "--selftest")) {
    if (hasArg(argc, argv, "--fake-hang")) {
      for (;;) ::sleep(60);
    }
    const std::string code = argValue(argc, argv, "--fake-exit=");
    return code.empty() ? 0 : std::atoi(code.c_str());
  }
  return documentWorker(argc, argv);
}
