// The panel's main road: the program with its GUI on the offscreen platform (a test file
// stands for the frame buffer) and the fake controller, hub and motion program
// connected; and the same run in the scenario runner, where the screen manager's raised
// screen is read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"

namespace {

// The value (first number) of every trace line holding text, in order.
std::vector<unsigned long> Values(const std::string& trace, const std::string& text) {
  std::vector<unsigned long> values;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos) continue;
    const size_t at = line.find("): ");
    if (at != std::string::npos) values.push_back(std::strtoul(line.c_str() + at + 3, nullptr, 16));
  }
  return values;
}

// The stamp (first column) of the last trace line holding text; -1 for none.
long LastStamp(const std::string& trace, const std::string& text) {
  long stamp = -1;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) stamp = std::atol(line.c_str());
  }
  return stamp;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(DashMilestone, TheProgramWithItsGuiFollowsTheControllerAndTheHub) {
  ScannerTestSettings test;
  const ScannerSettings& s = test.Settings();
  std::ofstream(s.deviceDir + "/fb0") << "fb";  // stands for the frame buffer
  std::ofstream(s.filesDir + "/DashAltParams.txt") << "MISFEED_DETECTION_DISABLED=1\n";
  PanelProcess dash(test, {NVQ_DASH_PROGRAM});
  std::string line;
  std::string out;
  while (out.find("Mailbox(9) Started") == std::string::npos && dash.ReadLine(line, 30000)) out += line + "\n";
  ASSERT_NE(std::string::npos, out.find("Mailbox(9) Started")) << out << dash.Err();
  EXPECT_EQ(std::string::npos, out.find("No framebuffer detected")) << out;

  Peer controller(test, "controller");
  Peer motion(test, "motion");
  Peer hub(test, "hub");
  ASSERT_TRUE(controller.Ready() && motion.Ready() && hub.Ready());
  // The controller may connect before the state machine runs: ask for the trace until
  // it answers.
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_EQ("ok", controller.Command("send 0x3A1"));
    answered = controller.Command("expect 1500 0x11A") == "ok";
  }
  ASSERT_TRUE(answered);

  ASSERT_EQ("ok", controller.Command("mark"));
  ASSERT_EQ("ok", controller.Command("send 0x391"));          // scanner initialised
  EXPECT_EQ("ok", controller.Command("expect 10000 0x139"));  // Idle asks for the meters
  EXPECT_EQ("ok", motion.Command("expect 10000 0x26A"));      // and resets the omit-page error
  ASSERT_EQ("ok", controller.Command("send 0x395 1"));        // scanning
  ASSERT_EQ("ok", controller.Command("send 0x393"));          // paused
  // A grant released within a second shows nothing; a grant alone is shown after a second.
  ASSERT_EQ("ok", hub.Command("lock 0 0 first"));
  ASSERT_EQ("ok", hub.Command("lock 1 0"));
  Sleep(1500);
  ASSERT_EQ("ok", hub.Command("lock 0 1 second"));
  Sleep(1500);

  ASSERT_EQ("ok", controller.Command("mark"));
  ASSERT_EQ("ok", controller.Command("send 0x3A1"));
  ASSERT_EQ("ok", controller.Command("expect 10000 0x11A"));
  const std::string shown = controller.Command("show 0x11A");
  ASSERT_EQ(shown.size(), 6U + 32U) << shown;
  const unsigned long size = std::strtoul((shown.substr(6 + 16, 2) + "").c_str(), nullptr, 16) +
                             (std::strtoul(shown.substr(6 + 18, 2).c_str(), nullptr, 16) << 8) +
                             (std::strtoul(shown.substr(6 + 20, 2).c_str(), nullptr, 16) << 16) +
                             (std::strtoul(shown.substr(6 + 22, 2).c_str(), nullptr, 16) << 24);
  const std::string trace = ReadText(s.tmpDir + "/tempLog.txt");
  EXPECT_EQ(size, trace.size());
  EXPECT_EQ(Values(trace, "DASHGUI: Show Screen"), (std::vector<unsigned long>{2U, 6U, 4U})) << trace;
  EXPECT_EQ(1U, CountOf(trace, "DASHGUI: Show Lock")) << trace;
  EXPECT_EQ(3U, CountOf(trace, "Dash Lock Request(Acq,Rel, USB,Net)")) << trace;
  const long notice = LastStamp(trace, "Dash Lock Request(Acq,Rel, USB,Net)");
  const long lockShown = LastStamp(trace, "DASHGUI: Show Lock");
  EXPECT_GE(lockShown - notice, 900) << trace;  // stamps in milliseconds

  ASSERT_EQ(0, kill(dash.Pid(), SIGTERM));
  const int status = dash.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string err = dash.Err();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
  EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
}

