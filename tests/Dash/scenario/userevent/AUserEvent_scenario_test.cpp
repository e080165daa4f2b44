// The user-event actor in the scenario runner with the hand-driven clock and real user
// queues: registrations and their replies on "DashRx", events to one user and to all,
// inactivity time-outs with the time-out program (the argument recorder of sim/peers).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

bool IsOutput(const std::string& line) {
  for (const char* prefix :
       {"rx ", "queue ", "held ", "zombies ", "raised ", "label ", "error", "User Inactivity", "Assertion"}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class UserEventScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }
  void Start(bool gui) {
    if (m_process != nullptr) {  // the runner of SetUp ends first
      TearDown();
      m_process.reset();
    }
    m_record = m_settings.Root() + "/arguments.txt";
    std::vector<std::string> argv{NVQ_DASH_RUNNER, "script"};
    if (gui) argv.push_back("--gui");
    m_process.reset(new PanelProcess(
        m_settings, argv,
        {std::string(kScannerEnvUserTimeoutProgram) + "=" + NVQ_SOURCE_DIR + "/sim/peers/argument_recorder",
         "ARGUMENT_RECORD=" + m_record}));
    std::vector<std::string> start;
    ASSERT_TRUE(m_process->ReadUntil("ready", start)) << m_process->Err();
  }
  void TearDown() override {
    if (m_process == nullptr) return;
    if (!m_process->Write("quit\n")) return;
    const std::string trace = m_process->ReadAll();
    const int status = m_process->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string err = m_process->Err();
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
    for (const std::string& expected : m_traced) EXPECT_NE(std::string::npos, trace.find(expected)) << expected;
    for (const auto& order : m_ordered) {
      const size_t first = trace.find(order.first);
      EXPECT_NE(std::string::npos, first) << order.first;
      EXPECT_NE(std::string::npos, trace.find(order.second, first)) << order.first << " before " << order.second;
    }
  }

  // The output lines of one command.
  std::vector<std::string> Do(const std::string& command) {
    std::vector<std::string> lines;
    if (!m_process->Write(command + "\n") || !m_process->ReadUntil("ok", lines)) {
      return {"error no answer to " + command + ": " + m_process->Err()};
    }
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (IsOutput(line)) out.push_back(line);
    }
    return out;
  }
  // The recorder's file once it holds want lines (at most 20 s).
  std::string Recorded(size_t want) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(m_record);
      std::stringstream all;
      all << in.rdbuf();
      text = all.str();
      size_t lines = 0;
      for (const char c : text) lines += c == '\n' ? 1U : 0U;
      if (lines >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }
  // Registers name with the seconds and expects success.
  void Register(const std::string& name, unsigned seconds) {
    ASSERT_EQ(Do("register " + name + " " + std::to_string(seconds)), std::vector<std::string>{"rx 997 0 0 0"});
  }

  ScannerTestSettings m_settings;
  std::string m_record;
  std::unique_ptr<PanelProcess> m_process;
  std::vector<std::string> m_traced;                           // in the trace at the end
  std::vector<std::pair<std::string, std::string>> m_ordered;  // the first, later the second
};

using Lines = std::vector<std::string>;

TEST_F(UserEventScenarioTest, AUserRegisteredWithNoSecondsTimesOutAtTheFirstCheck) {
  Register("u1", 0);
  EXPECT_EQ(Do("queue u1"), Lines{"queue u1 0660"});
  EXPECT_EQ(Do("tick 499"), Lines{});  // the check comes every 500 ticks from the start
  EXPECT_EQ(Do("tick 1"), Lines{"User Inactivity Timeout [u1]"});
  EXPECT_EQ(Recorded(2), "1\nu1\n");
  EXPECT_EQ(Do("queue u1"), Lines{"queue u1 missing"});
  // Once the program has ended (its lines can be written before it exits), the next
  // check collects it.
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = Do("zombies") == Lines{"zombies 1"};
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << "the program did not end within 20 s";
  EXPECT_EQ(Do("tick 500"), Lines{});
  EXPECT_EQ(Do("zombies"), Lines{"zombies 0"});
  m_traced = {"WARN: User Inactivity Timeout", "User u1"};
}

TEST_F(UserEventScenarioTest, ANameWithQuotesAndShellCharactersReachesTheProgramAsOneArgument) {
  Register("a\"b'c;$d", 0);
  EXPECT_EQ(Do("tick 500"), Lines{"User Inactivity Timeout [a\"b'c;$d]"});
  EXPECT_EQ(Recorded(2), "1\na\"b'c;$d\n");
}

TEST_F(UserEventScenarioTest, ActivityKeepsAUserAndSilenceTimesItOutWithinItsAllowanceAndFive) {
  Register("u1", 10);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Do("tick 500"), Lines{}) << i;
    EXPECT_EQ(Do("activity u1"), Lines{}) << i;
  }
  EXPECT_EQ(Do("tick 500"), Lines{});  // 5 s of silence
  EXPECT_EQ(Do("tick 500"), Lines{});  // 10 s
  EXPECT_EQ(Do("tick 500"), Lines{"User Inactivity Timeout [u1]"});  // by 15 s
  EXPECT_EQ(Recorded(2), "1\nu1\n");
  EXPECT_EQ(Do("activity u1"), Lines{});  // no longer known: traced only
  m_traced = {"WARN: Activity on unknown useru1"};
}

