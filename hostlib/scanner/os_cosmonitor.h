#pragma once
// The per-process scanner monitor. One library serves the host scanner service and its
// clients; the mode says which role this process plays:
//  - filter (1): a client that registers one device filter and works through the
//    service's list files and its own ".filter" file;
//  - service (2): the scanner service: merges every client's filter, keeps the cache of
//    connected scanners and their PnP slots, and watches their panel buttons;
//  - callback (3): a client receiving connection and button callbacks;
//  - plain (4): a client that loads nothing at construction.
//
// Object, construction and the watchers' callbacks: os_cosmonitor.cpp; the device cache
// and the per-client PnP list files: os_cosmonitor_cache.cpp; the client's filter file
// and the service's filter list: os_cosmonitor_filter.cpp; the watchers' start and stop:
// os_cosmonitor_start.cpp; the client callbacks: os_cosmonitor_callbacks.cpp; snapshots:
// os_cosmonitor_snapshot.cpp; the static-IP thread: os_cosmonitor_staticip.cpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsUsb;
class COsUsbMonitor;
class COsThread;
class COsDnsMonitor;
class COsDeviceList;
class COsDnsResolver;
class COsWebApi;
class COsUsbPnpList;
class COsUsbNewPnpList;
class COsFile;
class COsMonitorCacheMgr;
class COsMonitorOnline;

enum EOSMONITORMODE : int32_t {
  OS_MONITORMODE_FILTER = 1,
  OS_MONITORMODE_SERVICE = 2,
  OS_MONITORMODE_CALLBACK = 3,
  OS_MONITORMODE_PLAIN = 4,
};

// The client callback: (XML text, argument); its result is not used.
typedef int32_t (*OsMonitorCallback)(const char* text, void* argument);

class COsMonitor {
 public:
  // Places of PnP slot holders in the service.
  static constexpr uint32_t kPlaces = 32;
  // The client-name table: names of the filter entries' folders.
  static constexpr uint32_t kClientNames = 128;
  static constexpr size_t kClientNameSize = 64;
  // Every callback text is built in a buffer of this size.
  static constexpr size_t kCallbackTextSize = 4096;

  // mode; filter text (filter mode); client name, callback and its argument (callback
  // mode); program-start flag; the report buffer and its size that the service's filter
  // load fills with a <reportstatus> fragment (may be null); the per-client PnP list flag.
  // Never fails as a whole: the construction stops at the first member that cannot be
  // made, logged, and the object works as far as its members allow.
  COsMonitor(int32_t mode, const char* filterText, const char* clientName, void* callback, void* callbackArg,
             int32_t programStart, char* report, int32_t reportSize, bool useNewPnpList);
  virtual ~COsMonitor();
  COsMonitor(const COsMonitor&) = delete;
  COsMonitor& operator=(const COsMonitor&) = delete;

  int32_t Mode() const { return m_eosmonitormode; }
  bool UsesNewPnpList() const { return m_bUseNewPnpList != 0; }
  // The connection-change callback the monitor hands on, with the connection's owner.
  void SetConnectionCallback(COsUsb* owner, EOSSTS (*function)(void*), void* argument) {
    m_posusbOwner = owner;
    m_pfnConnection = function;
    m_pvConnectionArg = argument;
  }
  COsUsb* ConnectionOwner() const { return m_posusbOwner; }
  EOSSTS (*ConnectionCallback() const)(void*) { return m_pfnConnection; }
  void* ConnectionArgument() const { return m_pvConnectionArg; }

