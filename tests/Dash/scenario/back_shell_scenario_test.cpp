// The back shell in the scenario runner with recorders in place of the state machine,
// the GUI actor and the button actor, its console on a real pseudo-terminal: what the
// test types reaches the shell as keys; the shell's prints come out among the runner's
// lines; the clock moves only on "tick".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

using Lines = std::vector<std::string>;

const char kOpening[] = "\nShell running (case sensitive) ...\n";
const char kHelp[] =
    "c       - clear trace/debug log\n"
    "t or d  - dump trace/debug log\n"
    "Xn      - execute test n (0-9)\n"
    "Tn      - Task Info (0 - CPU Percent Used, 1 - Task Profiling info, 2 - Tasks Dump\n"
    "n       - line marker\n"
    "B       - print boot sequence\n"
    "s       - Simulate scanning\n\n"
    "p       - Download begin\n\n"
    "e       - Download end\n\n"
    "X       - Initialize\n\n"
    "Y       - Enter E*\n\n"
    "Z       - Exit E*\n\n"
    "q       - quit shell\n\n";
// Typed after keys: three ":( " and a line end come back once every key before was
// handled (no key of the tests prints that line).
const char kSync[] = "###\r";
const char kSyncLine[] = ":( :( :( ";

// The lines as printed; the framework's thread banners ("PID[..."), which a thread prints
// when it first runs, may come between the shell's lines and are left out.
std::string Text(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (line.rfind("PID[", 0) != 0) text += line + "\n";
  }
  return text;
}