TEST(DashMilestone, InProcessTheScreenManagerRaisesTheScreensInTurn) {
  ScannerTestSettings test;
  PanelProcess runner(test, {NVQ_DASH_RUNNER, "script", "--gui"});
  std::vector<std::string> lines;
  ASSERT_TRUE(runner.ReadUntil("ready", lines)) << runner.Err();
  auto run = [&runner](const std::string& command) {
    std::vector<std::string> out;
    EXPECT_TRUE(runner.Write(command + "\n") && runner.ReadUntil("ok", out)) << command;
    std::vector<std::string> kept;
    for (const std::string& l : out) {
      if (l.rfind("raised ", 0) == 0 || l.rfind("ipc ", 0) == 0 || l.rfind("Assertion", 0) == 0) kept.push_back(l);
    }
    return kept;
  };
  EXPECT_EQ(run("pub 913"), (std::vector<std::string>{"ipc 313 0 0 0"}));
  EXPECT_EQ(run("raised"), (std::vector<std::string>{"raised SorrelLowIdle"}));
  EXPECT_TRUE(run("pub 917 1").empty());
  EXPECT_EQ(run("raised"), (std::vector<std::string>{"raised SorrelLowScanning"}));
  EXPECT_TRUE(run("pub 915").empty());
  EXPECT_EQ(run("raised"), (std::vector<std::string>{"raised SorrelLowPaused"}));
  for (const char* step : {"lock 0 0", "tick 50", "lock 1 0", "tick 100", "lock 0 1", "tick 100"}) {
    EXPECT_TRUE(run(step).empty()) << step;
  }
  const std::vector<std::string> reply = run("pub 929");
  ASSERT_EQ(reply.size(), 1U);
  const std::string trace = ReadText(test.Settings().tmpDir + "/tempLog.txt");
  EXPECT_EQ(reply[0], "ipc 282 0 " + std::to_string(trace.size()) + " 0");
  EXPECT_EQ(Values(trace, "DASHGUI: Show Screen"), (std::vector<unsigned long>{2U, 6U, 4U})) << trace;
  EXPECT_EQ(1U, CountOf(trace, "DASHGUI: Show Lock")) << trace;
  ASSERT_TRUE(runner.Write("quit\n"));
  (void)runner.ReadAll();
  const int status = runner.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::string::npos, runner.Err().find("Sanitizer")) << runner.Err();
}

