#pragma once
// The records of scanner access: connection kinds, pipe kinds and flags, the SSID
// record, the device entry `OsUsbFind`, the open request `OsUsbOpen` and the device
// record `OsUsbInfo` an open fills. The device entry is plain data (fixed texts,
// little-endian integers, byte arrays and one borrowed reference) and is copied whole.
#include <cstddef>
#include <cstdint>

#include "hostlib/port/usbpipe.h"
#include "hostlib/port/waitset.h"

class COsSocket;
struct OsUsbInfo;

// Connection kind of an entry.
enum eosusbwire : int32_t {
  OS_USBWIRE_UNDEFINED = 0,
  OS_USBWIRE_USB = 1,
  OS_USBWIRE_ETHER = 2,
  OS_USBWIRE_WIFI = 4,
  OS_USBWIRE_1394 = 8,
  OS_USBWIRE_STATICIP = 16,
  OS_USBWIRE_LAST = 17,
};
// The short text of a wire; values that name no kind give their bare number, anything
// outside 0 to 17 "???".
const char* OsUsbWireText(int32_t wire);

// Pipe kinds; every per-pipe table is indexed by this value, 1 to 12 are real pipes.
enum eosusbpipe : int32_t {
  OS_USBPIPE_UNDEFINED = 0,
  OS_USBPIPE_BULKIN = 1,
  OS_USBPIPE_BULKOUT = 2,
  OS_USBPIPE_CONTROL = 3,
  OS_USBPIPE_IMAGEFRONT = 4,
  OS_USBPIPE_IMAGEREAR = 5,
  OS_USBPIPE_INTERRUPT = 6,
  OS_USBPIPE_BULKINTERRUPT = 7,
  OS_USBPIPE_LOCKIN = 8,
  OS_USBPIPE_LOCKOUT = 9,
  OS_USBPIPE_MGRIN = 10,
  OS_USBPIPE_MGROUT = 11,
  OS_USBPIPE_BULKOUTINTERRUPT = 12,
  OS_USBPIPE_LAST = 13,
};

// Pipe flags (a 32-bit set). LAST is 0x41 (pause and remove-from-net), not a bit of its own.
constexpr uint32_t OS_USBPIPEFLAGS_UNDEFINED = 0x00;
constexpr uint32_t OS_USBPIPEFLAGS_PAUSE = 0x01;
constexpr uint32_t OS_USBPIPEFLAGS_ALTERNATE = 0x02;
constexpr uint32_t OS_USBPIPEFLAGS_MONITORBUTTONEVENTS = 0x04;
constexpr uint32_t OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS = 0x08;
constexpr uint32_t OS_USBPIPEFLAGS_BULKINTERRUPT = 0x10;
constexpr uint32_t OS_USBPIPEFLAGS_REMOVEFROMWINDOWS = 0x20;
constexpr uint32_t OS_USBPIPEFLAGS_REMOVEFROMNET = 0x40;
constexpr uint32_t OS_USBPIPEFLAGS_LAST = 0x41;

enum eosusbconnection : int32_t {
  OS_USBCONNECTION_UNDEFINED = 0,
  OS_USBCONNECTION_CONNECTED = 1,
  OS_USBCONNECTION_DISCONNECTED = 2,
};

// The SSID record: the text, the same bytes, their count and the hex text.
struct OsUsbSsid {
  char szSsid[33];
  uint8_t abSsid[32];
  uint8_t bLength;
  char szSsidHex[65];
};
static_assert(sizeof(OsUsbSsid) == 131, "the SSID record is 131 bytes");

// The device entry. Texts are zero-terminated in fixed arrays (empty: absent).
struct OsUsbFind {
  int32_t eosusbwire;
  char szGroup[16];
  char szModelName[32];
  char szSerialNumber[64];
  uint32_t sizetMaxChunkSize;
  OsUsbInfo* posusbinfo;  // borrowed, never owned; meaningful only in this process
  int32_t eosusbversion;
  int32_t lVid;
  int32_t lPid;
  uint8_t abWireData[256];
  int32_t eosusbconnection;
  char szAddress[256];
  char szDevicefilename[32];
  char szDeviceType[32];
  char szFlatbedIntegrated[32];
  uint32_t ulFlags;
  uint32_t ulPnpState;
  uint8_t bDeviceConfigMatch;
  char szDeviceFriendlyName[64];
  char szFolder[32];
  char szMfg[256];
  char szMdl[256];
  uint8_t bComplete;
  uint8_t bDeviceFound;
  char szDirectory[512];
  char szResourceModelName[32];
  char szResourceDeviceType[32];
  char szResourceDevicefilename[32];
  uint32_t ulAdapterIndex;
  char szDnsSuffix[256];
  char szAdapterDescription[128];
  char szNicFriendlyName[128];
  char szNicGuid[64];
  OsUsbSsid ossid;
  char szSsidAdhoc[16];
  uint32_t ulMtu;
  char szIpdns[256];
  char szIpv4[32];
  char szIpv6[64];
  uint8_t abIpv4[4];
  uint8_t abIpv6[16];
  char szLockPortIn[16];
  char szLockPortOut[16];
  char szEventPortIn[16];
  char szService[256];
  uint32_t ulTtl;
  char szHost[256];
  char szMdnsName[256];
  uint16_t usPriority;
  uint16_t usWeight;
  char szNetSerialNumber[64];
  char achText[1024];
  uint8_t bStaticipOnline;
  uint32_t ulRevision;
  char szUsbSerialNumber[65];
  uint8_t bSurpriseRemoval;
  int32_t lSurpriseCountdown;
  int64_t llSeenTime;
  int64_t llStaticipTime;
};

