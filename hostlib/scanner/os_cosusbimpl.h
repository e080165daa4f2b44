#pragma once
// The scanner connection object behind `COsUsb`: one per connection of a host process.
// Its members are declared once, here, in their fixed order; the constructor's monitor
// mode makes it a device connection (0), a holder of a scanner monitor only (1 to 3) or
// both (4).
#include <atomic>
#include <memory>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsUsb;
class COsXmlTask;
struct OsUsbTransferCall;
struct OsUsbOpenRun;
struct OsUsbIoctlCall;
struct OsUsbSocketCall;
enum class OsUsbStep : int;
class COsThread;
class COsFile;
class COsResource;
class COsMonitor;
class COsUsbProbe;
class COsDeviceList;
class COsUsbPnpList;
struct OsUsbProbeEntry;

// The header of every block on the network lock and data connections.
struct BlockHeader {
  uint32_t ulLength;  // total, header included
  uint16_t usVersion;
  uint16_t usHeaderLength;
  uint32_t ulSequence;
  uint32_t ulLockId;
};
static_assert(sizeof(BlockHeader) == 16, "the block header is 16 bytes");

struct OsUsbRetry {
  int32_t lRetries;  // attempts after the first
  int32_t lTimeout;  // milliseconds
};

struct OsUsbPorts {
  int32_t lLockIn, lLockOut, lControl, lBulkIn, lBulkOut, lImageFront, lImageRear, lMgrIn, lMgrOut, lBulkInterrupt,
      lInterrupt, lBulkOutInterrupt, lReadTimeout;
};

// The request handed to the interrupt thread.
struct OsUsbInterrupt {
  uint32_t ulSize;  // 32
  COsUsb* posusb;
  int32_t eosusbpipe;
  void* pvCommand;
  uint32_t ulCommandSize;
  void* pvData;
  uint32_t ulDataSize;
};

typedef EOSSTS (*OsUsbCallbackFn)(void* a_pvArg);
constexpr int OS_USBCALLBACK_KINDS = 10;

// Callback kinds.
enum eosusbcallback : int32_t {
  OS_USBCALLBACK_TRANSFER = 1,
  OS_USBCALLBACK_CONNECTIONCHANGED = 2,
  OS_USBCALLBACK_SIMULATION = 5,
  OS_USBCALLBACK_PNPLISTCHANGED = 8,
};

// The record handed to a connection's callbacks, 600 bytes by position. The context and
// the owner are 32-bit fields: they carry the low 32 bits of what was registered.
struct OsUsbCallbackInfo {
  int32_t lSize;  // 600
  int32_t eosusbpipe;
  int32_t eosusbcallback;
  uint32_t pvContext;
  int32_t lVid;
  int32_t lPid;
  char szSerialNumber[512];
  int32_t lTimeout;
  int32_t lReserved;
  int32_t lEnded;
  uint8_t abInterrupt[32];  // the interrupt request; its last word the transfer's byte count
  int32_t eosusbconnection;
  uint8_t abReserved[12];
  uint32_t ulDevice;
};
static_assert(sizeof(OsUsbCallbackInfo) == 600, "the callback record is 600 bytes");
static_assert(offsetof(OsUsbCallbackInfo, lTimeout) == 536, "the time-out lies at 536");
static_assert(offsetof(OsUsbCallbackInfo, abInterrupt) == 548, "the interrupt request lies at 548");
static_assert(offsetof(OsUsbCallbackInfo, ulDevice) == 596, "the owner lies at 596");

// The simulation handler of a pipe (kind 5): channel, cancel flag, input and its size,
// data buffer and its size, byte-count destination, time-out, callback record, thread.
typedef EOSSTS (*OsUsbSimulationFn)(void* a_pvContext, int32_t a_lChannel, bool a_blCancel, void* a_pvIn,
                                    uint32_t a_u32InSize, void* a_pvData, uint32_t a_u32DataSize, uint32_t* a_pu32Count,
                                    int32_t a_lTimeout, OsUsbCallbackInfo* a_poscallbackinfo, COsThread* a_posthread);

// The still-image driver's I/O-control codes.
constexpr uint32_t OS_IOCTL_CANCEL_IO = 0x80002004;
constexpr uint32_t OS_IOCTL_WAIT_ON_DEVICE_EVENT = 0x80002008;
constexpr uint32_t OS_IOCTL_GET_CHANNEL_ALIGN_RQST = 0x80002014;
constexpr uint32_t OS_IOCTL_RESET_PIPE = 0x8000201C;
constexpr uint32_t OS_IOCTL_GET_USB_DESCRIPTOR = 0x80002020;
constexpr uint32_t OS_IOCTL_SEND_USB_REQUEST = 0x80002024;
constexpr uint32_t OS_IOCTL_GET_PIPE_CONFIGURATION = 0x80002028;
constexpr uint32_t OS_IOCTL_SET_TIMEOUT = 0x8000202C;
constexpr uint32_t OS_IOCTL_SCANNER_CLASS_REQUEST = 0x00190012;
// A time-out without limit.
constexpr int32_t OS_USB_INFINITE = -1;

// The pipe constant's name ("OS_USBPIPE_BULKIN", ...), "OS_USBPIPE_???" outside 0 to 13.
const char* OsUsbPipeConstantName(int32_t pipe);
// The text buffer of each lock request builder.
constexpr uint32_t OS_USB_TASKBUFFER = 65536;

// The slot step's reading of a device configuration (length bytes in config, which has
// room for one more): the <device> element whose friendly name equals friendlyName
// exactly fills entry as a complete USB entry. False, with "Bad device config (can't
// find friendly name)...", when no element matches or its model or type is empty.
bool OsUsbSlotEntryFromConfig(char* config, size_t length, const char* friendlyName, const char* deviceFilename,
                              const char* serialNumber, OsUsbFind* entry);

// What one lock call keeps across its attempts.
struct OsUsbLockRetries {
  int busy = 2;
  bool wakingSeen = false;
  std::chrono::steady_clock::time_point wakingStart;
};