// The menus' directives reach the state machine: Cancel on the idle screen asks for the
// settings, whose screen the state machine then raises; leaving them raises idle again.
TEST(DashMilestone, TheIdleScreensCancelReachesTheStateMachineWhichRaisesTheSettings) {
  ScannerTestSettings test;
  PanelProcess runner(test, {NVQ_DASH_RUNNER, "script", "--gui"});
  std::vector<std::string> lines;
  ASSERT_TRUE(runner.ReadUntil("ready", lines)) << runner.Err();
  auto raised = [&runner](const std::string& command) {
    std::vector<std::string> out;
    EXPECT_TRUE(runner.Write(command + "\nraised\n") && runner.ReadUntil("ok", out) && runner.ReadUntil("ok", out))
        << command;
    return out.empty() ? std::string() : out.back();
  };
  EXPECT_EQ(raised("pub 913"), "raised SorrelLowIdle");
  EXPECT_EQ(raised("button 6 1"), "raised SorrelLowSettings");
  EXPECT_EQ(raised("post 0x6014"), "raised SorrelLowIdle");
  ASSERT_TRUE(runner.Write("quit\n"));
  const std::string trace = runner.ReadAll();
  EXPECT_EQ(1U, CountOf(trace, "DASH: Enter Settings")) << trace;
  const int status = runner.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The keys end to end: the scripted key device read by the button monitor, the button
// actor's rules, the state machine and the screens. Cancel on the idle screen raises the
// settings; the power button held 2 s is the shutdown's dwell.
TEST(DashMilestone, KeysOfTheKeyDeviceReachTheScreensThroughTheButtonActors) {
  ScannerTestSettings test;
  PanelProcess runner(test, {NVQ_DASH_RUNNER, "script", "--gui"});
  std::vector<std::string> lines;
  ASSERT_TRUE(runner.ReadUntil("ready", lines)) << runner.Err();
  auto run = [&runner](const std::string& command) {
    std::vector<std::string> out;
    EXPECT_TRUE(runner.Write(command + "\n") && runner.ReadUntil("ok", out)) << command;
    std::vector<std::string> kept;
    for (const std::string& l : out) {
      if (l.rfind("raised ", 0) == 0 || l.rfind("ipc ", 0) == 0 || l.rfind("error", 0) == 0 ||
          l.rfind("label ", 0) == 0)
        kept.push_back(l);
    }
    return kept;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(run("pub 913"), (Lines{"ipc 313 0 0 0"}));
  EXPECT_EQ(run("raised"), (Lines{"raised SorrelLowIdle"}));
  EXPECT_EQ(run("key 1 1"), (Lines{"ipc 259 0 0 0"}));  // Cancel: the activity notice
  EXPECT_EQ(run("raised"), (Lines{"raised SorrelLowSettings"}));
  EXPECT_EQ(run("key 1 0"), Lines{});
  EXPECT_EQ(run("post 0x6014"), (Lines{"ipc 313 0 0 0"}));
  EXPECT_EQ(run("raised"), (Lines{"raised SorrelLowIdle"}));
  EXPECT_EQ(run("key 116 1"), (Lines{"ipc 259 0 0 0"}));
  EXPECT_EQ(run("tick 199"), Lines{});
  EXPECT_EQ(run("label lblState"), (Lines{"label lblState Ready"}));
  EXPECT_EQ(run("tick 1"), Lines{});  // the dwell: the state machine tells the GUI (934)
  EXPECT_EQ(run("label lblState"), (Lines{"label lblState Turning off, please wait\xE2\x80\xA6"}));
  EXPECT_EQ(run("key 116 0"), (Lines{"ipc 903 0 0 0"}));  // the release after the dwell
  ASSERT_TRUE(runner.Write("quit\n"));
  const std::string trace = runner.ReadAll();
  EXPECT_EQ(1U, CountOf(trace, "DASH: Enter Settings")) << trace;
  EXPECT_EQ(1U, CountOf(trace, "Button: BUTTON_NT_CAP_SENSE_INFO")) << trace;
  EXPECT_EQ(2U, CountOf(trace, "Button Cancel(From,To)")) << trace;  // press and release
  EXPECT_EQ(1U, CountOf(trace, "DASH: Button Dwell in Idle")) << trace;
  EXPECT_EQ(1U, CountOf(trace, "DASHGUI: Shutdown initiated")) << trace;
  const int status = runner.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::string::npos, runner.Err().find("Sanitizer")) << runner.Err();
}

// The runner with its GUI: each command's last answer line that begins with prefix.
class GuiRunner {
 public:
  explicit GuiRunner(const ScannerTestSettings& test) : m_process(test, {NVQ_DASH_RUNNER, "script", "--gui"}) {
    std::vector<std::string> lines;
    m_ready = m_process.ReadUntil("ready", lines);
  }
  bool Ready() const { return m_ready; }
  std::string Err() const { return m_process.Err(); }
  std::string Answer(const std::string& command, const std::string& prefix) {
    std::vector<std::string> out;
    if (!m_process.Write(command + "\n") || !m_process.ReadUntil("ok", out)) return "no answer to " + command;
    std::string answer;
    for (const std::string& line : out) {
      if (line.rfind(prefix, 0) == 0) answer = line;
    }
    return answer;
  }
  // Ends the runner; its trace log.
  std::string Quit() {
    if (!m_process.Write("quit\n")) return "";
    std::string const trace = m_process.ReadAll();
    int const status = m_process.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::string::npos, m_process.Err().find("Sanitizer")) << m_process.Err();
    return trace;
  }

 private:
  PanelProcess m_process;
  bool m_ready = false;
};

