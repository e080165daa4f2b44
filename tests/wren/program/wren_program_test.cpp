// The hub program `wren` as a process in the test's namespaces: the engine, its mailbox
// and the panel's mailbox played by the test peers, network hosts at 127.0.0.2 and
// 127.0.0.3, its console on a pseudo-terminal, its daemon mode and its shutdown.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/common/src/TubeMasterMsgQueue.h"
#include "Shared/signalplan/SharedSignals.h"
#include "sim/usbgadget/lib/fake_udc.h"
#include "sim/usbgadget/lib/fake_usb_host.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/test_text.h"
#include "tests/wren/namespace/hub_peers.h"
#include "wren/LockTask.h"
#include "wren/UsbDescriptors.h"

#if !defined(NVQ_WREN_PROGRAM) || !defined(NVQ_WIREWEB_PROGRAM) || !defined(NVQ_USBGADGET_PROGRAM)
#error "the tests start the programs"
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string Task(uint32_t taskId, const std::string& body) {
  std::string id = std::to_string(taskId);
  id = std::string(20 - id.size(), '0') + id;
  return "<task bytes='00000000000000000000' id='" + id + "' reply='00000000000000000000'>" + body + "</task>";
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string Item(const std::string& text, const std::string& name) {
  const std::string open = "<" + name + ">";
  const size_t begin = text.find(open);
  if (begin == std::string::npos) return "";
  const size_t end = text.find("</" + name + ">", begin);
  return end == std::string::npos ? "" : text.substr(begin + open.size(), end - begin - open.size());
}

// Posts one message to the hub's queue as other scanner processes do.
bool Post(uint32_t id, uint32_t word0 = 0) {
  const mqd_t queue = mq_open(kTubeMasterQueueName, O_WRONLY | O_CLOEXEC);
  if (queue == -1) return false;
  const TubeMasterMsg message{id, {word0, 0, 0, 0}};
  const bool sent = mq_send(queue, reinterpret_cast<const char*>(&message), sizeof message, 0) == 0;
  (void)mq_close(queue);
  return sent;
}

bool QueueExists() {
  const mqd_t queue = mq_open(kTubeMasterQueueName, O_WRONLY | O_CLOEXEC);
  if (queue == -1) return false;
  (void)mq_close(queue);
  return true;
}

// The process ids of this process's children.
std::vector<pid_t> ChildrenOf() {
  std::vector<pid_t> pids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid; children >> pid;) pids.push_back(pid);
  }
  closedir(tasks);
  return pids;
}

// How many threads the process pid has (0 when it is gone).
int ThreadsOf(pid_t pid) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// How standard input of the program is given.
enum class Input { Pipe, Closed, Terminal, File };

// The scanner world of one hub: settings root, peers, and the program.
class HubProgram : public ::testing::Test {
 protected:
  explicit HubProgram(const char* engineState = "2") : m_engineState(engineState) {}

  void SetUp() override {
    record = settings.Root() + "/record";
    logFile = settings.Root() + "/wren.log";
    std::ofstream store(settings.Settings().settingsFile);
    store << m_store;
    store.close();
    const std::string sockets = settings.Settings().socketDir;
    engine.reset(new HubPeer(sockets, {"engine"}));
    ipcrx.reset(new HubPeer(sockets, {"ipcrx", "--state", m_engineState}));
    dashrx.reset(new HubPeer(sockets, {"dashrx"}));
    ASSERT_EQ(engine->Line(), "ready");
    ASSERT_EQ(ipcrx->Line(), "ready");
    ASSERT_EQ(dashrx->Line(), "ready");
  }
  void TearDown() override {
    // A daemon left by a failed case (the hub's, or the bridge it started).
    for (pid_t pid : ChildrenOf()) {
      std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      std::getline(command, program, '\0');
      if ((program == NVQ_WREN_PROGRAM && pid != m_pid) || program == NVQ_WIREWEB_PROGRAM) {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
      }
    }
    if (m_pid > 0) {
      (void)kill(m_pid, SIGKILL);
      (void)WaitExit(5000);
    }
    if (m_terminal >= 0) close(m_terminal);
    if (m_stdin >= 0) close(m_stdin);
  }

  std::map<std::string, std::string> Environment() const {
    const ScannerSettings& s = settings.Settings();
    return {{"SCANNER_SOCKET_DIR", s.socketDir},
            {"SCANNER_SETTINGS_FILE", s.settingsFile},
            {"SCANNER_STATUS_DIR", s.statusDir},
            {"SCANNER_TMP_DIR", s.tmpDir},
            {"SCANNER_DEVICE_DIR", s.deviceDir},
            {"SCANNER_SYS_DIR", s.sysDir},
            {"SCANNER_SCHED_POLICY", "normal"},
            {"SCANNER_DNSSD_COMMAND", m_dnssdCommand},
            {"SCANNER_WIREWEB_COMMAND", m_wirewebCommand},
            {"SCANNER_WIREWEB_API_DIR", settings.Root() + "/api"},
            {"SCANNER_WIREWEB_USER", WirewebUser()},
            {"HUBPEERS_RECORD", record},
            {"SCANNER_USB_GADGET", m_usbGadget}};
  }
  // The account the bridge runs its scripts as: the web user when started as root.
  static std::string WirewebUser() {
    if (geteuid() == 0) return "www-data";
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
  }

