// The program's end of the shared-memory link (a real AMailbox of designator 10 on
// CMailboxOmap) against spcsim in a child process.
#include "sim/spcsim/lib/spcsim.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/common/src/CMailboxOmap.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/support/test_text.h"

extern char** environ;

namespace {

constexpr char kOwnProcess[] = "NVQ_SPCSIM_TEST_OWN_PROCESS";

// The driver's receive thread and its callback table are the process's for good, so
// each case runs in a process of its own: the case starts the test program again
// for itself alone and passes when that run passes.
bool RanInOwnProcess() {
  if (getenv(kOwnProcess) != nullptr) return false;
  const ::testing::TestInfo* const info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kOwnProcess) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filterArg = filter;
  char* argv[] = {self.data(), filterArg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data());
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return true;
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case's own run failed: " << status;
  return true;
}

// The real link, with the result of every Write noted.
class RecordingLink : public CMailboxHw {
 public:
  uint32_t Write(const uint8_t* data, uint32_t length, uint32_t total) override {
    const uint32_t taken = m_link.Write(data, length, total);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_writes.push_back(taken);
    return taken;
  }
  void Read(const uint8_t** data, uint32_t* length, uint32_t* total) override { m_link.Read(data, length, total); }
  void Release() override { m_link.Release(); }
  bool Initialize(QP::QActive* owner, uint32_t designator) override { return m_link.Initialize(owner, designator); }
  std::vector<uint32_t> Writes() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_writes;
  }

 private:
  struct Link : CMailboxOmap {};
  Link m_link;
  std::mutex m_mutex;
  std::vector<uint32_t> m_writes;
};

template <uint32_t Size>
struct Sized : QP::QEvt {
  uint8_t bytes[Size - sizeof(QP::QEvt)];
};

class SpcsimTest : public MailboxTest {
 protected:
  void TearDown() override {
    if (m_started) {
      // spcsim goes first; the receive thread ends at its failed read before the
      // actor its callback posts to is stopped.
      m_spcsim.reset();
      EXPECT_TRUE(WaitFor([&] { return !Records("Mailbox read error (errno)").empty(); }, 10000));
      m_mailbox.stop();
    }
    MailboxTest::TearDown();
  }
  // spcsim running, the actor started and the link up.
  void Start() {
    m_spcsim = std::make_unique<Child>(std::vector<std::string>{NVQ_SPCSIM}, m_settings.Settings());
    ASSERT_EQ(Line(), "ready");
    m_subscriber.Start(10U);
    m_mailbox.start(20U);
    m_started = true;
    Command("wait", {"connected 1 0"});
    ASSERT_TRUE(WaitFor([&] { return Records("MAILBOX - HWI Ready (mbox)").size() == 1U; }, 10000));
  }
  std::string Line() {
    std::string line;
    EXPECT_TRUE(m_spcsim->ReadLine(line)) << "spcsim said nothing";
    return line;
  }
  // Sends one command line and checks the lines before its "ok".
  void Command(const std::string& command, const std::vector<std::string>& expected = {}) {
    ASSERT_TRUE(WriteLine(command));
    std::vector<std::string> got;
    for (std::string line = Line(); line != "ok"; line = Line()) {
      got.push_back(line);
      ASSERT_TRUE(line.rfind("error", 0) != 0 && got.size() < 100U) << line;
    }
    EXPECT_EQ(got, expected) << command;
  }
  bool WriteLine(const std::string& command);
  // The events spcsim received, as its "events" lines.
  std::vector<std::string> CoreEvents() {
    std::vector<std::string> lines;
    EXPECT_TRUE(WriteLine("events"));
    for (std::string line = Line(); line != "end" && !line.empty(); line = Line()) lines.push_back(line);
    EXPECT_EQ(Line(), "ok");
    return lines;
  }
  static std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
  }

  RecordingSubscriber m_subscriber{{0x312U, 0x313U, 0x314U, 0x315U, 0x316U}};
  RecordingLink m_link;
  AMailbox m_mailbox{CMailboxOmap::kDesignator, &m_link};
  std::unique_ptr<Child> m_spcsim;
  bool m_started = false;
};

bool SpcsimTest::WriteLine(const std::string& command) { return m_spcsim->WriteInput(command + "\n"); }

