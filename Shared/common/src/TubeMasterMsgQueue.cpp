/*
 * Opens an existing POSIX message queue once at construction and sends fixed-size messages through
 * that descriptor until destruction closes it. The descriptor is -1 after a failed open, and then
 * each send returns false at once, as no later call retries the open.
 */
#include "Shared/common/src/TubeMasterMsgQueue.h"

#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>

#include "Shared/common/src/DebugLog.h"

namespace {

DebugLogModule g_log("../Shared/common/src/TubeMasterMsgQueue", 0U, true);

}  // namespace

TubeMasterMsgQueue::TubeMasterMsgQueue() : m_queue(mq_open(kTubeMasterQueueName, O_RDWR | O_CLOEXEC)) {
  if (m_queue == -1) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Opening TubeMasterQ (errorCode)", static_cast<uint32_t>(errno), 0U);
  }
}

TubeMasterMsgQueue::~TubeMasterMsgQueue() {
  if (m_queue != -1) (void)mq_close(m_queue);  // nothing to do about a failed close
}

bool TubeMasterMsgQueue::Send(const TubeMasterMsg& message) {
  if (m_queue == -1) return false;
  int rc;
  // A signal can interrupt the wait, so EINTR repeats the send; other errors end the loop.
  while ((rc = mq_send(m_queue, reinterpret_cast<const char*>(&message), sizeof message, 0U)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return true;
  LogTrace(g_log, __LINE__, "ERROR: ", "Sending message to TubeMasterQ (errorCode, msgId)",
           static_cast<uint32_t>(errno), message.msgId);
  return false;
}

bool TubeMasterMsgQueue::Send(uint32_t msgId) {
  TubeMasterMsg const message{msgId, {0U, 0U, 0U, 0U}};
  return Send(message);
}
