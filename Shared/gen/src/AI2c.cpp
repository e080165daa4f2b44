/*
 * Turns calls from other threads into pooled request events and carries them out on one actor's
 * thread. The public operations check their arguments, build the event with NewRequest and queue
 * it with Send. Idle later picks DoWrite, DoRead or DoModify by signal, and these alone use the
 * bus, so requests never overlap. Small data travels inside the event, larger data through a
 * pointer to the requester's buffer. startAI2c must run before g_pAI2c is used, since the pointer
 * is null until then.
 */
#include "Shared/gen/src/AI2c.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qassert.h"
#include "platform/qp/qs.h"

Q_DEFINE_THIS_MODULE("../Shared/gen/src/AI2c")

namespace {

DebugLogModule g_log("../Shared/gen/src/AI2c", 0U, true);

// Reports a broken precondition through the framework's assertion callback; the
// request is still made.
void Require(bool holds, int id) {
  if (!holds) Q_onAssert(Q_this_module_, id);
}

// A 16-bit register number as the device wants its two bytes.
struct RegisterBytes16 {
  // With reg 0x1234, msbFirst gives the bytes 0x12, 0x34 and otherwise 0x34, 0x12; the cast drops
  // the upper half of the unshifted value.
  RegisterBytes16(uint16_t reg, bool msbFirst)
      : b{static_cast<uint8_t>(msbFirst ? reg >> 8 : reg), static_cast<uint8_t>(msbFirst ? reg : reg >> 8)} {}
  uint8_t b[2];
};

// Limits a length to what the event's inline array holds; shorter lengths, zero included, pass
// unchanged. Callers use the result for both the copy and the event's dataLength, so the two
// agree.
uint32_t CutData(uint32_t length) {
  return length < EI2cMsg::kDataSize ? length : static_cast<uint32_t>(EI2cMsg::kDataSize);
}

}  // namespace

AI2c* g_pAI2c = nullptr;

AI2c::AI2c() : ABaseActor(Q_STATE_CAST(&AI2c::Initial)), m_i2c() {
  setName("AI2c ");
  m_id = kActorId;
}

AI2c::~AI2c() {}

// Fills each common field, because a pool block may still hold an earlier event's bytes. The
// register bytes are copied, so callers may pass the address of a local or a parameter. A null reg
// gives a register length of 0.
EI2cMsg* AI2c::NewRequest(QP::QSignal sig, uint8_t id, QP::QActive* replyActor, uint32_t replySignal,
                          const uint8_t* reg, uint32_t regLength, uint32_t dataLength, uint32_t delayMs) {
  EI2cMsg* const e = Q_NEW(EI2cMsg, sig);
  if (e == nullptr) return nullptr;  // the empty pool is the framework's assertion
  e->deviceId = id;
  e->replyActor = replyActor;
  e->replySignal = replySignal;
  memset(e->regBytes, 0, sizeof e->regBytes);
  // More register bytes than the field holds are cut to it.
  const uint32_t regCount = regLength < EI2cMsg::kRegSize ? regLength : static_cast<uint32_t>(EI2cMsg::kRegSize);
  if (reg != nullptr && regCount != 0U) memcpy(e->regBytes, reg, regCount);
  e->regLength = static_cast<uint8_t>(reg != nullptr ? regCount : 0U);
  e->dataLength = dataLength;
  memset(e->data, 0, sizeof e->data);
  e->mask = 0U;
  // Inline data is the default; WriteFromBuffer and ReadIntoBuffer redirect this pointer before
  // the event is sent. DoRead later compares it with the array to tell the two cases apart.
  e->dataPtr = e->data;
  e->delay = delayMs;
  return e;
}

// Accepts null so that callers can pass NewRequest's result on unchecked. Once posted, the event
// belongs to the framework and the caller must not touch it again.
void AI2c::Send(EI2cMsg* e, QP::QActive* sender) {
  if (e == nullptr) return;
  if (!post_(e, QP::QF_NO_MARGIN, sender)) QP::QF::gc(e);  // the full queue is the framework's assertion
}

