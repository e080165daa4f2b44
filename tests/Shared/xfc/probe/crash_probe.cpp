// Crashes on purpose after installing the crash handler. Modes:
//   segv TAG         writes to the address 0x10
//   abort TAG        calls abort
//   locked-exit      an exit handler waits for a lock that another thread holds
//                    for ever, and a third thread writes to 0x10
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Shared/xfc/src/xfc_crash_handler.h"

namespace {

std::mutex g_held;

__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteToLowAddress() {
  // Read through a volatile so the compiler cannot see (and warn about) the constant.
  volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

void WaitForHeldLock() { std::lock_guard<std::mutex> lock(g_held); }

int LockedExit() {
  InstallCrashHandler("MOV");
  std::atexit(WaitForHeldLock);
  std::mutex started;
  started.lock();
  std::thread holder([&started] {
    g_held.lock();
    started.unlock();
    for (;;) pause();
  });
  started.lock();
  std::thread crasher(WriteToLowAddress);
  crasher.join();
  holder.join();
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 2 && std::strcmp(argv[1], "locked-exit") == 0) return LockedExit();
  if (argc != 3) return 2;
  InstallCrashHandler(argv[2]);
  if (std::strcmp(argv[1], "segv") == 0) WriteToLowAddress();
  if (std::strcmp(argv[1], "abort") == 0) std::abort();
  return 3;
}
