// Crashes on purpose after installing the crash handler. Modes:
//   segv TAG         writes to the address 0x10
//   abort TAG        calls abort
//   locked-exit      an exit handler waits for a lock that another thread holds
//                    for ever, and a third thread writes to 0x10
//   overflow TAG     the main thread recurses without bound
//   overflow-task TAG  a task's thread recurses without bound
//   two TAG          two threads write to 0x10 and 0x20 at the same moment
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Shared/xfc/src/xfc_crash_handler.h"
#include "Shared/xfc/src/xfc_task.h"

namespace {

std::mutex g_held;

__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteToLowAddress() {
  // Read through a volatile so the compiler cannot see (and warn about) the constant.
  volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Each call keeps a frame of its own: the array is used after the inner call.
__attribute__((noinline)) unsigned Recurse(unsigned depth) {
  if (depth == ~0U) return 0U;  // never: the stack runs out long before
  volatile unsigned char frame[256];
  frame[depth % sizeof frame] = static_cast<unsigned char>(depth);
  return Recurse(depth + 1U) + frame[(depth * 7U) % sizeof frame];
}

class RecursingTask : public CTask {
 protected:
  int Run() override { return static_cast<int>(Recurse(0U)); }
};

int OverflowInATask() {
  RecursingTask task;
  if (task.Spawn("deep", 0, 0, 256 * 1024) != 0) return 4;
  for (;;) pause();
}

__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteTo(uintptr_t target) {
  volatile uintptr_t address = target;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Both threads are released together and fault within the same instant.
int TwoCrashes() {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto crasher = [&](uintptr_t target) {
    ready.fetch_add(1);
    while (!go.load()) {
    }
    WriteTo(target);
  };
  std::thread first(crasher, 0x10);
  std::thread second(crasher, 0x20);
  while (ready.load() != 2) {
  }
  go = true;
  first.join();
  second.join();
  return 0;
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
  if (std::strcmp(argv[1], "overflow") == 0) return static_cast<int>(Recurse(0U));
  if (std::strcmp(argv[1], "overflow-task") == 0) return OverflowInATask();
  if (std::strcmp(argv[1], "two") == 0) return TwoCrashes();
  return 3;
}
