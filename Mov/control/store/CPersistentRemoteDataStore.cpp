/*
 * Saves a block of the owner's memory by copying it into a fixed-size event for a mailbox, and
 * restores it from the event that brings it back. The store keeps a pointer and a length, not a
 * copy, so the owner's memory must outlive the store. Configuring comes first: Save refuses
 * without a signal, and Retrieve accepts just the configured length. IsRetrieved turns true after
 * a successful Retrieve and stays so until Configure.
 */
#include "Mov/control/store/CPersistentRemoteDataStore.h"

#include <cstring>

#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/MailboxPost.h"

namespace {

DebugLogModule g_log("../Mov/control/CPersistentRemoteDataStore", 0U, true);

}  // namespace

CPersistentRemoteDataStore::CPersistentRemoteDataStore(const char* name)
    : m_name(name), m_retrieved(0U), m_saveSignal(0U), m_data(nullptr), m_length(0U) {}

CPersistentRemoteDataStore::CPersistentRemoteDataStore(const char* name, uint32_t saveSignal, void* data,
                                                       uint32_t length)
    : m_name(name), m_retrieved(0U), m_saveSignal(saveSignal), m_data(static_cast<uint8_t*>(data)), m_length(length) {}

void CPersistentRemoteDataStore::Configure(uint32_t saveSignal, void* data, uint32_t length) {
  m_saveSignal = saveSignal;
  m_data = static_cast<uint8_t*>(data);
  m_length = length;
  m_retrieved = 0U;
}

bool CPersistentRemoteDataStore::Save(QP::QActive* mailbox) {
  // A length of 0 is valid and may go with a null pointer: the message is then sent with a zeroed
  // data area.
  if (m_saveSignal == 0U || m_length > kMaxLength || (m_length != 0U && m_data == nullptr)) {
    LogTrace(g_log, __LINE__, m_name, "cannot save data", m_length, 0U);
    return false;
  }
  EPersistentData* const e = Q_NEW(EPersistentData, static_cast<QP::QSignal>(m_saveSignal));
  if (e == nullptr) return false;  // the pool's assertion report was made
  // The whole area is cleared: bytes past the block would otherwise carry whatever
  // the pool block held before to the controller.
  memset(reinterpret_cast<uint8_t*>(e) + sizeof(QP::QEvt), 0, sizeof(EPersistentData) - sizeof(QP::QEvt));
  e->length = m_length;
  if (m_length != 0U) memcpy(e->data, m_data, m_length);
  postToMailbox(mailbox, e, nullptr);
  // Without a mailbox the post printed its line and sent nothing: not a save.
  if (mailbox == nullptr) return false;
  LogTrace(g_log, __LINE__, m_name, "saving persistent data", m_length, 0U);
  return true;
}

bool CPersistentRemoteDataStore::Retrieve(QP::QEvt const* event) {
  uint32_t length = 0U;
  memcpy(&length, reinterpret_cast<uint8_t const*>(event) + 4U, sizeof length);
  // The lengths must be equal: a longer block would overrun m_data, and a shorter one would leave
  // old bytes at its end.
  if (length != m_length) {
    LogTrace(g_log, __LINE__, m_name, "storage size does not match", length, 0U);
    return false;
  }
  if (m_length != 0U) memcpy(m_data, reinterpret_cast<uint8_t const*>(event) + 8U, m_length);
  m_retrieved = 1U;
  LogTrace(g_log, __LINE__, m_name, "has been retrieved", m_length, 0U);
  return true;
}
