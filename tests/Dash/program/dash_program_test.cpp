// The panel program as a process: options, the frame-buffer wait, the start-up lines,
// the daemon and the end by a signal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/settings/scanner_settings.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/test_text.h"

namespace {

// Starts the panel program as a child process and judges it from outside, by the text it writes,
// the files it leaves and the way it ends. DashProcess sends its output to files under the test's
// root, which are read anew for each look. A test polls until a line shows that the start is done,
// checks the text, and ends the child through ExpectCleanEnd. A daemonised program is no longer
// that child, so it is found by a marker in /proc. A file that cannot be opened reads as empty
// text, so polling may begin before it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Matches may overlap, because the search resumes one character after each hit: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// True when the parts appear in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    // The next search begins behind this match, so a part listed twice must occur twice, while
    // other text between the parts is allowed.
    at += part.size();
  }
  return true;
}

class DashProcess {
 public:
  DashProcess(const ScannerTestSettings& test, const std::vector<std::string>& args) : m_root(test.Root()) {
    const ScannerSettings& s = test.Settings();
    // execve replaces the whole environment, so the child sees this list and PATH but no other
    // variable of the test run.
    std::vector<std::string> env = {std::string(kScannerEnvDeviceDir) + "=" + s.deviceDir,
                                    std::string(kScannerEnvSocketDir) + "=" + s.socketDir,
                                    std::string(kScannerEnvTmpDir) + "=" + s.tmpDir,
                                    std::string(kScannerEnvSysDir) + "=" + s.sysDir,
                                    std::string(kScannerEnvFilesDir) + "=" + s.filesDir + "/",
                                    std::string(kScannerEnvSettingsFile) + "=" + s.settingsFile,
                                    std::string(kScannerEnvStatusDir) + "=" + s.statusDir,
                                    std::string(kScannerEnvFpgaSemaphore) + "=" + s.fpgaSemaphore,
                                    std::string(kScannerEnvAssertQueue) + "=" + s.assertQueue,
                                    std::string(kScannerEnvSchedPolicy) + "=normal",
                                    "QT_QPA_PLATFORM=offscreen",
                                    "ASAN_OPTIONS=detect_leaks=0"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<std::string> argv = {NVQ_DASH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    m_pid = fork();
    if (m_pid == 0) {
      const int out = open((m_root + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open((m_root + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Both streams go to files before the program starts, so its first lines are caught too, and
      // relative paths then resolve in the test's root. Exit status 126 marks a failure of this
      // preparation, 127 a failed execve.
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(m_root.c_str()) != 0) _exit(126);
      std::vector<char*> cargv, cenv;
      for (std::string& a : argv) cargv.push_back(a.data());
      for (std::string& e : env) cenv.push_back(e.data());
      cargv.push_back(nullptr);
      cenv.push_back(nullptr);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
  }
  ~DashProcess() {
    // A pid of -1 given to kill would address every process the user may signal, and a reaped pid
    // may already belong to another process.
    if (m_pid > 0 && !m_reaped) {
      (void)kill(m_pid, SIGKILL);  // a test that failed early: the child must not outlive it
      (void)Wait();
    }
  }
  std::string Out() const { return ReadFile(m_root + "/out.txt"); }
  std::string Err() const { return ReadFile(m_root + "/err.txt"); }
  bool WaitForOut(const std::string& part, int ms = 20000) const {
    return WaitFor([&] { return Out().find(part) != std::string::npos; }, ms);
  }
  // Returns the raw waitpid status, to be taken apart with the WIF macros. A signal that
  // interrupts the wait only repeats it, and m_reaped keeps the destructor from killing
  // afterwards.
  int Wait() {
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    return status;
  }
  pid_t Pid() const { return m_pid; }

 private:
  std::string m_root;
  pid_t m_pid = -1;
  bool m_reaped = false;
};

void ExpectCleanEnd(DashProcess& dash) {
  ASSERT_EQ(0, kill(dash.Pid(), SIGTERM));
  const int status = dash.Wait();
  // The program must die of the signal itself; a handler that called exit would fail here, even
  // with status 0.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string err = dash.Err();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
  EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
}

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  bool frameBuffer;
};

TEST(DashProgram, StartsHeadlessOrWithItsGuiAndBringsUpTheMailboxes) {
  const StartCase cases[] = {
      {"headless", {}, false},
      {"nokeyboard changes nothing", {"--nokeyboard", "--nomouse"}, false},
      {"frame buffer present", {}, true},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the simulation build looks for the frame buffer in the test's device folder.
    if (c.frameBuffer && !kScannerSimulationBuild) continue;
    ScannerTestSettings test;
    if (c.frameBuffer) std::ofstream(test.Settings().deviceDir + "/fb0") << "fb";
    DashProcess dash(test, c.args);
    ASSERT_TRUE(dash.WaitForOut("Mailbox(9) Started")) << dash.Out() << dash.Err();
    const std::string out = dash.Out();
    // Without a frame buffer there are exactly 25 retries and then one headless line; with one,
    // neither text may appear.
    EXPECT_EQ(c.frameBuffer ? 0U : 25U, CountOf(out, "No framebuffer detected, retrying...\n")) << out;
    EXPECT_EQ(c.frameBuffer ? 0U : 1U, CountOf(out, "Dash running headless, no framebuffer detected\n")) << out;
    EXPECT_TRUE(InOrder(out, {"Dash Main Begin \n", "DASH Main Started\n", "Main Initial\n", "Mailbox(4) Started",
                              "Mailbox(6) Started", "Mailbox(9) Started"}))
        << out;
    EXPECT_EQ(std::string::npos, out.find("Assertion failed")) << out;
    ExpectCleanEnd(dash);
  }
}

// Runs the fake controller with the test's socket folder; its standard output.
std::string RunController(const ScannerTestSettings& test, const std::string& args) {
  const std::string command = "SCANNER_SOCKET_DIR='" + test.Settings().socketDir + "' PYTHONPATH='" NVQ_SOURCE_DIR
                              "/sim/peers' timeout 30 python3 " NVQ_SOURCE_DIR "/sim/peers/fake_controller.py " + args;
  FILE* const pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  (void)pclose(pipe);  // the output is what the test checks
  return out;
}

TEST(DashProgram, TraceExportFromTheControllerShowsTheStartOrderAndReportsItsSize) {
  ScannerTestSettings test;
  DashProcess dash(test, {});
  ASSERT_TRUE(dash.WaitForOut("Mailbox(9) Started")) << dash.Out() << dash.Err();
  const std::string path = test.Settings().tmpDir + "/tempLog.txt";
  std::string export_text;
  std::string reply;
  // The controller may connect before the start-up is complete: ask until it shows Ready.
  ASSERT_TRUE(WaitFor(
      [&] {
        // Each pass asks for a fresh export, so when the loop ends the reply and the file text
        // belong to the same last request.
        reply = RunController(test, "929 282");
        export_text = ReadFile(path);
        return export_text.find("Ready (announce RQ sent) ") != std::string::npos;
      },
      20000))
      << reply << export_text;
  struct stat info{};
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_NE(reply.find("282 0 " + std::to_string(info.st_size) + " 0"), std::string::npos) << reply;
  // Replies counted 1 to 8, the start order's reply ids in order.
  EXPECT_TRUE(InOrder(export_text, {"Application Init", "160", "162", "161", "163", "164", "161", "211", "166",
                                    "Ready (announce RQ sent) "}))
      << export_text;
  EXPECT_EQ(8U, CountOf(export_text, "Main Reply (sig, rpCount) ")) << export_text;
  // The closing zero byte is part of the file; std::string keeps it, where a C string would end
  // before it.
  EXPECT_EQ(export_text.back(), '\0');
  // The power-off request is answered with 295 (2).
  const std::string powerOff = RunController(test, "930 295");
  EXPECT_NE(powerOff.find("295 2 0 0"), std::string::npos) << powerOff;
  ExpectCleanEnd(dash);
}

// The daemon's command line carries a marker of its own test, so only it is ended.
pid_t FindByMarker(const std::string& marker) {
  DIR* const proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    // atoi gives 0 for entries such as "self", so only the numbered process folders go on.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // Arguments in cmdline are separated by zero bytes, which find passes over. A process that has
    // gone by now reads as empty and does not match.
    std::string cmdline = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) {
      found = pid;
      break;
    }
  }
  (void)closedir(proc);  // read-only listing
  return found;
}

TEST(DashProgram, BackgroundOptionDaemonises) {
  for (const char* option : {"-b", "--background"}) {
    SCOPED_TRACE(option);
    ScannerTestSettings test;
    const std::string marker = "marker-" + test.Root();
    DashProcess dash(test, {option, marker});
    // The started process ends with 0 once the daemon is split off. It is reaped here, so the
    // marker search below cannot return it.
    const int status = dash.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("--- Daemonizing ---\n", dash.Out());
    pid_t daemonPid = -1;
    ASSERT_TRUE(WaitFor([&] { return (daemonPid = FindByMarker(marker)) > 0; }, 5000));
    // The daemon runs on: its mailbox sockets appear.
    EXPECT_TRUE(WaitFor(
        [&] {
          struct stat info{};
          return stat((test.Settings().socketDir + "/DashRx").c_str(), &info) == 0;
        },
        20000));
    // The daemon is no child of the test, so the destructor cannot end it. The socket check above
    // is an EXPECT, so this line is still reached when that check fails.
    EXPECT_EQ(0, kill(daemonPid, SIGKILL));
    // waitpid cannot be used for it either. A killed process that is not yet reaped has an empty
    // cmdline, so the marker vanishes even then.
    EXPECT_TRUE(WaitFor([&] { return FindByMarker(marker) < 0 || kill(daemonPid, 0) != 0; }, 5000));
  }
}

}  // namespace
