// Canned replies, the header field readers and the thread-safe named blocks
// behind a named task builder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxmltask.h"
#include "tests/support/log_capture.h"

namespace {

// Checks three things around task envelopes: the fixed replies, the functions that read a number
// from the header text, and the named memory blocks kept per thread. The replies are compared
// character by character and also passed to the header reader, so their stated and real lengths
// must agree. The header readers work on plain text and write their result through a pointer. The
// block test calls the fixture's memory manager directly and follows i32CC in its statistics.
class XmlTaskReplyTest : public ::testing::Test {
 protected:
  LogCapture m_capture{kLogEverything};
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
};

TEST_F(XmlTaskReplyTest, CannedRepliesAreEnvelopesOfTheirOwnLength) {
  struct Row {
    const char* (*reply)();
    const char* word;
    size_t length;
  };
  // Apart from the status word a reply has 151 characters, so fail gives 155 and disconnected
  // gives 163.
  const Row rows[] = {{OsXmlTaskReplySuccess, "success", 158},
                      {OsXmlTaskReplyFail, "fail", 155},
                      {OsXmlTaskReplyBusy, "busy", 155},
                      {OsXmlTaskReplyDisconnected, "disconnected", 163},
                      {OsXmlTaskReplyNotAvailable, "notavailable", 163},
                      {OsXmlTaskReplyNotOwner, "notowner", 159}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%020zu", row.length);
    const std::string expected = std::string("<task bytes='") + bytes +
                                 "' id='00000000000000000000' reply='00000000000000000000'>\n"
                                 "\t<reportstatus>\n\t\t<status>" +
                                 row.word + "</status>\n\t</reportstatus>\n</task>";
    EXPECT_EQ(row.reply(), expected);
    EXPECT_EQ(strlen(row.reply()), row.length);
    // Both sides are char pointers, so this compares addresses: repeated calls return the same
    // string.
    EXPECT_EQ(row.reply(), row.reply());
    uint64_t value = 1;
    EXPECT_TRUE(OsXmlTaskGetBytes(row.reply(), &value));
    EXPECT_EQ(value, row.length);
  }
}

TEST_F(XmlTaskReplyTest, BuiltStatusReplyEqualsTheCannedOneButForItsLastLineFeed) {
  COsXmlTask task(nullptr, 0);
  task.BeginTask(0, 0, "fail");
  task.EndTask();
  std::string built = task.GetBuffer();
  // The built form ends in a line feed that the fixed reply lacks, hence 156 instead of 155.
  ASSERT_EQ(built.size(), 156u);
  built.pop_back();
  // The digits begin after the 13 characters of <task bytes=' and must be lowered by one to match
  // the removed line feed.
  built.replace(13, 20, "00000000000000000155");
  EXPECT_EQ(built, OsXmlTaskReplyFail());
}

TEST_F(XmlTaskReplyTest, HeaderReadersTable) {
  const std::string window(300, ' ');
  struct Row {
    const char* name;
    std::string text;
    bool (*reader)(const char*, uint64_t*);
    bool ok;
    uint64_t value;
  };
  // Parsing takes leading white space and a plus sign and stops at the first other character, so '
  // +12x' gives 12. Text without digits gives 0 and still succeeds, while a minus sign or a
  // missing closing quote is refused.
  const Row rows[] = {
      {"placeholder bytes", "<task bytes='####################' id='0'>", OsXmlTaskGetBytes, true, 0},
      {"bytes without closing quote", "<task bytes='00000000000000000099", OsXmlTaskGetBytes, false, 0},
      {"id", "<task bytes='1' id='00000000000000000042' reply='7'>", OsXmlTaskGetId, true, 42},
      {"reply", "<task bytes='1' id='2' reply='00000000000000000007'>", OsXmlTaskGetReply, true, 7},
      {"hub's largest id", "<task id='00000000004294967295'>", OsXmlTaskGetId, true, 4294967295u},
      {"beyond 32 bits", "<task id='00000000099999999999'>", OsXmlTaskGetId, true, 99999999999u},
      {"beyond 64 bits saturates", "<task id='99999999999999999999'>", OsXmlTaskGetId, true, UINT64_MAX},
      {"white space and sign", "<task id=' +12x'>", OsXmlTaskGetId, true, 12},
      {"negative refused", "<task id='-5'>", OsXmlTaskGetId, false, 0},
      {"field after 256 characters", "<task " + window + "id='1'>", OsXmlTaskGetId, false, 0},
      {"missing field", "<task bytes='1'>", OsXmlTaskGetReply, false, 0},
      {"no space after task", "<task\tid='1'>", OsXmlTaskGetId, false, 0},
      {"leading white space", " <task id='1'>", OsXmlTaskGetId, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The nonzero start value shows that a refused read leaves the caller's variable unchanged.
    uint64_t value = 12345;
    EXPECT_EQ(row.reader(row.text.c_str(), &value), row.ok);
    EXPECT_EQ(value, row.ok ? row.value : 12345u);
  }
  // Two rows do not begin with <task and a space. The other refusals do not write this line.
  EXPECT_EQ(m_capture.Count("not an XML task"), 2u);
}

TEST_F(XmlTaskReplyTest, HeaderReadersRefuseNullArguments) {
  uint64_t value = 0;
  EXPECT_FALSE(OsXmlTaskGetId(nullptr, &value));
  EXPECT_FALSE(OsXmlTaskGetId("<task id='1'>", nullptr));
  EXPECT_FALSE(OsXmlTaskGetReply("<task reply='1'>", nullptr));
  EXPECT_FALSE(OsXmlTaskGetBytes("<task bytes='1'>", nullptr));
  // Each null argument is reported under its own name, so the counts show which check refused the
  // call.
  EXPECT_EQ(m_capture.Count("a_szXml is null"), 1u);
  EXPECT_EQ(m_capture.Count("a_pu64Id is null"), 1u);
  EXPECT_EQ(m_capture.Count("a_pu64Reply is null"), 1u);
  EXPECT_EQ(m_capture.Count("a_pu64Bytes is null"), 1u);
}

TEST_F(XmlTaskReplyTest, ThreadSafeBlocksGrowKeepContentAndEndWithTheirThread) {
  char* first = static_cast<char*>(m_mem.ThreadSafeAlloc("blk", 100, __FILE__, __LINE__, OS_MEMFLAG_LOG));
  ASSERT_NE(first, nullptr);
  strcpy(first, "kept");
  // A request that fits the existing block returns it unchanged.
  EXPECT_EQ(m_mem.ThreadSafeAlloc("blk", 50, __FILE__, __LINE__, OS_MEMFLAG_LOG), first);
  // Growing may move the block, so the earlier pointer must not be used from here on.
  char* grown = static_cast<char*>(m_mem.ThreadSafeAlloc("blk", 1000, __FILE__, __LINE__, OS_MEMFLAG_LOG));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "kept");
  void* other = nullptr;
  std::thread([&] { other = m_mem.ThreadSafeAlloc("blk", 10, __FILE__, __LINE__, OS_MEMFLAG_LOG); }).join();
  // Names are kept per thread, so the same name gives the other thread a block of its own. It
  // still exists after the join, which makes the addresses comparable.
  EXPECT_NE(other, grown);
  OsMemStatistics before{};
  (void)m_mem.GetStatistics(&before);
  m_mem.ThreadSafeFree(nullptr, __FILE__, __LINE__, OS_MEMFLAG_LOG);  // the ended thread's block only
  OsMemStatistics after{};
  (void)m_mem.GetStatistics(&after);
  // The ended thread's block was still counted after the join; the call with a null name released
  // it and left this thread's block alone.
  EXPECT_EQ(after.i32CC, before.i32CC - 1);
  EXPECT_EQ(m_mem.ThreadSafeAlloc("b:k", 10, __FILE__, __LINE__, OS_MEMFLAG_LOG), nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> thread-safe names can't have colons in them..."), 1u);
  EXPECT_EQ(m_mem.ThreadSafeAlloc("blk", 0, __FILE__, __LINE__, OS_MEMFLAG_LOG), nullptr);
  m_mem.ThreadSafeFree("blk", __FILE__, __LINE__, OS_MEMFLAG_LOG);
  (void)m_mem.GetStatistics(&after);
  // Freeing by name released this thread's block as well. The two refused requests in between
  // added nothing to the count.
  EXPECT_EQ(after.i32CC, before.i32CC - 2);
}

}  // namespace
