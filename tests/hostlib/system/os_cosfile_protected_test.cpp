// Copies from a sandboxed browser process through the save broker, and the plain copy
// everywhere else.
#include "hostlib/system/os_cosfile_protected.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "hostlib/port/savebroker_fake.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Widens char by char, which is right for ASCII text only; the paths built here must stay within
// it.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// lstat does not follow links, so even a dangling link at the path counts as an entry.
bool EntryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int32_t ProtectedLow() { return OS_INTEGRITY_PROTECTEDLOW; }
COsThread* NoThread() { return nullptr; }
EOSSTS RefuseStart(COsThread*, const char*, OsThreadProc, void*) { return OS_STS_FAIL; }
// Waits for the thread for real, then reports a failure.
EOSSTS FailWait(COsThread* thread, int32_t timeoutMs) {
  (void)thread->ThreadWait(timeoutMs);
  // The result of the real wait is dropped. The copy thread has had its time to run by then, which
  // ThreadFailuresFallBackToAPlainCopy relies on when it counts the thread's log line.
  return OS_STS_TIMEOUT;
}

// Puts each copy on the broker path: the integrity step claims a protected process, and m_broker
// answers in place of a real broker. A test gets plain behaviour by taking one of these two away
// or by making a step fail.
class ProtectedModeCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_source = m_dir / "source.txt";
    m_target = m_dir / "target.txt";
    m_chosen = m_dir / "chosen.txt";
    WriteText(m_source, "content");
    m_broker.chosen = Wide(m_chosen);
    // Starting from the default steps keeps the real thread functions, so a test replaces just the
    // step it is about.
    m_steps = *OsFileProtectedModeDefaultSteps();
    m_steps.integrity = ProtectedLow;
    OsFileProtectedModeSetSteps(&m_steps);
  }
  void TearDown() override {
    // Null brings the default steps back, so the claimed integrity does not reach later tests in
    // the same process.
    OsFileProtectedModeSetSteps(nullptr);
    EXPECT_EQ(m_broker.Outstanding(), 0);
  }
  EOSSTS Copy() { return OsFileProtectedModeCopy(m_source.c_str(), m_target.c_str()); }
  // The log lines of the copy end with both paths in this form. Building the whole line lets Count
  // match it exactly, paths included.
  std::string Names(const char* text) const { return std::string(text) + "<" + m_source + "> <" + m_target + ">"; }

  TempDir m_dir;
  LogCapture m_log;
  OsPortSaveBrokerFake m_broker;
  OsFileProtectedModeSteps m_steps;
  std::string m_source, m_target, m_chosen;
};

TEST_F(ProtectedModeCopyTest, AnOrdinaryProcessCopiesPlainly) {
  OsFileProtectedModeSetSteps(nullptr);
  // A precondition: if the test process itself ran at the protected level, the copy below would go
  // to the broker.
  EXPECT_NE(OsProcessGetIntegrity(), OS_INTEGRITY_PROTECTEDLOW);
  EXPECT_EQ(Copy(), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(m_target), "content");
  // The plain copy does not replace an existing target, and the protected call passes on the same
  // status as OsFileCopy.
  EXPECT_EQ(Copy(), OsFileCopy(m_source.c_str(), m_target.c_str()));  // the target exists now
  EXPECT_NE(Copy(), OS_STS_SUCCESS);
  EXPECT_TRUE(m_broker.Calls().empty());
}

// Each null is refused with one log line before the broker is asked for anything. The lines are
// compared by position, so the two calls must stay in this order.
TEST_F(ProtectedModeCopyTest, NullArgumentsAreRefused) {
  EXPECT_EQ(OsFileProtectedModeCopy(nullptr, "x"), OS_STS_INVALID);
  EXPECT_EQ(OsFileProtectedModeCopy("x", nullptr), OS_STS_INVALID);
  ASSERT_EQ(m_log.Lines().size(), 2u);
  EXPECT_EQ(m_log.Lines()[0].text, "a_szFilename is null...");
  EXPECT_EQ(m_log.Lines()[1].text, "a_szNewFilename is NULL...");
  EXPECT_EQ(m_log.Lines()[0].level, 64u);
  EXPECT_EQ(m_log.Lines()[0].source, "os_cosfile");
  EXPECT_TRUE(m_broker.Calls().empty());
}

