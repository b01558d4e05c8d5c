/*
 * Formats log lines and sends them to the console, to an append-mode file that is rotated by size,
 * and to optional callbacks. The log overloads end in logStd, which composes the line, writes
 * console and file under one mutex, and calls the sinks once that mutex is released. Until init
 * has run, logStd reaches only the callbacks, because both the console flag and the file are set
 * up there. The fatal signal handler bypasses the stream and the mutex, and appends through a
 * descriptor of its own.
 */
#include "foundation/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QSysInfo>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "foundation/crash_report.h"
#include "platform/fatal_signals.h"
#include "platform/log_hook.h"
#include "platform/shell_folders.h"
#include "platform/tick_clock.h"

namespace Logger {
namespace {

// Checked after a line is written, so the file can pass this size by part of one line before it is
// rotated.
constexpr std::uint64_t kRotateBytes = 8388608;  // 8 MiB

// Guards the stream, the byte count, rotation and console writes. It is not recursive, so code
// that holds it must not call logStd or flush.
std::mutex g_logMutex;
bool g_initialized = false;
bool g_consoleWritable = false;
std::string g_logFilePath;
char g_logFilePathC[4096];  // the same path, for the crash paths (no heap)
std::ofstream g_logFileStream;
// The size init found on disk plus what logStd has written since; it decides when to rotate.
std::uint64_t g_logBytesWritten = 0;
// Above 0 while this thread is inside logStd, sinks included, so a nested call can be told apart
// and kept off the mutex.
thread_local int s_depth = 0;
thread_local bool s_inHandler = false;
// Shared by all threads: only the first one to reach the terminate handler writes a report, later
// ones go straight to abort.
std::atomic<bool> g_crashHandlerEntered{false};
// Points to a heap holder, so logStd can read it without a lock; null means no sink is set.
std::atomic<std::shared_ptr<LineSink>*> g_lineSink{nullptr};
std::atomic<int> g_lineSinkMinLevel{INFO};
std::atomic<std::shared_ptr<LineSink>*> g_testTap{nullptr};
std::atomic<int> g_testTapMinLevel{DEBUG};

// Cuts after the last separator of either kind: "src/net\a.cpp" gives "a.cpp", and a name without
// one is returned whole. file must not be null.
std::string baseName(const char* file) {
  const char* b = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/' || *p == '\\') b = p + 1;
  }
  return b;
}

// The five-character level word of a line ("LOG  " for unknown values).
const char* levelWord(int level) {
  switch (level) {
    case DEBUG: return "DEBUG";
    case INFO: return "INFO ";
    case WARN: return "WARN ";
    case ERROR: return "ERROR";
    case FATAL: return "FATAL";
    default: return "LOG  ";
  }
}

// Only one older file is kept; each rotation replaces it.
std::string previousGeneration() { return g_logFilePath + ".1"; }

void openLogFile() {
  g_logFileStream.open(g_logFilePath, std::ios::out | std::ios::app);
}

// Writes every byte or gives up on an error; used where stdio must not be.
void rawWrite(int fd, const char* p, std::size_t n) {
  // write may take fewer bytes than asked, so the loop advances by what was taken. EINTR means
  // nothing was written yet, and the same bytes are tried again.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void probeConsole() {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) {
    g_consoleWritable = false;
    return;
  }
  // A terminal or a regular file has no reader that could stall the write.
  if (S_ISCHR(st.st_mode) || S_ISREG(st.st_mode)) {
    g_consoleWritable = true;
    return;
  }
  // A pipe or socket: a stalled reader must never block logging, so both
  // output descriptors go to the null device.
  int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nul >= 0) {
    dup2(nul, STDOUT_FILENO);
    dup2(nul, STDERR_FILENO);
    // If stderr was closed, open can return descriptor 2 itself; closing it then would undo the
    // redirection.
    if (nul != STDOUT_FILENO && nul != STDERR_FILENO) ::close(nul);
  }
  g_consoleWritable = false;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  Level level = INFO;
  switch (type) {
    case QtDebugMsg: level = DEBUG; break;
    case QtWarningMsg: level = WARN; break;
    case QtCriticalMsg: level = ERROR; break;
    case QtFatalMsg: level = FATAL; break;
    default: level = INFO; break;
  }
  // The message is inserted as an argument, so percent signs in it are not taken for placeholders.
  QString text = QStringLiteral("[Qt] %1").arg(message);
  // Qt may give no file name, depending on how the code was built; logStd then leaves the location
  // out.
  log(level, text, context.file, context.file ? context.line : 0);
}

