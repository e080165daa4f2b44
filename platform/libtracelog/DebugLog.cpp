#include "platform/libtracelog/DebugLog.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::atomic<int> g_location{DebugLog::LOCATION_CONSOLE};
std::atomic<DebugLog::CustomLogger> g_custom{nullptr};
std::atomic<DebugLog::SystemLogSink> g_sink{nullptr};

const char* const kLevelNames[] = {"CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG"};
const int kPriorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

int LevelIndex(int level) { return level < 0 ? 0 : (level > 5 ? 5 : level); }

std::string Format(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// One line on its way: for the console with its line feed, for the system log with its
// priority.
struct QueuedLine {
  bool console;
  int priority;
  std::string text;
};

void WriteSystemLog(int priority, const char* entry) {
  const DebugLog::SystemLogSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(priority, entry);
  } else {
    syslog(priority, "%s", entry);
  }
}

// Console lines go out together, one write per run of them.
void WriteLines(const std::vector<QueuedLine>& lines, std::string& run) {
  for (size_t i = 0; i < lines.size();) {
    if (!lines[i].console) {
      WriteSystemLog(lines[i].priority, lines[i].text.c_str());
      ++i;
      continue;
    }
    run.clear();
    for (; i < lines.size() && lines[i].console; ++i) run += lines[i].text;
    // Standard error is unbuffered: the run is written at once. A console that is gone
    // has nobody to tell.
    (void)std::fwrite(run.data(), 1, run.size(), stderr);
  }
}

// The writer's thread. A line pushed while the thread sleeps for good wakes it; it then
// gathers for kGatherMs, writes, and looks again every kLookMs while lines keep coming,
// so a busy program's lines cost their callers no wake-up. Stop, a flush and a queue
// half full cut the waits short.
class BackgroundWriter {
 public:
  static constexpr std::chrono::milliseconds kGatherMs{2};
  static constexpr std::chrono::milliseconds kLookMs{5};
  static constexpr int kCrashWaitMs = 100;

  bool Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return true;
    if (m_stopping) return false;  // the thread is being joined
    // Signals go to the program's own threads, never to the logger's.
    sigset_t all;
    sigset_t previous;
    (void)sigfillset(&all);                               // cannot fail
    (void)pthread_sigmask(SIG_SETMASK, &all, &previous);  // valid arguments: cannot fail
    try {
      m_thread = std::thread([this] { Run(); });
      m_running = true;
    } catch (const std::system_error&) {
      // No thread: lines are written by their callers, as without the writer.
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // as above
    return m_running;
  }

  void Stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running || m_stopping) return;  // a second stop finds it ending or ended
    m_stopping = true;
    m_wake.notify_one();
    lock.unlock();
    m_thread.join();
    lock.lock();
    m_stopping = false;
  }

  // False when the writer does not run: the caller writes the line itself.
  bool Push(bool console, int priority, std::string& text) {
    // A sink that logs writes its own lines: waiting for room on the writer's own thread
    // would never end.
    if (t_onWriter) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running) return false;
    m_room.wait(lock, [this] { return m_queuedBytes < DebugLog::kQueuedBytesMax || !m_running; });
    if (!m_running) return false;
    m_queuedBytes += text.size();
    m_queue.push_back(QueuedLine{console, priority, std::move(text)});
    ++m_pushed;
    const bool wake = m_sleeping || Hurried();
    lock.unlock();
    if (wake) m_wake.notify_one();
    return true;
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t target = m_pushed;
    ++m_flushing;
    m_wake.notify_one();
    m_written.wait(lock, [this, target] { return m_done >= target || !m_running; });
    --m_flushing;
  }

  void WriteQueuedAtCrash() {
    if (!m_mutex.try_lock()) return;  // whoever holds it may be the crashed thread
    for (const QueuedLine& line : m_queue) {
      if (!line.console) continue;
      const char* bytes = line.text.data();
      size_t left = line.text.size();
      while (left > 0) {
        // A console nobody reads would hold the ending process for ever.
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&out, 1, kCrashWaitMs) != 1 || (out.revents & POLLOUT) == 0) return;
        const ssize_t n = ::write(STDERR_FILENO, bytes, left);
        if (n <= 0) return;  // the console is gone
        bytes += n;
        left -= static_cast<size_t>(n);
      }
    }
    // Left locked: the process is ending, and no line may follow these out of order.
  }

 private:
  // Reasons to write now rather than after the wait.
  bool Hurried() const { return m_stopping || m_flushing > 0 || m_queuedBytes >= DebugLog::kQueuedBytesMax / 2; }

  void Run() {
    t_onWriter = true;
    std::vector<QueuedLine> batch;
    std::string run;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_queue.empty() && !m_stopping) {
        // Lines that come during the look need no wake-up.
        if (!Hurried()) (void)m_wake.wait_for(lock, kLookMs, [this] { return Hurried(); });
        if (m_queue.empty() && !m_stopping) {
          m_sleeping = true;
          m_wake.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
          m_sleeping = false;
          // The first line of a burst: the rest come with it.
          if (!Hurried()) (void)m_wake.wait_for(lock, kGatherMs, [this] { return Hurried(); });
        }
      }
      if (m_queue.empty()) break;  // stopping, and everything is written
      batch.swap(m_queue);
      m_queuedBytes = 0;
      const uint64_t taken = m_pushed;
      m_room.notify_all();
      lock.unlock();
      WriteLines(batch, run);
      batch.clear();
      lock.lock();
      m_done = taken;
      m_written.notify_all();
    }
    // Lines logged from now on are written by their callers, after these.
    m_running = false;
    m_room.notify_all();
    m_written.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_room;
  std::condition_variable m_written;
  std::vector<QueuedLine> m_queue;
  size_t m_queuedBytes = 0;
  uint64_t m_pushed = 0;
  uint64_t m_done = 0;
  int m_flushing = 0;
  bool m_running = false;
  bool m_stopping = false;
  bool m_sleeping = false;
  std::thread m_thread;
  static thread_local bool t_onWriter;
};

