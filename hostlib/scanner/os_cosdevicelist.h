#pragma once
// A locked list of device entries with the rules that decide when two entries
// describe the same scanner, the field-wise merge, the found/not-found sweep,
// snapshots and removal by key; and the device-list writer's single-entry form.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

// The reader's element handlers, found by name ("COsDeviceList_" and the handler name).
#define OS_DEVICELIST_HANDLERS(X)                                                                                 \
  X(EnterDevicelist) X(ExitDevicelist) X(EnterDevicelistDevice) X(ExitDevicelistDevice) X(EnterDevicelistDevicePnp) \
  X(EnterDevicelistDeviceGroup) X(EnterDevicelistDeviceDevicetype) X(EnterDevicelistDeviceModel)                  \
  X(EnterDevicelistDeviceDevicefriendlyname) X(EnterDevicelistDeviceFlatbedintegrated)                            \
  X(EnterDevicelistDeviceFolder) X(EnterDevicelistDeviceDevicefilename) X(EnterDevicelistDeviceMdnsname)          \
  X(EnterDevicelistDeviceUsb) X(ExitDevicelistDeviceUsb) X(EnterDevicelistDeviceUsbVid)                           \
  X(EnterDevicelistDeviceUsbPid) X(EnterDevicelistDeviceUsbMfg) X(EnterDevicelistDeviceUsbMdl)                    \
  X(EnterDevicelistDeviceUsbSerialnumber) X(EnterDevicelistDeviceUsbDevicefilename)                               \
  X(EnterDevicelistDeviceUsbSpeed) X(EnterDevicelistDeviceEther) X(ExitDevicelistDeviceEther)                     \
  X(EnterDevicelistDeviceEtherVid) X(EnterDevicelistDeviceEtherPid) X(EnterDevicelistDeviceEtherMfg)              \
  X(EnterDevicelistDeviceEtherMdl) X(EnterDevicelistDeviceEtherSerialnumber)                                      \
  X(EnterDevicelistDeviceEtherNicfriendlyname) X(EnterDevicelistDeviceEtherNicguid)                               \
  X(EnterDevicelistDeviceEtherIpv4) X(EnterDevicelistDeviceEtherMdnsname) X(EnterDevicelistDeviceEtherAdapterindex) \
  X(EnterDevicelistDeviceEtherLockportout) X(EnterDevicelistDeviceEtherLockportin)                                \
  X(EnterDevicelistDeviceEtherEventportin) X(EnterDevicelistDeviceWifi) X(ExitDevicelistDeviceWifi)               \
  X(EnterDevicelistDeviceWifiVid) X(EnterDevicelistDeviceWifiPid) X(EnterDevicelistDeviceWifiMfg)                 \
  X(EnterDevicelistDeviceWifiMdl) X(EnterDevicelistDeviceWifiSerialnumber)                                        \
  X(EnterDevicelistDeviceWifiNicfriendlyname) X(EnterDevicelistDeviceWifiNicguid)                                 \
  X(EnterDevicelistDeviceWifiSsidname) X(EnterDevicelistDeviceWifiSsidnamehex) X(EnterDevicelistDeviceWifiSsidadhoc) \
  X(EnterDevicelistDeviceWifiIpv4) X(EnterDevicelistDeviceWifiMdnsname) X(EnterDevicelistDeviceWifiAdapterindex)  \
  X(EnterDevicelistDeviceWifiLockportout) X(EnterDevicelistDeviceWifiLockportin)                                  \
  X(EnterDevicelistDeviceWifiEventportin) X(EnterDevicelistDeviceStaticip) X(ExitDevicelistDeviceStaticip)        \
  X(EnterDevicelistDeviceStaticipVid) X(EnterDevicelistDeviceStaticipPid) X(EnterDevicelistDeviceStaticipMfg)     \
  X(EnterDevicelistDeviceStaticipMdl) X(EnterDevicelistDeviceStaticipSerialnumber)                                \
  X(EnterDevicelistDeviceStaticipIpdns) X(EnterDevicelistDeviceStaticipIpv4)                                      \
  X(EnterDevicelistDeviceStaticipLockportout) X(EnterDevicelistDeviceStaticipLockportin)                          \
  X(EnterDevicelistDeviceStaticipEventportin)

