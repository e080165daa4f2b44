// Runs the debug console on its terminal. "fill" first prints 2000 'a' twice and
// then 3000 'b' characters. On SIGUSR1 the main thread writes the power-on log and one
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
  std::thread console([] { ConsoleRun(kCommands, 1); });
  console.detach();
  for (;;) {
    int signal = 0;
    sigwait(&usr1, &signal);
    if (signal == SIGUSR2) std::exit(0);
    ConsoleWriteBootLog();
    ConsolePrintf("late print\n");
  }
}