// The data is copied into the event, so the caller's buffer is free again on return. Without a
// reply actor the requester gets no word of completion or failure.
void AI2c::Write(uint8_t id, uint32_t length, const uint8_t* data) {
  Require(id == 0U, 186);
  Require(data != nullptr, 187);
  Require(length != 0U, 188);
  Require(length < 256U, 189);
  const uint32_t n = CutData(length);
  EI2cMsg* const e = NewRequest(I2C_WRITE_MESSAGE_SIG, id, nullptr, 0U, nullptr, 0U, n, 0U);
  if (e != nullptr && data != nullptr) memcpy(e->data, data, n);
  Send(e, nullptr);
}

// The reply tells that the write has run, not that it succeeded: DoWrite posts it with zero data
// words in both cases. A replySignal of 0 selects I2C_WRITE_DONE_SIG.
void AI2c::Write(uint8_t id, uint32_t length, const uint8_t* data, QP::QActive* replyActor, uint32_t replySignal) {
  Require(id == 0U, 208);
  Require(data != nullptr, 209);
  Require(length != 0U, 210);
  Require(length < 256U, 211);
  const uint32_t n = CutData(length);
  EI2cMsg* const e = NewRequest(I2C_WRITE_MESSAGE_SIG, id, replyActor, replySignal, nullptr, 0U, n, 0U);
  if (e != nullptr && data != nullptr) memcpy(e->data, data, n);
  Send(e, replyActor);
}

// A nonzero replySignal brings a new EI2cMsg under that signal. With 0 the request event itself
// comes back, still carrying I2C_READ_MESSAGE_SIG.
void AI2c::Read(uint8_t id, uint32_t length, QP::QActive* replyActor, uint32_t replySignal) {
  Require(id == 0U, 230);
  Require(replyActor != nullptr, 231);
  Require(length != 0U, 232);
  Require(length < 256U, 233);
  Send(NewRequest(I2C_READ_MESSAGE_SIG, id, replyActor, replySignal, nullptr, 0U, CutData(length), 0U), replyActor);
}

// Passes reply signal 0, so the answer is the request event itself, with the register byte still
// in regBytes to tell which read it belongs to.
void AI2c::ReadReg8(uint8_t id, uint8_t reg, uint32_t length, QP::QActive* replyActor) {
  Require(id == 0U, 258);
  Require(replyActor != nullptr, 259);
  Require(length != 0U, 260);
  Require(length < 256U, 261);
  Send(NewRequest(I2C_READ_MESSAGE_SIG, id, replyActor, 0U, &reg, 1U, CutData(length), 0U), replyActor);
}

void AI2c::ReadReg16(uint8_t id, uint16_t reg, uint32_t length, QP::QActive* replyActor, bool msbFirst) {
  Require(id == 0U, 272);
  Require(replyActor != nullptr, 273);
  Require(length != 0U, 274);
  Require(length < 256U, 275);
  const RegisterBytes16 bytes(reg, msbFirst);
  Send(NewRequest(I2C_READ_MESSAGE_SIG, id, replyActor, 0U, bytes.b, 2U, CutData(length), 0U), replyActor);
}

// Shared by the four set and clear operations: the signal carries the direction and mask the bits
// to change.
void AI2c::SendModify(QP::QSignal sig, uint8_t id, const uint8_t* reg, uint32_t regLength, uint8_t mask) {
  EI2cMsg* const e = NewRequest(sig, id, nullptr, 0U, reg, regLength, 1U, 0U);
  if (e != nullptr) e->mask = mask;
  Send(e, nullptr);
}

