// The panel's "DashRx" mailbox serves every client connected to it: the registered
// users' side stays connected between its requests, and the hub writes one message per
// connection. The program with its peers as processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(DashRxClients, AnIdleClientHoldsNeitherARegistrationNorALockNoticeBack) {
  ScannerTestSettings test;
  const ScannerSettings& s = test.Settings();
  std::ofstream(s.deviceDir + "/fb0") << "fb";  // stands for the frame buffer
  PanelProcess dash(test, {NVQ_DASH_PROGRAM});
  std::string line;
  std::string out;
  while (out.find("UserEvent Enter IDLE") == std::string::npos && dash.ReadLine(line, 30000)) out += line + "\n";
  ASSERT_NE(std::string::npos, out.find("UserEvent Enter IDLE")) << out << dash.Err();

  Peer idle(test, "users");  // connected, and it sends nothing
  ASSERT_TRUE(idle.Ready());
  Peer users(test, "users");
  ASSERT_TRUE(users.Ready());
  ASSERT_EQ("ok", users.Command("mark"));
  ASSERT_EQ("ok", users.Command("register alice 60"));
  EXPECT_EQ("ok", users.Command("expect 1000 0x3E5")) << "no answer to the registration within 1 s";
  Peer hub(test, "hub");
  ASSERT_TRUE(hub.Ready());
  ASSERT_EQ("ok", hub.Command("lock 0 1 host"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The trace as it stands 1 s after the notice was written.
  Peer controller(test, "controller");
  ASSERT_TRUE(controller.Ready());
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {  // the state machine may not take it yet
    ASSERT_EQ("ok", controller.Command("send 0x3A1"));
    answered = controller.Command("expect 1500 0x11A") == "ok";
  }
  ASSERT_TRUE(answered);
  const std::string trace = ReadText(s.tmpDir + "/tempLog.txt");
  EXPECT_NE(std::string::npos, trace.find("Dash Lock Request(Acq,Rel, USB,Net)")) << "the lock notice waited";
  EXPECT_NE(std::string::npos, trace.find("RegisterUser (sec,0)"));

  ASSERT_EQ(0, kill(dash.Pid(), SIGTERM));
  const int status = dash.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string err = dash.Err();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
  EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
}

}  // namespace
