#pragma once
// The public entry to scanner access, `COsUsb`, and the process-wide functions of
// scanner access that need no connection object.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsUsbImpl;

// The scanner-service mode: 0 the legacy path, 1 the list path with the service not
// running, 2 the list path with the service running.
constexpr int OS_USB_SERVICEMODE_LEGACY = 0;
constexpr int OS_USB_SERVICEMODE_LIST = 1;
constexpr int OS_USB_SERVICEMODE_RUNNING = 2;

class COsUsb {
 public:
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
  // Remote control of the process that waits on a pipe of the same scanner (see
  // COsUsbImpl::RemoteControl); 1 without a connection object.
  EOSSTS RemoteControl(int32_t a_lVid, int32_t a_lPid, const char* a_szSerialNumber, int32_t a_eosusbpipe,
                       int32_t a_eosusbremotecontrol, uint32_t a_u32DataSize, const void* a_pvData);

  // COsUsbImpl::DiscoverStaticipModel; without a connection object "m_posusbimpl is
  // null..." and an empty buffer.
  void DiscoverStaticipModel(const char* a_szAddress, const char* a_szLockPortOut, const char* a_szLockPortIn,
                             const char* a_szEventPortIn, char* a_szBuffer, size_t a_sizeBuffer);

  static bool Ping(const char* a_szHost, int32_t a_lLockPortOut, int32_t a_lLockPortIn, int32_t a_lTries,
                   int32_t a_lTimeoutMs);

  // The connection behind the facade (null when none is made). Until the facade makes
  // its own, it is handed one: the threads' start records reach the connection through
  // their owner.
  COsUsbImpl* Impl() const { return m_posusbimpl; }
  void SetImpl(COsUsbImpl* impl) { m_posusbimpl = impl; }

 private:
  COsUsbImpl* m_posusbimpl = nullptr;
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

// Waits (at most about 5 s, longer while a still-image instance is starting) until the
// library instances of the still-image service are online. Returns at once for a
// connection that is the still-image driver or holds the interrupts' pause, with
// NVQ_WIADISABLED beginning with "1", without the still-image driver files
// (SystemDirectory/ModelDirectory/lib/wia.so or acqdrv.so) or when the service is not running.
void WaitForWia(COsUsb* usb);