// The length is only checked, not passed on: one byte is changed whatever the caller gives.
void AI2c::SetBits8(uint8_t id, uint32_t length, uint8_t reg, uint8_t mask) {
  Require(id == 0U, 307);
  Require(length == 1U, 308);
  SendModify(I2C_SET_MESSAGE_SIG, id, &reg, 1U, mask);
}

void AI2c::SetBits16(uint8_t id, uint32_t length, uint16_t reg, uint8_t mask, bool msbFirst) {
  Require(id == 0U, 318);
  Require(length == 1U, 319);
  const RegisterBytes16 bytes(reg, msbFirst);
  SendModify(I2C_SET_MESSAGE_SIG, id, bytes.b, 2U, mask);
}

// The mask names the bits to clear, not those to keep: mask 0x01 clears bit 0.
void AI2c::ClearBits8(uint8_t id, uint32_t length, uint8_t reg, uint8_t mask) {
  Require(id == 0U, 351);
  Require(length == 1U, 352);
  SendModify(I2C_CLEAR_MESSAGE_SIG, id, &reg, 1U, mask);
}

void AI2c::ClearBits16(uint8_t id, uint32_t length, uint16_t reg, uint8_t mask, bool msbFirst) {
  Require(id == 0U, 362);
  Require(length == 1U, 363);
  const RegisterBytes16 bytes(reg, msbFirst);
  SendModify(I2C_CLEAR_MESSAGE_SIG, id, bytes.b, 2U, mask);
}

void AI2c::WriteFromBuffer(uint8_t id, const uint8_t* reg, uint32_t regLength, uint32_t dataLength, uint8_t* data) {
  Require(id == 0U, 396);
  Require(data != nullptr, 397);
  Require(dataLength != 0U, 398);
  // The length is not cut, since the data stays in the caller's buffer and the inline array does
  // not limit it.
  EI2cMsg* const e = NewRequest(I2C_WRITE_MESSAGE_SIG, id, nullptr, 0U, reg, regLength, dataLength, 0U);
  if (e != nullptr) e->dataPtr = data;
  Send(e, nullptr);
}

void AI2c::ReadIntoBuffer(uint8_t id, uint32_t dataLength, uint8_t* buffer, QP::QActive* replyActor,
                          uint32_t replySignal) {
  Require(id == 0U, 440);
  Require(replyActor != nullptr, 441);
  Require(dataLength != 0U, 442);
  Require(buffer != nullptr, 443);
  EI2cMsg* const e = NewRequest(I2C_READ_MESSAGE_SIG, id, replyActor, replySignal, nullptr, 0U, dataLength, 0U);
  if (e != nullptr && buffer != nullptr) e->dataPtr = buffer;
  // With no buffer the data lands in the event's own array, so the length must be cut to fit it.
  if (e != nullptr && buffer == nullptr) e->dataLength = CutData(dataLength);  // inline instead
  Send(e, replyActor);
}

void AI2c::ReadAfterDelay(uint8_t id, uint32_t length, QP::QActive* replyActor, uint32_t replySignal,
                          uint32_t delayMs) {
  Require(id == 0U, 480);
  Require(replyActor != nullptr, 481);
  Require(length != 0U, 482);
  Require(length < 256U, 483);
  Send(NewRequest(I2C_READ_MESSAGE_SIG, id, replyActor, replySignal, nullptr, 0U, CutData(length), delayMs),
       replyActor);
}

// The data is copied at the call, not after the delay, so later changes to the caller's buffer do
// not reach the device.
void AI2c::WriteAfterDelay(uint8_t id, uint32_t length, const uint8_t* data, uint32_t delayMs) {
  Require(id == 0U, 518);
  Require(data != nullptr, 519);
  Require(length != 0U, 520);
  const uint32_t n = CutData(length);
  EI2cMsg* const e = NewRequest(I2C_WRITE_MESSAGE_SIG, id, nullptr, 0U, nullptr, 0U, n, delayMs);
  if (e != nullptr && data != nullptr) memcpy(e->data, data, n);
  Send(e, nullptr);
}

