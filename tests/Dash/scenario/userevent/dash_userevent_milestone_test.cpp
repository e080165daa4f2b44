// The program with its GUI on the offscreen platform and its peers: a host user
// registered over "DashRx" gets its queue, the controller's 936 raises the profiles
// screen, Scan (the flatbed button) writes the chosen profile into the user's queue, and
// 937 and 993 return to the plain idle screen and remove the queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/common/src/CUserEventQ.h"
#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The events waiting in the user's queue (read and gone); none when it is missing.
std::vector<UserEvent> Drain(const char* queueName, bool* exists) {
  std::vector<UserEvent> events;
  const mqd_t queue = mq_open(queueName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  *exists = queue != static_cast<mqd_t>(-1);
  if (!*exists) return events;
  UserEvent event{};
  while (mq_receive(queue, reinterpret_cast<char*>(&event), sizeof event, nullptr) == sizeof event) {
    events.push_back(event);
  }
  (void)mq_close(queue);
  return events;
}

TEST(DashUserEventMilestone, AHostUsersProfileIsChosenOnThePanelAndReachesItsQueue) {
  ScannerTestSettings test;
  const ScannerSettings& s = test.Settings();
  std::ofstream(s.deviceDir + "/fb0") << "fb";  // stands for the frame buffer
  const std::string users = s.tmpDir + "/www_registered_users/";
  ASSERT_EQ(mkdir(users.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((users + "u1.data").c_str(), 0700), 0);
  std::ofstream(users + "u1") << "NumEventButtons=2\n";
  std::ofstream(users + "u1.data/ButtonInfo.01") << "ButtonNumber=7\nText=Scan%20to%20PDF\n";
  std::ofstream(users + "u1.data/ButtonInfo.02") << "ButtonNumber=8\nText=Receipts\n";
  PanelProcess dash(test, {NVQ_DASH_PROGRAM});
  std::string line;
  std::string out;
  // The user-event actor starts last: requests published before it subscribed are lost.
  while (out.find("UserEvent Enter IDLE") == std::string::npos && dash.ReadLine(line, 30000)) out += line + "\n";
  ASSERT_NE(std::string::npos, out.find("UserEvent Enter IDLE")) << out << dash.Err();

  Peer controller(test, "controller");
  Peer userSide(test, "users");
  ASSERT_TRUE(controller.Ready() && userSide.Ready());
  bool answered = false;  // the controller may connect before the state machine runs
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_EQ("ok", controller.Command("send 0x3A1"));
    answered = controller.Command("expect 1500 0x11A") == "ok";
  }
  ASSERT_TRUE(answered);

  ASSERT_EQ("ok", userSide.Command("register u1 60"));
  EXPECT_EQ("ok", userSide.Command("expect 10000 997:0"));
  bool exists = false;
  EXPECT_TRUE(Drain("/CUserEventQ.u1", &exists).empty());
  EXPECT_TRUE(exists);

  ASSERT_EQ("ok", controller.Command("mark"));
  ASSERT_EQ("ok", controller.Command("send 0x391"));         // scanner initialised: idle
  // Idle asks for the meters after it asked for the idle screen, so 936 comes after that.
  ASSERT_EQ("ok", controller.Command("expect 10000 0x139"));
  ASSERT_EQ("ok", controller.Command("send 0x3A8 0x3175"));  // 936 for "u1"
  ASSERT_EQ("ok", controller.Command("send 0x3AC"));        // the flatbed button: Scan
  std::vector<UserEvent> events;
  for (int i = 0; i < 100 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events = Drain("/CUserEventQ.u1", &exists);
  }
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event, 0);
  EXPECT_EQ(events[0].data, 7U);  // the first profile's button number

  ASSERT_EQ("ok", controller.Command("send 0x3A9 0x3175"));  // 937 for "u1"
  ASSERT_EQ("ok", userSide.Command("mark"));
  ASSERT_EQ("ok", userSide.Command("unregister u1"));
  EXPECT_EQ("ok", userSide.Command("expect 10000 998:0"));
  (void)Drain("/CUserEventQ.u1", &exists);
  EXPECT_FALSE(exists);

  // The screens log the unregistering on the GUI's thread, which may come after the
  // user side's answer and the trace request: each request writes the trace afresh, so
  // it is asked for again (a bounded number of times) until the line is in.
  std::string trace;
  size_t registered = std::string::npos;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ("ok", controller.Command("mark"));
    ASSERT_EQ("ok", controller.Command("send 0x3A1"));
    ASSERT_EQ("ok", controller.Command("expect 10000 0x11A"));
    trace = ReadFile(s.tmpDir + "/tempLog.txt");
    registered = trace.find("RegisterUser");
    if (registered != std::string::npos && trace.find("UnregisterUser:", registered) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(registered, std::string::npos) << trace;
  EXPECT_NE(trace.find("UnregisterUser:", registered), std::string::npos) << trace;
  EXPECT_NE(trace.find("ProcessUserEvent (type, button#)"), std::string::npos) << trace;
  (void)dash.Stop(SIGTERM);
}

}  // namespace
