#pragma once
// A blocking request/reply client of a receive mailbox ("IpcRx" of the
// image-processing controller, "DashRx" of the panel program): a connection per
// message, one message written, optionally one reply read on the same connection.
// Used by one thread at a time.
#include <cstdint>

#include "platform/libsockbridge/UnixCommHost.h"
#include "platform/libtracelog/DebugLog.h"

class QpMailbox {
 public:
  static constexpr uint32_t kStdMsgSize = 16U;

  // Mailbox 0 is "IpcRx", 1 "DashRx"; any other number has no name and connects
  // nowhere. Nothing is opened yet.
  explicit QpMailbox(int mailbox);
  virtual ~QpMailbox();
  QpMailbox(const QpMailbox&) = delete;
  QpMailbox& operator=(const QpMailbox&) = delete;

  bool connect();
  bool disconnect();
  // Sends size bytes; the connection stays open only when keepOpen is set and the
  // write succeeded.
  bool sendMessage(const void* data, uint32_t size, bool keepOpen);
  // A 16-byte standard event: the signal in bytes 0 and 1, bytes 2 and 3 zero, then
  // the three words, little-endian.
  bool sendMessage(uint16_t signal, uint32_t data0, uint32_t data1, uint32_t data2, bool keepOpen);
  // 16 bytes from data.
  bool sendMessage(const void* data, bool keepOpen);
  // The event report (0x160) with (eventId, detail, 0); the connection is closed.
  bool sendEvent(uint32_t eventId, uint32_t detail);
  // One reply of exactly size bytes within timeoutMs on the open connection, which
  // is closed afterwards in every case.
  bool waitForReply(void* buffer, uint32_t size, uint32_t timeoutMs);
  bool waitForReply(void* buffer, uint32_t timeoutMs);
  bool waitForReply(uint16_t& signal, uint32_t& data0, uint32_t& data1, uint32_t& data2, uint32_t timeoutMs);
  void setLogLevel(int level) { m_log.setLogLevel(level); }

  // The mailbox's name, "" when it has none.
  const char* name() const { return m_name != nullptr ? m_name : ""; }

 private:
  DebugLog m_log;
  UnixCommHost m_client;
  int32_t m_connected;
  const char* m_name;
};
