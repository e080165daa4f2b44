/*
 * Wraps a POSIX message queue that one object owns and others may borrow. Create opens the queue
 * and keeps its descriptor and name in a heap record on which the other methods work. Assignment
 * copies both into a record without ownership, and only the owner's Delete unlinks and closes. A
 * borrower must therefore stop using the queue before the owner deletes it. Send and the limited
 * Receive take an absolute deadline, so a retry after a signal does not lengthen the wait.
 */
#include "Shared/xfc/src/xfc_msg_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "Shared/common/src/Console.h"
#include "Shared/xfc/src/xfc_assert.h"
#include "Shared/xfc/src/xfc_deadline.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr char kXfcUnit[] = "../Shared/xfc/src/xfc_msg_queue";
constexpr mode_t kQueueMode = 0660;

void ReportQueueError(const char* message, const char* call) {
  // Saved first because the console output may change errno, and put back for perror.
  int const error = errno;
  ConsolePrintf("%s\n", message);
  ConsolePrintf("errno:(%d)\n", error);
  errno = error;
  perror(call);
}

// A new queue gets the programs' group and its mode whatever the umask; a queue
// left with the umask's narrower mode only fails its other users.
void ShareWithGroup(mqd_t descriptor) { (void)ScannerShareWithGroup(descriptor, kQueueMode); }

mqd_t OpenQueue(const std::string& name, int maxMsgCount, int msgSize) {
  mq_attr attr{};
  attr.mq_maxmsg = maxMsgCount;
  attr.mq_msgsize = msgSize;
  // O_EXCL tells a new queue from an existing one, so that only the call that created the queue
  // changes its group and mode.
  mqd_t descriptor = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kQueueMode, &attr);
  if (descriptor != static_cast<mqd_t>(-1)) {
    ShareWithGroup(descriptor);
    return descriptor;
  }
  if (errno != EEXIST) return descriptor;
  // An existing queue keeps its own limits and attr is ignored, so its message size may differ
  // from msgSize. O_CREAT stays for a name unlinked between the two calls.
  return mq_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kQueueMode, &attr);
}

}  // namespace

CMessageQueue::CMessageQueue() : m_pRecord(nullptr) {}

CMessageQueue::~CMessageQueue() {
  if (IsCreated()) (void)Delete();
}

CMessageQueue& CMessageQueue::operator=(const CMessageQueue& rRhs) {
  // The target must be empty, which also turns away self-assignment; its record would otherwise be
  // lost.
  if (!XFC_CHECK(rRhs.IsCreated()) || !XFC_CHECK(!this->IsCreated())) return *this;
  // If the allocation fails the object stays not created, so callers have to ask IsCreated()
  // afterwards.
  m_pRecord = new (std::nothrow) Record{false, rRhs.m_pRecord->descriptor, rRhs.m_pRecord->name};
  return *this;
}

int CMessageQueue::Create(const char* name, int maxMsgCount, int msgSize) {
  if (!XFC_CHECK(!IsCreated())) {
    ConsolePrintf("CMessageQueue::Create(), queue already exists!\n");
    return 0;
  }
  if (maxMsgCount > kMaxMessages) {
    ConsolePrintf("maxMsgCount (%d) too large, using 10\n", maxMsgCount);
    maxMsgCount = kMaxMessages;
  }
  Record* const record = new (std::nothrow) Record{false, static_cast<mqd_t>(-1), {}};
  if (record == nullptr) {
    ConsolePrintf("CMessageQueue::Create(), Memory Allocation for queue failed\n");
    return -1;
  }
  std::string const given = name != nullptr ? name : "";
  // "jobs" becomes "/jobs", "/jobs" stays, and a null or empty name becomes "/".
  record->name = given.empty() || given[0] != '/' ? "/" + given : given;
  record->descriptor = OpenQueue(record->name, maxMsgCount, msgSize);
  if (record->descriptor == static_cast<mqd_t>(-1)) {
    ReportQueueError("CMessageQueue::Create(), queue creation failed", "mq_open");
    delete record;
    return -1;
  }
  record->owner = true;
  // Set only after the open succeeded, so a created object has a descriptor that was opened.
  m_pRecord = record;
  return 0;
}

