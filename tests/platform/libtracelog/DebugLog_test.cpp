/*
 * Checks how log lines are filtered by level, formatted and routed to a callback, the system-log
 * sink or standard error, first written directly and then through the background writer. The base
 * fixture installs recording functions that append to two shared vectors, and tests compare those
 * records, or captured standard error, with expected text. The writer fixture adds a gate that can
 * hold the writer's thread inside the sink, so a test decides when queued lines drain. With the
 * writer running, a test has to flush or stop it before reading the results, because lines then
 * arrive from another thread.
 */
#include "platform/libtracelog/DebugLog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Entry = std::tuple<std::string, int, std::string>;  // file or priority, line, text

// Guards both vectors while loggers may be running; tests read them without it once the logging
// threads are joined or the writer is flushed or stopped.
std::mutex g_mutex;
std::vector<Entry> g_custom;
std::vector<std::pair<int, std::string>> g_system;

void Custom(const char* file, int line, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_custom.emplace_back(file, line, text);
}

// Runs on whichever thread delivers the line: the writer's while it runs, otherwise the caller's.
void System(int priority, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_system.emplace_back(priority, text);
}

// Routes the process's loggers for one test and restores the console afterwards.
class DebugLogTest : public ::testing::Test {
 protected:
  // Starts each test with empty records and the callback as destination; a test of another
  // destination switches the location itself.
  void SetUp() override {
    g_custom.clear();
    g_system.clear();
    DebugLog::setCustomLogger(&Custom);
    DebugLog::setSystemLogSink(&System);
    DebugLog::setLogLocation(DebugLog::LOCATION_CUSTOM);
  }
  void TearDown() override {
    DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE);
    DebugLog::setCustomLogger(nullptr);
    DebugLog::setSystemLogSink(nullptr);
  }
};

TEST_F(DebugLogTest, EveryMessageFromFourThreadsReachesTheCallbackOnce) {
  constexpr int kThreads = 4, kMessages = 250;
  DebugLog log("../Shared/common/src/QpMailbox", 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kMessages; ++i) log.logString(1, t * 1000 + i, "thread %d message %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(g_custom.size(), static_cast<size_t>(kThreads * kMessages));
  std::map<int, std::string> byLine;
  for (const Entry& e : g_custom) {
    EXPECT_EQ(std::get<0>(e), "../Shared/common/src/QpMailbox");
    // emplace reports false for a key already present, so a message delivered twice fails here;
    // together with the size check above, this also rules out a lost one.
    EXPECT_TRUE(byLine.emplace(std::get<1>(e), std::get<2>(e)).second) << "line " << std::get<1>(e) << " twice";
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kMessages; i += 97) {
      EXPECT_EQ(byLine[t * 1000 + i], "thread " + std::to_string(t) + " message " + std::to_string(i));
    }
  }
}

// Lower numbers are more severe: a logger at 3 writes levels 3 and 1 but not 5, and a logger at 0
// still writes level 0. The end shows that raising the level of an existing logger takes effect on
// its next message.
TEST_F(DebugLogTest, MessageIsWrittenWhenItsLevelDoesNotExceedTheLoggers) {
  const struct {
    int loggerLevel;
    int messageLevel;
    bool written;
  } rows[] = {{3, 5, false}, {5, 5, true}, {3, 3, true}, {3, 1, true}, {0, 1, false}, {0, 0, true}, {4, 5, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.loggerLevel) + "/" + std::to_string(row.messageLevel));
    g_custom.clear();
    DebugLog log("CUserEventQ", row.loggerLevel);
    log.logString(row.messageLevel, 7, "m");
    EXPECT_EQ(g_custom.size(), row.written ? 1U : 0U);
  }
  DebugLog log("CUserEventQ", 3);
  log.setLogLevel(5);
  EXPECT_EQ(log.getLogLevel(), 5);
  g_custom.clear();
  log.logString(5, 8, "now written");
  EXPECT_EQ(g_custom, (std::vector<Entry>{{"CUserEventQ", 8, "now written"}}));
}

TEST_F(DebugLogTest, LogDataWritesItsBytesInHex) {
  DebugLog log("TubeMaster", 5);
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
  log.logData(4, 12, bytes, 20);
  log.logData(4, 13, bytes, 0);
  EXPECT_EQ(g_custom, (std::vector<Entry>{
                          {"TubeMaster", 12, "0000: A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"},
                          {"TubeMaster", 12, "0010: B0 B1 B2 B3"},
                      }));
}

// Counts rows instead of storing them, since the large dump yields over a million; only the newest
// text is kept.
std::atomic<size_t> g_lines{0};
std::string g_lastLine;

void CountLines(const char*, int, const char* text) {
  g_lines.fetch_add(1);
  g_lastLine = text;
}

