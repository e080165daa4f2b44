/*
 * Checks the parts of the log that need no trace buffer: joining labels into bounded text,
 * deriving a module's fixed-width name and record number, and the early return of LogTrace while
 * nothing is enabled.
 */
#include "Shared/common/src/DebugLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DeviceLogTest, LabelsAreJoinedAndCutAt128Characters) {
  const std::string hundred(100, 'x');
  const struct {
    const char* name;
    const char* labels[4];
    std::string expected;
  } rows[] = {
      {"short", {"Actor ", "Main ", "(Id,0) ", ""}, "Actor Main (Id,0) "},
      {"empty", {"", "", "", ""}, ""},
      {"four of 100",
       {hundred.c_str(), hundred.c_str(), hundred.c_str(), hundred.c_str()},
       hundred + std::string(28, 'x')},
      {"exactly 128",
       {hundred.c_str(), "0123456789012345678901234567", "z", ""},
       hundred + "0123456789012345678901234567"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One byte beyond the limit for the terminator, which the returned length leaves out. In the
    // last row 100 + 28 characters fill the text exactly, so "z" is dropped.
    char text[kDebugLogLabelMax + 1];
    size_t const length = DebugLogJoinLabels(text, row.labels[0], row.labels[1], row.labels[2], row.labels[3]);
    EXPECT_EQ(std::string(text), row.expected);
    EXPECT_EQ(length, row.expected.size());
  }
}

TEST(DeviceLogTest, ModuleNameIsTheFileNamePaddedOrCutTo20) {
  const struct {
    const char* path;
    unsigned channel;
    const char* name;
  } rows[] = {
      {"../Shared/gen/src/ABaseActor", 0U, "ABaseActor          "},
      {"main", 2U, "main                "},
      {"../Mov/gen/AVeryLongActorFileName", 3U, "AVeryLongActorFileNa"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // The name is what follows the last slash, and a path without one is used whole. Channel 3
    // gives record 73.
    DebugLogModule module(row.path, row.channel, true);
    EXPECT_STREQ(module.name(), row.name);
    EXPECT_EQ(module.recordId(), 70U + row.channel);
  }
}

// Depends on no earlier code in the process having given the trace its buffer.
TEST(DeviceLogTest, NothingIsEnabledBeforeTheTraceHasItsBuffer) {
  DebugLogModule module("../Shared/common/src/Test", 0U, false);
  EXPECT_FALSE(DebugLogRecordEnabled(module.recordId()));
  LogTrace(module, __LINE__, "ERROR: ", "nothing ", 1U, 2U);  // returns without writing
}

}  // namespace