TEST_F(ProtectedModeCopyTest, TheUsersChoiceIsSavedByTheBrokerOnTheCopyThread) {
  EXPECT_EQ(Copy(), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(m_chosen), "content");
  // The content goes to the path the user chose. The target's path serves as the dialog's starting
  // folder and no file appears there.
  EXPECT_FALSE(EntryExists(m_target));
  // The list is compared as a whole, so a missing, extra or swapped call fails the test. The owner
  // window comes first and is destroyed last.
  const std::vector<std::string> calls = {
      "owner OsFileProtectedModeCopy", "module", "functions", "dialog", "free", "save", "destroy"};
  EXPECT_EQ(m_broker.Calls(), calls);
  EXPECT_NE(m_broker.OwnerThread(), 0u);
  // The owner window must belong to the copy thread and not to the caller's.
  EXPECT_NE(m_broker.OwnerThread(), OsThreadGetId());
  ASSERT_EQ(m_broker.Dialogs().size(), 1u);
  const OsPortSaveBrokerFake::Dialog dialog = m_broker.Dialogs()[0];
  EXPECT_NE(dialog.owner, nullptr);
  // The suggested name is the last part of the source path, while the folder is the full target
  // path with its file name still on it.
  EXPECT_EQ(dialog.fileName, u"source.txt");
  EXPECT_EQ(dialog.folder, Wide(m_target));
  EXPECT_EQ(dialog.filter, u"|*.*|");
  EXPECT_FALSE(dialog.defaultExtension);
  EXPECT_EQ(dialog.filterIndex, 1u);
  EXPECT_EQ(dialog.flags, 0x8002u);
  EXPECT_EQ(m_broker.Saved(), std::vector<std::u16string>{Wide(m_source)});
}

// What the broker did, and what the copy then gave and wrote.
struct BrokerCase {
  const char* name;
  std::function<void(OsPortSaveBrokerFake*)> script;
  EOSSTS result;
  const char* line;  // followed by " <source> <target>"; null: none
  bool targetWritten;
};

// Two outcomes are kept apart. When the broker's module or functions are missing, the copy falls
// back to a plain one and succeeds. Once the broker is in use, a cancel, an error or a missing
// owner window fails the copy, and no plain copy follows that would write a file the user did not
// agree to.
TEST_F(ProtectedModeCopyTest, FailuresOfTheBrokerPath) {
  const std::vector<BrokerCase> cases = {
      {"module missing", [](OsPortSaveBrokerFake* b) { b->module = false; }, OS_STS_SUCCESS,
       "GetModuleHandleW failed...", true},
      {"calls missing", [](OsPortSaveBrokerFake* b) { b->functions = false; }, OS_STS_SUCCESS,
       "GetProcAddress failed...", true},
      {"dialog cancelled", [](OsPortSaveBrokerFake* b) { b->dialogResult = 1; }, OS_STS_FAIL,
       "user cancelled IEShowSaveFileDialog...0x1 ", false},
      {"dialog failed", [](OsPortSaveBrokerFake* b) { b->dialogResult = 0x80070005u; }, OS_STS_FAIL,
       "user cancelled IEShowSaveFileDialog...0x80070005 ", false},
      {"save failed", [](OsPortSaveBrokerFake* b) { b->saveResult = 0x80004005u; }, OS_STS_FAIL,
       "IESaveFile failed...0x80004005 ", false},
      {"no owner window", [](OsPortSaveBrokerFake* b) { b->ownerFails = true; }, OS_STS_FAIL, "CreateWindow failed...",
       false},
  };
  for (const BrokerCase& row : cases) {
    SCOPED_TRACE(row.name);
    // No call installs this broker, so the rows can hold only if constructing it puts it in the
    // place of m_broker.
    OsPortSaveBrokerFake broker;
    broker.chosen = Wide(m_chosen);
    row.script(&broker);
    m_log.Clear();
    EXPECT_EQ(Copy(), row.result);
    EXPECT_EQ(m_log.Count(Names(row.line)), 1u);
    EXPECT_EQ(EntryExists(m_target), row.targetWritten);
    EXPECT_FALSE(EntryExists(m_chosen));
    // TearDown looks at m_broker alone, so each row's own broker is checked here.
    EXPECT_EQ(broker.Outstanding(), 0);
    // A target left by one row would make the plain copy of the next one fail, since it refuses an
    // existing file.
    unlink(m_target.c_str());
  }
}

