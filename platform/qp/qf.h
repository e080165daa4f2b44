#pragma once
// Event pools, event queues and the framework's critical section.
//
// "No margin" and a numeric margin are two overloads: with QF_NO_MARGIN the
// operation must succeed, and failing is a framework assertion reported through
// Q_onAssert, after which the operation returns null or false without touching
// the event; with a number the operation may fail quietly.
#include <pthread.h>

#include <cstdint>

#include "platform/qp/qep.h"

namespace QP {

struct QFNoMargin {};
constexpr QFNoMargin QF_NO_MARGIN{};

typedef uint32_t QEQueueCtr;
typedef uint32_t QMPoolCtr;
typedef uint32_t QMPoolSize;

enum { QF_MAX_EPOOL = 3 };

// The framework's one critical section: a non-recursive mutex, usable before the
// framework starts. Code holding it must not allocate, post or free events.
extern pthread_mutex_t QF_pThreadMutex_;

class QFCritSect {
 public:
  QFCritSect() { pthread_mutex_lock(&QF_pThreadMutex_); }
  ~QFCritSect() { pthread_mutex_unlock(&QF_pThreadMutex_); }
  QFCritSect(const QFCritSect&) = delete;
  QFCritSect& operator=(const QFCritSect&) = delete;
};

// A pool of fixed-size blocks carved from caller storage. get and put take the
// critical section themselves.
class QMPool {
 public:
  QMPool();
  // Block size is rounded up to pointer alignment; storage is aligned first.
  void init(void* const poolSto, uint32_t const poolSize, QMPoolSize const blockSize);
  // A block, or null when fewer than margin blocks would stay free.
  void* get(QMPoolCtr const margin);
  // Returns a block of this pool; a foreign or misaligned pointer is reported.
  void put(void* const block);

  QMPoolSize getBlockSize() const { return blockSize_; }
  QMPoolCtr getNTot() const { return nTot_; }
  QMPoolCtr getNFree() const;
  QMPoolCtr getNMin() const;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  FreeBlock* free_;
  char* start_;
  char* end_;
  QMPoolSize blockSize_;
  QMPoolCtr nTot_;
  QMPoolCtr nFree_;
  QMPoolCtr nMin_;
};

// A queue of event pointers over caller storage: one front slot plus a ring of
// qLen entries, so it holds qLen + 1 events. A successful post counts a dynamic
// event's reference; a failed post leaves the event to the caller (which drops it).
// The public operations take the critical section.
class QEQueue {
 public:
  QEQueue();
  void init(QEvt const* qSto[], QEQueueCtr const qLen);
  // FIFO; false when fewer than margin + 1 slots are free.
  bool post(QEvt const* const e, QEQueueCtr const margin);
  // FIFO that must succeed; a full queue is a framework assertion and gives false.
  bool post(QEvt const* const e, QFNoMargin);
  // LIFO (the event becomes the next one taken); must succeed like the above.
  bool postLIFO(QEvt const* const e);
  // The next event, or null when the queue is empty.
  QEvt const* get();

  bool isEmpty() const;
  QEQueueCtr getNFree() const;
  QEQueueCtr getNMin() const;

 private:
  friend class QActive;
  // The same operations for callers already in the critical section.
  bool postLocked_(QEvt const* const e, QEQueueCtr const margin);
  bool postLIFOLocked_(QEvt const* const e);
  QEvt const* getLocked_();

  QEvt const* frontEvt_;
  QEvt const** ring_;
  QEQueueCtr end_;
  QEQueueCtr head_;  // where the next FIFO event goes
  QEQueueCtr tail_;  // where the next event comes from
  QEQueueCtr nFree_;
  QEQueueCtr nMin_;
};

class QF {
 public:
  // Registers an event pool; pools come in ascending block size and get ids 1, 2, 3.
  static void poolInit(void* const poolSto, uint32_t const poolSize, uint32_t const evtSize);
  static uint32_t poolGetMaxBlockSize();
  static QMPoolCtr getPoolMin(uint_fast8_t const poolId);

  // A dynamic event from the first pool whose blocks fit evtSize, with its signal
  // set and no references; null when that pool would keep fewer than margin blocks.
  static QEvt* newX_(uint32_t const evtSize, QEQueueCtr const margin, QSignal const sig);
  // The same but it must succeed: an empty pool is a framework assertion, then null.
  static QEvt* newX_(uint32_t const evtSize, QFNoMargin, QSignal const sig);

  // Counts a reference down; the last one returns the event to its pool. Constant
  // events are left alone.
  static void gc(QEvt const* const e);
};

// The registered pools; the framework's start sets the count back to 0.
extern QMPool QF_pool_[QF_MAX_EPOOL];
extern uint_fast8_t QF_maxPool_;

}  // namespace QP

// Allocation helpers: Q_NEW must succeed (null after the assertion report),
// Q_NEW_X may give null.
#define Q_NEW(evtT_, sig_) (static_cast<evtT_*>(QP::QF::newX_(sizeof(evtT_), QP::QF_NO_MARGIN, (sig_))))
#define Q_NEW_X(e_, evtT_, margin_, sig_) ((e_) = static_cast<evtT_*>(QP::QF::newX_(sizeof(evtT_), (margin_), (sig_))))
