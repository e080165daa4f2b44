#pragma once
// The scanner programs' logger: one object per source file with a module name and
// a level. A message is written when its level does not exceed the logger's level.
// Where it goes is process-wide: the system log, standard error, or a callback.
#include <atomic>
#include <cstddef>
#include <string>

class DebugLog {
 public:
  enum LogLevel { LEVEL_CRIT = 0, LEVEL_ERROR = 1, LEVEL_WARN = 2, LEVEL_NOTICE = 3, LEVEL_INFO = 4, LEVEL_DEBUG = 5 };
  // 2 hands every message to the custom logger (standard error while none is set).
  enum LogLocation { LOCATION_SYSLOG = 0, LOCATION_CONSOLE = 1, LOCATION_CUSTOM = 2 };

  typedef void (*CustomLogger)(const char* file, int line, const char* text);
  // Receives what would go to syslog(3): the priority and the line.
  typedef void (*SystemLogSink)(int priority, const char* text);

  DebugLog(const char* module, int level);
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  void logString(int level, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Writes count bytes in hexadecimal, 16 to a message, each row led by its offset.
  void logData(int level, int line, const void* data, size_t count);
  // Bytes a row of logData shows, and a line buffer that holds a row at any offset
  // (16 hex digits, ':' and " XX" per byte, terminator).
  static constexpr size_t kDataRowBytes = 16;
  static constexpr size_t kDataLineSize = 2 * sizeof(size_t) + 1 + 3 * kDataRowBytes + 1;
  // One row of logData: the offset in at least four hex digits and up to 16 bytes.
  static void formatDataLine(char* text, size_t size, size_t offset, const unsigned char* row, size_t rowBytes);
  void setLogLevel(int level) { m_level.store(level); }
  int getLogLevel() const { return m_level.load(); }
  const std::string& getModule() const { return m_module; }

  // Location 0, 1 or 2; other values are ignored. The console is the default.
  static void setLogLocation(int location);
  static int getLogLocation();
  static void setCustomLogger(CustomLogger logger);
  // Replaces syslog(3) (tests capture with it); null restores it.
  static void setSystemLogSink(SystemLogSink sink);

  // Lines for the console and the system log go to a thread of the logger's own, which
  // writes them in the order they were logged: a caller pays a queue push instead of a
  // write (the hub's threads log a dozen lines on a lock request's way). The callback
  // stays on the caller's thread. At most kQueuedBytesMax wait; a caller finding the
  // queue full waits for room, so nothing is dropped. The thread starts with every signal
  // blocked. False when it could not start: lines are then written at once, as before.
  static bool startBackgroundWriter();
  // Writes what is queued and ends the thread (also registered with atexit by the start);
  // later lines are written at once.
  static void stopBackgroundWriter();
  // Returns once every line queued before the call is written.
  static void flushBackgroundWriter();
  // For the crash handler (async-signal-safe calls only): writes the console lines still
  // queued to standard error, unless the queue is locked at that moment or the console
  // takes no bytes for 100 ms, and leaves the queue locked (the process is ending). Lines
  // the thread was writing and queued system-log lines are not written.
  static void writeQueuedAtCrash();
  static constexpr size_t kQueuedBytesMax = 1 << 20;

 private:
  void write(int level, int line, const char* text) const;

  std::string m_module;
  std::atomic<int> m_level;
};
