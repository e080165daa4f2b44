#pragma once
// The framework's software trace: binary records in a caller-supplied ring that a
// reader drains with QS::getBlock and renders with the QSPY renderer (qspy.h).
//
// Framing of the bytes in the ring (our own, stable): every record is
//   sequence (1) | record type (1) | [time stamp (4)] | payload | check (2) | 0x7E
// with 0x7E and 0x7D inside a record sent as 0x7D followed by the byte XOR 0x20.
// The check is CRC-16/CCITT-FALSE over the unescaped bytes from the sequence to
// the end of the payload, little-endian. A reader that starts inside a record
// loses only that record: it fails its check at the next 0x7E.
//
// When records arrive faster than they are drained the oldest whole records are
// dropped. When that cuts into a record the reader has partly taken, the next
// block it gets is a lone 0x7E, so the partial record is closed and rejected.
//
// Record writes happen while the caller holds the framework mutex (QFCritSect):
// QS::beginRec .. QS::endRec is one unit and never interleaves with another.
#include <cstddef>
#include <cstdint>

#include "platform/qp/qep.h"
#include "platform/qp/qf.h"

namespace QP {

// Record types. The numbers are what trace filters are written in.
enum QSpyRecords : uint8_t {
  QS_EMPTY = 0,
  // state machines
  QS_QEP_STATE_ENTRY = 1,
  QS_QEP_STATE_EXIT = 2,
  QS_QEP_STATE_INIT = 3,  // a nested initial transition
  QS_QEP_INIT_TRAN = 4,   // the top-most initial transition is complete
  QS_QEP_INTERN_TRAN = 5,
  QS_QEP_TRAN = 6,
  QS_QEP_IGNORED = 7,
  QS_QEP_DISPATCH = 8,
  QS_QEP_UNHANDLED = 9,
  // actors and events
  QS_QF_ACTIVE_ADD = 10,
  QS_QF_ACTIVE_REMOVE = 11,
  QS_QF_ACTIVE_SUBSCRIBE = 12,
  QS_QF_ACTIVE_UNSUBSCRIBE = 13,
  QS_QF_ACTIVE_POST_FIFO = 14,
  QS_QF_ACTIVE_POST_LIFO = 15,
  QS_QF_ACTIVE_GET = 16,
  QS_QF_ACTIVE_GET_LAST = 17,
  QS_QF_EQUEUE_POST_FIFO = 18,
  QS_QF_EQUEUE_POST_LIFO = 19,
  QS_QF_EQUEUE_GET = 20,
  QS_QF_EQUEUE_GET_LAST = 21,
  QS_QF_MPOOL_GET = 22,
  QS_QF_MPOOL_PUT = 23,
  QS_QF_PUBLISH = 24,
  QS_QF_NEW = 25,
  QS_QF_GC_ATTEMPT = 26,
  QS_QF_RESERVED8 = 27,
  QS_QF_GC = 28,
  QS_QF_TICK = 29,
  QS_QF_TIMEEVT_ARM = 30,
  QS_QF_TIMEEVT_AUTO_DISARM = 31,
  QS_QF_TIMEEVT_DISARM_ATTEMPT = 32,
  QS_QF_TIMEEVT_DISARM = 33,
  QS_QF_TIMEEVT_REARM = 34,
  QS_QF_TIMEEVT_POST = 35,
  QS_QF_RESERVED1 = 36,
  QS_QF_CRIT_ENTRY = 37,
  QS_QF_TIMEEVT_CTR = 38,
  QS_QF_CRIT_EXIT = 39,
  QS_QF_ISR_ENTRY = 40,
  QS_QF_ISR_EXIT = 41,
  QS_QF_INT_DISABLE = 42,
  QS_QF_INT_ENABLE = 43,
  QS_QF_ACTIVE_POST_ATTEMPT = 44,
  QS_QF_EQUEUE_POST_ATTEMPT = 45,
  QS_QF_MPOOL_GET_ATTEMPT = 46,
  QS_QF_RESERVED0 = 47,
  // scheduler, history, test, dictionary and target records
  QS_SCHED_LOCK = 48,
  QS_SCHED_UNLOCK = 49,
  QS_SCHED_NEXT = 50,
  QS_SCHED_IDLE = 51,
  QS_QEP_TRAN_HIST = 52,
  QS_TEST_PAUSED = 53,
  QS_TEST_PROBE_GET = 54,
  QS_SIG_DICT = 60,
  QS_OBJ_DICT = 61,
  QS_FUN_DICT = 62,
  QS_TARGET_INFO = 64,
  QS_ASSERT_FAIL = 65,
  QS_USER = 70,  // the first user record
};

enum : uint8_t { QS_ALL_RECORDS = 0xFFU };

// Element format codes of user records: the low nibble is the type, the high
// nibble the display width.
enum : uint8_t {
  QS_I8_T = 0x0U,
  QS_U8_T = 0x1U,
  QS_I16_T = 0x2U,
  QS_U16_T = 0x3U,
  QS_I32_T = 0x4U,
  QS_U32_T = 0x5U,
  QS_STR_T = 0x8U,
  QS_MEM_T = 0x9U,
  QS_HEX32_T = 0xFU,
};

// The sizes this build writes; the renderer is configured with the same.
enum : uint8_t {
  QS_OBJ_PTR_SIZE = sizeof(void*),
  QS_FUN_PTR_SIZE = sizeof(void (*)()),
  QS_TIME_SIZE = 4U,
  QS_SIG_SIZE = 2U,
  QS_EVT_SIZE = 4U,
  QS_EQUEUE_CTR_SIZE = 4U,
  QS_MPOOL_CTR_SIZE = 4U,
  QS_MPOOL_SIZE = 4U,
  QS_TIME_CTR_SIZE = 4U,
};

typedef uint32_t QSTimeCtr;

class QS {
 public:
  // The ring's storage; a size of 8 bytes or less, or one the 32-bit ring cannot
  // index, is a framework assertion that leaves the current ring as it is. Every
  // record type starts switched off.
  static void initBuf(uint8_t sto[], uint_fast32_t const stoSize);

