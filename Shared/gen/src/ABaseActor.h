#pragma once
// The base of every actor: a name, an actor id, its 32-entry event queue inside the
// object, a start with a start report, and posts of the standard event. The panel
// program's build (shared_gen_panel) constructs and starts silently.
#include <atomic>
#include <cstdint>

#include "Shared/gen/src/EStdMsg.h"

class DebugLogModule;
#include "platform/qp/qpcpp.h"

class ABaseActor : public QP::QActive {
 public:
  enum : uint32_t { kQueueLength = 32U, kStackSize = 16U, kNameSize = 16U };
  // The queue's size as the start report gives it: 32 pointers of the scanner's
  // 32-bit layout, whatever this build's pointer width.
  enum : uint32_t { kQueueReportBytes = kQueueLength * 4U };

  // Prints "Construct Base" and counts the actor.
  explicit ABaseActor(QP::QStateHandler const initial);
  ~ABaseActor() override;

  using QP::QActive::start;
  // Starts the actor at prio with its own queue and no stack, then reports.
  void start(uint8_t prio);
  // FIFO post with no margin: the post must succeed.
  bool post(QP::QEvt const* const e);
  // Posts a standard event with the data words to this actor; safe from any thread.
  void postStd(QP::QSignal sig, uint32_t data0, uint32_t data1, uint32_t data2);
  void postStd(QP::QSignal sig, uint32_t data0, uint32_t data1) { postStd(sig, data0, data1, 0U); }
  void postStd(QP::QSignal sig, uint32_t data0) { postStd(sig, data0, 0U, 0U); }
  void postStd(QP::QSignal sig) { postStd(sig, 0U, 0U, 0U); }

  const char* name() const { return m_name; }
  // "<name>Dropped Message (0x%x)" on the console and its trace record in module at line:
  // what an actor does with an event no state of it handles.
  void reportDropped(const DebugLogModule& module, int line, QP::QSignal sig) const;
  uint32_t id() const { return m_id; }
  // Actors constructed in this process (8 bits, wrapping).
  static uint8_t actorCount() { return s_actorCount.load(); }

 protected:
  // A short name followed by a blank ("Main "), at most 15 characters.
  void setName(const char* name);

  QP::QEvt const* m_queueSto[kQueueLength];
  uint8_t m_stackSto[kStackSize];  // never handed to the framework; only reported
  char m_name[kNameSize];
  uint32_t m_id;

 private:
  static std::atomic<uint8_t> s_actorCount;
};
