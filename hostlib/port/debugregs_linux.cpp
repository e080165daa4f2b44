// Debug registers over perf breakpoints. Each thread's register image is kept here;
// writing it opens a breakpoint event for each register it newly enables and closes
// the event of each register it clears.
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "hostlib/port/debugregs.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/thread.h"

namespace {

struct ThreadImage {
  OsPortDebugRegisters registers{};
  int events[4] = {-1, -1, -1, -1};
};

bool Enabled(uint64_t dr7, int n) { return (dr7 >> (2 * n)) & 1; }
bool AnyEnabled(const OsPortDebugRegisters& r) { return (r.dr7 & 0x55) != 0; }
uint64_t Field(uint64_t dr7, int shift) { return (dr7 >> shift) & 3; }
// Access kind and length of register n: what its breakpoint is made of.
uint64_t Shape(const OsPortDebugRegisters& r, int n) {
  return Field(r.dr7, 16 + 4 * n) << 2 | Field(r.dr7, 18 + 4 * n);
}

int OpenBreakpoint(uint64_t threadId, const OsPortDebugRegisters& r, int n) {
  perf_event_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_BREAKPOINT;
  attr.size = sizeof attr;
  attr.bp_addr = r.dr[n];
  switch (Field(r.dr7, 16 + 4 * n)) {
    case 0: attr.bp_type = HW_BREAKPOINT_X; break;
    case 1: attr.bp_type = HW_BREAKPOINT_W; break;
    case 3: attr.bp_type = HW_BREAKPOINT_RW; break;
    default:  // I/O breakpoints are not for user programs
      errno = EINVAL;
      return -1;
  }
  static const uint64_t kLengths[4] = {HW_BREAKPOINT_LEN_1, HW_BREAKPOINT_LEN_2, HW_BREAKPOINT_LEN_8,
                                       HW_BREAKPOINT_LEN_4};
  // An instruction breakpoint has the length of a pointer, whatever its length field says.
  attr.bp_len = attr.bp_type == HW_BREAKPOINT_X ? sizeof(long) : kLengths[Field(r.dr7, 18 + 4 * n)];
  attr.sample_period = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  // A hit stops the thread with SIGTRAP, as the processor's debug exception would; a
  // program that runs another one does not take the breakpoint along.
  attr.sigtrap = 1;
  attr.remove_on_exec = 1;
  return static_cast<int>(
      syscall(SYS_perf_event_open, &attr, static_cast<pid_t>(threadId), -1, -1, PERF_FLAG_FD_CLOEXEC));
}

void Close(int& fd) {
  if (fd < 0) return;
  (void)close(fd);  // a perf event's descriptor has nothing to flush
  fd = -1;
}

class SystemDebugRegs : public OsPortDebugRegs {
 public:
  bool Suspend(uint64_t threadId) override { return Alive(threadId); }
  bool Resume(uint64_t threadId) override { return Alive(threadId); }

  bool Read(uint64_t threadId, OsPortDebugRegisters* registers) override {
    if (!Alive(threadId)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_threads.find(threadId);
    *registers = it == m_threads.end() ? OsPortDebugRegisters{} : it->second.registers;
    return true;
  }

  bool Write(uint64_t threadId, const OsPortDebugRegisters& registers) override {
    if (!Alive(threadId)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    ThreadImage& image = m_threads[threadId];
    int opened[4] = {-1, -1, -1, -1};
    for (int n = 0; n < 4; ++n) {
      const bool unchanged = Enabled(image.registers.dr7, n) && image.events[n] >= 0 &&
                             image.registers.dr[n] == registers.dr[n] &&
                             Shape(image.registers, n) == Shape(registers, n);
      if (!Enabled(registers.dr7, n) || unchanged) continue;
      opened[n] = OpenBreakpoint(threadId, registers, n);
      if (opened[n] < 0) {
        OsSetLastError(OsLastErrorFromErrno(errno));
        for (int& fd : opened) Close(fd);
        if (!AnyEnabled(image.registers)) m_threads.erase(threadId);
        return false;
      }
    }
    for (int n = 0; n < 4; ++n) {
      if (opened[n] >= 0 || !Enabled(registers.dr7, n)) Close(image.events[n]);
      if (opened[n] >= 0) image.events[n] = opened[n];
    }
    image.registers = registers;
    // A thread without breakpoints is forgotten: its image holds no event.
    if (!AnyEnabled(registers)) m_threads.erase(threadId);
    return true;
  }

 private:
  static bool Alive(uint64_t threadId) {
    if (OsPortThreadIsAlive(threadId)) return true;
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return false;
  }

  std::mutex m_mutex;
  std::map<uint64_t, ThreadImage> m_threads;
};

SystemDebugRegs g_system;
std::atomic<OsPortDebugRegs*> g_installed{nullptr};

}  // namespace

OsPortDebugRegs* OsPortDebugRegsGet() {
  OsPortDebugRegs* installed = g_installed.load();
  return installed ? installed : &g_system;
}

void OsPortDebugRegsSet(OsPortDebugRegs* layer) { g_installed.store(layer); }
