#pragma once
// The DNS-SD discovery monitor of the scanner service: finds scanners that announce
// "_scanner._tcp" by multicast DNS on the host's adapters, keeps a device cache of them
// (plus the configured static-IP devices), reports each scanner that becomes complete or
// goes away to its owner, and keeps net.list in step.
//
// Threads: "dnsmonitor" reads the replies, changes the cache, calls the owner and writes
// net.list; "dnssurpriseremovalmonitor" repeats the service queries on a back-off
// schedule, marks the entries that have to answer again and removes those whose
// countdown ran out. The owner callback runs with the cache's list lock held: it must
// not call back into the monitor.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosdnsmessage.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosdnsrecordmgr.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsDeviceList;
class COsDnsNics;
class COsDnsRecordMgr;
class COsLnk;
class COsThread;

// Query flags of ServiceQuery.
constexpr uint32_t OS_DNSQUERY_MULTICAST = 1;  // ID 0, class IN
constexpr uint32_t OS_DNSQUERY_UNICAST = 2;    // ID from the clock, class IN with the unicast-response bit

constexpr size_t OS_DNSMONITOR_NAMES = 8;
constexpr size_t OS_DNSMONITOR_NAME = 32;
constexpr size_t OS_DNSMONITOR_RECORDS = 256;
constexpr size_t OS_DNSQUERY_SIZE = 512;
// Seconds without a record after which an entry expires.
constexpr int64_t OS_DNSMONITOR_SILENCE = 130;
// The device cache per adapter: at most this many entries not (yet) complete, and this
// many in all. Any host on the link can make up instances; the oldest incomplete entry
// goes to make room, a complete one never does.
constexpr size_t OS_DNSMONITOR_INCOMPLETE = 128;
constexpr size_t OS_DNSMONITOR_ENTRIES = 1024;

// The waits of the service-query schedule; tests replace them to run the schedule
// without its real time. wait returns as COsThread::EventWait does.
struct OsDnsMonitorClock {
  EOSSTS (*wait)(void* context, COsThread* thread, int32_t ms);
  void (*sleep)(void* context, int32_t ms);
  void* context;
};

typedef void (*OsDnsMonitorCallback)(const OsUsbFind* entry, void* argument);

// The browser path's program and reader: this platform's resolver-browser and its
// parseable lines, or the "dns-sd" browser with its resolve and query children.
constexpr uint32_t OS_DNSBROWSER_PLATFORM = 0;
constexpr uint32_t OS_DNSBROWSER_DNSSD = 1;

class COsDnsMonitor {
 public:
  // configuration: the device list of the driver folders; filter: the client filter
  // list (both borrowed from the owner, may be null).
  COsDnsMonitor(COsDeviceList* configuration, COsDeviceList* filter);
  ~COsDnsMonitor();
  COsDnsMonitor(const COsDnsMonitor&) = delete;
  COsDnsMonitor& operator=(const COsDnsMonitor&) = delete;

  // names: service names separated by ",". true when the threads run.
  bool MonitorStart(const char* names, OsDnsMonitorCallback callback, void* argument);
  // Stops the threads (waiting until each has ended) and deletes what they used.
  void MonitorStop();
  // Copies of the cache entries, owned by the caller; null when the cache is empty.
  COsDeviceList* CacheGetSnapshot();
  // The adapter list text (65,536 bytes, OsMemFree), or null.
  char* NicsGet();
  bool NicsRevert(const char* path, const char* xml);
  bool NicsScanSsid(const char* path, const char* text, COsThread* thread);
  bool NicsSet(const char* path, const char* xml);

  // Sends the asked forms count times each: 0; 7 a send failed on some socket; 1 no
  // service name stored (nothing sent).
  uint32_t ServiceQuery(uint32_t flags, uint32_t count, int32_t pauseMs);
  bool UsesBrowser() const { return m_bUseBrowser != 0; }
  bool ServiceNameAdd(const char* name);
  void ServiceNameClear();
  void Dump();
  void UpdateNetList(bool write);
  // Removes (state 2) every entry of the adapter the item was on; net.list rewritten.
  void AdapterCallback(const OsSocketInfo* item);

  // Reply processing: one reply into the table (true: it concerned a stored service),
  // then the table into cache changes.
  bool FilterResourceRecords(const OsMdnsDatagram* datagram, const uint8_t* reply, size_t length);
  void LogRecordResources(const OsMdnsDatagram* datagram, const uint8_t* reply, size_t length);
  bool AddServiceRecord(uint16_t type, const OsUsbFind* entry);
  bool CaptureResourceRecords(const OsMdnsDatagram* datagram, const uint8_t* reply, size_t length);
  bool HasServiceName(const char* text) const;
  // The name at position for the trace: "?" when it cannot be decoded.
  static void DecodeName(char* out, size_t size, const uint8_t* message, size_t length, size_t position);

