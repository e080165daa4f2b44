#pragma once
// The hub's countdown timer: a named count of whole ticks (one second unless the
// constructor says otherwise), driven by a thread of its own, that calls a callback with
// its user data when the count reaches zero and then pauses.
//
// The callback runs on the timer's thread (or, for a zero count, on the caller's) with
// the timer's mutex released: the hub's callbacks post to a blocking queue whose only
// reader also restarts these timers, so holding the mutex across the callback could
// deadlock. A callback still must not call back into its own timer's destructor.
#include <pthread.h>

#include <chrono>
#include <string>

#include "platform/libtracelog/DebugLog.h"

class CountdownTimer {
 public:
  typedef void (*Callback)(void* userData);
  typedef void* (*ThreadFunction)(void* timer);
  static constexpr std::chrono::milliseconds kDefaultTick{1000};

  CountdownTimer(Callback callback, const char* name, int logLevel, std::chrono::milliseconds tick = kDefaultTick);
  CountdownTimer(const char* name, int logLevel, std::chrono::milliseconds tick = kDefaultTick);
  // Stops and joins the thread.
  virtual ~CountdownTimer();
  CountdownTimer(const CountdownTimer&) = delete;
  CountdownTimer& operator=(const CountdownTimer&) = delete;

  virtual void setCallback(Callback callback);
  // Loads seconds as the initial and remaining count. A non-zero count runs the timer
  // (starting its thread once); zero calls the callback at once.
  virtual void start(int seconds, void* userData);
  // The next tick reloads the initial count and the timer runs.
  virtual void restart();
  virtual void pause();
  virtual bool startThread(ThreadFunction function);
  virtual void run();
  virtual const char* getName() const;
  virtual void setLogLevel(int level);
  virtual void setTimeout(int seconds);

 private:
  static void* threadEntry(void* timer);
  [[nodiscard]] bool lock();
  void unlock();
  void construct();

  std::string m_name;
  pthread_t m_thread;
  bool m_running;  // the thread exists
  bool m_restart;
  bool m_paused;
  int m_initialCount;
  int m_remainingCount;
  Callback m_callback;
  void* m_userData;
  DebugLog m_log;
  pthread_mutex_t m_mutex;
  bool m_mutexReady;
  // Not in the original list: the tick, the wake-up of the thread's sleep and the flag
  // that ends the thread when the timer goes.
  std::chrono::milliseconds m_tick;
  pthread_cond_t m_wake;
  bool m_stopping;
};
