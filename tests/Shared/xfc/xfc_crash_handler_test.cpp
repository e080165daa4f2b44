/*
 * Checks the crash handler from outside, because a crash ends the process it happens in. RunProbe
 * starts a probe program in a child process with its temporary folder pointed at the test's own,
 * and the tests then read the exit status and the post-mortem file. Records splits that file and
 * ExpectRecord checks the shape of one record. The line formatter is the exception and is called
 * directly. The file is appended to, so tests that run several crashes and expect one record
 * remove it before each run.
 */
#include "Shared/xfc/src/xfc_crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/support/scanner_test_settings.h"

namespace {

std::string ProbePath(const char* name) {
  // Without the variable the probes are looked up relative to the current directory.
  const char* build = std::getenv("NVQ_TEST_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/tests/Shared/xfc/probe/" + name;
}

struct Outcome {
  bool ended;  // within the time limit
  // This is the raw waitpid status, to be decoded with WIFEXITED and its companions. After a
  // timeout it describes the killed child.
  int status;
};

// Runs a probe with the test's folder for the post-mortem file; kills it after
// limitMs.
Outcome RunProbe(const std::string& tmpDir, const char* probe, std::vector<std::string> args, int limitMs) {
  const std::string path = ProbePath(probe);
  pid_t const pid = fork();
  if (pid == 0) {
    setenv("SCANNER_TMP_DIR", tmpDir.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    // The array for execv points into these strings, which works because args is this function's
    // own copy and stays alive up to the call.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stream buffers inherited from
    // the test program, and 127 matches no status the tests expect.
    _exit(127);
  }
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls and can
  // enforce the limit.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // Collects the killed child, so that no zombie stays behind.
      waitpid(pid, &status, 0);
      return {false, status};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {true, status};
}

// A file that cannot be opened gives an empty string, which Records turns into no records, so the
// size checks in the tests fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The records of a post-mortem text: each ends with the end marker and an empty line.
std::vector<std::string> Records(const std::string& text) {
  const std::string end = "-- end of trace --\n\n";
  std::vector<std::string> records;
  size_t from = 0;
  // The next search starts just past the marker, so a record keeps its own marker: two whole
  // records give two strings, and text left after the last marker becomes a third.
  for (size_t at; (at = text.find(end, from)) != std::string::npos; from = at + end.size()) {
    records.push_back(text.substr(from, at + end.size() - from));
  }
  if (from != text.size()) records.push_back(text.substr(from));  // an unfinished one
  return records;
}

// A whole record: its line, at least one backtrace line, the end marker.
void ExpectRecord(const std::string& record, const std::string& firstLine) {
  // A failure here returns from this helper, not from the calling test. Passing it also proves the
  // record is long enough for the substr below.
  ASSERT_EQ(record.compare(0, firstLine.size(), firstLine), 0) << record;
  const std::string rest = record.substr(firstLine.size());
  EXPECT_GT(rest.find('\n'), 0U) << record;  // a backtrace line before the marker
  // The marker is 18 characters plus two newlines, 20 in all, so the last marker found must be the
  // very end of the record.
  EXPECT_EQ(rest.rfind("-- end of trace --\n\n"), rest.size() - 20U) << record;
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  std::string TmpDir() const { return m_settings.Settings().tmpDir; }
  std::string PostMortem() const { return TmpDir() + "/postmortem"; }
  ScannerTestSettings m_settings;
};

TEST(CrashFormatLineTest, FormatsLikeTheLibraryAndCutsAt79) {
  char line[80];
  struct Row {
    const char* tag;
    int signal;
    uintptr_t address;
    unsigned code;
    const char* expected;
  };
  // The rows cover a named signal, a null address, a signal printed as its number, an empty tag
  // and the largest 64-bit address. The code 4294967290 is -6 read as unsigned.
  const Row rows[] = {
      {"MOV", SIGSEGV, 0x10, 1, "MOV: SIGSEGV @ 0x10 Code=1\n"},
      {"Wren", SIGABRT, 0, 4294967290U, "Wren: SIGABRT @ (nil) Code=4294967290\n"},
      {"DASH", 40, 0xdeadbeef00, 0, "DASH: 40 @ 0xdeadbeef00 Code=0\n"},
      {"", SIGTRAP, 0xffffffffffffffff, 2, ": SIGTRAP @ 0xffffffffffffffff Code=2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    size_t const n =
        CrashFormatLine(line, sizeof line, row.tag, row.signal, reinterpret_cast<void*>(row.address), row.code);
    // Building the string from the returned length checks that length along with the text.
    EXPECT_EQ(std::string(line, n), row.expected);
  }
  // The tag alone overfills the 80-byte buffer: 79 characters stay, the last byte holds the
  // terminator, and the signal and newline are lost.
  const std::string tag(90, 't');
  EXPECT_EQ(CrashFormatLine(line, sizeof line, tag.c_str(), SIGBUS, nullptr, 0), 79U);
  EXPECT_EQ(std::string(line), tag.substr(0, 79));
}

TEST_F(CrashHandlerTest, SegmentationFaultAppendsARecordAndExitsWith11) {
  Outcome const outcome = RunProbe(TmpDir(), "xfc_crash_probe", {"segv", "MOV"}, 10000);
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
  // The process exits normally with the signal's number as its status, 11 for SIGSEGV, instead of
  // dying by the signal.
  EXPECT_EQ(WEXITSTATUS(outcome.status), 11);
  const std::vector<std::string> records = Records(ReadFile(PostMortem()));
  ASSERT_EQ(records.size(), 1U);
  ExpectRecord(records[0], "MOV: SIGSEGV @ 0x10 Code=1\n");
}

TEST_F(CrashHandlerTest, SecondCrashAppendsASecondWholeRecord) {
  ASSERT_TRUE(RunProbe(TmpDir(), "xfc_crash_probe", {"segv", "MOV"}, 10000).ended);
  // Uses another tag and signal, so the two records can be told apart and their order in the file
  // is checked.
  Outcome const outcome = RunProbe(TmpDir(), "xfc_crash_probe", {"abort", "Wren"}, 10000);
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
  EXPECT_EQ(WEXITSTATUS(outcome.status), 6);
  const std::vector<std::string> records = Records(ReadFile(PostMortem()));
  ASSERT_EQ(records.size(), 2U);
  ExpectRecord(records[0], "MOV: SIGSEGV @ 0x10 Code=1\n");
  EXPECT_EQ(records[1].compare(0, 15, "Wren: SIGABRT @"), 0) << records[1];
  // The address and code of an abort are not fixed by the test, so the record's own first line is
  // passed in and the rest of its shape is checked.
  ExpectRecord(records[1], records[1].substr(0, records[1].find('\n') + 1));
}

TEST_F(CrashHandlerTest, PlantedLinkIsNotFollowed) {
  const std::string target = m_settings.Root() + "/target";
  std::ofstream(target) << "keep\n";
  // The link sits where the post-mortem file belongs. The target must keep its text, and the crash
  // must still end with status 11.
  ASSERT_EQ(symlink(target.c_str(), PostMortem().c_str()), 0);
  Outcome const outcome = RunProbe(TmpDir(), "xfc_crash_probe", {"segv", "MOV"}, 10000);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(WEXITSTATUS(outcome.status), 11);
  EXPECT_EQ(ReadFile(target), "keep\n");
}

TEST_F(CrashHandlerTest, PlantedFifoDoesNotBlockTheCrash) {
  // Opening a FIFO for writing normally blocks until a reader comes, and there is no reader here,
  // so a plain open would hang the crashing process until the limit.
  ASSERT_EQ(mkfifo(PostMortem().c_str(), 0600), 0);
  Outcome const outcome = RunProbe(TmpDir(), "xfc_crash_probe", {"segv", "MOV"}, 5000);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(WEXITSTATUS(outcome.status), 11);
}

TEST_F(CrashHandlerTest, ExitHandlersAndHeldLocksDoNotHoldUpTheCrash) {
  // In this mode an atexit handler waits for a mutex that is not released, so ending through
  // exit() would hang. The one-second limit catches that.
  Outcome const outcome = RunProbe(TmpDir(), "xfc_crash_probe", {"locked-exit"}, 1000);
  ASSERT_TRUE(outcome.ended) << "the crash did not end the process within a second";
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
  EXPECT_EQ(WEXITSTATUS(outcome.status), 11);
  const std::vector<std::string> records = Records(ReadFile(PostMortem()));
  ASSERT_EQ(records.size(), 1U);
  ExpectRecord(records[0], "MOV: SIGSEGV @ 0x10 Code=1\n");
}

TEST_F(CrashHandlerTest, PanelProgramTerminatesItselfAfterTheRecord) {
  Outcome const outcome = RunProbe(TmpDir(), "xfc_crash_probe_panel", {"segv", "DASH"}, 10000);
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
  // The panel build of the probe ends by SIGTERM, where the other probe returns the crash signal's
  // number as exit status.
  EXPECT_EQ(WTERMSIG(outcome.status), SIGTERM);
  const std::vector<std::string> records = Records(ReadFile(PostMortem()));
  ASSERT_EQ(records.size(), 1U);
  ExpectRecord(records[0], "DASH: SIGSEGV @ 0x10 Code=1\n");
}

TEST_F(CrashHandlerTest, StackOverflowStillWritesItsRecordAndExitsWith11) {
  for (const char* mode : {"overflow", "overflow-task"}) {
    SCOPED_TRACE(mode);
    // Removes the record of the previous mode; on the first pass there is no file, which ENOENT
    // allows.
    ASSERT_EQ(unlink(PostMortem().c_str()) == 0 || errno == ENOENT, true);
    // The faulting thread has used up its stack, so a handler running on that same stack could not
    // write a record. Both the main thread and a spawned task are tried.
    Outcome const outcome = RunProbe(TmpDir(), "xfc_crash_probe", {mode, "MOV"}, 20000);
    ASSERT_TRUE(outcome.ended);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "died by signal " << WTERMSIG(outcome.status);
    EXPECT_EQ(WEXITSTATUS(outcome.status), 11);
    const std::vector<std::string> records = Records(ReadFile(PostMortem()));
    ASSERT_EQ(records.size(), 1U);
    // The faulting address depends on where the stack ends, so the comparison stops after the
    // address's leading 0.
    ASSERT_EQ(records[0].compare(0, 16, "MOV: SIGSEGV @ 0"), 0) << records[0];
    ExpectRecord(records[0], records[0].substr(0, records[0].find('\n') + 1));
  }
}

TEST_F(CrashHandlerTest, TwoThreadsCrashingTogetherLeaveOneWholeRecord) {
  // Which thread gets to the handler first varies from run to run, so the race is repeated.
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(unlink(PostMortem().c_str()) == 0 || errno == ENOENT, true);
    Outcome const outcome = RunProbe(TmpDir(), "xfc_crash_probe", {"two", "MOV"}, 20000);
    ASSERT_TRUE(outcome.ended);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 11);
    const std::vector<std::string> records = Records(ReadFile(PostMortem()));
    ASSERT_EQ(records.size(), 1U);
    std::string const first = records[0].substr(0, records[0].find('\n') + 1);
    // Either thread may win, but the line must carry one whole address, 0x10 or 0x20, and not a
    // mix.
    ASSERT_TRUE(first == "MOV: SIGSEGV @ 0x10 Code=1\n" || first == "MOV: SIGSEGV @ 0x20 Code=1\n") << records[0];
    ExpectRecord(records[0], first);
    // One crash's backtrace: the record names the line once.
    EXPECT_EQ(records[0].find("MOV:", 1), std::string::npos) << records[0];
  }
}

}  // namespace
