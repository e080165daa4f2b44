#pragma once
// The USB open's decisions that need no device: which entries of the request's pipe
// table a USB connection keeps, the USB version the read data alignment stands for, the
// device-descriptor check, the driver's endpoint list, and which endpoint each pipe is
// opened on. `COsUsbImpl::OpenAndDeviceLock` runs them in its order; each logs its own
// lines.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusbtypes.h"

// The request's table, read in its order (ending at a pipe value of 0 or 13 and more,
// or after the 14th entry), filtered into table, which is indexed by pipe value and
// cleared first. serviceMode is the scanner-service mode; platform the platform code
// (1 here as on Windows). Returns the lock-endpoint flag: a lock-in or lock-out pipe in
// any of the request's first 13 entries.
bool OsUsbUsbFilterTable(const OsUsbOpen& request, int32_t serviceMode, int32_t platform,
                         OsUsbOpenPipe table[OS_USBOPEN_PIPES]);

// The USB version of a read data alignment: 0x300 from 1024, 0x200 from 512, otherwise
// 0x101 with its line.
int32_t OsUsbVersionFromAlignment(uint32_t alignment);

// The channel-information answer: 0, or 1 with its line (status, 12, length) when the
// call failed or the answer is not 12 bytes. *alignment is the read data alignment.
EOSSTS OsUsbCheckChannelInfo(EOSSTS status, const void* answer, uint32_t length, uint32_t* alignment);

// The device-descriptor answer: 0, or 1 with its line when the call failed, the answer
// is not 18 bytes or its first byte is not 18. The fields are logged.
EOSSTS OsUsbCheckDeviceDescriptor(EOSSTS status, const void* answer, uint32_t length);

// The driver's 68-byte endpoint list: at most 8 entries into list (a count above 8
// keeps the first 8 and logs the rest). Returns the entries kept.
uint32_t OsUsbEndpointList(const void* answer, uint32_t length, OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints]);

// The pipe mapping. The bulk interrupt (entry 7) becomes the interrupt pipe (entry 6)
// on the first IN endpoint of its number that is an interrupt or bulk endpoint, and is
// cleared in any case. Then each endpoint, in list order, is given to the first pipe
// (pipe values 1 to 12) that matches it and has none yet; endpoint[pipe] is the
// endpoint's index in the list, or -1.
void OsUsbMapPipes(OsUsbOpenPipe table[OS_USBOPEN_PIPES], const OsPortUsbEndpoint* list, uint32_t count,
                   int32_t endpoint[OS_USBOPEN_PIPES]);

// Whether a pipe value is read through (1, 4, 5, 8, 10) or written through (2, 9, 11, 12).
bool OsUsbIsReadPipe(int32_t pipe);
bool OsUsbIsWritePipe(int32_t pipe);
