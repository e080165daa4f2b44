// The scanner monitor object: construction, destruction, the watchers' callbacks in the
// service and the service's own dispatcher.
#include "hostlib/scanner/os_cosmonitor.h"

#include "hostlib/scanner/os_cosdevicelist.h"

COsMonitor::COsMonitor(int32_t mode, const char*, const char*, void*, void*, int32_t programStart, char*, int32_t,
                       bool useNewPnpList)
    : m_eosmonitormode(mode), m_bProgramStart(programStart != 0 ? 1 : 0), m_bUseNewPnpList(useNewPnpList ? 1 : 0) {}
COsMonitor::~COsMonitor() = default;
void COsMonitor::MonitorStop() {}
COsDeviceList* COsMonitor::MonitorGetSnapshot(bool, bool, int32_t) { return nullptr; }
char* COsMonitor::NicsGet() { return nullptr; }
bool COsMonitor::NicsRevert(const char*, void*) { return false; }
bool COsMonitor::NicsScanSsid(const char*, void*, void*) { return false; }
bool COsMonitor::NicsSet(void*, void*) { return false; }
