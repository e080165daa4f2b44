/*
 * Exercises the path a log line takes: LogTrace writes a binary record into the QS ring, a dump
 * takes blocks out and feeds them to the QSPY parser, and the parser hands finished text lines to
 * DebugLogAppendLine, which queues them for selection by channel and count. The ring, the parser's
 * half-read state, the line queue and the filters are shared by the whole process, so several
 * tests stop a drain midway, clear during one, or overrun the ring from threads, and then check
 * that the lines left are whole. RawLines looks at the parser's output before the dump strips the
 * tags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "platform/libtracelog/DebugLog.h"
#include "platform/qp/qs.h"
#include "platform/qp/qspy.h"
#include "tests/Shared/common/debug_log_fixture.h"

namespace {

// Expected text of LogTrace(g_paper, 57, "Paper ", "Ready ", 0x10U, 20U). Channel 1 gives the tag
// USER+001, the line number is padded to four places, and each number appears twice, as eight hex
// digits and then as decimal padded to ten: 0x10U becomes 0x00000010 and 16. The labels come last,
// joined.
const char kPaperLine[] =
    "0000001234 USER+001 0x00000000 APaper               (   57 ): 0x00000010         16 0x00000014         20 "
    "Paper Ready ";
// The same line as a dump prints it: the USER+001 column is gone and the rest is unchanged.
const char kPaperLineUntagged[] =
    "0000001234 0x00000000 APaper               (   57 ): 0x00000010         16 0x00000014         20 "
    "Paper Ready ";

const DebugLogModule g_paper("../Mov/gen/APaper", 1U, false);

// The parser's line output is a plain function pointer with no context argument, so the collected
// lines have to go through a global.
std::vector<std::string> g_rawLines;
void CollectRaw(const char* line) { g_rawLines.emplace_back(line); }

// Renders what is pending straight from the renderer, tags included.
std::vector<std::string> RawLines() {
  g_rawLines.clear();
  // Held from the swap of the output function until it is put back, so that a dump taking the same
  // section cannot send its lines here or steal blocks from this drain.
  QP::QFCritSect cs;
  QSPY_setLineOutput(&CollectRaw);
  for (;;) {
    // Both input and output: the room offered going in, the bytes delivered coming out. It has to
    // be set afresh for each block, or a short block would shrink the next request.
    uint16_t n = 2048U;
    uint8_t const* const block = QP::QS::getBlock(&n);
    if (block == nullptr) break;
    QSPY_parse(block, n);
  }
  // Puts the normal output back. Without this, later dumps would render into g_rawLines and find
  // nothing in their queue.
  QSPY_setLineOutput(&DebugLogAppendLine);
  return g_rawLines;
}

TEST_F(DebugLogTest, UserRecordRendersAsTheFixedColumns) {
  LogTrace(g_paper, 57, "Paper ", "Ready ", 0x10U, 20U);
  EXPECT_EQ(RawLines(), std::vector<std::string>{kPaperLine});
}

TEST_F(DebugLogTest, ChannelsSelectAndUntagUserLinesAndKeepFrameworkLines) {
  // The filters are set before anything is written, because a record is accepted or refused when
  // it is produced. The dictionary record goes in first and therefore has to come out first.
  DebugLogSetFilters(kDebugLogMotionFilters, kDebugLogMotionFilterCount);
  QP::QS::sig_dict(0x0303U, nullptr, "SHARED_PAPER_DI_START_TRANSPORT_SIG");
  LogTrace(g_paper, 57, "Paper ", "Ready ", 0x10U, 20U);
  std::string const dictLine = "SIG_DICT SHARED_PAPER_DI_START_TRANSPORT_SIG=0x0303 obj=*";
  // Channel 0 selects every line, framework lines included. Channel 1 keeps just the USER+001
  // line, and channel 2 is valid but has no lines, so it yields nothing and reports nothing.
  EXPECT_EQ(Dump(0, 0U), (std::vector<std::string>{dictLine, kPaperLineUntagged}));
  EXPECT_EQ(Dump(0, 1U), (std::vector<std::string>{kPaperLineUntagged}));
  EXPECT_TRUE(Dump(0, 2U).empty());
  EXPECT_TRUE(assert_recorder::Reports().empty());
}

TEST_F(DebugLogTest, LabelsStampsAndNamesInTheLine) {
  const std::string hundred(100, 'a');
  static const DebugLogModule plain("main", 0U, false);
  static const DebugLogModule longName("../Mov/gen/AVeryLongActorFileName", 0U, false);
  static const DebugLogModule stamped("../Mov/gen/AFeed", 0U, true);
  // Each row gives a module, a stamp source and four labels, with the three columns they should
  // produce. Four labels of 100 characters are cut to 128 in total, hence 100 + 28. The stamp is
  // zero if the module's flag is clear or no source is set, the source's value if it returns true,
  // and 0xDEADC0DE if it returns false. Percent signs in labels must come out as text, not act as
  // formats.
  const struct {
    const char* name;
    const DebugLogModule& module;
    DebugLogStampSource source;
    std::string labels[4];
    std::string expectedName;
    std::string expectedStamp;
    std::string expectedText;
  } rows[] = {
      {"four labels of 100",
       plain,
       nullptr,
       {hundred, hundred, hundred, hundred},
       "main                ",
       "0x00000000",
       hundred + std::string(28, 'a')},
      {"long name is cut", longName, nullptr, {"x", "", "", ""}, "AVeryLongActorFileNa", "0x00000000", "x"},
      {"stamp flag clear",
       plain,
       [](uint32_t* v) { return *v = 0x1234U, true; },
       {"", "", "", ""},
       "main                ",
       "0x00000000",
       ""},
      {"stamp source",
       stamped,
       [](uint32_t* v) { return *v = 0x1234U, true; },
       {"", "", "", ""},
       "AFeed               ",
       "0x00001234",
       ""},
      {"failing source",
       stamped,
       [](uint32_t*) { return false; },
       {"", "", "", ""},
       "AFeed               ",
       "0xDEADC0DE",
       ""},
      {"no source", stamped, nullptr, {"100% ", "%s%n", "", ""}, "AFeed               ", "0x00000000", "100% %s%n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The source is process-wide. The last row passes null, so none stays installed after the
    // loop.
    DebugLogSetStampSource(row.source);
    // Numbers and labels are interleaved on purpose: the numbers fill the two number columns in
    // their order, and the labels are joined in theirs, whatever lies between them.
    LogTrace(row.module, 7, 1U, row.labels[0].c_str(), 2U, row.labels[1].c_str(), row.labels[2].c_str(),
             row.labels[3].c_str());
    std::string const expected = "0000001234 USER+000 " + row.expectedStamp + " " + row.expectedName +
                                 " (    7 ): 0x00000001          1 0x00000002          2 " + row.expectedText;
    EXPECT_EQ(RawLines(), std::vector<std::string>{expected});
  }
}

TEST_F(DebugLogTest, StandardOutputGoesThroughTheConsole) {
  LogTrace(g_paper, 57, "Paper ", "Ready ", 0x10U, 20U);
  StdoutCapture capture;
  DebugLogDump(0, 1U);
  EXPECT_EQ(capture.Text(), std::string(kPaperLineUntagged) + "\n");
}

TEST_F(DebugLogTest, LastNCountsFromTheNewestSelectedLine) {
  // The loop index is the first number of each record, so the newest line is the one showing
  // 0x00000002.
  for (uint32_t i = 0U; i < 3U; ++i) LogTrace(g_paper, 1, "n ", i, 0U);
  const struct {
    int lastN;
    // A count of zero, a negative one or one above the three lines present selects everything; 2
    // leaves out the oldest line. The rows reuse one set of records, which works because a dump
    // leaves the queue as it was.
    size_t count;
  } rows[] = {{5, 3U}, {0, 3U}, {3, 3U}, {2, 2U}, {-1, 3U}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lastN);
    std::vector<std::string> const lines = Dump(row.lastN, 1U);
    ASSERT_EQ(lines.size(), row.count);
    EXPECT_NE(lines.back().find("0x00000002          2"), std::string::npos);  // the newest is always last
  }
}

TEST_F(DebugLogTest, TheQueueKeeps8000LinesAndClearEmptiesIt) {
  {
    QP::QFCritSect cs;
    for (int i = 0; i <= 8000; ++i) DebugLogAppendLine(("line " + std::to_string(i)).c_str());
  }
  EXPECT_EQ(DebugLogLineCount(), 8000U);
  std::vector<std::string> const lines = Dump(0, 0U);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 8000");
  DebugLogClear();
  EXPECT_TRUE(Dump(0, 0U).empty());
}

TEST_F(DebugLogTest, ClearDiscardsPendingRecords) {
  LogTrace(g_paper, 57, "Paper ", 1U, 2U);
  // Nothing has been rendered yet, so the record is still in the ring and not in the line queue.
  // Clearing the queue alone would let the next dump bring it back.
  DebugLogClear();
  EXPECT_TRUE(Dump(0, 0U).empty());
}

// The record numbers (number 1) of a dump's lines of the module "sequence".
std::vector<uint32_t> SequenceNumbers(const std::vector<std::string>& lines) {
  std::vector<uint32_t> numbers;
  for (const std::string& line : lines) {
    unsigned value = 0U;
    size_t const at = line.find("sequence            ");
    // The format skips the line number with %*u, which sscanf does not count, so a result of 1
    // means that the hex number was read. Blanks in the format match any run of blanks, which
    // covers the padding.
    if (at == std::string::npos || sscanf(line.c_str() + at, "sequence ( %*u ): 0x%8X", &value) != 1) continue;
    numbers.push_back(value);
  }
  return numbers;
}

TEST_F(DebugLogTest, ConcurrentDumpsKeepEveryRecordOnceAndInOrder) {
  static const DebugLogModule sequence("sequence", 0U, false);
  // Below the queue's 8000 lines, so no line is pushed out and a gap in the numbers can only come
  // from the dumps themselves.
  constexpr uint32_t kRecords = 6000U;
  for (int dumpers : {2, 4}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(::testing::Message() << dumpers << " dumpers, round " << round);
      DebugLogClear();
      // The drop counter keeps running, so it is compared with its value before the writes rather
      // than with zero.
      uint32_t const dropped = QP::QS::droppedRecords();
      for (uint32_t i = 0U; i < kRecords; ++i) LogTrace(sequence, 1, "record ", i, 0U);
      ASSERT_EQ(QP::QS::droppedRecords(), dropped);  // the ring held them all
      std::vector<std::vector<std::string>> outputs(static_cast<size_t>(dumpers));
      std::vector<std::thread> threads;
      // Each thread writes its own element, and the vector has its final size before the first
      // thread starts, so the captured references stay valid.
      for (auto& output : outputs) threads.emplace_back([&output] { output = Dump(0, 0U); });
      for (std::thread& t : threads) t.join();
      // Every dumper prints what was rendered up to its selection: the first records,
      // each once and in order; the last one to finish printed all of them.
      size_t longest = 0U;
      for (const auto& output : outputs) {
        std::vector<uint32_t> const numbers = SequenceNumbers(output);
        // Equal sizes show that every printed line was recognised as a "sequence" line, with no
        // damaged or foreign line among them.
        EXPECT_EQ(numbers.size(), output.size());
        for (size_t k = 0U; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], k);
        longest = std::max(longest, numbers.size());
      }
      EXPECT_EQ(longest, kRecords);
    }
  }
}

TEST_F(DebugLogTest, ClearDropsTheRecordADumpHadHalfReadSoTheNextOneIsWhole) {
  // Same name and channel as g_paper, so any line left over from the cut record would show up in
  // the channel 1 dump below.
  static const DebugLogModule module("../Mov/gen/APaper", 1U, false);
  // A dump stopped after taking half a record, as when a clear comes in between.
  LogTrace(module, 57, "cut ", 1U, 2U);
  {
    QP::QFCritSect cs;
    // Offering room for half the pending bytes makes getBlock stop inside the record, which leaves
    // the parser waiting for the rest.
    uint16_t n = static_cast<uint16_t>(QP::QS::pending() / 2U);
    uint8_t const* const half = QP::QS::getBlock(&n);
    ASSERT_NE(half, nullptr);
    QSPY_parse(half, n);
  }
  // The clear has to drop both the rest of the record in the ring and the half already in the
  // parser. If the parser kept its half, the bytes of the next record would be joined to it.
  DebugLogClear();
  LogTrace(g_paper, 57, "Paper ", "Ready ", 0x10U, 20U);
  EXPECT_EQ(Dump(0, 1U), std::vector<std::string>{kPaperLineUntagged});
}

TEST_F(DebugLogTest, ClearDuringADumpLeavesTheNextRecordWhole) {
  static const DebugLogModule busy("busy", 0U, false);
  // Where the clear lands within the dump is up to the scheduler, so the race is repeated to hit
  // different points.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    for (uint32_t i = 0U; i < 200U; ++i) LogTrace(busy, 1, "a label long enough to cut ", i, i);
    std::thread dumper([] { (void)Dump(0, 0U); });  // its output does not matter here
    DebugLogClear();
    dumper.join();
    LogTrace(g_paper, 57, "Paper ", "Ready ", 0x10U, 20U);
    // The busy records are on channel 0 and are not selected here. The previous round's paper line
    // was removed by this round's clear, so exactly one line is expected.
    ASSERT_EQ(Dump(0, 1U), std::vector<std::string>{kPaperLineUntagged});
  }
}

TEST_F(DebugLogTest, BadChannelReportsAndMatchesNothing) {
  LogTrace(g_paper, 57, "Paper ", 1U, 2U);
  // The channels run from 0 to 3, so 4 is the first bad one.
  EXPECT_TRUE(Dump(0, 4U).empty());
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"../Shared/common/src/DebugLog", 208}}));
  EXPECT_EQ(Dump(0, 1U).size(), 1U);  // the bad dump rendered the record into the queue
}

TEST_F(DebugLogTest, OutsideLoggerMessagesLandOnChannelZero) {
  DebugLogSetFilters(kDebugLogMotionFilters, kDebugLogMotionFilterCount);
  DebugLog::setCustomLogger(&DebugLogCustomLogger);
  DebugLog::setLogLocation(DebugLog::LOCATION_CUSTOM);
  DebugLog logger("../Mov/control/CDistanceCounter", DebugLog::LEVEL_DEBUG);
  // The message is formatted before it is recorded: "(%d%%)" with 5 becomes "(5%)". Both number
  // columns stay zero, and the path is cut to 20 characters without first being reduced to its
  // file name, unlike in DebugLogModule.
  logger.logString(DebugLog::LEVEL_ERROR, 42, "open failed (%d%%)", 5);
  // The location goes back to the console before the logger is removed, so the custom location is
  // never active without a logger.
  DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE);
  DebugLog::setCustomLogger(nullptr);
  EXPECT_EQ(Dump(0, 0U), std::vector<std::string>{"0000001234 0x00000000 ../Mov/control/CDist (   42 ): 0x00000000"
                                                  "          0 0x00000000          0 open failed (5%)"});
}

TEST_F(DebugLogTest, OutsideLoggerTextIsBoundedButNotAtTheLabelLimit) {
  std::string const text(2000, 'q');
  DebugLogCustomLogger("file", 1, text.c_str());
  std::vector<std::string> const lines = RawLines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].size(), 991U);  // cut by the renderer's line, well beyond 128 label characters
}

TEST_F(DebugLogTest, ConfigureLeavesOnlyTheChannelsOnAndFiltersWiden) {
  // User records are numbered 70 plus the channel, so these four are channels 0 to 3 and 74 is the
  // first number past them.
  for (uint8_t rec : {70, 71, 72, 73}) EXPECT_TRUE(DebugLogRecordEnabled(rec)) << int(rec);
  for (uint8_t rec : {0, 2, 60, 74}) EXPECT_FALSE(DebugLogRecordEnabled(rec)) << int(rec);
  const struct {
    const char* name;
    const uint8_t* list;
    size_t count;
    std::vector<int> on;
  } rows[] = {
      {"motion", kDebugLogMotionFilters, kDebugLogMotionFilterCount, {0, 2, 3, 4, 7, 9, 10, 12, 27, 38}},
      {"panel", kDebugLogPanelFilters, kDebugLogPanelFilterCount, {0, 7, 9, 12, 27, 38}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The selection is replaced, not added to: the panel row runs after the motion row and expects
    // 2, 3, 4 and 10 to be off again.
    DebugLogSetFilters(row.list, row.count);
    std::vector<int> on;
    // Below 48 the enabled records must match the list exactly. From 48 to 254 all of them must be
    // on, among them 60 and 74, which were off before the filters were set.
    for (int rec = 0; rec < 48; ++rec) {
      if (QP::QS::isEnabled(static_cast<uint8_t>(rec))) on.push_back(rec);
    }
    EXPECT_EQ(on, row.on);
    for (int rec = 48; rec < 255; ++rec) EXPECT_TRUE(QP::QS::isEnabled(static_cast<uint8_t>(rec))) << rec;
  }
  // An object filter also counts in DebugLogRecordEnabled, so record 70 is refused although its
  // number is enabled. The filter is global and is taken off again below.
  QP::QS::filterApObj(&g_paper);
  EXPECT_FALSE(DebugLogRecordEnabled(70U));
  QP::QS::filterApObj(nullptr);
}

// A whole user line of the writers below, untagged (channel 0): rebuilt from the
// numbers it shows, it must be exactly the line.
bool IsWholeWriterLine(const std::string& line) {
  unsigned time = 0U, writer = 0U, lineNo = 0U, hex1 = 0U, hex2 = 0U;
  unsigned long dec1 = 0U, dec2 = 0U;
  // sscanf tolerates different spacing and ignores the tail, so seven conversions alone do not
  // prove the line whole; the rebuilt text does.
  if (sscanf(line.c_str(), "%10u 0x00000000 writer%1u ( %4u ): 0x%8X %10lu 0x%8X %10lu", &time, &writer, &lineNo, &hex1,
             &dec1, &hex2, &dec2) != 7) {
    return false;
  }
  char expected[256];
  snprintf(expected, sizeof expected,
           "%010u 0x00000000 writer%u              ( %4u ): 0x%08X %10u 0x%08X %10u label text of this writer ", time,
           writer, lineNo, hex1, hex1, hex2, hex2);
  // The writers pass i and i * 7, so the last condition shows that both numbers come from the same
  // record. Unsigned wrap-around is the same on both sides.
  return line == expected && dec1 == hex1 && dec2 == hex2 && hex2 == hex1 * 7U;
}

TEST_F(DebugLogTest, OverrunningWritersLeaveOnlyWholeLines) {
  // The framed size of one record, without escapes: a lower bound of every record's.
  static const DebugLogModule probe("writer0", 0U, false);
  LogTrace(probe, 1, 0x01010101U, "label text ", 0x01010101U, "of this ", "writer ", "");
  uint32_t const recordBytes = QP::QS::pending() - 2U;  // the check may have needed escapes
  DebugLogClear();

  constexpr int kThreads = 8;
  // Enough records for four rings in total. With a ring of 1000 bytes and records of 30, 4000 / 30
  // = 133, / 8 = 16, + 1 = 17 per thread, and 17 * 8 * 30 = 4080. The + 1 makes up for what both
  // divisions round off.
  uint32_t const perThread = 4U * kDebugLogTraceBufferSize / recordBytes / kThreads + 1U;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, perThread] {
      std::string const path = "../Mov/gen/writer" + std::to_string(t);
      DebugLogModule const module(path.c_str(), static_cast<unsigned>(t % 4), false);
      for (uint32_t i = 0U; i < perThread; ++i) {
        // The modulo keeps the line number within four digits, the width that IsWholeWriterLine
        // reads and prints.
        LogTrace(module, static_cast<int>(i % 10000U), i, "label text ", i * 7U, "of this ", "writer ", "");
      }
    });
  }
  std::thread dumper([] {
    for (int i = 0; i < 20; ++i) Dump(0, 0U);
  });
  for (std::thread& w : writers) w.join();
  dumper.join();
  EXPECT_GE(static_cast<uint64_t>(perThread) * kThreads * recordBytes, 4ULL * kDebugLogTraceBufferSize);
  // A dumper that kept up may have left nothing to drop: one more ring's worth makes
  // the overrun certain before the last dump, whatever the scheduler did.
  for (uint32_t i = 0U; i <= kDebugLogTraceBufferSize / recordBytes; ++i) {
    LogTrace(probe, 2, i, "label text ", i * 7U, "of this ", "writer ", "");
  }
  EXPECT_GT(QP::QS::droppedRecords(), 0U);

  std::vector<std::string> const lines = Dump(0, 0U);
  // Keeps the loop below from passing on an empty or nearly empty dump.
  EXPECT_GT(lines.size(), 1000U);
  for (const std::string& line : lines) {
    ASSERT_TRUE(IsWholeWriterLine(line)) << line;
  }
}

}  // namespace

namespace {

TEST_F(DebugLogTest, TickDrainTakesAtMostItsBoundAndTheDumpKeepsWholeLines) {
  for (int i = 0; i < 40; ++i) LogTrace(g_paper, 57, "Paper ", "Ready ", static_cast<uint32_t>(i), 20U);
  uint32_t const pending = QP::QS::pending();
  // With more than three bounds pending and at most one bound taken per call, at least four calls
  // are needed, which is what the check after the loop relies on.
  ASSERT_GT(pending, 3U * kDebugLogTickDrainMax);  // several ticks' worth
  std::vector<size_t> taken;
  // Returns the number of bytes taken, and zero once the ring is empty, which ends the loop.
  while (size_t const n = DebugLogDrainSome(kDebugLogTickDrainMax)) {
    taken.push_back(n);
    EXPECT_LE(n, kDebugLogTickDrainMax);
    EXPECT_EQ(QP::QS::pending(), pending - std::accumulate(taken.begin(), taken.end(), size_t{0}));
  }
  EXPECT_GE(taken.size(), 4U);
  EXPECT_EQ(QP::QS::pending(), 0U);
  // The bound cut records in the middle; the renderer completed each of them.
  std::vector<std::string> const lines = Dump(0, 1U);
  ASSERT_EQ(lines.size(), 40U);
  for (size_t i = 0; i < lines.size(); ++i) {
    char value[32];
    snprintf(value, sizeof value, "0x%08zX", i);
    EXPECT_NE(lines[i].find(value), std::string::npos) << lines[i];
    // The last 12 characters are the two labels of six each, so a record that lost its end at a
    // cut would fail here.
    EXPECT_EQ(lines[i].substr(lines[i].size() - 12U), "Paper Ready ") << lines[i];
  }
}

TEST_F(DebugLogTest, TickDrainOfAnEmptyTraceTakesNothing) {
  EXPECT_EQ(DebugLogDrainSome(kDebugLogTickDrainMax), 0U);
  // With nothing pending, the tick must not add an empty or partial line to the queue either.
  DebugLogTickDrain();
  EXPECT_TRUE(Dump(0, 0U).empty());
}

}  // namespace
