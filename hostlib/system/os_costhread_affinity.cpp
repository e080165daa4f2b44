// Processor affinity of threads, thread ids and waitable handles.
#include <atomic>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhreadimpl.h"

// Binds threads to processors given as a bit mask, and answers small questions about thread ids
// and handles. One mask is kept per thread object in m_affinity and one for the process in
// g_threadAffinity, which does not follow the objects' masks. Binding goes through Apply and is
// followed by a yield.
#define IMPL_CHECK(fallback) \
  OS_IMPL_CHECK_AT(OS_THREAD_SOURCE, m_posthreadimpl, 64, "m_posthreadimpl is null...", fallback)

namespace {

std::atomic<uint64_t> g_threadAffinity{0};

// The process mask, or the machine's when the process reports none; 0 on failure.
uint64_t ProcessMask() {
  uint64_t process = 0;
  uint64_t system = 0;
  if (!OsPortProcessAffinity(&process, &system)) return 0;
  return process != 0 ? process : system;
}

// Names the ideal processor, binds the thread and yields, as both setters do.
EOSSTS Apply(OsPortThreadHandle handle, uint64_t mask) {
  if (!OsPortThreadSetIdealProcessor(handle, static_cast<uint32_t>(mask - 1))) {
    OS_THREAD_LOG(64, "SetThreadIdealProcessor failed...%d", static_cast<int>(static_cast<uint32_t>(mask)));
    return OS_STS_FAIL;
  }
  if (!OsPortThreadSetAffinity(handle, mask)) {
    OS_THREAD_LOG(64, "SetThreadAffinityMask failed...%d", static_cast<int>(static_cast<uint32_t>(mask)));
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

}  // namespace

// Takes the mask as it is: unlike the two setters below, it neither replaces 0 by another mask nor
// skips a machine with one processor.
EOSSTS OsThreadApplyOwnAffinity(uint64_t mask) {
  if (Apply(OsPortThreadSelf(), mask) != OS_STS_SUCCESS) return OS_STS_FAIL;
  OsPortYield();
  return OS_STS_SUCCESS;
}

uint64_t OsThreadStoredAffinity() { return g_threadAffinity.load(std::memory_order_acquire); }

uint64_t COsThread::GetAffinity() {
  IMPL_CHECK(0);
  if (OsInfoGetCpuTotal() <= 1) return 1;
  // Filled on first use. A failed query stores 0, so the next call asks again.
  if (m_posthreadimpl->m_affinity.load() == 0) m_posthreadimpl->m_affinity.store(ProcessMask());
  return m_posthreadimpl->m_affinity.load();
}

EOSSTS COsThread::SetAffinity(uint64_t mask) {
  IMPL_CHECK(OS_STS_FAIL);
  if (OsInfoGetCpuTotal() <= 1) return OS_STS_SUCCESS;
  // 0 means the mask the object already holds, and the process mask only if it holds none: after a
  // successful SetAffinity(4), SetAffinity(0) binds to 4 again.
  const uint64_t applied = mask != 0 ? mask : GetAffinity();
  COsThreadImpl* impl = m_posthreadimpl;
  OsPortThreadHandle handle = 0;
  if (impl->Mine()) {
    handle = OsPortThreadSelf();
  } else if (impl->m_run) {
    handle = impl->m_port;
  } else {
    // No thread to bind.
    OS_THREAD_LOG(64, "SetThreadAffinityMask failed...%d", static_cast<int>(static_cast<uint32_t>(applied)));
    return OS_STS_FAIL;
  }
  if (Apply(handle, applied) != OS_STS_SUCCESS) return OS_STS_FAIL;
  if (OsThreadRun* own = impl->Mine()) {
    // A thread the object let go no longer writes into it.
    (void)OsSpinLockAcquire(&own->ownerLock);
    if (own->owner) impl->m_affinity.store(applied);
    OsSpinLockRelease(&own->ownerLock);
  } else {
    impl->m_affinity.store(applied);
  }
  OsPortYield();
  return OS_STS_SUCCESS;
}

EOSSTS OsThreadSetAffinity(uint64_t mask) {
  // Stored before anything can return, so the wish is kept even if the binding fails. A 0 is
  // stored as 0, not as the process mask used below.
  g_threadAffinity.store(mask, std::memory_order_release);
  if (OsInfoGetCpuTotal() <= 1) return OS_STS_SUCCESS;
  const uint64_t applied = mask != 0 ? mask : ProcessMask();
  if (Apply(OsPortThreadSelf(), applied) != OS_STS_SUCCESS) return OS_STS_FAIL;
  OsPortYield();
  return OS_STS_SUCCESS;
}

void OsThreadStoreAffinity(uint64_t mask) { g_threadAffinity.store(mask, std::memory_order_release); }

uint64_t OsThreadGetId() { return OsPortThreadId(); }

bool OsThreadIsAlive(uint64_t threadId) { return threadId != 0 && OsPortThreadIsAlive(threadId); }

// A wait of 0 ms only polls. A failed wait also gives false, so false does not prove that the
// handle is signalled.
bool OsHandleIsUnsignalled(int handle) { return OsPortWaitFd(handle, 0) == OS_PORT_WAIT_TIMEOUT; }