void fatalSignalHandler(int sig, siginfo_t* info, void* uctx) {
  // True when writing the report itself faulted on this thread. Only a fixed text goes out by
  // write, since a second report could fault or block again.
  if (s_inHandler) {
    static const char kMsg[] = "[Logger] fault inside the crash handler - report skipped to avoid a deadlock\r\n";
    rawWrite(STDERR_FILENO, kMsg, sizeof(kMsg) - 1);
    return;
  }
  s_inHandler = true;
  CrashReport::FaultContext fault;
  fault.signal = sig;
  fault.info = info;
  fault.ucontext = uctx;
  // The report is written before the log lines, so it does not depend on them. A null result is
  // tolerated by both uses below.
  const char* text = CrashReport::writeFromException(fault);
  emergencyLogWrite("\n [CRASH] FATAL SIGNAL -- report saved to the crashes folder");
  emergencyLogWrite(text);
  if (text && *text) rawWrite(STDERR_FILENO, text, std::strlen(text));
  s_inHandler = false;
}

void cppTerminateHandler() {
  if (!g_crashHandlerEntered.exchange(true)) {
    // Nothing may escape from here: whatever fails while reporting is swallowed, so that abort is
    // still reached.
    try {
      const std::string bar(58, '=');
      std::string banner = "\n" + bar + "\n";
      banner += " \xF0\x9F\x92\xA5 CRASH DETECTED: std::terminate() Invoked!\n";
      banner += " Timestamp       : " + getCurrentTimeString() + "\n";
      std::string type;
      std::string what;
      if (std::exception_ptr ex = std::current_exception()) {
        try {
          // Rethrowing is how the type and text of a current exception are read; both catches end
          // inside this handler.
          std::rethrow_exception(ex);
        } catch (const std::exception& e) {
          type = typeid(e).name();
          what = e.what() ? e.what() : "";
          banner += " Exception Type  : " + type + "\n";
          banner += " Exception What  : " + what + "\n";
        } catch (...) {
          type = "Unknown non-std C++ Exception";
          banner += " Exception Type  : " + type + "\n";
        }
      } else {
        banner += " Reason          : No active exception (direct std::terminate call)\n";
      }
      banner += bar + "\n";
      CrashReport::writeFromTerminate(type, what);
      logStd(FATAL, banner, "src/logger.cpp", __LINE__);
      flush();
    } catch (...) {
    }
  }
  platform::resetAbortToDefault();
  std::abort();
}

// The Linux layers log through the platform hook. It is installed as the
// logger loads, not in init, so their lines reach the sinks and test taps at
// the same times the logger's own do.
static_assert(int(platform::kLogDebug) == DEBUG && int(platform::kLogInfo) == INFO && int(platform::kLogWarn) == WARN &&
                  int(platform::kLogError) == ERROR,
              "the platform log levels are the logger's");

void platformLine(int level, const std::string& msg, const char* file, int line) {
  logStd(static_cast<Level>(level), msg, file, line);
}

// Its constructor runs during static initialization. It must stay below the globals above, which
// are initialized in order of definition and are used by logStd.
struct PlatformHook {
  PlatformHook() { platform::setLogHook(&platformLine); }
} g_platformHook;

}  // namespace


std::string getCurrentTimeString() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  // A clock before 1970 gives a negative remainder: -250 becomes 750.
  if (ms < 0) ms += 1000;
  struct tm tmv {};
  // The reentrant form is needed because logStd calls this before taking the mutex, so several
  // threads can be here at once.
  localtime_r(&t, &tmv);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
  // strftime returns the length without the terminator, so the milliseconds overwrite it: 7 ms is
  // appended as ".007".
  std::snprintf(buf + n, sizeof(buf) - n, ".%03ld", ms);
  return buf;
}

