#pragma once
// The public entry to scanner access, `COsUsb`, and the process-wide functions of
// scanner access that need no connection object.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsUsbImpl;
class COsResource;
class COsFile;
class COsDeviceList;

// The scanner-service mode: 0 the legacy path, 1 the list path with the service not
// running, 2 the list path with the service running.
constexpr int OS_USB_SERVICEMODE_LEGACY = 0;
constexpr int OS_USB_SERVICEMODE_LIST = 1;
constexpr int OS_USB_SERVICEMODE_RUNNING = 2;

// The one public class of scanner access: a handle owning its connection (`COsUsbImpl`).
// Every method first checks that the connection exists and, without one, logs
// "m_posusbimpl is null..." (or "usb>>> m_posusbimpl is null...") and answers its
// neutral value; the monitor's rows answer it silently while the connection has no
// monitor. Every call is counted while it is inside the connection: while the connection
// rebuilds itself on another wire (COsUsbImpl::ReopenOnNewWire) each method answers its
// busy form at once (4; null, false, 0, "???" or nothing where the result is no status),
// and the rebuild swaps a new connection in only once no counted call is inside the old.
struct OsUsbInterrupt;
class COsUsb {
 public:
  // The driver's "DEVICECONFIG" resource, device file name, friendly name, serial number,
  // skip-close flag, monitor mode, device list text and the six monitor arguments, all
  // handed to the connection. A connection that cannot be made whole leaves the facade
  // without one ("OsMemNew failed...").
  COsUsb(COsResource* a_posresource, const char* a_szDevicefilename, const char* a_szDeviceFriendlyName,
         const char* a_szSerialNumber, bool a_blSkipClose, int32_t a_lMonitorMode, const char* a_szDeviceListXml,
         const char* a_szClientName, void* a_pvCallback, void* a_pvCallbackArg, int32_t a_lValue,
         char* a_szFilter, int32_t a_lFilterValue);
  // A facade without a connection, for tests that build one themselves (SetImpl).
  COsUsb();
  // The full close (waiting for a close another thread runs), then the connection with
  // its pnp.list watch.
  ~COsUsb();
  COsUsb(const COsUsb&) = delete;
  COsUsb& operator=(const COsUsb&) = delete;

  // The connection's close (flag 0: the full close), tried up to 100 times 10 ms apart
  // while another close of the same connection runs.
  void Close(uint8_t a_bFlag, const char* a_szFile, int32_t a_lLine);

