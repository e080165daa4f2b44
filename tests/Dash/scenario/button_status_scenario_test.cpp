// The button actors and the system status monitor in the scenario runner with its
// hand-driven clock, on the scripted key device and a scripted status service: key
// events and ticks in; reports to a recording state machine or button actor, link
// messages and GUI reports out. Each row of a table runs in a runner of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

using Lines = std::vector<std::string>;

// Chooses the lines the tests compare. Other printed text, such as the "Button Dropped Message"
// lines, is left out, so an expected list need not name it. A line that begins with none of these
// words can never appear in a result of Do, and a test that wants it must ask for all lines.
bool IsStatusOutput(const std::string& line) {
  // Most words end in a blank so that only the whole word matches. "error" and "Assertion" are
  // here so that a failure turns up as an extra line in the compared output instead of being
  // filtered away; the error line made by Do uses the same word.
  for (const char* prefix :
       {"gui ", "button ", "dash ", "status ", "ipc ", "mov ", "rx ", "opens ", "error", "Assertion"}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The runner in script mode with the given options and the test's folders.
class StatusRunner {
 public:
  // Waits for "ready" before any command can be sent, and keeps what was reported until then for
  // StartOut. A failed start only leaves Ready() false, so each test must assert it first.
  StatusRunner(const ScannerTestSettings& test, const Lines& options) : m_process(test, Arguments(options)) {
    Lines lines;
    m_ready = m_process.ReadUntil("ready", lines);
    for (const std::string& line : lines) {
      if (IsStatusOutput(line)) m_startOut.push_back(line);
    }
  }
  bool Ready() const { return m_ready; }
  std::string Err() const { return m_process.Err(); }
  // What came out before the runner was ready.
  const Lines& StartOut() const { return m_startOut; }
  // What came out of one command; all its lines (printed texts too) into *all.
  Lines Do(const std::string& command, Lines* all = nullptr) {
    Lines lines;
    // One command is one line, and its answer runs up to "ok". Everything the actors report before
    // that belongs to this command, which is what lets a step name its exact output.
    if (!m_process.Write(command + "\n") || !m_process.ReadUntil("ok", lines)) {
      // The failure comes back as an ordinary line, so the caller's comparison fails and shows the
      // reason and the runner's error output. *all is left untouched on this path.
      return {"error no answer to " + command + ": " + m_process.Err()};
    }
    Lines out;
    for (const std::string& line : lines) {
      if (IsStatusOutput(line)) out.push_back(line);
    }
    if (all != nullptr) *all = lines;
    return out;
  }
  // Ends the runner; its trace log.
  std::string Quit() {
    if (!m_process.Write("quit\n")) return "";
    // The output is read to its end before the wait, because the trace is wanted whole and the
    // runner may still be writing it while it shuts down.
    const std::string trace = m_process.ReadAll();
    const int status = m_process.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string err = m_process.Err();
    // The exit status alone is not enough: the undefined behaviour sanitizer by default prints
    // "runtime error" and lets the program go on, which can then still end with status 0.
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
    EXPECT_EQ(std::string::npos, trace.find("Assertion failed")) << trace;
    return trace;
  }

 private:
  // Static because it runs in the constructor's initializer list, where no member exists yet. The
  // mode word must stay ahead of the options.
  static Lines Arguments(const Lines& options) {
    Lines argv = {NVQ_DASH_RUNNER, "script"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  PanelProcess m_process;
  Lines m_startOut;
  bool m_ready = false;
};

// One scenario as data. The steps share one runner, so the state left by a step carries over to
// the next; nothing carries over to another row.
struct Row {
  const char* name;
  // Each step is a command and its complete filtered output in order. An empty list is a check
  // too: it demands that the command caused no report.
  std::vector<Step> steps;
  // Looked up only after the runner has quit, over the whole trace, so the number is the total for
  // all steps of the row and not for one of them.
  std::vector<std::pair<std::string, size_t>> traced;  // a trace text and how often
};

// Runs each row in a fresh runner with options.
void RunRows(const std::vector<Row>& rows, const Lines& options) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScannerTestSettings test;
    StatusRunner runner(test, options);
    // A failed assertion leaves RunRows at once, so the rows after it are not run. The step checks
    // below use EXPECT and go on, which means one wrong step can also upset the later steps of its
    // row.
    ASSERT_TRUE(runner.Ready()) << runner.Err();
    for (const Step& step : row.steps) EXPECT_EQ(runner.Do(step.command), step.out) << step.command;
    const std::string trace = runner.Quit();
    for (const auto& text : row.traced)
      EXPECT_EQ(CountOf(trace, text.first), text.second) << text.first << "\n" << trace;
  }
}

const Lines kActors = {"--actors"};
// Expected once for each press that the button actor handles, whether or not the press itself is
// reported, and never for a release. Where there is a report, it comes before this line.
const std::string kActivity = "ipc 259 0 0 0";
// The kind is 0 for a release, 1 for a press and 2 for a reached dwell time. Report(4, 2) gives
// "dash 0x6012 4 2 0": the power button was held long enough.
std::string Report(unsigned button, unsigned kind) {
  return "dash 0x6012 " + std::to_string(button) + " " + std::to_string(kind) + " 0";
}

// Key codes of the panel's buttons.
constexpr unsigned kUpKey = 103U, kScanKey = 28U, kDownKey = 108U, kPowerKey = 116U, kCancelKey = 1U;

// The value is that of a Linux key event: 1 pressed, 0 released, 2 auto-repeat. Key(28, 1) gives
// "key 28 1".
std::string Key(unsigned code, unsigned value) { return "key " + std::to_string(code) + " " + std::to_string(value); }

// "config" takes button, mask and dwell ticks. The rows show the mask bits: 1 reports the press, 2
// the release, 4 the dwell. With mask 7 and dwell 10, ticks 9 and 1 bring the dwell report, and
// the later release is then silent. The dwell is kept within 1 to 3100, so 0 fires on the first
// tick and 5000 after 3099 + 1. Power follows its own rule: no press report, a dwell at 200 ticks,
// and a release report only after that dwell.
TEST(ButtonActorsScenario, ReportsFollowEachButtonsMaskTheDwellAndTheEnableSwitch) {
  const std::vector<Row> rows = {
      {"power held 100 ticks and released: only the activity notice",
       {{Key(kPowerKey, 1), {kActivity}}, {"tick 100", {}}, {Key(kPowerKey, 0), {}}},
       {{"Buttons dwell happened first", 1U}}},
      {"power held 300 ticks: the dwell at tick 200, the release on release",
       {{Key(kPowerKey, 1), {kActivity}},
        {"tick 199", {}},
        {"tick 1", {Report(4, 2)}},
        {"tick 100", {}},
        {Key(kPowerKey, 0), {Report(4, 0)}}},
       {{"Dwell Timeout Reached (Button, DwellTime) ", 1U}, {"Starting dwell timer", 1U}}},
      {"Scan with mask 3: press and release",
       {{"config 1 3 1", {}},
        {Key(kScanKey, 1), {Report(1, 1), kActivity}},
        {"tick 5", {}},
        {Key(kScanKey, 0), {Report(1, 0)}}},
       {{"PRESS (Dwell,Mask) ", 1U}, {"RELEASE (Dwell,Mask) ", 1U}}},
      {"Up with the default mask: the press only",
       {{Key(kUpKey, 1), {Report(0, 1), kActivity}}, {"tick 5", {}}, {Key(kUpKey, 0), {}}},
       {}},
      {"Down with mask 7: press, then the dwell comes first and the release says nothing",
       {{"config 3 7 10", {}},
        {Key(kDownKey, 1), {Report(3, 1), kActivity}},
        {"tick 9", {}},
        {"tick 1", {Report(3, 2)}},
        {"tick 10", {}},
        {Key(kDownKey, 0), {}}},
       {{"Buttons dwell happened first", 1U}}},
      {"disabled: a press still sends 259 and sets the pressed flag, no report; power still reported",
       {{"pub 961 0", {}},
        {"config 1 3 1", {}},
        {Key(kScanKey, 1), {kActivity}},
        {"pub 962", {"ipc 285 0 0 0 0 1 0 0 0"}},  // byte 8: button 1
        {Key(kScanKey, 0), {}},
        {Key(kPowerKey, 1), {kActivity}},
        {"tick 200", {Report(4, 2)}},
        {Key(kPowerKey, 0), {Report(4, 0)}}},
       {{"Buttons are disabled ", 2U}, {"Button events disabled ", 1U}}},
      {"enabled again",
       {{"pub 961 0", {}}, {"pub 961 1", {}}, {Key(kCancelKey, 1), {Report(6, 1), kActivity}}},
       {{"Button events enabled ", 1U}}},
      {"dwell 0 is stored as 1",
       {{"config 3 4 0", {}}, {Key(kDownKey, 1), {kActivity}}, {"tick 1", {Report(3, 2)}}},
       {}},
      {"dwell 5000 (the shared request) is stored as 3100",
       {{"config963 3 4 5000", {}}, {Key(kDownKey, 1), {kActivity}}, {"tick 3099", {}}, {"tick 1", {Report(3, 2)}}},
       {}},
      {"button byte 9: the error trace and no change",
       {{"config 9 7 50", {}},
        {"config963 9 7 50", {}},
        {Key(kUpKey, 1), {Report(0, 1), kActivity}},
        {Key(kUpKey, 0), {}},
        {Key(kPowerKey, 1), {kActivity}},
        {"tick 199", {}},
        {"tick 1", {Report(4, 2)}}},
       {{"ERROR - Button Config Requested with bad button ID ", 2U}}},
      {"button events from the back shell: a code above 8 is ignored",
       {{"bpost 0x6203 9 1", {}}, {"bpost 0x6203 1 1", {Report(1, 1), kActivity}}, {"bpost 0x6203 1 0", {}}},
       {}},
  };
  RunRows(rows, kActors);
}

// Starts with no key device, so the button actor is still waiting for one. Requests sent in that
// state must be dropped with a printed notice, not kept and applied once the device turns up.
TEST(ButtonActorsScenario, BeforeTheDeviceIsFoundConfigurationsAndKeysAreDropped) {
  ScannerTestSettings test;
  StatusRunner runner(test, {"--actors", "--no-key-device"});
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  // The notice shows the event's number in hexadecimal: 0x3c3 is 963, the shared configuration
  // request, while plain "config" arrives as 0x6205.
  const struct {
    const char* command;
    const char* printed;
  } dropped[] = {{"config 1 3 50", "Button Dropped Message (0x6205)"},
                 {"config963 1 3 50", "Button Dropped Message (0x3c3)"},
                 {"bpost 0x6203 1 1", "Button Dropped Message (0x6203)"}};
  for (const auto& row : dropped) {
    Lines all;
    // The notice is plain printed text that IsStatusOutput leaves out, so the filtered result must
    // be empty and the notice is searched in the full list instead.
    EXPECT_EQ(runner.Do(row.command, &all), Lines{}) << row.command;
    bool printed = false;
    for (const std::string& line : all) printed = printed || line.find(row.printed) != std::string::npos;
    EXPECT_TRUE(printed) << row.printed;
  }
  // The diagnostic request is answered even before a device is found, unlike the three requests
  // above.
  EXPECT_EQ(runner.Do("pub 962"), (Lines{"ipc 285 0 0 0 0 0 0 0 0"}));  // nothing was pressed
  // Found later: the dropped configuration left Scan at its default (press only).
  EXPECT_EQ(runner.Do("found"), Lines{});
  EXPECT_EQ(runner.Do("bpost 0x6203 1 1"), (Lines{Report(1, 1), kActivity}));
  // This silent release is the proof that the configuration was dropped: with the mask 3 sent
  // earlier, the release would have given Report(1, 0).
  EXPECT_EQ(runner.Do("bpost 0x6203 1 0"), Lines{});
  const std::string trace = runner.Quit();
  EXPECT_EQ(CountOf(trace, "Unable to find capsense button device, retrying..."), 1U) << trace;
  // The shorter text is also part of the retry line, so the one retry counts here as well: 1 retry
  // and 1 final failure make 2.
  EXPECT_EQ(CountOf(trace, "Unable to find capsense button device"), 2U) << trace;
  EXPECT_EQ(CountOf(trace, "Button: BUTTON_NT_CAP_SENSE_INFO"), 1U) << trace;
}

// Reads the pressed flags back through "pub 962" while keys are held. The order of the bytes is
// not the order of the button numbers, so each button is checked against its own position.
TEST(ButtonActorsScenario, DiagnosticReplyCarriesThePressedFlagsInItsByteOrder) {
  ScannerTestSettings test;
  StatusRunner runner(test, kActors);
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  // Up (0) and Home (8) held: bytes 4 and 10.
  EXPECT_EQ(runner.Do(Key(kUpKey, 1)), (Lines{Report(0, 1), kActivity}));
  // Both keys are held at once to show that the flags are independent. In the reply below the
  // first value is byte 4 and the seventh is byte 10.
  EXPECT_EQ(runner.Do(Key(35U, 1)), (Lines{Report(8, 1), kActivity}));
  EXPECT_EQ(runner.Do("pub 962"), (Lines{"ipc 285 1 0 0 0 0 0 1 0"}));
  EXPECT_EQ(runner.Do(Key(kUpKey, 0)), Lines{});
  EXPECT_EQ(runner.Do(Key(35U, 0)), Lines{});
  // Each mapped button in its own byte (after the header: bytes 4 to 11).
  const struct {
    unsigned key;
    unsigned button;
    size_t byte;
  } order[] = {{kUpKey, 0U, 4U},   {kDownKey, 3U, 5U}, {kCancelKey, 6U, 7U},
               {kScanKey, 1U, 8U}, {35U, 8U, 10U},     {23U, 7U, 11U}};
  // One key is held at a time. The release at the end of each pass is needed, because a flag left
  // set would add a second 1 to the next reply. Bytes 6 and 9 stay 0 for all six buttons.
  for (const auto& entry : order) {
    SCOPED_TRACE(entry.button);
    EXPECT_EQ(runner.Do(Key(entry.key, 1)), (Lines{Report(entry.button, 1), kActivity}));
    std::string reply = "ipc 285";
    // Builds the eight values from the byte position. For Scan, with byte 8, the result is "ipc
    // 285 0 0 0 0 1 0 0 0".
    for (size_t byte = 4U; byte < 12U; ++byte) reply += byte == entry.byte ? " 1" : " 0";
    EXPECT_EQ(runner.Do("pub 962"), (Lines{reply}));
    EXPECT_EQ(runner.Do(Key(entry.key, 0)), Lines{});
  }
  // The power button, held, has no byte.
  EXPECT_EQ(runner.Do(Key(kPowerKey, 1)), (Lines{kActivity}));
  EXPECT_EQ(runner.Do("pub 962"), (Lines{"ipc 285 0 0 0 0 0 0 0 0"}));
  const std::string trace = runner.Quit();
  // One request with two keys held, six in the loop and one with power held make 8.
  EXPECT_EQ(CountOf(trace, "Button Diag Request"), 8U) << trace;
}

// The monitor alone, reporting to the button recorder.
TEST(ButtonMonitorScenario, KeysReachTheButtonActorAsPanelButtonCodes) {
  ScannerTestSettings test;
  StatusRunner runner(test, {"--keys"});
  ASSERT_TRUE(runner.Ready()) << runner.Err();
  bool announced = false;
  // The first number is the length of the device's name, as the test of the name's length below
  // shows. Only the presence of this line is checked here, not its place among the start lines.
  for (const std::string& line : runner.StartOut()) announced = announced || line == "button 0x6202 10 24 93 103";
  EXPECT_TRUE(announced) << ::testing::PrintToString(runner.StartOut());
  const struct {
    unsigned key;
    unsigned button;
    const char* trace;
  } keys[] = {
      {kUpKey, 0U, "Button UP(From,To)"},         {kScanKey, 1U, "Button Scan(From,To)"},
      {kDownKey, 3U, "Button Down(From,To)"},     {kPowerKey, 4U, "Button Power(From,To)"},
      {kCancelKey, 6U, "Button Cancel(From,To)"}, {23U, 7U, "Button Information(From,To)"},
      {35U, 8U, "Button Home(From,To)"},
  };
  // Eight inputs that must stay silent come before each real press and release. "input" takes the
  // result of the read, then the event's type, code and value. A result other than 0 must keep the
  // event from being passed on, even if it looks like a key press.
  for (const auto& key : keys) {
    SCOPED_TRACE(key.trace);
    const std::string button = "button 0x6203 " + std::to_string(key.button);
    // The same code and value as the real press further down, so that only the read result 1 tells
    // the resync's key state apart from it.
    const std::string state = std::to_string(key.key) + " 1";
    EXPECT_EQ(runner.Do(Key(30U, 1)), Lines{});           // a key with no button
    EXPECT_EQ(runner.Do(Key(key.key, 2)), Lines{});       // auto-repeat
    EXPECT_EQ(runner.Do("input 0 0 0 0"), Lines{});       // a sync event
    EXPECT_EQ(runner.Do("input 0 2 0 1"), Lines{});       // a relative move: no key
    EXPECT_EQ(runner.Do("input 1 0 0 0"), Lines{});       // events were dropped: resync
    EXPECT_EQ(runner.Do("input 1 1 " + state), Lines{});  // a key state from the resync
    EXPECT_EQ(runner.Do("input -11 0 0 0"), Lines{});     // the resync's end (EAGAIN)
    EXPECT_EQ(runner.Do("input -5 0 0 0"), Lines{});      // a read error
    // Also shows that the monitor goes on reading after the resync and the read error: the press
    // arrives, and arrives once.
    EXPECT_EQ(runner.Do(Key(key.key, 1)), (Lines{button + " 1 0"}));
    EXPECT_EQ(runner.Do(Key(key.key, 0)), (Lines{button + " 0 0"}));
  }
  const std::string trace = runner.Quit();
  for (const auto& key : keys) EXPECT_EQ(CountOf(trace, key.trace), 2U) << key.trace << trace;
  // Seven keys with a press and a release each make 14, so none of the silent inputs left a trace
  // of this kind.
  EXPECT_EQ(CountOf(trace, "(From,To)"), 14U) << trace;
  EXPECT_EQ(CountOf(trace, "ButtonMonitor: Received BUTTON_INIT_SUCCESS_SIG"), 1U) << trace;
}

// The search for the key device among event0 to event9: each row's options, the
// monitor's announcement, the opens, and the trace of its passes.
TEST(ButtonMonitorScenario, TheSearchTakesOneOrTwoPasses) {
  const std::string found = "button 0x6202 10 24 93 103";
  const struct {
    const char* name;
    Lines options;
    bool announced;
    const char* opens;
    size_t retrying, unable, identified;  // trace lines: the retry, the final failure, each device seen
  } rows[] = {
      {"at event3 on the first pass", {"--key-device=3"}, true, "opens 4", 0U, 0U, 1U},
      {"at event3, there only from the second pass",
       {"--key-device=3", "--key-device-from-open=11"},
       true,
       "opens 14",
       1U,
       0U,
       1U},
      {"never there: two passes", {"--no-key-device"}, false, "opens 20", 1U, 1U, 0U},
      {"event9 fails to attach: one pass", {"--no-key-device", "--attach-fails=9"}, false, "opens 10", 0U, 1U, 0U},
      {"event9 fails to attach after the key device: found",
       {"--key-device=2", "--attach-fails=9"},
       true,
       "opens 3",
       0U,
       0U,
       1U},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScannerTestSettings test;
    Lines options = {"--keys"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    StatusRunner runner(test, options);
    ASSERT_TRUE(runner.Ready()) << runner.Err();
    EXPECT_EQ(runner.Do("opens"), (Lines{row.opens}));
    // The GUI report comes first in every case, found or not. The whole list is compared, so a
    // missing device must also mean that no announcement was sent.
    Lines start = {"gui 0x6105 0 0 0"};
    if (row.announced) start.push_back(found);
    EXPECT_EQ(runner.StartOut(), start);
    // Without a device the monitor never reads (a key would wait for its reader in vain).
    if (row.announced) {
      EXPECT_EQ(runner.Do(Key(kScanKey, 1)), (Lines{"button 0x6203 1 1 0"}));
    }
    const std::string trace = runner.Quit();
    EXPECT_EQ(CountOf(trace, "Unable to find capsense button device, retrying..."), row.retrying) << trace;
    // Every retry line contains this shorter text too, so the expected number is the sum of both
    // columns: for the device that is never there, 1 + 1 = 2.
    EXPECT_EQ(CountOf(trace, "Unable to find capsense button device"), row.retrying + row.unable) << trace;
    EXPECT_EQ(CountOf(trace, "Found Input device ID: (vendor, product)"), row.identified) << trace;
  }
}

// Tests both sides of the limit: 255 arrives whole, 256 and 300 arrive as 255. An empty name is
// announced with length 0 and does not stop the search from succeeding.
TEST(ButtonMonitorScenario, TheDeviceNameArrivesCutTo255Characters) {
  const struct {
    const char* length;
    const char* announced;
  } rows[] = {{"300", "button 0x6202 255 24 93 103"},
              {"256", "button 0x6202 255 24 93 103"},
              {"255", "button 0x6202 255 24 93 103"},
              {"0", "button 0x6202 0 24 93 103"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    ScannerTestSettings test;
    StatusRunner runner(test, {"--keys", std::string("--key-name-length=") + row.length});
    ASSERT_TRUE(runner.Ready()) << runner.Err();
    EXPECT_EQ(runner.StartOut(), (Lines{"gui 0x6105 0 0 0", row.announced}));
    // A key still gets through afterwards, so the long or empty name did no harm to the reading
    // that follows the announcement.
    EXPECT_EQ(runner.Do(Key(kScanKey, 1)), (Lines{"button 0x6203 1 1 0"}));
    (void)runner.Quit();
  }
}

// The status monitor's GUI reports as the runner prints them.
std::string Status(unsigned kind, unsigned state) {
  return "gui 0x610A " + std::to_string(kind) + " " + std::to_string(state) + " 0";
}
// Sent for a USB model only: 124 without a host, 123 once one is connected. A host already there
// at the start sends neither.
const std::string kUsbNoHost = "ipc 352 124 0 0";
const std::string kUsbHost = "ipc 352 123 0 0";
// Closes the handling of every status change, so it marks that the monitor is waiting again. The
// first 30 waits last 1000 ms and later ones 10000 ms; the one in kStart counts, which is why that
// row asks for only 29 more.
const std::string kWait = "status wait 1000";
// The numbers are the watched items, the same ones that "item" and "status" take: for example 0 is
// the USB host, 1 the Ethernet carrier, 9 the Wi-Fi strength and 12 the network name.
const Lines kStart = {"status client dashIcons", "status watch 0 1 2 12 3 9 10 11 17", kWait};
// Replaces the state when a connection has nothing to show, such as Wi-Fi in mode OFF. It is
// printed in decimal, as 65535.
constexpr unsigned kNotShown = 0xFFFFU;

// The initial report: the GUI lines, then the service's lines, then the link lines.
Lines Initial(const Lines& gui, const Lines& ipc = {}) {
  Lines out = gui;
  out.insert(out.end(), kStart.begin(), kStart.end());
  out.insert(out.end(), ipc.begin(), ipc.end());
  return out;
}

// One Wi-Fi row in mode "STA" with the strength: the changed item's report, then the
// refresh of a network model.
std::vector<Step> Strength(const std::string& strength, unsigned level) {
  // Wi-Fi is expected twice, once for the changed item and once from the refresh that a network
  // model makes after every wait. Ethernet is fixed at kNotShown, so this fits only rows in mode
  // "STA", where Ethernet is hidden even with DHCP set.
  return {{"item 9 " + strength, {}}, {"status 9", {Status(2, level), Status(2, level), Status(3, kNotShown), kWait}}};
}

// "item" only stores a value in the scripted service and reports nothing; "status" with the item's
// number ends the wait and makes the monitor look. "status -1" ends a wait with no item changed: a
// USB model then just waits again, while a network model still refreshes Wi-Fi and Ethernet. The
// model's settings must be in place before "pub 913", which triggers the initial report.
TEST(StatusMonitorScenario, ReportsFollowTheModelTheItemsAndTheModes) {
  std::vector<Row> rows = {
      {"USB model, no host at start: 124, then a connection: 123",
       {{"setting SCANNER_MODEL u1", {}},
        {"item 0 0", {}},
        {"pub 913", Initial({Status(1, 0)}, {kUsbNoHost})},
        {"item 0 1", {}},
        {"status 0", {Status(1, 1), kWait, kUsbHost}},
        {"status -1", {kWait}}},
       {{"USB model found:U1", 1U},
        {"Detected USB_HOST_CONNECTED change", 1U},
        {"EnableSystemEventHandling", 1U},
        {"USB State:", 2U}}},
      {"USB model, host at start: no 352, a later disconnection: 124",
       {{"setting SCANNER_MODEL u1", {}},
        {"item 0 1", {}},
        {"pub 913", Initial({Status(1, 1)})},
        {"item 0 0", {}},
        {"status 0", {Status(1, 0), kWait, kUsbNoHost}}},
       {}},
      {"USB model, the host query fails: state 0 and no 352",
       {{"setting SCANNER_MODEL u1", {}}, {"pub 913", Initial({Status(1, 0)})}},
       {{"USB State query failed ", 1U}}},
      {"network model: never 352, every step reports Wi-Fi and Ethernet",
       {{"setting SCANNER_MODEL w2", {}},
        {"setting WIFI_MODE AP", {}},
        {"setting ETH0_IP_MODE DHCP", {}},
        {"item 0 0", {}},
        {"item 1 1", {}},
        {"item 2 10.0.0.2", {}},
        {"pub 913", Initial({Status(1, 0), Status(2, 255), Status(3, 2)})},
        {"status -1", {Status(2, 255), Status(3, 2), kWait}},
        {"item 0 1", {}},
        {"status 0", {Status(1, 1), Status(2, 255), Status(3, 2), kWait}},
        {"status 1", {Status(3, 2), Status(2, 255), Status(3, 2), kWait}}},
       {{"Network model found:W2", 1U}}},
      {"Ethernet follows the modes, read afresh after every wait",
       {{"setting SCANNER_MODEL w2", {}},
        {"setting WIFI_MODE AP", {}},
        {"setting ETH0_IP_MODE OFF", {}},
        {"item 0 1", {}},
        {"item 1 1", {}},
        {"item 2 10.0.0.2", {}},
        {"pub 913", Initial({Status(1, 1), Status(2, 255), Status(3, kNotShown)})},
        {"setting ETH0_IP_MODE DHCP", {}},
        {"item 1 0", {}},
        {"status -1", {Status(2, 255), Status(3, 0), kWait}},
        {"setting WIFI_MODE OFF", {}},
        {"item 1 1", {}},
        {"status 1", {Status(3, 2), Status(2, kNotShown), Status(3, 2), kWait}}},
       {{"Detected ETH0_CARRIER_DETECTED change", 1U}}},
      {"CONFIGURATION_ACTIVE: set sends 0x610B, cleared is traced only",
       {{"setting SCANNER_MODEL u1", {}},
        {"item 0 1", {}},
        {"pub 913", Initial({Status(1, 1)})},
        {"item 17 1", {}},
        {"status 17", {"gui 0x610B 0 0 0", kWait}},
        {"item 17 0", {}},
        {"status 17", {kWait}}},
       {{"Detected CONFIGURATION_ACTIVE change", 2U}}},
      {"the waits: 30 of 1000 ms, then 10000 ms",
       {{"setting SCANNER_MODEL u1", {}},
        {"item 0 1", {}},
        {"pub 913", Initial({Status(1, 1)})},
        {"status -1 29", Lines(29U, kWait)},
        {"status -1", {"status wait 10000"}},
        {"status -1 2", {"status wait 10000", "status wait 10000"}}},
       {}},
  };
  // Kept apart from the table because its strength steps are appended below. The states climb as
  // the connection completes: 1 without a network name, 2 without an address, then the level. The
  // address set in the last step shows no effect until the first strength change is announced.
  Row sta = {"Wi-Fi in \"STA\": no ESSID, no address, then the strength's level",
             {{"setting SCANNER_MODEL w2", {}},
              {"setting WIFI_MODE STA", {}},
              {"setting ETH0_IP_MODE DHCP", {}},
              {"item 0 1", {}},
              {"pub 913", Initial({Status(1, 1), Status(2, 1), Status(3, kNotShown)})},
              {"item 12 office", {}},
              {"status 12", {Status(2, 2), Status(2, 2), Status(3, kNotShown), kWait}},
              {"item 3 10.0.0.3", {}}},
             {{"Detected WIFI_ESSID change", 1U}, {"Detected WIFI_SIGNAL_STRENGTH change", 7U}}};
  // The values sit on the edges of the levels: 52 is the lowest strength tried for level 5 and 51
  // already gives 4; 27 still gives 4 and 26 gives 3. Text that is no number ends at level 3. A
  // new entry here also needs the traced count of 7 in the row above raised.
  const struct {
    const char* strength;
    unsigned level;
  } levels[] = {{"77", 6U}, {"52", 5U}, {"51", 4U}, {"27", 4U}, {"26", 3U}, {"abc", 3U}, {"-5", 6U}};
  for (const auto& level : levels) {
    for (const Step& step : Strength(level.strength, level.level)) sta.steps.push_back(step);
  }
  // The row is copied into the table, so this must come after the loop; steps appended later would
  // not be run.
  rows.push_back(sta);
  RunRows(rows, kActors);
}

}  // namespace
