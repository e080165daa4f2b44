/*
 * Counts ticks down on a thread of its own and runs a callback when the count runs out. Callers
 * change only the count and the flags, under the mutex; the thread looks at them once a tick has
 * ended, so a request takes effect then and not at once. A non-zero start creates the thread if
 * there is none yet. It then goes on ticking, even while paused, until the destructor sets the
 * stop flag, wakes it and joins it.
 */
#include "wren/CountdownTimer.h"

#include <cerrno>
#include <ctime>

#include "wren/ControlProcessor.h"

// A tick of zero or less falls back to kDefaultTick: its deadline would have passed already, and
// run would count without sleeping.
CountdownTimer::CountdownTimer(Callback callback, const char* name, int logLevel, std::chrono::milliseconds tick)
    : m_name(name != nullptr ? name : ""),
      m_thread(),
      m_running(false),
      m_restart(false),
      m_paused(true),
      m_initialCount(0),
      m_remainingCount(0),
      m_callback(callback),
      m_userData(nullptr),
      m_log("CountdownTimer", logLevel),
      m_mutex(),
      m_mutexReady(false),
      m_tick(tick.count() > 0 ? tick : kDefaultTick),
      m_wake(),
      m_stopping(false) {
  construct();
}

CountdownTimer::CountdownTimer(const char* name, int logLevel, std::chrono::milliseconds tick)
    : CountdownTimer(nullptr, name, logLevel, tick) {}

// Sets m_mutexReady last, once both the mutex and the condition exist. Until then lock reports
// EINVAL, so callers leave the count and flags alone and the destructor destroys nothing.
void CountdownTimer::construct() {
  pthread_mutexattr_t attributes;
  int error = pthread_mutexattr_init(&attributes);
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d initializing mutex attributes %s timer", error,
                    m_name.c_str());
    return;
  }
  // With error checking, a thread that locks twice gets an error that lock logs, where a default
  // mutex could hang it.
  error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__,
                    "Error %d setting mutex attribute to PTHREAD_MUTEX_ERRORCHECK %s timer", error, m_name.c_str());
  }
  if (error == 0) {
    error = pthread_mutex_init(&m_mutex, &attributes);
    if (error != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d creating mutex %s timer", error, m_name.c_str());
    }
  }
  (void)pthread_mutexattr_destroy(&attributes);  // an initialised attribute object is always destroyed
  if (error != 0) return;
  pthread_condattr_t condition;
  error = pthread_condattr_init(&condition);
  // run takes its deadlines from the monotonic clock. Measured against the condition's default,
  // the real-time clock, they would lie far in the past and each wait would end at once.
  if (error == 0) error = pthread_condattr_setclock(&condition, CLOCK_MONOTONIC);
  if (error == 0) error = pthread_cond_init(&m_wake, &condition);
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d creating the tick condition %s timer", error,
                    m_name.c_str());
    (void)pthread_mutex_destroy(&m_mutex);  // unused so far
    return;
  }
  (void)pthread_condattr_destroy(&condition);  // an initialised attribute object is always destroyed
  m_mutexReady = true;
}

CountdownTimer::~CountdownTimer() {
  if (!m_mutexReady) return;
  bool join = false;
  if (lock()) {
    join = m_running;
    m_stopping = true;
    (void)pthread_cond_signal(&m_wake);  // cannot fail on an initialised condition
    unlock();
  }
  // The mutex must be free before the join, because the thread takes it again to leave its wait. A
  // callback in progress is waited for as well.
  if (join) {
    m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Killing %s thread", m_name.c_str());
    const int error = pthread_join(m_thread, nullptr);
    if (error != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "pthread_join() %s thread failed %d", m_name.c_str(), error);
    }
  }
  (void)pthread_cond_destroy(&m_wake);    // nobody waits any more
  (void)pthread_mutex_destroy(&m_mutex);  // nobody holds it any more
}

bool CountdownTimer::lock() {
  const int error = m_mutexReady ? pthread_mutex_lock(&m_mutex) : EINVAL;
  if (error != 0)
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d getting mutex %s timer", error, m_name.c_str());
  return error == 0;
}

void CountdownTimer::unlock() {
  const int error = pthread_mutex_unlock(&m_mutex);
  if (error != 0)
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d releasing mutex %s timer", error, m_name.c_str());
}

void CountdownTimer::setCallback(Callback callback) {
  if (!lock()) return;
  m_callback = callback;
  unlock();
}

