/*
 * Writes trace records into a byte ring and hands the bytes to a reader. A record runs from
 * beginRec through the element writers to endRec; its bytes pass through Put, which updates the
 * check, then PutEscaped and PutRaw, which stores them and drops old records when the ring is
 * full. Filters are atomic words, so a disabled record can be skipped without the framework mutex,
 * while the ring itself relies on that mutex being held.
 */
#include "platform/qp/qs.h"

#include <atomic>
#include <cstring>

#include "platform/qp/qassert.h"
#include "platform/qp/qs_crc.h"
#include "platform/qp/qs_records.h"

Q_DEFINE_THIS_MODULE("qs")

namespace QP {

namespace {

constexpr uint8_t kFlag = 0x7EU;
constexpr uint8_t kEscape = 0x7DU;
constexpr uint8_t kEscapeXor = 0x20U;
uint8_t const kLoneFlag = kFlag;

// The ring and the record being written; all in the framework mutex.
struct Ring {
  uint8_t* buf;
  uint32_t size;
  uint32_t head;  // next byte written
  uint32_t tail;  // next byte read
  // head equals tail both when the ring is empty and when it is full; this count tells the two
  // apart.
  uint32_t used;
  bool readerInRecord;  // the last byte handed out was not a record's end
  bool resync;          // the reader's partial record was dropped: hand out a 0x7E
  // Counts records as they begin and wraps after 255, so dropped records show as a gap.
  uint8_t seq;
  // Running check over the unescaped bytes of the record being written.
  uint16_t crc;
  uint32_t dropped;
};

Ring g_ring;
std::atomic<uint32_t> g_filter[8];  // one bit per record type
std::atomic<void const*> g_apObj{nullptr};

// Drops the oldest record (through its closing flag) to make room.
void DropOldest() {
  // The reader holds the first part of this record and the rest is about to go, so getBlock must
  // close it before handing out the next one.
  if (g_ring.readerInRecord) g_ring.resync = true;
  g_ring.readerInRecord = false;
  while (g_ring.used > 0U) {
    uint8_t const b = g_ring.buf[g_ring.tail];
    g_ring.tail = (g_ring.tail + 1U) % g_ring.size;
    --g_ring.used;
    // Escaping keeps 0x7E out of a record's contents, so this byte can be nothing but its end.
    if (b == kFlag) break;
  }
  ++g_ring.dropped;
}

void PutRaw(uint8_t const b) {
  // Without a buffer the bytes vanish here, which also keeps the modulo below from dividing by
  // zero.
  if (g_ring.size == 0U) return;
  if (g_ring.used == g_ring.size) DropOldest();
  g_ring.buf[g_ring.head] = b;
  g_ring.head = (g_ring.head + 1U) % g_ring.size;
  ++g_ring.used;
}

void PutEscaped(uint8_t const b) {
  // 0x7E goes out as 0x7D 0x5E and 0x7D as 0x7D 0x5D.
  if (b == kFlag || b == kEscape) {
    PutRaw(kEscape);
    PutRaw(static_cast<uint8_t>(b ^ kEscapeXor));
  } else {
    PutRaw(b);
  }
}

void Put(uint8_t const b) {
  // The check takes the byte before escaping, so a reader must unescape before it verifies.
  g_ring.crc = QSCrc16Update(g_ring.crc, b);
  PutEscaped(b);
}

// Low byte first, cut to size bytes: 0x1234 in two bytes is 0x34, 0x12.
void PutLE(uint64_t v, unsigned const size) {
  for (unsigned i = 0U; i < size; ++i, v >>= 8) Put(static_cast<uint8_t>(v));
}

unsigned KindSize(char const kind) {
  switch (kind) {
    case 'O': return QS_OBJ_PTR_SIZE;
    case 'F': return QS_FUN_PTR_SIZE;
    case 'S': return QS_SIG_SIZE;
    case 'P': return 1U;
    case 'E': return 2U;
    case 'Q': return QS_EQUEUE_CTR_SIZE;
    case 'C': return QS_TIME_CTR_SIZE;
    case 'Z': return QS_EVT_SIZE;
    default: return 0U;
  }
}

}  // namespace

void QS::initBuf(uint8_t sto[], uint_fast32_t const stoSize) {
  // The ring indexes in 32 bits: a larger store would wrap to a smaller ring.
  if (Q_FAILED(100, sto != nullptr && stoSize > 8U && stoSize <= UINT32_MAX)) return;
  QFCritSect cs;
  // Restarts the sequence and the drop count too, and forgets any bytes still pending in the old
  // buffer.
  g_ring = Ring{};
  g_ring.buf = sto;
  g_ring.size = static_cast<uint32_t>(stoSize);
  for (std::atomic<uint32_t>& word : g_filter) word.store(0U, std::memory_order_relaxed);
  g_apObj.store(nullptr);
}

void QS::filterOn(uint_fast8_t const rec) {
  if (rec == QS_ALL_RECORDS) {
    for (std::atomic<uint32_t>& word : g_filter) word.store(~0U, std::memory_order_relaxed);
    return;
  }
  // Eight words of 32 bits cover types 0 to 255: record 70 is bit 6 of word 2.
  g_filter[rec >> 5].fetch_or(1U << (rec & 31U), std::memory_order_relaxed);
}

void QS::filterOff(uint_fast8_t const rec) {
  if (rec == QS_ALL_RECORDS) {
    for (std::atomic<uint32_t>& word : g_filter) word.store(0U, std::memory_order_relaxed);
    return;
  }
  g_filter[rec >> 5].fetch_and(~(1U << (rec & 31U)), std::memory_order_relaxed);
}

bool QS::isEnabled(uint_fast8_t const rec) {
  // 255 stands for all records and is not a type of its own, though filterOn sets its bit with the
  // rest. The test also keeps larger values from indexing past the filter words.
  return rec < 255U && (g_filter[rec >> 5].load(std::memory_order_relaxed) & (1U << (rec & 31U))) != 0U;
}

void QS::filterApObj(void const* const obj) { g_apObj.store(obj); }

void const* QS::apObj() { return g_apObj.load(); }

uint8_t const* QS::getBlock(uint16_t* const pNbytes) {
  // Goes out ahead of pending bytes, otherwise the next record would be glued to the cut one. It
  // comes from a constant and leaves the ring as it is.
  if (g_ring.resync) {
    g_ring.resync = false;
    *pNbytes = 1U;
    return &kLoneFlag;
  }
  uint32_t n = *pNbytes;
  if (n > g_ring.used) n = g_ring.used;
  // A block stops at the end of the buffer: with size 100, tail 90 and 30 bytes pending, this call
  // gives 10 and the next can give the other 20.
  if (n > g_ring.size - g_ring.tail) n = g_ring.size - g_ring.tail;
  *pNbytes = static_cast<uint16_t>(n);
  if (n == 0U) return nullptr;
  uint8_t const* const block = g_ring.buf + g_ring.tail;
  g_ring.tail = (g_ring.tail + n) % g_ring.size;
  g_ring.used -= n;
  // A block may end in the middle of a record; DropOldest needs to know whether it did.
  g_ring.readerInRecord = block[n - 1U] != kFlag;
  return block;
}

uint32_t QS::pending() { return g_ring.used; }

uint32_t QS::droppedRecords() { return g_ring.dropped; }

void QS::beginRec(uint_fast8_t const rec) {
  g_ring.crc = kQSCrcInit;
  Put(g_ring.seq++);
  Put(static_cast<uint8_t>(rec));
  // onGetTime runs inside a half-written record with the framework mutex held, so it must not
  // write trace records itself.
  if (QSRecordHasTime(static_cast<uint8_t>(rec))) PutLE(onGetTime(), QS_TIME_SIZE);
}

void QS::endRec() {
  uint16_t const crc = g_ring.crc;
  // The check bytes are escaped like the contents but not fed back into the check. The closing
  // flag goes out raw, as the one unescaped 0x7E.
  PutEscaped(static_cast<uint8_t>(crc));
  PutEscaped(static_cast<uint8_t>(crc >> 8));
  PutRaw(kFlag);
}

void QS::u32(uint8_t const format, uint32_t const d) {
  Put(format);
  PutLE(d, 4U);
}

void QS::i32(uint8_t const format, int32_t const d) {
  Put(format);
  // The cast keeps the bit pattern, so -1 is written as four 0xFF bytes.
  PutLE(static_cast<uint32_t>(d), 4U);
}

void QS::str(char const* const s) { strN(s, SIZE_MAX); }

void QS::strN(char const* const s, size_t const maxLen) {
  Put(QS_STR_T);
  // The length is tested before the character, so a buffer of maxLen bytes needs no terminator.
  for (size_t i = 0U; i < maxLen && s[i] != '\0'; ++i) Put(static_cast<uint8_t>(s[i]));
  Put(0U);
}

void QS::mem(uint8_t const* const blk, uint8_t const size) {
  Put(QS_MEM_T);
  // The count goes ahead of the data because the block may contain zeros and so cannot be ended by
  // one.
  Put(size);
  for (uint8_t i = 0U; i < size; ++i) Put(blk[i]);
}

void QS::sig_dict(QSignal const sig, void const* const obj, char const* const name) {
  // Tested before taking the mutex, so a switched-off dictionary costs no lock.
  if (!isEnabled(QS_SIG_DICT)) return;
  QFCritSect cs;
  beginRec(QS_SIG_DICT);
  PutLE(sig, QS_SIG_SIZE);
  PutLE(reinterpret_cast<uintptr_t>(obj), QS_OBJ_PTR_SIZE);
  for (char const* c = name; *c != '\0'; ++c) Put(static_cast<uint8_t>(*c));
  Put(0U);
  endRec();
}

void QS::obj_dict(void const* const obj, char const* const name) {
  if (!isEnabled(QS_OBJ_DICT)) return;
  QFCritSect cs;
  beginRec(QS_OBJ_DICT);
  PutLE(reinterpret_cast<uintptr_t>(obj), QS_OBJ_PTR_SIZE);
  for (char const* c = name; *c != '\0'; ++c) Put(static_cast<uint8_t>(*c));
  Put(0U);
  endRec();
}

void QS::fun_dict(void (*fun)(), char const* const name) {
  if (!isEnabled(QS_FUN_DICT)) return;
  QFCritSect cs;
  beginRec(QS_FUN_DICT);
  PutLE(reinterpret_cast<uintptr_t>(fun), QS_FUN_PTR_SIZE);
  for (char const* c = name; *c != '\0'; ++c) Put(static_cast<uint8_t>(*c));
  Put(0U);
  endRec();
}

// Leaves the filter test to the caller. The values must come in the order of the record's fields,
// since the field list alone decides how many bytes of each are written.
void QS::fwRecordLocked(uint_fast8_t const rec, uint64_t const* values, int count) {
  QSRecordSpec const* const spec = QSFindRecordSpec(static_cast<uint8_t>(rec));
  if (spec == nullptr) return;
  beginRec(rec);
  int i = 0;
  for (char const* f = spec->fields; *f != '\0' && i < count; ++f) {
    // The letter after each colon picks the width: 'S' writes the next value in 2 bytes, 'C' in 4.
    // An unknown letter uses up a value but writes nothing.
    if (*f != ':') continue;
    PutLE(values[i++], KindSize(f[1]));
  }
  endRec();
}

void QS::fwRecord(uint_fast8_t const rec, uint64_t const* values, int count) {
  if (!isEnabled(rec)) return;
  QFCritSect cs;
  fwRecordLocked(rec, values, count);
}

// The layer's own callbacks; a program's definitions replace them.
__attribute__((weak)) bool QS::onStartup(void const*) { return true; }
__attribute__((weak)) void QS::onCleanup() {}
__attribute__((weak)) void QS::onFlush() {}
// With this default, records that carry a time stamp show 0.
__attribute__((weak)) QSTimeCtr QS::onGetTime() { return 0U; }

}  // namespace QP
