#pragma once
// Time of the host library: network time and timers, on the clock of os_clock.h.
#include <cstdint>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_types.h"

// Network time: the UTC time of a time server (SNTP over UDP) into record. The
// server is "host" or "host:port" (port 123 when none; "[v6]:port" for an IPv6
// address); null or empty takes the NtpServer registry value. 0; 3 null record; 1 failure.
EOSSTS OsTimeGetNetwork(OsTimeRecord* record, const char* server);
// Reads the last offset of a time-tool line ("16:44:50, +00.0123456s") and gives
// now (UTC) plus its whole seconds: 0; 3 empty text; 1 unreadable.
EOSSTS OsTimeFromStripchart(const char* text, OsTimeRecord* record);

class COsThread;
class COsTimeImpl;

// The timer's callback: 0 keeps the timer running, any other value ends it.
typedef uint32_t (*OsCallbackTimer)(void* argument);

// A periodic timer: the callback runs on the object's "Timer" thread one interval
// after the start and then after every further interval. A callback may delete its
// timer: the timer then ends once that callback has returned.
class COsTime {
 public:
  COsTime();
  ~COsTime();
  COsTime(const COsTime&) = delete;
  COsTime& operator=(const COsTime&) = delete;

  // 0 started; 1 refused (bad interval or callback, or a timer already running,
  // which then uses the new interval, callback and argument).
  EOSSTS TimerStart(int32_t intervalMs, OsCallbackTimer callback, void* argument);
  // Asks the timer thread to end; returns 0 at once.
  EOSSTS TimerStop();
  OsCallbackTimer TimerGetCallback();
  void* TimerGetArg();
  // 2 while the timer thread is alive, else 1.
  int32_t TimerIsRunning();

 private:
  friend uint32_t OsTimerProcStart(COsThread* thread);
  COsTimeImpl* m_postimeimpl;
};

// The procedure of the "Timer" thread; its argument is the COsTime.
uint32_t OsTimerProcStart(COsThread* thread);
