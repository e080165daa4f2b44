#include "Shared/gen/src/AMailbox.h"

#include <cstring>

#include "Shared/common/src/CMailboxOmap.h"
#include "Shared/common/src/CMailboxSocket.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/MailboxSignals.h"
#include "Shared/common/src/MailboxWire.h"
#include "Shared/gen/src/EMailboxMessage.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qassert.h"
#include "platform/qp/qs.h"

#ifndef NVQ_PANEL_ACTORS
#define NVQ_PANEL_ACTORS 0
#endif

namespace {

DebugLogModule g_log("../Shared/gen/src/AMailbox", 0U, true);
char const kAssertModule[] = "../Shared/gen/src/AMailbox";

// A counted layout's length word (offset 4) announces the bytes from offset 8: all of
// them must have arrived (the sum in 64 bits, a huge length cannot wrap it).
bool CountedFits(QP::QEvt const* e, uint32_t total) {
  uint32_t length = 0U;
  memcpy(&length, reinterpret_cast<uint8_t const*>(e) + 4U, sizeof length);
  return total >= 8U && 8ULL + length <= total;
}

}  // namespace

AMailbox::AMailbox(uint32_t designator, CMailboxHw* link)
    : ABaseActor(Q_STATE_CAST(&AMailbox::Initial)),
      m_rxCount(0U),
      m_txCount(0U),
      m_deferSto(),
      m_deferQueue(),
      m_link(link),
      m_txEvent(nullptr),
      m_rxEvent(nullptr),
      m_txData(nullptr),
      m_txLength(0U),
      m_ready(0U),
      m_designator(designator),
      m_queuePending(0U),
      m_rxTotal(0U),
      m_txLastWriteFailed(false) {
  m_deferQueue.init(m_deferSto, kDeferLength);
}

AMailbox::~AMailbox() {
  // Whatever is still held goes back to the pools (tests stop and destroy actors).
  for (QP::QEvt const* e = m_deferQueue.get(); e != nullptr; e = m_deferQueue.get()) {
    QP::QF::gc(static_cast<EMailboxMessage const*>(e)->event);
    QP::QF::gc(e);
  }
  if (m_txEvent != nullptr) QP::QF::gc(m_txEvent);
  if (m_rxEvent != nullptr) QP::QF::gc(m_rxEvent);
}

bool AMailbox::HasRoomForOneMore() const {
  // Every event in the actor's queue, and the one its thread has taken and not yet
  // held, may need a place in the hold queue. The hold queue is read last: an event
  // that moves there meanwhile is counted twice at worst, never missed. An actor not
  // started has no free entries: no room.
  uint32_t const queueFree = QP::QF::getQueueFree(static_cast<uint_fast8_t>(getPrio()));
  uint32_t const unfinished = getUnfinished();
  return queueFree > 0U && unfinished + 1U <= m_deferQueue.getNFree();
}

void AMailbox::start(uint8_t prio) {
  QP::QActive::start(prio, m_queueSto, kQueueLength, nullptr, 0U);
  QP::QFCritSect cs;
  ConsolePrintf("Mailbox(%u) Started\n", static_cast<unsigned>(m_designator));
}

QP::QState AMailbox::Initial(void* const me, QP::QEvt const* const) {
  AMailbox* const self = Q_ME(AMailbox);
  QS_FUN_DICTIONARY(&QP::QHsm::top);
  QS_FUN_DICTIONARY(&AMailbox::Idle);
  QS_FUN_DICTIONARY(&AMailbox::Sending);
  QS_SIG_DICTIONARY(MAILBOX_BLOCK_AVAILABLE_SIG, nullptr);
  QS_SIG_DICTIONARY(MAILBOX_BLOCK_RECEIVED_SIG, nullptr);
  QS_SIG_DICTIONARY(MAILBOX_MESSAGE_SIG, nullptr);
  QS_SIG_DICTIONARY(MAILBOX_RESET_SIG, nullptr);
  QS_SIG_DICTIONARY(MAILBOX_QUEUE_SIG, nullptr);
  if (self->m_link == nullptr || !self->m_link->Initialize(self, self->m_designator)) {
    LogTrace(g_log, __LINE__, "MAILBOX - Initialize FAILED (mbox)", self->m_designator, 0U);
  }
  return Q_TRAN(&AMailbox::Idle);
}

