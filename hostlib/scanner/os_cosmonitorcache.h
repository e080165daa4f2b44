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
#include <string>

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

// The buttons file's cleaning: every <button> whose program is given and missing, or
// whose owner is given, not "any" (any case) and missing, is replaced in place by an
// empty button of the same number (never making the text longer; the text shrinks and
// stays terminated). exists answers whether a path names an existing entry. Counts the
// valid buttons (program and owner both present) and the emptied ones.
typedef bool (*OsMonitorCacheExists)(const char* path, void* argument);
struct OsMonitorCacheCleaned {
  uint32_t u32Valid;
  uint32_t u32Emptied;
};
OsMonitorCacheCleaned OsMonitorCacheCleanButtons(char* text, OsMonitorCacheExists exists, void* argument);
// The setdashbuttons task of a buttons text in task (size bytes): false, with task
// empty, when it does not fit.
bool OsMonitorCacheBuildDashTask(char* task, size_t size, const char* buttons);
// The first <button> element ("<button>" to "</button>" included) of a buttons text whose
// text holds "<buttonnumber>number</buttonnumber>": false when none, or when it does not
// fit out (size bytes).
bool OsMonitorCacheFindButton(const char* buttons, const char* number, char* out, size_t size);
// The events record of a press of a found button (number and program filtered for their
// places): false, with out empty, when it does not fit.
bool OsMonitorCacheEventsText(const char* button, uint64_t seconds, char* out, size_t size);
// The program's arguments of a <button> text: up to 16, each into its own 2,048-byte
// slot, CDATA unwrapped. The count, or -1 for an <argument> without "</argument>" or a
// CDATA without "]]>".
constexpr int kOsMonitorCacheArguments = 16;
int OsMonitorCacheArguments(const char* button, char (*out)[2048]);
// Whether a client name may name a file of the lists folder: not empty, not "." or "..",
// and without a path separator.
bool OsMonitorCacheIsClientName(const char* name);

// A file of a folder every client writes (a buttons file, an events record), read by
// the service: opened without following a link (a link there is no file of ours), read
// whole under a lock of byte 0 against writers taken within lockMs. False when it is
// missing, a link, not a regular file, larger than limit, locked or unreadable.
struct OsMonitorSharedFile {
  std::string text;
  uint32_t u32Owner = 0;  // the owner's user id
  uint32_t u32Mode = 0;   // the permission bits
};
bool OsMonitorReadSharedFile(const char* path, uint64_t limit, int32_t lockMs, OsMonitorSharedFile* out);
// The largest buttons file read: a few kilobytes are usual; far more is no file of ours.
constexpr uint64_t kOsMonitorButtonsMaxBytes = 1024 * 1024;
// Clients write the buttons files, so a program one names is started with the identity
// of the file's owner, never the service's own: the user a buttons file's programs run
// as, or -1, with a line naming path, when the file names no program: writable by others
// than its owner, owned by a user the system does not know, or (where this process may
// not take another user's identity) owned by another user than this process's.
int64_t OsMonitorProgramUser(const char* path, const OsMonitorSharedFile& file);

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
  // The device text the cache was made with.
  const char* GetDeviceXml() const { return m_szDeviceXml; }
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

  // Cleans the client's buttons file and sends it to the driver unless the driver has
  // this text already; then watches the buttons folder. With lock (any caller but the
  // set-up), inside the driver's resource lock and the set-up lock. True when the driver
  // has the current set.
  bool UpdateDash(bool lock) { return UpdateDash(lock, false); }
  // The buttons folder watcher's callback: any later change of a "*.buttons" file
  // resends the set (with lock). Always 0.
  static EOSSTS CallbackButtonsChanged(COsFile* file);
  // A button press the driver reported; reference is a device entry or null.
  void ButtonEvent(const char* buttonXml, const OsUsbFind* reference);
  // The <button> element of the client's buttons file that the button text (from the
  // driver) names, into out (size bytes). user (may be null) gets the user its program
  // runs as (OsMonitorProgramUser; -1 none).
  bool ButtonFind(const char* buttonXml, char* out, size_t size, int64_t* user = nullptr);
  // Starts the program a <button> element names, with its arguments, unless it runs, as
  // user (the buttons file's, from ButtonFind): -1 starts nothing.
  bool ProgramStart(const char* button, int64_t user);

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
  // The client's buttons file: false when the path does not fit.
  bool ButtonsPath(char* out, size_t size);
  // UpdateDash; the watcher's own call gives up while the watcher is being ended.
  bool UpdateDash(bool lock, bool watcher);
  // UpdateDash's steps with the file: the result.
  bool SendButtons(const char* path);
  void WatchButtons(const char* path);
  void StopButtonsWatch();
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
  // The setdashbuttons task and the checksum of the last set sent, under their own lock:
  // the reconnection thread and the buttons watcher both build and send it.
  char m_szTask[65536];
  volatile uint32_t m_lTaskLock;
  // Set while the buttons watcher is being ended: its callback then gives up waiting
  // for the set-up lock, which the ending thread holds.
  std::atomic<uint8_t> m_bButtonsWatchStopping;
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
