// Device snapshots: private copies of the devices a monitor knows for one wire.
#include <cstdint>

#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

COsDeviceList* COsMonitor::MonitorGetSnapshot(bool, bool, int32_t) { return nullptr; }
