/*
 * Builds a plain-text crash report in one static buffer and saves it to a file. install comes
 * first, at start-up, and sets the folder and start tick that the writers read later. Each writer
 * tries to claim the process's single report, appends header, cause and stack through the small
 * put functions, takes the file name from leafPath and marks the report finished. Without a usable
 * folder the text is still built and returned, but no file is made. The detail functions turn
 * signals and codes into the words printed.
 */
#include "foundation/crash_report.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundation/logger.h"
#include "platform/crash_support.h"

// Everything on the crash paths works in static buffers: the heap may be
// damaged and the crashed thread may hold any lock.
namespace CrashReport {
namespace {

constexpr std::size_t kTextMax = 16384;
constexpr std::size_t kDirMax = 4000;
constexpr int kMaxFrames = 48;
// A SIGSEGV whose address lies closer than this to the stack pointer is reported as a stack
// overflow.
constexpr std::uintptr_t kStackOverflowReach = 64 * 1024;

std::string g_dir;
char g_dirC[kDirMax + 2];  // with a trailing "/"; empty: no files
// The folder with its slash takes at most 4000 characters and the file name at most 95, so both
// and the NUL fit.
char g_path[kDirMax + 100];
char g_modA[260];
char g_text[kTextMax];
// Length of the text without its NUL; it stays below kTextMax.
std::size_t g_len = 0;
std::atomic<int> g_reported{0};
std::atomic<bool> g_finished{false};        // the first report is complete
std::atomic<std::int64_t> g_writerThread{0};  // the thread writing it
std::int64_t g_startTick = 0;
// The 16 entries beyond the printed limit leave room for the handler's own frames, which putStack
// skips.
void* g_frames[kMaxFrames + 16];

// Text that does not fit is cut off without a sign; one byte is kept back for the NUL.
void putStr(const char* s) {
  while (*s && g_len + 1 < kTextMax) g_text[g_len++] = *s++;
  g_text[g_len] = '\0';
}

// Digits are produced lowest first, padded with zeros and then reversed: 7 with minDigits 2 is
// held as "70" and printed as "07". A 64-bit value has at most 20 digits, which is where both
// loops stop.
void putDec(std::uint64_t v, int minDigits = 1) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 20);
  while (n < minDigits && n < 20) buf[n++] = '0';
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  out[n] = '\0';
  putStr(out);
}

void putHex(std::uint64_t v) {
  static const char kHex[] = "0123456789ABCDEF";
  char buf[20];
  int n = 0;
  // The body runs once even for zero, which prints as 0x0; 64 bits give at most 16 digits.
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v && n < 16);
  char out[24] = {'0', 'x'};
  for (int i = 0; i < n; ++i) out[2 + i] = buf[n - 1 - i];
  out[2 + n] = '\0';
  putStr(out);
}

void putLabel(const char* label) {
  // One blank, the label in 16 columns, a colon and a blank.
  putStr(" ");
  std::size_t n = std::strlen(label);
  putStr(label);
  // "Version" has 7 characters and gets 9 blanks; "Crashed At (UTC)" fills the 16 columns exactly.
  for (std::size_t i = n; i < 16; ++i) putStr(" ");
  putStr(": ");
}

void putBar() {
  for (int i = 0; i < 58; ++i) putStr("=");
  putStr("\n");
}

void putHeader(const char* kind, const platform::CivilTime& t, std::int64_t uptime) {
  putStr("\n");
  putBar();
  putStr(" CRASH REPORT (tarnwick node)\n");
  putLabel("Format");
  putStr("1\n");
  putLabel("Version");
  putStr(TW_VERSION "\n");
  putLabel("Kind");
  putStr(kind);
  putStr("\n");
  putLabel("Crashed At (UTC)");
  putDec(static_cast<std::uint64_t>(t.year), 4);
  putStr("-");
  putDec(static_cast<std::uint64_t>(t.month), 2);
  putStr("-");
  putDec(static_cast<std::uint64_t>(t.day), 2);
  putStr(" ");
  putDec(static_cast<std::uint64_t>(t.hour), 2);
  putStr(":");
  putDec(static_cast<std::uint64_t>(t.minute), 2);
  putStr(":");
  putDec(static_cast<std::uint64_t>(t.second), 2);
  putStr("\n");
  putLabel("Uptime");
  // A negative value would become a huge number in the unsigned cast, so it is printed as 0.
  putDec(static_cast<std::uint64_t>(uptime < 0 ? 0 : uptime));
  putStr(" s\n");
}