class COsUsbImpl {
 public:
  // Fifteen arguments in order; the facade passes its thirteen as arguments 2 to 14 and
  // true as the last. Ready() tells whether the object was made whole (a failure of a
  // lock file object, the probe, the slot object or a configuration buffer leaves it
  // not ready, and the facade then has no implementation).
  COsUsbImpl(COsUsb* a_posusb, COsResource* a_posresource, const char* a_szDevicefilename,
             const char* a_szDeviceFriendlyName, const char* a_szSerialNumber, bool a_blSkipClose,
             int32_t a_lMonitorMode, const char* a_szDeviceListXml, const char* a_szClientName, void* a_pvCallback,
             void* a_pvCallbackArg, int32_t a_lValue, char* a_szFilter, int32_t a_lFilterValue,
             bool a_blPnpListMonitor);
  // Teardown(true).
  ~COsUsbImpl();
  // The teardown in its fixed order: the pnp.list watch first when asked (its callback
  // reaches this object; false keeps it for a caller that hands it on), the slot object, the
  // full close, the monitor, the texts, the threads, the lock files, the probe and the
  // task builders. Every pointer member is left null; a second call does nothing more.
  void Teardown(bool a_blDeletePnpListMonitor);
  COsUsbImpl(const COsUsbImpl&) = delete;
  COsUsbImpl& operator=(const COsUsbImpl&) = delete;
  bool Ready() const { return m_blReady; }

