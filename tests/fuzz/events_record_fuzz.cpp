// Fuzz target of the readers of the service's events callback: an events record (the
// service's XML record or a JSON one) and the program it names, always terminated inside
// its buffer; that program looked up as a button's program in a buttons text, which the
// input's part after its first NUL byte gives (the record itself when there is none).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosmonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // The JSON reader takes its memory from the library's manager.
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string record = input.substr(0, split);
  const std::string buttons = split == std::string::npos ? record : input.substr(split + 1);
  char program[512];
  memset(program, 'x', sizeof program);
  COsMonitor::EventsProgram(record.c_str(), program, sizeof program);
  if (memchr(program, '\0', sizeof program) == nullptr) abort();
  // A small buffer keeps its bound too.
  char small[8];
  memset(small, 'x', sizeof small);
  COsMonitor::EventsProgram(record.c_str(), small, sizeof small);
  if (memchr(small, '\0', sizeof small) == nullptr) abort();
  const bool named = COsMonitor::ButtonsNameProgram(buttons.c_str(), program);
  if (named && (program[0] == '\0' || buttons.find("<program>") == std::string::npos)) abort();
  return 0;
}
