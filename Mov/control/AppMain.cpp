/*
 * Brings the motion process up in a fixed order, then gives the calling thread to the QP
 * framework. The framework is initialised first, and the event pools and the subscriber table are
 * in place before the main actor starts. Their storage is static, so it lasts as long as the
 * process.
 */
#include "Mov/control/AppMain.h"

#include <iostream>

#include "Mov/gen/AMain.h"
#include "Shared/common/src/AssertHook.h"
#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/ThreadBanner.h"
#include "Shared/xfc/src/xfc_assert.h"
#include "Shared/xfc/src/xfc_crash_handler.h"
#include "Shared/xfc/src/xfc_task.h"
#include "platform/libtracelog/DebugLog.h"
#include "platform/qp/qpcpp.h"
#include "platform/qp/qs.h"

namespace {

DebugLogModule g_log("../Mov/control/main", 0U, true);

constexpr unsigned kMaxSignals = 1024U;

alignas(8) uint8_t s_PoolA[6656];
alignas(8) uint8_t s_PoolB[0xD0000];
alignas(8) uint8_t s_PoolC[0x20000];
QP::QSubscrList s_subscribers[kMaxSignals];
uint8_t s_traceBuffer[kDebugLogTraceBufferSize];

}  // namespace

int AppMain() {
  ConsoleOpen();
  PrintThreadBanner("mov");
  // From here C++ streams and stdio buffer separately, so output mixed between them may appear out
  // of order.
  std::ios::sync_with_stdio(false);
  {
    QP::QFCritSect cs;
    ConsolePrintf("MOV Main Begin \n");
  }
  InstallCrashHandler("MOV");
  // Device-foundation precondition reports go to the program's assertion report.
  AssertHookSet(&AssertFailed);
  QP::QF::init();
  DebugLogInit(s_traceBuffer, sizeof s_traceBuffer, 4U);
  // Stamped records carry the distance counter.
  DebugLogSetStampSource(&FpgaStampSource);
  LogTrace(g_log, __LINE__, "MOV ", "Main ", "Begin ", 0U, 0U);
  DebugLogSetFilters(kDebugLogMotionFilters, kDebugLogMotionFilterCount);
  DebugLog::setCustomLogger(&DebugLogCustomLogger);
  DebugLog::setLogLocation(2);
  // A failed pinning is only reported; start-up goes on.
  if (!SetCpuAffinity(1)) {
    LogTrace(g_log, __LINE__, "MOV ", "SetCpuAffinity ", "FAIL ", 0U, 0U);
    ConsolePrintf("SetCpuAffinity(%d) FAILED\n", 1);
  }
  // QP needs its pools in ascending block size, because an event comes from the first pool whose
  // blocks fit it. The sizes give 416, 416 and 32 blocks.
  QP::QF::poolInit(s_PoolA, sizeof s_PoolA, 16U);
  QP::QF::poolInit(s_PoolB, sizeof s_PoolB, 2048U);
  QP::QF::poolInit(s_PoolC, sizeof s_PoolC, 4096U);
  QP::QS::obj_dict(s_PoolA, "s_PoolA");
  QP::QS::obj_dict(s_PoolB, "s_PoolB");
  QP::QS::obj_dict(s_PoolC, "s_PoolC");
  // Published and subscribed signals must be below kMaxSignals, the length of this table.
  QP::QF::psInit(s_subscribers, kMaxSignals);
  startAMain();
  ConsolePrintf("RTOS Begin\n");
  LogTrace(g_log, __LINE__, "RTOS Begin ", 0U, 0U);
  return QP::QF::run();
}