// 2^24 + 16 bytes at 16 per row give 2^20 + 1 rows, and the last one starts at offset 0x1000000.
TEST_F(DebugLogTest, LogDataPastSixteenMebibytesKeepsEveryDigit) {
  // The last row sits at a seven-digit offset and is full; every byte must still show.
  std::vector<unsigned char> bytes((size_t{1} << 24) + 16, 0x11);
  bytes[bytes.size() - 1] = 0xAB;
  DebugLog::setCustomLogger(&CountLines);
  g_lines = 0;
  DebugLog log("UsbSlave", 5);
  log.logData(4, 3, bytes.data(), bytes.size());
  EXPECT_EQ(g_lines.load(), (size_t{1} << 20) + 1);
  EXPECT_EQ(g_lastLine, "1000000: 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 AB");
}

// Calls the row formatter directly, since no real buffer could reach these offsets. The widest
// case has 16 offset digits, a colon and 16 times three characters, 65 in all, so kDataLineSize
// must hold at least 66 with the terminator.
TEST_F(DebugLogTest, DataRowsAtOffsetsBeyondThirtyTwoBitsAreWrittenWhole) {
  unsigned char row[16];
  for (int i = 0; i < 16; ++i) row[i] = static_cast<unsigned char>(0xF0 + i);
  const struct {
    size_t offset;
    size_t bytes;
    const char* text;
  } rows[] = {
      {0xFFFFFFF0u, 15, "FFFFFFF0: F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE"},
      {size_t{0x100000000}, 2, "100000000: F0 F1"},
      {SIZE_MAX - 15, 16, "FFFFFFFFFFFFFFF0: F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF"},
  };
  for (const auto& r : rows) {
    char text[DebugLog::kDataLineSize];
    DebugLog::formatDataLine(text, sizeof text, r.offset, row, r.bytes);
    EXPECT_STREQ(text, r.text);
  }
}

// The two brackets around the 3000 characters show that both the start and the end of the
// formatted text survive.
TEST_F(DebugLogTest, LongMessagesAreNotCut) {
  DebugLog log("main", 3);
  const std::string big(3000, 'x');
  log.logString(3, 1, "<%s>", big.c_str());
  ASSERT_EQ(g_custom.size(), 1U);
  EXPECT_EQ(std::get<2>(g_custom[0]), "<" + big + ">");
}

// Levels 0 to 5 map to LOG_CRIT to LOG_DEBUG, and the text gains the module, line and level name
// but no trailing newline, unlike the console form.
TEST_F(DebugLogTest, SystemLogLocationGoesToTheSinkWithThePriorityOfTheLevel) {
  DebugLog::setLogLocation(DebugLog::LOCATION_SYSLOG);
  DebugLog log("LockingPort", 5);
  const struct {
    int level;
    int priority;
    const char* text;
  } rows[] = {{0, LOG_CRIT, "LockingPort:40 CRIT: n=0"},    {1, LOG_ERR, "LockingPort:40 ERROR: n=1"},
              {2, LOG_WARNING, "LockingPort:40 WARN: n=2"}, {3, LOG_NOTICE, "LockingPort:40 NOTICE: n=3"},
              {4, LOG_INFO, "LockingPort:40 INFO: n=4"},    {5, LOG_DEBUG, "LockingPort:40 DEBUG: n=5"}};
  for (const auto& row : rows) log.logString(row.level, 40, "n=%d", row.level);
  ASSERT_EQ(g_system.size(), 6U);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_system[i].first, rows[i].priority);
    EXPECT_EQ(g_system[i].second, rows[i].text);
  }
  // A line goes to one destination: the callback is still installed here but must not be called.
  EXPECT_TRUE(g_custom.empty());
}

TEST_F(DebugLogTest, ConsoleIsStandardErrorAlsoForTheCustomLocationWithoutCallback) {
  DebugLog log("CountdownTimer", 5);
  // The second pass selects the callback location with no callback set, which has to fall back to
  // standard error rather than lose the line.
  for (int location : {DebugLog::LOCATION_CONSOLE, DebugLog::LOCATION_CUSTOM}) {
    SCOPED_TRACE(location);
    DebugLog::setLogLocation(location);
    DebugLog::setCustomLogger(nullptr);
    testing::internal::CaptureStderr();
    log.logString(5, 99, "Starting %s timer", "Usb");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CountdownTimer:99 DEBUG: Starting Usb timer\n");
  }
  EXPECT_TRUE(g_system.empty());
}

// A value outside the known locations leaves the current one, set to the callback by SetUp, in
// force.
TEST_F(DebugLogTest, UnknownLocationIsIgnored) {
  DebugLog::setLogLocation(7);
  EXPECT_EQ(DebugLog::getLogLocation(), DebugLog::LOCATION_CUSTOM);
  DebugLog::setLogLocation(-1);
  EXPECT_EQ(DebugLog::getLogLocation(), DebugLog::LOCATION_CUSTOM);
}