  // The query message: 512 zeroed bytes with the header (ID from the clock unless keepId),
  // *position after the header; null without memory.
  static uint8_t* QueryNew(uint8_t** position, uint16_t* id, bool keepId);
  static void QueryFree(uint8_t** message);
  // Appends one question (labels of name split at "."; empty ones left out); false,
  // nothing written, when it would pass the 512 bytes.
  static bool AddQuestion(uint8_t* message, uint8_t** position, const char* name, uint16_t type, uint16_t rrclass);
  // Names for traces; others as "0x%x" in a text of the calling thread.
  static const char* TypeName(uint16_t type);
  static const char* ClassName(uint16_t rrclass);

  // Tests: the schedule's waits (null: the real ones), the parts the threads use.
  static void SetClock(const OsDnsMonitorClock* clock);
  // Tests: the browser path's form (OS_DNSBROWSER_PLATFORM unless set).
  static void SetBrowserForm(uint32_t form);
  COsDnsNics* Nics() { return m_poscosdnsnics; }
  COsDeviceList* Cache() { return m_poscosdevicelistCache; }
  uint32_t RecordCount() const { return m_ulRecords; }
  const OsDnsRecord* Record(size_t i) const { return i < m_ulRecords ? &m_posdnsrecords[i] : nullptr; }
  // The unit of the service-query thread's cycle that follows the settle steps.
  void SurpriseCountdown();

 private:
  static uint32_t MonitorThread(COsThread* thread);
  static uint32_t MonitorServiceQuery(COsThread* thread);
  static void AdapterRemoved(void* context, const OsSocketInfo* item);
  void Probe();
  void Browse();
  // The browser path (os_cosdnsmonitor_browse.cpp): the "popendata" readers, the stop.
  static uint32_t PopenDataWindows(COsThread* thread);
  static uint32_t PopenDataLinux(COsThread* thread);
  void BrowseCancel();
  void BrowseRelease();
  bool BrowseSpawn(COsThread* holder);
  void BrowseWindowsAdd(COsThread* children, const char* line);
  void BrowseLinuxLine(const char* line);
  void BrowseAddEntry(OsUsbFind* entry, const char* label);
  void BrowseRemove(uint32_t index, const char* fullName, const char* label);
  // false when the adapters' spacing put the refresh off.
  bool RefreshAdapters();
  void StaticIpSeed();
  void RemoveEntry(OsUsbFind* entry, const char* ownerLabel);
  // Room for one more entry on the adapter (cache lock held): drops the oldest incomplete
  // entry when the adapter has its fill; false when it is full of complete ones.
  bool MakeRoom(uint32_t adapter);
  void WriteNetList();
  void ConsoleTrace(const uint8_t* reply, size_t length);

  COsDnsNics* m_poscosdnsnics = nullptr;
  COsDnsRecordMgr* m_poscosdnsrecordmgr = nullptr;
  COsThread* m_posthreadMonitor = nullptr;
  std::atomic<uint8_t> m_bMonitorStarted{0};
  std::atomic<uint8_t> m_bMonitorRunning{0};  // from the procedure's start to its last use of the monitor
  COsThread* m_posthreadSurprise = nullptr;
  std::atomic<uint8_t> m_bSurpriseStarted{0};
  std::atomic<uint8_t> m_bSurpriseRunning{0};
  char m_aszServiceNames[OS_DNSMONITOR_NAMES][OS_DNSMONITOR_NAME] = {};
  uint16_t m_usMessageId = 0;
  uint32_t m_ulRecords = 0;
  OsDnsRecord* m_posdnsrecords = nullptr;  // OS_DNSMONITOR_RECORDS, made at construction
  OsDnsRecord* m_posdnsrecordWork = nullptr;
  OsDnsMonitorCallback m_pfnCallback = nullptr;
  void* m_pvCallbackArgument = nullptr;
  COsDeviceList* m_poscosdevicelistCache = nullptr;
  COsDeviceList* m_poscosdevicelistConfiguration = nullptr;
  COsDeviceList* m_poscosdevicelistFilter = nullptr;
  uint8_t m_bUseBrowser = 0;
  // The browser path: the browse child's holder (read by MonitorStop's thread), the line
  // queue (1,024-byte lines) and "popendata"; the stop request the restart looks at.
  std::atomic<COsThread*> m_posthreadBrowser{nullptr};
  COsLnk* m_poslnkLines = nullptr;
  std::atomic<uint32_t> m_ulQueuedLines{0};  // lines in m_poslnkLines, or about to be
  COsThread* m_posthreadPopen = nullptr;
  std::atomic<uint8_t> m_bBrowseStop{0};
};
