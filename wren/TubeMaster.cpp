#include "wren/TubeMaster.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/settings/scanner_settings.h"

TubeMaster::TubeMaster() : m_log("TubeMaster", DebugLog::LEVEL_NOTICE), m_running(false), m_queue(-1) {}

TubeMaster::~TubeMaster() {
  if (m_queue.load() != -1) (void)mq_close(m_queue.load());  // the process is ending; the name stays for the next hub
}

TubeMaster& TubeMaster::getInstance() {
  // Never destroyed: threads may still post while the process exits.
  static TubeMaster* const instance = new TubeMaster();
  return *instance;
}

const char* TubeMaster::lockPortName(uint32_t index) {
  static const char* const kNames[kLockPortCount] = {"Usb", "Network_0", "Network_1", "Network_2"};
  return index < kLockPortCount ? kNames[index] : nullptr;
}

uint32_t TubeMaster::channelOf(uint32_t address) {
  if (address == kUsbHostAddress) return 0;
  return address == kLocalHostAddress ? 2 : 1;
}

int TubeMaster::openQueue() {
  if (m_queue.load() != -1) return 0;
  mq_attr attributes{};
  attributes.mq_maxmsg = kQueueMessages;
  attributes.mq_msgsize = kQueueMessageSize;
  const mqd_t queue = mq_open(kTubeMasterQueueName, O_CREAT | O_RDWR | O_CLOEXEC, kQueueMode, &attributes);
  if (queue == -1) {
    const int error = errno;
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d opening TubeMasterQ", error);
    return error;
  }
  // A queue left by an earlier run keeps its sizes; one that is not ours is refused
  // rather than used smaller.
  mq_attr actual{};
  if (mq_getattr(queue, &actual) != 0 || actual.mq_maxmsg != kQueueMessages || actual.mq_msgsize != kQueueMessageSize) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__,
                    "TubeMasterQ holds %ld messages of %ld bytes instead of %ld of %ld: not used", actual.mq_maxmsg,
                    actual.mq_msgsize, kQueueMessages, kQueueMessageSize);
    (void)mq_close(queue);  // refused
    return EINVAL;
  }
  if (!ScannerShareWithGroup(queue, kQueueMode)) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "TubeMasterQ keeps a narrower mode (errno %d)", errno);
  }
  m_queue = queue;
  return 0;
}

void TubeMaster::closeQueue() {
  const mqd_t queue = m_queue.exchange(-1);
  if (queue == -1) return;
  (void)mq_close(queue);                  // nothing more is read from it
  (void)mq_unlink(kTubeMasterQueueName);  // already gone is fine
}

void TubeMaster::postMessage(const TubeMasterMsg& message) {
  const mqd_t queue = m_queue.load();
  if (!m_running.load() || queue == -1) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "TubeMaster not running: skip enqueuing msg 0x%x", message.msgId);
    return;
  }
  int rc;
  while ((rc = mq_send(queue, reinterpret_cast<const char*>(&message), sizeof message, 0U)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d enqueueing TubeMaster message 0x%x", errno,
                    message.msgId);
  }
}

void TubeMaster::postMessage(uint32_t msgId, uint32_t word0, uint32_t word1, uint32_t word2, uint32_t word3) {
  const TubeMasterMsg message{msgId, {word0, word1, word2, word3}};
  postMessage(message);
}