QP::QState AMailbox::Parent(void* const me, QP::QEvt const* const e) {
  AMailbox* const self = Q_ME(AMailbox);
  switch (e->sig) {
    case MAILBOX_BLOCK_AVAILABLE_SIG: self->Receive(); return Q_HANDLED();
    case QP::Q_ENTRY_SIG: return Q_HANDLED();
    case MAILBOX_HWI_READY_SIG: self->LinkChanged(true); return Q_TRAN(&AMailbox::Idle);
    case MAILBOX_HWI_NOT_READY_SIG: self->LinkChanged(false); return Q_TRAN(&AMailbox::Idle);
    default: return Q_SUPER(&QP::QHsm::top);
  }
}

QP::QState AMailbox::Idle(void* const me, QP::QEvt const* const e) {
  AMailbox* const self = Q_ME(AMailbox);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      if (!self->m_deferQueue.isEmpty() && self->m_queuePending == 0U && self->m_ready == 1U) {
        QP::QEvt* const queueEvt = Q_NEW(QP::QEvt, MAILBOX_QUEUE_SIG);
        if (queueEvt != nullptr) {  // an empty pool is reported by the framework
          self->m_queuePending = 1U;
          if (!self->POST(queueEvt, self)) {  // a full queue is reported by the framework
            QP::QF::gc(queueEvt);
            self->m_queuePending = 0U;
          }
        }
      }
      return Q_HANDLED();
    case MAILBOX_MESSAGE_SIG:
      if (self->m_ready == 0U && self->m_deferQueue.getNFree() > 0U) {
        QP::QEvt const* const wrapped = Q_EVT_CAST(EMailboxMessage)->event;
        LogTrace(g_log, __LINE__, "MAILBOX - Idle to MAILBOX_MESSAGE Defer (sig,mbox)",
                 wrapped == nullptr ? 0U : static_cast<uint32_t>(wrapped->sig), self->m_designator);
      }
      self->Defer(e);
      return Q_TRAN(&AMailbox::Idle);
    case MAILBOX_QUEUE_SIG:
      if (self->m_ready == 0U || self->m_txEvent != nullptr) {
        // The link went down after this was posted (or a message is still in
        // flight): the message stays queued for the next entry with the link up.
        self->m_queuePending = self->m_txEvent != nullptr ? 1U : 0U;
        return Q_HANDLED();
      }
      if (!self->WriteNext()) {
        self->m_queuePending = 0U;
        return Q_HANDLED();
      }
      return Q_TRAN(&AMailbox::Sending);
    case MAILBOX_BLOCK_RECEIVED_SIG:
      if (self->m_txEvent != nullptr) {
        LogTrace(g_log, __LINE__, "MAILBOX - Delayed Sent Complete", static_cast<uint32_t>(self->m_txEvent->sig),
                 self->m_designator);
        self->ReleaseInFlight();
      }
      // Entering again lets waiting messages go out if the link came back up before
      // this completion arrived.
      return Q_TRAN(&AMailbox::Idle);
    default: return Q_SUPER(&AMailbox::Parent);
  }
}

QP::QState AMailbox::Sending(void* const me, QP::QEvt const* const e) {
  AMailbox* const self = Q_ME(AMailbox);
  switch (e->sig) {
    case MAILBOX_BLOCK_RECEIVED_SIG:
      if (self->m_txEvent == nullptr) return Q_TRAN(&AMailbox::Idle);  // nothing in flight
      if (self->m_txCount >= self->m_txLength) {
        LogTrace(g_log, __LINE__, "MAILBOX - Sent Complete", static_cast<uint32_t>(self->m_txEvent->sig),
                 self->m_designator);
        self->ReleaseInFlight();
        return Q_TRAN(&AMailbox::Idle);
      } else {
        uint32_t const taken =
            self->m_link->Write(self->m_txData + self->m_txCount, self->m_txLength - self->m_txCount, self->m_txLength);
        self->m_txLastWriteFailed = taken == 0U;
        self->m_txCount += taken;
      }
      return Q_HANDLED();
    case MAILBOX_MESSAGE_SIG: self->Defer(e); return Q_HANDLED();
    case QP::Q_ENTRY_SIG: return Q_HANDLED();
    default: return Q_SUPER(&AMailbox::Parent);
  }
}

