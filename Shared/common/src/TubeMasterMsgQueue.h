#pragma once
// A writer of the hub's message queue "/TubeMasterMsgQ": 20-byte messages at
// priority 0. The hub creates the queue; while it does not run the queue is missing.
#include <cstddef>
#include <cstdint>

// The queue's message: a message id and four data words, little-endian. The hub's
// side uses this one definition.
struct TubeMasterMsg {
  uint32_t msgId;
  uint32_t data[4];
};
static_assert(sizeof(TubeMasterMsg) == 20, "the hub's queue carries 20-byte messages");
static_assert(offsetof(TubeMasterMsg, msgId) == 0 && offsetof(TubeMasterMsg, data) == 4, "message layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words travel little-endian");

constexpr char kTubeMasterQueueName[] = "/TubeMasterMsgQ";

class TubeMasterMsgQueue {
 public:
  // Opens the queue without creating it; a failure is traced once, here.
  TubeMasterMsgQueue();
  ~TubeMasterMsgQueue();
  TubeMasterMsgQueue(const TubeMasterMsgQueue&) = delete;
  TubeMasterMsgQueue& operator=(const TubeMasterMsgQueue&) = delete;

  // Sends the message, waiting while the queue is full; false when the queue is
  // not open or the send fails.
  bool Send(const TubeMasterMsg& message);
  // A message of msgId with four zero words.
  bool Send(uint32_t msgId);

  bool IsOpen() const { return m_queue != -1; }

 private:
  int m_queue;  // the queue descriptor, -1 when not open
};
