#pragma once
// The objects a connection makes besides its own members: the scanner monitor
// (os_cosmonitor.h), the device probe (os_cosusbprobe.h), the pnp.list slot object and
// the web-API client's identifier step.
// Each stands in its final place with the constructor, destructor and the calls the
// connection makes; their work comes with the monitor, probe and slot-file code.
#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosusbprobe.h"
#include "hostlib/scanner/os_cosusbtypes.h"
#include "hostlib/system/os_cosfile.h"

class COsUsb;
class COsLnk;
class COsSocket;
class COsThread;
class COsXml;
class COsFile;
class COsWireweb;
class COsDeviceList;
struct OsWirewebRead;
enum class OsWirewebStep : int;
struct OsPortEvent;
struct OsPortUsbPipe;

// The pnp.list slot file (os_cosusbpnplist.cpp): slot 0 holds the header, every other
// slot at most one device text; a process owns its slots while it holds their lock bytes
// (open-file locks, so two objects of one process conflict like two processes).
// What a failed slot-object construction throws to its maker.
struct OsUsbPnpListError {
  EOSSTS status;
};
class COsUsbPnpList {
 public:
  // Opens or makes RootCommonDirectory/pnp.list; with an entry adds it, else reads the
  // file once. A failure aborts the construction (OsUsbMakePnpList answers null).
  COsUsbPnpList(COsUsb* owner, const char* deviceXml, const char* further);
  virtual ~COsUsbPnpList();
  COsUsbPnpList(const COsUsbPnpList&) = delete;
  COsUsbPnpList& operator=(const COsUsbPnpList&) = delete;
  // The entry this object was made with (empty: none).
  const char* DeviceXml() const { return m_pszDeviceXml != nullptr ? m_pszDeviceXml : ""; }

  virtual EOSSTS AddEntry(const char* entryXml, uint32_t* firstSlot, bool keepOwnCopy);
  virtual void FreeSlots();
  // The first slot describing the same vid, pid and serial number; 0 for none.
  uint32_t GetSlot(const char* deviceXml);
  EOSSTS UpdateSlot(uint32_t slot, const char* text);
  // With ownSlot the names (and at the first slot missing one, the ids) of this
  // process's entry; else whether a slot holds the key's device: 0, 257 not found, 4.
  EOSSTS Find(OsUsbInfo* out, const OsUsbFind* key, bool ownSlot);
  virtual EOSSTS IsResourceAvailable(const char* deviceFilename);
  virtual EOSSTS GetSerialNumbers(char* buffer, size_t size);
  EOSSTS Poll(char* buffer, size_t size, bool full, bool quiet);
  // Every device text the file holds now, read under the file lock, one after the
  // other into buffer (emptied first). Devices that do not fit are left out with a
  // line; 0, or the read's status.
  EOSSTS ReadDevices(char* buffer, size_t size);
  EOSSTS MonitorStart(OsFileMonitorCallback callback, void* argument);
  void MonitorStop();
  uint32_t OwnFirstSlot() const { return m_ulOwnFirst; }
  uint32_t SlotCount() const { return m_ulSlots; }

  static constexpr uint32_t kMarks = 528;
  static constexpr uint32_t kMaxEntrySlots = 16;
  static constexpr uint32_t kMaxListed = 256;

 private:
  EOSSTS FileLock();
  void FileUnlock();
  // The file lock, then the whole file read (a failed read releases the lock); on a
  // failure the step's line at level 1 and its status.
  EOSSTS FileLockAndRead(const char* lockFailed, const char* readFailed);
  EOSSTS SlotLock(uint32_t slot);
  void SlotUnlock(uint32_t slot);
  EOSSTS SlotSetPointer(uint32_t slot);
  EOSSTS FileRead(bool keepAsPrevious);
  EOSSTS FileAddEntry(const char* entryXml, uint32_t* firstSlot, bool keepOwnCopy);
  EOSSTS FileCompare(char* buffer, size_t size, bool full);
  bool GrowContents(uint32_t slots);
  // The text in a slot's data area as the file holds it (empty when unreadable).
  std::string SlotFromFile(uint32_t slot);
  // The zero-terminated text starting at slot (bounded by 16 slots and the contents).
  const char* SlotText(const char* contents, uint32_t slots, uint32_t slot, size_t* length) const;
  bool IsOwn(uint32_t slot) const { return m_ulOwnCount != 0 && slot >= m_ulOwnFirst && slot < m_ulOwnFirst + m_ulOwnCount; }