  // The model of a scanner known only by its address: one lock and unlock over its lock
  // ports (given as decimal text; null, empty or "0": the driver's static-IP entry's)
  // tells its vendor and product ids, and the driver's static-IP entry with those ids is
  // written into buffer as a <device> element with the address as given and the given
  // ports. The buffer is empty when nothing was found; the connection's entry, request,
  // ports and open flag are as before. Refused on an open connection.
  void DiscoverStaticipModel(const char* a_szAddress, const char* a_szLockPortOut, const char* a_szLockPortIn,
                             const char* a_szEventPortIn, char* a_szBuffer, size_t a_sizeBuffer);
  // Which wires to use (1 to 17), the driver's device list (registered with the probe
  // once), the open options and the driver library; the first list, options and
  // library stay. 0, or 1 with its line.
  EOSSTS Init(int32_t a_lWires, const char* a_szDeviceListXml, const char* a_szOpenXml, COsFile* a_posfileLibrary);
  // Runs the probe and describes its first entry of the group (null or empty: any) in
  // the record; that entry becomes the connection's (copied into its own record). 0; 6
  // nothing found; 1 refused; or the probe's status.
  EOSSTS FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup);
  // Describes the probe's next entry of the group; the connection's entry stays. 0, 6, 1.
  EOSSTS FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup);
  // Copies a probe entry into the record, which points at info (may be null). 0, or 1
  // for a null argument.
  EOSSTS FillFind(OsUsbFind* a_posusbfind, const OsUsbProbeEntry* a_posusbprobeentry,
                  OsUsbInfo* a_posusbinfo = nullptr);
  // The wire's name for an entry (null: the connection's own; an entry, a record or a
  // probe entry, each beginning with the device entry). The formatted names are in a
  // 32-character buffer of the calling thread, valid until its next call.
  const char* GetWireName(const OsUsbFind* a_posusbfind);
  // The slot object's operations: add and remove need the object ("PnpAdd called at a
  // bad time..." and 1; "Remove called at a bad time..."); the resource and serial
  // number questions make it on first use (4 when it cannot be made).
  EOSSTS PnpAdd(const char* a_szDeviceXml);
  void PnpRemove();
  EOSSTS PnpIsResourceAvailable(const char* a_szResource);
  EOSSTS PnpGetSerialNumbers(char* a_szBuffer, size_t a_sizeBuffer);
  // The monitor's start: the mode argument is the monitor's verbose switch (0 quiet, any
  // other value 1: no value cut to 8 bits turns quiet), then the stored user change when
  // its logged-in text is "true". 0 started, 1 not; without a monitor "m_posmonitor is
  // NULL..." and 0.
  EOSSTS MonitorStart(int32_t a_lMonitorMode);
  // Stores "true" or "false", the session (16 bytes) and the user (256 bytes), then hands
  // the three texts as given to the monitor; without a monitor "m_posmonitor is NULL..."
  // and nothing stored.
  void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
  // The monitor's rows, each with its value when there is no monitor: null, 1, null,
  // null, false, false, false, nothing.
  const char* FilterRead();
  EOSSTS FilterSet(const char* a_szDeviceList, const char* a_szAddresses, const char* a_szWriteOnly, char** a_pszResult,
                   const char* a_szImage, const char* a_szDisplay);
  COsDeviceList* MonitorGetSnapshot(bool a_blFromServiceFiles, bool a_blFromCache, int32_t a_eosusbwire);
  char* NicsGet();
  bool NicsRevert(const char* a_szRequestFile, void* a_pvValue);
  bool NicsScanSsid(const char* a_szRequestFile, void* a_pvValue1, void* a_pvValue2);
  bool NicsSet(void* a_pvValue1, void* a_pvValue2);
  void MonitorStop();

  // Reads an osusbopen document into the request, keeping the first text given.
  EOSSTS LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen);

  // Takes this connection's right to its scanner: the reference count, the device lock
  // file of the PC (byte 0), and where the scanner needs it the scanner's own lock.
  // 0 held; 1 the lock file cannot be opened, the entry changed state while waiting or
  // the scanner's lock is not to be had; 4 busy.
  EOSSTS DeviceLock(int32_t a_lTimeout, const char* a_szCaller, int32_t a_lLogged, bool a_blReconnect,
                    bool a_blSpinHeld, uint16_t* a_pwVid, uint16_t* a_pwPid, bool a_blUsbReset);
  // Gives the right back: without force only a count above 1 is lowered; forced or at
  // count 1 everything is released.
  EOSSTS DeviceUnlock(bool a_blForce, bool a_blSpinHeld);
  int32_t IsDeviceLocked();
  // One I/O-control request over the network: each pipe is one TCP connection to the hub
  // (the device record's sockets), every block framed by a BlockHeader. 0; 1 refused or
  // failed; 4 busy; 5 time-out; 7 connection lost or device offline; 8 cancelled.
  EOSSTS IoctlSocket(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32CommandSize, void* a_pvData,
                     uint32_t a_u32DataSize, uint32_t* a_pu32Count, bool a_blReconnectOnly, int32_t a_lTimeout);
  // Closes and deletes the device record's sockets: the opened order backwards (the
  // writing pipes gracefully), then the rest; clears the partial blocks and lock flags.
  // While another network transfer runs, the sockets leave the record at once, are
  // cancelled, and are closed and deleted when the last transfer has ended.
  void FreeSockets();
  // Every change of presence: 1 connected (a reopen by wire, or event 3 when already
  // connected), 2 disconnected (a removal, or with force close a partial close without a
  // report). Quiet keeps the device lock; the spin-lock-held flag says the caller holds
  // the connection's spin lock. The connection-change callback runs once that lock is let
  // go: here when this call took it, else when its holder releases it (the answer then
  // cannot be returned: 0). 0, 1 refused or an unknown value, the reopen's failure, or
  // the callback's answer.
  EOSSTS OsUsbSetConnection(int32_t a_eosusbconnection, uint8_t a_bForceClose, uint8_t a_bQuiet,
                            uint8_t a_bSpinLockHeld);
  // Raises the connection changes that waited for the connection's spin lock, in order;
  // never with that lock held.
  void RaisePendingConnectionChanges();
  // The connection's spin lock (the device lock's), taken when take is set; whoever took it
  // raises, once it has let go, the connection changes that waited for it.
  class ConnectionSpin {
   public:
    ConnectionSpin(COsUsbImpl* impl, bool take);
    ~ConnectionSpin();
    ConnectionSpin(const ConnectionSpin&) = delete;
    ConnectionSpin& operator=(const ConnectionSpin&) = delete;

   private:
    COsUsbImpl* m_impl;
    bool m_took;
  };
  // Opens the connection's device: with a request a first open (refused on an open
  // connection), without one a reopen with the stored request. The device-configuration
  // check, then the open of the entry's wire. 0 open; 1 refused or failed; else the
  // chosen open's status.
  EOSSTS Open(OsUsbOpen* a_posusbopen, bool a_blLock);
  // The driver's configuration for the entry: false when the device's listed code fails
  // its signature check (the open stops); sets bit 0 of ulFlags when scanning is disabled.
  bool DeviceConfigCheck(OsUsbFind* a_posusbfind);
  // The network open: the request's pipe table filtered into the connection's table
  // (indexed by pipe value), the lock with the hub, the pnp.list watch or the "usbmonitor"
  // object, the control socket's buffers and the "InterruptThread". Without a request a
  // reopen with the stored table. A failure after the lock keeps the lock: the caller closes.
  EOSSTS OpenSocketAndDeviceLock(OsUsbOpen* a_posusbopen, bool a_blLock, bool a_blSpinHeld);
  // True on the thread that holds the device-lock spin (inside a lock exchange or an
  // unlock): such a thread never asks for the spin again.
  bool HoldsDeviceSpin() const;
  // Ends the connection: keep non-zero is the partial close (pipes and sockets only; the
  // threads and the device record stay for a reopen), zero the full close. 0, or 4 while
  // another close runs.
  EOSSTS Close(uint8_t a_bKeep, const char* a_szCaller, int32_t a_lLine);
  // A change of the watched pnp.list (on the watch's thread; the call the watch makes as
  // it starts, inside the open, changes nothing): the probe says whether the device is
  // listed; on the same wire its file and mDNS names are refreshed and it is reported
  // connected (the lock taken again, 30,000 ms, when a drop gave it back); gone, it is
  // reported disconnected and a lock still held goes back (the relock flag remembers it);
  // listed on another wire, the connection is rebuilt there (ReopenOnNewWire). Always 0.
  // After a rebuild this object is the old connection and deletes itself before it returns.
  EOSSTS MonitorPnpList(COsFile* a_posfile);
  // The handler's steps inside the callback's count: true when the connection was
  // rebuilt (this object is then the old one, for the caller to delete).
  bool MonitorPnpListChange(COsFile* a_posfile);
  // The callback's count: false (nothing counted) once a full close has begun.
  bool PnpListCallBegin();
  void PnpListCallEnd();
  // The full close's side: marks the connection closing and waits for a callback that
  // runs on another thread.
  void CloseAfterPnpListCall();
  // The rebuild on another wire: the state-2 report when connected, the setup texts
  // copied ("OsStrDup failed..." and 1 before anything changes), then under the facade's
  // rebuild (every facade call busy) the old connection cancelled, its calls waited for
  // and closed; a new connection for the same owner with the pnp.list watch, the monitor
  // and the user texts moved over, Init with the kept texts, the "models" selection with
  // the listed entry as its device, the open request from the kept open text, the open
  // with the lock (its result only logged), the callback tables back, the state-1
  // report, the forced unlock, the relock when m_blRelockInRebuild asks for it, and the
  // swap. 0; 1 copies failed, no facade to swap in
  // (a connection SetImpl handed in, a destruction or rebuild running) or no new
  // connection could be made. On 0, m_posusbimplSuccessor is the new connection.
  EOSSTS ReopenOnNewWire(const OsUsbFind* a_posusbfind);
  // Decides the connection's largest transfer chunk for the wire and keeps it (cached:
  // a kept one is answered as it is). USB: 256 KiB for USB 1.1, 2 MiB with both image
  // pipes, else 4 MiB, capped by the free page-table entries and the low-resources
  // flag; network: 1 MiB (or ForceMaxChunkSocket) lowered to what the bulk-in socket
  // grants for data; 1394: 2 MiB. 0 for a wire it does not know.
  uint64_t SetBufferSizes(int32_t a_eosusbwire, bool a_blCached);
  // The open device as one <device> element of the device list, one indentation level
  // less; without a buffer its 8,192-byte need. 1, with that need, when the element
  // does not fit the buffer.
  EOSSTS GetDeviceInfo(void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Count);
  // The I/O codes the network and USB answer alike: the minimum transfer, the chunk
  // sizes, the start of a scan and the device information. True when the code is one
  // of them, with its answer in *status.
  bool IoctlChunkCode(int32_t code, int32_t pipe, void* data, uint32_t dataSize, uint32_t* count, EOSSTS* status);
  // The sizes a time-out code (4 bytes) or a retry code (8 bytes) allows for its command
  // value and its data return; false, with the line naming the kind, otherwise.
  static bool IoctlValueSizesOk(bool retry, const void* command, uint32_t commandSize, const void* data,
                                uint32_t dataSize);
  // The interrupt thread's request record, empty, for the pipe.
  void ResetInterruptRequest(int32_t pipe);
  // Hands an interrupt request to the running interrupt thread and waits until it has
  // taken it (0); 1 when one already runs or the thread is not running. With trace, the
  // accepted request is traced first.
  EOSSTS HandInterruptRequest(int32_t pipe, void* command, uint32_t commandSize, void* data, uint32_t dataSize,
                              bool trace, int32_t wait);
  // Whether the open request's pipe table holds the pipe (at any place).
  bool HasOpenPipe(int32_t pipe) const;
  // One I/O-control request over USB, through the transfer routine: 0; 1 refused or
  // failed; 5 time-out; 7 offline or lost; 8 cancelled. A cancel code sets the pipe's
  // cancel event; a pipe time-out of 0 has no limit.
  EOSSTS Ioctl(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32CommandSize, void* a_pvData,
               uint32_t a_u32DataSize, uint32_t* a_pu32Count, bool a_blReconnectOnly, int32_t a_lTimeout);
  // Registers a callback: kinds 1, 4 and 5 per pipe (a pipe outside 1 to 12: all
  // twelve; kind 5 takes an OsUsbSimulationFn), kinds 2, 3, 6, 7 and 8 for the device
  // (kind 2 also reaches the monitor of a connection on the new pnp.list). 1 for any
  // other kind.
  EOSSTS SetCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_pfncallback,
                     void* a_pvcallbackarg);
  // Resets the open pipes through the control handle: 1 the lock pipes, 2 the data
  // pipes, anything else both. Always 0.
  EOSSTS UsbResetAll(int32_t a_lMode);
  // Opens a USB (or 1394) scanner: the request's table filtered, the control handle and
  // the device checks, each kept pipe opened on its endpoint with its events and named
  // objects, the host-side or the scanner's lock. 0; the lock's status; 1 for a handle,
  // event or check that failed, after everything this open made was released.
  EOSSTS OpenAndDeviceLock(OsUsbOpen* a_posusbopen);
  // Programs the driver's time-out for a USB pipe (0: 30 s, at most 120 s) and stores the
  // given value; returns the previous stored value.
  int32_t SetTimeout(int32_t a_eosusbpipe, int32_t a_lMilliseconds);
  // Every USB transfer: a read, write, control request, device-event wait, reset or
  // time-out change on the pipe, with the retry rules of the driver's errors. 0; 1
  // refused or failed; 5 time-out; 7 the device is lost (reported through
  // OsUsbSetConnection, taking the spin lock when a_blTakeSpinLock); 8 cancelled.
  EOSSTS LocalDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_u32Ioctl, void* a_pvIn, uint32_t a_u32InSize,
                              void* a_pvData, uint32_t a_u32DataSize, uint32_t* a_pu32Count, int32_t a_lTimeout,
                              OsUsbCallbackInfo* a_poscallbackinfo, COsThread* a_posthread, int32_t a_lReserved,
                              bool a_blTakeSpinLock);
  // Calls the function registered for (pipe, kind) with the record; 7 while closing.
  EOSSTS InvokeCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackInfo* a_poscallbackinfo);
  // Asks the process that waits on a pipe of the scanner (vid, pid, serial) to pause
  // (1), to resume (2) or to take data as if the scanner had sent it (3). 0 success;
  // 1 failure; 4 another process holds the pipe's owner mutex beyond 1 s; 9 this object
  // already holds a pause. A pause keeps the owner mutex (and the interface claim)
  // until the resume.
  EOSSTS RemoteControl(int32_t a_lVid, int32_t a_lPid, const char* a_szSerialNumber, int32_t a_eosusbpipe,
                       int32_t a_eosusbremotecontrol, uint32_t a_u32DataSize, const void* a_pvData);
  // RemoteControl for an open pipe flagged for pausing (not in still-image mode), with
  // the device record's ids (null: this connection's); 0 for any other pipe.
  EOSSTS PipeRemoteControl(const OsUsbInfo* a_posusbinfo, int32_t a_eosusbpipe, int32_t a_eosusbremotecontrol);
  // Closes every pipe's owner-mutex handle and forgets a held pause (the full close).
  void ClosePipeMutexes();
  // The named objects of an open pipe with these flags, as the USB open makes them: the
  // owner mutex (pause or alternate), the pause event and the alternate event (manual
  // reset), opened or made; then the pipe's wait set is rebuilt. 0, or 1 with a line.
  EOSSTS OpenPipeRemoteObjects(int32_t a_eosusbpipe, uint32_t a_ulFlags);
  // The owner's side of a pause or alternate event that ended the pipe's wait (the
  // transfer is already cancelled). A pause: the claim and the acknowledgement go to the
  // requester, then the wait for its resume (12: start the transfer again) or for the
  // cancel event (8); 7 when the wait fails. Alternate data: copied into data as the
  // transfer's bytes (0, *moved) with the ids into the record; 12 when there is no block.
  EOSSTS OwnerRemoteEvent(int32_t pipe, uint32_t handle, void* data, uint32_t dataSize, uint32_t* moved,
                          OsUsbCallbackInfo* info);
  // One lock reply (NUL-terminated): the model check and the status. 0 granted (retry
  // false) or to be retried (retry true); otherwise the call's failure, everything given back.
  EOSSTS HandleReply(const char* reply, OsUsbLockRetries* retries, uint16_t* a_pwVid, uint16_t* a_pwPid, bool* retry);
  // Takes the ports, the read time-out and the open order from a granted reply's
  // inquiry report and retires the inquiry task.
  void ReadReport(const char* reply);
  // The ping lock of the PC's network lock exchanges: 0 taken (or no ping lock file:
  // the exchange goes on without), 4 busy.
  EOSSTS PingLock();
  void PingUnlock();

  COsUsb* m_posusb;
  int32_t m_lIsOpen;
  int32_t m_lWires;
  OsUsbInfo* m_posusbinfo;
  OsUsbOpen m_osusbopen;
  int32_t m_alTimeout[13];
  OsUsbRetry m_aretry[13];
  bool m_blDeviceRemoved;
  bool m_blDisableOsUsbSetConnection;
  bool m_blSkipClose;
  // Written by the facade, read by other threads.
  std::atomic<bool> m_blSessionEnd;
  bool m_blLockEndpoint;
  int32_t m_aeosusbpipeOpenOrder[13];
  bool m_ablPartialBlock[13];
  BlockHeader m_ablockheaderPartial[13];
  char m_szDeviceLockFile[512];
  uint32_t m_lTaskId;
  COsXmlTask* m_posxmltaskLockInquiry;
  COsXmlTask* m_posxmltaskLock;
  COsXmlTask* m_posxmltaskUnlock;
  bool m_blLockRequestWritten;
  bool m_blUnlockRequestWritten;
  std::atomic<bool> m_blDeviceIsReady;
  bool m_blSimulation;
  uint16_t m_wHeaderVersion;
  int32_t m_lLockId;
  OsUsbPorts m_ports;
  int32_t m_lDeviceChunkSize;
  uint64_t m_u64MaxChunkSize;
  bool m_blNoSystemResources;
  char* m_pszDeviceChange;
  OsUsbCallbackFn m_apfncallback[OS_USBPIPE_LAST + 1][OS_USBCALLBACK_KINDS];
  void* m_apvcallbackarg[OS_USBPIPE_LAST + 1][OS_USBCALLBACK_KINDS];
  OsUsbInterrupt m_interruptrequest;
  // The device record the interrupt thread keeps for its life, copied by the open that
  // starts it (connection changes are held off then) and taken by the thread: copied on
  // the thread, it was read while a connection change closed the pipes.
  std::unique_ptr<OsUsbInfo> m_interruptinfo;
  // Set by the interrupt thread once it runs; the open waits for it (atomic access).
  volatile bool m_vblInterruptStarted;
  // Requests the interrupt thread has taken, kept or refused (atomic access): a request
  // the thread refuses ends the I/O control's wait without the wait-in-progress flag.
  volatile uint32_t m_vlInterruptTaken;
  // Of those, the requests it kept (atomic access): a kept request may end before the
  // I/O control looks at the wait-in-progress flag.
  volatile uint32_t m_vlInterruptAccepted;
  // A cancel of the interrupt pipe for the reader while the device is offline: the pipe's
  // cancel event goes with the records a reopen rebuilds (atomic access).
  volatile bool m_vblInterruptCancel;
  COsThread* m_posthreadMonitor;
  COsThread* m_posthreadInterrupt;
  COsFile* m_posfileDeviceLock;
  COsFile* m_posfileDebugLock;
  COsFile* m_posfilePingLock;
  COsUsbPnpList* m_posusbpnplist;
  COsUsbProbe* m_posusbprobe;
  COsFile* m_posfilePnpListMonitor;
  bool m_blPnpListMonitorStarted;
  bool m_blPnpListUnlocked;
  bool m_blDebugUsb;
  std::atomic<bool> m_blDisconnectWontUnlock;
  bool m_blInterruptThreadAsleep;
  char* m_szDeviceListXml;
  char* m_szOpenXml;
  char* m_szOsUsbOpenXml;
  bool m_blUseNewPnpList;
  COsFile* m_posfileLibrary;
  int32_t m_lDeviceLockInterval;
  char m_szPcid[64];
  volatile bool m_vblIsClosing;
  volatile uint32_t m_lSpinConnection;
  std::atomic<int32_t> m_lMonitorCommand;
  int32_t m_lDeviceLockRef;
  bool m_blScannerLocked;
  volatile uint32_t m_lSpinDeviceLock;
  // The thread holding m_lSpinDeviceLock (OsUsbThreadTag), 0 when none.
  uintptr_t m_uSpinDeviceLockOwner;
  // The next successful reconnection raises no "added" event (a forced close of a
  // connection that never sent a lock or unlock task set it).
  bool m_blQuietReconnect;
  // The last removal, seconds since 1970; 0 none.
  int64_t m_llRemovalTime;
  // A connection change decided under the spin lock and raised after it.
  struct ConnectionChange {
    int32_t event;     // 1 added, 2 removed, 3 still connected
    bool raise;        // a callback is due
    bool unlockAfter;  // the reopen's lock reference goes back after the callback
  };
  // Changes waiting for the spin lock's holder to let go (guarded by m_lSpinPending).
  static constexpr int kPendingChanges = 16;
  ConnectionChange m_aconnectionchangePending[kPendingChanges];
  int32_t m_lPendingChanges;
  volatile uint32_t m_lSpinPending;
  // Guards the network transfers' count, the sockets they left to free and the partial
  // blocks' reset that waits for them.
  volatile uint32_t m_lSpinNetSockets;
  int32_t m_lNetTransfersInFlight;
  bool m_blNetPartialResetPending;
  struct RetiredSocket {
    COsSocket* socket;
    int how;
  };
  RetiredSocket m_aretiredsocket[64];
  int32_t m_lRetiredSockets;
  bool m_ablInterruptRunning[OS_USBPIPE_LAST + 1];
  volatile bool m_vblInterruptHoldsPause;
  volatile uint32_t m_lSpinClose;
  bool m_blCloseBusy;
  COsMonitor* m_posmonitor;
  char m_szLoggedIn[16];
  char m_szSessionId[16];
  char m_szUserName[256];
  intptr_t m_ahPipeMutex[OS_USBPIPE_LAST + 1];
  int32_t m_lPaused;
  // The paused owner gave its interface claim up: what this process holds of it at the
  // resume (taken by the pause or by an open in between) goes back then.
  bool m_blPauseClaim;
  bool m_blAcqDrvLoaded;
  bool m_blScannerServiceProcess;
  uint64_t m_u64SuspendTime;
  // The connection's own device record, made once (zeroed) by Init without a probe or by
  // the first FindFirst, which copies the chosen entry into it; freed by the teardown.
  OsUsbInfo* m_posusbinfoOwn;
  // What the pnp.list watch calls: made with the watch and moved with it, it names the
  // connection the watch belongs to now.
  struct PnpListLink {
    std::atomic<COsUsbImpl*> impl;
  };
  PnpListLink* m_pospnplistlink;
  // Set when MonitorPnpList gave the lock back because the device went away; cleared when
  // it takes the lock again (the watch's thread only).
  bool m_blRelock;
  // The connection ReopenOnNewWire made and swapped in (read by MonitorPnpList after it).
  COsUsbImpl* m_posusbimplSuccessor;
  // Set by MonitorPnpList before a rebuild when the lock is to be taken again on the new
  // connection: the rebuild then takes it before the swap, so no application call reaches
  // the new connection while the lock's echo test runs on its data connection.
  bool m_blRelockInRebuild;
  // The pnp.list watch's callback inside this connection (guarded by
  // m_lSpinPnpListCall): counted while it runs, with its thread. A full close marks the
  // connection closing under that spin and then waits for a callback running on another
  // thread (one on its own thread is the caller: the callback may close); a callback that
  // comes after finds the connection closing and does nothing.
  volatile uint32_t m_lSpinPnpListCall;
  int32_t m_lPnpListCalls;
  uint64_t m_uPnpListCallThread;
  // True once a full close has begun.
  bool Closing() const { return __atomic_load_n(&m_vblIsClosing, __ATOMIC_ACQUIRE); }

 private:
  // The connection's own record, made on first use; null when memory is short.
  OsUsbInfo* OwnRecord();
  // The probe's entries from entry on (next: from its next one) until one of the group.
  OsUsbProbeEntry* FindInGroup(OsUsbProbeEntry* entry, const char* group);
  void BuildLockRequest(COsXmlTask* task, bool inquiry);
  bool MakeSlotObject(COsUsb* a_posusb, COsResource* a_posresource, const char* a_szDevicefilename,
                      const char* a_szDeviceFriendlyName, const char* a_szSerialNumber);
  // The scanner's own lock: the lock task exchange with the hub, the inquiry report and
  // the data sockets. Runs with the device-lock spin lock held.
  EOSSTS ScannerLockExchange(bool a_blReconnect, uint16_t* a_pwVid, uint16_t* a_pwPid, bool a_blUsbReset);
  bool HasLockChannel();
  EOSSTS SendUnlockTask();
  EOSSTS ConnectPipe(int32_t pipe, const char* name, int32_t connectTimeout, int32_t echoTimeout, const char* word,
                     int tries, const char* token);
  EOSSTS OpenDataSockets(const char* token);
  EOSSTS FailLock(EOSSTS status, const char* format);
  // The pipe's owner mutex, opened or made on first use; 0 when neither works.
  uint32_t OpenPipeMutex(int32_t pipe, int32_t vid, int32_t pid, const char* serial);
  EOSSTS RemotePause(int32_t vid, int32_t pid, const char* serial, int32_t pipe, uint32_t mutex);
  EOSSTS RemoteAlternate(int32_t vid, int32_t pid, const char* serial, int32_t pipe, uint32_t mutex, uint32_t dataSize,
                         const void* data);
  // The interface claim around a pause: whether another process holds this device's
  // claim (false: this process has it now, or nobody does); taking it once the owner
  // stepped aside; giving it back at the resume.
  bool AnotherProcessClaims();
  bool TakeClaimAfterPause();
  void ReleaseClaimAfterPause();
  // The device whose interface claim the connection holds (the control pipe's), or null.
  OsPortUsbDevice* ClaimDevice();
  // Asks for the claim until it is given or ms have passed (0: once).
  bool ClaimWithin(OsPortUsbDevice* device, int32_t ms);
  bool m_blReady;
  // The callback of one connection change and what follows its answer; never under the
  // connection's spin lock.
  EOSSTS FinishConnectionChange(const ConnectionChange& change);
  // The steps of OsUsbSetConnection under the spin lock.
  EOSSTS ConnectionAdded(uint8_t forceClose, ConnectionChange* change);
  EOSSTS ConnectionRemoved(uint8_t forceClose, uint8_t quiet, ConnectionChange* change);
  // The pieces of LocalDeviceIoControl.
  EOSSTS LocalDeviceIoControlBody(int32_t pipe, uint32_t ioctl, void* in, uint32_t inSize, void* data,
                                  uint32_t dataSize, uint32_t* count, int32_t timeout, OsUsbCallbackInfo* info,
                                  COsThread* thread, bool takeSpinLock);
  EOSSTS SimulateIoControl(int32_t pipe, uint32_t ioctl, void* in, uint32_t inSize, void* data, uint32_t dataSize,
                           uint32_t* count, int32_t timeout, OsUsbCallbackInfo* info, COsThread* thread);
  void TransferDone(int32_t pipe, uint32_t count, OsUsbCallbackInfo* info);
  // The steps of one transfer on the pipe records, held for it by the caller.
  void TransferRun(OsUsbTransferCall& call);
  EOSSTS UsbLost(bool takeSpinLock);
  // The steps of LocalDeviceIoControl, on one call's record (OsUsbTransferCall, in
  // os_cosusbimpl_usb.cpp): each says what comes next (OsUsbStep).
  OsUsbStep TransferEnd(OsUsbTransferCall& call, EOSSTS status);
  OsUsbStep TransferLost(OsUsbTransferCall& call);
  OsUsbStep TransferPrepare(OsUsbTransferCall& call);
  void TransferPrepareReset(OsUsbTransferCall& call);
  bool TransferPrepareRequest(OsUsbTransferCall& call);
  OsUsbStep TransferRetryPoint(OsUsbTransferCall& call);
  OsUsbStep TransferStart(OsUsbTransferCall& call);
  uint32_t StartOnControlHandle(OsUsbTransferCall& call);
  uint32_t StartOnEndpoint(OsUsbTransferCall& call);
  OsUsbStep TransferStartFailed(OsUsbTransferCall& call);
  OsUsbStep FailedAccessDenied(OsUsbTransferCall& call);
  OsUsbStep FailedInvalidHandle(OsUsbTransferCall& call);
  OsUsbStep FailedNotReady(OsUsbTransferCall& call);
  OsUsbStep FailedGeneral(OsUsbTransferCall& call);
  OsUsbStep FailedNotSupported(OsUsbTransferCall& call);
  OsUsbStep FailedBadParameter(OsUsbTransferCall& call);
  OsUsbStep FailedSemaphoreTimeout(OsUsbTransferCall& call);
  OsUsbStep FailedNoResources(OsUsbTransferCall& call);
  OsUsbStep TransferAborted(OsUsbTransferCall& call);
  OsUsbStep TransferWait(OsUsbTransferCall& call);
  bool StandbySliceEnds(OsUsbTransferCall& call, int64_t before);
  OsUsbStep TransferWoken(OsUsbTransferCall& call, const OsPortWaitItem& item, bool abandoned);
  OsUsbStep TransferRemoteEvent(OsUsbTransferCall& call, uint32_t handle);
  OsUsbStep TransferComplete(OsUsbTransferCall& call);
  OsUsbStep CompletedGeneralFailure(OsUsbTransferCall& call);
  OsUsbStep TransferSucceeded(OsUsbTransferCall& call, size_t moved);
  uint32_t HandOverEndpointList(OsUsbTransferCall& call, size_t moved);
  // The steps of OpenAndDeviceLock (OsUsbOpenRun, in os_cosusbimpl_usbopen.cpp); a
  // false or non-zero answer ends the open.
  bool OpenChecked(const OsUsbOpen* a_posusbopen);
  bool OpenTakeRequest(const OsUsbOpen* a_posusbopen, OsUsbOpenRun& run);
  EOSSTS OpenHostSideLock(const OsUsbOpenRun& run);
  bool OpenDevice(const OsUsbOpenRun& run);
  bool OpenControlPipe();
  bool OpenReadVersion();
  bool OpenCheckDescriptor();
  bool OpenReadEndpoints(OsPortUsbEndpoint* list, uint32_t* kept);
  bool OpenMappedPipes(const OsPortUsbEndpoint* list, uint32_t kept);
  bool OpenOnePipe(int32_t p, int32_t endpoint, const OsPortUsbEndpoint* list, bool* claimed);
  bool OpenPipeNamedObjects(int32_t p, uint32_t flag);
  EOSSTS OpenScannerLock(OsUsbOpenRun& run);
  bool OpenPresenceWatch(OsUsbOpenRun& run);
  bool OpenPnpListWatch(OsUsbOpenRun& run);
  void OpenPresenceMonitor(OsUsbOpenRun& run);
  bool OpenInterruptThread(OsUsbOpenRun& run);
  EOSSTS OpenFailed(const OsUsbOpenRun& run);
  // Ioctl over USB: the checks, the call's record (OsUsbIoctlCall, in
  // os_cosusbimpl_usbio.cpp) and a handler per code from a table.
  using IoctlHandler = EOSSTS (COsUsbImpl::*)(const OsUsbIoctlCall&);
  EOSSTS IoctlRefusal(int32_t code, uint32_t* count);
  OsUsbIoctlCall IoctlCallOf(int32_t code, void* command, uint32_t commandSize, void* data, uint32_t dataSize,
                             uint32_t* count, int32_t timeout);
  static IoctlHandler IoctlHandlerOf(int32_t code);
  void IoctlResetCompletion(const OsUsbIoctlCall& call);
  EOSSTS IoctlControlRequest(const OsUsbIoctlCall& call);
  EOSSTS IoctlWrite(const OsUsbIoctlCall& call);
  EOSSTS IoctlRead(const OsUsbIoctlCall& call);
  EOSSTS IoctlInterrupt(const OsUsbIoctlCall& call);
  EOSSTS IoctlCancel(const OsUsbIoctlCall& call);
  EOSSTS IoctlTimeout(const OsUsbIoctlCall& call);
  EOSSTS IoctlRetry(const OsUsbIoctlCall& call);
  EOSSTS IoctlResetAll(const OsUsbIoctlCall& call);
  EOSSTS IoctlUnhandled(const OsUsbIoctlCall& call);
  EOSSTS IoctlShared(const OsUsbIoctlCall& call);
  // The interrupt thread's readers (os_cosusbimpl_interrupt.cpp): the USB and the
  // network reader, each giving the code the thread ends with, and their pieces.
  friend uint32_t OsUsbInterruptThreadFriend(COsThread* a_posthread);
  EOSSTS InterruptReadUsb(COsThread* thread, const OsUsbInfo& own);
  EOSSTS InterruptUsbOffline(COsThread* thread, const OsUsbInfo& own, bool* again);
  EOSSTS InterruptReadNet(COsThread* thread, const OsUsbInfo& own);
  EOSSTS InterruptNetAttempts(const OsUsbInterrupt& request, uint32_t* count, bool* noSocket);
  EOSSTS InterruptNetBlock(COsSocket* socket, const OsUsbInterrupt& request, uint32_t* count, bool* retry);
  void InterruptSleep(COsThread* thread);
  bool InterruptTake(const OsUsbInterrupt& request, const OsUsbInfo& own);
  void InterruptRelease();
  void InterruptEnd(EOSSTS code);
  bool InterruptStopping(COsThread* thread);
  // The network open's steps (OpenSocketAndDeviceLock).
  EOSSTS OpenNetTakeRequest(OsUsbOpen* a_posusbopen, int32_t* timeout);
  void OpenNetFilterTable(const OsUsbOpen& request);
  void OpenNetBulkInterrupt();
  void OpenNetKeepConnectTimeout();
  EOSSTS OpenNetLock(int32_t timeout, bool spinHeld);
  EOSSTS OpenNetWatchPnpList();
  void OpenNetControlBuffers();
  EOSSTS OpenNetInterruptThread();
  // IoctlSocket: the checks, the call's record (OsUsbSocketCall, in
  // os_cosusbimpl_socket.cpp) and a handler per code from a table; the read and the
  // write in their steps.
  using SocketHandler = EOSSTS (COsUsbImpl::*)(OsUsbSocketCall& call);
  EOSSTS SocketRefusal(int32_t code, bool reconnectOnly);
  static SocketHandler SocketHandlerOf(int32_t code);
  EOSSTS SocketWrite(OsUsbSocketCall& call);
  EOSSTS SocketWriteAttempts(OsUsbSocketCall& call, uint8_t* block);
  EOSSTS SocketWriteBlocks(OsUsbSocketCall& call, COsSocket* socket, uint8_t* block, uint32_t* sent);
  EOSSTS SocketWriteFailed(OsUsbSocketCall& call, EOSSTS status);
  EOSSTS SocketRead(OsUsbSocketCall& call);
  EOSSTS SocketReadAttempt(OsUsbSocketCall& call, bool* again);
  EOSSTS SocketReadHeader(OsUsbSocketCall& call, COsSocket* socket, uint32_t* want);
  EOSSTS SocketReadData(OsUsbSocketCall& call, COsSocket* socket, uint32_t want);
  EOSSTS SocketReadFailed(OsUsbSocketCall& call, EOSSTS status, bool* again);
  void SocketReadLog(const OsUsbSocketCall& call, EOSSTS status);
  EOSSTS SocketInterrupt(OsUsbSocketCall& call);
  EOSSTS SocketCancel(OsUsbSocketCall& call);
  EOSSTS SocketTimeout(OsUsbSocketCall& call);
  EOSSTS SocketRetry(OsUsbSocketCall& call);
  EOSSTS SocketResetAll(OsUsbSocketCall& call);
  EOSSTS SocketControl(OsUsbSocketCall& call);
  EOSSTS SocketShared(OsUsbSocketCall& call);
  // The pipe's socket as a transfer reads it while another thread may free it.
  COsSocket* PipeSocket(int32_t pipe);
  // Makes missing pipes again through the lock, except on the thread inside the lock
  // and while the connection closes. 0 when the lock answered 0.
  EOSSTS ReopenSockets();
  // Network transfers in flight: counted while a request runs; the last one to end
  // closes and deletes the sockets freed meanwhile.
  void NetTransferBegin();
  void NetTransferEnd();
  // Takes a socket out of the record: ended now (how: kDrop...) when no transfer runs,
  // else cancelled and kept for the last transfer to end.
  static constexpr int kDropAbort = 0;     // closed at once, then deleted
  static constexpr int kDropGraceful = 1;  // our end first, the peer's awaited
  static constexpr int kDropCancel = 2;    // cancelled, then deleted
  void DropSocket(int32_t pipe, int how);
  static void EndSocket(COsSocket*& socket, int how);
  // The full close's first step on the network: cancels the data sockets until no
  // transfer is in flight, so none is freed under its reader.
  void EndNetTransfers(int32_t limitMs);
  // What a failed open may have left: the lock, sockets, the interrupt thread.
  bool OpenLeftovers() const;
  // The lock and unlock tasks' ids: positive, wrapping to 1.
  int32_t NextTaskId();

 public:
  // Test seams of the USB branch: the calls it made, newest last.
  int32_t m_lLastUsbReset = 0;
  int32_t m_lLastUsbIoctl = 0;
  // The simulation handler of each pipe (kind 5); its context is the kind-5 argument.
  OsUsbSimulationFn m_apfnsimulation[OS_USBPIPE_LAST + 1];
  // Waits of the transfer routine, shortened by tests: the retry after "not ready"
  // (3,000 ms) and the slice of the endless interrupt wait (1,000 ms); set by the
  // constructor, which starts every member at zero first.
  int32_t m_lNotReadyRetryMs;
  int32_t m_lStandbySliceMs;
  // The wait between the USB open's tries of a busy host-side lock (1,000 ms).
  int32_t m_lOpenLockRetryMs;
  // Transfer routine calls running now (atomic): the full close waits for them to end
  // before it closes the records they use.
  int32_t m_lTransfersInFlight;
  // Transfer routine calls of this connection running on the calling thread.
  int32_t TransfersOnThisThread() const;
  // Who uses the pipe records (handles, events, wait sets) now (atomic): a transfer from
  // its start until its end (its loss report and its transfer callback, which may close,
  // come after), and the short record accesses of the I/O controls and the interrupt
  // thread. A close marks the records closing (m_vblPipesClosing, by the thread in
  // m_uPipesCloser), ends what waits on them and closes them only once no other thread
  // uses them; a use asked for meanwhile is refused.
  int32_t m_lPipeUsers;
  volatile bool m_vblPipesClosing;
  uint64_t m_uPipesCloser;
  class PipeUse {
   public:
    explicit PipeUse(COsUsbImpl* impl);
    ~PipeUse() { Release(); }
    PipeUse(const PipeUse&) = delete;
    PipeUse& operator=(const PipeUse&) = delete;
    // False when a close on another thread has marked the records closing.
    bool Held() const { return m_held; }
    void Release();

   private:
    COsUsbImpl* m_impl;
    bool m_mine = false;
    bool m_counted = false;
    bool m_held = false;
  };
  int32_t PipeUsesOnThisThread() const;
  // The close's side: marks the records closing, then cancels what runs on them until
  // no other thread uses them; the end lets uses in again.
  void PipesCloseBegin();
  void PipesCloseEnd();
  // The clock of the stand-by test: milliseconds that count suspended time.
  int64_t (*m_pfnStandbyClockMs)();
  // The presence monitor's pass clock (null: OsPortBootTimeNs, which counts suspended
  // time and no clock setting moves); tests make it jump.
  uint64_t (*m_pfnBootClockNs)();
  // The client's driver folder name the constructor was given (empty: none): the
  // presence monitor keeps a pnp.list object of its own for it.
  char m_szClientName[256];
};

