#pragma once
// Console: text attributes and the writer of coloured text. An attribute holds the
// foreground in bits 0-3 and the background in bits 4-7; in each nibble 1 is blue, 2
// green, 4 red and 8 intensity. The system's operations drive the terminal on standard
// error; tests install recording operations (console_fake.cpp).
#include <cstddef>
#include <cstdint>

struct OsPortConsoleOps {
  // The attribute in force; the first answer of a process is the one to restore.
  uint16_t (*getAttribute)();
  void (*setAttribute)(uint16_t attribute);
  // Text to standard error.
  void (*write)(const char* text);
  // Text to standard output, flushed.
  void (*writeOut)(const char* text);
  // Reads one line from standard input into buffer (at most limit - 1 bytes, the
  // newline kept when it fits); false at end of input or on a read error.
  bool (*readLine)(char* buffer, int limit);
};

const OsPortConsoleOps* OsPortConsole();
// null restores the system's.
void OsPortConsoleSetOps(const OsPortConsoleOps* ops);
