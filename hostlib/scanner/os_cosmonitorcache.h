#pragma once
// The monitor cache of one scanner in the host scanner service: it loads the scanner's
// device driver library (SystemDirectory/<folder>/lib/device.so, or deviceevent.so for
// devices with HTTP events), drives it with XML tasks through its task entry, hands it
// the client's panel buttons and registers two callbacks with it. A reconnection thread
// sets the monitoring up, tries again after failures and after the driver reports the
// device offline.
//
// The driver calls the callbacks with the cache's address as a hexadecimal text. That
// text comes back from outside the process's own code, so it is never used as an
// address directly: every live cache is in a process-wide list, and a callback acts
// only on a cache the list holds, keeping the list locked while it uses it (a cache
// leaves the list first thing in its destructor, waiting for such a callback to end).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

class COsFile;
class COsThread;
class COsUsbPnpList;
struct OsUsbFind;

// What a callback text from the driver says. Texts too long for their field are missing.
struct OsMonitorCacheCallbackText {
  char szCallbackName[64];
  char szUserArgument[64];  // as the driver sent it
  uint64_t u64UserArgument;  // read as hexadecimal; 0 when missing
  char szButtonNumber[16];   // <buttonnumber>, else <button>
  uint8_t bDeviceOffline;    // the text holds "<deviceonline>false</deviceonline>"
};
// Reads a callback text (null: everything empty).
void OsMonitorCacheReadCallback(const char* text, OsMonitorCacheCallbackText* out);

// A task entry of a device driver library: task text in, reply text out (the library's).
typedef const char* (*OsMonitorCacheEntry)(const char* task);

class COsMonitorCache {
 public:
  // The texts may be null. The device XML is a <device> text or the <callback> text of
  // a connection event; it may hold a <slot> element.
  COsMonitorCache(uint8_t programStart, const char* deviceXml, const char* loggedIn, const char* sessionId,
                  const char* userName);
  ~COsMonitorCache();
  COsMonitorCache(const COsMonitorCache&) = delete;
  COsMonitorCache& operator=(const COsMonitorCache&) = delete;

  int32_t GetWire() const { return m_eosusbwire; }
  int32_t GetVid() const { return m_lVid; }
  int32_t GetPid() const { return m_lPid; }
  const char* GetSerialNumber() const { return m_szSerialNumber; }
  // Whether two device texts name the same device (wire, ids, serial ignoring case; an
  // empty serial on either side matches any).
  static bool Match(const char* deviceXmlA, const char* deviceXmlB);

  // Sets up button monitoring with the driver; false only for the failures after the
  // device library's interface was opened (see the source).
  bool InitializeButtonMonitoring();
  // Ends the driver session and unloads the library. With activeTest nothing happens
  // unless monitoring is active. False only when the entry names another vid or pid.
  bool CleanupButtonMonitoring(bool activeTest, const OsUsbFind* entry);
  // Stores the user record when all three are given, writes user.list and, while the
  // HTTP event library monitors, tells it.
  void MonitorUserChanged(const char* loggedIn, const char* sessionId, const char* userName);
  // Sends a task (patched in place: its bytes and id fields) up to tries times while the
  // driver answers busy, pausing pauseMs after each busy answer. Never null: without an
  // entry, or when the entry fails, the canned failure reply.
  const char* CallScannerEntry(char* task, size_t size, int32_t tries, int32_t pauseMs);

  // Sends the client's buttons file to the driver (with lock, inside its resource lock).
  bool UpdateDash(bool lock);
  // A button press the driver reported; reference is a device entry or null.
  void ButtonEvent(const char* buttonXml, const OsUsbFind* reference);

  // The reconnection thread: started unless ForceReconenctionStart is 0; the stop ends
  // it (waiting up to 70 s) and says whether there was one.
  void ReconnectionStart();
  bool ReconnectionStop();
  // Whether the cache has a reconnection thread now.
  bool ReconnectionRunning();

  // The functions registered with the driver.
  static int CallbackButtonEvent(const char* text, void* reference);
  static int CallbackConnectionChange(const char* text, void* reference);

 private:
  static uint32_t ReconnectionThread(COsThread* thread);
  // The body of both callbacks once the text was read; kind 1 button, 2 connection.
  static int Callback(int kind, const char* text, void* reference);
  bool InitializeHttpEvent(const char* library);
  // Sends the stored user record; the caller holds m_lLock.
  void SendUserChanged();
  void WriteUserList();
  // A copy of the user record (16, 16 and 256 bytes).
  void UserRecord(char* loggedIn, char* sessionId, char* userName);
  bool InitializeDevice();
  const char* Send(const char* templateText, int32_t tries, int32_t pauseMs);
  void ListAdd();
  void ListRemove();

  // The device XML the cache was made from.
  char m_szDeviceXml[65536];
  COsFile* m_posfilelibrary;
  COsFile* m_posfilebuttons;
  const char* m_pszEntryName;
  OsMonitorCacheEntry m_pfnEntry;
  std::atomic<int32_t> m_lTaskId;
  // Set-up and tear-down, and every use of the entry from outside the reconnection
  // thread (so the library is not unloaded under a call).
  volatile uint32_t m_lLock;
  std::atomic<uint8_t> m_bActive;
  uint8_t m_bProgramStart;
  uint16_t m_usButtonsChecksum;
  // The setdashbuttons task.
  char m_szTask[65536];
  std::atomic<uint8_t> m_bInterfaceOpen;
  std::atomic<uint8_t> m_bSessionBegun;
  std::atomic<uint8_t> m_bMonitorBegun;
  // The user record, under its own lock (the caller's thread writes it while the
  // reconnection thread may send it).
  char m_szLoggedIn[16];
  char m_szSessionId[16];
  char m_szUserName[256];
  volatile uint32_t m_lUserLock;
  COsThread* m_posthreadreconnection;  // written under the list lock
  std::atomic<uint8_t> m_bReconnectionStarted;
  int32_t m_eosusbwire;
  int32_t m_lVid;
  int32_t m_lPid;
  char m_szSerialNumber[64];
  COsUsbPnpList* m_posusbpnplist;
  // The process-wide list of live caches and its lock, which also guards every cache's
  // m_posthreadreconnection pointer.
  static volatile uint32_t s_lListLock;
  static COsMonitorCache* s_posListHead;
  COsMonitorCache* m_posNext;
  COsMonitorCache* m_posPrevious;
};