  COsUsb* m_posusb;
  COsFile* m_posfile = nullptr;
  bool m_blLowIntegrity = false;
  COsFile* m_posfileMonitor = nullptr;
  char* m_pbContents = nullptr;
  size_t m_sizeContents = 0;
  char* m_pbPrevious = nullptr;
  size_t m_sizePrevious = 0;
  uint8_t m_abMarks[kMarks] = {};
  uint64_t m_u64LastWrite = 0;
  uint32_t m_ulSlots = 0;
  uint32_t m_ulPreviousSlots = 0;
  uint32_t m_ulVersion = 0;
  uint32_t m_ulSlotSize = 0;
  uint32_t m_ulLockSize = 0;
  uint32_t m_ulOwnFirst = 0;
  uint32_t m_ulOwnCount = 0;
  char* m_pszKept = nullptr;
  uint32_t m_ulTimeoutMs = 60000;
  bool m_blCreated = false;
  char* m_pszDeviceXml = nullptr;
};

// The watcher of one client's list files that the scanner service writes:
// RootCommonDirectory/vudaduzidevaziro/lists/<client>.pnp.list and <client>.events.
class COsUsbNewPnpList {
 public:
  // The callback's text is null when the client's pnp.list changed, else the events text.
  typedef void (*ChangeCallback)(void* argument, const char* eventsText);
  explicit COsUsbNewPnpList(COsUsb* owner);
  ~COsUsbNewPnpList();
  COsUsbNewPnpList(const COsUsbNewPnpList&) = delete;
  COsUsbNewPnpList& operator=(const COsUsbNewPnpList&) = delete;

  // 0 watching, 1 refused or failed.
  EOSSTS MonitorStart(ChangeCallback callback, void* argument);
  void MonitorStop();
  // The first entries that changed since the last poll (state 1 arrived, 2 gone), as a
  // new list the caller deletes; null when nothing changed or on failure.
  COsDeviceList* Poll();
  // The folder monitor's check: calls back for a changed pnp.list or events text.
  void CheckChanges();
  const char* PnpListPath() const { return m_szPnpList; }
  const char* EventsPath() const { return m_szEvents; }

 private:
  static EOSSTS MonitorCallback(COsFile* monitor);

  char m_szPnpList[OS_FILE_PATH_SIZE] = {};
  uint16_t m_usPnpListChecksum = 0;
  char m_szEvents[OS_FILE_PATH_SIZE] = {};
  uint16_t m_usEventsChecksum = 0;
  COsFile* m_posfileMonitor = nullptr;
  COsDeviceList* m_posdevicelist = nullptr;
  uint16_t m_usPollChecksum = 0;
  bool m_blPolled = false;
  ChangeCallback m_pfnCallback = nullptr;
  void* m_pvArgument = nullptr;
  COsUsb* m_posusb;
};

// Makes these objects; tests install recording fakes. Every member may be null (the
// library's own then).
struct OsUsbPartFactories {
  COsMonitor* (*monitor)(int32_t mode, const char* deviceList, const char* clientName, void* callback,
                         void* callbackArg, int32_t value, char* filter, int32_t filterValue, bool useNewPnpList);
  COsUsbProbe* (*probe)(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList);
  COsUsbPnpList* (*pnplist)(COsUsb* owner, const char* deviceXml, const char* further);
};
void OsUsbSetPartFactories(const OsUsbPartFactories* factories);
COsMonitor* OsUsbMakeMonitor(int32_t mode, const char* deviceList, const char* clientName, void* callback,
                             void* callbackArg, int32_t value, char* filter, int32_t filterValue,
                             bool useNewPnpList);
COsUsbProbe* OsUsbMakeProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList);
COsUsbPnpList* OsUsbMakePnpList(COsUsb* owner, const char* deviceXml, const char* further);

// The web-API client. Construction establishes this PC's identifier: "pcid.txt" in
// vudaduzidevaziro/filters under RootCommonDirectory (or folder), kept when it holds a
// GUID, otherwise replaced by a new one; copied into id.
// The item of both reply queues (32 bytes): the status (200 when the USB reader queued
// it) and the reply text the item owns until a consumer takes it.
struct OsWirewebReply {
  int32_t i32Status;
  int32_t i32Reserved;
  char* pszReply;
  uint8_t abPadding[16];
};
static_assert(sizeof(OsWirewebReply) == 32, "the queues hold 32-byte items");

// One panel button as the buttons file gives it; pszImage is owned (OsMemFree).
struct OsDashButton {
  uint32_t ulButtonNumber;
  char szText[256];
  char szPaperSource[32];
  char szDashGraphicLocation[32];
  char* pszImage;
  char szProgram[512];
};

