/*
 * Sends messages to one named mailbox and can wait for a reply on the same connection. Sending
 * opens the link when needed and closes it again unless the caller asks to keep it open. A reply
 * can therefore be awaited only after a successful send with keepOpen set, and the wait itself
 * ends the connection.
 */
#include "Shared/common/src/QpMailbox.h"

#include "Shared/signalplan/SharedSignals.h"

namespace {

constexpr int kLogLevel = 3;

// Least significant byte first, whatever the host's byte order: 0x11223344 is stored as 44 33 22
// 11. GetWord reverses this.
void PutWord(uint8_t* bytes, uint32_t value) {
  for (unsigned i = 0U; i < 4U; ++i) bytes[i] = static_cast<uint8_t>(value >> (8U * i));
}

uint32_t GetWord(const uint8_t* bytes) {
  return bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) | (static_cast<uint32_t>(bytes[2]) << 16) |
         (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

// Numbers other than 0 and 1 leave the name null; connect then never opens the link, and sends
// return false.
QpMailbox::QpMailbox(int mailbox)
    : m_log("../Shared/common/src/QpMailbox", kLogLevel),
      m_connected(0),
      m_name(mailbox == 0   ? "IpcRx"
             : mailbox == 1 ? "DashRx"
                            : nullptr) {
  // A name that cannot be bound is logged by the library; every send then fails.
  if (m_name != nullptr) (void)m_client.connect(m_name);
}

QpMailbox::~QpMailbox() { m_client.disconnect(); }

bool QpMailbox::connect() {
  // An open link is reused, so repeated sends with keepOpen share one connection.
  if (m_connected == 0 && m_name != nullptr) m_connected = m_client.open() ? 1 : 0;
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "connect(%s) = %d", name(), static_cast<int>(m_connected));
  return m_connected != 0;
}

bool QpMailbox::disconnect() {
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "disconnect(%s)", name());
  if (m_connected != 0) {
    m_client.close();
    m_connected = 0;
  }
  return true;
}

bool QpMailbox::sendMessage(const void* data, uint32_t size, bool keepOpen) {
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "sendMessage(%s, %p, %u)", name(), data,
                  static_cast<unsigned>(size));
  if (!connect()) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s not connected", name());
    return false;
  }
  uint32_t written = 0U;
  int const status = m_client.write(data, size, written);
  bool const sent = status == 0;
  if (sent) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "sent %d bytes to %s", static_cast<int>(size), name());
  } else {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s write failed (errno=%d)", name(), status);
  }
  // A failed write closes the link even under keepOpen, so the next send starts on a fresh
  // connection.
  if (!(sent && keepOpen)) (void)disconnect();  // always true
  return sent;
}

// Builds the standard message: signal in bytes 0 and 1, data words at 4, 8 and 12. Signal 0x2002
// gives the bytes 02 20.
bool QpMailbox::sendMessage(uint16_t signal, uint32_t data0, uint32_t data1, uint32_t data2, bool keepOpen) {
  uint8_t message[kStdMsgSize] = {};
  message[0] = static_cast<uint8_t>(signal);
  message[1] = static_cast<uint8_t>(signal >> 8);
  // Bytes 2 and 3 (the sender's framework header) stay zero: nothing of this
  // process's memory goes to another process.
  PutWord(message + 4, data0);
  PutWord(message + 8, data1);
  PutWord(message + 12, data2);
  return sendMessage(message, kStdMsgSize, keepOpen);
}

// The caller's data must hold at least kStdMsgSize bytes, since no length is passed.
bool QpMailbox::sendMessage(const void* data, bool keepOpen) { return sendMessage(data, kStdMsgSize, keepOpen); }

bool QpMailbox::sendEvent(uint32_t eventId, uint32_t detail) {
  // eventId travels as data0 and detail as data1; the link is closed after the send.
  return sendMessage(static_cast<uint16_t>(SHARED_EVENTMGR_NT_EVENT_SIG), eventId, detail, 0U, false);
}

bool QpMailbox::waitForReply(void* buffer, uint32_t size, uint32_t timeoutMs) {
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "waitForReply(mbox=%s size=%u, timeout=%u)", name(),
                  static_cast<unsigned>(size), static_cast<unsigned>(timeoutMs));
  if (m_connected == 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "waitForReply(%s) is not connected", name());
    return false;
  }
  (void)m_client.setReadTimeout(timeoutMs);  // always 0
  uint32_t length = 0U;
  int const status = m_client.read(buffer, size, length);
  (void)disconnect();  // always true
  // A reply of another length counts as failure, though the buffer may already have been written
  // to.
  return status == 0 && length == size;
}

bool QpMailbox::waitForReply(void* buffer, uint32_t timeoutMs) { return waitForReply(buffer, kStdMsgSize, timeoutMs); }

bool QpMailbox::waitForReply(uint16_t& signal, uint32_t& data0, uint32_t& data1, uint32_t& data2, uint32_t timeoutMs) {
  uint8_t reply[kStdMsgSize];
  // The output arguments stay unchanged when no complete reply arrives.
  if (!waitForReply(reply, kStdMsgSize, timeoutMs)) return false;
  signal = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
  data0 = GetWord(reply + 4);
  data1 = GetWord(reply + 8);
  data2 = GetWord(reply + 12);
  return true;
}