// `ulFlags` bit 0: the open found the device's configuration marked scanning-disabled.
constexpr uint32_t OS_USBFIND_FLAG_SCANNINGDISABLED = 0x1;
// `ulPnpState` values.
constexpr uint32_t OS_USBPNP_NONE = 0;
constexpr uint32_t OS_USBPNP_ADDED = 1;
constexpr uint32_t OS_USBPNP_REMOVED = 2;

// One entry of an open request's pipe table; the first entry whose kind is outside
// 1 to 12 ends the table.
struct OsUsbOpenPipe {
  int32_t eosusbpipe;
  uint8_t endpoint;
  uint32_t flag;
  char socketport[16];
};
constexpr int OS_USBOPEN_PIPES = 14;

// The open request.
struct OsUsbOpen {
  OsUsbFind* pvHandle;       // the entry to open
  uint8_t bGroup;            // the group flag
  uint8_t bStillImage;       // the opener is the still-image driver itself
  uint8_t bSkipLock;         // open without the lock exchange
  uint8_t bOwned;            // the connection owns this copy of the request
  int32_t lLockTimeout;      // milliseconds; -1 no limit
  uint8_t configuration;
  uint8_t interface;
  uint8_t alternate;
  OsUsbOpenPipe pipe[OS_USBOPEN_PIPES];
  OsUsbFind osusbfind;       // the open's copy of the device entry
};

// The wait set of a pipe holds at most this many handles.
constexpr uint32_t OS_USBPIPE_WAITSET = 8;

// One pipe of a USB connection, as the transfer routine uses it: the transport handle
// (the device's control handle for the control pipe, an endpoint's handle for the
// others), the overlapped record whose event is the completion event (manual reset),
// the cancel event, the cross-process pause and alternate events and the pipe mutex
// (named objects of namedsync.h, 0 when the pipe has none), and the wait set: the
// completion event first, then the cancel, pause and alternate events as they exist.
// A handle the driver reported invalid moves to the retired slots and is closed with
// the record.
struct OsUsbPipeRecord {
  OsPortUsbDevice* posdevice;
  OsPortUsbPipe* pospipe;
  uint8_t u8Address;  // the endpoint's address; a reset names it
  OsPortUsbOverlapped overlapped;
  OsPortEvent* poseventCancel;
  uint32_t u32PauseEvent;
  uint32_t u32AlternateEvent;
  uint32_t u32Mutex;
  uint32_t u32WaitCount;
  OsPortWaitItem aWait[OS_USBPIPE_WAITSET];
  OsPortUsbDevice* posdeviceRetired;
  OsPortUsbPipe* pospipeRetired;
};

// The device record an open fills: the entry, its connection state and the open
// connection's per-pipe sockets and handles (null or -1 when closed), and on USB the
// per-pipe transfer records.
struct OsUsbInfo {
  OsUsbFind osusbfind;
  int32_t eosusbconnection;
  COsSocket* apossocket[OS_USBPIPE_LAST + 1];
  intptr_t ahPipe[OS_USBPIPE_LAST + 1];
  OsUsbPipeRecord apipe[OS_USBPIPE_LAST + 1];
};

// Whether the pipe's record holds a transport handle.
bool OsUsbPipeIsOpen(const OsUsbPipeRecord* record);
// Rebuilds the record's wait set from its events: completion, cancel, pause, alternate.
void OsUsbPipeWaitSetBuild(OsUsbPipeRecord* record);
// Closes every handle, event and named object of the records and clears them.
void OsUsbPipeRecordsFree(OsUsbInfo* info);