TEST_F(SpcsimTest, EventsToTheCoreGoInBlocksOfAtMost248BytesEachAnnouncingTheWhole) {
  if (RanInOwnProcess()) return;
  Start();
  struct Case {
    uint32_t size;
    std::vector<uint32_t> writes;
    std::string blocks;
  };
  const Case cases[] = {{16U, {16U}, " 16/16"}, {300U, {248U, 52U}, " 300/248 300/52"}};
  std::vector<std::string> expected;
  size_t writes = 0U;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> bytes = spcsim::MakeEvent(0x313U, c.size, static_cast<uint8_t>(c.size));
    if (c.size == 16U) {
      EStdMsg* const e = static_cast<EStdMsg*>(StdEvent(0x313U, 0U, 0U, 0U));
      memcpy(reinterpret_cast<uint8_t*>(e) + 4, bytes.data() + 4, 12U);
      postToMailbox(&m_mailbox, static_cast<EStdMsg const*>(e), nullptr);
    } else {
      Sized<300U>* const e = Q_NEW(Sized<300U>, 0x313U);
      memcpy(reinterpret_cast<uint8_t*>(e) + 4, bytes.data() + 4, 296U);
      postToMailbox(&m_mailbox, static_cast<Sized<300U> const*>(e), nullptr);
    }
    expected.push_back("event 0x313 " + std::to_string(c.size) + " " + Hex(spcsim::Fingerprint(bytes)) + c.blocks);
    ASSERT_TRUE(WaitFor([&] { return Records("MAILBOX - Sent Complete").size() == expected.size(); }, 10000));
    const std::vector<uint32_t> got = m_link.Writes();
    ASSERT_EQ(got.size(), writes + c.writes.size());
    EXPECT_EQ(std::vector<uint32_t>(got.begin() + static_cast<long>(writes), got.end()), c.writes);
    writes = got.size();
  }
  // spcsim takes a block only on word 1, so each block it lists was rung for.
  EXPECT_EQ(CoreEvents(), expected);
}

TEST_F(SpcsimTest, EventsFromTheCoreArePublishedOnceWhole) {
  if (RanInOwnProcess()) return;
  Start();
  Command("send 0x313 1032 9");  // five blocks: 4 x 248 + 40
  Command("alive");
  ASSERT_TRUE(WaitFor([&] { return m_subscriber.Events().size() >= 2U; }, 10000));
  ASSERT_TRUE(QF_waitIdle(5000U));
  const std::vector<RecordingSubscriber::Event> got = m_subscriber.Events();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].sig, 0x313U);
  const std::vector<uint8_t> sent = spcsim::MakeEvent(0x313U, 1032U, 9U);
  ASSERT_GE(got[0].bytes.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin() + 4, sent.end(), got[0].bytes.begin() + 4));
  EXPECT_EQ(got[1].sig, spcsim::kAliveSignal);
  uint32_t words[3];
  memcpy(words, got[1].bytes.data() + 4, sizeof words);
  EXPECT_EQ(words[0], spcsim::kAliveWord0);
  EXPECT_EQ(words[1], 0U);
  EXPECT_EQ(words[2], 0U);
  EXPECT_EQ(Records("MAILBOX - Publish (sig,mbox)").size(), 2U);
  EXPECT_TRUE(Records("Bad message dropped").empty());
}

// The scripted answers: the end of a microphone test (0x26) gets 0x315 with the result,
// a set-up confirmation request (0x27) gets 0x316 with its set-up, id and result; after
// "off" both stay unanswered.
TEST_F(SpcsimTest, TheMicrophoneTestEndAndTheConfirmationAreAnsweredAsScripted) {
  if (RanInOwnProcess()) return;
  Start();
  Command("mic 7");
  Command("confirm 176 5");
  auto post = [&](QP::QSignal sig, uint32_t d0) {
    postToMailbox(&m_mailbox, static_cast<EStdMsg const*>(StdEvent(sig, d0, 0U, 0U)), nullptr);
  };
  post(0x26U, 0U);
  post(0x27U, 0x282U);
  ASSERT_TRUE(WaitFor([&] { return m_subscriber.Events().size() >= 2U; }, 10000));
  ASSERT_TRUE(QF_waitIdle(5000U));
  std::vector<std::vector<uint32_t>> got;
  for (const RecordingSubscriber::Event& e : m_subscriber.Events()) {
    uint32_t words[3] = {};
    if (e.bytes.size() >= 16U) memcpy(words, e.bytes.data() + 4, sizeof words);
    got.push_back({e.sig, words[0], words[1], words[2]});
  }
  const std::vector<std::vector<uint32_t>> want = {{0x315U, 7U, 0U, 0U}, {0x316U, 0x282U, 176U, 5U}};
  EXPECT_EQ(got, want);
  Command("mic off");
  Command("confirm off");
  post(0x26U, 0U);
  post(0x27U, 0x282U);
  ASSERT_TRUE(WaitFor([&] { return CoreEvents().size() == 4U; }, 10000));
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(m_subscriber.Events().size(), 2U);
}

TEST_F(SpcsimTest, BareWordsOutsideTheLinksRangeAreReportedOrDropped) {
  if (RanInOwnProcess()) return;
  Start();
  Command("ring 3");
  Command("ring 600");  // no range and no default callback
  ASSERT_TRUE(WaitFor([&] { return Records("Dropped msgData (mbox, data)").size() == 1U; }, 10000));
  const std::vector<std::string> unknown = Records("Unknown commmand (mbox, cmd)");
  ASSERT_EQ(unknown.size(), 1U);
  EXPECT_NE(unknown[0].find("ERROR: "), std::string::npos) << unknown[0];
  EXPECT_NE(unknown[0].find(" 3"), std::string::npos) << unknown[0];
  const std::vector<std::string> dropped = Records("Dropped msgData (mbox, data)");
  EXPECT_NE(dropped[0].find("600"), std::string::npos) << dropped[0];
  EXPECT_TRUE(m_subscriber.Events().empty());
}