int CMessageQueue::Delete() {
  if (!XFC_CHECK(IsCreated())) return -1;
  int result = 0;
  if (m_pRecord->owner) {
    // A failed unlink does not stop the close; either failure makes the result -1. Processes that
    // still have the queue open can go on using it after the unlink.
    if (mq_unlink(m_pRecord->name.c_str()) != 0) {
      ReportQueueError("CMessageQueue::Delete(), unlink failed", "mq_unlink");
      result = -1;
    }
    if (mq_close(m_pRecord->descriptor) != 0) {
      ReportQueueError("CMessageQueue::Delete(), close failed", "mq_close");
      result = -1;
    }
  }
  delete m_pRecord;
  m_pRecord = nullptr;
  return result;
}

int CMessageQueue::Send(const void* data, int size, bool urgent) {
  if (!XFC_CHECK(IsCreated())) return -1;
  timespec const deadline = XfcDeadlineAfterSeconds(kSendTimeoutSeconds);
  int rc;
  // Blocks only while the queue is full. Urgent messages overtake waiting ones of priority 0.
  while ((rc = mq_timedsend(m_pRecord->descriptor, static_cast<const char*>(data), static_cast<size_t>(size),
                            urgent ? 1U : 0U, &deadline)) != 0 &&
         errno == EINTR) {
  }
  if (rc == 0) return 0;
  ReportQueueError("CMessageQueue::Send(), send failed", "mq_send");
  return -1;
}

int CMessageQueue::Receive(void* buffer, int size, int timeoutMs) {
  if (!XFC_CHECK(IsCreated())) return -1;
  char* const bytes = static_cast<char*>(buffer);
  size_t const length = static_cast<size_t>(size);
  ssize_t received;
  if (timeoutMs == -1) {
    while ((received = mq_receive(m_pRecord->descriptor, bytes, length, nullptr)) < 0 && errno == EINTR) {
    }
  } else {
    // A time-out of 0 gives a deadline of now: a waiting message is still taken, an empty queue
    // fails at once.
    timespec const deadline = XfcDeadlineAfterMs(timeoutMs);
    while ((received = mq_timedreceive(m_pRecord->descriptor, bytes, length, nullptr, &deadline)) < 0 &&
           errno == EINTR) {
    }
  }
  // A message of another length has already left the queue. With size 64, a 40-byte message gives
  // -1 and is not delivered again. A size below the queue's message size fails without taking
  // anything.
  return received == static_cast<ssize_t>(size) ? 0 : -1;
}

int CMessageQueue::GetMessageCount() const {
  mq_attr attr{};
  // 0 therefore means an empty queue, a missing one or unreadable attributes.
  if (!IsCreated() || mq_getattr(m_pRecord->descriptor, &attr) != 0) return 0;
  return static_cast<int>(attr.mq_curmsgs);
}

int CMessageQueue::PrintAttributes(int) const {
  mq_attr attr{};
  if (!IsCreated() || mq_getattr(m_pRecord->descriptor, &attr) != 0) return -1;
  ConsolePrintf("attr.mq_flags   = %d\n", static_cast<int>(attr.mq_flags));
  ConsolePrintf("attr.mq_maxmsg  = %d\n", static_cast<int>(attr.mq_maxmsg));
  ConsolePrintf("attr.mq_msgsize = %d\n", static_cast<int>(attr.mq_msgsize));
  ConsolePrintf("attr.mq_curmsgs = %d\n", static_cast<int>(attr.mq_curmsgs));
  return 0;
}

std::string CMessageQueue::Name() const { return IsCreated() ? m_pRecord->name : std::string(); }
