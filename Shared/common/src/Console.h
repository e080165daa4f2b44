#pragma once
// The scanner programs' console: printf-style output to standard output with a
// copy of the start-up messages (the power-on log), raw keyboard input, and a small
// keyboard debug console with line editing, history, a command table of the
// caller's, five built-in commands and any other line run as a shell command.
#include <cstdint>

// One entry of a command table.
struct ConsoleCommand {
  const char* name;
  int (*handler)(int argc, char* argv[]);  // the result is ignored
  const char* args;                        // shown after the name in the menu
  const char* help;
};

constexpr unsigned kConsoleBootLogSize = 4000U + 2048U;
constexpr unsigned kConsoleMaxArgs = 16U;
constexpr unsigned kConsoleHistoryMax = 10U;

// Opens the system console device for writing and keeps it; failure is ignored.
void ConsoleOpen();
// Prints to the console output stream and, while the power-on log holds at most
// 4000 bytes, appends the text (at most 2047 characters) to it. Callers hold the
// framework mutex around a call to keep whole lines together; the call itself only
// takes the power-on log's own lock.
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the power-on log and, when that write did not fail, its end line.
void ConsoleWriteBootLog();
[[nodiscard]] bool ConsoleWriteChar(char c);
void ConsoleWriteString(const char* text);

// Raw single-key input on descriptor 0 (no canonical mode, echo or signal keys:
// Ctrl-C arrives as byte 3). When that is impossible the console is silenced for
// good and the calling thread is parked (it never returns).
void ConsoleStart();
// Silences the console for good and puts back the terminal settings ConsoleStart
// found (also done at program exit); later prints only feed the power-on log.
void ConsoleClose();
// Ends a raw-input session without silencing the console: puts back the terminal
// settings ConsoleStart found, so a later ConsoleStart opens a new session.
void ConsoleRestore();
[[nodiscard]] bool ConsoleReadChar(char* c);
int ConsoleGetChar();  // the byte, or -1
int ConsoleRead(char* buffer, int size);
// True when input bytes wait to be read.
bool ConsoleInputPending();

// The debug console; never returns.
void ConsoleRun(const ConsoleCommand* table, int count);
// One edited line of at most size - 1 characters: its length, 0 when empty, -1 when
// the console was aborted (Ctrl-C, a failed echo or read). A full line ends by itself
// unless more input is waiting; a longer line is read to its end, refused with one
// line and given as empty.
int ConsoleReadLine(char* buffer, int size);
// Splits line in place at blanks and tabs into at most 16 arguments; unused slots
// point to "". Returns the count.
int ConsoleSplitArgs(char* line, int* argc, char* argv[kConsoleMaxArgs]);
// Runs every entry named argv[0]; true when one ran.
bool ConsoleDispatch(const ConsoleCommand* table, int count, int argc, char* argv[]);
// Runs command through the shell, input from /dev/null, and prints its output.
void ConsoleRunShell(const char* command);
void ConsoleShowTable(const ConsoleCommand* table, int count);

// The built-in commands' handlers.
int ConsoleShowBootLog(int argc, char* argv[]);
int ConsoleShowHistory(int argc, char* argv[]);
int ConsoleShowMenu(int argc, char* argv[]);
int ConsoleQuit(int argc, char* argv[]);
