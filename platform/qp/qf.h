#pragma once
// Event pools, event queues, the framework's critical section, actors,
// publish-subscribe, time events and the port's entry points.
//
// "No margin" and a numeric margin are two overloads: with QF_NO_MARGIN the
// operation must succeed, and failing is a framework assertion reported through
// Q_onAssert, after which the operation returns null or false without touching
// the event; with a number the operation may fail quietly.
#include <pthread.h>

#include <cstdint>
#include <memory>

#include "platform/qp/qep.h"

// The tick period of QP::QF::run: 1e9 / ticksPerSec nanoseconds (0 gives 0).
void QF_setTickRate(uint32_t ticksPerSec);
// The period set last, in nanoseconds.
long QF_getTickPeriodNs();
// Supplied by each program: called by the tick loop once a period; it must process
// the time events of tick rate 0.
void QF_onClockTick();
// Returns true once every started actor's queue is empty and no actor is handling an
// event; false when that did not happen within timeoutMs. For tests, which tick by
// hand (QP::QF::tickX_) instead of running QP::QF::run.
[[nodiscard]] bool QF_waitIdle(uint32_t timeoutMs);
namespace QP {
class QActive;
}
// An actor's thread that blocks outside the framework inside a handler (a device read,
// a status service's wait) marks itself waiting before and clears the mark after: while
// marked with an empty queue it counts as idle for QF_waitIdle.
void QF_outsideWait(QP::QActive* act, bool waiting);

namespace QP {

struct QFNoMargin {};
constexpr QFNoMargin QF_NO_MARGIN{};

typedef uint32_t QEQueueCtr;
typedef uint32_t QMPoolCtr;
typedef uint32_t QMPoolSize;

enum { QF_MAX_EPOOL = 3 };
enum { QF_MAX_ACTIVE = 63 };    // priorities 1..63, one actor each
enum { QF_MAX_TICK_RATE = 2 };  // the programs use rate 0

class QActive;
class QTimeEvt;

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
  // A block, or null when fewer than margin blocks would stay free. used: the bytes the
  // caller asked for (0: the whole block), kept with the block until it is taken again.
  void* get(QMPoolCtr const margin, QMPoolSize const used = 0U);
  // Returns a block of this pool; a foreign or misaligned pointer is reported.
  void put(void* const block);

  QMPoolSize getBlockSize() const { return blockSize_; }
  // The bytes asked for when the block was taken (at most the block size); the block
  // size for a pointer that is no block of this pool.
  QMPoolSize getUsed(void const* const block) const;
  QMPoolCtr getNTot() const { return nTot_; }
  QMPoolCtr getNFree() const;
  QMPoolCtr getNMin() const;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  FreeBlock* free_;
  std::unique_ptr<QMPoolSize[]> used_;  // per block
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
  [[nodiscard]] bool post(QEvt const* const e, QEQueueCtr const margin);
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
  friend class QF;
  friend bool ::QF_waitIdle(uint32_t timeoutMs);
  // The same operations for callers already in the critical section.
  [[nodiscard]] bool postLocked_(QEvt const* const e, QEQueueCtr const margin);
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

// The set of actor priorities subscribed to one signal.
struct QSubscrList {
  uint64_t bits;  // bit p set: the actor of priority p subscribes
};

typedef uint32_t QTimeEvtCtr;

// An actor: a state machine with its own event queue and thread. Events are
// handled one at a time in the actor's thread; any thread may post. The thread
// side (start, stop, the event loop) is the port's.
class QActive : public QHsm {
 public:
  ~QActive() override;

