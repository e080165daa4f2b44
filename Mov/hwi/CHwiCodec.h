#pragma once
// The audio codec of the ultrasonic double-feed sensor: its run bit (bit 0 of 1296;
// 0 holds it in reset), its status (bits 0-15 of 1297; 0 means failure) and its
// program, a table of (register, value) byte pairs written over I2C to device 0
// through the I2C actor. The owner (the double-feed actor) starts the program and
// calls the step on every write completion (I2C_WRITE_DONE_SIG) until it returns
// false, so one write is outstanding at a time. The programming state (position,
// mode, start time) is class-wide: one program runs at a time, touched only by the
// owner's thread between completions.
#include <cstdint>

#include "Mov/hwi/CHwiRegister.h"
#include "platform/qp/qpcpp.h"

class CHwiCodec {
 public:
  enum : uint32_t { kRunReg = 1296U, kStatusReg = 1297U };
  enum : uint8_t { kBurstMode = 1U, kDevice = 0U };

  struct Pair {
    uint8_t reg;
    uint8_t value;
  };
  // The program of these builds (CHwiCodecProgram.cpp): 1,733 pairs.
  static const Pair kProgram[];
  static const uint32_t kProgramPairs;

  // The handles; the reset pulse (run 0 with force, 1 ms, run 1, 11 ms). No
  // receiver of completions yet.
  CHwiCodec();

  void setRun(uint8_t value, bool force);
  uint16_t readStatus(bool refresh);
  // The actor the I2C actor answers each write of the program.
  void setOwner(QP::QActive* owner);
  // start: back to the first pair with mode kept (kBurstMode: runs of consecutive
  // registers, one write each; else one write per pair); true. A step: sends the next
  // piece and returns true, or, once the whole table went out, traces the
  // completion with the elapsed milliseconds and returns false (again on every
  // later step). The mode of a step is not used.
  bool program(uint8_t mode, bool start);

  // The table the program sends (tests give one of their own); null restores ours.
  static void setProgramTable(const Pair* pairs, uint32_t count);

 private:
  CHwiRegister m_run;
  CHwiRegister m_status;
  QP::QActive* m_owner;
};
