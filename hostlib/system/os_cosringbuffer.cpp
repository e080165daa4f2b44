// The shared-memory ring: every offset and length read from the block is checked
// against the mapping before anything is copied, because the other process writes them.
#include "hostlib/system/os_cosringbuffer.h"

#include <cstring>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosmem.h"

namespace {

// Header field offsets.
constexpr int kVersionAt = 0;
constexpr int kCreatorAt = 1;
constexpr int kTotalAt = 2;
// Free bytes of the data area; record headers, padding and skipped tails all count as used.
constexpr int kFreeAt = 6;
// Both offsets count from the start of the block, and 0 means that no process has taken that side.
constexpr int kWriteAt = 10;
constexpr int kReadAt = 14;
// A single byte, so the count goes from 255 back to 0.
constexpr int kCountAt = 18;
constexpr int kUserAt = 24;
// Record header field offsets.
constexpr int kLengthAt = 0;
constexpr int kConsumedAt = 4;

// Keeps the sum of capacity and both headers within 32 bits, before rounding.
constexpr int32_t kCapacityLimit = INT32_MAX - COsRingBuffer::kHeaderSize - COsRingBuffer::kRecordHeaderSize;

int32_t Get32(const uint8_t* at) {
  // Little-endian on every supported target; the fields sit unaligned.
  int32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}
void Put32(uint8_t* at, int32_t value) { memcpy(at, &value, sizeof value); }
// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
int64_t Round8(int64_t value) { return (value + 7) / 8 * 8; }

}  // namespace

COsRingBuffer::COsRingBuffer()
    : m_i32HeaderSize(kHeaderSize),
      m_i32RecordHeaderSize(kRecordHeaderSize),
      m_i32UserAreaSize(kUserAreaSize),
      m_pu8Block(nullptr),
      m_bWriter(false),
      m_u8Finished(0),
      m_au8Header{},
      m_au8Record{},
      m_u64Mapped(0) {}

COsRingBuffer::~COsRingBuffer() { Detach(); }

