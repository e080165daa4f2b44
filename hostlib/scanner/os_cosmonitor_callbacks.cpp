// The client callbacks: the slot-list path and the per-client path.
#include <cstdint>

#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

int32_t COsMonitor::MonitorPnpListRegistercallback(COsFile*) { return 0; }
int32_t COsMonitor::MonitorNewPnpListRegistercallback(const char*) { return 0; }
EOSSTS COsMonitor::MonitorPnpListThunk(COsFile*) { return OS_STS_SUCCESS; }
void COsMonitor::MonitorNewPnpListThunk(void*, const char*) {}
