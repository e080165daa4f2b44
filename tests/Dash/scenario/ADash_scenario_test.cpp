// The panel state machine in the scenario runner with the hand-driven clock: events in,
// display requests, button configuration, link messages and light writes out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// Drives the panel state machine in a separate runner process by lines of text and compares what
// comes back with what each command should cause. Runner waits for "ready", Do sends one command
// and collects lines up to "ok", and Quit ends the process and hands over the rest of its output,
// which holds the trace. Lines with one of the prefixes below count as results; others, such as
// "sent", reach a test only through the second argument of Do. Ready must be checked before the
// first command, and Quit comes last. Time passes by "tick" commands, so limits can be met
// exactly.
bool IsOutput(const std::string& line) {
  for (const char* prefix :
       {"gui ", "button ", "ipc ", "mov ", "rx ", "light ", "param ", "clock ", "error", "Assertion"}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The runner in script mode with the test's folders and a backlight entry to write.
class Runner {
 public:
  // Returns only after "ready" was seen or the read gave up. The lines before it are kept, because
  // the panel already posts its language during the start.
  explicit Runner(const ScannerTestSettings& test, bool gui = false)
      : m_process(test, gui ? std::vector<std::string>{NVQ_DASH_RUNNER, "script", "--gui"}
                            : std::vector<std::string>{NVQ_DASH_RUNNER, "script"}) {
    m_ready = m_process.ReadUntil("ready", m_startLines);
  }
  bool Ready() const { return m_ready; }
  const std::vector<std::string>& StartLines() const { return m_startLines; }
  std::string Err() const { return m_process.Err(); }
  // The output lines of one command (what came out, and answers).
  std::vector<std::string> Do(const std::string& command, std::vector<std::string>* all = nullptr) {
    std::vector<std::string> lines;
    // A command without an answer becomes one "error" line that carries the runner's error text,
    // so the comparison in the test fails and shows the cause. The list behind all is then left as
    // it was.
    if (!m_process.Write(command + "\n") || !m_process.ReadUntil("ok", lines)) {
      return {"error no answer to " + command + ": " + m_process.Err()};
    }
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (IsOutput(line)) out.push_back(line);
    }
    // Replaces the caller's list rather than adding to it, so one vector can serve several
    // commands.
    if (all != nullptr) *all = lines;
    return out;
  }
  // Ends the runner; its trace log.
  std::string Quit() {
    // An empty text on failure makes the caller's searches for trace texts fail as well.
    if (!m_process.Write("quit\n")) return "";
    // The output is read to its end before Wait, so the test is not waiting for the exit of a
    // process that still has text to hand over.
    std::string text = m_process.ReadAll();
    const int status = m_process.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string err = m_process.Err();
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
    return text;
  }

 private:
  PanelProcess m_process;
  std::vector<std::string> m_startLines;
  bool m_ready = false;
};

// Creates the bl_power entry under the test's own system folder, and callers do this before the
// runner starts. It returns void because a gtest ASSERT leaves its function with a plain return;
// the caller goes on after such a failure.
void MakeBacklight(const ScannerTestSettings& test) {
  const std::string folder = test.Settings().sysDir + "/class/backlight/panel";
  ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
  std::ofstream(folder + "/bl_power") << "0";
}

// The steps run in order against one runner. The traced texts are looked up after the end, each by
// itself, so their order in the log is not checked.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> traced;  // texts of the trace log
};

// Serves as first step and as expectation: 913 must give the same two lines from the start, after
// low power and after a finished download.
const Step kToIdle = {"pub 913", {"gui 0x6101 2 0 0", "ipc 313 0 0 0"}};
const Step kToPaused = {"pub 915", {"gui 922 0 0 0", "gui 0x6101 4 0 0", "light trigger default-on"}};

// Both ends are included, so 1 to 99 gives 99 lines, and from above to gives none.
std::vector<std::string> ProgressSteps(unsigned from, unsigned to) {
  std::vector<std::string> lines;
  for (unsigned i = from; i <= to; ++i) lines.push_back("gui 0x6103 " + std::to_string(i) + " 0 0");
  return lines;
}

