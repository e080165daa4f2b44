/*
 * Drives the real machine's wake alarm and sleep states through sysfs files and shuts it down by
 * running systemctl. Callers reach the operations through the table OsPortPower returns, which one
 * atomic pointer can replace. A wake timer is created, then set, then closed. Operations that
 * return a code answer 0 or the translated errno, which also becomes the last error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hostlib/port/clock.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/power.h"
#include "hostlib/port/process.h"

namespace {

constexpr const char* kWakeAlarm = "/sys/class/rtc/rtc0/wakealarm";
constexpr const char* kPowerState = "/sys/power/state";
// 100-ns units between 1601-01-01 and 1970-01-01.

uint32_t Failure() { return OsSetLastErrorFromErrno(errno); }

bool WriteText(int fd, const char* text) {
  const size_t length = strlen(text);
  // A short write counts as failure, since a partly written value means something else.
  return write(fd, text, length) == static_cast<ssize_t>(length);
}

// Suspending needs the right to write the power state.
uint32_t EnableShutdownPrivilege() { return access(kPowerState, W_OK) == 0 ? 0 : Failure(); }

// The descriptor itself travels in the pointer, so nothing is allocated; CloseWakeTimer must give
// it back.
uint32_t CreateWakeTimer(void** timer) {
  const int fd = open(kWakeAlarm, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Failure();
  *timer = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  return 0;
}

uint32_t SetWakeTimer(void* timer, uint64_t dueFileTime) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(timer));
  char text[32];
  // Whole seconds since 1970 are written: 25,000,000 units past the epoch constant give "2", the
  // fraction dropped.
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>((dueFileTime - static_cast<uint64_t>(kOsFileTimeUnixEpoch100ns)) / 10000000u));
  // An armed alarm must be cleared before it takes a new time.
  if (!WriteText(fd, "0") || lseek(fd, 0, SEEK_SET) < 0 || !WriteText(fd, text)) return Failure();
  return 0;
}

void CloseWakeTimer(void* timer) { close(static_cast<int>(reinterpret_cast<intptr_t>(timer))); }

uint32_t SetPowerState(bool hibernate) {
  const int fd = open(kPowerState, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Failure();
  const bool done = WriteText(fd, hibernate ? "disk" : "mem");
  // errno is read before close, which may overwrite it.
  const uint32_t code = done ? 0 : Failure();
  close(fd);
  return code;
}

void HybridShutdown() {
  const char* argv[] = {"systemctl", "poweroff", nullptr};
  const OsPortSpawnRequest request{"systemctl", const_cast<char* const*>(argv), environ, nullptr, {-1, -1, -1}};
  uint64_t child = 0;
  if (!OsPortSpawn(request, &child)) return;
  (void)OsPortProcessReap(child, true, nullptr);
}

const OsPortPowerOps kSystemOps = {EnableShutdownPrivilege, CreateWakeTimer, SetWakeTimer,
                                   CloseWakeTimer,          SetPowerState,   HybridShutdown};

std::atomic<const OsPortPowerOps*> g_ops{nullptr};

}  // namespace

const OsPortPowerOps* OsPortPower() {
  const OsPortPowerOps* ops = g_ops.load();
  return ops ? ops : &kSystemOps;
}

// Only the pointer is kept, so the table must stay alive while installed.
void OsPortPowerSetOps(const OsPortPowerOps* ops) { g_ops.store(ops); }