// The text of one panel text id in every language, from the translation table.
std::map<std::string, std::string> Translations(int id) {
  std::ifstream table(std::string(NVQ_SOURCE_DIR) + "/Dash/resources/strings/dash_strings.tsv");
  std::string line;
  std::vector<std::string> languages;
  std::map<std::string, std::string> texts;
  while (std::getline(table, line)) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    if (languages.empty()) {
      languages = fields;
    } else if (!fields.empty() && fields[0] == std::to_string(id)) {
      for (size_t i = 2; i < fields.size() && i < languages.size(); ++i) texts[languages[i]] = fields[i];
    }
  }
  return texts;
}

// A stored language that is no shipped language (or no number) gives US English on the
// idle screen, and the trace names what was stored.
TEST(DashMilestone, AStoredLanguageWithoutTranslationsShowsUsEnglishAndTheTraceNamesIt) {
  const struct {
    const char* stored;
    const char* record;
    unsigned long value;  // the record's number; for a text the record holds the text
  } cases[] = {{"-1", "Language not shipped, US English loaded (lang)", 0xFFFFFFFFUL},
               {"99", "Language not shipped, US English loaded (lang)", 99UL},
               {"abc", "DASH: Language not a number, 0 used (text)abc", 0UL},
               {"4", "Language not shipped, US English loaded (lang)", 4UL},
               {"13", "Language not shipped, US English loaded (lang)", 13UL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ScannerTestSettings test;
    std::ofstream(test.Settings().settingsFile) << "SCANNER_LANG=" << c.stored << "\n";
    GuiRunner runner(test);
    ASSERT_TRUE(runner.Ready()) << runner.Err();
    EXPECT_EQ(runner.Answer("pub 913", "raised"), "");
    EXPECT_EQ(runner.Answer("raised", "raised"), "raised SorrelLowIdle");
    EXPECT_EQ(runner.Answer("label lblState", "label"), "label lblState Ready");
    EXPECT_EQ(runner.Answer("screen idle_ready", "screen"), "screen idle_ready same");
    const std::string trace = runner.Quit();
    EXPECT_EQ(Values(trace, c.record), std::vector<unsigned long>{c.value}) << trace;
  }
}

// After a start without a language, a switch to each shipped language shows its text.
TEST(DashMilestone, EachShippedLanguageShowsItsTextOnTheIdleScreen) {
  const std::map<std::string, std::string> ready = Translations(233);
  ASSERT_EQ(ready.size(), 13U);
  ScannerTestSettings test;
  std::ofstream(test.Settings().settingsFile) << "SCANNER_LANG=-1\n";
  GuiRunner runner(test);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  (void)runner.Answer("pub 913", "");
  const std::pair<int, const char*> shipped[] = {
      {1, "fr_fr"},  {2, "de_de"},  {3, "it_it"},  {5, "pt_br"},  {6, "es_es"},  {7, "ja_ja"}, {8, "zh_cht"},
      {9, "zh_chs"}, {10, "ko_kr"}, {11, "ru_ru"}, {12, "tr_tr"}, {14, "ar_ar"}, {0, "en_us"}};
  for (const auto& language : shipped) {
    SCOPED_TRACE(language.second);
    (void)runner.Answer("pub 933 " + std::to_string(language.first), "");
    EXPECT_EQ(runner.Answer("label lblState", "label"), "label lblState " + ready.at(language.second));
  }
  EXPECT_EQ(runner.Answer("screen idle_ready", "screen"), "screen idle_ready same");
  (void)runner.Quit();
}

// After a download (progress up to 100 %, then the scanner initialised) the idle screen
// is the one in front, and a button is handled as the idle screen handles it: Cancel
// asks the state machine for the settings.
TEST(DashMilestone, AfterADownloadTheIdleScreenIsInFrontAndTakesTheButtons) {
  ScannerTestSettings test;
  GuiRunner runner(test);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  (void)runner.Answer("pub 913", "");
  EXPECT_EQ(runner.Answer("screen idle_ready", "screen"), "screen idle_ready same");
  (void)runner.Answer("pub 918", "");
  (void)runner.Answer("tick 100", "");
  (void)runner.Answer("pub 919 0 1", "");  // a target other than 0: the 100 % report only
  EXPECT_EQ(runner.Answer("raised", "raised"), "raised sorrellowdownloadprogress");
  EXPECT_NE(runner.Answer("screen idle_ready", "screen"), "screen idle_ready same");
  (void)runner.Answer("pub 913", "");
  EXPECT_EQ(runner.Answer("raised", "raised"), "raised SorrelLowIdle");
  EXPECT_EQ(runner.Answer("screen idle_ready", "screen"), "screen idle_ready same");
  (void)runner.Answer("button 6 1", "");
  EXPECT_EQ(runner.Answer("raised", "raised"), "raised SorrelLowSettings");
  const std::string trace = runner.Quit();
  EXPECT_EQ(1U, CountOf(trace, "DASH: Enter Settings")) << trace;
}

// The state screens and their menus end to end: the controller's event in Paused shows
// the close-cover text; Down, the moves to NORMAL and Scan reach the motion program as
// the handling value; in Scanning the Scan key's press and release suspend and restore
// multifeed detection at the motion program; a failed download shows its outcome.
TEST(DashMilestone, PausedScanningAndDownloadScreensFollowTheScannerAndTheKeys) {
  ScannerTestSettings test;
  GuiRunner runner(test);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  constexpr char kUp[] = "103", kScan[] = "28", kDown[] = "108";
  auto key = [&runner](const char* code, int value) {
    return runner.Answer(std::string("key ") + code + " " + std::to_string(value), "mov");
  };
  (void)runner.Answer("pub 913", "");
  (void)runner.Answer("param ADF_HANDLING 2", "");
  (void)runner.Answer("pub 915", "");
  EXPECT_EQ(runner.Answer("raised", "raised"), "raised SorrelLowPaused");
  (void)runner.Answer("event 1083 4", "");
  const std::string closeCover = Translations(118).at("en_us");
  EXPECT_EQ(runner.Answer("label lblState", "label"), "label lblState " + closeCover);
  EXPECT_EQ(key(kDown, 1), "");  // the document-handling menu, on BEST
  (void)key(kDown, 0);
  EXPECT_EQ(key(kDown, 1), "");  // wraps to NORMAL
  (void)key(kDown, 0);
  EXPECT_EQ(key(kScan, 1), "mov 780 0 0 0");
  (void)key(kScan, 0);
  EXPECT_EQ(runner.Answer("param ADF_HANDLING", "param"), "param ADF_HANDLING 0");
  EXPECT_EQ(runner.Answer("raised", "raised"), "raised SorrelLowPaused");
  (void)key(kUp, 1);  // the paused screen has the keys again: Up does nothing there
  (void)key(kUp, 0);

  (void)runner.Answer("param MULTIFEED_UDDS_SENSITIVITY 1", "");
  (void)runner.Answer("pub 917 0", "");  // scanning from the feeder
  EXPECT_EQ(runner.Answer("raised", "raised"), "raised SorrelLowScanning");
  EXPECT_EQ(key(kScan, 1), "mov 618 1 0 0");
  EXPECT_EQ(key(kScan, 0), "mov 618 0 0 0");

  (void)runner.Answer("pub 918", "");
  EXPECT_EQ(runner.Answer("raised", "raised"), "raised sorrellowdownloadprogress");
  EXPECT_EQ(runner.Answer("label lblText", "label"), "label lblText " + Translations(283).at("en_us"));
  (void)runner.Answer("tick 100", "");
  (void)runner.Answer("pub 919 1 0", "");  // failed, target 0: the outcome follows the 100 % report
  EXPECT_EQ(runner.Answer("label lblText", "label"), "label lblText " + Translations(154).at("en_us"));
  const std::string trace = runner.Quit();
  EXPECT_EQ(1U, CountOf(trace, "DASH: Enter DocumentHandling")) << trace;
  EXPECT_EQ(2U, CountOf(trace, "DASH: Button Event in Scanning")) << trace;
}

}  // namespace