  EOSSTS Init(int32_t a_lWires, const char* a_szDeviceListXml, const char* a_szOpenXml, COsFile* a_posfileLibrary);
  EOSSTS FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup);
  EOSSTS FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup);
  // The probe's registered models and found devices, one entry per call into the
  // record: 0, 6 after the last, 1 for a null record.
  EOSSTS GetFirstRegistered(OsUsbFind* a_posusbfind);
  EOSSTS GetNextRegistered(OsUsbFind* a_posusbfind);
  EOSSTS GetFirstProbed(OsUsbFind* a_posusbfind);
  EOSSTS GetNextProbed(OsUsbFind* a_posusbfind);
  // "???" without a connection.
  const char* GetWireName(const OsUsbFind* a_posusbfind);
  // COsUsbImpl::DiscoverStaticipModel; without a connection object "m_posusbimpl is
  // null..." and an empty buffer.
  void DiscoverStaticipModel(const char* a_szAddress, const char* a_szLockPortOut, const char* a_szLockPortIn,
                             const char* a_szEventPortIn, char* a_szBuffer, size_t a_sizeBuffer);
  // One transfer or request on the open device, by the entry's wire; a data size above
  // the connection's chunk size is refused.
  EOSSTS Ioctl(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32CommandSize, void* a_pvData,
               uint32_t a_u32DataSize, uint32_t* a_pu32Count, int32_t a_lTimeout);
  // The pipe's previous time-out; 0 without a connection.
  int32_t SetTimeout(int32_t a_eosusbpipe, int32_t a_lMilliseconds);
  EOSSTS SetCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, EOSSTS (*a_pfncallback)(void*),
                     void* a_pvcallbackarg);
  EOSSTS Open(OsUsbOpen* a_posusbopen, bool a_blLock);
  EOSSTS LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen);
  EOSSTS Lock(int32_t a_lTimeout);
  EOSSTS Unlock();
  int32_t IsDeviceLocked();
  // Remote control of the process that waits on a pipe of the same scanner (see
  // COsUsbImpl::RemoteControl); 1 without a connection object.
  EOSSTS RemoteControl(int32_t a_lVid, int32_t a_lPid, const char* a_szSerialNumber, int32_t a_eosusbpipe,
                       int32_t a_eosusbremotecontrol, uint32_t a_u32DataSize, const void* a_pvData);
  // The pnp.list slot object's answers; 4 (not 1) without a connection for the first two.
  EOSSTS IsResourceAvailable(const char* a_szResource);
  EOSSTS GetSerialNumbers(char* a_szBuffer, size_t a_sizeBuffer);
  EOSSTS PnpAdd(const char* a_szDeviceXml);
  void PnpRemove();
  // The pnp.list change text while a device-change callback runs, else null; an empty
  // text without a connection.
  const char* GetDeviceChange();
  EOSSTS MonitorStart(int32_t a_lMonitorMode);
  void MonitorStop();
  void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
  COsDeviceList* MonitorGetSnapshot(bool a_blFromServiceFiles, bool a_blFromCache, int32_t a_eosusbwire);
  // Deletes the snapshot and nulls the pointer; nothing when either is null.
  void SnapshotFree(COsDeviceList** a_ppsnapshot);
  const char* FilterRead();
  EOSSTS FilterSet(const char* a_szDeviceList, const char* a_szAddresses, const char* a_szWriteOnly, char** a_pszResult,
                   const char* a_szImage, const char* a_szDisplay);
  char* NicsGet();
  bool NicsRevert(const char* a_szRequestFile, void* a_pvValue);
  bool NicsScanSsid(const char* a_szRequestFile, void* a_pvValue1, void* a_pvValue2);
  bool NicsSet(void* a_pvValue1, void* a_pvValue2);

  // Flags of the connection that other threads read.
  EOSSTS SetDeviceIsReady();
  // 1 (online) or 2 (offline) for the device monitor thread, which is woken; 1 for
  // any other value.
  EOSSTS SetConnection(int32_t a_eosusbconnection);
  void SetDisconnectWontUnlock(bool a_blDisconnectWontUnlock);
  void SetSessionEnd();

  // Decided once per process (the environment, the device constants, the configuration
  // and the device library are read only by the first call); later calls repeat only
  // the service's online test.
  static int ScannerServiceMode();

  // Whether the hub of a network scanner accepts a connection on its lock-out port
  // (0: "5000"; the lock-in port is not used) within tries attempts of timeoutMs each.
  // Each attempt holds the PC's ping byte. True also when the test cannot be made here
  // (tries or time-out 0, no lock file, the ping byte busy, no memory): a local problem
  // never declares the scanner absent. False for a host that does not resolve or a hub
  // that accepts none of the attempts.
  static bool Ping(const char* a_szHost, int32_t a_lLockPortOut, int32_t a_lLockPortIn, int32_t a_lTries,
                   int32_t a_lTimeoutMs);

  // A walk over a snapshot's entries: the first (its list locked for the owner, waiting
  // for the lock), the next, and the end of the walk. Null for a null snapshot (with
  // "m_posusbimpl is null...") or one without a list. The free OsUsbSnapshot* functions
  // below do the walk; these differ only in the line for a null snapshot.
  static OsUsbFind* SnapshotLockFirst(const char* a_szOwner, const char* a_szFile, int32_t a_lLine,
                                      COsDeviceList* a_possnapshot);
  static OsUsbFind* SnapshotNext(COsDeviceList* a_possnapshot, OsUsbFind* a_posusbfind);
  static void SnapshotUnlock(COsDeviceList* a_possnapshot);

  // The connection behind the facade (null when none is made): the threads' start
  // records reach the connection through their owner.
  COsUsbImpl* Impl() const { return m_posusbimpl.load(std::memory_order_acquire); }
  // Whether the connection opened for the still-image driver or holds the interrupts'
  // pause (WaitForWia's exemption); false without a connection or while it rebuilds.
  bool StillImageOrPaused();
  // The connection whose interrupt request this is: the one a rebuild is opening when the
  // request is its own (its thread starts before the swap), else Impl().
  COsUsbImpl* ImplOfInterrupt(const OsUsbInterrupt* request);
  // For tests that build a connection themselves: the facade then only points at it
  // (its destructor leaves it alone). Any connection the facade made is destroyed first.
  void SetImpl(COsUsbImpl* impl);

  // The rebuild on a new wire (COsUsbImpl::ReopenOnNewWire, on the pnp.list watch's
  // thread). Begin: false unless old is the facade's own connection (not one SetImpl
  // handed in) and no rebuild or destruction runs; from then on every call answers busy.
  // Drain waits until no counted call is inside the connection, or until a full close
  // of old has begun (a close of the application's that waits for the rebuilding
  // callback: the rebuild then gives way); Wake tells a drain that old closes. Pending
  // names the connection being built. End swaps built in (null: the old one stays) and
  // lets calls in again; the caller then owns old.
  bool RebuildBegin(COsUsbImpl* old);
  void RebuildDrain(const COsUsbImpl* old);
  void RebuildWake();
  void RebuildPending(COsUsbImpl* built);
  void RebuildEnd(COsUsbImpl* built);
  // Whether a rebuild runs now (tests).
  bool Rebuilding();

 private:
  // One counted call: the connection it works on (null: none, or busy).
  class Call {
   public:
    explicit Call(COsUsb* usb);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool Busy() const { return m_blBusy; }
    COsUsbImpl* Impl() const { return m_posusbimpl; }

   private:
    COsUsb* m_posusb;
    COsUsbImpl* m_posusbimpl = nullptr;
    bool m_blBusy = false;
  };
  // Tries the connection's close until it answers 0: at most maxTries times (0: until
  // then, the refusal line written once after the hundredth). False when given up.
  static bool CloseTries(COsUsbImpl* impl, uint8_t a_bFlag, const char* a_szFile, int32_t a_lLine,
                         int32_t a_lMaxTries);

  std::atomic<COsUsbImpl*> m_posusbimpl{nullptr};
  // The connection was handed in by SetImpl and belongs to the test.
  bool m_blBorrowed = false;
  // The counted calls and the rebuild, under m_mtxCalls.
  std::mutex m_mtxCalls;
  std::condition_variable m_cvCalls;
  int32_t m_lCalls = 0;
  bool m_blRebuilding = false;
  bool m_blDestroying = false;
  COsUsbImpl* m_posusbimplPending = nullptr;
};