// ---- the background writer ----

// A system-log sink that can hold the writer's thread: lines whose text has the gate's
// mark wait until it opens (or for ever, for the crash case).
struct Gate {
  // Guards both flags; the one condition variable serves both directions, telling the test that
  // the sink was entered and the sink that the gate opened.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  bool entered = false;
};
Gate g_gate;

// Announces its arrival before it waits, so WaitEntered can return while the gate is still shut.
// The gate's lock is released before System takes g_mutex, so the two are not held together.
void GatedSystem(int priority, const char* text) {
  if (std::string(text).find("gate") != std::string::npos) {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    g_gate.entered = true;
    g_gate.changed.notify_all();
    g_gate.changed.wait(lock, [] { return g_gate.open; });
  }
  System(priority, text);
}

class BackgroundWriterTest : public DebugLogTest {
 protected:
  // The gate is reset before the writer starts, so a flag left by an earlier test cannot hold the
  // new thread or satisfy WaitEntered too early.
  void SetUp() override {
    DebugLogTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_gate.mutex);
      g_gate.open = true;
      g_gate.entered = false;
    }
    DebugLog::setSystemLogSink(&GatedSystem);
    ASSERT_TRUE(DebugLog::startBackgroundWriter());
  }
  // The gate opens first because stopping waits for the writer's thread, which would never finish
  // while held in the sink. The sink is removed only after the stop, so lines still queued reach
  // it. Stopping again after a test has already done so must be harmless.
  void TearDown() override {
    OpenGate();
    DebugLog::stopBackgroundWriter();
    DebugLogTest::TearDown();
  }
  static void CloseGate() {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.open = false;
  }
  static void OpenGate() {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
  }
  // Returns once a line marked "gate" has reached the sink; without such a line it would block for
  // ever.
  static void WaitEntered() {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    g_gate.changed.wait(lock, [] { return g_gate.entered; });
  }
  static size_t SystemCount() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_system.size();
  }
};

// Four threads log to the console at once: after the stop every line is there whole,
// each thread's in its order, and the callback location still bypasses the thread.
TEST_F(BackgroundWriterTest, ConsoleLinesFromFourThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4, kMessages = 500;
  DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE);
  DebugLog log("Tubes", 3);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kMessages; ++i) log.logString(3, 10 + t, "thread %d message %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // Stopping drains the queue, so it has to come before the captured output is read, or the last
  // lines could be missing.
  DebugLog::stopBackgroundWriter();
  const std::string out = testing::internal::GetCapturedStderr();
  std::istringstream lines(out);
  std::string line;
  int next[kThreads] = {};
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    // The line number is skipped by %*d, so a complete match yields 2. The comparison with the
    // rebuilt line below then catches stray text that sscanf would ignore after the last number.
    ASSERT_EQ(std::sscanf(line.c_str(), "Tubes:%*d NOTICE: thread %d message %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "Tubes:" + std::to_string(10 + t) + " NOTICE: thread " + std::to_string(t) + " message " +
                        std::to_string(i));
    // Each thread's messages must count up from 0 without gaps, while lines of different threads
    // may mix freely.
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kMessages);
  DebugLog::setLogLocation(DebugLog::LOCATION_CUSTOM);
  log.logString(3, 1, "at once");
  EXPECT_EQ(g_custom.size(), 1u) << "the callback is called on the caller's thread";
}

// A line is written a little later, a flush makes it written, and after the stop lines
// are written by their callers again; the writer starts anew after a stop.
TEST_F(BackgroundWriterTest, FlushWritesWhatIsQueuedAndAStoppedWriterLeavesLinesToTheirCallers) {
  DebugLog::setLogLocation(DebugLog::LOCATION_SYSLOG);
  DebugLog log("LockCmd", 3);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    g_system.clear();
    log.logString(3, 5, "queued %d", round);
    // Returns only when the queued line has been handed to the sink, which makes the count below
    // exact rather than a matter of timing.
    DebugLog::flushBackgroundWriter();
    ASSERT_EQ(SystemCount(), 1u);
    EXPECT_EQ(g_system[0], std::make_pair(static_cast<int>(LOG_NOTICE), "LockCmd:5 NOTICE: queued " + std::to_string(round)));
    DebugLog::stopBackgroundWriter();
    log.logString(1, 6, "direct");
    ASSERT_EQ(SystemCount(), 2u) << "written before the call returned";
    EXPECT_EQ(g_system[1], std::make_pair(static_cast<int>(LOG_ERR), std::string("LockCmd:6 ERROR: direct")));
    // Lets the second round show that a restarted writer queues and flushes like the first.
    ASSERT_TRUE(DebugLog::startBackgroundWriter());
  }
}

