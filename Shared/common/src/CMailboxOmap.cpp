/*
 * Moves events in blocks through two shared-memory slots, with a hardware mailbox as doorbell.
 * Initialize maps the window, sets the slots and starts reception; ReceiveCallback then turns the
 * two known doorbell words into constant events for the owner, which calls Read and afterwards
 * Release. There is one send slot and Write does not check that it is free, so the owner must wait
 * for MAILBOX_BLOCK_RECEIVED_SIG between blocks.
 */
#include "Shared/common/src/CMailboxOmap.h"

#include <cstring>

#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/MailboxSignals.h"

namespace {

DebugLogModule g_log("../Shared/common/src/CMailboxOmap", 0U, true);

// The link's events to its actor are constant: never allocated, never freed.
const QP::QEvt kAvailableEvent{MAILBOX_BLOCK_AVAILABLE_SIG, 0U, 0U};
const QP::QEvt kReceivedEvent{MAILBOX_BLOCK_RECEIVED_SIG, 0U, 0U};
const QP::QEvt kHwiReady{MAILBOX_HWI_READY_SIG, 0U, 0U};

}  // namespace

CMailboxOmap::CMailboxOmap()
    : m_owner(nullptr),
      m_designator(0U),
      m_window(0U),
      m_mailbox(nullptr),
      m_sendSlot(nullptr),
      m_receiveSlot(nullptr) {}

uint32_t CMailboxOmap::Write(const uint8_t* data, uint32_t length, uint32_t total) {
  if (m_sendSlot == nullptr || m_mailbox == nullptr) return 0U;
  // An event of 600 bytes takes three calls, of 248, 248 and 104 bytes, each with total 600.
  const uint32_t chunk = length < kSlotData ? length : kSlotData;
  m_sendSlot->total = total;
  m_sendSlot->length = chunk;
  memcpy(const_cast<uint8_t*>(m_sendSlot->data), data, chunk);
  // Rung last, as the word announces a slot that is already filled.
  m_mailbox->Write(kBlockAvailable);
  return chunk;
}

void CMailboxOmap::Read(const uint8_t** data, uint32_t* length, uint32_t* total) {
  if (m_receiveSlot == nullptr) {
    *data = nullptr;
    *length = 0U;
    *total = 0U;
    return;
  }
  // Read once into a local, so the length that is checked is the length handed out even if the
  // slot changes meanwhile.
  const uint32_t announced = m_receiveSlot->length;
  *data = const_cast<const uint8_t*>(m_receiveSlot->data);
  if (announced > kSlotData) {
    // More than the slot holds: the actor would copy past the window.
    LogTrace(g_log, __LINE__, "ERROR: ", "Bad block (mbox, len)", m_designator, announced);
    *length = 0U;
    *total = 0U;
    return;
  }
  *length = announced;
  *total = m_receiveSlot->total;
}

void CMailboxOmap::Release() {
  if (m_mailbox != nullptr) m_mailbox->Write(kBlockTaken);
}

bool CMailboxOmap::Initialize(QP::QActive* owner, uint32_t designator) {
  m_owner = owner;
  m_designator = designator;
  if (designator != kDesignator) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Invalid mailbox designator (mbox)", designator, 0U);
    return false;
  }
  CHwiOmapMailbox& mailbox = CHwiOmapMailbox::GetInstance();
  const uintptr_t start = m_window.Map(kWindowPhysical, kWindowSize);
  if (start == 0U) return false;
  if (!mailbox.Init(kMailbox, 1U, 0U)) return false;
  m_mailbox = &mailbox;
  // The slots are set before the callback is installed, because its event leads the owner to Read.
  m_receiveSlot = reinterpret_cast<volatile Slot*>(start);
  m_sendSlot = reinterpret_cast<volatile Slot*>(start + kSendSlotOffset);
  m_sendSlot->total = 0U;
  m_sendSlot->length = 0U;
  memset(const_cast<uint8_t*>(m_sendSlot->data), 0, 4U);
  // The range is wider than the two known words so that others up to 255 reach the error trace in
  // ReceiveCallback. Installed before the thread starts, so no early word misses it.
  if (!mailbox.InstallRxCallback(&CMailboxOmap::ReceiveCallback, this, 1U, 255U)) return false;
  if (!mailbox.StartRxThread()) return false;
  // A full queue is reported by the framework; constant events need no return.
  if (owner != nullptr) (void)owner->POST(&kHwiReady, owner);
  return true;
}

void CMailboxOmap::ReceiveCallback(void* context, uint32_t word) {
  CMailboxOmap* const self = static_cast<CMailboxOmap*>(context);
  if (word == kBlockAvailable) {
    (void)self->m_owner->POST(&kAvailableEvent, self->m_owner);  // as at Initialize
  } else if (word == kBlockTaken) {
    (void)self->m_owner->POST(&kReceivedEvent, self->m_owner);  // as at Initialize
  } else {
    LogTrace(g_log, __LINE__, "ERROR: ", "Unknown commmand (mbox, cmd)", self->m_designator, word);
  }
}
