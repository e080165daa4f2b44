/*
 * Formats texts with the library's formatter and waits for conditions by polling.
 */
#include "tests/support/test_text.h"

#include <chrono>
#include <cstdarg>
#include <thread>

#include "hostlib/base/os_format.h"

std::string Fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = OsFormatStringV(format, ap);
  va_end(ap);
  return text;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look after the final sleep; with ms at 0 it is the only one.
  return done();
}
