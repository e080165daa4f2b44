// The hub program: logging, daemon mode, TubeMaster and the keyboard debug console.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Shared/xfc/src/xfc_crash_handler.h"
#include "platform/libtracelog/DebugLog.h"
#include "wren/ConsoleLine.h"
#include "wren/TubeMaster.h"
#include "wren/WrenUsbDevice.h"

namespace {

constexpr unsigned kConsoleDelaySeconds = 6;
constexpr int kLineSize = 128;  // a line of at most 127 characters

volatile sig_atomic_t g_stop = 0;
// /dev/null, opened at the start: a stop signal puts it over standard input.
int g_noInput = -1;

void OnStopSignal(int signalNumber) {
  (void)signalNumber;  // SIGTERM and SIGINT end the hub alike
  g_stop = 1;
  // A signal that comes after the console looked at g_stop but before it reads would
  // leave the read waiting for a line nobody types: from now on the read ends at once.
  const int saved = errno;
  if (g_noInput >= 0) (void)dup2(g_noInput, 0);  // async-signal-safe; standard input is given up either way
  errno = saved;
}

DebugLog& MainLog() {
  static DebugLog log("main", DebugLog::LEVEL_NOTICE);
  return log;
}

const char* const kHelp[] = {
    "----- Debug Commands -------\n",
    "c <level> <class ...> - Sets the log level for the global classes\n",
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n",
    "                      class: g=UsbGadget t=tubeMaster\n",
    "\n",
    "a <level> <agents ...> - Sets the log level for the comm agents\n",
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n",
    "                      agent: s=scannerSocketInterface u=wrenUsbDevice e=eventSocketInterface\n",
    "                      agent: n=wrenNetworkDataDevice l=wrenNetworkLockDevice\n",
    "                      agent: m=wrenNetworkMgmtDevice\n",
    "\n",
    "t <level> <tubes ...> - Sets the log level for the tubes\n",
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n",
    "                      tubes: s=UsbSlave m=Ipc n=Network e=Event\n",
    "\n",
    "l <level> <port ...> - Sets the log level for the lock ports\n",
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n",
    "                      ports: u=usbLockingPort n=networkLockingPort\n",
    "\n",
    "m <level> <port ...> - Sets the log level for the management ports\n",
    "                      level: 0=CRIT 1=ERROR 2=WARN 3=NOTICE 4=INFO 5=DEBUG\n",
    "                      ports: u=usbMgmtPort n=networkMgmtPort\n",
    "\n",
    "L                   - Displays lock owner & ID\n",
    "\n",
    "C                   - Send logs to console\n",
    "S                   - Send logs to syslog\n",
    "q - quit application\n",
    "\n",
    "? - show help page\n",
    "\n",
};

void PrintHelp() {
  for (const char* line : kHelp) std::fputs(line, stdout);
  (void)std::fflush(stdout);  // a console that is gone shows up at the next read
}

void Quit() {
  TubeMaster::getInstance().stop();
  DebugLog::stopBackgroundWriter();
  (void)std::fflush(stdout);  // the program ends either way
  std::exit(0);
}

void HandleLine(const char* line) {
  TubeMaster& master = TubeMaster::getInstance();
  const ConsoleLine parsed = ParseConsoleLine(line);
  const char command = parsed.command;
  switch (command) {
    case 'c':
    case 'a':
    case 't':
    case 'l':
    case 'm': {
      const int level = parsed.level;
      std::printf("Level[%d] ", level);
      for (const char* at = parsed.targets.c_str(); *at != '\0'; ++at) {
        if (command == 'c') {
          if (*at == 'g') {
            UsbGadget::getInstance().setLogLevel(level);
            std::printf("usbGadget ");
          } else if (*at == 't') {
            master.setLogLevel(level);
            std::printf("tubeMaster ");
          }
        } else if (command != 'm') {
          (void)master.setTargetLogLevel(command, *at, level);  // other letters are skipped
        }
      }
      std::printf("\n");
      break;
    }
    case 'L':
      MainLog().logString(DebugLog::LEVEL_NOTICE, __LINE__, "Lock: Owner=%s LockId=%u",
                          TubeMaster::dotted(master.lockOwner()).c_str(), master.lockId());
      std::printf("\n");
      break;
    case 'C': DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE); break;
    case 'S': DebugLog::setLogLocation(DebugLog::LOCATION_SYSLOG); break;
    case 'q': Quit(); break;
    case '?': PrintHelp(); break;
    default: break;
  }
  (void)std::fflush(stdout);  // as in PrintHelp
}

