#pragma once
// The I/O-control requests of a connection (`eosusbioctl`): each addresses one pipe, has
// a name for the trace and a tag for its hex dumps; and the transfer trace.
#include <cstdint>

enum eosusbioctl : int32_t {
  OS_USBIOCTL_UNDEFINED = 0,
  OS_USBIOCTL_BULKIN = 1,
  OS_USBIOCTL_BULKOUT = 2,
  OS_USBIOCTL_CONTROL = 3,
  OS_USBIOCTL_IMAGEFRONT = 4,
  OS_USBIOCTL_IMAGEREAR = 5,
  OS_USBIOCTL_INTERRUPT = 6,
  OS_USBIOCTL_CANCELIOBULKIN = 7,
  OS_USBIOCTL_CANCELIOBULKOUT = 8,
  OS_USBIOCTL_CANCELIOCONTROL = 9,
  OS_USBIOCTL_CANCELIOIMAGEFRONT = 10,
  OS_USBIOCTL_CANCELIOIMAGEREAR = 11,
  OS_USBIOCTL_CANCELIOINTERRUPT = 12,
  OS_USBIOCTL_TIMEOUTBULKIN = 13,
  OS_USBIOCTL_TIMEOUTBULKOUT = 14,
  OS_USBIOCTL_TIMEOUTCONTROL = 15,
  OS_USBIOCTL_TIMEOUTIMAGEFRONT = 16,
  OS_USBIOCTL_TIMEOUTIMAGEREAR = 17,
  OS_USBIOCTL_TIMEOUTINTERRUPT = 18,
  OS_USBIOCTL_RESETALL = 19,
  OS_USBIOCTL_SCSIIN = 20,
  OS_USBIOCTL_SCSIOUT = 21,
  OS_USBIOCTL_RETRYBULKIN = 22,
  OS_USBIOCTL_RETRYBULKOUT = 23,
  OS_USBIOCTL_RETRYCONTROL = 24,
  OS_USBIOCTL_RETRYIMAGEFRONT = 25,
  OS_USBIOCTL_RETRYIMAGEREAR = 26,
  OS_USBIOCTL_RETRYINTERRUPT = 27,
  OS_USBIOCTL_GETCHUNKSIZEBULKIN = 28,
  OS_USBIOCTL_GETCHUNKSIZEBULKOUT = 29,
  OS_USBIOCTL_GETCHUNKSIZECONTROL = 30,
  OS_USBIOCTL_GETCHUNKSIZEIMAGEFRONT = 31,
  OS_USBIOCTL_GETCHUNKSIZEIMAGEREAR = 32,
  OS_USBIOCTL_GETCHUNKSIZEINTERRUPT = 33,
  OS_USBIOCTL_SCANBEGIN = 34,
  OS_USBIOCTL_DEVICEINFO = 39,
  OS_USBIOCTL_SETMINIMUMDATAXFER = 40,
  OS_USBIOCTL_BULKINVARIABLE = 41,
  OS_USBIOCTL_IMAGEFRONTVARIABLE = 42,
  OS_USBIOCTL_IMAGEREARVARIABLE = 43,
  OS_USBIOCTL_LOCKIN = 44,
  OS_USBIOCTL_LOCKOUT = 45,
  OS_USBIOCTL_MGRIN = 46,
  OS_USBIOCTL_MGROUT = 47,
  OS_USBIOCTL_CANCELIOLOCKIN = 48,
  OS_USBIOCTL_CANCELIOLOCKOUT = 49,
  OS_USBIOCTL_CANCELIOMGRIN = 50,
  OS_USBIOCTL_CANCELIOMGROUT = 51,
  OS_USBIOCTL_BULKOUTINTERRUPT = 52,
  OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT = 53,
  OS_USBIOCTL_LAST = 54,
};

// The trace name of a value ("???" for 35 to 38 and outside 0 to 53), its request-dump
// tag and its result-dump tag (control: by the direction bit of the request's first byte).
const char* OsUsbIoctlName(int32_t ioctl);
const char* OsUsbIoctlRequestTag(int32_t ioctl);
const char* OsUsbIoctlResultTag(int32_t ioctl, const void* request, uint32_t requestLength);

// Trace phases: 1 a request before it runs, 2 the completion of a read with its data,
// 3 a write or host-to-device control request before it runs, with its outgoing data.
constexpr int OS_USBTRACE_REQUEST = 1;
constexpr int OS_USBTRACE_COMPLETION = 2;
constexpr int OS_USBTRACE_OUTGOING = 3;

// Writes the trace of one transfer while logging is on: the argument line, the request
// dump and the data dump, each cut to the display length and to the 2,048-byte line.
void TraceIoctl(int phase, int32_t ioctl, const void* request, uint32_t requestLength, const void* data,
                uint32_t dataLength, int32_t timeout, int32_t timeoutSecond);

// The pipe an I/O-control code acts on (0 for none or an unknown code).
int32_t OsUsbIoctlPipe(int32_t code);
