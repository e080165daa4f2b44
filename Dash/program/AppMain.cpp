/*
 * Brings the framework up in dependency order and then hands the thread to its event loop. Logging
 * comes first so that later steps can trace, then the event pools and the subscription table, and
 * last the main actor, which relies on all of them. The buffers are static because the framework
 * keeps pointers into them.
 */
#include "Dash/program/AppMain.h"

#include <cstdint>

#include "Dash/gen/src/AMain.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/ThreadBanner.h"
#include "Shared/xfc/src/xfc_crash_handler.h"
#include "platform/libtracelog/DebugLog.h"
#include "platform/qp/qpcpp.h"
#include "platform/qp/qs.h"
#include "platform/qp/qt/qf_qt.h"

namespace {

DebugLogModule g_log("AppMain.cpp", 0U, false);

constexpr uint32_t kTraceBytes = 1048576U;
constexpr unsigned kTraceChannels = 4U;
constexpr uint32_t kSmallBlocks = 240U, kSmallSize = 16U;
constexpr uint32_t kMediumBlocks = 120U, kMediumSize = 2048U;
constexpr uint32_t kLargeBlocks = 30U, kLargeSize = 16656U;
constexpr uint_fast16_t kMaxSignal = 1024U;
constexpr int kCustomLocation = 2;  // the outside logger's messages go to the custom hook

// Live for the whole process (the framework and actor threads use them).
uint8_t g_traceBuffer[kTraceBytes];
// Elements of uint64_t keep the blocks 8-byte aligned; 240 blocks of 16 bytes make 480 elements.
// Block sizes should stay multiples of 8 so that the division loses nothing.
uint64_t g_smallPool[kSmallBlocks * kSmallSize / sizeof(uint64_t)];
uint64_t g_mediumPool[kMediumBlocks * kMediumSize / sizeof(uint64_t)];
uint64_t g_largePool[kLargeBlocks * kLargeSize / sizeof(uint64_t)];
QP::QSubscrList g_subscriptions[kMaxSignal];

}  // namespace

int AppMain() {
  ConsoleOpen();
  PrintThreadBanner("%s", "dash");
  ConsolePrintf("Dash Main Begin \n");
  InstallCrashHandler("DASH");
  QP::QF::init();
  DebugLogInit(g_traceBuffer, kTraceBytes, kTraceChannels);
  LogTrace(g_log, __LINE__, "DASH ", "Main ", "Begin ", 0U, 0U);
  DebugLogSetFilters(kDebugLogPanelFilters, kDebugLogPanelFilterCount);
  DebugLog::setCustomLogger(&DebugLogCustomLogger);
  DebugLog::setLogLocation(kCustomLocation);
  // Pools must be registered in ascending block size, since an event is taken from the first pool
  // whose blocks fit: 16 bytes use the small pool, 17 the medium one. This order also fixes the
  // QF_pool_ indexes named below.
  QP::QF::poolInit(g_smallPool, sizeof g_smallPool, kSmallSize);
  QP::QF::poolInit(g_mediumPool, sizeof g_mediumPool, kMediumSize);
  QP::QF::poolInit(g_largePool, sizeof g_largePool, kLargeSize);
  QP::QS::obj_dict(&QP::QF_pool_[0], "small_pool");
  QP::QS::obj_dict(&QP::QF_pool_[1], "medium_pool");
  QP::QS::obj_dict(&QP::QF_pool_[2], "large_pool");
  // The table is indexed by signal, so only signals below 1024 can be subscribed to or published.
  QP::QF::psInit(g_subscriptions, kMaxSignal);
  QF_setTickDrain(&DebugLogTickDrain);
  StartAMain();
  ConsolePrintf("DASH Main Started\n");
  return QP::QF::run();
}
