#pragma once
// Interrupt objects: a thread that waits for edges on one GPIO line and turns each
// into an event for the actor that owns the line (CIsr and its subclasses); the
// second core's command words (CSpcIsr); and a base for objects fed by a hardware
// mailbox (CHwMboxIsr).
//
// The waiting thread keeps its line and flags in a block of its own that outlives the
// object (a thread blocked on a line cannot be woken to end), and calls the handler
// only while the object lives. Handlers post only to an owner whose pointer is set
// and that is started; an earlier edge is dropped with "Early edge dropped
// (irqId,level)".
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Shared/common/src/CHwiOmapMailbox.h"
#include "platform/libpins/Gpio.h"

class CIsr {
 public:
  CIsr();
  virtual ~CIsr();
  CIsr(const CIsr&) = delete;
  CIsr& operator=(const CIsr&) = delete;

  virtual void Handler() = 0;

  // Configures and opens the line; console line and event 1101 on failure.
  bool Open(uint32_t line, uint32_t edgeType);
  // Starts the waiting thread once (nothing when not opened or already running).
  void StartThread();
  bool IsHigh();
  void ReadLine();
  // Runs the handler once in the caller's thread, never alongside the waiting thread's
  // call (the current level is reported as an edge).
  void RunHandlerOnce();

  uint32_t line() const;
  bool opened() const;
  bool threadRunning() const;

  struct State;  // shared with the thread

 protected:
  // Drops an edge whose owner cannot take it yet; true when the owner is ready.
  bool OwnerReady(bool ready);
  // Called first by the most derived destructor: waits for a running handler and
  // calls none after it.
  void Detach();

 private:
  std::shared_ptr<State> m_state;
};

// The interrupt objects of the motion program's actors.
#define NVQ_ISR_CLASS(Class)        \
  class Class : public CIsr {       \
   public:                          \
    Class();                        \
    ~Class() override { Detach(); } \
    void Handler() override;        \
  };

NVQ_ISR_CLASS(CTraySensorIsr)          // 191, both edges, AFeed
NVQ_ISR_CLASS(CUrgingSensorIsr)        // 155, falling, AFeed
NVQ_ISR_CLASS(CUddsIsr)                // 170, both edges, AFeed (started by AFeed)
NVQ_ISR_CLASS(CFrontImageSensorIsr)    // 136, both edges, AFeed
NVQ_ISR_CLASS(CRearImageSensorIsr)     // 137, both edges, AFeed
NVQ_ISR_CLASS(CMultifeedIsr)           // 142, rising, AUdds (started by AUdds)
NVQ_ISR_CLASS(CDxIsr)                  // 133, rising, ADistancer (started by ADistancer)
NVQ_ISR_CLASS(CFrontStartCaptIsr)      // 131, rising, AShutter
NVQ_ISR_CLASS(CRearStartCaptIsr)       // 140, rising, AShutter
NVQ_ISR_CLASS(CFrontImageCompleteIsr)  // 128, rising, AShutter
NVQ_ISR_CLASS(CRearImageCompleteIsr)   // 130, rising, AShutter
NVQ_ISR_CLASS(CInternalFpgaErrorIsr)   // 134, rising, APaper

#undef NVQ_ISR_CLASS

// The second core's command words 256 to 511 (process-wide mailbox driver).
class CSpcIsr {
 public:
  CSpcIsr();
  static void Receive(void* context, uint32_t word);

 private:
  CHwiOmapMailbox& m_mailbox;
};

// Interrupt objects fed by a hardware mailbox of their own (none in the motion program).
class CHwMboxIsr {
 public:
  CHwMboxIsr();
  virtual ~CHwMboxIsr();
  CHwMboxIsr(const CHwMboxIsr&) = delete;
  CHwMboxIsr& operator=(const CHwMboxIsr&) = delete;

  virtual void Handler(uint32_t word) = 0;
  bool Open(uint32_t mailbox);
  void StartThread();

  struct State;

 private:
  std::shared_ptr<State> m_state;
};
