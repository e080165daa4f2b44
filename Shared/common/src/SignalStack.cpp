#include "Shared/common/src/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace {

// Room for the crash handler's formatting and the unwinder walking the stack.
constexpr size_t kSignalStackSize = 128U * 1024U;

// Owns the thread's stack; at thread end the stack is switched off before it goes.
class ThreadSignalStack {
 public:
  ThreadSignalStack() = default;
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;
  ~ThreadSignalStack() {
    if (m_base == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == m_base) {
      if (sigaltstack(&off, nullptr) != 0) return;  // still in use: leave it mapped
    }
    (void)munmap(m_base, kSignalStackSize);  // nothing to do if it fails at thread end
  }

  bool Install() {
    if (m_base != nullptr) return true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return false;
    if ((current.ss_flags & SS_DISABLE) == 0) return true;  // the thread has one already
    void* const base = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = kSignalStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      (void)munmap(base, kSignalStackSize);  // it was never in use
      return false;
    }
    m_base = base;
    return true;
  }

 private:
  void* m_base = nullptr;
};

thread_local ThreadSignalStack t_signalStack;

}  // namespace

bool SignalStackInstall() { return t_signalStack.Install(); }
