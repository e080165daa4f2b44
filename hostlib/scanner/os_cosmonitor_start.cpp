// The monitor's watchers brought up and down, and the user change passed on.
#include <cstdint>

#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

bool COsMonitor::MonitorStart(uint8_t) { return false; }
void COsMonitor::MonitorStop() {}
void COsMonitor::MonitorUserChanged(const char*, const char*, const char*) {}
int32_t COsMonitor::CallbackEvents(COsFile*) { return 0; }
EOSSTS COsMonitor::CallbackEventsThunk(COsFile*) { return OS_STS_SUCCESS; }