QP::QState AI2c::Initial(void* const me, QP::QEvt const* const) {
  AI2c* const self = Q_ME(AI2c);
  LogTrace(g_log, __LINE__, "InitialTrans ", 0U, 0U);
  {
    QP::QFCritSect cs;
    ConsolePrintf("AI2c Initial\n");
  }
  QS_SIG_DICTIONARY(I2C_WRITE_MESSAGE_SIG, self);
  QS_SIG_DICTIONARY(I2C_READ_MESSAGE_SIG, self);
  QS_SIG_DICTIONARY(I2C_SET_MESSAGE_SIG, self);
  QS_SIG_DICTIONARY(I2C_CLEAR_MESSAGE_SIG, self);
  QS_FUN_DICTIONARY(&AI2c::Idle);
  (void)self->m_i2c.Init();  // always 0
  PostMainInitReply(kActorId);
  return Q_TRAN(&AI2c::Idle);
}

// The event id travels in the first data word and the device id in the second.
void AI2c::ReportEvent(uint32_t eventId, uint32_t deviceId) {
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, eventId, deviceId, 0U);
}

void AI2c::DoWrite(EI2cMsg const* e) {
  // The sleep holds this actor's whole thread, so requests queued behind this one wait too: a
  // delay of 20 puts them back by at least 20 ms.
  if (e->delay != 0U) std::this_thread::sleep_for(std::chrono::milliseconds(e->delay));
  const int status = m_i2c.DevWriteN(e->deviceId, e->regBytes, e->regLength, e->dataLength, e->dataPtr);
  if (status != 0) {
    ReportEvent(EVENT_I2C_WRITE_FAILED, e->deviceId);
    LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "Write ", e->deviceId, static_cast<uint32_t>(status));
  }
  if (e->replyActor == nullptr) return;
  EStdMsg* const reply = Q_NEW(EStdMsg, e->replySignal != 0U ? static_cast<QP::QSignal>(e->replySignal)
                                                             : static_cast<QP::QSignal>(I2C_WRITE_DONE_SIG));
  if (reply == nullptr) return;  // the empty pool is the framework's assertion
  reply->data0 = 0U;
  reply->data1 = 0U;
  reply->data2 = 0U;
  if (!e->replyActor->post_(reply, QP::QF_NO_MARGIN, this)) QP::QF::gc(reply);  // as above
}

// Reads into dataPtr, then answers in one of two ways: it returns the request itself, or copies it
// into a new event when the requester chose its own signal.
void AI2c::DoRead(EI2cMsg* e) {
  if (e->delay != 0U) std::this_thread::sleep_for(std::chrono::milliseconds(e->delay));
  const int status = m_i2c.DevReadN(e->deviceId, e->regBytes, e->regLength, e->dataLength, e->dataPtr);
  if (status != 0) {
    ReportEvent(EVENT_I2C_READ_FAILED, e->deviceId);
    LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "Read ", e->deviceId, static_cast<uint32_t>(status));
    // A length of 0 is how the requester learns of the failure, as both kinds of reply carry this
    // field.
    e->dataLength = 0U;
  }
  if (e->replyActor == nullptr) return;
  if (e->replySignal == 0U) {
    // The request itself goes back; its reference count keeps it alive.
    if (!e->replyActor->post_(e, QP::QF_NO_MARGIN, this)) QP::QF::gc(e);
    return;
  }
  EI2cMsg* const reply = Q_NEW(EI2cMsg, static_cast<QP::QSignal>(e->replySignal));
  if (reply == nullptr) return;  // the empty pool is the framework's assertion
  reply->deviceId = e->deviceId;
  reply->replyActor = e->replyActor;
  reply->replySignal = e->replySignal;
  memcpy(reply->regBytes, e->regBytes, sizeof reply->regBytes);
  reply->regLength = e->regLength;
  reply->dataLength = e->dataLength;
  reply->mask = e->mask;
  reply->delay = e->delay;
  memset(reply->data, 0, sizeof reply->data);
  // Inline data must be copied and the pointer set to the reply's own array; the old pointer would
  // lead into the request, whose block is recycled after this event. An outside buffer already
  // holds the data, so only its address is passed on.
  if (e->dataPtr == e->data) {
    memcpy(reply->data, e->data, CutData(e->dataLength));
    reply->dataPtr = reply->data;
  } else {
    reply->dataPtr = e->dataPtr;
  }
  if (!e->replyActor->post_(reply, QP::QF_NO_MARGIN, this)) QP::QF::gc(reply);  // as above
}

