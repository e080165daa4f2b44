// Process queries (id, integrity, start time, finding a program or a service) and
// the power operation.
#include <atomic>
#include <cctype>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/power.h"
#include "hostlib/port/process.h"
#include "hostlib/port/service.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhreadimpl.h"
#include "hostlib/system/os_costime.h"

namespace {

// Looks up processes and services, reports facts about a process, and suspends the machine with a
// timer set to wake it. OsProcessFind clears the caller's id array and hands over to FindService
// or FindProcess, which fill it. The integrity class is worked out once and kept in g_integrity.
// OsPowerSuspend needs its steps in order: privilege, timer, due time, power state, and closing
// the timer last.
constexpr uint32_t kProcessListBytes = 512 * 1024;
constexpr size_t kNameSize = 128;

std::atomic<int32_t> g_integrity{0};

void Lower(char* text) {
  for (; *text; ++text) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

// Service mode: 0 when the service runs (its id into ids[0] when there is room).
EOSSTS FindService(const char* name, uint64_t* ids, uint32_t count) {
  OsPortServiceStatus status{};
  switch (OsPortServiceQuery(name, &status)) {
    case OS_PORT_SERVICE_OK: break;
    case OS_PORT_SERVICE_NOMANAGER: OS_THREAD_LOG(64, "OpenSCManager failed..."); return OS_STS_FAIL;
    case OS_PORT_SERVICE_NOSERVICE: OS_THREAD_TRACE(4, "OpenService failed..."); return OS_STS_FAIL;
    default: OS_THREAD_TRACE(4, "QueryServiceStatusEx failed..."); return OS_STS_FAIL;
  }
  // A running service has a process; id 0 is none and is never handed out as one.
  if (!status.blRunning || status.u64ProcessId == 0) return OS_STS_FAIL;
  // Without room for the id the call still succeeds, so a caller can ask just whether the service
  // runs.
  if (ids && count >= 1) ids[0] = status.u64ProcessId;
  return OS_STS_SUCCESS;
}

// Process mode over the machine's process list.
EOSSTS FindProcess(const char* name, uint64_t* ids, uint32_t count) {
  char wanted[OS_FILE_PATH_SIZE];
  SStrCpy(wanted, sizeof wanted, name);
  char* file = nullptr;
  OsFilePathSplit(wanted, nullptr, &file);
  char base[kNameSize];
  // Only the file name counts: any folder in the wanted name is dropped before the comparison.
  SStrCpy(base, sizeof base, file ? file : wanted);
  Lower(base);
  auto* entries = static_cast<OsPortProcessEntry*>(
      OsMemAlloc(kProcessListBytes, OS_THREAD_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (!entries) {
    OS_THREAD_LOG(64, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  size_t listed = 0;
  if (!OsPortProcessList(entries, kProcessListBytes / sizeof *entries, &listed)) {
    OS_THREAD_LOG(64, "OsMemAlloc failed...");
    OsMemFree(entries, OS_THREAD_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    return OS_STS_FAIL;
  }
  uint32_t stored = 0;
  bool found = false;
  for (size_t i = 0; i < listed && !found; ++i) {
    char image[kNameSize];
    SStrCpy(image, sizeof image, entries[i].szImage);
    Lower(image);
    // Whole names are compared, without regard to case, and the image must contain ".exe". So
    // "Tool.EXE" finds "tool.exe", but "tool" finds nothing.
    if (!strstr(image, ".exe") || strcmp(image, base) != 0) continue;
    if (ids && stored < count) ids[stored++] = entries[i].u64Id;
    // With count 0 the first match ends the loop. With room for 3 ids and two matches, the list is
    // read to its end and stored, now 2, makes the result a success.
    found = stored >= count;  // enough ids (at once when none are wanted)
  }
  OsMemFree(entries, OS_THREAD_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
  return found || stored > 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// The absolute wake-up time: now (UTC) plus seconds, in 100-ns units since 1601.
uint64_t DueFileTime(int32_t seconds) {
  const uint64_t now = static_cast<uint64_t>(OsPortRealtimeNs() / 100) + static_cast<uint64_t>(kOsFileTimeUnixEpoch100ns);
  // Widened before multiplying, as 300 seconds are already 3,000,000,000 units, too many for 32
  // bits. Negative seconds wrap in the unsigned sum and give a time before now.
  return now + static_cast<uint64_t>(static_cast<int64_t>(seconds) * 10000000);
}

}  // namespace

const char* OsProcessIntegrityName(int32_t integrity) {
  static const char* const kNames[] = {"undefined", "protected-low",  "low",  "protected-medium",
                                       "medium",    "protected-high", "high", "last"};
  // A value out of range, negative ones included, gets the entry at OS_INTEGRITY_LAST, so the
  // table must keep the order of those constants.
  return integrity >= 0 && integrity < OS_INTEGRITY_LAST ? kNames[integrity] : kNames[OS_INTEGRITY_LAST];
}

uint64_t OsProcessGetId() { return OsPortProcessId(); }

int32_t OsProcessGetIntegrity() {
  // 0 means not yet worked out. Threads that get here together may each do the work, which needs
  // no lock; a later change of privilege is not noticed once a class is stored.
  const int32_t cached = g_integrity.load();
  if (cached != 0) return cached;
  // No protected mode exists here, so the class is never a protected one.
  const int32_t integrity = OsPortProcessIsPrivileged() ? OS_INTEGRITY_HIGH : OS_INTEGRITY_MEDIUM;
  g_integrity.store(integrity);
  return integrity;
}

int64_t OsProcessGetStartTime(uint64_t processId) {
  int64_t seconds = 0;
  // Id 0 asks about the calling process. A result of 0 stands for a failed query as well as for a
  // negative time.
  if (!OsPortProcessStartTime(processId != 0 ? processId : OsPortProcessId(), &seconds)) return 0;
  return seconds < 0 ? 0 : seconds;
}

EOSSTS OsProcessFind(const char* name, bool service, uint64_t* ids, uint32_t count) {
  if (!name) {
    OS_THREAD_LOG(64, "a_szName is null...");
    return OS_STS_FAIL;
  }
  // Slots that no match fills stay 0, which tells the caller where the ids end.
  if (ids && count != 0) memset(ids, 0, static_cast<size_t>(count) * sizeof *ids);
  return service ? FindService(name, ids, count) : FindProcess(name, ids, count);
}

EOSSTS OsPowerSuspend(bool hibernate, int32_t seconds, bool hybrid) {
  const OsPortPowerOps* ops = OsPortPower();
  uint32_t code = ops->enableShutdownPrivilege();
  if (code != 0) {
    OS_THREAD_LOG(1, "AdjustTokenPrivileges failed...%d", static_cast<int>(code));
    return OS_STS_FAIL;
  }
  void* timer = nullptr;
  if ((code = ops->createWakeTimer(&timer)) != 0) {
    OS_THREAD_LOG(1, "CreateWaitableTimer failed...%d", static_cast<int>(code));
    return OS_STS_FAIL;
  }
  EOSSTS status = OS_STS_SUCCESS;
  // The wake-up time is set before the machine is suspended; if that fails, no suspend is tried.
  if ((code = ops->setWakeTimer(timer, DueFileTime(seconds))) != 0) {
    OS_THREAD_LOG(1, "SetWaitableTimer failed...%d", static_cast<int>(code));
    status = OS_STS_FAIL;
  } else if (hybrid) {
    ops->hybridShutdown();
    OsSleep(2000, __FILE__, __LINE__);
  } else if ((code = ops->setPowerState(hibernate)) != 0) {
    OS_THREAD_LOG(1, "SetSystemPowerState failed...%d", static_cast<int>(code));
    status = OS_STS_FAIL;
  } else {
    OsSleep(2000, __FILE__, __LINE__);
  }
  // Reached on success and failure alike once the timer exists. After a suspend request the timer
  // stays open through the two-second sleep.
  ops->closeWakeTimer(timer);
  return status;
}