  // Starts `wren` with arguments; its log (standard error, and standard output unless
  // it is the terminal) goes to the log file.
  void Start(const std::vector<std::string>& arguments, Input input = Input::Pipe) {
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    int pipeFds[2] = {-1, -1};
    int fileFd = -1;
    if (input == Input::Pipe) {
      ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    }
    if (input == Input::File) {
      const std::string path = settings.Root() + "/keys";
      std::ofstream(path) << "q\n";
      fileFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fileFd, 0);
      m_stdin = fileFd;
    }
    std::vector<std::string> all{NVQ_WREN_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::map<std::string, std::string> env = Environment();
    // The child's environment is made before the fork: a child of a threaded process
    // that allocates (setenv) may wait for ever on a lock another thread held at the fork.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const char* equals = strchr(*e, '=');
      if (equals != nullptr) merged[std::string(*e, static_cast<size_t>(equals - *e))] = equals + 1;
    }
    for (const auto& e : env) merged[e.first] = e.second;
    std::vector<std::string> envText;
    for (const auto& e : merged) envText.push_back(e.first + "=" + e.second);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (input == Input::Terminal) {
      termios raw{};
      cfmakeraw(&raw);
      m_pid = forkpty(&m_terminal, nullptr, &raw, nullptr);
    } else {
      m_pid = fork();
    }
    ASSERT_GE(m_pid, 0);
    if (m_pid == 0) {
      if (input == Input::Pipe) dup2(pipeFds[0], 0);
      if (input == Input::File) dup2(fileFd, 0);
      if (input == Input::Closed) close(0);
      if (input != Input::Terminal) dup2(log, 1);
      dup2(log, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(log);
    if (input == Input::Pipe) {
      close(pipeFds[0]);
      m_stdin = pipeFds[1];
    }
  }
  // Starts `wren -c` and waits until it is Unlocked.
  // A network host locks, relays 1 MiB each way through the engine and unlocks; the hub
  // then stops with status 0.
  void NetworkMainRoad();
  void StartHub() {
    Start({"-c"});
    ASSERT_TRUE(WaitLog("Scanner lock released by client 255.255.255.255 LockId: 0")) << Log();
  }

  std::string Log() const {
    std::ifstream file(logFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  size_t LogCount(const std::string& text) const {
    const std::string all = Log();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  bool WaitLog(const std::string& text, size_t count = 1, int ms = 30000) const {
    return WaitFor([this, &text, count] { return LogCount(text) >= count; }, ms);
  }
  // The exit status, 128 + the signal, or -1 when it did not end within ms.
  // Waits until the program has no thread but its main one (every wait of its stop is
  // over) or has ended: false after ms.
  bool WaitThreadsEnded(int ms) {
    const auto until = Clock::now() + milliseconds(ms);
    while (ThreadsOf(m_pid) > 1) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

  int WaitExit(int ms) {
    const auto until = Clock::now() + milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(m_pid, &status, WNOHANG);
      if (got == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (got < 0 || Clock::now() > until) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  // Ends the hub as the platform does and returns its exit status.
  int Stop() {
    if (m_pid <= 0) return -1;
    (void)kill(m_pid, SIGTERM);
    return WaitExit(60000);
  }

  // The terminal's output until it contains text (all of it since the last call).
  bool Screen(const std::string& text, std::string* seen, int ms = 15000) {
    const auto until = Clock::now() + milliseconds(ms);
    while (m_screen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd wait{m_terminal, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(m_terminal, chunk, sizeof chunk);
      if (got <= 0) return false;
      m_screen.append(chunk, static_cast<size_t>(got));
    }
    const size_t end = m_screen.find(text) + text.size();
    if (seen != nullptr) *seen = m_screen.substr(0, end);
    m_screen.erase(0, end);
    return true;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(m_terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  std::unique_ptr<HubPeer> Host(const char* address) {
    std::unique_ptr<HubPeer> host(new HubPeer(settings.Settings().socketDir, {"host", address}));
    EXPECT_EQ(host->Line(), "ready");
    return host;
  }
  // The reply text to a request on a lock connection paired before.
  std::string Request(HubPeer& host, uint32_t taskId, const std::string& body) {
    host.Send("sendtext 0 " + Task(taskId, body));
    if (host.Line() != "sent") return "not sent";
    host.Send("recvhex");
    const std::string reply = host.Line(milliseconds(15000));
    return reply.compare(0, 8, "payload ") == 0 ? FromHex(reply.substr(8)) : reply;
  }

  ScannerTestSettings settings;
  std::string record;
  std::string logFile;
  std::unique_ptr<HubPeer> engine;
  std::unique_ptr<HubPeer> ipcrx;
  std::unique_ptr<HubPeer> dashrx;
  pid_t m_pid = -1;
  int m_terminal = -1;
  int m_stdin = -1;
  std::string m_screen;

 private:
  const char* m_engineState;

 protected:
  // The settings store the hub starts with.
  std::string m_store = "USB_ENABLED=OFF\nUSB_VID=0x1234\nUSB_PID=0x101A\n";
  // The gadget's back end ("libusbgx" or the recording "sim").
  std::string m_usbGadget = "libusbgx";
  // What the hub runs to start the name service.
  std::string m_dnssdCommand = NVQ_SOURCE_DIR "/sim/hubpeers/recorder dnssd";
  // What the hub runs as its web-API bridge.
  std::string m_wirewebCommand = NVQ_SOURCE_DIR "/sim/hubpeers/recorder wireweb -b";
};

// The main road: a network host takes the lock with the inquiry, moves 1 MiB each way
// through the engine, and gives the lock back; a second host is told busy meanwhile
// and gets the lock afterwards.
TEST_F(HubProgram, ANetworkHostLocksRelaysDataThroughTheEngineAndUnlocks) {
  StartHub();
  NetworkMainRoad();
  EXPECT_EQ(LogCount("ERROR"), LogCount("1=ERROR")) << "no error line besides the console's help" << Log();
}

// A hub whose store does not mention USB tries the gadget (the default "ON"); without a
// configfs root it logs why and runs on without USB.
class HubProgramWithoutConfigfs : public HubProgram {
 protected:
  HubProgramWithoutConfigfs() { m_store = "USB_VID=0x1234\nUSB_PID=0x101A\n"; }
};

TEST_F(HubProgramWithoutConfigfs, TheGadgetFailsAtInitAndTheNetworkMainRoadStillPasses) {
  StartHub();
  const std::string initLine = "Error: USBG_ERROR_NOT_FOUND : Not found (file or directory removed) on USB gadget init";
  EXPECT_EQ(LogCount(initLine), 1u) << Log();
  EXPECT_EQ(LogCount("Cannot configure wrenUsbDevice"), 1u) << Log();
  NetworkMainRoad();
  // Every error line is about the gadget (the console's help text, also in the log,
  // names the level ERROR too, but it is no log line of that level).
  std::istringstream lines(Log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR") == std::string::npos || line.find("1=ERROR") != std::string::npos) continue;
    EXPECT_TRUE(line.find(initLine) != std::string::npos ||
                line.find("Cannot configure wrenUsbDevice") != std::string::npos)
        << line;
  }
}

void HubProgram::NetworkMainRoad() {
  EXPECT_EQ(engine->Expect("accepted"), "accepted");
  std::unique_ptr<HubPeer> lockA = Host("127.0.0.2");
  lockA->Send("pair 5000 5001 host-a");
  ASSERT_EQ(lockA->Line(), "paired");
  const std::string granted =
      Request(*lockA, 11, "<resourcelock><getinquiry>true</getinquiry><userid>alice</userid></resourcelock>");
  const std::string lockIdText = Item(granted, "lockid");
  ASSERT_FALSE(lockIdText.empty()) << granted << Log();
  const uint32_t lockId = static_cast<uint32_t>(std::stoul(lockIdText));
  LockReplyValues values;
  values.lockId = lockId;
  values.bulkOut = 2000;
  values.bulkIn = 2001;
  values.bulkInterrupt = 4001;
  char expected[kLockReplyBufferSize];
  const size_t length = FormatLockReply(expected, LockReply::InquiryOneInterface, 1, 11, values, "0x1234", "0x101A");
  EXPECT_EQ(granted, std::string(expected, length));
  char lengthText[32];
  std::snprintf(lengthText, sizeof lengthText, "%020zu", granted.size());
  EXPECT_EQ(granted.substr(13, 20), lengthText) << "bytes is the reply's length";
  EXPECT_EQ(dashrx->Expect("notice 0"), "notice 0 1 alice");

  // A second host meanwhile: busy, after the lock command's three retries.
  std::unique_ptr<HubPeer> lockB = Host("127.0.0.3");
  lockB->Send("pair 5000 5001 host-b");
  ASSERT_EQ(lockB->Line(), "paired");
  const auto asked = Clock::now();
  const std::string busy = Request(*lockB, 12, "<resourcelock></resourcelock>");
  const auto answeredAfter = Clock::now() - asked;
  EXPECT_EQ(Item(busy, "status"), "busy") << busy;
  // Three retries 100 ms apart came first; a loaded machine may take longer for them.
  EXPECT_GE(answeredAfter, milliseconds(250));
  // The hub logs through a thread of its own: the line may follow the reply.
  EXPECT_TRUE(WaitLog("Retrying Lock Request 3 Addr: 0x300007f")) << Log();
  EXPECT_EQ(LogCount("Retrying Lock Request 3 Addr: 0x300007f"), 1u) << Log();

  // 1 MiB up in blocks with the lock id, exactly those bytes at the engine; 1 MiB down.
  std::unique_ptr<HubPeer> dataA = Host("127.0.0.2");
  dataA->Send("pair 2000 2001 data-a");
  ASSERT_EQ(dataA->Line(), "paired");
  ASSERT_TRUE(WaitLog("Attached NetworkDataTubes")) << Log();
  dataA->Send("sendsum 16 65536 " + lockIdText);
  const std::string sent = dataA->Line();
  ASSERT_EQ(sent.compare(0, 13, "sent 1048576 "), 0) << sent;
  const std::string digest = sent.substr(13);
  std::string total;
  ASSERT_TRUE(WaitFor(
      [&] {
        engine->Send("total");
        total = engine->Expect("total");
        return total.compare(0, 14, "total 1048576 ") == 0;
      },
      15000))
      << total;
  EXPECT_EQ(total.substr(total.rfind(' ') + 1), digest);
  engine->Send("sendsum 1048576");
  const std::string down = engine->Expect("sent");
  ASSERT_EQ(down.compare(0, 13, "sent 1048576 "), 0) << down;
  dataA->Send("recvsum 1048576");
  const std::string received = dataA->Line(milliseconds(15000));
  std::istringstream fields(received);
  std::string word, bytes, blocks, firstSeq, lastSeq, blockLockId, receivedDigest;
  fields >> word >> bytes >> blocks >> firstSeq >> lastSeq >> blockLockId >> receivedDigest;
  EXPECT_EQ(word, "received") << received;
  EXPECT_EQ(firstSeq, "1");
  EXPECT_EQ(lastSeq, blocks) << "sequence numbers 1, 2, ... without a gap";
  EXPECT_EQ(blockLockId, lockIdText);
  EXPECT_EQ(receivedDigest, down.substr(13));

  // Unlock: success, the lock connection ends, the release line.
  const std::string released =
      Request(*lockA, 13, "<resourceunlock><lockid>" + lockIdText + "</lockid></resourceunlock>");
  EXPECT_EQ(Item(released, "status"), "success") << released;
  lockA->Send("recvhex");
  EXPECT_EQ(lockA->Line(), "closed");
  EXPECT_TRUE(WaitLog("Scanner lock released by client 127.0.0.2 LockId: " + lockIdText)) << Log();
  dataA->Send("recv");
  EXPECT_EQ(dataA->Line(), "closed");

  // The second host now gets it.
  lockB->Send("close");
  EXPECT_EQ(lockB->Line(), "closed");
  lockB->Send("pair 5000 5001 host-b2");
  ASSERT_EQ(lockB->Line(), "paired");
  const std::string second = Request(*lockB, 14, "<resourcelock></resourcelock>");
  EXPECT_EQ(Item(second, "status"), "success") << second;
  EXPECT_NE(Item(second, "lockid"), lockIdText);

  EXPECT_EQ(Stop(), 0) << Log();
  EXPECT_FALSE(QueueExists()) << "the queue goes with the hub";
}

// SIGTERM ends the hub with status 0 whatever it is doing: reaching an engine that does
// not greet, idle, serving a lock connection that has not asked yet, or locked with a
// data connection. Its threads (each of them a wait a stop could be stuck in: a read
// time-out of 2 or 3 s, a receive of 4 s) have all ended within a second. The exit
// after that is waited for without that bound: in the sanitizer build it includes the
// leak checker's scan of the process, which a loaded machine stretched to 1.9 s.
TEST_F(HubProgram, SigtermEndsTheHubAtOnceInEveryState) {
  enum Setup { kGreetingNever, kUnlocked, kLockConnection, kLocked };
  struct Case {
    const char* name;
    Setup setup;
  };
  const Case cases[] = {{"engine link connecting", kGreetingNever},
                        {"unlocked", kUnlocked},
                        {"lock connection waiting", kLockConnection},
                        {"locked with a data connection", kLocked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::remove(logFile.c_str());
    std::unique_ptr<HubPeer> lock;
    std::unique_ptr<HubPeer> data;
    if (c.setup == kGreetingNever) {
      engine.reset(new HubPeer(settings.Settings().socketDir, {"engine", "--greeting", "never"}));
      ASSERT_EQ(engine->Line(), "ready");
      Start({"-c"});
      ASSERT_EQ(engine->Expect("accepted"), "accepted") << Log();
    } else {
      StartHub();
    }
    if (c.setup >= kLockConnection) {
      lock = Host("127.0.0.2");
      lock->Send("pair 5000 5001 term");
      ASSERT_EQ(lock->Line(), "paired");
      ASSERT_TRUE(WaitLog("Network_0 LockingPort thread running")) << Log();
    }
    if (c.setup == kLocked) {
      const std::string lockId = Item(Request(*lock, 1, "<resourcelock></resourcelock>"), "lockid");
      ASSERT_FALSE(lockId.empty()) << Log();
      data = Host("127.0.0.2");
      data->Send("pair 2000 2001 term-data");
      ASSERT_EQ(data->Line(), "paired");
      ASSERT_TRUE(WaitLog("Attached NetworkDataTubes")) << Log();
    }
    const auto asked = Clock::now();
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    const bool ended = WaitThreadsEnded(60000);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
    EXPECT_TRUE(ended) << Log();
    EXPECT_LT(took, 1000) << Log();
    EXPECT_EQ(WaitExit(60000), 0) << Log();
    if (c.setup == kGreetingNever) {
      engine.reset(new HubPeer(settings.Settings().socketDir, {"engine"}));
      ASSERT_EQ(engine->Line(), "ready");
    }
  }
}

// SIGTERM ends the hub at once also when it comes while the console is busy between two
// reads: here it waits to write the help to a terminal nobody reads, with more lines
// typed. The console reads no further line (one it read would wait for ever on a
// keyboard nobody types on).
TEST_F(HubProgram, SigtermEndsTheHubAtOnceWhileTheConsoleWrites) {
  Start({"-c"}, Input::Terminal);
  ASSERT_TRUE(Screen("Cmd: ", nullptr, 20000)) << Log();
  std::string keys;
  for (int i = 0; i < 100; ++i) keys += "?\n";  // about 190 KB of help: more than the terminal holds
  Type(keys);
  // The main thread (its id is the process's) waits in write.
  const std::string syscallFile = "/proc/" + std::to_string(m_pid) + "/syscall";
  ASSERT_TRUE(WaitFor(
      [&] {
        std::ifstream file(syscallFile);
        std::string number;
        file >> number;
        return number == "1";
      },
      20000))
      << Log();
  const auto asked = Clock::now();
  ASSERT_EQ(kill(m_pid, SIGTERM), 0);
  // The terminal is read from now on, so every write the hub still makes ends. As in
  // every state above, the bound is on the hub's threads; its exit (in the sanitizer
  // build with the leak checker's scan) only has to come.
  int status = -1;
  long long took = -1;
  while (Clock::now() - asked < milliseconds(60000)) {
    pollfd wait{m_terminal, POLLIN, 0};
    if (poll(&wait, 1, 2) > 0) {
      char chunk[4096];
      if (read(m_terminal, chunk, sizeof chunk) <= 0) std::this_thread::sleep_for(milliseconds(2));
    }
    if (took < 0 && ThreadsOf(m_pid) <= 1) {
      took = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
    }
    status = WaitExit(0);
    if (status != -1) break;
  }
  EXPECT_EQ(status, 0) << Log();
  EXPECT_GE(took, 0) << Log();
  EXPECT_LT(took, 1000) << Log();
}

// Each hub draws its lock ids from the kernel: two hubs started in the same second
// (each in namespaces of its own) grant different first lock ids.
TEST_F(HubProgram, TwoHubsStartedTogetherGrantDifferentFirstLockIds) {
  const char* buildDir = std::getenv("NVQ_TEST_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr);
  const std::string launcher = std::string(buildDir) + "/tests/support/nvq_namespace_run";
  char self[4096];
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(selfLength, 0);
  self[selfLength] = '\0';
  std::vector<pid_t> children;
  std::vector<std::string> outputs;
  for (int i = 0; i < 2; ++i) {
    outputs.push_back(settings.Root() + "/lockid" + std::to_string(i));
    // Arguments and environment are made before the fork, as for every child here.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "HUB_LOCKID_FILE=", 16) != 0) envText.push_back(*e);
    }
    envText.push_back("HUB_LOCKID_FILE=" + outputs.back());
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=HubProgram.DISABLED_GrantOnce";
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    std::string launcherArg = launcher;
    char* argv[] = {launcherArg.data(), self, filter.data(), alsoDisabled.data(), nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execve(launcher.c_str(), argv, envp.data());
      _exit(127);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string ids[2];
  for (int i = 0; i < 2; ++i) std::ifstream(outputs[i]) >> ids[i];
  EXPECT_FALSE(ids[0].empty());
  EXPECT_FALSE(ids[1].empty());
  EXPECT_NE(ids[0], ids[1]);
}

// The helper of the case above: one hub, one grant, the lock id written to a file.
TEST_F(HubProgram, DISABLED_GrantOnce) {
  const char* output = std::getenv("HUB_LOCKID_FILE");
  ASSERT_NE(output, nullptr);
  StartHub();
  std::unique_ptr<HubPeer> host = Host("127.0.0.2");
  host->Send("pair 5000 5001 once");
  ASSERT_EQ(host->Line(), "paired");
  const std::string reply = Request(*host, 1, "<resourcelock></resourcelock>");
  std::ofstream(output) << Item(reply, "lockid") << "\n";
  EXPECT_EQ(Stop(), 0);
}

const char kHelpText[] =
    "----- Debug Commands -------\n"
    "c <level> <class ...> - Sets the log level for the global classes\n"
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n"
    "                      class: g=UsbGadget t=tubeMaster\n"
    "\n"
    "a <level> <agents ...> - Sets the log level for the comm agents\n"
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n"
    "                      agent: s=scannerSocketInterface u=wrenUsbDevice e=eventSocketInterface\n"
    "                      agent: n=wrenNetworkDataDevice l=wrenNetworkLockDevice\n"
    "                      agent: m=wrenNetworkMgmtDevice\n"
    "\n"
    "t <level> <tubes ...> - Sets the log level for the tubes\n"
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n"
    "                      tubes: s=UsbSlave m=Ipc n=Network e=Event\n"
    "\n"
    "l <level> <port ...> - Sets the log level for the lock ports\n"
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n"
    "                      ports: u=usbLockingPort n=networkLockingPort\n"
    "\n"
    "m <level> <port ...> - Sets the log level for the management ports\n"
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n"
    "                      ports: u=usbMgmtPort n=networkMgmtPort\n"
    "\n"
    "L                   - Displays lock owner & ID\n"
    "\n"
    "C                   - Send logs to console\n"
    "S                   - Send logs to syslog\n"
    "q - quit application\n"
    "\n"
    "? - show help page\n"
    "\n";

// The console on a terminal: the level commands read their level from the second
// character and their targets from the third; L, ? and q.
TEST_F(HubProgram, TheConsoleSetsLevelsShowsTheLockAndTheHelpAndQuits) {
  Start({"-c"}, Input::Terminal);
  std::string seen;
  ASSERT_TRUE(Screen("Cmd: ", &seen, 20000)) << Log();
  EXPECT_EQ(seen, std::string(kHelpText) + "Cmd: ");
  ASSERT_TRUE(WaitLog("Scanner lock released by client 255.255.255.255 LockId: 0")) << Log();
  struct Case {
    const char* line;
    const char* echo;
    bool debug;  // TubeMaster at level 5 afterwards
  };
  const Case cases[] = {
      {"ct", "Level[0] \n", false},
      {"c5t", "Level[5] tubeMaster \n", true},
      {"c3t", "Level[3] tubeMaster \n", false},
      {"c 5 t", "Level[5] tubeMaster \n", true},
  };
  uint32_t seconds = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Type(std::string(c.line) + "\n");
    ASSERT_TRUE(Screen("Cmd: ", &seen)) << Log();
    EXPECT_EQ(seen, std::string(c.echo) + "Cmd: ");
    // A message TubeMaster logs only at level 5.
    ++seconds;
    const std::string line = "Message 0x123 received in UnlockedState";
    const size_t before = LogCount(line);
    ASSERT_TRUE(Post(TUBEMASTER_MSG_SET_LOCK_TIMEOUT, seconds));
    if (c.debug) {
      EXPECT_TRUE(WaitLog(line, before + 1)) << Log();
    } else {
      std::this_thread::sleep_for(milliseconds(500));
      EXPECT_EQ(LogCount(line), before) << Log();
    }
  }
  Type("L\n");
  ASSERT_TRUE(Screen("Cmd: ", &seen));
  EXPECT_EQ(seen, "\nCmd: ");
  EXPECT_TRUE(WaitLog("Lock: Owner=255.255.255.255 LockId=0")) << Log();
  Type("?\n");
  ASSERT_TRUE(Screen("Cmd: ", &seen));
  EXPECT_EQ(seen, std::string(kHelpText) + "Cmd: ");
  Type("q\n");
  EXPECT_EQ(WaitExit(60000), 0) << Log();
  EXPECT_FALSE(QueueExists());
}

// No keyboard: one error line, and the hub keeps serving.
TEST_F(HubProgram, AClosedStandardInputEndsTheConsoleOnlyAndTheHubKeepsRunning) {
  Start({"-c"}, Input::Closed);
  ASSERT_TRUE(WaitLog("ERROR Cannot read keyboard input\n", 1, 20000)) << Log();
  std::unique_ptr<HubPeer> host = Host("127.0.0.2");
  host->Send("pair 5000 5001 after-console");
  ASSERT_EQ(host->Line(), "paired");
  EXPECT_EQ(Item(Request(*host, 1, "<resourcelock></resourcelock>"), "status"), "success");
  EXPECT_EQ(LogCount("ERROR Cannot read keyboard input"), 1u);
  EXPECT_EQ(Stop(), 0) << Log();
}

// The processors a task may run on, as the kernel lists them ("0-7").
std::string ProcessorsOf(const std::string& status) {
  std::ifstream file(status);
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 18, "Cpus_allowed_list:") == 0) return line.substr(line.find_first_not_of(" \t", 18));
  }
  return "";
}

// The name-service command prints the processors it may use.
class HubProgramPlacement : public HubProgram {
 protected:
  HubProgramPlacement() { m_dnssdCommand = "grep Cpus_allowed_list /proc/self/status"; }
};

// TubeMaster's thread and the lock port's share one processor; the tubes' threads, the
// timers', the links' and the programs the hub runs may use every processor it has.
TEST_F(HubProgramPlacement, OnlyTheControlThreadsShareOneProcessor) {
  const std::string all = ProcessorsOf("/proc/self/status");
  ASSERT_FALSE(all.empty());
  if (all.find_first_of(",-") == std::string::npos) GTEST_SKIP() << "one processor: " << all;
  StartHub();
  EXPECT_TRUE(WaitLog("Cpus_allowed_list:\t" + all + "\n")) << "the command runs on every processor" << Log();
  EXPECT_EQ(engine->Expect("accepted"), "accepted");
  std::unique_ptr<HubPeer> lock = Host("127.0.0.2");
  lock->Send("pair 5000 5001 host-a");
  ASSERT_EQ(lock->Line(), "paired");
  EXPECT_EQ(Item(Request(*lock, 1, "<resourcelock></resourcelock>"), "status"), "success");
  std::unique_ptr<HubPeer> data = Host("127.0.0.2");
  data->Send("pair 2000 2001 data-a");
  ASSERT_EQ(data->Line(), "paired");
  ASSERT_TRUE(WaitLog("Attached NetworkDataTubes")) << Log();
  // A thread just started still has its starter's processor until it runs: the hub's
  // threads are looked at until they settle.
  std::map<std::string, int> placed;
  const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
  const bool settled = WaitFor([&] {
    placed.clear();
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) return false;
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      const std::string processors = ProcessorsOf(tasks + "/" + entry->d_name + "/status");
      if (!processors.empty()) ++placed[processors];
    }
    closedir(folder);
    // Every thread on every processor but two: TubeMaster's and the lock port's, on one.
    if (placed.size() != 2 || placed.count(all) != 1) return false;
    for (const auto& group : placed) {
      if (group.first != all) return group.second == 2;
    }
    return false;
  });
  std::string seen;
  for (const auto& group : placed) seen += group.first + ": " + std::to_string(group.second) + " threads; ";
  EXPECT_TRUE(settled) << seen;
  for (const auto& group : placed) {
    if (group.first != all) {
      EXPECT_EQ(group.first.find_first_of(",-"), std::string::npos) << group.first;
    }
  }
  EXPECT_EQ(Stop(), 0) << Log();
}

// -b: the starter ends at once, the daemon serves and never reads the keyboard.
TEST_F(HubProgram, DaemonModeDetachesAndReadsNothingFromStandardInput) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Start({"-b"}, Input::File);
  EXPECT_EQ(WaitExit(10000), 0) << "the starter ends";
  EXPECT_EQ(LogCount("--- Daemonizing ---"), 1u) << Log();
  EXPECT_EQ(engine->Expect("accepted"), "accepted") << "the daemon reached the engine";
  std::vector<pid_t> daemons;
  ASSERT_TRUE(WaitFor([&] {
    daemons = ChildrenOf();
    return daemons.size() >= 4;  // three peers and the daemon
  }));
  std::unique_ptr<HubPeer> host = Host("127.0.0.2");
  host->Send("pair 5000 5001 daemon");
  ASSERT_EQ(host->Line(), "paired");
  EXPECT_EQ(Item(Request(*host, 1, "<resourcelock></resourcelock>"), "status"), "success");
  // Past the console's start in the foreground: the keyboard file was never read.
  std::this_thread::sleep_for(milliseconds(6500));
  EXPECT_EQ(lseek(m_stdin, 0, SEEK_CUR), 0);
  EXPECT_TRUE(QueueExists());
  const std::vector<pid_t> peersAndDaemon = ChildrenOf();
  pid_t daemon = -1;
  for (pid_t pid : peersAndDaemon) {
    std::ifstream exe("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command;
    std::getline(exe, command, '\0');
    if (command == NVQ_WREN_PROGRAM) daemon = pid;
  }
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(QueueExists());
}

std::string Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return "no digest";
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// A USB host on the simulated gadget: FakeUdc enables configuration 1, the host locks on
// the lock endpoints, and DISABLE tears the USB side down.
class HubProgramWithUsb : public HubProgram {
 protected:
  HubProgramWithUsb() {
    m_store = "USB_VID=0x1234\n";  // no product id: the gadget presents 0x1019
    m_usbGadget = "sim";
    m_wirewebCommand = NVQ_WIREWEB_PROGRAM " -b";
  }
  void SetUp() override {
    HubProgram::SetUp();
    if (HasFatalFailure()) return;
    // The bridge's daemon comes back to this process, which ends it (TearDown).
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The script runs as the web user: it must reach its folder and itself.
    ASSERT_EQ(chmod(settings.Root().c_str(), 0711), 0);
    ASSERT_EQ(chmod(settings.Settings().tmpDir.c_str(), 0711), 0);
    const std::string api = settings.Root() + "/api";
    ASSERT_EQ(mkdir(api.c_str(), 0755), 0);
    const std::string script = api + "/config";
    std::ofstream(script) << "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s\\n' \"" << kScriptText
                          << "\"\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
  // The bridge's daemon, or -1.
  pid_t Bridge() {
    for (pid_t pid : ChildrenOf()) {
      std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      std::getline(command, program, '\0');
      if (program == NVQ_WIREWEB_PROGRAM) return pid;
    }
    return -1;
  }
  static constexpr const char* kScriptText = "settings over the event pipe";
  std::string EventOf(uint8_t type) {
    usbffs::Event e{};
    e.type = type;
    return std::string(reinterpret_cast<const char*>(&e), sizeof e);
  }
};

TEST_F(HubProgramWithUsb, AUsbHostIsConfiguredLocksAndIsTornDown) {
  const std::string dev = settings.Settings().deviceDir;
  FakeUdc udc({dev + "/gadgetcfg1intf0", dev + "/gadgetcfg2intf0", dev + "/gadgetcfg2intf1"},
              settings.Settings().sysDir);
  FakeUsbHost host(dev + "/gadgetcfg1intf0", {1, 2, 3, 4, 5, 6});
  StartHub();
  ASSERT_TRUE(udc.WaitReceived(0, 2, 30000)) << Log();
  ASSERT_TRUE(WaitLog("usbConfig1EventThread running")) << Log();
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  ASSERT_TRUE(WaitLog("USB configured: new config 1")) << Log();
  EXPECT_EQ(LogCount("USB Host Connected Config 1 (1-Windows, 2-Linux) high-speed"), 1u) << Log();
  EXPECT_EQ(dashrx->Expect("broadcast"), "broadcast 4");

  // The lock on ep2 and its reply on ep1, with the ids the gadget presents.
  ASSERT_TRUE(host.Write(2, Task(21, "<resourcelock></resourcelock>")));
  std::string reply;
  ASSERT_TRUE(host.Read(1, &reply, 60000)) << Log();
  EXPECT_EQ(Item(reply, "status"), "success") << reply;
  EXPECT_EQ(Item(reply, "vid"), "0x1234") << reply;
  EXPECT_EQ(Item(reply, "pid"), "0x1019") << reply;

  // 1 MiB up on ep4 reaches the engine unchanged; its 1 MiB answer comes on ep3.
  EXPECT_EQ(engine->Expect("accepted"), "accepted");
  std::string up(1 << 20, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>((i * 131) >> 3);
  for (size_t at = 0; at < up.size(); at += 65536) ASSERT_TRUE(host.Write(4, up.substr(at, 65536)));
  std::string total;
  ASSERT_TRUE(WaitFor(
      [&] {
        engine->Send("total");
        total = engine->Expect("total");
        return total.compare(0, 14, "total 1048576 ") == 0;
      },
      15000))
      << total << Log();
  EXPECT_EQ(total.substr(total.rfind(' ') + 1), Md5(up));
  engine->Send("sendsum 1048576");
  const std::string down = engine->Expect("sent");
  ASSERT_EQ(down.compare(0, 13, "sent 1048576 "), 0) << down;
  std::string received;
  while (received.size() < (1u << 20)) {
    std::string transfer;
    ASSERT_TRUE(host.Read(3, &transfer, 60000)) << received.size() << Log();
    received += transfer;
  }
  EXPECT_EQ(received.size(), 1u << 20);
  EXPECT_EQ(Md5(received), down.substr(13));

  // A framed GET on ep6 runs the bridge's script; its output comes back on ep5 as one
  // frame with the request's bytes 4 to 7.
  pid_t bridge = -1;
  ASSERT_TRUE(WaitFor([&] { return (bridge = Bridge()) > 0; }, 60000)) << "the bridge runs" << Log();
  const std::string get = "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n";
  const std::string tag("9\x01\x02\x03", 4);
  std::string frame(4, '\0');
  const uint32_t frameLength = static_cast<uint32_t>(8 + get.size());
  for (size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>(frameLength >> (8 * i));
  frame += tag + get;
  ASSERT_TRUE(host.Write(6, frame));
  std::string answer;
  ASSERT_TRUE(host.Read(5, &answer, 60000)) << Log();
  const std::string output = std::string("Content-Type: text/plain\r\n\r\n") + kScriptText + "\n";
  ASSERT_EQ(answer.size(), 8 + output.size()) << answer;
  uint32_t answerLength = 0;
  for (size_t i = 0; i < 4; ++i) answerLength |= static_cast<uint32_t>(static_cast<uint8_t>(answer[i])) << (8 * i);
  EXPECT_EQ(answerLength, answer.size());
  EXPECT_EQ(answer.substr(4, 4), tag);
  EXPECT_EQ(answer.substr(8), output);

  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kDisable)));
  ASSERT_TRUE(WaitLog("UsbSlaveDisconnect from config 1")) << Log();
  EXPECT_EQ(dashrx->Expect("clear"), "clear 59");
  EXPECT_EQ(dashrx->Expect("broadcast"), "broadcast 5");
  EXPECT_EQ(Stop(), 0) << Log();
  EXPECT_EQ(LogCount("usbConfig1EventThread exiting"), 1u) << Log();
  EXPECT_EQ(LogCount("usbConfig2EventThread exiting"), 1u) << Log();
  // The bridge ends when the hub's socket goes.
  EXPECT_TRUE(WaitFor([&] { return waitpid(bridge, nullptr, WNOHANG) == bridge; }, 30000)) << "the bridge ended";
}

// A bounce takes the gadget off its controller (an empty line in the UDC file) and the
// bounce timer binds it again.
TEST_F(HubProgramWithUsb, ABounceUnbindsTheControllerAndTheTimerBindsItAgain) {
  const std::string dev = settings.Settings().deviceDir;
  const std::string udcFile = settings.Settings().sysDir + "/kernel/config/usb_gadget/g1/UDC";
  FakeUdc udc({dev + "/gadgetcfg1intf0", dev + "/gadgetcfg2intf0", dev + "/gadgetcfg2intf1"},
              settings.Settings().sysDir);
  FakeUsbHost host(dev + "/gadgetcfg1intf0", {1, 2, 3, 4, 5, 6});
  StartHub();
  ASSERT_TRUE(WaitLog("usbConfig1EventThread running")) << Log();
  ASSERT_TRUE(udc.WaitUdcWrites(1, 30000)) << Log();
  EXPECT_EQ(udc.UdcWrites(), std::vector<std::string>{"48890000.usb"});
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  ASSERT_TRUE(WaitLog("USB configured: new config 1")) << Log();
  ASSERT_TRUE(Post(TUBEMASTER_MSG_BOUNCE_USB));
  ASSERT_TRUE(WaitLog("Bouncing USB: UsbSlaveDisconnect from config 1")) << Log();
  ASSERT_TRUE(udc.WaitUdcWrites(3, 30000)) << Log();
  EXPECT_EQ(udc.UdcWrites(), (std::vector<std::string>{"48890000.usb", "", "48890000.usb"}));
  EXPECT_TRUE(WaitLog("Executing echo 48890000.usb > " + udcFile, 2)) << Log();
  EXPECT_EQ(LogCount("Executing echo \"\" > " + udcFile), 1u) << Log();
  EXPECT_EQ(Stop(), 0) << Log();
}

// The fixture program `usbgadget` as controller and host: configuration 2 held through
// the debounce configures the hub, which reports the program's speed; a lock on the
// lock endpoints of configuration 2 is granted; the hub's end takes the gadget off.
TEST_F(HubProgramWithUsb, TheFixtureProgramConfiguresTheHubInConfigurationTwo) {
  const ScannerSettings& s = settings.Settings();
  HubPeer gadget(s.socketDir, HubPeer::Command{{NVQ_USBGADGET_PROGRAM, s.deviceDir, s.sysDir}});
  ASSERT_EQ(gadget.Line(), "ready");
  StartHub();
  for (const char* command : {"waitreceived 0 2 30000", "waitreceived 1 2 30000", "waitreceived 2 2 30000",
                              "waitudc 1 30000", "speed full-speed"}) {
    gadget.Send(command);
    ASSERT_EQ(gadget.Line(milliseconds(60000)), "ok") << command << Log();
  }
  gadget.Send("udc");
  EXPECT_EQ(gadget.Line(), "udc 48890000.usb");
  EXPECT_EQ(gadget.Line(), "end");
  EXPECT_EQ(gadget.Line(), "ok");
  ASSERT_TRUE(WaitLog("usbConfig2EventThread running")) << Log();
  gadget.Send("event 1 ENABLE");
  ASSERT_EQ(gadget.Line(), "ok");
  ASSERT_TRUE(WaitLog("USB configured: new config 2")) << Log();
  EXPECT_EQ(LogCount("USB Host Connected Config 2 (1-Windows, 2-Linux) full-speed"), 1u) << Log();

  gadget.Send("write 1 2 " + ToHex(Task(31, "<resourcelock></resourcelock>")));
  ASSERT_EQ(gadget.Line(), "ok");
  gadget.Send("read 1 1 60000");
  const std::string transfer = gadget.Line(milliseconds(70000));
  ASSERT_EQ(transfer.compare(0, 9, "transfer "), 0) << transfer << Log();
  const std::string reply = FromHex(transfer.substr(9));
  EXPECT_EQ(Item(reply, "status"), "success") << reply;
  EXPECT_EQ(Item(reply, "pid"), "0x1019") << reply;
  EXPECT_EQ(gadget.Line(), "ok");

  gadget.Send("event 1 DISABLE");
  ASSERT_EQ(gadget.Line(), "ok");
  ASSERT_TRUE(WaitLog("UsbSlaveDisconnect from config 2")) << Log();
  EXPECT_EQ(Stop(), 0) << Log();
  gadget.Send("udc");
  EXPECT_EQ(gadget.Line(), "udc 48890000.usb");
  EXPECT_EQ(gadget.Line(), "udc -") << "unbound when the hub ended";
  EXPECT_EQ(gadget.Line(), "end");
  EXPECT_EQ(gadget.Line(), "ok");
  gadget.Send("quit");
  EXPECT_EQ(gadget.Line(), "ok");
  EXPECT_EQ(gadget.Wait(), 0);
}

}  // namespace
