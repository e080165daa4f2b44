#pragma once
// The device probe: which scanner an open request means and whether it is still there.
// The holder (COsUsbProbe) picks one probe when it is made and forwards every operation
// to it: the pnp.list probe reads the slot file the scanner service and every client
// write, the list-file probe one list file of the service's lists folder (usb.list or
// the client's own "<ModelDirectoryReal>.pnp.list").
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsUsb;
class COsUsbPnpList;
class COsDeviceList;
class COsFile;

// One entry of a probe's tables: the device entry, then where it came from (1 the
// registered models, 2 found by a probe, 0 unmarked). The connection reads the origin
// as the entry's connection state: 2 and 3 count as connected.
struct OsUsbProbeEntry {
  OsUsbFind osusbfind;
  uint32_t ulProbeOrigin;
};

// Entries a table iterates; the list-file probe keeps a second set of found slots.
constexpr uint32_t OS_USBPROBE_ENTRIES = 32;
constexpr uint32_t OS_USBPROBE_FOUNDSLOTS = 64;
// The pnp.list probe's read buffer.
constexpr size_t OS_USBPROBE_READBUFFER = 65536;

// What every probe keeps and does alike: the registered and found tables, the model
// entry, the positions and the simulation request. The tables' further entries (beyond
// 32) are dropped with a line, once per probe.
class COsUsbProbeCommon {
 public:
  COsUsbProbeCommon();
  virtual ~COsUsbProbeCommon() = default;
  COsUsbProbeCommon(const COsUsbProbeCommon&) = delete;
  COsUsbProbeCommon& operator=(const COsUsbProbeCommon&) = delete;

  virtual EOSSTS RegisterDevicesForProbe(const char* deviceList, const char* openXml) = 0;
  virtual EOSSTS Probe() = 0;
  virtual bool Online(OsUsbFind* out, COsFile* watch) = 0;

  OsUsbProbeEntry* FindFirst();
  OsUsbProbeEntry* FindNext();
  OsUsbProbeEntry* GetFirstRegistered();
  OsUsbProbeEntry* GetNextRegistered();
  OsUsbProbeEntry* GetFirstProbed();
  OsUsbProbeEntry* GetNextProbed();
  bool IsSimulation() const { return m_bSimulation != 0; }

  // For tests and the holder's lines.
  uint32_t RegisteredCount() const { return m_ulRegistered; }
  uint32_t FoundCount() const { return m_ulFound; }
  const OsUsbProbeEntry& ModelEntry() const { return m_osusbprobeentryModel; }
  const char* SimulationModel() const { return m_szSimulationModel; }
  const char* DeviceFileFilter() const { return m_szDeviceFileFilter; }

 protected:
  // The open request's simulation and device-file values (both emptied first).
  void ReadOpenXml(const char* openXml);
  // Empties the registered table.
  void ClearRegistered();
  // Appends a registered model (origin 1, connection 2); false when the table is full.
  bool AddRegistered(const OsUsbFind& entry);
  // The registered model to simulate (the common rules; a named model among every
  // wire's, or only among USB ones); null without one. Logs which one was taken.
  const OsUsbProbeEntry* SimulatedModel(bool usbOnly = false);
  // The simulated device as the only found entry and the model entry: 0, or 6 without
  // a registered model to simulate.
  EOSSTS SimulateCommon(bool usbOnly = false);
  // Sorts "models" before "flatbed" and takes the first "models" entry as the model
  // entry: 0, 6 without one, 1 when the swap buffer could not be had. swap: the
  // caller's buffer for the swap (null: one is allocated).
  EOSSTS OrderAndPickModel(OsUsbProbeEntry* swap = nullptr);
  // The "table full" line, once per probe.
  void TableFull(uint32_t count);
  static bool InUse(const OsUsbProbeEntry& entry) { return entry.osusbfind.eosusbwire != 0; }

  OsUsbProbeEntry m_aosusbprobeentryRegistered[OS_USBPROBE_ENTRIES];
  uint32_t m_ulRegistered = 0;
  // Only the first 32 are searched; the list-file probe keeps the previous table in
  // the others while it rebuilds.
  OsUsbProbeEntry m_aosusbprobeentryFound[OS_USBPROBE_FOUNDSLOTS];
  OsUsbProbeEntry m_osusbprobeentryModel;
  uint32_t m_ulFound = 0;
  int32_t m_lSearch = -1;
  uint32_t m_ulRegisteredAt = 0;
  uint8_t m_bFirstSearch = 0;
  uint8_t m_bSimulation = 0;
  char m_szSimulationModel[64];
  char m_szDeviceFileFilter[64];
  bool m_blTableFullLogged = false;
};

// Reads pnp.list: every device slot's <device> element becomes a found entry; the
// presence check reads a client's list file or the pnp.list change list.
class COsUsbProbePnpList : public COsUsbProbeCommon {
 public:
  explicit COsUsbProbePnpList(COsUsb* owner);
  ~COsUsbProbePnpList() override;

  EOSSTS RegisterDevicesForProbe(const char* deviceList, const char* openXml) override;
  EOSSTS Probe() override;
  bool Online(OsUsbFind* out, COsFile* watch) override;
  bool Ready() const { return m_posusbpnplist != nullptr && m_pszRead != nullptr; }
  const OsUsbFind& Current() const { return m_osusbfindCurrent; }
  // One <device> element (text, length bytes) into entry as the probe reads it; false
  // when a required value is missing (its line logged with whole as the argument).
  // resolve: a static-IP name without an address is looked up (the fuzz target, which
  // must not reach a resolver, says no).
  static bool ParseDevice(const char* text, size_t length, const char* whole, OsUsbFind* entry,
                          bool resolve = true);