// A start during a countdown begins it anew, and the tick already under way counts as the first: 5
// given in mid-tick expires after 4 to 5 ticks.
void CountdownTimer::start(int seconds, void* userData) {
  if (!lock()) return;
  m_initialCount = seconds;
  m_remainingCount = seconds;
  m_userData = userData;
  Callback callNow = nullptr;
  if (seconds != 0) {
    // A restart still pending would spend the next tick on reloading a count that is already
    // fresh.
    m_restart = false;
    m_paused = false;
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Starting %s timer for %d second timeout", m_name.c_str(),
                    seconds);
    if (!m_running) (void)startThread(&CountdownTimer::threadEntry);  // a failure is logged there
  } else if (m_callback != nullptr) {
    callNow = m_callback;
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__,
                    "Request to start %s timer with zero count: invoking callback immediately 0x%x", m_name.c_str(),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(callNow)));
  } else {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__,
                    "Request to start %s timer with zero count: ignoring NULL callback", m_name.c_str());
  }
  unlock();
  if (callNow != nullptr) callNow(userData);
}

// Only leaves a request for the thread, and creates none. The tick that reloads is not counted, so
// with an initial count of 5 the callback comes 5 to 6 ticks after the call.
void CountdownTimer::restart() {
  if (!lock()) return;
  m_restart = true;
  m_paused = false;
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Restarting %s timer", m_name.c_str());
  unlock();
}

void CountdownTimer::pause() {
  if (!lock()) return;
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Pausing %s timer", m_name.c_str());
  m_paused = true;
  unlock();
}

// Releases the mutex before restart, which takes it itself. A paused timer runs again after this.
void CountdownTimer::setTimeout(int seconds) {
  if (lock()) {
    m_initialCount = seconds;
    unlock();
  }
  restart();
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Set Timeout to %d seconds", seconds);
}

// Called with the mutex held (from start).
bool CountdownTimer::startThread(ThreadFunction function) {
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Starting %s thread", m_name.c_str());
  // Joinable, not detached: the destructor waits for the thread, so it never outlives
  // the object it ticks.
  const int error = pthread_create(&m_thread, nullptr, function, this);
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Failure %d to create %s thread: 0x%x", error, m_name.c_str(),
                    static_cast<unsigned>(error));
    return false;
  }
  // start still holds the mutex here, so the new thread waits in run's lock until the count and
  // flags are complete.
  m_running = true;
  return true;
}

void* CountdownTimer::threadEntry(void* timer) {
  ControlProcessor::Leave();  // a control thread may have started it
  static_cast<CountdownTimer*>(timer)->run();
  return nullptr;
}

// Holds the mutex throughout, except while it waits and while the callback runs.
void CountdownTimer::run() {
  if (!lock()) return;
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Starting %s for %d second timeout", m_name.c_str(), m_initialCount);
  // The restart flag is left as it is: start cleared it, and a restart asked for before
  // this thread got here (a loaded machine) must still reload the count.
  for (;;) {
    // One tick: sleep with the mutex released, so callers never wait for the tick.
    timespec due;
    (void)clock_gettime(CLOCK_MONOTONIC, &due);  // cannot fail for this clock
    const auto tick = std::chrono::duration_cast<std::chrono::nanoseconds>(m_tick).count();
    // Carries whole seconds over, since the wait refuses a tv_nsec of a full second or more:
    // 700000000 plus a 1000 ms tick is 1700000000, which adds 1 second and leaves 700000000.
    const long long nanoseconds = static_cast<long long>(due.tv_nsec) + tick;
    due.tv_sec += static_cast<time_t>(nanoseconds / 1000000000LL);
    due.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    // The deadline stays fixed across the loop, so an early wake-up neither shortens nor lengthens
    // the tick.
    int waited = 0;
    while (!m_stopping && waited != ETIMEDOUT) waited = pthread_cond_timedwait(&m_wake, &m_mutex, &due);
    if (m_stopping) break;
    if (m_paused) continue;
    if (m_restart) {
      m_restart = false;
      m_remainingCount = m_initialCount;
      continue;
    }
    // Compares the value before the decrement: a count of 3 passes two ticks as 3 and 2, and
    // expires on the third, which finds 1.
    if (m_remainingCount-- != 1) continue;
    const Callback callback = m_callback;
    void* const userData = m_userData;
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s timer expired between %d and %d seconds", m_name.c_str(),
                    m_initialCount - 1, m_initialCount);
    // Set before the callback runs, so that a start or restart made from inside it, which clears
    // the flag, is not undone afterwards.
    m_paused = true;
    if (callback == nullptr) continue;
    unlock();
    callback(userData);
    if (!lock()) return;
  }
  unlock();
}

const char* CountdownTimer::getName() const { return m_name.c_str(); }

void CountdownTimer::setLogLevel(int level) { m_log.setLogLevel(level); }
