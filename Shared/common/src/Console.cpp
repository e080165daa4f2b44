#include "Shared/common/src/Console.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/qp/qf.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr unsigned kBootLogLimit = 4000U;  // the log stops growing once past this
constexpr unsigned kBootLogMessage = 2048U;
const char kBootLogEnd[] = "\n--------------- End of power-on sequence -----------------\n\n";
static_assert(sizeof kBootLogEnd - 1 == 61, "the end line is 61 bytes");

std::atomic<FILE*> g_out{stdout};  // none once the console is silenced
std::atomic<int> g_outFd{1};
std::atomic<int> g_inFd{0};
FILE* g_systemConsole = nullptr;  // held open, not written

// The terminal settings ConsoleStart found, put back however the console ends.
termios g_savedTerminal;
std::atomic<bool> g_terminalChanged{false};
std::once_flag g_restoreAtExit;

void RestoreTerminal() {
  if (g_terminalChanged.exchange(false)) (void)tcsetattr(0, TCSANOW, &g_savedTerminal);  // nothing else to try
}

std::mutex g_bootLock;
char g_bootLog[kConsoleBootLogSize];
uint32_t g_bootLength = 0U;

void AppendToBootLog(const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(g_bootLock);
  if (g_bootLength > kBootLogLimit) return;
  int const n = vsnprintf(g_bootLog + g_bootLength, kBootLogMessage, format, args);
  if (n > 0) g_bootLength += n < static_cast<int>(kBootLogMessage) ? n : kBootLogMessage - 1U;
}

// The framework's port prints its thread banners through the console; installed
// when the program links the console, before main runs.
void PrintPortLine(char const* text) { ConsolePrintf("%s", text); }
[[maybe_unused]] bool const g_portPrinterInstalled = (QP::QF_setPortPrinter(&PrintPortLine), true);

}  // namespace

void ConsoleOpen() {
  FILE* const console = fopen(ScannerDevicePath(ScannerDevice::Console).c_str(), "we");
  if (console == nullptr) return;
  if (g_systemConsole != nullptr) fclose(g_systemConsole);
  g_systemConsole = console;
}

void ConsolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  AppendToBootLog(format, copy);
  va_end(copy);
  FILE* const out = g_out.load();
  if (out != nullptr) {
    vfprintf(out, format, args);
    fflush(out);
  }
  va_end(args);
}

void ConsoleWriteBootLog() {
  uint32_t length;
  {
    std::lock_guard<std::mutex> lock(g_bootLock);
    length = g_bootLength;  // the bytes before it no longer change
  }
  int const fd = g_outFd;
  if (write(fd, g_bootLog, length) < 0) return;
  (void)!write(fd, kBootLogEnd, sizeof kBootLogEnd - 1);
}

bool ConsoleWriteChar(char c) { return write(g_outFd, &c, 1) == 1; }

void ConsoleWriteString(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  (void)!write(g_outFd, text, length);
}

void ConsoleStart() {
  bool raw = false;
  termios attributes;
  if (g_inFd == 0 && tcgetattr(0, &attributes) == 0) {
    if (!g_terminalChanged) {
      g_savedTerminal = attributes;
      std::call_once(g_restoreAtExit, [] { (void)std::atexit(RestoreTerminal); });  // best effort at exit
    }
    // Without signal generation Ctrl-C reaches the line editor as byte 3 and closes
    // the console instead of ending the program.
    attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    attributes.c_cc[VMIN] = 3;
    attributes.c_cc[VTIME] = 1;  // tenths of a second between bytes
    raw = tcsetattr(0, TCSANOW, &attributes) == 0;
    if (raw) g_terminalChanged = true;
  }
  if (raw) return;
  g_inFd = -1;
  g_outFd = -1;
  g_out = nullptr;
  while (g_inFd == -1) pause();
}

void ConsoleClose() {
  int const in = g_inFd;
  if (in == -1) return;
  int const out = g_outFd;
  FILE* const stream = g_out.exchange(nullptr);
  g_inFd = -1;
  g_outFd = -1;
  RestoreTerminal();
  if (in != 0) {
    shutdown(in, SHUT_RDWR);
    close(in);
  }
  if (out != in && out != 1) close(out);
  if (stream != nullptr && stream != stdout) fclose(stream);
}

void ConsoleRestore() {
  if (g_inFd == -1) return;  // a closed console has nothing to put back
  RestoreTerminal();
}

bool ConsoleReadChar(char* c) { return read(g_inFd, c, 1) == 1; }

int ConsoleGetChar() {
  unsigned char c;
  return read(g_inFd, &c, 1) == 1 ? c : -1;
}

int ConsoleRead(char* buffer, int size) { return static_cast<int>(read(g_inFd, buffer, static_cast<size_t>(size))); }

bool ConsoleInputPending() {
  int count = 0;
  return ioctl(g_inFd, FIONREAD, &count) == 0 && count > 0;
}

void ConsoleRunShell(const char* command) {
  // The command reads nothing from the console: a command that waits for input would
  // otherwise take every later key.
  std::string const detached = std::string("exec </dev/null\n") + command;
  FILE* const pipe = popen(detached.c_str(), "re");
  if (pipe == nullptr) {
    ConsolePrintf("ERROR: popen(%s) = %d\n", command, errno);
    return;
  }
  char piece[160];
  while (fgets(piece, sizeof piece, pipe) != nullptr) ConsolePrintf("%s", piece);
  pclose(pipe);
}
