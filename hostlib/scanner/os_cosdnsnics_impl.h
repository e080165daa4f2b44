#pragma once
// Helpers shared by the files of COsDnsNics.
#include <cstddef>

#include "hostlib/scanner/os_cosdnsnics.h"

// The mDNS trace switch of the process logger.
bool OsDnsMdnsTrace();
// The verbose console mode: the flag of the last monitor start.
bool OsDnsConsoleVerbose();
// The address of nic as text (empty for an unknown family).
void OsDnsNicAddressText(const OsNicAddress& nic, char* text, size_t size);
// The generated open WLAN profile for ssid, named name; false when it does not fit.
bool OsDnsOpenProfile(char* xml, size_t size, const char* name, const OsUsbSsid& ssid);