// Entries per allocation chunk of a list.
constexpr uint32_t OS_DEVICELIST_CHUNK = 64;

typedef void (*OsDeviceListRemovedFn)(const OsUsbFind* copy, void* user);
// Whether FindByName takes an entry it found by name or host.
typedef bool (*OsDeviceListAcceptFn)(const OsUsbFind* entry);

struct COsDeviceListIndex;

class COsDeviceList {
 public:
  // Without its list (allocation failed, "OsMemNew failed...") every operation finds nothing.
  COsDeviceList();
  // indexed: a list the network fills (the discovery cache). Its entries are removed by
  // their place, never by their bytes, and FindByName looks names up in an index beside
  // the list rather than walking it. The index follows the changes made through Add,
  // AddAndLock, RemoveLocked and RenamedLocked; any other change of the list (through
  // Lnk()) is seen by the next lookup, which builds the index again.
  explicit COsDeviceList(bool indexed);
  ~COsDeviceList();
  COsDeviceList(const COsDeviceList&) = delete;
  COsDeviceList& operator=(const COsDeviceList&) = delete;

  // The list itself (null when it could not be made), for adds, walks and removals.
  COsLnk* Lnk() { return m_poslnk; }
  // The scratch entry the list reader fills.
  OsUsbFind* Scratch() { return &m_osusbfindScratch; }
  // Releases the lock Find and FindByName leave held (nothing without a list).
  void Unlock();

  // The first entry matching key, or null; the list stays locked either way.
  OsUsbFind* Find(const char* label, const char* file, int line, const OsUsbFind* key, bool bLoose,
                  bool bVidPidOnly);
  // The first entry on the key's adapter with the key's mDNS name or host (names compare
  // without regard to ASCII letter case) that accept (may be null) takes; locked as Find.
  OsUsbFind* FindByName(const char* label, const char* file, int line, const OsUsbFind* key,
                        OsDeviceListAcceptFn accept = nullptr);

  // Changes that keep the index of an indexed list in step (on another list the same
  // changes of the list alone). Add takes and releases the lock; AddAndLock takes it (lock
  // false: the caller holds it) and leaves it held whatever the outcome; RemoveLocked and
  // RenamedLocked (after an entry's mDNS name or host changed) need it held.
  bool Add(const OsUsbFind* entry);
  OsUsbFind* AddAndLock(const OsUsbFind* entry, bool lock = true);
  void RemoveLocked(OsUsbFind* entry);
  void RenamedLocked(OsUsbFind* entry);

  // Sets the target's fields from values, skipping every value not given (zero, empty
  // text, null); false and "null argument..." without a target.
  static bool EntrySet(OsUsbFind* target, const OsUsbFind* values);
  static bool EntryUpdate(OsUsbFind* target, const OsUsbFind* source);

  void DeviceFoundClearAll();
  void DeviceFoundRemoveIfNotFound(OsDeviceListRemovedFn callback, void* user);
  // A new list of copies (wire 0: all), owned by the caller; null when nothing was copied.
  COsDeviceList* GetSnapshot(int32_t wire);
  void LinkFree(const OsUsbFind* key, bool bLock);

  // The device-list XML of a list (its complete entries with a group, those of the
  // filter's folder when the filter names one; a client's list leaves static-IP entries
  // out when it holds another kind), or with list null of the one entry as a <device>
  // element; pnplist picks the pnp.list form. Writes are bounded by size; 0, or 1 for a
  // missing buffer or a text that did not fit (the buffer then holds what fitted).
  static EOSSTS CreateDeviceList(COsDeviceList* list, bool pnplist, const OsUsbFind* entry, char* buffer,
                                 size_t size, const OsUsbFind* filter, bool client);

