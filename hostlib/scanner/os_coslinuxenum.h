#pragma once
// USB scanners and network adapters found with the system's own tools: COsLinuxLsUsb
// runs the USB lister once and turns its verbose text into open requests (identity in
// the embedded device entry, endpoint addresses in the pipe table); COsLinuxUdevadm
// follows the device manager's monitor output on a thread of its own and keeps
// usb.list (USB) or nic.list (adapters, with the Wi-Fi networks the wireless tools
// report). Nothing in this system starts the monitor (docs/architecture.md).
//
// The programs are run without a shell; their paths go through OsToolPath
// (os_costoolpath.h), so the simulation build runs stand-ins.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsDeviceList;
class COsLnk;
class COsThread;
class COsXmlTask;

// ---- the USB lister ----

class COsLinuxLsUsb {
 public:
  // reference: known devices (not owned, may be null); with one, only the devices it
  // holds are kept and its entry completes what the lister reports.
  explicit COsLinuxLsUsb(COsDeviceList* reference);
  ~COsLinuxLsUsb();
  COsLinuxLsUsb(const COsLinuxLsUsb&) = delete;
  COsLinuxLsUsb& operator=(const COsLinuxLsUsb&) = delete;

  // Runs the lister and returns its first device, or null (none, or a failure, logged).
  // The result list stays locked whatever the answer: Unlock always follows.
  OsUsbOpen* GetFirstAndLock();
  // The next device while the list is locked, null at the end.
  OsUsbOpen* GetNext(OsUsbOpen* record);
  // Empties the result list and releases its lock.
  void Unlock();

  // One line of the lister's text (line end included or not) into record: true when it
  // finished a device's record (the caller keeps it and clears the record).
  bool ParseLine(OsUsbOpen* record, const char* line);
  // Whether a device's record is open (its lines are being read).
  bool InDevice() const { return m_bInDevice != 0; }

 private:
  COsDeviceList* m_posdevicelistReference;
  COsLnk* m_poslnk;
  uint8_t m_bInDevice;
  int32_t m_lInterface;
  int32_t m_lEndpoint;
};

// ---- the device manager's monitor ----

// What one event of the monitor's text has gathered so far. Kind 1 reads USB events
// (subsystem "usb"), any other kind network-adapter events (subsystem "net").
struct OsUdevadmEvent {
  int32_t lKind;
  uint8_t bInEvent;
  uint8_t bSubsystem;  // the event's head line named the kind's subsystem
  OsUsbFind osusbfind;
};

// Feeds one line of the monitor's text to the event: true when the line ended an event
// whose identity is complete (USB: both ids non-zero, wire 1 set; adapters: a wire
// other than 0) and whose head line named the kind's subsystem ("(usb)", "(net)"): a
// network adapter on USB carries the USB ids too. The entry then holds the event
// (ulPnpState 1 add, 2 remove, 0 any other action).
bool OsUdevadmParseLine(OsUdevadmEvent* event, const char* line);

// The change callback: a device entry and the context given to MonitorStart.
typedef void (*OsLinuxUdevadmChangeFn)(const OsUsbFind* entry, void* context);

class COsLinuxUdevadm {
 public:
  // reference: known USB devices (not owned, may be null).
  explicit COsLinuxUdevadm(COsDeviceList* reference);
  ~COsLinuxUdevadm();
  COsLinuxUdevadm(const COsLinuxUdevadm&) = delete;
  COsLinuxUdevadm& operator=(const COsLinuxUdevadm&) = delete;

  // Starts the thread of kind (1 USB, else adapters) and returns once it runs. USB: list
  // is the device list the events keep (not owned, may be null); the lister's devices
  // are reported to the callback and written to usb.list first. Adapters: the monitor
  // keeps a list of its own and deletes a list given here (it takes it over). False when
  // the thread could not be made or started; true also when it already runs.
  bool MonitorStart(int32_t kind, COsDeviceList* list, OsLinuxUdevadmChangeFn callback, void* context);
  // Ends the monitored process and the thread; returns once the thread has ended.
  void MonitorStop();

 private:
  static uint32_t MonitorUdevadm(COsThread* thread);
  static uint32_t MonitorUdevadmNic(COsThread* thread);
  // Makes and starts the events process under the stop lock: the process object, or
  // null (logged) when it could not be made or the monitor is stopping.
  COsThread* SpawnEvents();
  void Notify(const OsUsbFind* entry);
  // Reads the events process's lines until its output ends, handing each finished event
  // of kind (1 USB, 2 adapters) to handle; then ends the process.
  void ReadEvents(int32_t kind, const char* label, const std::function<void(const OsUsbFind&)>& handle);
  void RunUsb();
  void RunNic();
  // Applies a finished event to the list: true when the list changed.
  bool Apply(COsDeviceList* list, const OsUsbFind* entry, const char* label);

  int32_t m_lKind;
  COsDeviceList* m_posdevicelist;
  COsDeviceList* m_posdevicelistReference;
  COsThread* m_posthreadSpawn;
  COsThread* m_posthread;
  std::atomic<uint8_t> m_bStarted;
  uint8_t m_bInEvent;
  OsLinuxUdevadmChangeFn m_pfnCallback;
  void* m_pvContext;
  volatile uint32_t m_ulSpinLock;
  uint16_t m_usChecksum;
  bool m_bOwnList;
  // The stop request and the process object's publication, taken together.
  std::mutex m_mutexStop;
  bool m_bStopping;
  // Held by the start's lister scan and by each USB event's handling: an event that
  // comes during the scan is applied after the scan's usb.list, never overwritten by it.
  std::mutex m_mutexScan;
};

// The network name of a wireless tool's line: the text after `ESSID:"`, cut at its last
// double quote (or at the line end), cut to size. False (out untouched) without one.
bool OsLinuxEssid(const char* line, char* out, size_t size);

// The waits for the programs' lines, for tests (the defaults are the system's own): the
// lister's lines, the connected network's one line, the network scan's lines.
struct OsLinuxEnumTimings {
  int32_t lsusbLineMs = 5000;
  int32_t connectedLineMs = 100;
  int32_t scanLineMs = 1000;
};
void OsLinuxEnumSetTimings(const OsLinuxEnumTimings* timings);  // null: the defaults
OsLinuxEnumTimings OsLinuxEnumGetTimings();

// Writes the "ssid" elements of the Wi-Fi adapter ifname into writer (at the depth
// under an open "nic" element): the networks the scan lister reports, the one the
// connected-network reader names marked connected (a network without a name never is).
void OsUsbLinuxAddSsids(const char* ifname, COsXmlTask* writer);
