// The logger's gate, filter words, switches and accessors, seen through its sink
// (a logger without a path hands its lines to the sink alone).
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/thread.h"
#include "tests/hostlib/core/log_file_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Whether one line of that source and level reaches the sink.
bool Passes(COsLog& log, LogCapture& capture, const char* source, uint32_t level) {
  // Rows of one test may share a capture, so an earlier probe would still be counted without this.
  // Asking for exactly one line also makes a message delivered twice count as a failure.
  capture.Clear();
  log.Message(source, 1, level, "probe");
  return capture.Count("probe") == 1;
}

}  // namespace

// A level is not simply tested against its own bit. Level 32 is held back under mask 1 and passes
// once 0x400 is set. Level 128 passes under 0x800 but not under 0x810, so the added 0x10 narrows
// what 0x800 lets through. In the same way 0x100 passes under 0x40 and fails under 0x850. Mask 0
// still lets level 4 through.
TEST(LogGateTest, MaskDecidesWhichLevelsPass) {
  const struct {
    uint32_t mask;
    uint32_t level;
    bool passes;
  } kCases[] = {
      {0, 4, true},          {1, 2, true},        {1, 8, true},         {1, 32, false},       {0x400, 32, true},
      {0x10, 8, true},       {0x10, 4, false},    {0x10, 0x100, false}, {0x10, 1, true},      {0x10, 64, true},
      {0x10, 128, false},    {0x40, 0x100, true}, {0x40, 0x1100, true}, {0x40, 0x8100, true}, {0x40, 0x8200, true},
      {0x40, 4, false},      {0x40, 8, false},    {0x40, 64, true},     {0x800, 4, false},    {0x800, 1, true},
      {0x800, 64, true},     {0x800, 128, true},  {0x800, 32, false},   {0xC00, 32, true},    {0x810, 128, false},
      {0x850, 0x100, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "mask 0x" << c.mask << " level 0x" << c.level);
    // A new capture for the row starts its logger with that mask, so no state is carried from one
    // mask to the next.
    LogCapture capture(c.mask);
    EXPECT_EQ(Passes(capture.Log(), capture, "os_coscfg.cpp", c.level), c.passes);
  }
}

// Configure keeps a logger without a path suspended, so these give it a file; the
// sink sees every line written there.
TEST_F(LogFileTest, FilterWordsExpandAndExclude) {
  LogCapture capture(1);
  // TWAIN lets nvqdat.cpp through although the word is not in that name, so it stands for a group
  // of sources. The ~ word takes db_cdbdatum.cpp out again. The filter does not touch level 1:
  // os_coscfg.cpp passes at 1 but is stopped at 4 and at 64.
  capture.Log().Configure(LogPath().c_str(), 1, "TWAIN ~cdbdatum", nullptr);
  const struct {
    const char* source;
    uint32_t level;
    bool passes;
  } kCases[] = {
      {"nvqdat.cpp", 4, true},      {"src/twn_ctwn.cpp", 4, true}, {"db_cdbdatum.cpp", 4, false},
      {"os_coscfg.cpp", 4, false},  {"os_coscfg.cpp", 1, true},    {"db_cdbdatum.cpp", 1, true},
      {"os_coscfg.cpp", 64, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Passes(capture.Log(), capture, c.source, c.level), c.passes) << c.level;
  }
}

// A plain word such as cfg is looked for inside the source name, while wire and xml act as group
// words: xml does not let os_cosxml.cpp through, although the name contains it. A tab separates
// words as a blank does. With "~log mem" a source matching neither word is refused, because one
// including word is enough to shut out the rest.
TEST_F(LogFileTest, ConfiguredFilterIsLowerCaseAndAWordMatchesInsideTheName) {
  const struct {
    const char* filter;
    const char* source;
    bool passes;
  } kCases[] = {
      {"CFG", "os_coscfg.cpp", true},  {"wire", "nvqprot.cpp", true},    {"Xml\tWIRE", "img_cimgtapir.cpp", true},
      {"xml", "os_cosxml.cpp", false}, {"~log", "os_coslog.cpp", false}, {"~log mem", "os_coscfg.cpp", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.filter);
    LogCapture capture(1);
    capture.Log().Configure(LogPath().c_str(), 1, c.filter, nullptr);
    EXPECT_EQ(Passes(capture.Log(), capture, c.source, 4), c.passes) << c.source;
  }
}