  // Rewrites the list file name in RootCommonDirectoryShared/vudaduzidevaziro/lists with
  // the list's <devicelist> text when that text changed since this process last wrote
  // it there, or the file is missing; with list null deletes the file (name may hold
  // wildcards). Nothing is written while the list files are disarmed. The status of the
  // write or deletion; 0 when nothing had to be written; 1 when the text could not be
  // made (the file keeps its old text).
  static EOSSTS UpdateFile(const char* name, COsDeviceList* list, const OsUsbFind* filter, bool client,
                           const char* file, int line);
  // Empties the list and reads a device list into it: the given text, or the
  // "DEVICECONFIG" of every device library under SystemDirectory (allFolders), or of
  // SystemDirectory/ModelDirectoryReal/lib/device.so. A <devicelist> text without the
  // scanner-service marker adds nothing; a given <pnplist> text (the writer's other form,
  // which has no marker) is read as it is. 0, or 1 when the text or the one library
  // failed. The XML reader checks a whole document before any handler runs, so a broken
  // document adds nothing of its own; the walk over the libraries keeps the others'.
  EOSSTS Load(bool allFolders, const char* text);

 private:
  // Parses one device list into the list: a library's "DEVICECONFIG" (path) or a text.
  EOSSTS LoadOne(const char* path, const char* text);
 public:

#define NVQ_DEVICELIST_DECLARE(name) static EOSSTS COsDeviceList_##name(OsXmlCallback* callback);
  OS_DEVICELIST_HANDLERS(NVQ_DEVICELIST_DECLARE)
#undef NVQ_DEVICELIST_DECLARE

 private:
  // The index (os_cosdevicelist_index.cpp); all with the list lock held.
  void IndexCreate();
  void IndexDelete();
  bool IndexInStep();
  void IndexRebuild();
  void IndexAdded(OsUsbFind* entry, bool inStep);
  void IndexRemoving(const OsUsbFind* entry, bool* inStep);
  void IndexRemoved(bool inStep);
  // false: no index to use (the caller walks the list).
  bool IndexFind(const OsUsbFind* key, OsDeviceListAcceptFn accept, OsUsbFind** found);

  COsLnk* m_poslnk;
  OsUsbFind m_osusbfindScratch;
  COsDeviceListIndex* m_posindex = nullptr;
};

// The process-wide switch of the list files: UpdateFile writes only while armed (the
// scanner monitor's start arms it in the service role, its stop disarms it). Deleting
// does not depend on it. A process starts disarmed.
void OsDeviceListFilesArm(bool armed);
bool OsDeviceListFilesArmed();
// How long a list's writer waits for the file's lock before it gives up: 10 s; 0 or
// less sets that again. Tests shorten it.
void OsDeviceListFilesSetLockWaitMs(int32_t ms);
int32_t OsDeviceListFilesLockWaitMs();

// Sets or clears the surprise-removal mark; clearing reloads the countdown from
// ForceNetSurpriseCountdown. Setting it on a static-IP entry is refused.
void OsUsbFindSetSurpriseRemoval(OsUsbFind* entry, bool set);

// Whether the device library's configuration carries the scanner-service marker. With
// out the caller receives the configuration (its <devdevicelist> content) and frees it
// with OsMemFree; *out is null when the configuration could not be had.
bool OsUsbDeviceUsesScannerService(const char* library, char** out);
// The marker that device configurations and device lists carry.
extern const char kOsUsbScannerServiceMarker[];

// One <device> element into buffer: from the entry through the pnp.list form of the
// device-list writer, or without one from the USB values given. Always true.
bool OsUsbCreateDeviceXml(char* buffer, size_t size, const OsUsbFind* entry, const char* model,
                          const char* friendlyName, const char* deviceType, const char* deviceFilename,
                          const char* serialNumber, const char* resourceModelName, const char* resourceDeviceType,
                          const char* resourceDeviceFilename);