// The scanner's "SystemStatus" values of the last settings reply.
struct OsWebApiSettings {
  int32_t iUsbHostConnected;
  int32_t iEth0CarrierDetected;
  char szEth0IpAddress[64];
  char szWifiIpAddress[64];
  char szEth0Netmask[64];
  char szWifiNetmask[64];
  char szEth0MacAddress[64];
  char szWifiMacAddress[64];
  int32_t iWifiSignalStrength;
  int32_t iWifiLinkQuality;
  char szWifiBitrate[16];
  char szWifiEssid[64];
  int32_t iLowPowerMode;
  int32_t iFlatbedConnected;
  char szSwUpdateStatus[64];
  char szWifiMode[16];
  char szEth0IpMode[16];
  char szWifiStaIpMode[16];
  char szUserMode[16];
  uint32_t lVid;
  uint32_t lPid;
  char szMfg[64];
  char szMdl[64];
  char szDisplayName[256];
  char szHostName[256];
  char szSerialNum[64];
  char szPlatformVersion[32];
  char szDashGraphicFormat[64];
  char szDashGraphicWidth[16];
  char szDashGraphicHeight[16];
};

// The Monitor thread's work while it runs (the long-poll of later work, or a test's
// requests); it returns when the thread should end.
typedef void (*OsWirewebMonitorBody)(COsWireweb* wireweb, void* argument);

struct OsXmlCallback;
// The buttons file's handlers, found by name ("COsWireweb_" and the handler name).
#define OS_WIREWEB_HANDLERS(X)                                                                                     \
  X(EnterDashbuttons) X(ExitDashbuttons) X(ExitDashbuttonsDisplayimage) X(ExitDashbuttonsDisplaystring)             \
  X(ExitDashbuttonsSecuritypin) X(EnterDashbuttonsButton) X(ExitDashbuttonsButton)                                 \
  X(ExitDashbuttonsButtonButtonnumber) X(ExitDashbuttonsButtonText) X(ExitDashbuttonsButtonPapersource)            \
  X(ExitDashbuttonsButtonFilename) X(ExitDashbuttonsButtonDashgraphiclocation) X(ExitDashbuttonsButtonProgram)

// The web-API client of one scanner: HTTP requests over the network (COsSocket's HTTP
// client) or over the USB event pipes framed by the 8-byte header. Construction (the
// identifier step) and the pieces below; the long-poll, buttons and settings come with
// their work.
class COsWireweb {
 public:
  COsWireweb(int32_t maxButtons, const char* folder, void* callback, bool fullSetup, char* id, size_t idSize);
  ~COsWireweb();
  COsWireweb(const COsWireweb&) = delete;
  COsWireweb& operator=(const COsWireweb&) = delete;

  // One request: method "GET", "POST" or "DELETE", path below the base URL. On success
  // the caller owns *reply (OsMemFree).
  [[nodiscard]] EOSSTS WriteRead(const char* method, const char* path, const char* body, int32_t bodyLength,
                                 char** reply, int32_t* replyLength, int32_t timeoutMs, uint8_t bReturnOnError,
                                 int32_t* status);
  // The frame reader; direct mode only (bDirect 1) so far.
  [[nodiscard]] EOSSTS ReadReply(COsThread* monitor, char** reply, int32_t* replyLength, int32_t timeoutMs,
                                 uint8_t bDirect, uint8_t bReturnOnError, uint8_t expectedType);
  [[nodiscard]] EOSSTS UsbOpen();
  void UsbClose();
  void Drain();
  // Reads and drops the rest bytes of a refused frame into scratch (size bytes), each
  // piece within timeoutMs: true when the frame's end was reached, false when it did
  // not come whole (a cancel, a time-out, a failed read), the read ended.
  bool DiscardFrame(uint8_t* scratch, size_t size, uint32_t rest, int32_t timeoutMs);

