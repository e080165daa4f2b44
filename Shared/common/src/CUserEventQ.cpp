/*
 * Passes small fixed-size events between processes through a named POSIX message queue. SetName
 * checks the user's name and builds the queue name the other operations open, so it must succeed
 * first. The queue must then exist, through Create here or elsewhere, because Write and Read do
 * not make one. Write gives up at once when the queue is full, while Read waits until a deadline.
 * Delete sends a last event before it removes the name.
 */
#include "Shared/common/src/CUserEventQ.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/settings/scanner_settings.h"

namespace {
constexpr mode_t kQueueMode = 0660;
constexpr long kEventSize = sizeof(UserEvent);
// Larger messages than this are not read into memory (a queue someone else made).
constexpr long kLargestReadable = 1L << 20;
}  // namespace

CUserEventQ::CUserEventQ() : m_log("../Shared/common/src/CUserEventQ", 3), m_name{} {}

void CUserEventQ::SetLogLevel(int level) { m_log.setLogLevel(level); }

bool CUserEventQ::SetName(const std::string& userName) {
  const char* const name = userName.c_str();
  // Looking at 65 bytes is enough to tell a name of 64 characters from a longer one, which gives
  // 65 and is refused.
  const size_t length = strnlen(name, 65);
  bool valid = length >= 1 && length <= 64;
  for (size_t i = 0; valid && i < length; ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for negative numbers
    // and refused as control characters.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || strchr("<>|/&", c) != nullptr) valid = false;
  }
  if (!valid) {
    m_log.logString(5, __LINE__, "invalid name [%64s]", name);
    return false;
  }
  (void)snprintf(m_name, sizeof m_name, "/CUserEventQ.%s", name);  // at most 77 characters
  m_log.logString(5, __LINE__, "msgQname %s", m_name);
  return true;
}

bool CUserEventQ::Create() {
  mq_attr attr{};
  attr.mq_maxmsg = kMaxEvents;
  attr.mq_msgsize = kEventSize;
  // Exclusive first, so only a queue made here is given the group and mode.
  mqd_t queue = mq_open(m_name, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, kQueueMode, &attr);
  if (queue != static_cast<mqd_t>(-1)) {
    if (!ScannerShareWithGroup(queue, kQueueMode)) {
      // Saved here because closing and unlinking may change errno before it is logged.
      const int error = errno;
      (void)mq_close(queue);  // read only
      (void)mq_unlink(m_name);  // not left behind with a mode nobody chose
      m_log.logString(1, __LINE__, "mq_create(%s)=%d", m_name, -error);
      return false;
    }
  } else if (errno == EEXIST) {
    // Opening the existing queue only proves that it can be read. If it was removed since the
    // first attempt, this fails too and the check below reports it.
    queue = mq_open(m_name, O_RDONLY | O_CLOEXEC);
  }
  if (queue == static_cast<mqd_t>(-1)) {
    m_log.logString(1, __LINE__, "mq_create(%s)=%d", m_name, -errno);
    return false;
  }
  (void)mq_close(queue);  // read only
  m_log.logString(5, __LINE__, "created %s", m_name);
  return true;
}

bool CUserEventQ::Write(const UserEvent& event) {
  // With O_NONBLOCK a send to a full queue fails with EAGAIN instead of blocking: in a queue made
  // by Create, that is the eleventh unread event.
  const mqd_t queue = mq_open(m_name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (queue == static_cast<mqd_t>(-1)) {
    m_log.logString(1, __LINE__, "mq_open(%s)=%d", m_name, -errno);
    return false;
  }
  const bool sent = mq_send(queue, reinterpret_cast<const char*>(&event), sizeof event, 0) == 0;
  // Taken before mq_close can change it; it has a meaning only when the send failed.
  const int error = errno;
  (void)mq_close(queue);  // the message is in the queue or was refused
  if (!sent) {
    m_log.logString(1, __LINE__, "mq_send(%s)=%d", m_name, -error);
    return false;
  }
  m_log.logString(5, __LINE__, "%s wrote evt=%d", m_name, event.event);
  return true;
}

int CUserEventQ::Read(UserEvent& event, int seconds) {
  const mqd_t queue = mq_open(m_name, O_RDONLY | O_CLOEXEC);
  if (queue == static_cast<mqd_t>(-1)) {
    const int error = errno;
    m_log.logString(1, __LINE__, "mq_open(%s)=%d", m_name, -error);
    return error;
  }
  // Holds the first error met. Each later step runs only while it is 0, so every path after the
  // open reaches the one mq_close at the end.
  int result = 0;
  mq_attr attr{};
  if (mq_getattr(queue, &attr) != 0) {
    result = errno;
  } else if (attr.mq_msgsize < 1 || attr.mq_msgsize > kLargestReadable) {
    result = EIO;
  }
  timespec deadline{};
  if (result == 0 && clock_gettime(CLOCK_REALTIME, &deadline) != 0) result = errno;
  if (result == 0) {
    // mq_timedreceive wants an absolute CLOCK_REALTIME time, so the seconds are added to the
    // present time. With 0 seconds a waiting message is still taken, otherwise the call times out
    // at once.
    deadline.tv_sec += seconds;
    // The whole message, so one of another size is seen as such rather than refused.
    std::vector<char> buffer(static_cast<size_t>(attr.mq_msgsize));
    // The call fails with EMSGSIZE if the buffer is smaller than the queue's own message size,
    // hence a buffer sized from the attributes and not from UserEvent.
    const ssize_t got = mq_timedreceive(queue, buffer.data(), buffer.size(), nullptr, &deadline);
    if (got == kEventSize) {
      memcpy(&event, buffer.data(), sizeof event);
      m_log.logString(5, __LINE__, "%s read evt=%d", m_name, event.event);
    } else if (got < 0 && errno == ETIMEDOUT) {
      result = ETIMEDOUT;
      m_log.logString(5, __LINE__, "Read(%s) timeout[%d secs]", m_name, seconds);
    } else {
      // A message of the wrong size, say 4 bytes instead of 8, has already left the queue; it is
      // dropped and event stays unchanged.
      result = got < 0 ? errno : EIO;
    }
  }
  if (result != 0 && result != ETIMEDOUT) m_log.logString(1, __LINE__, "mq_timedreceive(%s)=%d", m_name, -result);
  (void)mq_close(queue);  // read only
  return result;
}

// The notice must go out before the unlink, because Write opens the queue by name. Unlinking
// removes just the name: a reader that already has the queue open can still receive the notice,
// and the queue itself goes when the last descriptor is closed. When the queue is full the notice
// is lost, but the removal goes ahead.
bool CUserEventQ::Delete() {
  UserEvent notice{};
  notice.event = kDeleteEvent;
  (void)Write(notice);  // a failure is logged; the queue goes all the same
  if (mq_unlink(m_name) != 0) {
    m_log.logString(1, __LINE__, "mq_unlink(%s)=%d", m_name, -errno);
    return false;
  }
  m_log.logString(5, __LINE__, "deleted %s", m_name);
  return true;
}
