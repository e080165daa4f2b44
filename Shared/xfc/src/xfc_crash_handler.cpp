#include "Shared/xfc/src/xfc_crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Shared/common/src/SignalStack.h"
#include "platform/libtracelog/DebugLog.h"
#include "platform/qp/qf.h"
#include "platform/settings/scanner_settings.h"

#ifndef NVQ_PANEL_PROGRAM
#define NVQ_PANEL_PROGRAM 0
#endif

namespace {

// The panel program also terminates and kills itself before it exits.
constexpr bool kKillOwnProcess = NVQ_PANEL_PROGRAM != 0;

struct FatalSignal {
  int number;
  const char* name;
};
const FatalSignal kFatalSignals[] = {
    {SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},
    {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},   {SIGTRAP, "SIGTRAP"},
};

constexpr size_t kLineSize = 80U;
constexpr int kMaxFrames = 64;
const char kEndOfTrace[] = "-- end of trace --\n\n";
static_assert(sizeof kEndOfTrace - 1 == 20, "the end marker is 20 bytes");

// Everything the handler touches is static: it allocates nothing.
char g_tag[kLineSize];
char g_path[PATH_MAX];
char g_line[kLineSize];
void* g_frames[kMaxFrames];
// The kernel id of the thread whose crash is being recorded (0: none yet). The first
// crash owns the buffers above; every later one waits for it to end the process.
std::atomic<long> g_crashingThread{0};
static_assert(std::atomic<long>::is_always_lock_free, "the handler's flag must not lock");

// A bounded writer over a character buffer; it keeps room for the terminator.
struct LineWriter {
  char* out;
  size_t size;
  size_t length;

  void Put(char c) {
    if (length + 1U < size) out[length++] = c;
  }
  void Text(const char* text) {
    while (*text != '\0') Put(*text++);
  }
  void Unsigned(uintmax_t value, unsigned base) {
    char digits[32];
    size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0U);
    while (n > 0U) Put(digits[--n]);
  }
};

void PutSignalName(LineWriter& writer, int number) {
  for (const FatalSignal& row : kFatalSignals) {
    if (row.number == number) return writer.Text(row.name);
  }
  if (number < 0) {
    writer.Put('-');
    writer.Unsigned(static_cast<uintmax_t>(-static_cast<intmax_t>(number)), 10U);
  } else {
    writer.Unsigned(static_cast<uintmax_t>(number), 10U);
  }
}

void CopyText(char* out, size_t size, const char* text) {
  size_t n = 0;
  for (; text != nullptr && text[n] != '\0' && n + 1U < size; ++n) out[n] = text[n];
  out[n] = '\0';
}

void WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0U) {
    ssize_t const n = write(fd, bytes, length);
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// Appends the record; a path that is not a regular file (a planted link, FIFO or
// device) is left alone.
void AppendRecord(size_t lineLength) {
  int const fd = open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    WriteAll(fd, g_line, lineLength);
    int const frames = backtrace(g_frames, kMaxFrames);
    if (frames > 0) backtrace_symbols_fd(g_frames, frames, fd);
    WriteAll(fd, kEndOfTrace, sizeof kEndOfTrace - 1);
  }
  close(fd);
}

}  // namespace

size_t CrashFormatLine(char* out, size_t size, const char* tag, int signalNumber, const void* address, unsigned code) {
  if (size == 0U) return 0U;
  LineWriter writer{out, size, 0U};
  writer.Text(tag);
  writer.Text(": ");
  PutSignalName(writer, signalNumber);
  writer.Text(" @ ");
  if (address == nullptr) {
    writer.Text("(nil)");
  } else {
    writer.Text("0x");
    writer.Unsigned(reinterpret_cast<uintptr_t>(address), 16U);
  }
  writer.Text(" Code=");
  writer.Unsigned(code, 10U);
  writer.Put('\n');
  out[writer.length] = '\0';
  return writer.length;
}

void InstallCrashHandler(const char* tag) {
  CopyText(g_tag, sizeof g_tag, tag);
  CopyText(g_path, sizeof g_path, ScannerTmpPath("postmortem").c_str());
  backtrace(g_frames, 1);  // loads the unwinder now rather than in a crash
  // The handler runs on the thread's alternate stack: after a stack overflow the
  // thread's own stack has no room for it. Threads the programs create get theirs
  // when they start (CTask, and the framework's actor threads through the port's
  // thread-start hook); this is the caller's.
  (void)SignalStackInstall();  // without one only an overflow goes unrecorded
  QP::QF_setThreadStartHook([] { (void)SignalStackInstall(); });
  struct sigaction action {};
  action.sa_sigaction = CrashSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const FatalSignal& row : kFatalSignals) sigaction(row.number, &action, nullptr);
}

void CrashSignalHandler(int signalNumber, siginfo_t* info, void*) {
  long const self = syscall(SYS_gettid);
  long expected = 0;
  if (!g_crashingThread.compare_exchange_strong(expected, self)) {
    // Another crash is being recorded: leave the buffers and the file to it. The
    // recording thread itself faulting again (another signal) ends at once.
    if (expected == self) _exit(signalNumber);
    for (;;) pause();
  }
  const void* const address = info != nullptr ? info->si_addr : nullptr;
  unsigned const code = info != nullptr ? static_cast<unsigned>(info->si_code) : 0U;
  size_t const length = CrashFormatLine(g_line, sizeof g_line, g_tag, signalNumber, address, code);
  AppendRecord(length);
  // Lines the logger's thread had not written yet end up on the console too.
  DebugLog::writeQueuedAtCrash();
  if (kKillOwnProcess) {
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGKILL);
  }
  _exit(signalNumber);
}
