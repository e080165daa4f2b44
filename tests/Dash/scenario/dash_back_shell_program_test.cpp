// The back shell of the program itself on a pseudo-terminal as its console, with its
// GUI on the offscreen platform: the shell opens half a second after start, "S" saves
// the screen in the tmp folder, "q" ends the session and the terminal gets its settings
// back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/Dash/scenario/panel_process.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/temp_dir.h"

namespace {

uint32_t BigEndian(const std::string& bytes, size_t at) {
  uint32_t v = 0U;
  for (size_t i = 0; i < 4U; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// Reads output lines until one equals wanted (30 s at most).
bool ReadUntilLine(PanelProcess& dash, const std::string& wanted, std::string* seen) {
  std::string line;
  while (dash.ReadLine(line, 30000)) {
    *seen += line + "\n";
    if (line == wanted) return true;
  }
  return false;
}

TEST(DashBackShellProgram, SOnTheConsoleSavesTheScreenAndQGivesTheTerminalBack) {
  ScannerTestSettings test;
  const ScannerSettings& s = test.Settings();
  std::ofstream(s.deviceDir + "/fb0") << "fb";  // stands for the frame buffer
  termios settings{};
  settings.c_cflag = CS8 | CREAD;
  settings.c_lflag = ICANON | ECHO | ISIG;
  settings.c_cc[VMIN] = 1;
  int master = -1;
  int slave = -1;
  char name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, name, &settings, nullptr), 0);
  ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);  // the program must not hold it
  ASSERT_EQ(close(slave), 0);                          // the program opens it by name
  PanelProcess dash(test, {NVQ_DASH_PROGRAM}, {}, name);
  std::string seen;
  ASSERT_TRUE(ReadUntilLine(dash, "Shell running (case sensitive) ...", &seen)) << seen << dash.Err();
  ASSERT_TRUE(ReadUntilLine(dash, "q       - quit shell", &seen)) << seen;

  ASSERT_EQ(1, write(master, "S", 1U));
  const std::string shot = s.tmpDir + "/SorrelScreenShot_0.png";
  std::string png;
  for (int i = 0; i < 300 && png.size() < 24U; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    png = ReadText(shot);
  }
  ASSERT_GE(png.size(), 24U) << "no picture at " << shot;
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(BigEndian(png, 16), 128U);  // the header chunk: width, then height
  EXPECT_EQ(BigEndian(png, 20), 128U);

  ASSERT_EQ(1, write(master, "q", 1U));
  ASSERT_TRUE(ReadUntilLine(dash, "Back shell exited", &seen)) << seen;
  termios now{};
  ASSERT_EQ(tcgetattr(master, &now), 0);
  EXPECT_EQ(static_cast<tcflag_t>(ICANON | ECHO | ISIG), now.c_lflag & (ICANON | ECHO | ISIG));

  ASSERT_EQ(0, kill(dash.Pid(), SIGTERM));
  const int status = dash.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string err = dash.Err();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
  EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
  (void)close(master);
}

}  // namespace