thread_local bool BackgroundWriter::t_onWriter = false;

// Never destroyed: a thread may log while the program ends.
std::atomic<BackgroundWriter*> g_writer{nullptr};

BackgroundWriter* Writer() {
  static BackgroundWriter* const writer = new BackgroundWriter();
  return writer;
}

}  // namespace

DebugLog::DebugLog(const char* module, int level) : m_module(module != nullptr ? module : ""), m_level(level) {}

DebugLog::~DebugLog() {}

void DebugLog::logString(int level, int line, const char* format, ...) {
  if (level > getLogLevel() || format == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  write(level, line, text.c_str());
}

void DebugLog::logData(int level, int line, const void* data, size_t count) {
  if (level > getLogLevel() || data == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Each row is at most what is left, so the offset never passes the count (no wrap).
  for (size_t offset = 0; offset < count;) {
    const size_t row = std::min<size_t>(kDataRowBytes, count - offset);
    char text[kDataLineSize];
    formatDataLine(text, sizeof text, offset, bytes + offset, row);
    write(level, line, text);
    offset += row;
  }
}

void DebugLog::formatDataLine(char* text, size_t size, size_t offset, const unsigned char* row, size_t rowBytes) {
  if (text == nullptr || size == 0) return;
  text[0] = '\0';
  int used = std::snprintf(text, size, "%04zX:", offset);
  for (size_t i = 0; i < rowBytes && i < kDataRowBytes && used > 0 && static_cast<size_t>(used) < size; ++i) {
    used += std::snprintf(text + used, size - static_cast<size_t>(used), " %02X", row[i]);
  }
}

void DebugLog::write(int level, int line, const char* text) const {
  const int location = g_location.load();
  const CustomLogger custom = g_custom.load();
  if (location == LOCATION_CUSTOM && custom != nullptr) {
    custom(m_module.c_str(), line, text);
    return;
  }
  const char* levelName = kLevelNames[LevelIndex(level)];
  const bool console = location != LOCATION_SYSLOG;
  // "<module>:<line> <LEVEL>: <text>", built in one allocation.
  char number[16];
  const int digits = std::snprintf(number, sizeof number, ":%d ", line);
  const size_t textLength = std::strlen(text);
  std::string entry;
  entry.reserve(m_module.size() + static_cast<size_t>(digits) + std::strlen(levelName) + 2 + textLength + 1);
  entry.append(m_module).append(number, static_cast<size_t>(digits)).append(levelName).append(": ").append(text, textLength);
  if (console) entry += '\n';
  const int priority = kPriorities[LevelIndex(level)];
  BackgroundWriter* const writer = g_writer.load();
  if (writer != nullptr && writer->Push(console, priority, entry)) return;
  if (console) {
    (void)std::fwrite(entry.data(), 1, entry.size(), stderr);  // as in WriteLines
  } else {
    WriteSystemLog(priority, entry.c_str());
  }
}

bool DebugLog::startBackgroundWriter() {
  BackgroundWriter* const writer = Writer();
  static std::once_flag atExit;
  std::call_once(atExit, [] { (void)std::atexit(&DebugLog::stopBackgroundWriter); });  // only fails for want of room: the program's own end stops it then
  if (!writer->Start()) return false;
  g_writer.store(writer);
  return true;
}

void DebugLog::stopBackgroundWriter() {
  BackgroundWriter* const writer = g_writer.load();
  if (writer != nullptr) writer->Stop();
}

void DebugLog::flushBackgroundWriter() {
  BackgroundWriter* const writer = g_writer.load();
  if (writer != nullptr) writer->Flush();
}

void DebugLog::writeQueuedAtCrash() {
  BackgroundWriter* const writer = g_writer.load();
  if (writer != nullptr) writer->WriteQueuedAtCrash();
}

void DebugLog::setLogLocation(int location) {
  if (location >= LOCATION_SYSLOG && location <= LOCATION_CUSTOM) g_location.store(location);
}

int DebugLog::getLogLocation() { return g_location.load(); }

void DebugLog::setCustomLogger(CustomLogger logger) { g_custom.store(logger); }

void DebugLog::setSystemLogSink(SystemLogSink sink) { g_sink.store(sink); }