// While the writer's thread is held, callers fill the queue up to its bound and then
// wait: nothing is dropped, and memory stays bounded.
TEST_F(BackgroundWriterTest, ACallerWaitsForRoomWhenTheQueueIsFullAndNothingIsDropped) {
  DebugLog::setLogLocation(DebugLog::LOCATION_SYSLOG);
  DebugLog log("x", 3);
  CloseGate();
  // Occupies the writer's thread. Waiting for its arrival makes sure that nothing is drained while
  // the caller fills the queue.
  log.logString(3, 1, "gate");
  WaitEntered();
  const std::string body(1000, 'b');
  // The prefix "x:2 NOTICE: 00000" is 17 characters, so a line is 1017 bytes. Three times the
  // bound's worth of such lines cannot fit, so the caller has to block.
  const size_t lineBytes = std::string("x:2 NOTICE: 00000").size() + body.size();
  const int total = static_cast<int>(3 * DebugLog::kQueuedBytesMax / lineBytes);
  std::atomic<int> logged{0};
  std::thread caller([&] {
    for (int i = 0; i < total; ++i) {
      log.logString(3, 2, "%05d%s", i, body.c_str());
      logged.store(i + 1);
    }
  });
  // The caller stops once the queue is full and stays stopped.
  int seen = -1;
  // Takes the caller as blocked after five samples in a row, 50 ms apart, repeat the previous
  // count. Starting from -1 keeps the first sample from counting as a repeat.
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = logged.load();
    stable = now == seen ? stable + 1 : 0;
    seen = now;
  }
  EXPECT_LT(seen, total);
  // A line is taken while less than the bound is queued.
  EXPECT_LT(static_cast<size_t>(seen) * lineBytes, DebugLog::kQueuedBytesMax + lineBytes);
  OpenGate();
  caller.join();
  DebugLog::flushBackgroundWriter();
  ASSERT_EQ(SystemCount(), static_cast<size_t>(total) + 1);
  // Message i is at index i + 1 because the gate line was recorded first; checking every 401st
  // keeps this quick while still showing order.
  for (int i = 0; i < total; i += 401) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", i);
    EXPECT_EQ(g_system[static_cast<size_t>(i) + 1].second, "x:2 NOTICE: " + std::string(number) + body);
  }
}

// A sink that logs itself is on the writer's thread: its line is written at once rather
// than queued behind a wait for room that only that thread could make.
void LoggingSystem(int priority, const char* text) {
  // The inner line does not contain "outer", so the nested call goes straight to System and the
  // recursion ends after one level.
  static DebugLog inner("sink", 3);
  if (std::string(text).find("outer") != std::string::npos) inner.logString(3, 7, "inner");
  System(priority, text);
}

TEST_F(BackgroundWriterTest, ASinkThatLogsWritesItsLineAtOnce) {
  DebugLog::setSystemLogSink(&LoggingSystem);
  DebugLog::setLogLocation(DebugLog::LOCATION_SYSLOG);
  DebugLog log("x", 3);
  log.logString(3, 1, "outer");
  DebugLog::flushBackgroundWriter();
  ASSERT_EQ(SystemCount(), 2u);
  // The inner line comes first because it is recorded before the sink gets to the outer one; had
  // it been queued, it would come second.
  EXPECT_EQ(g_system[0].second, "sink:7 NOTICE: inner");
  EXPECT_EQ(g_system[1].second, "x:1 NOTICE: outer");
}

// A crash while console lines are queued (the writer's thread held in the system log):
// the crash handler's call writes them, in order.
TEST_F(BackgroundWriterTest, QueuedConsoleLinesAreWrittenAtACrash) {
  // This style runs the test program anew for the child, so SetUp starts a writer there; a plain
  // fork would copy only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The gate line goes to the system log to hold the writer, then the location changes so that the
  // next two lines queue behind it for the console. _exit runs no destructors or exit handlers, so
  // the expected text must come from the crash call, and the single pattern across both lines also
  // checks their order.
  EXPECT_EXIT(
      {
        DebugLog log("Wren", 3);
        CloseGate();
        DebugLog::setLogLocation(DebugLog::LOCATION_SYSLOG);
        log.logString(3, 1, "gate");
        WaitEntered();
        DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE);
        log.logString(3, 2, "first queued");
        log.logString(1, 3, "second queued");
        DebugLog::writeQueuedAtCrash();
        _exit(3);
      },
      testing::ExitedWithCode(3), "Wren:2 NOTICE: first queued\nWren:3 ERROR: second queued\n");
}

}  // namespace
