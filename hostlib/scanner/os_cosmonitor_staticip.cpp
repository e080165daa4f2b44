// The static-IP monitor: scanners configured by address, found by their lock port.
#include <cstdint>

#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

uint32_t COsMonitor::StaticipProc(COsThread* thread) {
  thread->Exit();
  return 0;
}
void COsMonitor::Staticip(COsThread*) {}
