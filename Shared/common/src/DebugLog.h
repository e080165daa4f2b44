#pragma once
// Device logging: every source file logs through LogTrace with its own module
// record, a line number, up to four labels and two numbers. A call becomes one
// binary user record of the framework's trace (platform/qp/qs.h) in the program's
// trace buffer; text is made only when the buffer is dumped (DebugLogDump), by
// the framework's renderer, into a queue of at most 8000 lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t kDebugLogFirstUserRecord = 70U;  // the framework's first user record
constexpr size_t kDebugLogNameLength = 20U;
constexpr size_t kDebugLogLabelMax = 128U;  // the joined labels are cut here
// The text of an outside logger's message is bounded when it is written, so that
// one record never fills the ring; its line is cut by the renderer anyway.
constexpr size_t kDebugLogCustomTextMax = 900U;
constexpr size_t kDebugLogLineQueueMax = 8000U;
constexpr size_t kDebugLogDrainBlock = 2048U;
constexpr size_t kDebugLogTickDrainMax = 1024U;  // what the panel's tick drain takes at most
constexpr size_t kDebugLogClearBlock = 65535U;
constexpr uint32_t kDebugLogTraceBufferSize = 0x100000U;  // the programs' 1 MiB trace buffer
constexpr unsigned kDebugLogChannels = 4U;                // channels of both programs
constexpr uint32_t kDebugLogStampFailed = 0xDEADC0DEU;
// The module that device logging's framework assertions name (ids 120 and 208).
extern const char kDebugLogAssertModule[];

// One per source file, for the life of the process.
class DebugLogModule {
 public:
  // name: path without its folders, padded with blanks or cut to 20 characters.
  DebugLogModule(const char* path, unsigned channel, bool fpgaStamp);

  const char* name() const { return m_name; }
  uint32_t recordId() const { return m_recordId; }
  bool fpgaStamp() const { return m_fpgaStamp; }

 private:
  char m_name[kDebugLogNameLength + 1];
  uint32_t m_recordId;
  bool m_fpgaStamp;
};

// The core call; labels are never null (an unused label is "").
void LogTrace(const DebugLogModule& module, int line, uint32_t number1, const char* label1, uint32_t number2,
              const char* label2, const char* label3, const char* label4);
void LogTrace(const DebugLogModule& module, int line, const char* label1, uint32_t number1, uint32_t number2);
void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, uint32_t number1,
              uint32_t number2);
void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, const char* label3,
              uint32_t number1, uint32_t number2);
void LogTrace(const DebugLogModule& module, int line, const char* label1, const char* label2, const char* label3,
              const char* label4, uint32_t number1, uint32_t number2);

// Joins the labels into text (kDebugLogLabelMax + 1 bytes): each label is appended
// in turn and the text is cut at 128 characters. Returns the length.
size_t DebugLogJoinLabels(char* text, const char* label1, const char* label2, const char* label3, const char* label4);

// True when records of recordId are written: the trace has its buffer, the record
// type is on and no application-object filter is set.
bool DebugLogRecordEnabled(uint32_t recordId);

// The FPGA stamp of modules with the stamp flag: the program installs the reader of
// the distance counter; it returns false when the read fails (the stamp is then
// 0xDEADC0DE). With no source installed (the panel program) the stamp is 0.
typedef bool (*DebugLogStampSource)(uint32_t* value);
void DebugLogSetStampSource(DebugLogStampSource source);
// The stamp a record of module carries now; read before the framework mutex is taken.
uint32_t DebugLogReadStamp(const DebugLogModule& module);

// The time stamp of every record: CLOCK_MONOTONIC_RAW in milliseconds, wrapping at
// 32 bits. Tests fix it with a source of their own; null restores the clock.
typedef uint32_t (*DebugLogTimeSource)();
void DebugLogSetTimeSource(DebugLogTimeSource source);

// Hands buffer (size > 8 bytes) to the trace with channels channels (records 70 to
// 70 + channels - 1), then configures it; a failed configuration is the framework
// assertion (kDebugLogAssertModule, 120).
void DebugLogInit(uint8_t* buffer, uint32_t size, unsigned channels);
// The trace's start-up callback: configures the renderer for this build, switches
// every record type off but the channels' user records, and clears. Always true.
[[nodiscard]] bool DebugLogConfigure();
// Switches every record type on, then each listed one off.
void DebugLogSetFilters(const uint8_t* records, size_t count);
// The lists of the motion program (1, 5, 6, 8, 11, 13-26, 28-37, 39-47) and of
// the panel program (1-6, 8, 10, 11, 13-26, 28-37, 39-47).
extern const uint8_t kDebugLogMotionFilters[];
extern const size_t kDebugLogMotionFilterCount;
extern const uint8_t kDebugLogPanelFilters[];
extern const size_t kDebugLogPanelFilterCount;
// Discards every pending trace byte (65,535 at a time) and empties the line queue.
void DebugLogClear();
// Renders what is pending into the line queue, then writes the queue's lines of
// channel (0: every line, user lines without their tag) to stream, only the last
// lastN when lastN is above 0 and smaller than the count. Standard output goes
// through the console. A channel not below the count is the framework assertion
// (kDebugLogAssertModule, 208), after which the dump runs (and matches nothing).
void DebugLogDump(FILE* stream, int lastN, unsigned channel);
void DebugLogDump(int lastN, unsigned channel);
// Renders at most maxBytes pending trace bytes into the line queue, as the dump
// drains (one block taken and parsed in one hold of the framework mutex); a record
// cut at the bound is completed by the next call. Returns the bytes taken. The
// panel's ticker calls it after every tick with kDebugLogTickDrainMax.
size_t DebugLogDrainSome(size_t maxBytes);
// The panel's tick drain: DebugLogDrainSome(kDebugLogTickDrainMax).
void DebugLogTickDrain();
// The renderer's line callback (called with the framework mutex held): appends the
// line to the queue and drops the oldest line beyond 8000.
void DebugLogAppendLine(const char* line);
// Lines in the queue (takes the framework mutex).
size_t DebugLogLineCount();
// The outside logger's callback: a channel-0 record named by the first 20
// characters of file as given, stamp 0, numbers 0, text as the label.
void DebugLogCustomLogger(const char* file, int line, const char* text);
