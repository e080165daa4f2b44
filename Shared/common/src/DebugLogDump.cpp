// Device logging's trace set-up, the trace callbacks, and the dump: drain, render,
// select and print.
#include <time.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qpcpp.h"
#include "platform/qp/qs.h"
#include "platform/qp/qspy.h"

const char kDebugLogAssertModule[] = "../Shared/common/src/DebugLog";

const uint8_t kDebugLogMotionFilters[] = {1,  5,  6,  8,  11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                          28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 39, 40, 41, 42, 43, 44, 45, 46, 47};
const size_t kDebugLogMotionFilterCount = sizeof kDebugLogMotionFilters;
const uint8_t kDebugLogPanelFilters[] = {1,  2,  3,  4,  5,  6,  8,  10, 11, 13, 14, 15, 16, 17,
                                         18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31, 32,
                                         33, 34, 35, 36, 37, 39, 40, 41, 42, 43, 44, 45, 46, 47};
const size_t kDebugLogPanelFilterCount = sizeof kDebugLogPanelFilters;

namespace {

constexpr size_t kTagStart = 11U;  // "USER+nnn " stands at columns 11 to 19
constexpr size_t kTagLength = 9U;
constexpr size_t kUserLineMin = 16U;

std::atomic<unsigned> g_channels{0U};
std::atomic<DebugLogTimeSource> g_timeSource{nullptr};
std::deque<std::string> g_lines;  // in the framework mutex

uint32_t ClockMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000U +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000U);
}

// Renders every pending byte into the line queue. Each block is taken and parsed in
// one hold of the mutex: the renderer carries a cut record from one block to the
// next, so another dumper must not parse a later block in between.
void Drain() {
  for (;;) {
    QP::QFCritSect cs;
    uint16_t n = static_cast<uint16_t>(kDebugLogDrainBlock);
    uint8_t const* const pending = QP::QS::getBlock(&n);
    if (pending == nullptr) return;
    QSPY_parse(pending, n);  // the bytes are used up before writers may reuse them
  }
}

// The queue's lines of channel, user lines without their tag.
std::vector<std::string> Select(unsigned channel) {
  char tag[16];
  snprintf(tag, sizeof tag, "USER+%03u ", channel);
  std::vector<std::string> selected;
  QP::QFCritSect cs;
  for (const std::string& line : g_lines) {
    bool const isUser = line.size() >= kUserLineMin && line.compare(kTagStart, 5U, "USER+") == 0;
    if (channel != 0U &&
        !(isUser && line.size() >= kTagStart + kTagLength && line.compare(kTagStart, kTagLength, tag) == 0)) {
      continue;
    }
    selected.push_back(line);
    if (isUser && line.size() >= kTagStart + kTagLength) selected.back().erase(kTagStart, kTagLength);
  }
  return selected;
}

}  // namespace

void DebugLogSetTimeSource(DebugLogTimeSource source) { g_timeSource.store(source); }

void DebugLogInit(uint8_t* buffer, uint32_t size, unsigned channels) {
  g_channels.store(channels);
  QP::QS::initBuf(buffer, size);
  if (!QS_INIT(nullptr)) Q_onAssert(kDebugLogAssertModule, 120);
}

bool DebugLogConfigure() {
  {
    QP::QFCritSect cs;
    QSPY_config(593U, QP::QS_OBJ_PTR_SIZE, QP::QS_FUN_PTR_SIZE, QP::QS_TIME_SIZE, QP::QS_SIG_SIZE, QP::QS_EVT_SIZE,
                QP::QS_EQUEUE_CTR_SIZE, QP::QS_MPOOL_CTR_SIZE, QP::QS_MPOOL_SIZE, QP::QS_TIME_CTR_SIZE, nullptr,
                nullptr, nullptr);
    QSPY_setLineOutput(&DebugLogAppendLine);
  }
  QS_FILTER_OFF(QP::QS_ALL_RECORDS);
  for (unsigned c = 0U; c < g_channels.load() && kDebugLogFirstUserRecord + c < QP::QS_ALL_RECORDS; ++c) {
    QS_FILTER_ON(static_cast<uint8_t>(kDebugLogFirstUserRecord + c));
  }
  DebugLogClear();
  return true;
}

void DebugLogSetFilters(const uint8_t* records, size_t count) {
  QS_FILTER_ON(QP::QS_ALL_RECORDS);
  for (size_t i = 0U; i < count; ++i) QS_FILTER_OFF(records[i]);
}

void DebugLogClear() {
  for (;;) {
    uint16_t n = static_cast<uint16_t>(kDebugLogClearBlock);
    QP::QFCritSect cs;
    if (QP::QS::getBlock(&n) != nullptr) continue;
    // In the same hold as the last (empty) take: the record a dump had half parsed
    // is gone with the rest, so the next record written is not read as its tail.
    QSPY_dropPartial();
    g_lines.clear();
    return;
  }
}

size_t DebugLogDrainSome(size_t maxBytes) {
  if (maxBytes > kDebugLogClearBlock) maxBytes = kDebugLogClearBlock;  // a block count is 16 bits
  QP::QFCritSect cs;
  uint16_t n = static_cast<uint16_t>(maxBytes);
  uint8_t const* const pending = QP::QS::getBlock(&n);
  if (pending == nullptr || n == 0U) return 0U;
  QSPY_parse(pending, n);  // used up before writers may reuse the bytes
  return n;
}

void DebugLogTickDrain() { (void)DebugLogDrainSome(kDebugLogTickDrainMax); }  // the rest waits for the next tick

void DebugLogAppendLine(const char* line) {
  g_lines.emplace_back(line);
  if (g_lines.size() > kDebugLogLineQueueMax) g_lines.pop_front();
}

size_t DebugLogLineCount() {
  QP::QFCritSect cs;
  return g_lines.size();
}

void DebugLogDump(FILE* stream, int lastN, unsigned channel) {
  if (channel >= g_channels.load()) Q_onAssert(kDebugLogAssertModule, 208);
  Drain();
  std::vector<std::string> const lines = Select(channel);
  size_t first = 0U;
  if (lastN > 0 && static_cast<size_t>(lastN) < lines.size()) first = lines.size() - static_cast<size_t>(lastN);
  for (size_t i = first; i < lines.size(); ++i) {
    if (stream == stdout) {
      ConsolePrintf("%s\n", lines[i].c_str());
    } else {
      fputs(lines[i].c_str(), stream);
      fputc('\n', stream);
    }
  }
}

void DebugLogDump(int lastN, unsigned channel) { DebugLogDump(stdout, lastN, channel); }

namespace QP {

bool QS::onStartup(void const*) { return DebugLogConfigure(); }

void QS::onCleanup() {
  QFCritSect cs;
  QSPY_stop();
}

void QS::onFlush() {}

QSTimeCtr QS::onGetTime() {
  DebugLogTimeSource const source = g_timeSource.load();
  return source != nullptr ? source() : ClockMs();
}

}  // namespace QP