// The driver library's "DEVICECONFIG" resource as a zero-terminated copy from OsMemAlloc
// (the caller frees it with OsMemFree); module null or empty: the running program's own.
// An allocated empty text when the module or its resource cannot be read; null only
// without a memory manager.
char* OsUsbDeviceConfig(const char* module);
// The driver library whose "DEVICECONFIG" describes the devices:
// SystemDirectory/ModelDirectoryReal/lib/device.so.
void OsUsbDriverLibraryPath(char* dest, size_t size);
// Bit 1 the set-up wizard, bit 2 the uninstaller: true, and the process id, when one
// of the asked-for programs runs; otherwise false and 0.
bool OsUsbInstallerRunning(uint32_t which, uint64_t* processId);

// 1 (no session-aware open) or 2; decided once per process.
int FileFlagSessionAware();
// Non-empty, at most 511 characters looked at, no control or white-space character.
bool OsUsbIsValidHostName(const char* name);
// Linux has no server editions: false.
bool OsUsbIsServerSystem();
// "nvq_%04x_%04x_%s_%s_%s" with the pipe's short name; empty for a pipe outside 1 to 12.
void OsUsbNamedObjectName(char* dest, size_t size, int32_t vid, int32_t pid, const char* serial, int32_t pipe,
                          const char* suffix);
// The pipe's short name ("bulkin" ... "bulkoutinterrupt"), or null outside 1 to 12.
const char* OsUsbPipeShortName(int32_t pipe);
// Logs the entry at level 4 (fourteen lines, then one per TXT string); with "veltxt"
// in Application also prints it to standard output.
void OsUsbDumpDeviceEntry(const char* title, const OsUsbFind* entry);