  // A Monitor thread "COsWirewebs::Monitor" running a body of the caller's instead of the
  // long-poll (tests): m_lMonitorState is 11 while it starts and 0 once it runs body;
  // MonitorStop then only waits for body to return (pipes, queues and events stay).
  [[nodiscard]] EOSSTS MonitorStart(OsWirewebMonitorBody body, void* argument);
  // The monitoring (os_coswireweb_life.cpp): the device list's first entry merged into
  // m_osusbfind, both queues, the buttons watcher, the Event thread, then the Monitor
  // thread running the long-poll; true once both threads run.
  bool MonitorStart(const char* deviceList);
  void MonitorStop();
  bool OnMonitorThread() const;
  // The logged-in user ("true" or anything else), its session and name.
  void MonitorUserChanged(const char* loggedIn, const char* sessionId, const char* userName);
  // The scripted request of NVQ_WIREWEBTEST (a JSON file); 1 without one.
  [[nodiscard]] EOSSTS HttpTest();
  // Withdraws this PC's event registration: "DELETE api/scanner/event?PCID=".
  [[nodiscard]] EOSSTS DeleteApiScannerEvent(uint8_t bDrain, uint8_t bWait, uint8_t bLock);
  // "GET api/config/settings": the client's ".inquiry" file written, in the scanner
  // service the ".filter" file refreshed (17) and the reply's record kept in
  // m_oswebapisettings; 0, 17 or a failure.
  [[nodiscard]] EOSSTS GetApiConfigSettings(uint8_t bDeleteFirst);

  // The long-poll (os_coswireweb_poll.cpp): the Monitor thread's body and its two runs.
  void Monitor(COsThread* thread);
  [[nodiscard]] EOSSTS MonitorUsb(COsThread* thread);
  [[nodiscard]] EOSSTS MonitorNetwork(COsThread* thread);

  // The panel button set (os_coswireweb_buttons.cpp).
  [[nodiscard]] EOSSTS PostApiScannerEvent(uint8_t bWithButtons, uint8_t bForce);
  bool UpdateDash(uint8_t bWake);
  static EOSSTS ButtonsChanged(COsFile* file);
#define NVQ_WIREWEB_DECLARE(name)                          \
  static EOSSTS COsWireweb_##name(OsXmlCallback* callback); \
  void name(const char* value);
  OS_WIREWEB_HANDLERS(NVQ_WIREWEB_DECLARE)
#undef NVQ_WIREWEB_DECLARE

  // Button events (os_coswireweb_event.cpp): the Event thread's body.
  void Event(COsThread* thread);

  // Every member starts cleared; the constructor sets the maximum button number, the
  // trace function and the identifier.
  OsUsbFind m_osusbfind{};
  COsSocket* m_possocket = nullptr;     // network only
  COsXml* m_posxmlbuttons = nullptr;    // owned; deleted by the destructor
  COsFile* m_posfilebuttons = nullptr;  // owned; deleted by MonitorStop
  char m_szButtonsFolder[512] = {};
  char m_szButtonsName[64] = {};
  char m_szButtonsFile[512] = {};
  char m_szBtmpFile[512] = {};
  uint16_t m_usButtonsChecksum = 0;
  char m_szPairingFile[512] = {};
  char m_szFilterFile[512] = {};
  char m_szEventsFile[512] = {};
  COsLnk* m_poslnkSolicited = nullptr;
  COsLnk* m_poslnkUnsolicited = nullptr;
  char m_szTestFolder[512] = {};
  void (*m_pfnTrace)(const char* text) = nullptr;
  char* m_pszEventButtons = nullptr;  // owned; freed by the destructor
  char m_szDisplayImage[512] = {};
  char* m_pszDisplayImage = nullptr;  // owned; freed by the destructor
  char m_szDisplayString[256] = {};
  char m_szSecurityPin[16] = {};
  OsDashButton m_osdashbuttonCurrent{};  // its pszImage is owned
  OsDashButton m_aosdashbutton[32]{};    // by button number; index 0 unused; images owned
  std::atomic<uint8_t> m_bUpdateButtons{0};  // set by any thread, read by the Monitor thread
  uint32_t m_ulMaxButtons = 0;
  char m_szLoggedIn[16] = {};
  char m_szSessionId[16] = {};
  char m_szUserName[256] = {};
  uint8_t m_bMonitoringAnnounced = 0;
  char m_szPcid[64] = {};
  uint32_t m_ulEventSeqNum = 0;
  char m_szBaseUrl[256] = {};
  COsThread* m_posthreadMonitor = nullptr;
  std::atomic<int32_t> m_lMonitorState{0};  // 11 from MonitorStart until the thread runs
  COsThread* m_posthreadEvent = nullptr;    // owned; deleted by MonitorStop
  std::atomic<int32_t> m_lEventState{0};
  char m_szPnpListFile[512] = {};
  volatile uint32_t m_lUsbLock = 0;
  volatile uint32_t m_lApiLock = 0;
  OsWebApiSettings m_oswebapisettings{};
  std::atomic<uint8_t> m_bStopped{0};
  // Each pipe carries its own completion event, which takes the place of a separate
  // read record and its event.
  OsPortUsbPipe* m_hBulkIn = nullptr;
  OsPortUsbPipe* m_hBulkOut = nullptr;
  OsPortEvent* m_hCancelEvent = nullptr;  // ends a pending read (auto-reset)
  OsPortEvent* m_hWakeEvent = nullptr;    // restarts a read (auto-reset)

