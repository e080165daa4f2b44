#pragma once
// The scanner's settings as the client's ".inquiry" file holds them, and the setup
// program's rebuild of the ".filter" device list.
#include <cstddef>

#include "hostlib/scanner/os_cosusbparts.h"

// The ".inquiry" text of a record: one JSON object "SystemStatus" with every member as a
// JSON string, one member a line, without a line end after the last "}". Text values are
// written so that COsWebApi::ParseSettings reads the same record back ('%' as "%25",
// then quote, backslash and control characters escaped); a value whose written form would
// pass 511 characters is cut before the piece that does not fit. false when the text does
// not fit size (out then empty).
bool OsWirewebInquiryText(const OsWebApiSettings* settings, char* out, size_t size);

// The values a new settings reply leaves in the ".inquiry" file: the previous record
// counts only for the same Vid and Pid; USB_HOST_CONNECTED 0 keeps a previous non-zero
// one; ETH0_CARRIER_DETECTED is 1; an empty ETH0 or Wi-Fi address keeps that adapter's
// previous values, an empty HostName the previous name.
void OsWirewebMergeSettings(const OsWebApiSettings* fresh, const OsWebApiSettings* previous, OsWebApiSettings* merged);

// For a setup program: rebuilds RootCommonDirectoryShared/vudaduzidevaziro/filters/
// <ModelDirectoryReal>.filter from the USB devices of the device library's "DEVICECONFIG"
// and the network devices of the old file, starting and stopping the host library around
// it; true when the file was written. A list that does not fit 64 KiB is not written.
extern "C" bool OsUsbSetupFilterFile(void);

// OsUsbSetupFilterFile's work with the library started: the path's folder made, the text
// built and written. Tests call it with their own configuration.
bool OsUsbSetupFilterFileWrite();
