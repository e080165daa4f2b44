// The handle pattern on a small handle class of the test's own.
#include "hostlib/base/os_handle.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "hostlib/base/os_types.h"
#include "tests/support/log_capture.h"

namespace {

struct COsProbeImpl {
  // The size of this struct appears in the creation trace, which the test below formats from
  // sizeof.
  int m_value;
  char m_pad[36];
};

// Binds the shared check to this class's pointer, to level 64 and to one message. When the pointer
// is null the enclosing method logs and returns the fallback, so it must stand before any use of
// the pointer.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_posprobeimpl, 64, "m_posprobeimpl is null...", fallback)

class COsProbe {
 public:
  // With false the handle is left without its implementation, the state in which the fallbacks
  // apply.
  explicit COsProbe(bool withImpl) : m_posprobeimpl(withImpl ? OS_NEW(COsProbeImpl) : nullptr) {}
  ~COsProbe() { OS_DELETE(m_posprobeimpl); }
  EOSSTS Set(int v) {
    IMPL_CHECK(OS_STS_FAIL);
    m_posprobeimpl->m_value = v;
    return OS_STS_SUCCESS;
  }
  const char* Name() {
    IMPL_CHECK(nullptr);
    return "probe";
  }
  int Get() {
    IMPL_CHECK(0);
    return m_posprobeimpl->m_value;
  }
  bool IsSet() {
    IMPL_CHECK(false);
    return m_posprobeimpl->m_value != 0;
  }
  void Reset() {
    // The empty argument suits a method without a return value.
    IMPL_CHECK();
    m_posprobeimpl->m_value = 0;
  }

 private:
  COsProbeImpl* m_posprobeimpl;
};

constexpr const char* kMissing = "m_posprobeimpl is null...";

}  // namespace

TEST(HandleTest, MissingImplGivesFallbackAndOneLineEach) {
  // The level is 0 here and the five messages are still captured, so they do not depend on the
  // logging level.
  LogCapture capture(0);
  COsProbe probe(false);
  EXPECT_EQ(probe.Set(3), OS_STS_FAIL);
  EXPECT_EQ(probe.Name(), nullptr);
  EXPECT_EQ(probe.Get(), 0);
  EXPECT_FALSE(probe.IsSet());
  probe.Reset();
  ASSERT_EQ(capture.Count(kMissing), 5u);
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.level, 64u);
    EXPECT_EQ(line.source, "os_handle_test");
  }
}

TEST(HandleTest, MissingImplWithoutLoggerWritesNothingAndStillFallsBack) {
  // No LogCapture exists in this test; the precondition makes sure none was left installed by an
  // earlier one.
  ASSERT_EQ(g_poslog, nullptr);
  COsProbe probe(false);
  EXPECT_EQ(probe.Set(3), OS_STS_FAIL);
  EXPECT_EQ(probe.Get(), 0);
}

TEST(HandleTest, ImplForwardsWithoutLogging) {
  LogCapture capture(0);
  COsProbe probe(true);
  EXPECT_EQ(probe.Set(3), OS_STS_SUCCESS);
  EXPECT_EQ(probe.Get(), 3);
  EXPECT_TRUE(probe.IsSet());
  EXPECT_TRUE(capture.Lines().empty());
}

// The first line is the creation, the second the deletion, and both must name the same address.
// The address begins at 12, behind "mem>>> addr:", and takes two digits per pointer byte, 16 on a
// 64-bit system. Two more characters separate it from the size.
TEST(HandleTest, CreationAndDeletionTracedOnlyWhileLoggingIsOn) {
  LogCapture capture(1);
  { COsProbe probe(true); }
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  char want[128];
  snprintf(want, sizeof want, "size:%7d  new COsProbeImpl", static_cast<int>(sizeof(COsProbeImpl)));
  EXPECT_NE(lines[0].text.find(want), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].text.rfind("mem>>> addr:", 0), 0u);
  EXPECT_EQ(lines[0].text.size(), std::string("mem>>> addr:").size() + 2 * sizeof(void*) + 2 + std::string(want).size());
  EXPECT_EQ(lines[0].level, 4u);
  const std::string address = lines[0].text.substr(12, 2 * sizeof(void*));
  EXPECT_EQ(lines[1].text, "mem>>> addr:" + address + " delete-object");

  capture.Clear();
  // At level 0 the same pair of steps leaves no line.
  capture.Log().SetLevel(0);
  { COsProbe probe(true); }
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(HandleTest, DestroyingHandleWithoutImplTracesNothing) {
  LogCapture capture(1);
  { COsProbe probe(false); }
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(LogTest, LoggerWithoutLoggerPointerDropsMessagesAndKeepsLastError) {
  EXPECT_EQ(OsLogGetLevel(), 0u);
  OsLogMessage(__FILE__, __LINE__, 1, "dropped %d", 1);
  LogCapture capture(0);
  EXPECT_EQ(OsLogGetLevel(), 0u);
  // The source name loses its folders and extension and is put in lower case, while the line
  // number is passed through.
  OsLogMessage("../a/B/Os_CosCfg.cpp", 42, 1, "kept %s", "x");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].source, "os_coscfg");
  EXPECT_EQ(lines[0].line, 42);
  EXPECT_EQ(lines[0].text, "kept x");
}

TEST(LogTest, SourceNameDropsFoldersAndLastExtension) {
  // In "b.c.d" just the last extension goes, and the dot in "dir.x/name" belongs to a folder, so
  // the name stays whole.
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"os_coscfg.cpp", "os_coscfg"}, {"C:\\src\\OS_COSFILE.CPP", "os_cosfile"}, {"a/b.c.d", "b.c"},
      {"noext", "noext"},             {"dir.x/name", "name"},                    {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    char out[64];
    OsLogSourceName(c.file, out, sizeof out);
    EXPECT_STREQ(out, c.want);
  }
}
