#pragma once
// The crash handler of the scanner programs: a fatal signal appends a post-mortem
// record (one line, the stack backtrace, "-- end of trace --" and an empty line) to
// the post-mortem file and ends the process with the signal number as its status.
#include <signal.h>

#include <cstddef>

// Remembers tag ("MOV", "DASH", "Wren") and the post-mortem path, loads the unwinder,
// gives the calling (main) thread an alternate signal stack and installs the handler
// for SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP to run on that stack.
void InstallCrashHandler(const char* tag);

// The handler; it is async-signal-safe and never returns. The first crash wins: a
// thread crashing while another one's record is written waits for the process end.
void CrashSignalHandler(int signalNumber, siginfo_t* info, void* context);

// "<tag>: <signal name or number> @ <address> Code=<code>\n" in out, cut to
// size - 1 characters and terminated; the address as "0x..." or "(nil)". Returns the
// length. Async-signal-safe.
size_t CrashFormatLine(char* out, size_t size, const char* tag, int signalNumber, const void* address, unsigned code);