// Scripted, the microphone test's stop is answered with its result; "bytes" lists each
// event of a signal whole, so a test reads the words the program sent.
TEST_F(SpcsimTest, TheMicrophoneTestStopIsAnsweredWithTheScriptedResultAndListedWhole) {
  if (RanInOwnProcess()) return;
  Start();
  Command("mic 7");
  postToMailbox(&m_mailbox, static_cast<EStdMsg const*>(StdEvent(spcsim::kMicTestStop, 1U, 2U, 0x01020304U)), nullptr);
  ASSERT_TRUE(WaitFor([&] { return !m_subscriber.Events().empty(); }, 10000));
  ASSERT_TRUE(QF_waitIdle(5000U));
  const std::vector<RecordingSubscriber::Event> got = m_subscriber.Events();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].sig, spcsim::kMicTestResult);
  uint32_t words[3];
  ASSERT_GE(got[0].bytes.size(), 16U);
  memcpy(words, got[0].bytes.data() + 4, sizeof words);
  EXPECT_EQ(words[0], 7U);
  EXPECT_EQ(words[1], 0U);
  EXPECT_EQ(words[2], 0U);
  ASSERT_TRUE(WriteLine("bytes 0x26"));
  const std::string line = Line();
  EXPECT_EQ(Line(), "ok");
  // Bytes 2 and 3 are the sending framework's own.
  ASSERT_EQ(line.size(), 6U + 32U) << line;
  EXPECT_EQ(line.substr(0, 10), "bytes 2600") << line;
  EXPECT_EQ(line.substr(14), "010000000200000004030201") << line;
}

TEST_F(SpcsimTest, ABlockAnnouncingMoreThanTheSlotHoldsDropsItsEventAndTheNextArrivesWhole) {
  if (RanInOwnProcess()) return;
  Start();
  Command("bad 0x313 1032 2 300");  // the third block announces 300 data bytes
  ASSERT_TRUE(WaitFor([&] { return !Records("Bad message dropped").empty(); }, 10000));
  const std::vector<std::string> bad = Records("Bad block (mbox, len)");
  ASSERT_EQ(bad.size(), 1U);
  EXPECT_NE(bad[0].find("300"), std::string::npos) << bad[0];
  Command("send 0x314 1032 5");
  ASSERT_TRUE(WaitFor([&] { return !m_subscriber.Events().empty(); }, 10000));
  ASSERT_TRUE(QF_waitIdle(5000U));
  const std::vector<RecordingSubscriber::Event> got = m_subscriber.Events();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].sig, 0x314U);
  const std::vector<uint8_t> sent = spcsim::MakeEvent(0x314U, 1032U, 5U);
  ASSERT_GE(got[0].bytes.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin() + 4, sent.end(), got[0].bytes.begin() + 4));
  EXPECT_EQ(Records("Bad message dropped").size(), 1U);
}

// A run with spcsim opens none of the real devices: the case above with the alive
// event, traced with its children.
TEST(SpcsimDevices, ARunWithSpcsimOpensNoRealDevice) {
  if (getenv(kOwnProcess) != nullptr) GTEST_SKIP() << "runs the other cases itself";
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  char folder[] = "/tmp/spcsim_strace_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string trace = std::string(folder) + "/trace";
  const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 ") + kOwnProcess +
                              "=1 /usr/bin/strace -f -qq -e trace=openat -o " + trace +
                              " /proc/self/exe --gtest_filter=SpcsimTest.EventsFromTheCoreArePublishedOnceWhole"
                              " >" +
                              folder + "/out 2>&1";
  // The launcher is the shell; the traced program is this one, run for the one case.
  const std::string self = [] {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1U);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
  }();
  ASSERT_FALSE(self.empty());
  std::string run = command;
  run.replace(run.find("/proc/self/exe"), strlen("/proc/self/exe"), self);
  const int status = system(run.c_str());
  std::ifstream outFile(std::string(folder) + "/out");
  std::stringstream out;
  out << outFile.rdbuf();
  std::ifstream traceFile(trace);
  std::stringstream traced;
  traced << traceFile.rdbuf();
  (void)system((std::string("rm -rf ") + folder).c_str());  // our own temporary folder
  if (out.str().find("Operation not permitted") != std::string::npos && traced.str().empty()) {
    GTEST_SKIP() << "ptrace is refused here: " << out.str();
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.str();
  const std::string text = traced.str();
  // The trace saw the simulated memory file opened by two processes, the program
  // and spcsim.
  std::set<std::string> openers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/dev/mem\"") != std::string::npos) openers.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(openers.size(), 2U) << text.substr(0, 4000);
  for (const char* device : {"\"/dev/mem\"", "\"/dev/nqMem\"", "\"/dev/mbox", "\"/dev/gpiochip", "\"/dev/console\""}) {
    EXPECT_EQ(text.find(device), std::string::npos) << device;
  }
}

}  // namespace