  // The watchers' start and stop and the user change (os_cosmonitor_start.cpp). Start:
  // true when the mode's watchers were started. verbose also sends the adapter dump and
  // the DNS-SD records to the console.
  virtual bool MonitorStart(uint8_t verbose);
  virtual void MonitorStop();
  virtual void MonitorUserChanged(const char* loggedIn, const char* sessionId, const char* userName);
  // The service's events-folder callback (argument: the watcher, unused); 0.
  int32_t CallbackEvents(COsFile* watcher);
  static EOSSTS CallbackEventsThunk(COsFile* watcher);
  // The process-wide verbose flag of the last start (any monitor, any mode).
  static void SetVerbose(uint8_t verbose);
  static uint8_t Verbose();
  // The readers of the events callback: the program an events record names (the
  // service's XML record or a JSON one; at most size - 1 characters, empty for none),
  // and whether a buttons text names program exactly as a button's <program>.
  static void EventsProgram(const char* text, char* program, size_t size);
  static bool ButtonsNameProgram(const char* buttons, const char* program);

  // The client callbacks (os_cosmonitor_callbacks.cpp): the slot-list path (0, or 1 when
  // the work buffer or the slot file failed) and the per-client path (text: null for a
  // list change, else one events record; 0).
  int32_t MonitorPnpListRegistercallback(COsFile* watcher);
  int32_t MonitorNewPnpListRegistercallback(const char* text);
  // Their forms for the watchers: the slot file's watcher object, whose argument is the
  // monitor; the per-client list's (monitor, text).
  static EOSSTS MonitorPnpListThunk(COsFile* watcher);
  static void MonitorNewPnpListThunk(void* monitor, const char* text);

 private:
  // The client callbacks' steps (os_cosmonitor_callbacks.cpp).
  friend struct OsMonitorCallbacksAccess;  // tests reach the watchers through it
  // Logs and hands a document to the client callback; dev2drv adds the driver-bound line.
  void Deliver(const char* text, bool dev2drv);
  // The connection-change record (1 connected, 2 disconnected) to the device object.
  void ConnectionChanged(int32_t connection);
  void UnregisterCheck();
  void SlotListElement(const char* inner);
  void SlotListButtonProgram(const char* deviceText);
  void ClientListEntry(const OsUsbFind& entry);
  void SingleUserCheck(const OsUsbFind& entry);
  void ClientEventsRecord(const char* text);
  // The age rule with its log lines: true when the event is taken.
  static bool EventTaken(int64_t eventTime, int64_t grace);
  uint8_t m_bUnregisterSent = 0;  // set once, never cleared
  uint8_t m_bNotOwner = 0;        // a single-user scanner refused this client

 public:

  // A new list of the devices the monitor knows for a wire, owned by the caller; null for
  // none (os_cosmonitor_snapshot.cpp).
  virtual COsDeviceList* MonitorGetSnapshot(bool fromServiceFiles, bool fromCache, int32_t wire);
 private:
  // The service's list files as a snapshot of one wire (os_cosmonitor_snapshot.cpp).
  COsDeviceList* SnapshotFromFiles(int32_t wire);
  // Resolves the host names of this client's static-IP filter into the list's entries.
  void SnapshotStaticipNames(COsDeviceList* list);
  // The monitor's resolver, made on first use and kept (the snapshots and the client
  // callbacks share it); null, logged, when it cannot be made.
  COsDnsResolver* DnsResolver();
  std::mutex m_mtxDnsResolver;

 public:
  // The static-IP monitor's thread (os_cosmonitor_staticip.cpp): the thread procedure
  // (argument: the monitor) and its work.
  static uint32_t StaticipProc(COsThread* thread);
  void Staticip(COsThread* thread);
  // The client's filter file (os_cosmonitor_filter.cpp): m_szFilter holding the filter,
  // or an empty text; valid until the next call.
  virtual const char* FilterRead();
  // The four forms: remove (no list, no addresses), plain write (no result place), USB
  // (a list, no addresses) and network (addresses). 0, 1, 4 busy, 16 not owner, or the
  // status of the last failed read of the status file; on success of the USB and
  // network forms *result receives an OsMemAlloc text the caller frees.
  virtual EOSSTS FilterSet(const char* deviceList, const char* addresses, const char* writeOnly, char** result,
                           const char* image, const char* display);
  // The adapter list text (the caller frees it with OsMemFree); null for none.
  virtual char* NicsGet();
  virtual bool NicsRevert(const char* requestFile, void* value);
  virtual bool NicsScanSsid(const char* requestFile, void* value1, void* value2);
  virtual bool NicsSet(void* value1, void* value2);