TEST_F(LogFileTest, ConfigureTakesTheSwitchBitsOutOfTheMask) {
  COsLog log("test", nullptr, 0, nullptr);
  log.Configure(nullptr, 0x1, nullptr, nullptr);
  EXPECT_EQ(log.GetLevel(), 0u);  // no path yet: nothing changes
  // Of these bits only 0x1 and 0x800 stay in the level, giving 0x801. The others leave the mask,
  // and 0x100, 0x400, 0x2000 and 0x4000 live on as the four switches read below. Bit 0x2 is
  // dropped here, whereas the constructor keeps it.
  log.Configure(LogPath().c_str(), 0x1 | 0x2 | 0x100 | 0x400 | 0x800 | 0x2000 | 0x4000, nullptr, nullptr);
  EXPECT_EQ(log.GetLevel(), 0x801u);
  EXPECT_EQ(log.GetFlag100(), 1);
  EXPECT_EQ(log.GetLevel32(), 1);
  EXPECT_EQ(log.GetMdnsTrace(), 1);
  EXPECT_EQ(log.GetUsbTrace(), 1);
  log.SetUsbTrace(0);
  EXPECT_EQ(log.GetUsbTrace(), 0);
  // Configuration only ever switches on.
  log.Configure(nullptr, 1, nullptr, nullptr);
  EXPECT_EQ(log.GetLevel32(), 1);
  // SetLevel stores the mask as given, so bit 0x2 survives here although Configure would remove
  // it.
  EXPECT_EQ(log.SetLevel(0x12), 0x12u);
  EXPECT_EQ(log.GetLevel(), 0x12u);
}

// The constructor needs no path to take over its mask, unlike Configure, which changes nothing
// while the logger has none.
TEST(LogGateTest, ConstructionKeepsBitTwoAndTakesOutTheSwitches) {
  COsLog log("test", nullptr, 0x2 | 0x100 | 0x2000, nullptr);
  EXPECT_EQ(log.GetLevel(), 0x2u);
  EXPECT_EQ(log.GetFlag100(), 1);
  EXPECT_EQ(log.GetMdnsTrace(), 1);
  EXPECT_EQ(log.GetUsbTrace(), 0);
}

TEST_F(LogFileTest, TagCellAndItsReadings) {
  COsLog log("test", nullptr, 0, nullptr);
  // The starting value 9 means that no tag was set, and GetTagIfSet turns it into 0. A stored 0
  // therefore has to read differently and comes back as 1, while 7 comes back unchanged.
  EXPECT_EQ(log.GetTag(), 9);
  EXPECT_EQ(log.GetTagIfSet(), 0);
  log.SetTag(0);
  EXPECT_EQ(log.GetTagIfSet(), 1);
  log.SetTag(7);
  EXPECT_EQ(log.GetTagIfSet(), 7);
  uint8_t cell = 4;
  // From here on the tag lives in the caller's byte: GetTag reads the 4 already there and SetTag
  // writes through to it. The logger keeps the pointer, so the byte must outlive its use.
  log.Configure(LogPath().c_str(), 0, nullptr, &cell);
  EXPECT_EQ(log.GetTag(), 4);
  log.SetTag(5);
  EXPECT_EQ(cell, 5);
}