// Whether the wire is one of the network's (Ethernet, wireless, static address).
bool OsUsbWireIsNetwork(int32_t wire);
// The file-name part of the lower-cased Application setting (the opens test it for
// the markers that switch the pnp.list watch off).
std::string OsUsbApplicationFileName();

// The watch callback of an open connection's pnp.list: hands each change to the
// connection's MonitorPnpList unless the watch is stopping; 0 then.
EOSSTS OsUsbMonitorPnpListCallback(COsFile* a_posfile);
// The procedure of the "InterruptThread": its argument is the interrupt request, whose
// owner's connection must exist; a bad argument ends the thread without the started flag.
uint32_t OsUsbInterruptThreadFriend(COsThread* a_posthread);
// The procedures of the "usbmonitor" and "usbmonitorwia" threads the USB open starts: their
// argument is the connection. The first watches the device's presence (the suspend file,
// the stand-by gap, the device file after a system change, the probe while it is gone)
// and forwards pnp.list changes; the still-image variant follows the requested state and
// keeps the device in pnp.list while it is connected. Each ends when asked to stop or
// when the connection closes.
uint32_t MonitorUsbThread(COsThread* a_posthread);
uint32_t MonitorUsbThreadWia(COsThread* a_posthread);

// The item-list signature check DeviceConfigCheck hands a matching <device> element to
// (OsFileVerifySignature's item form in the library; fuzz targets answer from their input).
typedef EOSSTS (*OsUsbVerifyItems)(const char* file, const char* items, uint8_t* disableScanning);
// The device-configuration check on a NUL-terminated text, which it may change (cut to
// its <devdevicelist> content first when asked): the first <device> element whose <vid> and <pid> equal the entry's ids
// written as "0x%04x" (any case) is verified. False when that fails ("corrupted binary..."); bit 0 of ulFlags set when
// the verifier reports scanning disabled. No match is true.
bool OsUsbDeviceConfigCheckList(char* list, bool cutToDeviceList, OsUsbFind* entry, OsUsbVerifyItems verify);

// A copy of a task text for the log with the PC id shown as its first four characters
// and '*' for every further one.
void OsUsbMaskPcid(char* dest, size_t size, const char* text);

// The device lock file's name for an entry: "usb%04x%04x%s.lock" with every serial byte
// outside [A-Za-z0-9._-] (and a leading '.') written as '%' and two hex digits.
void OsUsbDeviceLockName(char* dest, size_t size, int32_t vid, int32_t pid, const char* serial);
// The connection-echo switch: NVQ_NETCONNECTECHO, else ForceNetConnectEcho; read once.
int32_t OsUsbConnectEcho();