  // rec: one record type, or QS_ALL_RECORDS.
  static void filterOn(uint_fast8_t const rec);
  static void filterOff(uint_fast8_t const rec);
  // True when records of rec are written (a buffer exists and rec is on).
  static bool isEnabled(uint_fast8_t const rec);
  // The application-object filter: while set, only user records of that object pass
  // (records written without an object do not). Null clears it.
  static void filterApObj(void const* const obj);
  static void const* apObj();

  // Up to *pNbytes contiguous pending bytes (*pNbytes becomes the count), or null
  // when nothing is pending. The caller holds the framework mutex and copies the
  // bytes before releasing it: writers may reuse them afterwards.
  static uint8_t const* getBlock(uint16_t* const pNbytes);
  // Pending bytes and records dropped to make room, for diagnostics.
  static uint32_t pending();
  static uint32_t droppedRecords();

  // One record; the caller holds the framework mutex. Records below
  // QS_SCHED_LOCK and user records carry the time stamp.
  static void beginRec(uint_fast8_t const rec);
  static void endRec();
  // Elements of user records.
  static void u32(uint8_t const format, uint32_t const d);
  static void i32(uint8_t const format, int32_t const d);
  static void str(char const* const s);
  // A string of at most maxLen characters.
  static void strN(char const* const s, size_t const maxLen);
  static void mem(uint8_t const* const blk, uint8_t const size);

  // Dictionaries (each takes the framework mutex itself). obj null: the signal's
  // name for every object.
  static void sig_dict(QSignal const sig, void const* const obj, char const* const name);
  static void obj_dict(void const* const obj, char const* const name);
  static void fun_dict(void (*fun)(), char const* const name);

  // A framework record of the layer's own (see qs_records.h for its fields). The
  // first form takes the framework mutex, the second expects it held.
  static void fwRecord(uint_fast8_t const rec, uint64_t const* values, int count);
  static void fwRecordLocked(uint_fast8_t const rec, uint64_t const* values, int count);

  // Supplied by each program (the layer's own do nothing and give time 0).
  static bool onStartup(void const* arg);
  static void onCleanup();
  static void onFlush();
  static QSTimeCtr onGetTime();
};

}  // namespace QP

// Starts the trace: the program's QS::onStartup.
#define QS_INIT(arg_) (QP::QS::onStartup(arg_))
#define QS_EXIT() (QP::QS::onCleanup())
#define QS_FLUSH() (QP::QS::onFlush())
#define QS_FILTER_ON(rec_) (QP::QS::filterOn(rec_))
#define QS_FILTER_OFF(rec_) (QP::QS::filterOff(rec_))
#define QS_FILTER_AP_OBJ(obj_) (QP::QS::filterApObj(obj_))

// A user record of an object (null: none) in the framework mutex; elements go
// between QS_BEGIN and QS_END.
#define QS_BEGIN(rec_, obj_)                                                                  \
  if (QP::QS::isEnabled(rec_) && (QP::QS::apObj() == nullptr || QP::QS::apObj() == (obj_))) { \
    QP::QFCritSect qs_crit_;                                                                  \
    QP::QS::beginRec(rec_);
#define QS_END()    \
  QP::QS::endRec(); \
  }
#define QS_U32(width_, d_) (QP::QS::u32(static_cast<uint8_t>(((width_) << 4) | QP::QS_U32_T), (d_)))
#define QS_I32(width_, d_) (QP::QS::i32(static_cast<uint8_t>(((width_) << 4) | QP::QS_I32_T), (d_)))
#define QS_U32_HEX(width_, d_) (QP::QS::u32(static_cast<uint8_t>(((width_) << 4) | QP::QS_HEX32_T), (d_)))
#define QS_STR(s_) (QP::QS::str(s_))
#define QS_MEM(blk_, size_) (QP::QS::mem((blk_), (size_)))

// Dictionaries name what they register as written: QS_OBJ_DICTIONARY(&l_paper)
// registers "&l_paper".
#define QS_SIG_DICTIONARY(sig_, obj_) (QP::QS::sig_dict((sig_), (obj_), #sig_))
#define QS_OBJ_DICTIONARY(obj_) (QP::QS::obj_dict((obj_), #obj_))
#define QS_FUN_DICTIONARY(fun_) (QP::QS::fun_dict(reinterpret_cast<void (*)()>(fun_), #fun_))