// The free system page-table entries that bound a USB transfer's chunk. Linux has no
// such table: plenty (0xFFFFFFFF) unless a test overrides it.
uint32_t OsUsbFreeSystemPageTableEntries();
// For tests: the count OsUsbFreeSystemPageTableEntries answers (negative: none).
void OsUsbOverrideFreeSystemPageTableEntries(int64_t value);
// The alternate-data block's path: RootCommonDirectory, '/', and the pipe's object name
// with the suffix "alternate.shm" as a file name (bytes outside [A-Za-z0-9._-] escaped
// as the named objects' are). False without the folder or for a pipe outside 1 to 12.
bool OsUsbAlternatePath(char* out, size_t size, int32_t vid, int32_t pid, const char* serial, int32_t pipe);
// What the owner takes from an alternate-data block.
struct OsUsbAlternateTaken {
  int32_t lVid;
  int32_t lPid;
  char szSerialNumber[128];  // always terminated
  uint32_t u32Announced;     // the block's sizetData
  uint32_t u32Copied;        // bytes copied into the caller's data
  bool blClamped;            // sizetData went past the mapping: only what it holds counts
  bool blCut;                // more data than the caller's buffer: the rest is lost
};
// Reads a block another process wrote, of which mapped bytes are mapped: the head, and
// at most dataSize bytes of what sizetData announces within the mapping into data. False
// for a block shorter than its head.
bool OsUsbAlternateRead(const void* block, uint64_t mapped, void* data, uint32_t dataSize, OsUsbAlternateTaken* out);
// Copy a device entry, or a whole device record with its per-pipe values (handle values
// are copied, not duplicated). Both return the destination; null arguments copy nothing.
OsUsbFind* OsUsbCopyDeviceEntry(OsUsbFind* a_pdest, const OsUsbFind* a_psrc);
OsUsbInfo* OsUsbCopyDeviceInfo(OsUsbInfo* a_pdest, const OsUsbInfo* a_psrc);

// The SSID record (text, raw bytes, count, hex text). Each fills the whole record, zero
// past its content, and answers false (the record untouched) when it refuses.
// Null gives false; else the record is zeroed.
bool OsUsbSsidClear(OsUsbSsid* record);
// All 131 bytes; false when either is null.
bool OsUsbSsidCopy(OsUsbSsid* dest, const OsUsbSsid* src);
// An even number of hex digits, at most 64; the digits are kept as given in the hex text.
bool OsUsbSsidFromHex(OsUsbSsid* record, const char* hex);
// A text of at most 32 bytes; the hex text in lower case.
bool OsUsbSsidToHex(OsUsbSsid* record, const char* text);
// 1 to 32 bytes, which may hold zeros (the text then ends at the first).
bool OsUsbSsidBytesToHex(OsUsbSsid* record, const void* bytes, size_t count);

// A walk over a device snapshot (a list from MonitorGetSnapshot): the first entry with the
// list locked for the owner record of label, file and line (waiting for the lock), the
// next entry of the locked list, the unlock, and the delete ("mem>>> addr:%p
// delete-object") that also clears the caller's reference. A null list (and for the next
// entry a null entry) logs "argument is null..." and does nothing: null, nothing.
OsUsbFind* OsUsbSnapshotLockFirst(const char* a_szLabel, const char* a_szFile, int32_t a_lLine,
                                  COsDeviceList* a_possnapshot);
OsUsbFind* OsUsbSnapshotNext(COsDeviceList* a_possnapshot, OsUsbFind* a_posusbfind);
void OsUsbSnapshotUnlock(COsDeviceList* a_possnapshot);
void OsUsbSnapshotDelete(COsDeviceList** a_ppsnapshot);

// Waits (at most about 5 s, longer while a still-image instance is starting) until the
// library instances of the still-image service are online. Returns at once for a
// connection that is the still-image driver or holds the interrupts' pause, with
// NVQ_WIADISABLED beginning with "1", without the still-image driver files
// (SystemDirectory/ModelDirectory/lib/wia.so or acqdrv.so) or when the service is not running.
void WaitForWia(COsUsb* usb);