// Reads one byte, changes the masked bits and writes it back. No other request of this actor can
// come between the two transfers, because the event runs to its end first. A failed read stops
// before the write, so the register is not overwritten with a made-up value. No reply is sent.
void AI2c::DoModify(EI2cMsg const* e, bool set) {
  uint8_t value = 0U;
  if (m_i2c.DevReadN(e->deviceId, e->regBytes, e->regLength, 1U, &value) != 0) {
    ReportEvent(EVENT_I2C_READ_FAILED, e->deviceId);
    LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "Read ", e->deviceId, 0U);
    return;
  }
  // Room for the longest register number plus the one value byte behind it.
  uint8_t bytes[EI2cMsg::kRegSize + 1U];
  const uint32_t regLength = e->regLength < EI2cMsg::kRegSize ? e->regLength : static_cast<uint32_t>(EI2cMsg::kRegSize);
  memcpy(bytes, e->regBytes, regLength);
  // With value 0x05 and mask 0x03, set writes 0x07 and clear writes 0x04.
  bytes[regLength] = set ? static_cast<uint8_t>(value | e->mask) : static_cast<uint8_t>(value & ~e->mask);
  // The register number already leads the buffer, so no separate register is passed. A 2-byte
  // register gives a 3-byte write.
  const int status = m_i2c.DevWriteN(e->deviceId, nullptr, 0U, regLength + 1U, bytes);
  if (status != 0) {
    ReportEvent(EVENT_I2C_WRITE_FAILED, e->deviceId);
    LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "Write ", e->deviceId, static_cast<uint32_t>(status));
  }
}

QP::QState AI2c::Idle(void* const me, QP::QEvt const* const e) {
  AI2c* const self = Q_ME(AI2c);
  switch (e->sig) {
    case I2C_WRITE_MESSAGE_SIG: self->DoWrite(static_cast<EI2cMsg const*>(e)); return Q_HANDLED();
    case I2C_READ_MESSAGE_SIG:
      // The request is this actor's while it runs; a failed read shortens it.
      self->DoRead(const_cast<EI2cMsg*>(static_cast<EI2cMsg const*>(e)));
      return Q_HANDLED();
    case I2C_SET_MESSAGE_SIG: self->DoModify(static_cast<EI2cMsg const*>(e), true); return Q_HANDLED();
    case I2C_CLEAR_MESSAGE_SIG: self->DoModify(static_cast<EI2cMsg const*>(e), false); return Q_HANDLED();
    default: break;
  }
  // The framework's own signals, up to Q_INIT_SIG, must pass to the parent state for its hierarchy
  // handling. Unknown signals above them are reported as dropped and end here.
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->reportDropped(g_log, __LINE__, e->sig);
  return Q_HANDLED();
}

void startAI2c() {
  // The static's initializer runs once even if several threads call at the same time; later calls
  // change nothing.
  static AI2c* const actor = [] {
    AI2c* const a = new AI2c();  // never destroyed: its thread runs until the process ends
    // Set before start, so that code running as the actor starts already finds the pointer.
    g_pAI2c = a;
    QP::QS::obj_dict(a, "g_pAI2c");
    a->start(static_cast<uint8_t>(AI2c::kPriority));
    return a;
  }();
  (void)actor;  // built once
}