TEST(ADashScenario, StatesAnswerEventsWithDisplayRequestsAndLinkMessages) {
  const Case cases[] = {
      {"913 from Initializing enters Idle", {kToIdle, {"pub 914", {}}}, {"DASH: Enter Idle"}},
      {"917 scans, 915 pauses, the Scan button is configured and back",
       {kToIdle,
        {"pub 917 3",
         {"gui 922 0 0 0", "gui 922 0 0 0", "gui 0x6101 6 0 0", "button 0x6205 1 3 0", "light trigger default-on"}},
        {"param SCAN_SOURCE", {"param SCAN_SOURCE 3"}},
        {"pub 915", {"gui 0x6101 4 0 0", "button 0x6205 1 1 0"}}},
       {"DASH: Enter Scanning", "DASH: Enter Paused"}},
      {"Paused buttons",
       {kToIdle,
        kToPaused,
        {"button 1 1", {"ipc 899 0 0 0"}},
        {"button 5 0", {"ipc 899 0 0 0"}},
        {"button 6 1", {"ipc 902 0 0 0"}},
        {"button 4 1", {"gui 0x6104 4 1 0", "ipc 903 0 0 0"}},
        {"button 4 0", {"gui 0x6104 4 0 0", "ipc 903 0 0 0"}},
        {"button 7 1", {}},
        {"button 8 1", {}},
        {"button 3 2", {"gui 0x6104 3 2 0"}}},
       {"DASH: Button Press in Paused"}},
      {"Lock notices: granted then released within a second shows nothing, granted alone after 100 ticks",
       {{"lock 0 0", {}},
        {"tick 50", {}},
        {"lock 1 0", {}},
        {"tick 150", {}},
        {"lock 0 1", {}},
        {"tick 99", {}},
        {"tick 1", {"gui 0x6108 0 0 0"}},
        {"tick 300", {}}},
       {"Dash Lock Request(Acq,Rel, USB,Net)"}},
      {"A power dwell in Idle shows the shutdown and blanks the backlight 200 ticks later; its release sends 903",
       {kToIdle,
        {"button 4 1", {}},
        {"button 4 2", {"gui 934 4 0 0"}},
        {"tick 199", {}},
        {"tick 1", {"light bl_power 1"}},
        {"button 4 0", {"ipc 903 0 0 0"}}},
       {"DASH: Button Dwell in Idle", "DASH: Button Release in Idle"}},
      {"Idle forwards other buttons, the flatbed button as a Scan press, the language and the sequence count",
       {kToIdle,
        {"button 3 2", {"gui 0x6104 3 2 0"}},
        {"pub 940 9", {"gui 0x6104 1 1 0"}},
        {"pub 933 7", {"gui 0x6105 7 0 0"}},
        {"param LANGUAGE", {"param LANGUAGE 7"}},
        {"pub 920 12 1 1", {"gui 0x6102 12 0 0"}}},
       {"DASH: Flatbed Button Press in Idle", "DASH: Sequence count with Multifeed and Jam Received"}},
      {"Download progress wraps at 100 and a complete notice with a target reports 100 % once",
       {{"pub 918", {"gui 0x6103 0 0 0", "light trigger timer", "light delay_on 500", "light delay_off 500"}},
        {"tick 99", {}},
        {"tick 9801", ProgressSteps(1U, 99U)},
        {"tick 100", {"gui 0x6103 0 0 0"}},
        {"tick 100", {"gui 0x6103 1 0 0"}},
        {"pub 919 7 1", {"gui 0x6103 100 0 0"}},
        {"tick 300", {}},
        {"pub 918", {"gui 0x6103 0 0 0", "light trigger timer", "light delay_on 500", "light delay_off 500"}}},
       {"DASH: Download begin", "DASH: Download complete (Status, Target)"}},
      {"Entering Idle with MISFEED_DETECTION_DISABLED 1 sends 618 once and resets it",
       {{"param MISFEED_DETECTION_DISABLED 1", {"param MISFEED_DETECTION_DISABLED 1"}},
        {"pub 913", {"gui 0x6101 2 0 0", "ipc 313 0 0 0", "mov 618 0 0 0"}},
        {"param MISFEED_DETECTION_DISABLED", {"param MISFEED_DETECTION_DISABLED 0"}},
        {"post 0x6013", {"gui 0x6101 9 0 0"}},
        {"post 0x6014", {"gui 0x6101 2 0 0", "ipc 313 0 0 0"}}},
       {"DASH: Reset Omit page error", "DASH: Enter Settings"}},
      {"Leaving DocumentHandling shows the paused screen without entering Paused again",
       {kToIdle,
        kToPaused,
        {"post 0x6017", {"gui 0x6101 12 0 0"}},
        {"button 7 1", {}},
        {"button 1 1", {"gui 0x6104 1 1 0"}},
        {"post 0x6018", {"gui 0x6101 4 0 0"}},
        {"button 1 1", {"ipc 899 0 0 0"}}},
       {"DASH: Enter DocumentHandling", "DASH: Button Press in Document Handling"}},
      {"Settings and Diagnostics",
       {kToIdle,
        {"post 0x6013", {"gui 0x6101 9 0 0"}},
        {"button 3 1", {"gui 0x6104 3 1 0"}},
        {"button 4 2", {"gui 934 4 0 0"}},
        {"post 0x6015", {}},
        {"post 0x6016", {}},
        {"post 0x6014", {"gui 0x6101 2 0 0", "ipc 313 0 0 0"}}},
       {"DASH: Enter Diagnostics", "DASH: Exit Diagnostics"}},
      {"Interactive multifeed",
       {kToIdle,
        {"pub 916", {"gui 0x6101 5 0 0"}},
        {"button 2 1", {"ipc 267 2 0 0"}},
        {"button 6 0", {"ipc 267 2 0 0"}},
        {"button 4 1", {"ipc 903 0 0 0"}},
        {"button 8 1", {}},
        {"button 3 1", {"gui 0x6104 3 1 0"}},
        {"pub 915", {"gui 0x6101 4 0 0"}}},
       {"DASH: Paused state notification in Interactive MF"}},
      {"Low power is left only by 913",
       {kToIdle,
        {"pub 938",
         {"gui 922 0 0 0", "gui 0x6101 0 0 0", "light bl_power 1", "light trigger timer", "light delay_on 500",
          "light delay_off 2000"}},
        {"pub 939", {"light bl_power 0"}},
        {"pub 914", {}},
        {"pub 917", {}},
        kToIdle},
       {"DASH: Enter Low Power", "DASH: Exiting Low Power Notification"}},
      {"A set-up request stores all nine values and 281 follows",
       {kToIdle,
        {"setup 1 2 3 0xFFFFFFFF 5 6 7 8 99", {"ipc 281 0 0 0"}},
        {"param ADF_AUTO_START", {"param ADF_AUTO_START 1"}},
        {"param ADF_HANDLING", {"param ADF_HANDLING 2"}},
        {"param ADF_TIMEOUT_RESPONSE", {"param ADF_TIMEOUT_RESPONSE 3"}},
        {"param CAL_TYPE", {"param CAL_TYPE -1"}},
        {"param INTELLIGENT_DOCUMENT_PROTECTION", {"param INTELLIGENT_DOCUMENT_PROTECTION 5"}},
        {"param MULTIFEED_LENGTH_ENABLED", {"param MULTIFEED_LENGTH_ENABLED 6"}},
        {"param MULTIFEED_RESPONSE", {"param MULTIFEED_RESPONSE 7"}},
        {"param MULTIFEED_UDDS_SENSITIVITY", {"param MULTIFEED_UDDS_SENSITIVITY 8"}},
        {"param PAPER_SOURCE", {"param PAPER_SOURCE 99"}}},
       {"DASH: Setup Request", "PAPER_SOURCE"}},
      {"Events shorter than their layout are dropped; the set-up request is still answered",
       {kToIdle,
        {"short 921", {}},
        {"short 935", {}},
        {"short 945", {}},
        {"short 941", {"ipc 281 0 0 0"}},
        {"param CAL_TYPE", {"param CAL_TYPE 255"}}},
       {"DASH: Short event dropped"}},
      {"Power-off request, legacy and unnamed signals",
       {{"pub 930", {"ipc 295 2 0 0"}}, {"pub 924", {}}, {"pub 925", {}}, {"pub 922 5", {}}},
       {"Ignoring unsupported legacy SetDashButton/DI_POPULATE message", "DASH: Unhandled message",
        "DASH: Clear Event"}},
  };
  // Folders, backlight entry and runner are new for each case, so parameters and states set by one
  // case cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerTestSettings test;
    MakeBacklight(test);
    Runner runner(test);
    ASSERT_TRUE(runner.Ready()) << runner.Err();
    for (const Step& step : c.steps) {
      // The whole list is compared, so a missing, extra or reordered line fails. An empty
      // expectation means that the command must cause no output, not that its output is ignored.
      EXPECT_EQ(runner.Do(step.command), step.out) << step.command;
    }
    // The trace arrives with the end of the runner, so it can be checked only after the last step.
    const std::string trace = runner.Quit();
    for (const std::string& text : c.traced) EXPECT_NE(std::string::npos, trace.find(text)) << text << "\n" << trace;
    EXPECT_EQ(std::string::npos, trace.find("Assertion failed")) << trace;
  }
}