TEST_F(UserEventScenarioTest, ABroadcastReachesEveryRegisteredQueueInNameOrder) {
  ASSERT_EQ(Do("mkqueue z1"), Lines{});  // a queue of no registered user
  EXPECT_EQ(Do("broadcast 7 2"), Lines{});
  EXPECT_EQ(Do("queue z1"), Lines{"queue z1 0660"});  // nothing written with no user
  Register("c1", 60);
  Register("a1", 60);
  Register("b1", 60);
  EXPECT_EQ(Do("broadcast 7 2"), Lines{});
  for (const char* name : {"a1", "b1", "c1"}) {
    const std::string queue = std::string("queue ") + name;
    EXPECT_EQ(Do(queue), (Lines{queue + " 0660", queue + " evt 7 2"}));
  }
  // With the queues of c1 and a1 full, the failures come in name order.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Do("userevent c1 0 1"), Lines{});
    ASSERT_EQ(Do("userevent a1 0 1"), Lines{});
  }
  EXPECT_EQ(Do("broadcast 8 0"), Lines{});
  m_ordered = {{"ERROR: Cannot write event (type)", "User a1"}, {"User a1", "User c1"}};
}

TEST_F(UserEventScenarioTest, TheThirtyFirstUserAndABadNameAreRefused) {
  EXPECT_EQ(Do("register a/b 5"), Lines{"rx 997 1 0 0"});
  EXPECT_EQ(Do("queue a/b"), Lines{"queue a/b missing"});
  for (int i = 0; i < 30; ++i) {
    Register("u" + std::to_string(i), 60);
    if (i == 10) Register("u3", 60);  // registering again succeeds while fewer than 30 exist
  }
  EXPECT_EQ(Do("register u30 60"), Lines{"rx 997 1 0 0"});
  EXPECT_EQ(Do("register u5 60"), Lines{"rx 997 1 0 0"});
  EXPECT_EQ(Do("queue u30"), Lines{"queue u30 missing"});
  m_traced = {"WARN: Invalid user name", "WARN: Cannot add new user"};
}

TEST_F(UserEventScenarioTest, UnregisteringLeavesTheNoticeToAHeldReaderAndRemovesTheQueue) {
  Register("u1", 60);
  ASSERT_EQ(Do("hold u1"), Lines{});
  EXPECT_EQ(Do("unregister u1"), Lines{"rx 998 0 0 0"});
  EXPECT_EQ(Do("queue u1"), Lines{"queue u1 missing"});
  EXPECT_EQ(Do("held u1"), Lines{"held u1 evt 3 0"});
  EXPECT_EQ(Do("unregister u1"), Lines{"rx 998 1 0 0"});  // nothing left to remove
  m_traced = {"UnregisterUser", "WARN: Cannot delete userEventQ"};
}

TEST_F(UserEventScenarioTest, AnEventForANameNeverRegisteredFailsOnlyWithoutItsQueue) {
  EXPECT_EQ(Do("userevent z1 1 2"), Lines{});
  ASSERT_EQ(Do("mkqueue z1"), Lines{});
  EXPECT_EQ(Do("userevent z1 1 2"), Lines{});
  EXPECT_EQ(Do("queue z1"), (Lines{"queue z1 0660", "queue z1 evt 1 2"}));
  m_traced = {"ProcessUserEvent (type, button#)", "ERROR: Write Event failed"};
}

TEST_F(UserEventScenarioTest, NamesWithNoZeroInTheirBlockAreRefused) {
  EXPECT_EQ(Do("block 993 40"), Lines{"rx 998 1 0 0"});
  EXPECT_EQ(Do("block 994 40"), Lines{});
  EXPECT_EQ(Do("block 992 76"), Lines{"rx 997 1 0 0"});
  EXPECT_EQ(Do("block 995 80"), Lines{});
  m_traced = {"WARN: Activity on unknown user", "WARN: Invalid user name", "ERROR: Write Event failed"};
}

// With the real GUI actor: the controller's registration notice raises the profiles
// screen, Scan (the flatbed button) sends the shown profile to the user's queue, and the
// unregistration notice returns to the plain idle screen.
TEST_F(UserEventScenarioTest, TheProfilesScreenFollowsTheRegistrationNoticesAndScanReachesTheQueue) {
  const std::string users = m_settings.Settings().tmpDir + "/www_registered_users/";
  ASSERT_EQ(mkdir(users.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((users + "u1.data").c_str(), 0700), 0);
  std::ofstream(users + "u1") << "NumEventButtons=1\n";
  std::ofstream(users + "u1.data/ButtonInfo.01") << "ButtonNumber=7\nText=Scan%20to%20PDF\n";
  Start(true);
  Register("u1", 60);
  ASSERT_EQ(Do("pub 913"), Lines{});
  EXPECT_EQ(Do("raised"), Lines{"raised SorrelLowIdle"});
  ASSERT_EQ(Do("pub 936 0x3175"), Lines{});  // "u1"
  EXPECT_EQ(Do("raised"), Lines{"raised SorrelLowIdleWithProfiles"});
  EXPECT_EQ(Do("label lblJobName"), Lines{"label lblJobName 7. Scan to PDF"});
  ASSERT_EQ(Do("pub 940"), Lines{});
  EXPECT_EQ(Do("queue u1"), (Lines{"queue u1 0660", "queue u1 evt 0 7"}));
  ASSERT_EQ(Do("pub 937 0x3175"), Lines{});
  EXPECT_EQ(Do("raised"), Lines{"raised SorrelLowIdle"});
}

}  // namespace