  // Registers the actor at prio (1..63, unique), takes its initial transition in
  // the caller's thread and starts its thread. A caller-supplied stack is reported
  // and not used. Starting a registered actor again is refused ("qf_act" 100) and
  // changes nothing.
  virtual void start(uint_fast8_t const prio, QEvt const* qSto[], uint_fast16_t const qLen, void* const stkSto,
                     uint_fast16_t const stkSize, QEvt const* const ie);
  virtual void start(uint_fast8_t const prio, QEvt const* qSto[], uint_fast16_t const qLen, void* const stkSto,
                     uint_fast16_t const stkSize) {
    start(prio, qSto, qLen, stkSto, stkSize, nullptr);
  }
  // FIFO post; false (quietly) when fewer than margin + 1 slots are free. The
  // event is then not queued and stays the caller's: it collects it (QF::gc) or
  // posts it elsewhere.
  [[nodiscard]] virtual bool post_(QEvt const* const e, QEQueueCtr const margin, void const* const sender);
  // LIFO post (handled next); it must succeed: a full queue is a framework assertion.
  virtual bool postLIFO(QEvt const* const e);
  // FIFO post that must succeed: a full queue is a framework assertion and gives
  // false; the event is then left to the caller, which drops it.
  bool post_(QEvt const* const e, QFNoMargin, void const* const sender);

  void subscribe(QSignal const sig) const;
  void unsubscribe(QSignal const sig) const;
  void unsubscribeAll() const;

  // Keeps e in eq for later; false when eq is full (no assertion).
  [[nodiscard]] bool defer(QEQueue* const eq, QEvt const* const e) const;
  // Moves the oldest deferred event of eq to the front of this actor's queue, so it
  // is handled next; false when eq is empty.
  bool recall(QEQueue* const eq);

  uint_fast8_t getPrio() const { return prio_; }
  // The events this actor has yet to finish: those in its queue and the one its
  // thread has taken and still handles, read together (0 for an actor not running).
  QEQueueCtr getUnfinished() const;

  // Ends the actor's thread after its current event, drops what is still queued and
  // waits until the thread no longer uses the object. The programs never stop an
  // actor; tests do before the object goes.
  void stop();

 protected:
  explicit QActive(QStateHandler const initial);

 private:
  friend class QF;
  friend class QTimeEvt;
  friend bool ::QF_waitIdle(uint32_t timeoutMs);
  friend void ::QF_outsideWait(QActive* act, bool waiting);
  static void* threadRoutine_(void* arg);
  // The port's: wakes the actor's thread for a new event (in the critical section).
  void wakeLocked_();
  // Posts in the critical section and wakes the actor's thread.
  [[nodiscard]] bool postLocked_(QEvt const* const e, QEQueueCtr const margin);
  bool postLIFOLocked_(QEvt const* const e);
  void tracePostLocked_(uint8_t const rec, QEvt const* const e) const;

  QEQueue eQueue_;
  pthread_cond_t osObject_;  // the thread waits here for events
  uint8_t prio_;
  uint8_t thread_;  // non-zero while the thread is to run
  bool busy_;       // the thread is handling an event
  bool outside_;    // the handler blocks outside the framework (QF_outsideWait)
  bool running_;    // the thread exists and uses the object
};

// A time event: a constant event that posts itself to its actor after a number of
// ticks of its rate, once or periodically.
class QTimeEvt : public QEvt {
 public:
  QTimeEvt(QActive* const act, QSignal const sgnl, uint_fast8_t const tickRate = 0U);
  ~QTimeEvt();  // disarms
  QTimeEvt(const QTimeEvt&) = delete;
  QTimeEvt& operator=(const QTimeEvt&) = delete;

  // Fires on the nTicks-th tick from now; interval 0 is one-shot, else the period.
  // Arming an armed event or arming for 0 ticks is a framework assertion.
  void armX(QTimeEvtCtr const nTicks, QTimeEvtCtr const interval = 0U);
  // True when the event was armed.
  bool disarm();
  // Arms anew for nTicks keeping the interval; true when the event was armed.
  bool rearm(QTimeEvtCtr const nTicks);
  QTimeEvtCtr ctr() const;

 private:
  friend class QF;
  void link_();
  void unlink_();