void AMailbox::Defer(QP::QEvt const* const e) {
  if (defer(&m_deferQueue, e)) return;
  QP::QEvt const* const wrapped = static_cast<EMailboxMessage const*>(e)->event;
  uint32_t const sig = wrapped == nullptr ? 0U : static_cast<uint32_t>(wrapped->sig);
  {
    QP::QFCritSect cs;
    ConsolePrintf("Mailbox: %lu Signal %x ******************DROPPING MESSAGES************************\n",
                  static_cast<unsigned long>(m_designator), static_cast<unsigned>(sig));
  }
  LogTrace(g_log, __LINE__, "Mailbox: ******************DROPPING MESSAGES*****************", m_designator, sig);
  QP::QF::gc(wrapped);  // not sent; the wrapper itself is collected after this event
}

bool AMailbox::WriteNext() {
  EMailboxMessage const* const wrapper = static_cast<EMailboxMessage const*>(m_deferQueue.get());
  if (wrapper == nullptr) return false;
  m_txEvent = wrapper->event;
  m_txData = reinterpret_cast<const uint8_t*>(m_txEvent);
  m_txLength = wrapper->size;
  QP::QF::gc(wrapper);
  m_txCount = m_link->Write(m_txData, m_txLength, m_txLength);
  m_txLastWriteFailed = m_txCount == 0U;
  return true;
}

void AMailbox::ReleaseInFlight() {
  QP::QF::gc(m_txEvent);
  m_txCount = 0U;
  m_txEvent = nullptr;
  m_txData = nullptr;
  m_txLength = 0U;
  m_queuePending = 0U;
  m_txLastWriteFailed = false;
}

void AMailbox::LinkChanged(bool ready) {
  m_ready = ready ? 1U : 0U;
  if (RecordsLinkState()) {
    LogTrace(g_log, __LINE__, ready ? "MAILBOX - HWI Ready (mbox)" : "MAILBOX ERROR - HWI Not Ready (mbox)",
             m_designator, 0U);
  }
  // A write that failed at once gets no completion: the event in flight is dropped,
  // so that the messages behind it go out once the link is up.
  if (m_txEvent != nullptr && m_txLastWriteFailed) {
    LogTrace(g_log, __LINE__, "MAILBOX - In-flight dropped (sig,mbox)", static_cast<uint32_t>(m_txEvent->sig),
             m_designator);
    ReleaseInFlight();
  }
}

void AMailbox::Receive() {
  const uint8_t* data = nullptr;
  uint32_t length = 0U;
  uint32_t total = 0U;
  m_link->Read(&data, &length, &total);
  if (m_rxEvent == nullptr) {
    // The first block of an event: its header, its size and its signal must fit.
    if (total > kMailboxMaxMessageSize) Q_onAssert(kAssertModule, 699);
    QP::QSignal const sig = length >= 2U ? MailboxWireSignal(data) : 0U;
    if (total < kMailboxHeaderSize || total > kMailboxMaxMessageSize || total > QP::QF::poolGetMaxBlockSize() ||
        length < kMailboxHeaderSize || length > total || sig < QP::Q_USER_SIG || sig >= QP::QF::psGetMaxSignal()) {
      DropReceived(sig);
      return;
    }
    m_rxEvent = QP::QF::newX_(total, static_cast<QP::QEQueueCtr>(0U), sig);
    if (m_rxEvent == nullptr) {  // the pool is empty
      DropReceived(sig);
      return;
    }
    // A reader of a layout longer than the message finds zeros past its end, never the
    // bytes an earlier event left in the block.
    uint32_t const block = QP::QF_pool_[m_rxEvent->poolId_ - 1U].getBlockSize();
    memset(reinterpret_cast<uint8_t*>(m_rxEvent) + kMailboxHeaderSize, 0, block - kMailboxHeaderSize);
    memcpy(reinterpret_cast<uint8_t*>(m_rxEvent) + kMailboxHeaderSize, data + kMailboxHeaderSize,
           length - kMailboxHeaderSize);
    m_rxTotal = total;
  } else {
    if (m_rxCount + static_cast<uint64_t>(length) > total) Q_onAssert(kAssertModule, 698);
    if (total != m_rxTotal || m_rxCount + static_cast<uint64_t>(length) > m_rxTotal) {
      DropReceived(m_rxEvent->sig);
      return;
    }
    memcpy(reinterpret_cast<uint8_t*>(m_rxEvent) + m_rxCount, data, length);
  }
  m_rxCount += length;
  m_link->Release();
  if (m_rxCount >= m_rxTotal) {
    QP::QEvt const* const e = m_rxEvent;
    // A reader of a fixed layout longer than the message's block would read past it.
    for (const SharedSignalSize& s : kSharedSignalSizes) {
      if (s.value == e->sig && (m_rxTotal < s.size || (s.counted != 0U && !CountedFits(e, m_rxTotal)))) {
        LogTrace(g_log, __LINE__, "MAILBOX - Short message dropped (sig,len)", static_cast<uint32_t>(e->sig), m_rxTotal);
        QP::QF::gc(e);
        m_rxEvent = nullptr;
        m_rxCount = 0U;
        m_rxTotal = 0U;
        return;
      }
    }
    LogTrace(g_log, __LINE__, "MAILBOX - Publish (sig,mbox)", static_cast<uint32_t>(e->sig), m_designator);
    m_rxEvent = nullptr;
    m_rxCount = 0U;
    m_rxTotal = 0U;
    QP::QF::publish_(e, this);
  }
}