// True when this caller writes the report. A later caller on another thread
// waits (bounded) for the first report to be complete, so that its own
// re-raised signal does not end the process halfway through the writing.
bool claimReport() {
  // The exchange is atomic, so just one caller sees 0 even when two threads crash at once.
  if (g_reported.exchange(1) == 0) {
    g_writerThread.store(platform::currentThreadId());
    return true;
  }
  // A second fault on the writing thread must not wait here, as it would be waiting for itself.
  // Other threads poll up to 300 times with a 10 ms sleep, about 3 seconds in all.
  if (g_writerThread.load() != platform::currentThreadId()) {
    for (int i = 0; i < 300 && !g_finished.load(); ++i) platform::sleepMs(10);
  }
  return false;
}

std::int64_t uptimeSeconds() {
  // Zero means install has not set the start tick, so there is nothing to measure from.
  if (g_startTick == 0) return 0;
  return (platform::crashClockMs() - g_startTick) / 1000;
}

// The full path of this crash's report in g_path; false when no folder.
bool leafPath(const platform::CivilTime& t, const char* suffix) {
  if (!g_dirC[0]) return false;
  // The name borrows the room behind the report text, because the put functions write only to
  // g_text. The length and the byte at the old end are put back below, so the report reads as if
  // nothing had been added.
  std::size_t saved = g_len;
  char savedChar = g_text[saved];
  // Build the leaf at the end of the text buffer's free room, then move it.
  putStr("tarnwick_crash_");
  putDec(static_cast<std::uint64_t>(t.year), 4);
  putDec(static_cast<std::uint64_t>(t.month), 2);
  putDec(static_cast<std::uint64_t>(t.day), 2);
  putStr("_");
  putDec(static_cast<std::uint64_t>(t.hour), 2);
  putDec(static_cast<std::uint64_t>(t.minute), 2);
  putDec(static_cast<std::uint64_t>(t.second), 2);
  putStr("_");
  putDec(static_cast<std::uint64_t>(platform::currentProcessId()));
  putStr(suffix);
  std::size_t leafLen = g_len - saved;
  // This limit, together with kDirMax, keeps the copy into g_path within its size.
  if (leafLen > 95) leafLen = 95;
  std::size_t dirLen = std::strlen(g_dirC);
  std::memcpy(g_path, g_dirC, dirLen);
  std::memcpy(g_path + dirLen, g_text + saved, leafLen);
  g_path[dirLen + leafLen] = '\0';
  g_len = saved;
  g_text[saved] = savedChar;
  g_text[g_len] = '\0';
  return leafLen > 0;
}

void writeText(int fd, std::size_t from) {
  // A negative descriptor stands for "no file", so callers need not check whether the file could
  // be created.
  if (fd < 0 || from >= g_len) return;
  platform::writeAllFd(fd, g_text + from, g_len - from);
}

void putStack(std::uintptr_t faultPc) {
  int n = platform::captureStack(g_frames, kMaxFrames + 16);
  int first = 0;
  if (faultPc) {
    // Begin at the faulting instruction: the handler's own frames and the
    // signal trampoline say nothing about the crash.
    for (int i = 0; i < n; ++i) {
      // If no captured frame matches, first stays 0 and the list starts at the top of the capture.
      if (reinterpret_cast<std::uintptr_t>(g_frames[i]) == faultPc) {
        first = i;
        break;
      }
    }
  }
  int count = n - first;
  // With 64 frames captured and the fault at index 5, 59 remain and 48 are printed.
  if (count > kMaxFrames) count = kMaxFrames;
  if (count < 0) count = 0;
  putStr("\n Call Stack Backtrace (");
  putDec(static_cast<std::uint64_t>(count));
  putStr(" Frames):\n");
  for (int i = 0; i < count; ++i) {
    void* addr = g_frames[first + i];
    putStr("   [");
    putDec(static_cast<std::uint64_t>(i), 2);
    putStr("] ");
    putHex(reinterpret_cast<std::uintptr_t>(addr));
    std::uintptr_t base = 0;
    if (platform::moduleOf(addr, &base, g_modA, sizeof(g_modA))) {
      putStr(" in ");
      putStr(g_modA);
      putStr(" (+");
      // The offset stays comparable between runs even when the module is loaded at another base:
      // address 0x5010 with base 0x5000 gives 0x10.
      putHex(reinterpret_cast<std::uintptr_t>(addr) - base);
      putStr(")");
    }
    putStr("\n");
  }
}

}  // namespace

