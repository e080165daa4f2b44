#pragma once
// The scanner service's USB watcher: the "usbmonitornew" thread waits for an arrival or
// removal of a USB device, scans every USB device the system lists, opens each candidate's
// device node once, merges the result into its cached list, reports arrivals and removals
// through a callback and rewrites usb.list. A device is a candidate when one of its
// interfaces is of the still-image class (6) or the reference list knows its ids.
//
// The system's side (libudev's device tree, its announcements, the device node) is the
// port's (hostlib/port/usbdevices.h, hostlib/port/presence.h); the readers of the
// attribute texts are here, below the class.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsDeviceList;
class COsThread;
struct OsPortEvent;
struct OsPortUsbDeviceAttrs;

// An arrival (ulPnpState 1) or removal (2) of the watcher; the entry is a copy.
typedef void (*OsUsbMonitorChangeFn)(const OsUsbFind* entry, void* context);

// What a failed construction throws (the stop event could not be made);
// OsUsbMakeUsbMonitor answers null instead.
struct OsUsbMonitorError {};

class COsUsbMonitor {
 public:
  // reference: the scanner monitor's known devices (not owned, may be null); its entries
  // seed the arrivals they match.
  explicit COsUsbMonitor(COsDeviceList* reference);
  ~COsUsbMonitor();
  COsUsbMonitor(const COsUsbMonitor&) = delete;
  COsUsbMonitor& operator=(const COsUsbMonitor&) = delete;

  // Starts "usbmonitornew": 0, or 1 when the thread could not be made or started.
  EOSSTS MonitorStart(OsUsbMonitorChangeFn callback, void* context);
  // Ends the thread; returns only once it is gone (every wait of the thread ends on the
  // stop). Nothing to do when it does not run.
  void MonitorStop();
  // A copy of the cached list, owned by the caller; null on failure.
  COsDeviceList* CacheGetSnapshot();
  // Merges one scan into the cached list: removals reported, usb.list written, then
  // arrivals reported. 0; 1 without a cached list.
  EOSSTS UpdateCache(COsDeviceList* scan);

 private:
  static uint32_t MonitorThread(COsThread* thread);
  uint32_t Run(COsThread* thread);

  OsPortEvent* m_poseventStop;
  COsThread* m_posthread;
  COsDeviceList* m_posdevicelistCache;
  COsDeviceList* m_posdevicelistReference;
  OsUsbMonitorChangeFn m_pfnCallback;
  void* m_pvContext;
};

// The watcher, or null when it could not be made.
COsUsbMonitor* OsUsbMakeUsbMonitor(COsDeviceList* reference);

// The watcher's waits, for tests (the defaults are the system's own): the settle time
// after an announcement, the poll while there is no USB device tree, the wait after an
// access-denied open and its attempts, the wait after another failed open and its
// attempts, and the pause between reads of a device whose node numbers are missing.
struct OsUsbMonitorTimings {
  int32_t settleMs = 1000;
  int32_t noTreeMs = 5000;
  int32_t deniedMs = 5000;
  int32_t deniedAttempts = 5;
  int32_t failedMs = 500;
  int32_t failedAttempts = 50;
  int32_t rereadMs = 1000;
};
void OsUsbMonitorSetTimings(const OsUsbMonitorTimings* timings);  // null: the defaults

// The readers of the device tree's attribute texts. Each takes the text as the system
// shows it (white space at its end ignored) and answers false for an empty or damaged one.
// "speed" in Mbit/s ("1.5", "12", "480", "5000" and up) as the read alignment the version
// follows from: 1024 for 5000 and more, 512 for 480, 64 for 12 and 1.5.
bool OsUsbAttrSpeedAlignment(const char* text, uint32_t* alignment);
// "idVendor", "idProduct", "bcdDevice": one to four hexadecimal digits.
bool OsUsbAttrHex16(const char* text, uint32_t* value);
// "bInterfaceClass": one or two hexadecimal digits.
bool OsUsbAttrClass(const char* text, uint32_t* value);
// "busnum", "devnum": a decimal number from 1 to 999.
bool OsUsbAttrNodeNumber(const char* text, uint32_t* value);
// The USB version of a read alignment: 0x300 from 1024, 0x200 from 512, else 0x101
// (below 64 logged as invalid).
uint32_t OsUsbMonitorVersionFromAlignment(uint32_t alignment);
