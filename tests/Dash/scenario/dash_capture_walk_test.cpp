// The program's screen capture ("S" on the back shell) on the way through the settings
// and the paused screen with the panel's keys, offscreen and on a 128 x 128 X display:
// each picture is the screen the operator sees, sub-screens (windows of their own over
// their menus) included, against its reference in tests/Dash/references ("walk_*", and
// "idle_ready" for the idle screen).
// The program runs with its peers as processes: the key device simulator and the fake
// controller, which gives the scanner states and the meters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QImage>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/Dash/support/panel_screen.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeyScan = 28, kKeyDown = 108, kKeyCancel = 1;

class CaptureWalk {
 public:
  // extraEnv: the platform's settings (offscreen unless told).
  CaptureWalk(ScannerTestSettings& test, const std::vector<std::string>& extraEnv) : m_test(test) {
    const ScannerSettings& s = test.Settings();
    std::ofstream(s.deviceDir + "/fb0") << "fb";  // stands for the frame buffer
    std::ofstream(s.settingsFile) << "PLATFORM_VERSION=4.1.7\nSERIAL_NUMBER=QX-0042\n";
    termios settings{};
    settings.c_cflag = CS8 | CREAD;
    settings.c_lflag = ICANON | ECHO | ISIG;
    settings.c_cc[VMIN] = 1;
    int slave = -1;
    char name[128] = {};
    if (openpty(&m_console, &slave, name, &settings, nullptr) != 0) return;
    (void)fcntl(m_console, F_SETFD, FD_CLOEXEC);  // the program must not hold it
    (void)close(slave);                           // the program opens it by name
    m_buttons = std::make_unique<PanelProcess>(test, std::vector<std::string>{NVQ_BUTTONSIM_PROGRAM});
    std::string line;
    if (!m_buttons->ReadLine(line) || line != "ready") return;
    m_dash = std::make_unique<PanelProcess>(test, std::vector<std::string>{NVQ_DASH_PROGRAM}, extraEnv, name);
    m_started = Buttons("wait") == "connected";
  }
  ~CaptureWalk() {
    if (m_dash) (void)m_dash->Stop(SIGKILL);
    if (m_buttons) {
      (void)m_buttons->Write("quit\n");
      (void)m_buttons->Stop(SIGKILL);
    }
    if (m_console >= 0) (void)close(m_console);
  }
  bool Started() const { return m_started; }
  PanelProcess& Dash() { return *m_dash; }

  std::string Buttons(const std::string& command) {
    std::string line;
    if (!m_buttons->Write(command + "\n") || !m_buttons->ReadLine(line)) return "no answer";
    return line;
  }
  // A press and a release of each key.
  bool Keys(const std::vector<int>& codes) {
    for (int code : codes) {
      if (Buttons("key " + std::to_string(code) + " 1") != "ok") return false;
      if (Buttons("key " + std::to_string(code) + " 0") != "ok") return false;
    }
    return true;
  }
  // "" once a capture equals the reference picture NAME (captures are repeated while
  // the screen may still change, at most 10 s); else what differed the last time.
  std::string Shows(const std::string& name) {
    bool const updating = qgetenv("NVQ_UPDATE_REFERENCE_IMAGES") == "1";
    if (updating) std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // settled first
    std::string difference = "no capture";
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    do {
      QImage shot;
      if (!Capture(shot)) return "no capture saved";
      difference = CompareWithReference(shot, name, ".");
      if (difference.empty()) return difference;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < deadline);
    return difference;
  }

 private:
  bool Capture(QImage& shot) {
    std::string const path = m_test.Settings().tmpDir + "/SorrelScreenShot_" + std::to_string(m_shots) + ".png";
    if (write(m_console, "S", 1U) != 1) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::string const png = ReadText(path);
      static const std::string kEnd("IEND\xAE\x42\x60\x82", 8U);
      if (png.size() > 24U && png.compare(png.size() - kEnd.size(), kEnd.size(), kEnd) == 0) {
        ++m_shots;
        shot = QImage::fromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG");
        return !shot.isNull();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ScannerTestSettings& m_test;
  int m_console = -1;
  int m_shots = 0;
  bool m_started = false;
  std::unique_ptr<PanelProcess> m_buttons;
  std::unique_ptr<PanelProcess> m_dash;
};

// From the idle screen through every sub-screen of the settings and back, then the
// paused screen's document handling; with firstSubScreen only up to the information
// screen. On an X display the server moves the input focus itself, after the panel made
// a screen active: a key that follows the close of a sub-screen at once can find no
// active window there (seen once in 45 runs under load), which the panel's frame buffer
// never does. That part of the walk runs offscreen only.
void Walk(ScannerTestSettings& test, const std::vector<std::string>& extraEnv, bool firstSubScreen) {
  CaptureWalk walk(test, extraEnv);
  ASSERT_TRUE(walk.Started()) << walk.Dash().Err();
  Peer controller(test, "controller");
  ASSERT_TRUE(controller.Ready());
  bool answered = false;  // the state machine may not take requests yet
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_EQ("ok", controller.Command("send 0x3A1"));
    answered = controller.Command("expect 1500 0x11A") == "ok";
  }
  ASSERT_TRUE(answered) << walk.Dash().Err();
  ASSERT_EQ("ok", controller.Command("send 0x391"));  // scanner initialised: idle
  EXPECT_EQ("", walk.Shows("idle_ready"));

  const struct {
    std::vector<int> keys;
    const char* screen;
  } steps[] = {
      {{kKeyCancel}, "settings"},
      {{kKeyScan}, "information"},  // shown once the meters arrive
      {{kKeyCancel, kKeyDown, kKeyScan}, "calibrations"},
      {{kKeyCancel, kKeyDown, kKeyScan}, "maintenance"},
      {{kKeyScan}, "maintenance_meters"},
      {{kKeyCancel, kKeyDown, kKeyScan}, "reset_meter"},
      {{kKeyCancel, kKeyCancel, kKeyDown, kKeyScan}, "operator_log"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.screen);
    ASSERT_EQ("ok", controller.Command("mark"));
    ASSERT_TRUE(walk.Keys(step.keys));
    if (std::string(step.screen) == "information") {
      ASSERT_EQ("ok", controller.Command("expect 10000 0x138"));  // the information request
      ASSERT_EQ("ok", controller.Command("meters 44 1234 3 4 2021 9 5 600 300 120 60"));
    }
    EXPECT_EQ("", walk.Shows(std::string("walk_") + step.screen));
    if (firstSubScreen && std::string(step.screen) == "information") break;
  }
  if (firstSubScreen) return;
  ASSERT_TRUE(walk.Keys({kKeyCancel}));               // out of the settings
  ASSERT_EQ("ok", controller.Command("send 0x393"));  // paused
  EXPECT_EQ("", walk.Shows("walk_paused"));
  ASSERT_TRUE(walk.Keys({kKeyDown}));
  EXPECT_EQ("", walk.Shows("walk_document_handling"));

  ASSERT_EQ(0, kill(walk.Dash().Pid(), SIGTERM));
  const int status = walk.Dash().Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string err = walk.Dash().Err();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
  EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
}

TEST(DashCaptureWalk, EveryScreenAndSubScreenOffscreen) {
  ScannerTestSettings test;
  Walk(test, {}, false);
}

TEST(DashCaptureWalk, TheSettingsAndASubScreenOnAnXDisplay) {
  if (!XvfbScreen::Installed()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  XvfbScreen screen;
  ASSERT_NE(screen.Display(), "") << "Xvfb did not start";
  ScannerTestSettings test;
  Walk(test, {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + screen.Display()}, true);
}

}  // namespace