 private:
  EOSSTS Simulate();
  // The presence rules over a loaded list (case A; case B with its removals).
  struct Taking;
  bool TakeFrom(COsDeviceList* list, Taking& taking, bool changeList);

  OsUsbFind m_osusbfindCurrent;
  COsUsb* m_posusb;
  COsUsbPnpList* m_posusbpnplist = nullptr;
  char* m_pszRead = nullptr;  // OS_USBPROBE_READBUFFER bytes
};

// Reads one list file of the service's lists folder (usb.list or the client's own).
class COsUsbProbeNewPnpList : public COsUsbProbeCommon {
 public:
  explicit COsUsbProbeNewPnpList(const char* path);
  ~COsUsbProbeNewPnpList() override;

  EOSSTS RegisterDevicesForProbe(const char* deviceList, const char* openXml) override;
  EOSSTS Probe() override;
  bool Online(OsUsbFind* out, COsFile* watch) override;
  bool Ready() const { return m_posdevicelistRegistered != nullptr && m_posdevicelistFile != nullptr; }
  const char* Path() const { return m_szPath; }
  // The found slot (0 to 63), for tests.
  const OsUsbProbeEntry& FoundSlot(uint32_t slot) const { return m_aosusbprobeentryFound[slot]; }

 private:
  EOSSTS Simulate();
  bool IsUsbList() const;
  // One read of the file into the file list: true when it read, loaded and is not empty.
  bool ReadFileList(bool quiet, bool logEach);

  COsDeviceList* m_posdevicelistRegistered = nullptr;
  COsDeviceList* m_posdevicelistFile = nullptr;
  char m_szPath[512];
};

class COsUsbProbeLegacy;

// The holder a connection makes. Its operations forward to the one probe (legacy,
// pnp.list, list file, in that order); without one each logs "usbpnp>>> Not
// initialized..." and answers failure (1), null or false. Tests derive scripted probes
// (the protected constructor makes no probe) and install them through
// OsUsbSetPartFactories.
class COsUsbProbe {
 public:
  // Chooses and makes the probe: the legacy one (the registry store's still-image
  // class) in scanner-service mode 0, usb.list inside the scanner service, the client's
  // list file when the request asks for the new pnp.list, else pnp.list.
  COsUsbProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList);
  virtual ~COsUsbProbe();
  COsUsbProbe(const COsUsbProbe&) = delete;
  COsUsbProbe& operator=(const COsUsbProbe&) = delete;
  COsUsbPnpList* PnpList() const { return m_posusbpnplist; }
  bool UsesNewPnpList() const { return m_blUseNewPnpList; }

  virtual EOSSTS RegisterDevicesForProbe(const char* deviceList, const char* openXml);
  // 0 when a device of group "models" was found, 6 when none was, another status on failure.
  virtual EOSSTS Probe();
  virtual bool IsSimulation();
  // The found table from its start (FindFirst) or the next entry; null at its end.
  virtual OsUsbProbeEntry* FindFirst();
  virtual OsUsbProbeEntry* FindNext();
  virtual OsUsbProbeEntry* GetFirstRegistered();
  virtual OsUsbProbeEntry* GetNextRegistered();
  virtual OsUsbProbeEntry* GetFirstProbed();
  virtual OsUsbProbeEntry* GetNextProbed();
  // Whether the opened device (the model entry's) is still listed; out (may be null)
  // receives it as now listed; watch is the file watch whose callback runs (may be null).
  virtual bool Online(OsUsbFind* out, COsFile* watch);
  // The pnp.list watch (a list probe only): true when started or nothing to do.
  virtual bool MonitorStart();
  // Reads the pnp.list again when the pnp.list probe is the one in use; always 0.
  virtual EOSSTS ProbeAgain(void* unused);
  // The change callback of the pnp.list watch, with the holder as its argument: 0; the
  // call the watch makes while it starts does nothing, every later one probes again.
  static EOSSTS PnpListChanged(COsFile* monitor);

  // Which probe the holder made (tests): 0 none, 1 legacy, 2 pnp.list, 3 list file.
  int Kind() const;
  COsUsbProbePnpList* PnpListProbe() const { return m_posusbprobepnplist; }
  COsUsbProbeNewPnpList* NewPnpListProbe() const { return m_posusbprobenewpnplist; }
  COsUsbProbeLegacy* LegacyProbe() const { return m_posusbprobelegacy; }

 protected:
  struct NoChoice {};
  // For scripted probes: keeps the arguments and makes no probe.
  COsUsbProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList, NoChoice);

 private:
  COsUsbProbeCommon* Chosen() const;

  COsUsbProbeLegacy* m_posusbprobelegacy = nullptr;
  COsUsbProbePnpList* m_posusbprobepnplist = nullptr;
  COsUsbProbeNewPnpList* m_posusbprobenewpnplist = nullptr;
  COsFile* m_posfilePnpListMonitor = nullptr;
  COsUsb* m_posusb;
  COsUsbPnpList* m_posusbpnplist;
  bool m_blUseNewPnpList;
};

// The process facts of the probe's choice: the executable's path and the path of the
// module holding the library (null: the process's own). Tests set them; null restores.
void OsUsbProbeSetProcessPaths(const char* executable, const char* module);
// The one-second pauses of the list probes (tests shorten them); 0 restores 1,000 ms.
void OsUsbProbeSetPauseMs(int32_t ms);
int32_t OsUsbProbePauseMs();