TEST_F(LogFileTest, PathReadingsAndSuspension) {
  // The doubled slash and the backslash are there to be normalised: "//a\x.log" is stored as
  // "/a/x.log".
  COsLog log("test", (m_dir.Path() + "//a\\x.log").c_str(), 0, nullptr);
  const std::string path = m_dir.Path() + "/a/x.log";
  char out[512];
  EXPECT_EQ(log.GetPath(out, sizeof out), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(out), path);
  EXPECT_EQ(log.GetPath(nullptr, sizeof out), OS_STS_INVALID);
  // This size would just hold the text and its terminator, yet it is refused. GetPath wants one
  // byte more, so size + 2 is the smallest buffer it accepts.
  EXPECT_EQ(log.GetPath(out, path.size() + 1), OS_STS_INVALID);
  EXPECT_EQ(log.GetPath(out, path.size() + 2), OS_STS_SUCCESS);
  log.GetFilename(out, sizeof out);
  EXPECT_EQ(std::string(out), path);
  // SetSuspended returns the state before the call, which is why switching on gives 0 and
  // switching off gives 1.
  EXPECT_EQ(log.SetSuspended(1), 0);
  EXPECT_EQ(log.SetSuspended(0), 1);

  COsLog none("test", nullptr, 0, nullptr);
  EXPECT_EQ(none.SetSuspended(0), 1);  // no path: suspended from the start
}

TEST(LogGateTest, CallInsideTheWriterIsDroppedAndTheLineSurvives) {
  LogCapture capture(1);
  struct Reentry {
    static void Sink(void* context, const char*, int, uint32_t, const char* text) {
      auto* lines = static_cast<std::vector<std::string>*>(context);
      lines->push_back(text);
      // This runs while the logger is still delivering the outer line. If the nested call were not
      // dropped, it would come back into this sink again and again.
      g_poslog->Message("inner.cpp", 1, 1, "nested");
    }
  };
  std::vector<std::string> lines;
  // The test's own sink replaces the one of the capture, so the result is read from lines and not
  // from capture.
  capture.Log().SetSink(&Reentry::Sink, &lines);
  capture.Log().Message("outer.cpp", 1, 1, "outer %d", 1);
  EXPECT_EQ(lines, std::vector<std::string>{"outer 1"});
}

TEST(LogGateTest, SixtyFiveLivingThreadsLeaveTheLastOneWithoutSlot) {
  LogCapture capture(1);
  std::atomic<int> logged{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      // The first message of a thread takes a slot, and the thread keeps it while it lives.
      // Counting up only after the call means that logged == 64 proves all slots are taken.
      OsLogMessage("a.cpp", 1, 1, "hold");
      ++logged;
      while (!release) std::this_thread::yield();
    });
  }
  while (logged < 64) std::this_thread::yield();
  // This is the 65th living thread. Its message is lost without blocking or failing, so the join
  // returns.
  std::thread([] { OsLogMessage("a.cpp", 2, 1, "no slot"); }).join();
  EXPECT_EQ(capture.Count("no slot"), 0u);
  // The holders have to end before the next thread logs, otherwise it would find no slot either.
  release = true;
  for (auto& thread : threads) thread.join();
  // The owners ended: their slots are taken again.
  std::thread([] { OsLogMessage("a.cpp", 3, 1, "slot again"); }).join();
  EXPECT_EQ(capture.Count("slot again"), 1u);
  EXPECT_EQ(capture.Count("hold"), 64u);
}