// Waits the console's delay or until a stop signal. The stop signals are blocked on
// entry and ppoll takes them only while it waits, so one that came before is seen at
// once (a sleep called just after it would wait the whole delay).
void WaitConsoleDelay(const sigset_t& unblocked) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(kConsoleDelaySeconds);
  while (g_stop == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    (void)ppoll(nullptr, 0, &wait, &unblocked);  // 0 when the time is up, EINTR after a signal: both looked at above
  }
}

// Returns only when standard input fails or a stop signal arrived (the stop signals are
// not blocked here, so they end a read).
void RunConsole() {
  if (g_stop != 0) return;
  PrintHelp();
  char line[kLineSize];
  while (g_stop == 0) {
    std::fputs("Cmd: ", stdout);
    (void)std::fflush(stdout);  // as in PrintHelp
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
      if (g_stop == 0) {
        std::fputs("ERROR Cannot read keyboard input\n", stdout);
        (void)std::fflush(stdout);  // as in PrintHelp
      }
      return;
    }
    line[std::strcspn(line, "\r\n")] = '\0';
    HandleLine(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE);
  bool daemonMode = false;
  int option;
  while ((option = getopt(argc, argv, "cb")) != -1) {
    if (option == 'b') {
      DebugLog::setLogLocation(DebugLog::LOCATION_SYSLOG);
      daemonMode = true;
    } else if (option == 'c') {
      DebugLog::setLogLocation(DebugLog::LOCATION_CONSOLE);
    }
  }
  if (daemonMode) {
    std::printf("--- Daemonizing ---\n");
    (void)std::fflush(stdout);  // before the streams are redirected
    if (daemon(0, 0) != 0) perror("daemon");
  }
  MainLog().logString(DebugLog::LEVEL_NOTICE, __LINE__, "BuildDate = %s %s", __DATE__, __TIME__);

  g_noInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (g_noInput < 0) perror("/dev/null");  // a console read may then outlast a stop signal
  // A peer that goes away is a failed write, never the end of the hub.
  (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for this signal
  // The hub's threads never take the stop signals: they end sigsuspend (and the
  // console's wait and read) on this thread, which then stops TubeMaster.
  struct sigaction stopAction {};
  stopAction.sa_handler = &OnStopSignal;
  (void)sigemptyset(&stopAction.sa_mask);          // cannot fail
  (void)sigaction(SIGTERM, &stopAction, nullptr);  // valid signal and handler: cannot fail
  (void)sigaction(SIGINT, &stopAction, nullptr);   // as above
  sigset_t stopSignals;
  (void)sigemptyset(&stopSignals);         // cannot fail
  (void)sigaddset(&stopSignals, SIGTERM);  // valid signal: cannot fail
  (void)sigaddset(&stopSignals, SIGINT);   // as above
  sigset_t previous;
  (void)pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);  // valid arguments: cannot fail
  // The hub's threads log a dozen lines on a lock request's way and on every connection:
  // a write each would wait in the reply's path.
  if (!DebugLog::startBackgroundWriter()) perror("log writer");  // lines are then written at once

  TubeMaster& master = TubeMaster::getInstance();
  (void)WrenUsbDevice::getInstance();  // the USB singletons exist before TubeMaster runs
  (void)UsbGadget::getInstance();
  InstallCrashHandler("Wren");
  master.start();

  if (!daemonMode) {
    WaitConsoleDelay(previous);
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // as above
    RunConsole();
    (void)pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // as above
  }
  while (g_stop == 0) (void)sigsuspend(&previous);  // returns after every handled signal
  MainLog().logString(DebugLog::LEVEL_NOTICE, __LINE__, "Stopping");
  master.stop();
  DebugLog::stopBackgroundWriter();
  return 0;
}
