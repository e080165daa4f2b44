#pragma once
// The I2C actor: owns the process's CI2c and carries out I2C requests one at a time
// in its own thread, so no actor blocks on the bus. Requesters call the request
// operations from any thread; replies come as events. Failures are traced, printed
// and reported to the image-processing controller as events 1108 (read) and 1109
// (write).
#include <cstdint>

#include "Shared/common/src/CI2c.h"
#include "Shared/gen/src/ABaseActor.h"
#include "Shared/gen/src/EI2cMsg.h"

class AI2c : public ABaseActor {
 public:
  enum : uint32_t { kActorId = 164U, kPriority = 19U };

  AI2c();
  ~AI2c() override;

  // Requests (see each one's preconditions in the source; a broken one is reported
  // through the framework's assertion callback and the request is still made, cut to
  // the event's fields).
  void Write(uint8_t id, uint32_t length, const uint8_t* data);
  void Write(uint8_t id, uint32_t length, const uint8_t* data, QP::QActive* replyActor, uint32_t replySignal);
  void Read(uint8_t id, uint32_t length, QP::QActive* replyActor, uint32_t replySignal);
  void ReadReg8(uint8_t id, uint8_t reg, uint32_t length, QP::QActive* replyActor);
  void ReadReg16(uint8_t id, uint16_t reg, uint32_t length, QP::QActive* replyActor, bool msbFirst);
  void SetBits8(uint8_t id, uint32_t length, uint8_t reg, uint8_t mask);
  void SetBits16(uint8_t id, uint32_t length, uint16_t reg, uint8_t mask, bool msbFirst);
  void ClearBits8(uint8_t id, uint32_t length, uint8_t reg, uint8_t mask);
  void ClearBits16(uint8_t id, uint32_t length, uint16_t reg, uint8_t mask, bool msbFirst);
  // The requester's buffers must stay alive and untouched until the request ran
  // (the read's until its reply arrived).
  void WriteFromBuffer(uint8_t id, const uint8_t* reg, uint32_t regLength, uint32_t dataLength, uint8_t* data);
  void ReadIntoBuffer(uint8_t id, uint32_t dataLength, uint8_t* buffer, QP::QActive* replyActor, uint32_t replySignal);
  void ReadAfterDelay(uint8_t id, uint32_t length, QP::QActive* replyActor, uint32_t replySignal, uint32_t delayMs);
  void WriteAfterDelay(uint8_t id, uint32_t length, const uint8_t* data, uint32_t delayMs);

  CI2c& device() { return m_i2c; }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);

  // A request event with the common fields; null when the pool is exhausted.
  EI2cMsg* NewRequest(QP::QSignal sig, uint8_t id, QP::QActive* replyActor, uint32_t replySignal, const uint8_t* reg,
                      uint32_t regLength, uint32_t dataLength, uint32_t delayMs);
  void Send(EI2cMsg* e, QP::QActive* sender);
  // A one-byte set or clear of the mask's bits in the register.
  void SendModify(QP::QSignal sig, uint8_t id, const uint8_t* reg, uint32_t regLength, uint8_t mask);
  void DoWrite(EI2cMsg const* e);
  void DoRead(EI2cMsg* e);
  void DoModify(EI2cMsg const* e, bool set);
  void ReportEvent(uint32_t eventId, uint32_t deviceId);

  CI2c m_i2c;
};

extern AI2c* g_pAI2c;
// Builds the actor once, names it "g_pAI2c" for the trace and starts it at 19.
void startAI2c();
