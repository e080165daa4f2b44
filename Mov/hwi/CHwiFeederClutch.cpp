/*
 * Drives the clutch line through one GPIO wrapper and traces each command. A failed write adds an
 * error trace and a console line, but the caller gets no result, and the normal on or off trace
 * still follows the error. isEngaged reads the line each time instead of remembering the last
 * command.
 */
#include "Mov/hwi/CHwiFeederClutch.h"

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qpcpp.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiFeederClutch", 0U, true);

// The critical section is held until the function returns, so it covers the whole print.
void Print(const char* text) {
  QP::QFCritSect cs;
  ConsolePrintf("%s", text);
}

}  // namespace

CHwiFeederClutch::CHwiFeederClutch() : m_pin(kLine, 0U) {}

CHwiFeederClutch::CHwiFeederClutch(int) : m_pin(0U, 0U) {}

void CHwiFeederClutch::engage(uint8_t idle) {
  if (m_pin.Write(1) != 0) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Clutch ", "On ", 0U, 0U);
    Print("ERROR: Feeder Clutch failed to engage\n");
  }
  if (idle != 0U) {
    LogTrace(g_log, __LINE__, "Clutch ", "On ", "Idle ", 0U, 0U);
  } else {
    LogTrace(g_log, __LINE__, "Clutch ", "On ", 0U, 0U);
  }
}

void CHwiFeederClutch::disengage(uint8_t idle) {
  if (m_pin.Write(0) != 0) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Clutch ", "Off ", 0U, 0U);
    Print("ERROR: Feeder Clutch failed to disengage\n");
  }
  if (idle != 0U) {
    LogTrace(g_log, __LINE__, "Clutch ", "Off ", "Idle ", 0U, 0U);
  } else {
    LogTrace(g_log, __LINE__, "Clutch ", "Off ", 0U, 0U);
  }
}

bool CHwiFeederClutch::isEngaged() {
  int value = 0;
  if (m_pin.Read(&value) != 0) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Clutch ", "read ", 0U, 0U);
    Print("ERROR: Feeder Clutch IO read failed\n");
    return false;
  }
  return value == 1;
}
