#pragma once
// The pieces of the client's filter request that stand on their own: the address list
// (addresses, host names and pairing codes) and the plain write's text.
#include <cstddef>
#include <string>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsWebApi;
class COsDeviceList;
struct OsWebApiSettings;

// The whole content of a ".filter" file while a plain write is in progress.
extern const char kOsMonitorUpdatingMarker[];

// The entries an address list is asked for, and the room one entry has.
constexpr size_t OS_MONITOR_ADDRESSES = 8;
constexpr size_t OS_MONITOR_ADDRESS_SIZE = 128;

// One entry as it is asked: an entry holding a '.' or shorter than eight characters as
// it is; otherwise a pairing code (trimmed, lower-cased, 'o' read as '0', 'l' and 'i' as
// '1') whose first eight hexadecimal digits are the IPv4 address, most significant byte
// first; a code that is not all hexadecimal as it is. out is emptied when the entry
// does not fit it.
void OsMonitorAddressEntry(const char* entry, char* out, size_t size);
// Whether an entry can stand as the host of a request URL: letters, digits, '.', '-',
// '_' and an optional ":port", so that no entry changes the path or the target.
bool OsMonitorAddressUsable(const char* entry);
// Splits a blank-separated list into at most eight converted entries; entries that do not
// fit their 128-byte place are left out with a line. The number of entries.
size_t OsMonitorAddressList(const char* list, char (*entries)[OS_MONITOR_ADDRESS_SIZE], size_t max);

// The plain write's filter: the caller's device list with the first value of each
// per-connection element emptied (with "<ssidadhoc>true</ssidadhoc>" only the adapter
// index's) and every other value passed through the XML value filter, since other
// processes read the file.
std::string OsMonitorPlainFilter(const char* deviceList);

// Asks the entries of an address list in turn for the scanner's settings
// ("http://<entry>/api/config/settings") until one answers with settings from which
// device entries are built: 0 with *array (OsMemAlloc, the caller frees it), *settings
// and the entry in match; 14 when none answered; 1 when a reply was no JSON (the rest
// is not asked) or nothing could be asked.
EOSSTS OsMonitorAskAddresses(const char* addresses, COsWebApi* webapi, COsDeviceList* definitions,
                             OsWebApiSettings* settings, OsUsbFind** array, char* match, size_t matchSize);

// How long a filter request waits for the service's status file before it fails: 20 s;
// 0 or less sets that again. Tests shorten it.
void OsMonitorFilterSetStatusWaitMs(int32_t ms);
int32_t OsMonitorFilterStatusWaitMs();

// Reads a client's filter file whole (quiet, 10,000 ms lock), again every 100 ms while it
// holds the updating marker, for at most ten seconds: 0 with the text in *text
// (OsMemAlloc, the caller frees it), else the failed read's status (5 when the marker
// stayed; *text then null).
EOSSTS OsMonitorReadFilter(const char* path, char** text);