TEST_F(ProtectedModeCopyTest, ChoosingTheSourceItselfCancelsTheSave) {
  std::string upper = m_source;
  // The path ends in the ten characters source.txt, so this capitalises the first six of them and
  // gives SOURCE.txt. The two paths are thus compared without regard to case, and the save is
  // cancelled before the source can be overwritten.
  upper.replace(upper.size() - 10, 6, "SOURCE");
  m_broker.chosen = Wide(upper);
  EXPECT_EQ(Copy(), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count(Names("Source and destination are the same...")), 1u);
  const std::vector<std::string> calls = {
      "owner OsFileProtectedModeCopy", "module", "functions", "dialog", "free", "cancel", "destroy"};
  EXPECT_EQ(m_broker.Calls(), calls);
  EXPECT_EQ(ReadText(m_source), "content");
  EXPECT_FALSE(EntryExists(m_target));
}

TEST_F(ProtectedModeCopyTest, ASourceWithoutAFileNameIsCopiedPlainly) {
  // The trailing separator leaves no file name to suggest, so the dialog is not opened. The call
  // still fails, because the source is a folder.
  const std::string folder = m_dir / "folder/";
  mkdir(folder.c_str(), 0700);
  EXPECT_EQ(OsFileProtectedModeCopy(folder.c_str(), m_target.c_str()), OS_STS_FAIL);
  const std::string line = "Failed to parse the source...<" + folder + "> <" + m_target + ">";
  EXPECT_EQ(m_log.Count(line), 1u);
  EXPECT_EQ(m_broker.Dialogs().size(), 0u);
  EXPECT_FALSE(EntryExists(m_target));
}

TEST_F(ProtectedModeCopyTest, ThreadFailuresFallBackToAPlainCopy) {
  struct Row {
    const char* name;
    void (*change)(OsFileProtectedModeSteps*);
    const char* line;
  };
  const Row rows[] = {
      {"no thread object", [](OsFileProtectedModeSteps* s) { s->newThread = NoThread; }, "OsMemNew failed..."},
      {"start refused", [](OsFileProtectedModeSteps* s) { s->start = RefuseStart; }, "Start failed..."},
      {"wait failed", [](OsFileProtectedModeSteps* s) { s->wait = FailWait; }, "ThreadWait failed..."},
  };
  // With the dialog cancelled, content found in the target can come only from the plain copy, even
  // in the row where the thread really runs.
  m_broker.dialogResult = 1;  // a thread that runs saves nothing
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Copying m_steps keeps the protected integrity, without which the thread steps would not be
    // reached.
    OsFileProtectedModeSteps steps = m_steps;
    row.change(&steps);
    OsFileProtectedModeSetSteps(&steps);
    m_log.Clear();
    EXPECT_EQ(Copy(), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(m_target), "content");
    EXPECT_EQ(m_log.Count(Names(row.line)), 1u);
    // The cancel line shows whether the copy thread ran: once when only the wait reports failure,
    // not at all when there was no thread or it was not started.
    EXPECT_EQ(m_log.CountContaining("user cancelled"), std::string(row.name) == "wait failed" ? 1u : 0u);
    unlink(m_target.c_str());
  }
}

TEST_F(ProtectedModeCopyTest, WithoutABrokerOnThisSystemTheCopyIsPlain) {
  // m_broker still exists but is out of use, so its list of calls must stay empty. The outcome is
  // the same as for a missing module.
  OsPortSaveBrokerSet(nullptr);  // the system's: there is none
  EXPECT_EQ(Copy(), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(m_target), "content");
  EXPECT_EQ(m_log.Count(Names("GetModuleHandleW failed...")), 1u);
  EXPECT_TRUE(m_broker.Calls().empty());
}

}  // namespace