// A thread that ended without being joined leaves its slot behind with what it wrote
// there; the thread taking it over must see those writes finished (ThreadSanitizer
// checks the hand-over in scripts/tsan).
TEST(LogGateTest, TheSlotOfAThreadThatEndedUnjoinedIsTakenOver) {
  constexpr int kSlots = 64;  // the logger's
  LogCapture capture(1);
  std::atomic<int> logged{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> holders;
  // Starts 63 holders, which leaves exactly one slot for the thread that ends unjoined.
  for (int i = 0; i + 1 < kSlots; ++i) {
    holders.emplace_back([&] {
      OsLogMessage("a.cpp", 1, 1, "hold");
      ++logged;
      while (!release) std::this_thread::yield();
    });
  }
  // Zero means that the detached thread has not started yet. The wait below needs this, since
  // asking whether thread 0 is alive would tell nothing about the real one.
  std::atomic<uint64_t> ended{0};
  std::thread([&ended] {
    // The id is published before the message. Once the waiting loop sees this thread dead, its
    // message is finished too, and so is its use of the captured reference.
    ended = OsPortThreadId();
    OsLogMessage("a.cpp", 2, 1, "last line");
  }).detach();
  while (logged + 1 < kSlots) std::this_thread::yield();
  while (ended == 0 || OsPortThreadIsAlive(ended)) std::this_thread::yield();
  // The holders still run at this point, so the only slot to be had is that of the ended thread.
  // Releasing them earlier would let the test pass without a hand-over.
  std::thread([] { OsLogMessage("a.cpp", 3, 1, "taken over"); }).join();
  release = true;
  for (auto& thread : holders) thread.join();
  EXPECT_EQ(capture.Count("last line"), 1u);
  EXPECT_EQ(capture.Count("taken over"), 1u);
}

TEST(LogGateTest, ProcessMemoryTraceAndStackSize) {
  LogCapture capture(1);
  capture.Log().TraceProcessMemory();
  EXPECT_EQ(capture.CountContaining("mem>>> pagefaults:"), 1u);
  EXPECT_EQ(capture.CountContaining(" peakworking:"), 1u);
  // With level 0 the trace writes nothing, so the count below stays at the one line from the first
  // call.
  capture.Log().SetLevel(0);
  capture.Log().TraceProcessMemory();
  EXPECT_EQ(capture.CountContaining("mem>>> pagefaults:"), 1u);

  uint64_t size = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // OsStackSize reports on the thread that calls it, so it must run inside the new thread. The
  // bounds allow half to double the 512 KiB asked for.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* out) -> void* {
                  *static_cast<uint64_t*>(out) = OsStackSize();
                  return nullptr;
                },
                &size),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_GE(size, 256u * 1024);
  EXPECT_LE(size, 1024u * 1024);
  EXPECT_GT(OsStackSize(), 0u);
}

TEST(LogPrintTest, FailuresGoToStandardErrorNeverToTheLog) {
  LogCapture capture(1);
  char small[8];
  // A stale error is planted to show that a successful LogSStrPrintf resets it to 0.
  OsSetLastError(5);
  EXPECT_EQ(LogSStrPrintf(small, sizeof small, "%d", 42), 2);
  EXPECT_EQ(OsGetLastError(), 0u);
  // The result is the length of the whole text, 5 for "42-ab", not the 3 characters appended.
  EXPECT_EQ(LogSStrCatf(small, sizeof small, "-%s", "ab"), 5);
  EXPECT_STREQ(small, "42-ab");
  testing::internal::CaptureStderr();
  // Five characters plus seven do not fit into eight bytes. A failed append leaves the old text as
  // it was, while a failed print below empties the buffer.
  EXPECT_EQ(LogSStrCatf(small, sizeof small, "%s", "toolong"), -1);
  EXPECT_STREQ(small, "42-ab");
  EXPECT_EQ(LogSStrPrintf(small, sizeof small, "%s", "far too long"), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(LogSStrPrintf(nullptr, 4, "x"), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The message quotes the format and not the expanded text, hence the literal %s.
  EXPECT_NE(err.find("LogSStrCatf failed...<%s>"), std::string::npos) << err;
  EXPECT_NE(err.find("LogSStrPrintf failed...<%s>"), std::string::npos) << err;
  EXPECT_NE(err.find("LogSStrPrintf failed...0000000000000000 4 "), std::string::npos) << err;
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(LogPrintTest, ProgrammingErrorIsEchoedToStandardErrorWhenAsked) {
  // Declared ahead of the capture, so the variable is already set when the logger is built.
  ScopedEnv assertBits("NVQ_ASSERT", "2");
  LogCapture capture(1);
  testing::internal::CaptureStderr();
  capture.Log().Message("src/x.cpp", 12, 64, "bad %d", 1);
  capture.Log().Message("src/x.cpp", 13, 1, "plain");
  capture.Log().SetAssert(0);
  capture.Log().Message("src/x.cpp", 14, 64, "quiet");
  // Only the level 64 message before SetAssert(0) appears, with its format left unexpanded: %d
  // stays in place of 1.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "<src/x.cpp> <12> <bad %d>\r\n");
}
