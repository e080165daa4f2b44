#pragma once
// The scanner's settings reply in the library's own terms: the "SystemStatus" values, one
// device entry per way to reach the scanner, and those entries as a device list.
#include <cstddef>

#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsDeviceList;

// Entries of the array BuildOsUsbFindArray makes, indexed by wire code.
constexpr int OS_WEBAPI_ENTRIES = 17;
// The largest device list CreateDeviceList writes (its terminator included).
constexpr size_t OS_WEBAPI_DEVICELIST = 131072;

class COsWebApi {
 public:
  // Reads the JSON reply; true when it is JSON (every member then looked up, a missing
  // one zero or empty). clear: the record is cleared first.
  bool ParseSettings(const char* json, OsWebApiSettings* settings, bool clear);
  // 17 entries (OsMemAlloc, freed by the caller): 1 USB, 2 Ethernet, 4 Wi-Fi, 16 static
  // IP, each completed from the definitions (may be null); host is the address or name
  // the scanner was reached through (may be empty). Null when it cannot be allocated.
  OsUsbFind* BuildOsUsbFindArray(const OsWebApiSettings* settings, COsDeviceList* definitions, const char* host);
  // The entries as a <devicelist> text (OsMemAlloc, at most 131,072 bytes); array and
  // definitions may be null. Null when it cannot be allocated or does not fit.
  char* CreateDeviceList(const OsWebApiSettings* settings, const OsUsbFind* array, COsDeviceList* definitions);
};
