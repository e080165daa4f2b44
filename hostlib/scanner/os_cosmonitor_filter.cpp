// The client's filter file (FilterSet, FilterRead) and the service's filter list
// (FilterLoad, FilterAdd, FilterRemove).
#include "hostlib/scanner/os_cosmonitor.h"

// Placeholders until the filter work lands here: each answers as without a filter.
const char* COsMonitor::FilterRead() { return nullptr; }
EOSSTS COsMonitor::FilterSet(const char*, const char*, const char*, char**, const char*, const char*) {
  return OS_STS_FAIL;
}
bool COsMonitor::FilterLoad(char*, size_t) { return false; }
bool COsMonitor::FilterAdd(const char*) { return false; }
void COsMonitor::FilterRemove(const char*) {}
