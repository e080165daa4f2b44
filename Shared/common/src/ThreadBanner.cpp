#include "Shared/common/src/ThreadBanner.h"

#include <sched.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "Shared/common/src/Console.h"
#include "platform/qp/qpcpp.h"

namespace {

constexpr size_t kBannerField = 32U;  // at most 31 characters of the name

}  // namespace

void PrintThreadBanner(const char* format, ...) {
  char field[kBannerField];
  va_list args;
  va_start(args, format);
  vsnprintf(field, sizeof field, format, args);
  va_end(args);
  sched_param param{};
  (void)sched_getparam(0, &param);  // a failed query leaves priority 0 in the banner
  // Under the framework's lock, as the framework's own thread banners: a line another
  // thread prints in pieces holding it (an actor's start report) is never cut by this one.
  QP::QFCritSect cs;
  ConsolePrintf("PID[%3u] Prio=%-2u: %s\n", static_cast<unsigned>(gettid()),
                static_cast<unsigned>(param.sched_priority), field);
}