// Initializing reads the language from the settings store: a decimal number, else 0.
TEST(ADashScenario, InitializingPostsTheStoredLanguage) {
  // The value must be a number to its end: "7x" gives 0 and not 7. An empty value, a missing key
  // and a missing file give 0 too, and the key need not stand on the first line.
  const struct {
    const char* file;  // null: no settings file
    const char* posted;
  } cases[] = {{"SCANNER_LANG=7\n", "gui 0x6105 7 0 0"},  {"OTHER=1\nSCANNER_LANG=12\n", "gui 0x6105 12 0 0"},
               {"SCANNER_LANG=7x\n", "gui 0x6105 0 0 0"}, {"SCANNER_LANG=\n", "gui 0x6105 0 0 0"},
               {"OTHER=3\n", "gui 0x6105 0 0 0"},         {nullptr, "gui 0x6105 0 0 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "no file");
    ScannerTestSettings test;
    // Written before the runner exists, because the language is read while it starts.
    if (c.file != nullptr) std::ofstream(test.Settings().settingsFile) << c.file;
    Runner runner(test);
    ASSERT_TRUE(runner.Ready()) << runner.Err();
    std::vector<std::string> posted;
    for (const std::string& line : runner.StartLines()) {
      if (IsOutput(line)) posted.push_back(line);
    }
    // Exactly one result line may come out during the start, so a second post would fail here as
    // well.
    EXPECT_EQ(posted, (std::vector<std::string>{c.posted}));
    // Cuts the language out of the expected line. "gui 0x6105 " is 11 characters long, so the
    // number begins at index 11; in "gui 0x6105 12 0 0" the next space is at 13, and 13 - 11 = 2
    // characters give "12".
    const std::string language = std::string(c.posted).substr(11, std::string(c.posted).find(' ', 11) - 11);
    // The stored parameter must agree with the number that was posted.
    EXPECT_EQ(runner.Do("param LANGUAGE"), (std::vector<std::string>{"param LANGUAGE " + language}));
    (void)runner.Quit();
  }
}

TEST(ADashScenario, DocumentHandlingLeavesWithoutThePausedEntryTrace) {
  ScannerTestSettings test;
  MakeBacklight(test);
  Runner runner(test);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  for (const Step& step : {kToIdle, kToPaused}) EXPECT_EQ(runner.Do(step.command), step.out);
  EXPECT_EQ(runner.Do("post 0x6017"), (std::vector<std::string>{"gui 0x6101 12 0 0"}));
  EXPECT_EQ(runner.Do("post 0x6018"), (std::vector<std::string>{"gui 0x6101 4 0 0"}));
  const std::string trace = runner.Quit();
  // The single entry comes from kToPaused. The return by 0x6018 shows screen 4 again, and a second
  // trace would mean that Paused had been entered anew.
  EXPECT_EQ(1U, CountOf(trace, "DASH: Enter Paused")) << trace;
}

TEST(ADashScenario, ACompleteNoticeWithTargetZeroGivesTwoReportsTwoAndAHalfSecondsApart) {
  ScannerTestSettings test;
  MakeBacklight(test);
  Runner runner(test);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  EXPECT_EQ(runner.Do("pub 918").front(), "gui 0x6103 0 0 0");
  // One notice gives both reports in the same answer. The second carries 1 and the 9 that was sent
  // as the first value; with a target of 1 only the first report comes.
  EXPECT_EQ(runner.Do("pub 919 9 0"), (std::vector<std::string>{"gui 0x6103 100 0 0", "gui 0x6103 100 1 9"}));
  std::vector<std::string> all;
  (void)runner.Do("gap", &all);
  ASSERT_FALSE(all.empty());
  // The number follows "gap ", which is 4 characters long. Text that is no number becomes 0 and
  // fails the lower limit.
  const long gap = std::atol(all.back().substr(4).c_str());
  // Measured where the recorder takes the reports: its thread may take the first later.
  EXPECT_GE(gap, 2400) << all.back();
  // The upper limit is wide, so a slow machine does not fail the test, while a second report that
  // hangs still does.
  EXPECT_LT(gap, 10000) << all.back();
  EXPECT_EQ(runner.Do("pub 913"), kToIdle.out);
  (void)runner.Quit();
}

TEST(ADashScenario, AnEventDuringADownloadIsDroppedAndAfterItForwardedByteForByte) {
  ScannerTestSettings test;
  MakeBacklight(test);
  Runner runner(test);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  EXPECT_EQ(runner.Do("pub 918").front(), "gui 0x6103 0 0 0");
  std::vector<std::string> all;
  // The download is still running, so the event must vanish without a result line.
  EXPECT_TRUE(runner.Do("event 1234 3", &all).empty());
  EXPECT_EQ(runner.Do("pub 919 0 1"), (std::vector<std::string>{"gui 0x6103 100 0 0"}));
  // Ends the download state first; the same event is then sent again and has to come through.
  EXPECT_EQ(runner.Do("pub 913"), kToIdle.out);
  const std::vector<std::string> out = runner.Do("event 1234 3", &all);
  std::string sent;
  for (const std::string& line : all) {
    // The runner tells what it sent in a line of its own, and "sent " is 5 characters long. The
    // expected output is built from that text instead of a fixed copy.
    if (line.rfind("sent ", 0) == 0) sent = line.substr(5);
  }
  // Checked before the comparison, so a missing or shortened "sent" line stops the test here.
  ASSERT_EQ(sent.size(), 528U);
  EXPECT_EQ(out, (std::vector<std::string>{"gui 0x6106 " + sent}));
  const std::string trace = runner.Quit();
  // Two events were sent but only the forwarded one may leave a trace.
  EXPECT_EQ(1U, CountOf(trace, "DASH: Event Notification")) << trace;
}

TEST(ADashScenario, DateAndTimeSetThePanelsClockNotTheSystemClock) {
  ScannerTestSettings test;
  Runner runner(test);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  EXPECT_TRUE(runner.Do("datetime 13 47 6 15 2031").empty());
  std::vector<std::string> all;
  EXPECT_EQ(runner.Do("clock", &all), (std::vector<std::string>{"clock 13 47 6 15 2031"}));
  // These lines have no result prefix, so they are found in all and not in the returned list. One
  // line with 0, 1 or -1 is enough; without such a line the test fails.
  bool systemSame = false;
  for (const std::string& line : all) {
    if (line == "system 0" || line == "system 1" || line == "system -1") systemSame = true;
  }
  EXPECT_TRUE(systemSame);
  (void)runner.Quit();
}

// The start order with a start that never replies: the next actor starts 3,500 ticks
// after the application start, and the rest follow at once.
TEST(ADashScenario, AStartThatNeverRepliesIsSkippedAfterTheTimeOut) {
  ScannerTestSettings test;
  // Uses PanelProcess directly, since this mode takes no commands and runs to its end by itself.
  PanelProcess runner(test, {NVQ_DASH_RUNNER, "silent", "4"});
  const std::string out = runner.ReadAll(120000);
  const int status = runner.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << runner.Err();
  // Reads the number behind "<what> tick ", or gives -1 when the text is absent. The return type
  // is written out because -1 is an int and atol gives a long, which cannot be deduced together.
  auto tickOf = [&out](const std::string& what) -> long {
    const size_t at = out.find(what + " tick ");
    if (at == std::string::npos) return -1;
    // The 6 is the length of " tick ", so atol begins at the first digit and stops at the first
    // character that is none.
    return std::atol(out.c_str() + at + what.size() + 6U);
  };
  const long application = tickOf("application");
  // Without this stop, a missing application line and missing start lines would all be -1 and
  // compare as equal.
  ASSERT_GE(application, 0) << out;
  // The fourth actor is itself started on time; it is its reply that never comes, so the delay
  // shows only from the fifth on.
  for (int order = 1; order <= 4; ++order) EXPECT_EQ(tickOf("start " + std::to_string(order)), application) << out;
  for (int order = 5; order <= 7; ++order) {
    // All three share one tick, so the time-out is spent once and not again for each later actor.
    EXPECT_EQ(tickOf("start " + std::to_string(order)), application + 3500) << order << "\n" << out;
  }
  EXPECT_EQ(tickOf("ready"), application + 3500) << out;
  // The skipped start is reported a single time.
  EXPECT_EQ(1U, CountOf(out, "Problem with thread(s)")) << out;
}

}  // namespace