// Only the first call has an effect. The path is set before the crash handlers go in, so that they
// have a file to append to.
void init(const std::string& appName) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_initialized) return;

  probeConsole();

  std::string folder;
  std::string appData = platform::appDataDir();
  if (!appData.empty()) {
    folder = appData + "/tarnwick";
    platform::makePath(folder, 0700);
  } else {
    folder = platform::privateTempDir();
  }
  g_logFilePath = folder + "/tarnwick_app.log";
  std::snprintf(g_logFilePathC, sizeof(g_logFilePathC), "%s", g_logFilePath.c_str());

  CrashReport::install(folder);

  struct stat st {};
  if (stat(g_logFilePath.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateBytes) {
    std::remove(previousGeneration().c_str());
    std::rename(g_logFilePath.c_str(), previousGeneration().c_str());
    g_logBytesWritten = 0;
  } else {
    // The file is appended to, so counting starts at its present size: with 8000000 bytes there,
    // 388609 more trigger a rotation.
    g_logBytesWritten = stat(g_logFilePath.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  openLogFile();
  g_initialized = true;

  qInstallMessageHandler(qtMessageHandler);
  platform::installFatalSignalHandlers(fatalSignalHandler);
  std::set_terminate(cppTerminateHandler);

  // Goes straight to the stream because the mutex is held here and logStd would take it again.
  if (g_logFileStream.is_open()) {
    const std::string bar(58, '=');
    g_logFileStream << "\n" << bar << "\n"
                    << " LOGGING SESSION STARTED AT " << getCurrentTimeString() << "\n"
                    << " Application: " << appName << "\n"
                    << " Log File: " << g_logFilePath << "\n"
                    << bar << "\n";
    g_logFileStream.flush();
  }
}

void logStd(Level level, const std::string& msg, const char* file, int line) {
  // A sink or a Qt message raised while logging can come back here on the same thread. The bare
  // message then goes to the file by descriptor, without the mutex or the sinks.
  if (s_depth > 0) {
    emergencyLogWrite(msg.c_str());
    return;
  }
  ++s_depth;
  // Lowers the depth on every way out, also when a sink throws; otherwise this thread would stay
  // on the emergency path.
  struct DepthGuard {
    ~DepthGuard() { --s_depth; }
  } guard;

  std::string composed;
  composed.reserve(msg.size() + 64);
  composed += "[";
  composed += getCurrentTimeString();
  composed += "] [";
  composed += levelWord(level);
  composed += "]";
  if (file) {
    composed += " [";
    composed += baseName(file);
    composed += ":";
    composed += std::to_string(line);
    composed += "]";
  }
  composed += " ";
  composed += msg;

  {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_consoleWritable) {
      std::int64_t start = platform::monotonicMs();
      FILE* out = (level == ERROR || level == FATAL) ? stderr : stdout;
      std::fwrite(composed.data(), 1, composed.size(), out);
      std::fputc('\n', out);
      std::fflush(out);
      std::int64_t took = platform::monotonicMs() - start;
      if (took > 500) {
        char buf[160];
        std::snprintf(buf, sizeof(buf), "[Startup] a console write took %lld ms - stdout is slow (pipe with a stalled reader?)",
                      static_cast<long long>(took));
        // Written by descriptor, since the mutex is held.
        emergencyLogWrite(buf);
      }
    }
    if (g_initialized && g_logFileStream.is_open()) {
      g_logFileStream << composed << "\n";
      g_logFileStream.flush();
      g_logBytesWritten += composed.size() + 1;
      // The line that crosses the limit stays in the old file; the next one starts the new file.
      if (g_logBytesWritten > kRotateBytes) {
        g_logFileStream.close();
        std::remove(previousGeneration().c_str());
        std::rename(g_logFilePath.c_str(), previousGeneration().c_str());
        g_logFileStream.clear();
        openLogFile();
        g_logBytesWritten = 0;
      }
    }
  }

  if (g_initialized) detail::offerRemoteLine(level, composed, msg, file);

  std::shared_ptr<LineSink>* tap = g_testTap.load();
  if (tap && level >= g_testTapMinLevel.load()) {
    // The copy keeps the callable alive for the whole call. The tap gets the message as it is,
    // while the line sink below gets it after redactForRemote.
    std::shared_ptr<LineSink> t = *tap;
    if (t && *t) (*t)(level, msg);
  }

  std::shared_ptr<LineSink>* holder = g_lineSink.load();
  if (holder && level >= g_lineSinkMinLevel.load()) {
    std::shared_ptr<LineSink> sink = *holder;
    if (sink && *sink) (*sink)(level, redactForRemote(msg));
  }
}

void log(Level level, const char* msg, const char* file, int line) {
  // A null message is logged as an empty one.
  logStd(level, msg ? std::string(msg) : std::string(), file, line);
}

void log(Level level, const QString& msg, const char* file, int line) {
  logStd(level, msg.toUtf8().toStdString(), file, line);
}

void log(Level level, const std::string& msg, const char* file, int line) { logStd(level, msg, file, line); }

void flush() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_initialized && g_logFileStream.is_open()) g_logFileStream.flush();
}

