#pragma once
// The hub's decision maker. So far its queue part: the queue "/TubeMasterMsgQ" that
// every other thread of the hub, and other scanner processes, post to; the host
// address conventions; and postMessage. Its thread, start and stop come with the
// state machine; until then the owner marks the reader running itself.
//
// Message ids are the TUBEMASTER_MSG_* constants of Mov/gen/SharedSignals.h. Their data
// words (unlisted words are 0):
//   ENGINE_LINK_LOST      0 error (0 when TubeMaster cycles the link)
//   USB_CONFIGURED        0 configuration 1 or 2 (0 from a setup request)
//   USB_UNCONFIGURED      0 configuration (0 from a setup request)
//   NET_*_CONNECTED       0 host address, 1 slot
//   NET_*_DISCONNECTED    0 error, 1 slot
//   WIREWEB_ERROR         0 error
//   INTERFACE_VERSION     0 version
//   LOCK_REQUEST          0 requester address, 1 lock time-out in seconds, 3 lock port index
//   LOCK_RELEASE          0 requester address, 1 lock id, 3 lock port index
//   LOCK_TEST             0 requester address, 3 lock port index
//   SET_LOCK_TIMEOUT      0 seconds
// The lock port travels as an index into TubeMaster's port table (kLockPort*), never
// as a pointer: the queue is open to other processes.
#include <mqueue.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "Mov/gen/SharedSignals.h"
#include "Shared/common/src/TubeMasterMsgQueue.h"
#include "platform/libtracelog/DebugLog.h"

namespace TubeMasterWord {
constexpr int kAddress = 0;
constexpr int kError = 0;
constexpr int kConfiguration = 0;
constexpr int kVersion = 0;
constexpr int kSeconds = 0;
constexpr int kSlot = 1;
constexpr int kLockTimeout = 1;
constexpr int kLockId = 1;
constexpr int kLockPort = 3;
}  // namespace TubeMasterWord

class TubeMaster {
 public:
  static constexpr long kQueueMessages = 32;
  static constexpr long kQueueMessageSize = sizeof(TubeMasterMsg);
  static constexpr mode_t kQueueMode = 0660;

  // Host addresses: a network host's IPv4 address as read from the socket address
  // (127.0.0.1 is 0x0100007F), the USB host, and nobody.
  static constexpr uint32_t kUsbHostAddress = 0xF0;
  static constexpr uint32_t kNoOwner = 0xFFFFFFFF;
  static constexpr uint32_t kLocalHostAddress = 0x0100007F;

  // The lock ports, by the index that lock messages carry.
  enum LockPortIndex : uint32_t {
    kLockPortUsb = 0,
    kLockPortNetwork0 = 1,
    kLockPortNetwork1 = 2,
    kLockPortNetwork2 = 3
  };
  static constexpr uint32_t kLockPortCount = 4;
  // "Usb", "Network_0" .. "Network_2"; null for any other value.
  static const char* lockPortName(uint32_t index);

  static TubeMaster& getInstance();

  // The address of a host as lock messages carry it.
  static uint32_t hostAddress(const sockaddr_in& address) { return address.sin_addr.s_addr; }
  // The channel of an address in lock-port messages and panel notices: 0 USB, 2 a
  // host on 127.0.0.1, 1 any other.
  static uint32_t channelOf(uint32_t address);

  // Creates (when missing) and opens the queue: 32 messages of 20 bytes, 0660 with
  // the programs' group. A queue that exists with other sizes is refused. 0 or an
  // errno value, with a line.
  [[nodiscard]] int openQueue();
  // Closes the queue and unlinks its name.
  void closeQueue();
  // The open queue, -1 when none.
  mqd_t queueDescriptor() const { return m_queue.load(); }

  // Sends the message when the reader runs; otherwise logs and drops it. Waits while
  // 32 messages are pending.
  virtual void postMessage(const TubeMasterMsg& message);
  void postMessage(uint32_t msgId, uint32_t word0 = 0, uint32_t word1 = 0, uint32_t word2 = 0, uint32_t word3 = 0);

  // Whether the queue's reader runs; the thread sets it, tests set it for their reader.
  void setRunning(bool running) { m_running.store(running); }
  bool isRunning() const { return m_running.load(); }
  void setLogLevel(int level) { m_log.setLogLevel(level); }

  virtual ~TubeMaster();

 protected:
  TubeMaster();

 private:
  TubeMaster(const TubeMaster&) = delete;
  TubeMaster& operator=(const TubeMaster&) = delete;

  DebugLog m_log;
  std::atomic<bool> m_running;
  std::atomic<mqd_t> m_queue;
};
