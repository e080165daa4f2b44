#pragma once
// A stream of records from one writer process to one reader process through a named
// shared block. Every call is one short section under the block's lock, which is only
// tried: a held lock gives OS_STS_BUSY at once, and the caller retries. A plain class:
// its state lives in the object itself.
//
// Block layout (little-endian, byte-packed): an 88-byte header (version, total size,
// free bytes, write offset, read offset, write count, 64-byte user area), then the data
// area of 16-byte record headers (length, consumed) each followed by its payload padded
// to 8 bytes. Every offset and length in the block comes from the other process and is
// checked before it is used.
#include <cstdint>

#include "hostlib/base/os_types.h"

class COsRingBuffer {
 public:
  static constexpr int32_t kHeaderSize = 88;
  static constexpr int32_t kRecordHeaderSize = 16;
  static constexpr int32_t kUserAreaSize = 64;
  static constexpr uint8_t kVersion = 1;

  COsRingBuffer();
  // Releases the mapping like Detach.
  ~COsRingBuffer();
  COsRingBuffer(const COsRingBuffer&) = delete;
  COsRingBuffer& operator=(const COsRingBuffer&) = delete;

  // Creates the named block for capacity payload bytes and takes the role (writer or
  // reader). 0; 1 failure.
  [[nodiscard]] EOSSTS Create(const char* name, bool writer, int32_t capacity);
  // Opens the existing named block and takes the other role. 0; 4 locked (retry); 1 failure
  // (bad version, the role already taken, a damaged header).
  [[nodiscard]] EOSSTS Connect(const char* name, bool writer);
  // Writer: appends one record of up to size bytes from data + offset; *written (may be
  // null) gets the count that went in. 0; 4 locked; 14 not enough room (retry); 1 failure.
  [[nodiscard]] EOSSTS Write(const void* data, int32_t offset, int32_t size, int32_t* written);
  // Reader: copies up to size bytes of the oldest unfinished record to buffer + offset;
  // *remaining gets what is left of that record (0 once finished). Never crosses into the
  // next record. 0; 4 locked; 14 no data (retry); 1 failure.
  [[nodiscard]] EOSSTS Read(void* buffer, int32_t offset, int32_t size, int32_t* read, int32_t* remaining);
  // Either role: the first min(size, 64) bytes of the user area.
  [[nodiscard]] EOSSTS UserAreaWrite(const void* data, int32_t size, int32_t* written);
  [[nodiscard]] EOSSTS UserAreaRead(void* buffer, int32_t size, int32_t* read);
  // Releases the mapping; the shared header is left as it is (a role stays taken).
  void Detach();
  // Reader: the unread bytes of the oldest unfinished record, without the lock (a hint).
  int32_t PendingBytes();
  int32_t GetUserAreaSize() { return m_i32UserAreaSize; }
  int32_t GetOverheadSize() { return m_i32HeaderSize + m_i32RecordHeaderSize; }

 private:
  friend class COsRingBufferProbe;  // tests and fuzz targets narrow the bound of the block
  struct Header {
    int32_t total;
    int32_t free;
    int32_t writeOffset;
    int32_t readOffset;
    uint8_t writeCount;
  };
  struct Record {
    int32_t length;
    int32_t consumed;
  };

  // One attempt at the block lock; a held one gives the retry trace and false.
  bool TryLock();
  void Unlock();
  void LoadHeader();
  void StoreHeader();
  Header Fields() const;
  void SetFields(const Header& header);
  bool Valid(const Header& header) const;
  bool ValidRecord(const Header& header, const Record& record) const;
  Record LoadRecord(int32_t offset) const;
  void StoreRecord(int32_t offset, const Record& record);
  static bool Empty(const Header& header);

  int32_t m_i32HeaderSize;
  int32_t m_i32RecordHeaderSize;
  int32_t m_i32UserAreaSize;
  uint8_t* m_pu8Block;
  bool m_bWriter;
  uint8_t m_u8Finished;  // the reader's count of finished records, modulo 256
  uint8_t m_au8Header[kHeaderSize];
  uint8_t m_au8Record[kRecordHeaderSize];
  uint64_t m_u64Mapped;  // bytes the mapping holds: the bound of every offset
};