void clearLogs() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (!g_initialized || !g_logFileStream.is_open()) return;
  g_logFileStream.close();
  g_logFileStream.clear();
  // Truncates in place; the rotated older file is left alone.
  g_logFileStream.open(g_logFilePath, std::ios::out | std::ios::trunc);
  g_logFileStream << "=== LOG CLEARED AT " << getCurrentTimeString() << " ===\n";
  g_logFileStream.flush();
  g_logBytesWritten = 0;
  // Reopened in append mode: emergency writes append through their own
  // descriptor, and a positioned stream would overwrite them.
  g_logFileStream.close();
  g_logFileStream.clear();
  openLogFile();
}

QString getLogFilePath() { return QString::fromStdString(g_logFilePath); }
std::string getLogFilePathStd() { return g_logFilePath; }

void logEnvironmentDetails() {
  log(INFO, QStringLiteral("Executable Path: %1").arg(QCoreApplication::applicationFilePath()), __FILE__, __LINE__);
  log(INFO, QStringLiteral("Current Working Directory: %1").arg(QDir::currentPath()), __FILE__, __LINE__);
  log(INFO, QStringLiteral("OS Version: %1").arg(QSysInfo::prettyProductName()), __FILE__, __LINE__);
  log(INFO, QStringLiteral("CPU Architecture: %1").arg(QSysInfo::currentCpuArchitecture()), __FILE__, __LINE__);
  log(INFO, QStringLiteral("Process ID (PID): %1").arg(QCoreApplication::applicationPid()), __FILE__, __LINE__);
}

// An empty sink removes the current one. The level is stored first, so a new sink is not called
// under the old minimum.
void setLineSink(LineSink sink, Level minLevel) {
  g_lineSinkMinLevel.store(minLevel);
  std::shared_ptr<LineSink>* fresh = nullptr;
  if (sink) fresh = new std::shared_ptr<LineSink>(std::make_shared<LineSink>(std::move(sink)));
  // The old holder is kept (not freed): a call in progress may still read it.
  g_lineSink.exchange(fresh);
}

void detail::setTestLineTap(LineSink tap, Level minLevel) {
  g_testTapMinLevel.store(minLevel);
  std::shared_ptr<LineSink>* fresh = nullptr;
  if (tap) fresh = new std::shared_ptr<LineSink>(std::make_shared<LineSink>(std::move(tap)));
  g_testTap.exchange(fresh);
}

void setLineSinkMinLevel(Level minLevel) { g_lineSinkMinLevel.store(minLevel); }

// Takes no lock and no heap memory, so it also works while this thread holds the mutex. It does
// nothing until init has set the path, and adds its own line end.
void emergencyLogWrite(const char* text) {
  if (g_logFilePathC[0] == '\0' || !text) return;
  // O_APPEND places each write at the current end, beside the stream's own; O_NOFOLLOW refuses a
  // symbolic link in place of the log file.
  int fd = ::open(g_logFilePathC, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  rawWrite(fd, text, std::strlen(text));
  rawWrite(fd, "\r\n", 2);
  ::close(fd);
}

}  // namespace Logger
