#pragma once
// The actor at one end of a mailbox link. Toward its program it takes
// MAILBOX_MESSAGE_SIG events, queues them and writes each event to the link, one at
// a time and block by block; it rebuilds the events that arrive from the link and
// publishes them. The link (CMailboxHw) moves the blocks and reports through the
// mailbox events.
#include <cstdint>

#include "Shared/common/src/CMailboxHw.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

class AMailbox : public ABaseActor {
 public:
  enum : uint32_t { kDeferLength = 20U };  // the queue holds 20 + 1 waiting messages

  // link is not owned and must outlive the actor.
  AMailbox(uint32_t designator, CMailboxHw* link);
  ~AMailbox() override;

  using ABaseActor::start;
  // Starts the actor at prio and prints "Mailbox(<designator>) Started".
  void start(uint8_t prio);

  uint32_t designator() const { return m_designator; }
  // Whether one more message fits behind those waiting in the actor's queue and in its
  // hold queue, should the link take none of them meanwhile (any thread).
  bool HasRoomForOneMore() const;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Parent(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  static QP::QState Sending(void* const me, QP::QEvt const* const e);

  void Receive();
  void DropReceived(QP::QSignal sig);
  void Defer(QP::QEvt const* const e);
  bool WriteNext();  // false when nothing waits
  void ReleaseInFlight();
  void LinkChanged(bool ready);
  bool RecordsLinkState() const { return m_designator != 8U && m_designator != 9U; }

  uint32_t m_rxCount;  // bytes of the event being rebuilt received so far
  uint32_t m_txCount;  // bytes of the event in flight written so far
  QP::QEvt const* m_deferSto[kDeferLength];
  QP::QEQueue m_deferQueue;
  CMailboxHw* m_link;
  QP::QEvt const* m_txEvent;
  QP::QEvt* m_rxEvent;
  const uint8_t* m_txData;
  uint32_t m_txLength;
  uint8_t m_ready;
  uint32_t m_designator;
  uint8_t m_queuePending;    // from the post of MAILBOX_QUEUE_SIG until the event in flight is done
  uint32_t m_rxTotal;        // the total the first block of the event being rebuilt announced
  bool m_txLastWriteFailed;  // the last write of the event in flight took nothing
};

// The motion program's mailbox actors (each built once and never destroyed).
extern AMailbox* g_pAMailbox;      // designator 1, toward the image-processing controller
extern AMailbox* g_pAMailboxDash;  // designator 7, toward the panel program
extern AMailbox* g_pAMailboxPrc;   // designator 12, toward the printer controller
extern AMailbox* g_pAMailboxSpc;   // designator 10, toward the second processor core (shared memory)
void startAMailbox();
void startAMailboxDash();
void startAMailboxPrc();
void startAMailboxSpc();