void AMailbox::DropReceived(QP::QSignal sig) {
  LogTrace(g_log, __LINE__, "MAILBOX - Bad message dropped (sig,mbox)", static_cast<uint32_t>(sig), m_designator);
  if (m_rxEvent != nullptr) QP::QF::gc(m_rxEvent);
  m_rxEvent = nullptr;
  m_rxCount = 0U;
  m_rxTotal = 0U;
  m_link->Release();
}

#if !NVQ_PANEL_ACTORS

AMailbox* g_pAMailbox = nullptr;
AMailbox* g_pAMailboxDash = nullptr;
AMailbox* g_pAMailboxPrc = nullptr;
AMailbox* g_pAMailboxSpc = nullptr;

namespace {

// A link whose connection thread ended for good is reported to the controller.
void ReportEndedLink(uint32_t designator) {
  postToMailboxStd(g_pAMailbox, nullptr, SHARED_EVENTMGR_NT_EVENT_SIG, 14U, designator, 0U);
}

// Built once and never destroyed: the link's thread and the actor's thread use them
// for the life of the process.
AMailbox* StartSocketMailbox(uint32_t designator, uint8_t prio, AMailbox** global, const char* qsName) {
  CMailboxSocket::SetEndReport(&ReportEndedLink);
  CMailboxSocket* const link = new CMailboxSocket();
  AMailbox* const mailbox = new AMailbox(designator, link);
  *global = mailbox;
  QP::QS::obj_dict(mailbox, qsName);
  mailbox->start(prio);
  return mailbox;
}

}  // namespace

void startAMailbox() {
  static AMailbox* const mailbox = StartSocketMailbox(1U, 12U, &g_pAMailbox, "g_pAMailbox");
  static_cast<void>(mailbox);
}

void startAMailboxDash() {
  static AMailbox* const mailbox = StartSocketMailbox(7U, 11U, &g_pAMailboxDash, "g_pAMailboxDash");
  static_cast<void>(mailbox);
}

void startAMailboxSpc() {
  // Built once and never destroyed, like the socket links: the driver's receive
  // thread reaches the link for the life of the process.
  static AMailbox* const mailbox = [] {
    CMailboxOmap* const link = new CMailboxOmap();
    AMailbox* const actor = new AMailbox(CMailboxOmap::kDesignator, link);
    g_pAMailboxSpc = actor;
    QP::QS::obj_dict(actor, "g_pAMailboxSpc");
    actor->start(10U);
    return actor;
  }();
  static_cast<void>(mailbox);
}

void startAMailboxPrc() {
  static AMailbox* const mailbox = StartSocketMailbox(12U, 13U, &g_pAMailboxPrc, "g_pAMailboxPrc");
  static_cast<void>(mailbox);
}

#endif
