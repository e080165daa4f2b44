// The panel program: options, daemon, fixed files, alternate parameters, the frame
// buffer wait, then the GUI (frameless main dialog) or the headless console
// application, both running AppMain. The process ends with _exit: actor and link
// threads still run, so nothing is destroyed under them.
#include <getopt.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "Dash/external/src/ParameterStore.h"
#include "Dash/program/AppMain.h"
#include "Dash/screens/DashDialog.h"
#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/FsHelpers.h"
#include "platform/settings/scanner_settings.h"

namespace {

DebugLogModule g_log("main.cpp", 0U, false);

constexpr int kFrameBufferRetries = 25;
constexpr useconds_t kFrameBufferWaitUs = 50000U;

void ParseOptions(int argc, char* argv[], bool* background) {
  static const struct option kOptions[] = {{"background", no_argument, nullptr, 'b'},
                                           {"nomouse", no_argument, nullptr, 'm'},
                                           {"nokeyboard", no_argument, nullptr, 'k'},
                                           {nullptr, 0, nullptr, 0}};
  opterr = 0;  // anything not listed is ignored
  int option = 0;
  while ((option = getopt_long(argc, argv, "b", kOptions, nullptr)) != -1) {
    if (option == 'b') *background = true;
  }
  optind = 1;  // Qt reads the arguments again
}

[[noreturn]] void Finish(int status) {
  (void)std::fflush(stdout);  // nothing more can be reported at the end
  (void)std::fflush(stderr);  // as above
  _exit(status);
}

}  // namespace

int main(int argc, char* argv[]) {
  bool background = false;
  ParseOptions(argc, argv, &background);
  if (background) {
    std::printf("--- Daemonizing ---\n");
    (void)std::fflush(stdout);  // the line goes out before the streams move
    if (daemon(0, 0) != 0) {
      std::perror("daemon");
      return 1;
    }
  }
  (void)FsSetBaseDir(ScannerFilesDir().c_str());  // a missing folder is printed there; the panel runs on
  int const applied = ParameterStoreInstance().LoadAltParams("DashAltParams.txt");
  if (applied > 0) LogTrace(g_log, __LINE__, "Loaded Dash Alt Parameters", static_cast<uint32_t>(applied), 0U);
  // Touch input through Qt's evdev touch plug-in on the panel's touch device.
  (void)setenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS", "/dev/input/touchscreen0", 1);  // fails only without memory

  int retries = 0;
  while (!DashFrameBufferPresent() && retries < kFrameBufferRetries) {
    std::printf("No framebuffer detected, retrying...\n");
    (void)std::fflush(stdout);  // progress line
    (void)usleep(kFrameBufferWaitUs);  // an interrupted wait only looks again sooner
    ++retries;
  }

  if (DashFrameBufferPresent()) {
    (void)setenv("QT_QPA_PLATFORM", "linuxfb", 0);  // a platform already named wins
    QApplication* const app = new QApplication(argc, argv);  // lives until _exit
    DashInitResources();
    DashDialog* const dialog = new DashDialog();  // lives until _exit
    dialog->setUpdatesEnabled(false);
    dialog->setWindowFlags(Qt::FramelessWindowHint);
    dialog->show();
    QApplication::setOverrideCursor(Qt::BlankCursor);
    dialog->setUpdatesEnabled(true);
    static_cast<void>(app);
    Finish(AppMain());
  }
  std::printf("Dash running headless, no framebuffer detected\n");
  (void)std::fflush(stdout);  // before the framework's own output
  QCoreApplication* const app = new QCoreApplication(argc, argv);  // lives until _exit
  static_cast<void>(app);
  Finish(AppMain());
}
