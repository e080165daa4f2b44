#pragma once
// What the hub's links, tubes and lock ports know of TubeMaster, the decision maker
// above them: the host addresses and lock-port indexes its queue messages carry, and
// where they post. TubeMaster implements the queue; this file never includes it, so
// the hub's files depend in one direction only.
#include <cstdint>

#include "Shared/common/src/TubeMasterMsgQueue.h"
#include "Shared/signalplan/SharedSignals.h"

namespace HubHost {
// A network host is its IPv4 address as read from the socket address (127.0.0.1 is
// 0x0100007F); the USB host and nobody have numbers of their own.
constexpr uint32_t kUsb = 0xF0;
constexpr uint32_t kNobody = 0xFFFFFFFF;
constexpr uint32_t kLocal = 0x0100007F;
}  // namespace HubHost

// The lock ports by the index lock messages carry in word 3.
constexpr uint32_t kHubLockPortCount = 4;
// "Usb", "Network_0" .. "Network_2"; null for any other value.
const char* HubLockPortName(uint32_t index);
// The channel of an address in lock-port messages and panel notices: 0 USB, 2 a host
// on 127.0.0.1, 1 any other.
uint32_t HubChannelOf(uint32_t address);

class HubQueue {
 public:
  // Sends the message to TubeMaster (see TubeMaster::postMessage).
  virtual void postMessage(const TubeMasterMsg& message) = 0;
  void post(uint32_t msgId, uint32_t word0 = 0, uint32_t word1 = 0, uint32_t word2 = 0, uint32_t word3 = 0) {
    postMessage(TubeMasterMsg{msgId, {word0, word1, word2, word3}});
  }
  // Data activity (0x10F) from a tube reader, once per block read; the queue folds the
  // posts (ActivityFold.h).
  virtual void postDataActivity() = 0;

 protected:
  ~HubQueue() = default;
};

// The hub's one queue: TubeMaster's instance.
HubQueue& TheHubQueue();
