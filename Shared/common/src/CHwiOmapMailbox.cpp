/*
 * Receives 32-bit words from a mailbox device on its own thread and hands each to a registered
 * callback; words can also be written. Call Init first, since it opens the device, then install
 * the callbacks, then StartRxThread, because a word that arrives without a matching callback is
 * dropped. The callback table is shared between installers and the receive thread under
 * m_tableLock.
 */
#include "Shared/common/src/CHwiOmapMailbox.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <string>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/DeviceFiles.h"
#include "Shared/common/src/ThreadBanner.h"
#include "platform/qp/qpcpp.h"
#include "platform/settings/scanner_settings.h"

namespace {

DebugLogModule g_log("../Shared/common/src/CHwiOmapMailbox", 0U, true);
constexpr char kUnit[] = "CHwiOmapMailbox";

}  // namespace

CHwiOmapMailbox& CHwiOmapMailbox::GetInstance() {
  // Never destroyed: the detached receive thread may still run at exit.
  static CHwiOmapMailbox* const instance = new CHwiOmapMailbox();
  return *instance;
}

CHwiOmapMailbox::CHwiOmapMailbox()
    : m_fd(-1), m_callbacks(), m_rangeCount(0U), m_mailbox(0U), m_config(), m_writeFailed(false) {}

CHwiOmapMailbox::~CHwiOmapMailbox() { DeviceClose(m_fd); }

// Mailbox numbers start at 1. If opening or configuring fails, m_fd ends at -1, which the common
// check at the end turns into false.
bool CHwiOmapMailbox::Init(uint32_t mailbox, uint32_t config1, uint32_t config2) {
  if (mailbox == 0U || mailbox > kMaxMailbox) return false;
  m_mailbox = mailbox;
  m_config[0] = config1;
  m_config[1] = config2;
  m_fd = DeviceMailboxOpen(mailbox);
  if (m_fd < 0) {
    // Kept because the calls before the console print may change errno.
    const int error = errno;
    LogTrace(g_log, __LINE__, kUnit, "Init() open FAILED (mbox,errno)", mailbox, static_cast<uint32_t>(error));
    const std::string path = ScannerDevicePath(ScannerDevice::Mailbox, mailbox);
    {
      QP::QFCritSect cs;
      ConsolePrintf("ERROR: OmapMailbox(%s) open = %d\n", path.c_str(), error);
    }
  } else if (!DeviceMailboxConfigure(m_fd, m_config[0], m_config[1])) {
    const int error = errno;
    LogTrace(g_log, __LINE__, kUnit, "Init() ioctl FAILED (mbox,errno)", mailbox, static_cast<uint32_t>(error));
    const std::string path = ScannerDevicePath(ScannerDevice::Mailbox, mailbox);
    {
      QP::QFCritSect cs;
      ConsolePrintf("ERROR: OmapMailbox(%s) ioctl()  = %d\n", path.c_str(), error);
    }
    DeviceClose(m_fd);
    m_fd = -1;
  }
  if (m_fd < 0) {
    LogTrace(g_log, __LINE__, kUnit, "Init FAILED (mbox#)", mailbox, 0U);
    return false;
  }
  return true;
}

// Fills entry 0, the callback for words that no range claims. It can be set once; a second call is
// refused and the first stays.
bool CHwiOmapMailbox::InstallRxCallback(RxCallback callback, void* context) {
  std::lock_guard<std::mutex> hold(m_tableLock);
  if (m_callbacks[0].callback != nullptr) {
    LogTrace(g_log, __LINE__, kUnit, "InstallRxCallback() already called (mbox)", m_mailbox, 0U);
    return false;
  }
  m_callbacks[0].callback = callback;
  m_callbacks[0].context = context;
  return true;
}

bool CHwiOmapMailbox::InstallRxCallback(RxCallback callback, void* context, uint32_t lowest, uint32_t highest) {
  std::lock_guard<std::mutex> hold(m_tableLock);
  if (m_rangeCount >= kRanges) {
    LogTrace(g_log, __LINE__, kUnit, "InstallRxCallback() out of room (mbox)", m_mailbox, 0U);
    return false;
  }
  // Ranges start at index 1 because entry 0 is the general callback. Both bounds are inclusive,
  // and overlaps are accepted.
  m_callbacks[m_rangeCount + 1U] = Entry{callback, context, lowest, highest};
  ++m_rangeCount;
  return true;
}

// Copies the chosen entry under the lock and calls it after the lock is released, so a callback
// may install another one without deadlock.
void CHwiOmapMailbox::Dispatch(uint32_t word) {
  Entry chosen;
  {
    std::lock_guard<std::mutex> hold(m_tableLock);
    chosen = m_callbacks[0];
    for (uint32_t i = 1U; i <= m_rangeCount; ++i) {
      // The search does not stop at a match, so the range installed last wins: with 0 to 9 and
      // then 5 to 5, word 5 goes to the second.
      if (m_callbacks[i].lowest <= word && word <= m_callbacks[i].highest) chosen = m_callbacks[i];
    }
  }
  if (chosen.callback != nullptr) {
    chosen.callback(chosen.context, word);
  } else {
    LogTrace(g_log, __LINE__, kUnit, "Dropped msgData (mbox, data)", m_mailbox, word);
  }
}

// Only the first failure is logged. m_writeFailed is not cleared here, so later failures pass
// silently, and the caller gets no result.
void CHwiOmapMailbox::Write(uint32_t word) {
  if (!DeviceMailboxWrite(m_fd, word) && !m_writeFailed) {
    m_writeFailed = true;
    LogTrace(g_log, __LINE__, kUnit, "Write() FAILED (errno)", static_cast<uint32_t>(errno), 0U);
  }
}

bool CHwiOmapMailbox::Read(uint32_t* word) {
  if (!DeviceMailboxRead(m_fd, word)) {
    LogTrace(g_log, __LINE__, kUnit, "Mailbox read error (errno)", static_cast<uint32_t>(errno), 0U);
    return false;
  }
  return true;
}

// pthread_create needs a plain function, so the object travels as the argument.
void* CHwiOmapMailbox::ThreadEntry(void* self) {
  static_cast<CHwiOmapMailbox*>(self)->RxThread();
  return nullptr;
}

void CHwiOmapMailbox::RxThread() {
  PrintThreadBanner("CHwiOmapMailbox(%u)", static_cast<unsigned>(m_mailbox));
  uint32_t word = 0U;
  while (Read(&word)) Dispatch(word);  // a failed read is traced by Read and ends the thread
}

// The thread is detached: nobody joins it, and it runs until a read fails. The object must
// therefore outlive it.
bool CHwiOmapMailbox::StartRxThread() {
  // Asks for the middle of the FIFO range; on Linux the maximum is 99, which gives 49.
  // ScannerSchedule returns the policy and priority really used.
  const ScannerSched sched = ScannerSchedule(SCHED_FIFO, sched_get_priority_max(SCHED_FIFO) / 2);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  sched_param param{};
  param.sched_priority = sched.priority;
  // Without PTHREAD_EXPLICIT_SCHED the new thread would inherit its creator's scheduling and
  // ignore the policy and priority set here.
  bool ok = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
            pthread_attr_setschedpolicy(&attr, sched.policy) == 0 && pthread_attr_setschedparam(&attr, &param) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, &CHwiOmapMailbox::ThreadEntry, this) == 0;
  (void)pthread_attr_destroy(&attr);  // cannot fail for an initialised attribute
  return ok;
}
