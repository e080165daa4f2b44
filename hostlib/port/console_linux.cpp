// On Linux the attribute the terminal starts with is 0x07 and stands for the
// terminal's own colours: each change is one SGR sequence, ESC[0m for that attribute,
// otherwise a reset and both colours, a nibble equal to the starting one written as the
// default colour. Without a terminal on standard error only the text is written.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "hostlib/port/console.h"

namespace {

constexpr uint16_t kSaved = 0x07;
std::atomic<uint16_t> g_current{kSaved};
std::atomic<const OsPortConsoleOps*> g_ops{nullptr};

// Nibble bits (1 blue, 2 green, 4 red) to the SGR colour index (1 red, 2 green, 4 blue).
int SgrColour(unsigned nibble) { return ((nibble & 4) ? 1 : 0) | ((nibble & 2) ? 2 : 0) | ((nibble & 1) ? 4 : 0); }

uint16_t GetAttribute() { return g_current.load(); }

void SetAttribute(uint16_t attribute) {
  g_current.store(attribute);
  if (!isatty(STDERR_FILENO)) return;
  if (attribute == kSaved) {
    (void)fputs("\x1b[0m", stderr);  // a closed or broken standard error has no one to tell
    return;
  }
  const unsigned fore = attribute & 0x0F;
  const unsigned back = (attribute >> 4) & 0x0F;
  const int foreCode = fore == (kSaved & 0x0F) ? 39 : ((fore & 8) ? 90 : 30) + SgrColour(fore);
  const int backCode = back == ((kSaved >> 4) & 0x0F) ? 49 : ((back & 8) ? 100 : 40) + SgrColour(back);
  (void)fprintf(stderr, "\x1b[0;%d;%dm", foreCode, backCode);  // as above
}

void Write(const char* text) { (void)fputs(text, stderr); }  // as above

void WriteOut(const char* text) {
  (void)fputs(text, stdout);  // as above
  (void)fflush(stdout);       // as above
}

bool ReadLine(char* buffer, int limit) { return fgets(buffer, limit, stdin) != nullptr; }

const OsPortConsoleOps kSystemOps = {GetAttribute, SetAttribute, Write, WriteOut, ReadLine};

}  // namespace

const OsPortConsoleOps* OsPortConsole() {
  const OsPortConsoleOps* ops = g_ops.load();
  return ops ? ops : &kSystemOps;
}

void OsPortConsoleSetOps(const OsPortConsoleOps* ops) { g_ops.store(ops); }