// Clears the pointer as well, so a second call does nothing and the object can create or connect
// again.
void COsRingBuffer::Detach() {
  if (m_pu8Block) OsMemFree(m_pu8Block, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  m_pu8Block = nullptr;
  m_u64Mapped = 0;
}

// One attempt without a retry loop: the public methods turn false into OS_STS_BUSY and leave the
// retry to their caller.
bool COsRingBuffer::TryLock() {
  if (g_posmem && g_posmem->SharedLock(m_pu8Block, __FILE__, __LINE__) == OS_STS_LOCKED) return true;
  OS_TRACE("memory is currently locked, need to retry");
  return false;
}

void COsRingBuffer::Unlock() {
  if (!g_posmem) return;
  // Only fails for a block that is not a shared one, which this object never holds.
  (void)g_posmem->SharedUnlock(m_pu8Block, __FILE__, __LINE__);
}

// The checks and the later arithmetic work on this private copy, so the other process cannot
// change a value between its check and its use.
void COsRingBuffer::LoadHeader() { memcpy(m_au8Header, m_pu8Block, kHeaderSize); }
// Writes back the whole header, user area included. Load it under the same lock first, or the
// other side's newer offsets and user data are overwritten with old ones.
void COsRingBuffer::StoreHeader() { memcpy(m_pu8Block, m_au8Header, kHeaderSize); }

COsRingBuffer::Header COsRingBuffer::Fields() const {
  return Header{Get32(m_au8Header + kTotalAt), Get32(m_au8Header + kFreeAt), Get32(m_au8Header + kWriteAt),
                Get32(m_au8Header + kReadAt), m_au8Header[kCountAt]};
}

// Changes the private copy only; StoreHeader makes it visible. The version, creator and user area
// bytes stay as loaded.
void COsRingBuffer::SetFields(const Header& header) {
  Put32(m_au8Header + kTotalAt, header.total);
  Put32(m_au8Header + kFreeAt, header.free);
  Put32(m_au8Header + kWriteAt, header.writeOffset);
  Put32(m_au8Header + kReadAt, header.readOffset);
  m_au8Header[kCountAt] = header.writeCount;
}

// A header every step can trust: the block fits the mapping, each taken offset is a
// record place inside the data area and the free count fits the data area. The format
// only ever produces multiples of 8.
bool COsRingBuffer::Valid(const Header& h) const {
  // An offset of 0 passes because the other side may not have connected yet; callers that need
  // their own offset test it for 0 themselves. A valid offset may still leave too little room for
  // a record header before the end, which Read and Write handle by wrapping.
  const auto offsetOk = [&](int32_t offset) {
    return offset == 0 || (offset % 8 == 0 && offset >= kHeaderSize && offset < h.total);
  };
  if (h.total < kHeaderSize + kRecordHeaderSize || static_cast<uint64_t>(h.total) > m_u64Mapped || h.total % 8 != 0) {
    return false;
  }
  return offsetOk(h.writeOffset) && offsetOk(h.readOffset) && h.free >= 0 && h.free % 8 == 0 &&
         h.free <= h.total - kHeaderSize;
}

// Must pass before length or consumed is used for a copy, since it bounds both by the data area.
bool COsRingBuffer::ValidRecord(const Header& h, const Record& r) const {
  return r.length >= 0 && r.length <= h.total - kHeaderSize - kRecordHeaderSize && r.consumed >= 0 &&
         r.consumed <= r.length;
}

// The caller must first wrap an offset that has no room for a record header before the end, or
// this copy runs past the block.
COsRingBuffer::Record COsRingBuffer::LoadRecord(int32_t offset) const {
  Record record{};
  uint8_t image[kRecordHeaderSize];
  memcpy(image, m_pu8Block + offset, kRecordHeaderSize);
  record.length = Get32(image + kLengthAt);
  record.consumed = Get32(image + kConsumedAt);
  return record;
}

void COsRingBuffer::StoreRecord(int32_t offset, const Record& record) {
  memset(m_au8Record, 0, sizeof m_au8Record);
  Put32(m_au8Record + kLengthAt, record.length);
  Put32(m_au8Record + kConsumedAt, record.consumed);
  memcpy(m_pu8Block + offset, m_au8Record, kRecordHeaderSize);
}

// Equal offsets occur on a full ring too, so the free count decides: with a data area of 800
// bytes, equal offsets and 800 free mean empty, while 0 free means full.
bool COsRingBuffer::Empty(const Header& h) { return h.writeOffset == h.readOffset && h.free >= h.total - kHeaderSize; }

// The block is requested already locked and is unlocked only after StoreHeader, so a process that
// connects under the lock finds a finished header.
EOSSTS COsRingBuffer::Create(const char* name, bool writer, int32_t capacity) {
  if (m_pu8Block || !name) {
    OS_LOG(1, "memory already created or connected to");
    return OS_STS_FAIL;
  }
  if (capacity > kCapacityLimit) {
    OS_LOG(1, "requested size too large");
    return OS_STS_FAIL;
  }
  // In 64 bits: the rounding of a capacity just below the bound must not wrap.
  const int64_t total = kHeaderSize + Round8(capacity < 0 ? 0 : capacity) + kRecordHeaderSize;
  // Rounding can add up to 7 bytes, so a capacity that passed the first limit may still end above
  // INT32_MAX.
  if (total > INT32_MAX) {
    OS_LOG(1, "requested size too large");
    return OS_STS_FAIL;
  }
  const int32_t total32 = static_cast<int32_t>(total);
  void* block = g_posmem ? g_posmem->SharedAlloc(OS_SHAREDALLOC_CREATETEMP, name, total32, 0, total32,
                                                 OS_SHAREDLOCK_LOCK, OS_SHAREDFLAG_FILEONLY, __FILE__, __LINE__)
                         : nullptr;
  if (!block) {
    OS_LOG(1, "unable to create the memory");
    return OS_STS_FAIL;
  }
  m_pu8Block = static_cast<uint8_t*>(block);
  m_u64Mapped = static_cast<uint64_t>(total32);
  LoadHeader();
  m_au8Header[kVersionAt] = kVersion;
  m_au8Header[kCreatorAt] = 1;
  Header h = Fields();
  h.total = total32;
  // The whole data area is free, which is the value Empty compares with. Below, only this side's
  // offset is set; the other keeps its loaded value, and Connect can claim that side while it is
  // 0.
  h.free = total32 - kHeaderSize;
  (writer ? h.writeOffset : h.readOffset) = kHeaderSize;
  h.writeCount = 0;
  SetFields(h);
  StoreHeader();
  Unlock();
  m_bWriter = writer;
  m_u8Finished = 0;
  OS_TRACE(writer ? "created as a writer process" : "created as a reader process");
  return OS_STS_SUCCESS;
}

// Opens an existing block and claims one side of it. Version, layout and the claim are all handled
// under one lock, so two processes cannot both take the same side.
EOSSTS COsRingBuffer::Connect(const char* name, bool writer) {
  if (m_pu8Block || !name) {
    OS_LOG(1, "memory already created or connected to");
    return OS_STS_FAIL;
  }
  void* block =
      g_posmem ? g_posmem->SharedAlloc(OS_SHAREDALLOC_OPEN, name, 0, 0, 0, OS_SHAREDLOCK_NONE, 0, __FILE__, __LINE__)
               : nullptr;
  OsMemSettings settings{};
  // An unknown view size becomes 0, which the size test below rejects.
  if (block && g_posmem->GetSettings(block, &settings, true) != OS_STS_SUCCESS) settings.u32View = 0;
  // Stored before the checks so that Detach can release the block on each failure path.
  m_pu8Block = static_cast<uint8_t*>(block);
  m_u64Mapped = settings.u32View;
  if (!block || m_u64Mapped < static_cast<uint64_t>(kHeaderSize)) {
    Detach();
    OS_LOG(1, "unable to map view of file");
    return OS_STS_FAIL;
  }
  if (!TryLock()) {
    Detach();
    return OS_STS_BUSY;
  }
  memset(m_au8Header, 0, sizeof m_au8Header);
  LoadHeader();
  if (m_au8Header[kVersionAt] != kVersion) {
    Unlock();
    Detach();
    OS_LOG(1, "version number not compatible");
    return OS_STS_FAIL;
  }
  m_i32HeaderSize = kHeaderSize;
  m_i32RecordHeaderSize = kRecordHeaderSize;
  m_i32UserAreaSize = kUserAreaSize;
  Header h = Fields();
  if (!Valid(h)) {
    Unlock();
    Detach();
    OS_LOG(1, "memory header is damaged...%d %d %d %d", h.total, h.free, h.writeOffset, h.readOffset);
    return OS_STS_FAIL;
  }
  // A reference into h, so the assignment further down reaches the block through SetFields and
  // StoreHeader.
  int32_t& own = writer ? h.writeOffset : h.readOffset;
  if (own != 0) {
    Unlock();
    Detach();
    OS_LOG(1, writer ? "writer process is already in use" : "reader process is already in use");
    return OS_STS_FAIL;
  }
  // Starting at the first record place also suits a reader that connects late: only Read gives
  // space back, so records written earlier have not been overwritten.
  own = kHeaderSize;
  SetFields(h);
  StoreHeader();
  Unlock();
  m_bWriter = writer;
  m_u8Finished = 0;
  OS_TRACE(writer ? "connected as a writer process" : "connected as a reader process");
  return OS_STS_SUCCESS;
}

// Stores one record and may take less than size when space is short; the caller finds the accepted
// count in written and sends the rest later. The offset applies to data, not to the ring.
EOSSTS COsRingBuffer::Write(const void* data, int32_t offset, int32_t size, int32_t* written) {
  if (!m_pu8Block || !m_bWriter || !data || size <= 0) {
    OS_LOG(1, "memory not created/connected OR not setup as writer");
    return OS_STS_FAIL;
  }
  if (!TryLock()) return OS_STS_BUSY;
  memset(m_au8Record, 0, sizeof m_au8Record);
  LoadHeader();
  Header h = Fields();
  if (!Valid(h) || h.writeOffset == 0) {
    Unlock();
    OS_LOG(1, "memory header is damaged...%d %d %d %d", h.total, h.free, h.writeOffset, h.readOffset);
    return OS_STS_FAIL;
  }
  // No room for a record header before the end: the tail is skipped and counted as used.
  if (h.writeOffset + kRecordHeaderSize > h.total) {
    // Read adds the same tail back when it wraps. Only the local copy changes here: if the space
    // test below fails, nothing is stored and the next call works it out again.
    h.free -= h.total - h.writeOffset;
    h.writeOffset = kHeaderSize;
  }
  // The smallest record takes its header and 8 data bytes, because data is padded to a multiple of
  // 8.
  if (h.free < kRecordHeaderSize + 8) {
    Unlock();
    OS_TRACE("not enough free space, need to retry...%d < (%d + %d)", h.free, kRecordHeaderSize, 8);
    return OS_STS_NOTFOUND;
  }
  // With 104 bytes free beyond the record header, a size of 300 stores 104 and a size of 50 stores
  // 50.
  const int32_t n = size < h.free - kRecordHeaderSize ? size : h.free - kRecordHeaderSize;
  const uint8_t* from = static_cast<const uint8_t*>(data) + offset;
  const int32_t position = h.writeOffset + kRecordHeaderSize;
  int32_t next;
  // Data that passes the end continues at the start of the data area. With total 1000, position
  // 960 and n 100, 40 bytes go before the end and 60 after the header, and the next record starts
  // 64 bytes into the data area.
  if (position + static_cast<int64_t>(n) > h.total) {
    const int32_t first = h.total - position;
    memcpy(m_pu8Block + position, from, first);
    memcpy(m_pu8Block + kHeaderSize, from + first, n - first);
    next = kHeaderSize + static_cast<int32_t>(Round8(n - first));
  } else {
    memcpy(m_pu8Block + position, from, n);
    next = static_cast<int32_t>(Round8(position + static_cast<int64_t>(n)));
  }
  // A record that ends exactly at the end of the block also sends the next one to the start, since
  // Valid rejects an offset equal to total.
  if (next >= h.total) next = kHeaderSize;
  StoreRecord(h.writeOffset, Record{n, 0});
  h.writeCount = static_cast<uint8_t>(h.writeCount + 1);
  // Charges the padded size: 13 data bytes cost the record header plus 16. Read must give back the
  // same amount.
  h.free -= kRecordHeaderSize + static_cast<int32_t>(Round8(n));
  h.writeOffset = next;
  SetFields(h);
  StoreHeader();
  Unlock();
  OS_TRACE("wrote %d bytes to memory", n);
  if (written) *written = n;
  return OS_STS_SUCCESS;
}

// Takes bytes from one record per call. A buffer smaller than the record gets the next part on
// each call, and remaining tells how much is left; the space is freed only when the record is used
// up.
EOSSTS COsRingBuffer::Read(void* buffer, int32_t offset, int32_t size, int32_t* read, int32_t* remaining) {
  if (!m_pu8Block || m_bWriter || !buffer || size <= 0) {
    OS_LOG(1, "memory not created/connected OR not setup as reader");
    return OS_STS_FAIL;
  }
  // Quick look without the lock. The 8-bit counts agree both on an empty ring and with
  // 256 records standing, so they only let an empty-looking header skip the lock.
  LoadHeader();
  {
    const Header quick = Fields();
    // A header that fails Valid here may have been caught in the middle of an update, so it is no
    // error yet; the check that counts follows under the lock.
    if (quick.writeCount == m_u8Finished && Valid(quick) && Empty(quick)) return OS_STS_NOTFOUND;
  }
  if (!TryLock()) return OS_STS_BUSY;
  LoadHeader();
  Header h = Fields();
  if (!Valid(h) || h.readOffset == 0) {
    Unlock();
    OS_LOG(1, "memory header is damaged...%d %d %d %d", h.total, h.free, h.writeOffset, h.readOffset);
    return OS_STS_FAIL;
  }
  if (h.readOffset + kRecordHeaderSize > h.total) {
    // Mirrors the skipped tail in Write. This must happen before the record is loaded.
    h.free += h.total - h.readOffset;
    h.readOffset = kHeaderSize;
  }
  Record r = LoadRecord(h.readOffset);
  // Before a writer has connected, the two offsets differ and Empty is false, so the length is
  // tested too. A length of 0 also marks a record that has been finished.
  if (Empty(h) || r.length == 0) {
    Unlock();
    OS_TRACE("no data to read");
    return OS_STS_NOTFOUND;
  }
  if (!ValidRecord(h, r)) {
    Unlock();
    OS_LOG(1, "memory record is damaged...%d %d %d", h.readOffset, r.length, r.consumed);
    return OS_STS_FAIL;
  }
  int32_t position = h.readOffset + kRecordHeaderSize + r.consumed;
  // The unread part may begin beyond the wrap: with total 1000, a position of 1040 becomes 40
  // bytes past the start of the data area.
  if (position >= h.total) position -= h.total - kHeaderSize;
  const int32_t left = r.length - r.consumed;
  const int32_t n = left < size ? left : size;
  uint8_t* to = static_cast<uint8_t*>(buffer) + offset;
  if (position + static_cast<int64_t>(n) > h.total) {
    const int32_t first = h.total - position;
    memcpy(to, m_pu8Block + position, first);
    memcpy(to + first, m_pu8Block + kHeaderSize, n - first);
  } else {
    memcpy(to, m_pu8Block + position, n);
  }
  r.consumed += n;
  int32_t rest = r.length - r.consumed;
  if (rest == 0) {
    // The same amount that Write charged, so the free count balances and the next offset lands
    // where Write placed the following record.
    const int32_t padded = kRecordHeaderSize + static_cast<int32_t>(Round8(r.length));
    int32_t next = h.readOffset + padded;
    if (next >= h.total) next -= h.total - kHeaderSize;
    // Zeroes the length so that this place no longer looks like a waiting record.
    StoreRecord(h.readOffset, Record{0, 0});
    h.free += padded;
    h.readOffset = next;
    SetFields(h);
    StoreHeader();
    // Counts finished records in 8 bits, wrapping like the writer's count, for the quick look
    // above.
    m_u8Finished = static_cast<uint8_t>(m_u8Finished + 1);
  } else {
    // Only the consumed count is saved. The ring header stays as it was, so a tail skipped above
    // is skipped again by the next call.
    StoreRecord(h.readOffset, r);
  }
  Unlock();
  OS_TRACE("read %d bytes from memory", n);
  if (read) *read = n;
  if (remaining) *remaining = rest;
  return OS_STS_SUCCESS;
}

// Open to both sides, unlike Write. Data goes to the start of the user area and is cut at
// kUserAreaSize; a shorter write leaves the bytes behind it unchanged.
EOSSTS COsRingBuffer::UserAreaWrite(const void* data, int32_t size, int32_t* written) {
  if (!m_pu8Block) {
    OS_LOG(1, "memory not created/connected");
    return OS_STS_FAIL;
  }
  if (!TryLock()) return OS_STS_BUSY;
  LoadHeader();
  const int32_t n = size < 0 ? 0 : (size < kUserAreaSize ? size : kUserAreaSize);
  if (n > 0 && data) memcpy(m_au8Header + kUserAt, data, n);
  StoreHeader();
  Unlock();
  OS_TRACE("wrote %d bytes to user area", n);
  if (written) *written = n;
  return OS_STS_SUCCESS;
}

// Returns the requested number of bytes up to kUserAreaSize, however many were written before, and
// stores nothing back.
EOSSTS COsRingBuffer::UserAreaRead(void* buffer, int32_t size, int32_t* read) {
  if (!m_pu8Block) {
    OS_LOG(1, "memory not created/connected");
    return OS_STS_FAIL;
  }
  if (!TryLock()) return OS_STS_BUSY;
  LoadHeader();
  const int32_t n = size < 0 ? 0 : (size < kUserAreaSize ? size : kUserAreaSize);
  if (n > 0 && buffer) memcpy(buffer, m_au8Header + kUserAt, n);
  Unlock();
  OS_TRACE("read %d bytes from user data", n);
  if (read) *read = n;
  return OS_STS_SUCCESS;
}

// Counts the unread bytes of the current record only, not of the whole ring. It takes no lock, so
// the result is a snapshot, and 0 can mean an empty ring, a header that failed its check or a
// wrong role.
int32_t COsRingBuffer::PendingBytes() {
  if (!m_pu8Block || m_bWriter) {
    OS_LOG(1, "memory not created/connected OR not setup as reader");
    return 0;
  }
  LoadHeader();
  Header h = Fields();
  if (!Valid(h) || h.readOffset == 0 || Empty(h)) return 0;
  // Wraps the local copy only; Read makes the lasting change.
  if (h.readOffset + kRecordHeaderSize > h.total) h.readOffset = kHeaderSize;
  const Record r = LoadRecord(h.readOffset);
  return ValidRecord(h, r) ? r.length - r.consumed : 0;
}
