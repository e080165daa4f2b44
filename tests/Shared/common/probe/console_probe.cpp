// Runs the debug console on its terminal. "fill" first prints 2000 'a' twice and
// then 3000 'b' characters. "sessions" runs raw-key sessions instead, as the back shell
// does: each prints "session", then "key C" per key; "r" ends it with ConsoleRestore
// ("restored"), after which one line is read as the terminal gives it before the next
// session; "c" ends it with ConsoleClose, so the next session's start parks the thread. On SIGUSR1 the main thread writes the power-on log and one
// more line, so a test can see whether the console is silenced; on SIGUSR2 it ends
// through exit.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Shared/common/src/Console.h"

namespace {

int EchoArgs(int argc, char*[]) {
  ConsolePrintf("args %d\n", argc);
  return 0;
}

const ConsoleCommand kCommands[] = {
    {"echoargs", EchoArgs, "<words>", "print the argument count"},
};

[[noreturn]] void Sessions() {
  for (;;) {
    ConsoleStart();
    ConsolePrintf("session\n");
    char c = 0;
    for (;;) {
      if (!ConsoleReadChar(&c) || c == 'c') {
        ConsoleClose();
        break;
      }
      if (c == 'r') {
        ConsoleRestore();
        ConsoleRestore();  // a second one finds nothing to put back
        ConsolePrintf("restored\n");
        while (ConsoleReadChar(&c) && c != '\n') {
        }
        break;
      }
      ConsolePrintf("key %c\n", c);
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigaddset(&usr1, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  ConsoleOpen();
  if (argc > 1 && std::strcmp(argv[1], "fill") == 0) {
    ConsolePrintf("%s", std::string(2000, 'a').c_str());
    ConsolePrintf("%s", std::string(2000, 'a').c_str());
    ConsolePrintf("%s", std::string(3000, 'b').c_str());
    ConsolePrintf("\n");
  }
  ConsolePrintf("probe ready\n");
  if (argc > 1 && std::strcmp(argv[1], "sessions") == 0) {
    std::thread([] { Sessions(); }).detach();
  } else {
    std::thread([] { ConsoleRun(kCommands, 1); }).detach();
  }
  for (;;) {
    int signal = 0;
    sigwait(&usr1, &signal);
    if (signal == SIGUSR2) std::exit(0);
    ConsoleWriteBootLog();
    ConsolePrintf("late print\n");
  }
}
