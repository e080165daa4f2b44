#pragma once
// The shared-memory link of a mailbox actor (designator 10, toward the second
// processor core): a 512-byte window at physical 0x8CFFFC00 with two 256-byte
// slots (offset 0 the second core writes, offset 256 this program writes), each
// {total size, block length, 248 data bytes}, and the hardware mailbox 5 as
// doorbell (word 1 a block is there, word 2 it was taken). A received block that
// announces more than 248 bytes is refused ("Bad block (mbox, len)") and read as
// length 0 and total 0, so the actor drops its event and releases the slot.
#include <cstdint>

#include "Shared/common/src/CHwiOmapMailbox.h"
#include "Shared/common/src/CMailboxHw.h"
#include "Shared/common/src/CSharedMemory.h"

class CMailboxOmap : public CMailboxHw {
 public:
  static constexpr uint32_t kDesignator = 10U;
  static constexpr uint32_t kWindowPhysical = 0x8CFFFC00U;
  static constexpr uint32_t kWindowSize = 512U;
  static constexpr uint32_t kSendSlotOffset = 256U;
  static constexpr uint32_t kSlotData = 248U;
  static constexpr uint32_t kMailbox = 5U;
  enum : uint32_t { kBlockAvailable = 1U, kBlockTaken = 2U };

  struct Slot {
    uint32_t total;
    uint32_t length;
    uint8_t data[kSlotData];
  };
  static_assert(sizeof(Slot) == 256U, "slot layout");

  CMailboxOmap();
  CMailboxOmap(const CMailboxOmap&) = delete;
  CMailboxOmap& operator=(const CMailboxOmap&) = delete;

  uint32_t Write(const uint8_t* data, uint32_t length, uint32_t total) final;
  void Read(const uint8_t** data, uint32_t* length, uint32_t* total) final;
  void Release() final;
  bool Initialize(QP::QActive* owner, uint32_t designator) final;

 protected:
  ~CMailboxOmap() = default;  // links live as long as their actor, never deleted

 private:
  static void ReceiveCallback(void* context, uint32_t word);

  QP::QActive* m_owner;
  uint32_t m_designator;
  CSharedMemory m_window;
  CHwiOmapMailbox* m_mailbox;
  volatile Slot* m_sendSlot;
  volatile Slot* m_receiveSlot;
};