  QTimeEvt* next_;
  QActive* act_;
  QTimeEvtCtr ctr_;
  QTimeEvtCtr interval_;
  uint8_t tickRate_;
  bool armed_;
};

class QF {
 public:
  // Registers an event pool; pools come in ascending block size and get ids 1, 2, 3.
  static void poolInit(void* const poolSto, uint32_t const poolSize, uint32_t const evtSize);
  static uint32_t poolGetMaxBlockSize();
  static QMPoolCtr getPoolMin(uint_fast8_t const poolId);
  // The fewest free entries the queue of the actor at prio ever had (0 when no actor
  // is registered there): how close it came to full.
  static QEQueueCtr getQueueMin(uint_fast8_t const prio);
  // The free entries the queue of the actor at prio has now (0 when no actor is
  // registered there).
  static QEQueueCtr getQueueFree(uint_fast8_t const prio);

  // A dynamic event from the first pool whose blocks fit evtSize, with its signal
  // set and no references; null when that pool would keep fewer than margin blocks.
  static QEvt* newX_(uint32_t const evtSize, QEQueueCtr const margin, QSignal const sig);
  // The same but it must succeed: an empty pool is a framework assertion, then null.
  static QEvt* newX_(uint32_t const evtSize, QFNoMargin, QSignal const sig);

  // Counts a reference down; the last one returns the event to its pool. Constant
  // events are left alone.
  static void gc(QEvt const* const e);

  // Publish-subscribe over a table of maxSignal entries (signals 0..maxSignal-1).
  static void psInit(QSubscrList* const subscrSto, uint_fast16_t const maxSignal);
  // The table's size: a signal at or above it cannot be published.
  static uint_fast16_t psGetMaxSignal();
  // Posts e to every subscriber of its signal (highest priority first) and collects
  // it after the last. A signal beyond the table is a framework assertion; the
  // event is dropped.
  static void publish_(QEvt const* const e, void const* const sender);

  // One tick of rate tickRate: every armed time event of that rate counts down; at
  // zero it posts itself to its actor and reloads or disarms.
  static void tickX_(uint_fast8_t const tickRate, void const* const sender);

  // Registration of started actors (priority 1..63, unique).
  // Registers a at priority p and sets its priority; refused ("qf_act" 100, a left
  // untouched) when p is out of range or taken or a is registered already.
  static bool add_(QActive* const a, uint_fast8_t const p);
  static void remove_(QActive* const a);
  static QActive* active_(uint_fast8_t const prio);

  // The port: init before any pool, actor or post; run in the main thread (the
  // ticker) until stop; thread_ is an actor's event loop.
  static void init();
  static int run();
  static void stop();
  static void thread_(QActive* const act);

  // Supplied by each program.
  static void onStartup();
  static void onCleanup();
};

// Where the port prints its thread banners, called with the framework mutex held (so
// it must not take it). The program's console installs itself here; with none
// installed the lines go to standard output.
typedef void (*QF_PortPrinter)(char const* text);
void QF_setPortPrinter(QF_PortPrinter printer);
QF_PortPrinter QF_getPortPrinter();

// Run first in every actor thread the port creates. The crash handler installs one
// that gives the thread an alternate signal stack; none by default.
typedef void (*QF_ThreadStartHook)();
void QF_setThreadStartHook(QF_ThreadStartHook hook);
QF_ThreadStartHook QF_getThreadStartHook();

// The registered pools; the framework's start sets the count back to 0.
extern QMPool QF_pool_[QF_MAX_EPOOL];
extern uint_fast8_t QF_maxPool_;

}  // namespace QP

// Allocation helpers: Q_NEW must succeed (null after the assertion report),
// Q_NEW_X may give null.
#define Q_NEW(evtT_, sig_) (static_cast<evtT_*>(QP::QF::newX_(sizeof(evtT_), QP::QF_NO_MARGIN, (sig_))))
#define Q_NEW_X(e_, evtT_, margin_, sig_) ((e_) = static_cast<evtT_*>(QP::QF::newX_(sizeof(evtT_), (margin_), (sig_))))

// Posting and publishing as the programs write it.
#define POST(e_, sender_) post_((e_), QP::QF_NO_MARGIN, (sender_))
#define POST_X(e_, margin_, sender_) post_((e_), (margin_), (sender_))
#define PUBLISH(e_, sender_) (QP::QF::publish_((e_), (sender_)))
#define QF_TICK_X(tickRate_, sender_) (QP::QF::tickX_((tickRate_), (sender_)))