  // The service's filter list (os_cosmonitor_filter.cpp). FilterLoad rebuilds it from the
  // clients' filter files and leaves a <reportstatus> fragment in report (may be null);
  // true when a filter was merged or a device library works through the service.
  bool FilterLoad(char* report, size_t reportSize);
  // Merges a device-list text into the filter list; true when merged.
  bool FilterAdd(const char* text);
  // Takes the text's entries out of the filter list; null empties it.
  void FilterRemove(const char* text);

  // The device cache (os_cosmonitor_cache.cpp). CacheAdd: true when the device is cached
  // afterwards; out (may be null) receives a copy of the cache entry, *alreadyCached (may
  // be null) whether it was there before.
  bool CacheAdd(const OsUsbFind* entry, OsUsbFind* out, bool* alreadyCached);
  void CacheRemove(const OsUsbFind* entry);
  bool CacheRefresh();
  // Rewrites <client>.pnp.list in the lists folder for each name of the client-name table.
  bool UpdatePnpListFiles();

  // The watchers' callbacks in the service: ulPnpState 1 arrival, 2 removal. Both hold
  // m_mtxCallbacks across their work on the places and the caches.
  void CallbackUsb(const OsUsbFind* entry);
  void CallbackDns(const OsUsbFind* entry);
  // Their forms for the watchers (argument: the monitor).
  static void CallbackUsbThunk(const OsUsbFind* entry, void* monitor);
  static void CallbackDnsThunk(const OsUsbFind* entry, void* monitor);

  // The service's own callback: the connected, disconnected and button documents turn
  // into the start and end of button monitoring. Results 0.
  static int32_t EventDispatch(const char* text, void* monitor);
  int32_t EventConnect(const char* text);
  int32_t EventDisconnect(const char* text);
  int32_t EventButton(const char* text);

  // The documents the service's watchers send (at most 4,095 characters): false, with
  // buffer emptied, when the text does not fit.
  static bool MakeConnectedDocument(char* buffer, size_t size, int32_t slot, const char* deviceXml);
  static bool MakeDisconnectedDocument(char* buffer, size_t size, const char* deviceXml);

  // Read access for the service program and tests.
  const char* MonitorFolder() const { return m_szMonitorFolder; }
  COsDeviceList* FilterList() { return m_posdevicelistfilter; }
  COsDeviceList* ConfigList() { return m_posdevicelistconfig; }
  COsDeviceList* CacheList() { return m_posdevicelistcache; }
  COsMonitorCacheMgr* CacheMgr() { return m_posmonitorcachemgr; }
  COsMonitorOnline* Online() { return m_posmonitoronline; }
  COsThread* StaticipThread() { return m_posthreadstaticip; }
  OsMonitorCallback Callback() const { return m_pfnCallback; }
  // The name at index (empty past the table's end).
  const char* ClientName(uint32_t index) const {
    return index < kClientNames ? m_aszClientNames[index] : "";
  }
  // Places taken by PnP slot holders.
  uint32_t PlacesTaken();

