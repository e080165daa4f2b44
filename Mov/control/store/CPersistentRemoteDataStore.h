#pragma once
// A small block of data that must outlive a restart of the motion program, kept by the
// image-processing controller: the owning actor embeds one store per block, sends the
// block to the controller as a 1032-byte message and takes it back from the message
// in which the controller returns it. No lock: used only from the owner's thread.
#include <cstdint>

#include "platform/qp/qpcpp.h"

// The save message, and the layout in which the controller returns a block: the
// length at offset 4, the block from offset 8.
struct EPersistentData : QP::QEvt {
  uint32_t length;
  uint8_t data[1024];
};
static_assert(sizeof(EPersistentData) == 1032U, "the save message is 1032 bytes");

class CPersistentRemoteDataStore {
 public:
  enum : uint32_t { kMaxLength = 1024U };

  // Not configured: save signal 0, no data, length 0.
  explicit CPersistentRemoteDataStore(const char* name);
  CPersistentRemoteDataStore(const char* name, uint32_t saveSignal, void* data, uint32_t length);

  // A new block: the retrieved flag is cleared.
  void Configure(uint32_t saveSignal, void* data, uint32_t length);
  // Sends the block to mailbox; false (nothing sent) without a save signal or with
  // more than kMaxLength bytes.
  bool Save(QP::QActive* mailbox);
  // Takes the block from a returned message whose length word the mailbox has already
  // checked against what arrived; false, block and flag unchanged, for another length.
  bool Retrieve(QP::QEvt const* event);
  bool IsRetrieved() const { return m_retrieved != 0U; }

 private:
  const char* m_name;
  uint32_t m_retrieved;
  uint32_t m_saveSignal;
  uint8_t* m_data;
  uint32_t m_length;
};
