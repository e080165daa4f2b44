// The program with its GUI on the offscreen platform and the fake controller: a get-meters
// reply shorter than its record is dropped by the GUI actor, a whole one reaches the
// dialog, and nothing is read past a message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(DashMeters, AShortMetersReplyIsDroppedAndAWholeOneReachesTheDialog) {
  ScannerTestSettings test;
  const ScannerSettings& s = test.Settings();
  std::ofstream(s.deviceDir + "/fb0") << "fb";  // stands for the frame buffer
  PanelProcess dash(test, {NVQ_DASH_PROGRAM});
  std::string line;
  std::string out;
  while (out.find("Mailbox(9) Started") == std::string::npos && dash.ReadLine(line, 30000)) out += line + "\n";
  ASSERT_NE(std::string::npos, out.find("Mailbox(9) Started")) << out << dash.Err();

  Peer controller(test, "controller");
  ASSERT_TRUE(controller.Ready());
  // The controller may connect before the state machine runs: ask for the trace until it
  // answers.
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_EQ("ok", controller.Command("send 0x3A1"));
    answered = controller.Command("expect 1500 0x11A") == "ok";
  }
  ASSERT_TRUE(answered);

  ASSERT_EQ("ok", controller.Command("meters 20 1234 3 14 2025"));
  ASSERT_EQ("ok", controller.Command("meters 44 1234 3 14 2025 9 5 125 119 0 6000"));
  // The GUI actor runs in the GUI thread, the trace export in the state machine's: export
  // until the whole reply was handled.
  std::string trace;
  for (int i = 0; i < 40 && CountOf(trace, "DASHGUI: Get Meters Reply") == 0U; ++i) {
    ASSERT_EQ("ok", controller.Command("mark"));
    ASSERT_EQ("ok", controller.Command("send 0x3A1"));
    ASSERT_EQ("ok", controller.Command("expect 10000 0x11A"));
    trace = ReadText(s.tmpDir + "/tempLog.txt");
  }
  EXPECT_EQ(1U, CountOf(trace, "DASHGUI: Short event dropped")) << trace;
  EXPECT_EQ(1U, CountOf(trace, "DASHGUI: Get Meters Reply")) << trace;
  EXPECT_LT(trace.find("DASHGUI: Short event dropped"), trace.find("DASHGUI: Get Meters Reply")) << trace;

  ASSERT_EQ(0, kill(dash.Pid(), SIGTERM));
  const int status = dash.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string err = dash.Err();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
  EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
}

}  // namespace