 private:
  // The start's two roles (os_cosmonitor_start.cpp).
  bool StartService();
  bool StartClient();
  // The connected document for an entry: sent (when a callback is set) and logged.
  void SendDocument(const char* text);
  // The connected and disconnected documents of an entry, sent when a callback is set; a
  // text too long for the buffer is logged instead.
  void SendConnected(const OsUsbFind& entry, int32_t slot, const char* deviceXml);
  void SendDisconnected(const OsUsbFind& entry);
  // The device XML of an entry (false, logged, when it does not fit).
  static bool DeviceXml(const OsUsbFind* entry, char* buffer, size_t size);
  // Removes the first monitor cache whose device matches the device XML.
  void RemoveMonitorCache(const char* deviceXml, const char* label);
  void CallbackUsbArrival(const OsUsbFind* entry);
  void CallbackUsbRemoval(const OsUsbFind* entry);
  void CallbackDnsArrival(const OsUsbFind* entry);
  void CallbackDnsRemoval(const OsUsbFind* entry);
  // Takes the first free place for a new PnP slot holder of deviceXml: its slot, 0 when
  // the places are full (*full set) or the holder could not be made.
  uint32_t PlaceTake(const char* deviceXml, bool keepText, bool* full, bool* failed);
  // Frees the first place whose holder's device the predicate accepts; false for none.
  bool PlaceFree(bool (*same)(const OsUsbInfo& held, const OsUsbFind& entry), const OsUsbFind* entry,
                 bool* scratchFailed);
  void Construct(const char* filterText, char* report, int32_t reportSize);
  // Stops and destroys the slot-list, per-client list and events-folder watchers (the stop
  // and the destructor).
  void EndClientWatchers();

  COsUsbMonitor* m_posusbmonitor = nullptr;
  COsThread* m_posthreadstaticip = nullptr;
  std::atomic<int32_t> m_lStaticipStarted{0};
  COsDnsMonitor* m_posdnsmonitor = nullptr;
  bool m_blDnsMonitorStopped = false;  // stopped by MonitorStop: the next start makes a new one
  COsDeviceList* m_posdevicelistfilter = nullptr;
  COsDeviceList* m_posdevicelistconfig = nullptr;
  COsDnsResolver* m_posdnsresolver = nullptr;
  COsDeviceList* m_posdevicelistcache = nullptr;
  COsWebApi* m_poswebapi = nullptr;
  char m_szMonitorFolder[512] = {};
  char m_szFilter[8192] = {};
  int32_t m_eosmonitormode = 0;
  char m_szClientName[64] = {};
  OsMonitorCallback m_pfnCallback = nullptr;
  void* m_pvCallbackArg = nullptr;
  uint8_t m_bProgramStart = 0;
  COsUsbPnpList* m_aposusbpnplist[kPlaces] = {};
  COsUsbPnpList* m_posusbpnplist = nullptr;        // the slot-list watcher
  COsUsbNewPnpList* m_posusbnewpnplist = nullptr;  // the per-client PnP list watcher
  COsFile* m_posfileEvents = nullptr;              // the events-folder watcher
  // The events records the watcher's thread has acted on, by file name: the write time
  // and a sum of the text, so a record is started once however often the folder changes.
  std::map<std::string, std::pair<uint64_t, size_t>> m_mapEventsHandled;
  uint8_t m_bUseNewPnpList = 0;
  COsMonitorCacheMgr* m_posmonitorcachemgr = nullptr;
  char m_szLoggedIn[16] = {};
  char m_szSessionId[16] = {};
  char m_szUserName[256] = {};
  COsFile* m_posfileFilter = nullptr;  // the file watcher FilterAdd keeps
  char* m_pszFilterText = nullptr;     // the last merged filter text (OsMemAlloc)
  COsMonitorOnline* m_posmonitoronline = nullptr;
  uint8_t m_bMonitoringSent = 0;
  // The client-name table: filled in order by FilterAdd, the first empty slot ends it.
  char m_aszClientNames[kClientNames][kClientNameSize] = {};

  // The connection-change callback of the device object.
  COsUsb* m_posusbOwner = nullptr;
  EOSSTS (*m_pfnConnection)(void*) = nullptr;
  void* m_pvConnectionArg = nullptr;

  // The USB watcher, DNS-SD and static-IP threads call back at once; the place table has
  // no lock of its own, so each callback's work runs under this one.
  std::mutex m_mtxCallbacks;
};
