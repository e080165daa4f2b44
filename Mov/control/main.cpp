// The motion program: options, the optional daemon mode, the application main, and
// the framework callbacks this program supplies.
#include <stdio.h>
#include <unistd.h>

#include "Mov/control/AppMain.h"
#include "Mov/control/MovAssert.h"
#include "Shared/common/src/Console.h"
#include "platform/qp/qassert.h"
#include "platform/qp/qpcpp.h"

void QP::QF::onStartup() {
  QF_setTickRate(1000U);
  QP::QFCritSect cs;
  ConsolePrintf("In QP::QF::onStartup \n");
}

void QP::QF::onCleanup() {
  QP::QFCritSect cs;
  ConsolePrintf("In QP::QF::onCleanup \n");
}

void QF_onClockTick() { QP::QF::tickX_(0U, nullptr); }

extern "C" void Q_onAssert(char const* module, int location) { MovReportAssertion(module, location); }

int main(int argc, char** argv) {
  bool daemonMode = false;
  int option;
  while ((option = getopt(argc, argv, "b")) != -1) {
    if (option == 'b') daemonMode = true;  // other options are ignored
  }
  if (daemonMode) {
    {
      QP::QFCritSect cs;
      ConsolePrintf("--- Daemonizing ---\n");
    }
    if (daemon(0, 0) != 0) {
      perror("daemon");
      return 1;
    }
  }
  return AppMain();
}