namespace detail {

// Builds the name in the same form as leafPath, but with std::string, so it uses the heap. Month 3
// becomes "03", and the result is cut to the same 95 characters.
std::string leafName(int year, int month, int day, int hour, int minute, int second, int pid, const char* suffix) {
  auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  std::string y = std::to_string(year);
  while (y.size() < 4) y = "0" + y;
  std::string leaf = "tarnwick_crash_" + y + two(month) + two(day) + "_" + two(hour) + two(minute) + two(second) + "_" +
                     std::to_string(pid) + suffix;
  return leaf.substr(0, 95);
}

unsigned int codeForSignal(int sig, int siCode) {
  switch (sig) {
    case SIGSEGV: return 0xC0000005u;
    case SIGBUS: return 0xC0000006u;
    case SIGILL:
      // The two privilege causes get the code of a privileged instruction; other causes count as
      // an illegal one.
      return (siCode == ILL_PRVOPC || siCode == ILL_PRVREG) ? 0xC0000096u : 0xC000001Du;
    case SIGFPE:
      switch (siCode) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTINV: return 0xC0000090u;
        case FPE_FLTUND: return 0xC0000093u;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTSUB: return 0xC000008Cu;
        // An unlisted cause is reported as an invalid floating-point operation.
        default: return 0xC0000090u;
      }
    case SIGABRT: return 0x40000015u;  // a fatal application exit (abort)
    default: return 0;
  }
}

// The kernel gives real faults a positive si_code; SI_USER is 0, and SI_TKILL and SI_QUEUE are
// negative.
bool sentByProcess(int siCode) { return siCode <= 0; }

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "a signal";
  }
}

const char* codeName(unsigned int code) {
  switch (code) {
    case 0x80000002u: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003u: return "EXCEPTION_BREAKPOINT";
    case 0x80000004u: return "EXCEPTION_SINGLE_STEP";
    case 0xC0000005u: return "EXCEPTION_ACCESS_VIOLATION (Segmentation Fault / Invalid Memory Access)";
    case 0xC0000006u: return "EXCEPTION_IN_PAGE_ERROR (Page fault / Invalid page access)";
    case 0xC000001Du: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000025u: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000026u: return "EXCEPTION_INVALID_DISPOSITION";
    case 0xC000008Cu: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008Eu: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xC0000090u: return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC0000091u: return "EXCEPTION_FLT_OVERFLOW";
    case 0xC0000092u: return "EXCEPTION_FLT_STACK_CHECK";
    case 0xC0000094u: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095u: return "EXCEPTION_INT_OVERFLOW";
    case 0xC0000096u: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC00000FDu: return "EXCEPTION_STACK_OVERFLOW (Stack overflow)";
    case 0xC0000374u:
      return "STATUS_HEAP_CORRUPTION (heap metadata damaged; the WRITE that damaged it happened earlier, elsewhere)";
    case 0xC0000409u: return "STATUS_STACK_BUFFER_OVERRUN (/GS cookie or __fastfail)";
    default: return "UNKNOWN_EXCEPTION_CODE";
  }
}

}  // namespace detail

void install(const std::string& logFolder) {
  if (logFolder.empty()) return;
  g_dir = logFolder + "/crashes";
  // The added slash is counted here. A longer path leaves g_dirC empty, which makes leafPath
  // return false.
  if (g_dir.size() + 1 <= kDirMax) {
    platform::makeDir(g_dir.c_str());
    std::memcpy(g_dirC, g_dir.c_str(), g_dir.size());
    g_dirC[g_dir.size()] = '/';
    g_dirC[g_dir.size() + 1] = '\0';
  } else {
    g_dirC[0] = '\0';
  }
  g_startTick = platform::crashClockMs();
  // Zero is kept for "not installed", so a clock reading of 0 is moved to 1.
  if (g_startTick == 0) g_startTick = 1;
  platform::prepareCrashSupport();
  // No minidump on this platform: text reports only.
}

std::string crashDir() { return g_dir; }