Lines Only(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The runner with the back shell on a fresh pseudo-terminal, ticked until the shell
// opened.
class ShellRunner {
 public:
  explicit ShellRunner(const ScannerTestSettings& test) : m_process(test, Arguments(Terminal())) {
    Lines lines;
    m_ready = m_master >= 0 && m_process.ReadUntil("ready", lines);
    m_start = Text(lines);
  }
  ~ShellRunner() { CloseTerminal(); }
  ShellRunner(const ShellRunner&) = delete;
  ShellRunner& operator=(const ShellRunner&) = delete;

  bool Ready() const { return m_ready; }
  const std::string& Start() const { return m_start; }
  std::string Err() const { return m_process.Err(); }

  // Every line of one command's answer.
  Lines Do(const std::string& command) {
    Lines lines;
    if (!m_process.Write(command + "\n") || !m_process.ReadUntil("ok", lines)) {
      return {"error no answer to " + command + ": " + m_process.Err()};
    }
    return lines;
  }
  // Types keys and the sync keys; the lines printed until the sync came back (without
  // it), then what the recorders got.
  Lines Type(const std::string& keys, int timeoutMs = 30000) {
    const std::string typed = keys + kSync;
    if (write(m_master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return {"error typing"};
    Lines lines;
    std::string line;
    while (m_process.ReadLine(line, timeoutMs)) {
      if (line == kSyncLine) break;
      if (line.rfind("PID[", 0) != 0) lines.push_back(line);  // as in Text
    }
    if (line != kSyncLine) return {"error no sync after " + keys};
    for (const std::string& recorded : Do("shell")) {
      if (recorded.rfind("PID[", 0) != 0) lines.push_back(recorded);
    }
    return lines;
  }
  bool ReadUntil(const std::string& end, Lines& lines) { return m_process.ReadUntil(end, lines); }
  int Master() const { return m_master; }
  bool LocalFlags(tcflag_t* flags) const {
    termios t{};
    if (m_master < 0 || tcgetattr(m_master, &t) != 0) return false;
    *flags = t.c_lflag;
    return true;
  }
  void CloseTerminal() {
    if (m_master >= 0) (void)close(m_master);
    m_master = -1;
  }
  std::string Quit() {
    if (!m_process.Write("quit\n")) return "";
    const std::string trace = m_process.ReadAll();
    const int status = m_process.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string err = m_process.Err();
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
    return trace;
  }

 private:
  // A terminal as a serial console starts: line editing, echo, signal keys.
  std::string Terminal() {
    termios settings{};
    settings.c_cflag = CS8 | CREAD;
    settings.c_lflag = ICANON | ECHO | ISIG;
    settings.c_cc[VINTR] = 3;
    settings.c_cc[VMIN] = 1;
    int slave = -1;
    char name[128] = {};
    if (openpty(&m_master, &slave, name, &settings, nullptr) != 0) return "/nonexistent";
    (void)close(slave);  // the runner opens it by name
    // The runner must not hold the master: closing it is the test's hang-up.
    if (fcntl(m_master, F_SETFD, FD_CLOEXEC) != 0) {
      (void)close(m_master);
      m_master = -1;
    }
    return name;
  }
  static Lines Arguments(const std::string& terminal) {
    return {NVQ_DASH_RUNNER, "script", "--shell=" + terminal};
  }

  int m_master = -1;
  PanelProcess m_process;
  bool m_ready = false;
  std::string m_start;
};

// Starts a runner and ticks until the shell opened; the opening's lines into *opening.
#define OPEN_SHELL(runner, opening)                                                   \
  ScannerTestSettings test;                                                           \
  ShellRunner runner(test);                                                           \
  ASSERT_TRUE(runner.Ready()) << runner.Err();                                        \
  std::string opening = Text(runner.Do("tick 50"));                                   \
  opening += Text(runner.Type("")); /* the help may still be on its way */            \
  ASSERT_NE(std::string::npos, opening.find(std::string(kOpening) + kHelp)) << opening

TEST(BackShellScenario, OpensHalfASecondAfterStartWithTheHelpText) {
  ScannerTestSettings test;
  ShellRunner runner(test);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  EXPECT_NE(std::string::npos, runner.Start().find("\nBackShell Enter IDLE\n")) << runner.Start();
  const std::string before = Text(runner.Do("tick 49"));
  EXPECT_EQ(std::string::npos, before.find("Shell running")) << before;
  // The help text may still be on its way when the tick's answer comes.
  std::string opening = Text(runner.Do("tick 1"));
  opening += Text(runner.Type(""));  // after the tick (the help may still be on its way)
  EXPECT_NE(std::string::npos, opening.find(std::string(kOpening) + kHelp + "shell waiting\n")) << opening;
  EXPECT_EQ(1U, CountOf(opening, "q       - quit shell"));
  tcflag_t flags = 0;
  ASSERT_TRUE(runner.LocalFlags(&flags));
  EXPECT_EQ(0U, flags & (ICANON | ECHO | ISIG)) << flags;  // raw single keys

  // "h" and "?" print it again, exactly.
  for (const char* key : {"h", "?"}) EXPECT_EQ(Text(runner.Type(key)), std::string(kHelp) + "shell waiting\n") << key;
  const std::string trace = runner.Quit();
  size_t initial = 0U;
  for (size_t at = trace.find("ABackShell.cpp"); at != std::string::npos; at = trace.find("ABackShell.cpp", at + 1U)) {
    if (trace.compare(trace.find("InitialTrans", at) == std::string::npos ? 0U : at, 0U, "") == 0 &&
        trace.substr(at, trace.find('\n', at) - at).find("InitialTrans ") != std::string::npos) {
      ++initial;
    }
  }
  EXPECT_EQ(1U, initial) << trace;
}

TEST(BackShellScenario, EachKeyPostsItsEventOrPrintsItsAnswer) {
  OPEN_SHELL(runner, opening);
  struct Row {
    const char* keys;
    Lines out;  // printed lines and recorded events, in that order, before "ok"
  };
  const std::vector<Row> rows = {
      {"p", {"dash 918 0 0 0"}},
      {"e", {"dash 919 0 0 0"}},
      {"i", {"dash 914 0 0 0"}},
      {"P", {"dash 915 0 0 0"}},
      {"M", {"dash 916 0 0 0"}},
      {"X", {"dash 913 0 0 0"}},
      {"Y", {"dash 938 0 0 0"}},
      {"Z", {"dash 939 0 0 0"}},
      {"S", {"gui 0x6107 0 0 0"}},
      {" ", {}},
      {"c", {""}},             // a line end after clearing
      {"\n", {""}},            // line feed: a line end
      {"\r", {""}},            // carriage return too
      {"T3\r", {":( :( "}},   // listed in the help, not in the loop
      {"x\r", {":( "}},
      {"Q\r", {":( "}},       // case-sensitive: not "q"
  };
  for (const Row& row : rows) {
    // The printed lines, then the runner's answer and what the recorders got.
    Lines expected;
    for (const std::string& line : row.out) {
      if (line.rfind("dash ", 0) != 0 && line.rfind("gui ", 0) != 0) expected.push_back(line);
    }
    expected.push_back("shell waiting");
    for (const std::string& line : row.out) {
      if (line.rfind("dash ", 0) == 0 || line.rfind("gui ", 0) == 0) expected.push_back(line);
    }
    EXPECT_EQ(runner.Type(row.keys), expected) << row.keys;
  }
  runner.Quit();
}

TEST(BackShellScenario, ButtonsCycleZeroToEightAndMarkersWrapAfter255) {
  OPEN_SHELL(runner, opening);
  const Lines buttons = Only(runner.Type(std::string(10U, 'b')), "button ");
  Lines expected;
  for (unsigned b : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 0U}) expected.push_back("button 0x6203 " + std::to_string(b) + " 1 0");
  EXPECT_EQ(buttons, expected);

  const Lines markers = Only(runner.Type(std::string(257U, 'n')), "---------------");
  ASSERT_EQ(257U, markers.size());
  for (size_t i = 0; i < markers.size(); ++i) {
    EXPECT_EQ(markers[i], "--------------- " + std::to_string(i % 256U) + " ---------------") << i;
  }
  // "t" dumps the trace with the markers' records, then two line ends; "c" clears it.
  const std::string dump = Text(runner.Type("t"));
  EXPECT_EQ(257U, CountOf(dump, "---- ")) << dump;
  EXPECT_NE(std::string::npos, dump.find("\n\n\nshell waiting\n")) << dump;  // the dump's last line, then "\n\n"
  EXPECT_EQ(runner.Type("c"), (Lines{"", "shell waiting"}));
  const std::string cleared = Text(runner.Type("d"));
  EXPECT_EQ(0U, CountOf(cleared, "---- ")) << cleared;
  runner.Quit();
}

TEST(BackShellScenario, QuitRestoresTheTerminalAndTheShellReopens55TicksLater) {
  OPEN_SHELL(runner, opening);
  const std::string q = "q";
  ASSERT_EQ(1, write(runner.Master(), q.data(), 1U));
  Lines lines;
  ASSERT_TRUE(runner.ReadUntil("Back shell exited", lines)) << runner.Err();
  EXPECT_EQ(Only(lines, "Shell"), (Lines{"Shell stopped ..."})) << Text(lines);
  tcflag_t flags = 0;
  ASSERT_TRUE(runner.LocalFlags(&flags));
  EXPECT_EQ(static_cast<tcflag_t>(ICANON | ECHO | ISIG), flags & (ICANON | ECHO | ISIG)) << flags;  // as found

  (void)runner.Do("tick 0");  // the session's end is done: its time event is armed
  const std::string waiting = Text(runner.Do("tick 54"));
  EXPECT_EQ(std::string::npos, waiting.find("Shell running")) << waiting;
  std::string again = Text(runner.Do("tick 1"));
  again += Text(runner.Type(""));  // after the tick (the help may still be on its way)
  EXPECT_NE(std::string::npos, again.find(std::string(kOpening) + kHelp + "shell waiting\n")) << again;
  EXPECT_EQ(runner.Type("X"), (Lines{"shell waiting", "dash 913 0 0 0"}));

  // A second "q" ends the second session the same way.
  lines.clear();
  ASSERT_EQ(1, write(runner.Master(), q.data(), 1U));
  ASSERT_TRUE(runner.ReadUntil("Back shell exited", lines)) << runner.Err();
  EXPECT_EQ(Only(lines, "Shell"), (Lines{"Shell stopped ..."})) << Text(lines);
  runner.Quit();
}

TEST(BackShellScenario, ClosingTheTerminalEndsTheSessionOnceAndSilencesTheShell) {
  OPEN_SHELL(runner, opening);
  runner.CloseTerminal();
  Lines lines;
  ASSERT_TRUE(runner.ReadUntil("Shell stopped ...", lines)) << runner.Err();
  (void)runner.Do("tick 0");
  const std::string later = Text(runner.Do("tick 300"));  // past several 55-tick reopenings
  EXPECT_EQ(later, "");
  EXPECT_EQ(runner.Do("slept"), (Lines{"slept 0"}));  // the runner still answers
  const std::string rest = runner.Quit();
  EXPECT_EQ(0U, CountOf(rest, "Shell ")) << rest;
  EXPECT_EQ(0U, CountOf(rest, "Back shell exited")) << rest;
}

// The simulated scan run with the runner's pause, which takes no time: every event in
// its order, the pauses summed, and the sequence counter back at 1 for the next run.
TEST(BackShellScenario, SimulatedScanRunPostsEveryEventInOrder) {
  OPEN_SHELL(runner, opening);
  Lines expected = {"dash 913 0 0 0"};
  uint32_t sequence = 1U;
  auto pages = [&] {
    for (int i = 0; i < 10; ++i) expected.push_back("dash 920 " + std::to_string(sequence++) + " 0 0");
  };
  while (sequence < 3000U) {
    expected.push_back("dash 914 0 0 0");
    expected.push_back("dash 917 0 0 0");
    pages();
    expected.push_back("dash 915 0 0 0");
    expected.push_back("dash 917 1 0 0");
    expected.push_back("dash 915 0 0 0");
    expected.push_back("dash 917 0 0 0");
    pages();
  }
  expected.push_back("dash 914 0 0 0");
  ASSERT_EQ(3902U, expected.size());  // 1 + 151 + 300 + 450 + 3000
  ASSERT_EQ(151U, static_cast<size_t>(std::count(expected.begin(), expected.end(), "dash 914 0 0 0")));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Lines events = Only(runner.Type("s", 300000), "dash ");
    EXPECT_EQ(events.size(), expected.size());
    EXPECT_TRUE(events == expected) << (events.empty() ? "none" : events.front() + " .. " + events.back());
    // 150 passes of 37 s and the first 5 s.
    EXPECT_EQ(runner.Do("slept"), (Lines{"slept " + std::to_string((run + 1) * 5555000)}));
  }
  runner.Quit();
}

}  // namespace