 private:
  std::atomic<uint64_t> m_u64MonitorThreadId{0};
  OsWirewebMonitorBody m_pfnMonitorBody = nullptr;
  void* m_pvMonitorArgument = nullptr;
  // Serialises the bulk-out transfers themselves: the poll is written without
  // m_lUsbLock while another thread's request may be written, and this transport
  // refuses a second transfer on a pipe while one runs.
  std::mutex m_mtxBulkOut;
  // The user texts (m_szLoggedIn, m_szSessionId, m_szUserName, m_szDisplayString) change
  // on the caller's thread and are read on the Monitor and Event threads.
  mutable std::mutex m_mtxUser;
  // m_possocket is made and deleted by the Monitor thread and cancelled from others.
  std::mutex m_mtxSocket;
  void CancelNetworkRequest();
  // Copies of the user texts, taken under m_mtxUser.
  void CopyUserName(char* out, size_t size) const;
  void CopyDisplayString(char* out, size_t size) const;
  static uint32_t MonitorProc(COsThread* thread);
  static uint32_t EventProc(COsThread* thread);
  void EstablishPcid(const char* folder);
  // The full constructor's paths and buttons reader (os_coswireweb_life.cpp).
  void FullSetup(const char* folder);
  // Queues a copy of text for the Event thread and wakes it; false (with failedLine,
  // the line's text before "...<%s>") when it could not be added.
  bool QueueUnsolicited(int32_t status, const char* text, const char* failedLine);
  // Writes a frame on the bulk-out pipe and waits for its end (m_mtxBulkOut held):
  // 0, or the step that failed (1 start, 2 wait time-out, 3 wait failure, 4 result).
  int WriteBulkOut(const uint8_t* frame, size_t length, int32_t timeoutMs, uint32_t* detail);
  // The settings request's parts (os_coswireweb_settings.cpp): the request repeated as
  // its failures allow (the caller frees *reply); the steps after the lock, with the
  // parsed record in *fresh; whether the scanner's identity is the filter's as before;
  // the service's rewrite of the ".filter" file (*updated once it was written).
  EOSSTS SettingsRequest(uint8_t bDeleteFirst, char** reply);
  EOSSTS SettingsSteps(uint8_t bDeleteFirst, OsWebApiSettings* fresh, bool* updated);
  bool Unchanged(const OsWebApiSettings* fresh, const OsWebApiSettings* previous);
  EOSSTS RefreshFilter(const OsWebApiSettings* fresh, const char* reply, bool* updated);
  // The long-poll mode of ReadReply over USB.
  EOSSTS ReadReplyPoll(COsThread* thread);
  // Sends the 'E' poll frame: 0, or 7 with the failure's line.
  EOSSTS SendPollFrame();
  EOSSTS WriteReadUsb(const char* method, const char* url, const char* body, int32_t bodyLength, char** reply,
                      int32_t* replyLength, int32_t timeoutMs, uint8_t bReturnOnError, int32_t* status);
  // The steps of ReadReply, on one call's record (OsWirewebRead, in os_coswireweb.cpp):
  // each says what comes next (OsWirewebStep).
  OsWirewebStep ReplyReadFrame(OsWirewebRead& read);
  OsWirewebStep ReplyReadLength(OsWirewebRead& read);
  OsWirewebStep ReplyMakeRoom(OsWirewebRead& read);
  OsWirewebStep ReplyReadRest(OsWirewebRead& read);
  OsWirewebStep ReplyParseHeader(OsWirewebRead& read);
  OsWirewebStep ReplyCheckStatus(OsWirewebRead& read);
  void ReplyTakeEventSeqNum(const OsWirewebRead& read);
  OsWirewebStep ReplyHandOver(OsWirewebRead& read);
};

// Copies text into out with the PC id of "PCID=" masked and the value of a
// "SecurityPin" member replaced by asterisks, as every logged or traced text shows them.
void OsWirewebMaskText(const char* text, char* out, size_t size);

// A width x height PNG of a picture for the panel: a ".png" path is taken as it is,
// anything else becomes "user.png" in LogDirectory; its path goes to out.
bool OsImageScaleToPng(char* out, size_t size, uint32_t width, uint32_t height, const char* source);