const char* writeFromException(const FaultContext* fault) {
  if (!claimReport()) return g_text;
  g_len = 0;
  g_text[0] = '\0';
  platform::CivilTime t = platform::utcNow();
  putHeader("unhandled fatal signal", t, uptimeSeconds());
  putLabel("Thread ID");
  putDec(static_cast<std::uint64_t>(platform::currentThreadId()));
  putStr("\n");

  // Stays 0 without a fault context, and putStack then prints from its first captured frame.
  std::uintptr_t pc = 0;
  if (fault && fault->signal != 0) {
    int siCode = fault->info ? fault->info->si_code : 0;
    // A signal sent by a process (kill, tgkill, sigqueue) carries the
    // sender's pid where a fault carries its address: there is no address.
    const bool sent = fault->info && detail::sentByProcess(siCode);
    // Without siginfo the cause is taken as 0, which picks the default code of the signal.
    unsigned int code = detail::codeForSignal(fault->signal, siCode);
    pc = platform::faultInstruction(fault->ucontext);
    if (fault->signal == SIGSEGV && fault->info && !sent) {
      // A fault right at the stack pointer is the stack running into its guard page.
      std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(fault->info->si_addr);
      std::uintptr_t sp = platform::faultStackPointer(fault->ucontext);
      // The distance is taken in either direction, since the address may lie on either side of the
      // stack pointer. An address 0x100 below it gives a gap of 0x100, well inside the reach. A
      // stack pointer of 0 is not used.
      std::uintptr_t gap = addr > sp ? addr - sp : sp - addr;
      // The changed code also keeps the memory access details below from being printed.
      if (sp && gap < kStackOverflowReach) code = 0xC00000FDu;
    }
    putLabel("Exception Code");
    putHex(code);
    putStr(" (");
    putStr(detail::codeName(code));
    putStr(")\n");
    putLabel("Exception Addr");
    putHex(pc);
    putStr("\n");
    if (sent) {
      putLabel("Reason");
      putStr(detail::signalName(fault->signal));
      const int sender = static_cast<int>(fault->info->si_pid);
      const bool self = sender == platform::currentProcessId();
      // abort() raises its signal from within the process, so its report names the process's own
      // pid.
      putStr(self ? " raised by this process (pid " : " sent by process ");
      putDec(static_cast<std::uint64_t>(sender < 0 ? 0 : sender));
      putStr(self ? ")\n" : "\n");
    } else if ((code == 0xC0000005u || code == 0xC0000006u) && fault->info) {
      std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(fault->info->si_addr);
      int kind = platform::faultAccessKind(fault->ucontext);
      putLabel("Fault Detail");
      putStr("Attempted to ");
      putStr(kind == 1 ? "WRITE" : kind == 8 ? "EXECUTE (DEP Violation)" : "READ");
      putStr(" memory address ");
      putHex(addr);
      // Reaching a member through a null pointer gives a small address such as 0x18, not exactly
      // 0.
      putStr(addr <= 0xFFFF ? " (NULL Pointer / Low Memory Access Dereference)"
                            : " (Dangling Pointer / Invalid Heap Access Dereference)");
      putStr("\n");
    }
    std::uintptr_t base = 0;
    if (pc && platform::moduleOf(reinterpret_cast<const void*>(pc), &base, g_modA, sizeof(g_modA))) {
      putLabel("Faulting Module");
      putStr(g_modA);
      putStr(" (Base: ");
      putHex(base);
      putStr(", Offset: +");
      putHex(pc - base);
      putStr(")\n");
    }
  }

  int fd = -1;
  // The name is built before anything is written, while g_text still ends at the header.
  if (leafPath(t, ".txt")) fd = platform::createReportFile(g_path);
  // The header is on disk before the stack walk, which may fault itself.
  writeText(fd, 0);
  std::size_t written = g_len;
  putStack(pc);
  putBar();
  // Only what was added since the first write goes out; starting at 0 would put the header into
  // the file twice.
  writeText(fd, written);
  platform::closeFd(fd);
  // Set after the file is closed, as it releases threads waiting in claimReport.
  g_finished.store(true);
  return g_text;
}

const char* writeFromTerminate(const std::string& type, const std::string& what) {
  if (!claimReport()) return g_text;
  // Exception texts may name documents, paths or tokens.
  std::string safeType = Logger::redactForRemote(type);
  std::string safeWhat = Logger::redactForRemote(what);
  g_len = 0;
  g_text[0] = '\0';
  platform::CivilTime t = platform::utcNow();
  putHeader("std::terminate", t, uptimeSeconds());
  // The original strings decide which lines appear; only their redacted forms are printed.
  if (!type.empty()) {
    putLabel("Exception Type");
    putStr(safeType.c_str());
    putStr("\n");
  }
  if (!what.empty()) {
    putLabel("Exception What");
    putStr(safeWhat.c_str());
    putStr("\n");
  }
  if (type.empty() && what.empty()) {
    putLabel("Reason");
    putStr("No active exception (direct std::terminate call)\n");
  }
  // There is no faulting instruction to look for, so no frames are skipped.
  putStack(0);
  putBar();
  if (leafPath(t, ".txt")) {
    int fd = platform::createReportFile(g_path);
    // The text is complete by now, so a single write from the start covers it.
    writeText(fd, 0);
    platform::closeFd(fd);
  }
  g_finished.store(true);
  return g_text;
}

}  // namespace CrashReport
