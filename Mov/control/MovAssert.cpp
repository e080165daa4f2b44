/*
 * Turns a failed framework assertion into a console line, a trace record and two mailbox events,
 * and supplies a millisecond clock. The atomic flag g_reported is the gate: the caller that flips
 * it reports, and later callers return at once. The second event carries the code that
 * MovAssertCode builds from the module name and id.
 */
#include "Mov/control/MovAssert.h"

#include <time.h>

#include <atomic>
#include <cstring>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {

DebugLogModule g_log("../Mov/control/main", 0U, true);

std::atomic<bool> g_reported{false};

uint32_t Digit(const char* module, char mark) {
  const char* const at = strchr(module, mark);
  if (at == nullptr) return 0U;
  // If the mark ends the string, this reads the terminating zero, which matches no range and gives
  // 0.
  const char c = at[1];
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 10);
  return 0U;
}

}  // namespace

uint32_t MovAssertCode(const char* module, int id) {
  if (module == nullptr) module = "";
  // "qf_act" with id 100 gives 15 and 10 as digits, so 0x0F0A0064. The fields stay apart while id
  // is within 0 to 65535.
  return Digit(module, 'q') << 24 | Digit(module, '_') << 16 | static_cast<uint32_t>(id);
}

void MovReportAssertion(const char* module, int id) {
  if (g_reported.exchange(true)) return;  // only the first failed assertion is reported
  if (module == nullptr) module = "";
  {
    QP::QFCritSect cs;
    ConsolePrintf("\nAssertion failed in %s, id %d\n", module, id);
  }
  LogTrace(g_log, __LINE__, "ERROR: ", "Assert file ", module, static_cast<uint32_t>(id), 0U);
  postToMailboxStd(g_pAMailbox, nullptr, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_FIRMWARE_ERROR, 161U, 0U);
  postToMailboxStd(g_pAMailbox, nullptr, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_FIRMWARE_ERROR, MovAssertCode(module, id),
                   0U);
}

uint32_t GetMonotonicMs() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC_RAW, &now);  // cannot fail for this clock
  // Unsigned subtraction of two readings stays right across the wrap, for spans under about 49.7
  // days.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000U +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000U);
}
