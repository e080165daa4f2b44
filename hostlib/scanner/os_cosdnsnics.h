#pragma once
// The network adapters that multicast DNS runs on: the description of one adapter
// address (the unit that goes with every datagram received on it and with every record
// the record cache keeps), the socket pair kept on every IPv4 or IPv6 address of every
// multicast-capable adapter (COsSocketInfoList), and COsDnsNics, which enumerates the
// adapters and the Wi-Fi networks they see, keeps the sockets in step, sends queries
// and receives replies on them, writes nic.list and connects wireless adapters.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hostlib/scanner/os_cosusbtypes.h"

// Address families as the callers name them (the system's numbers differ).
constexpr uint32_t OS_INET_FAMILY_IPV4 = 2;
constexpr uint32_t OS_INET_FAMILY_IPV6 = 23;

// One address of one adapter. Plain data of fixed-width fields; the socket addresses
// are kept as the bytes of the system's records of the other platform (address family
// first, the IPv4 address in bytes 4 to 7, the IPv6 address in bytes 8 to 23), so that
// nothing above the port needs the system's socket types.
struct OsNicAddress {
  uint32_t ulFamily;        // OS_INET_FAMILY_IPV4 or OS_INET_FAMILY_IPV6
  uint32_t ulAdapterIndex;  // the interface index
  int32_t eosusbwire;       // 4 a Wi-Fi adapter, 2 any other
  uint8_t abSockaddrIpv4[16];
  uint8_t abSockaddrIpv6[28];
  char szDnsSuffix[128];
  char szAdapterDescription[256];
  char szNicFriendlyName[256];
  char szNicGuid[64];
  OsUsbSsid ossid;  // empty when the adapter is on no wireless network
  uint32_t ulMtu;
};

// Where the addresses sit in the socket-address bytes.
constexpr uint32_t OS_NIC_IPV4_OFFSET = 4;
constexpr uint32_t OS_NIC_IPV6_OFFSET = 8;

// The multicast DNS group and port.
constexpr uint16_t OS_MDNS_PORT = 5353;
extern const uint8_t g_abMdnsGroupIpv4[4];   // 224.0.0.251
extern const uint8_t g_abMdnsGroupIpv6[16];  // ff02::fb

// Cast flags of an adapter: a reply seen by multicast, by unicast.
constexpr uint32_t OS_MDNS_CAST_MULTICAST = 1;
constexpr uint32_t OS_MDNS_CAST_UNICAST = 2;

// One socket pair on one adapter address. A socket is its descriptor (-1 when closed:
// 0 is a descriptor like any other here); a socket is its own network event, readable
// when it has data, so the event fields hold the same descriptors.
struct OsSocketInfo {
  uint8_t bFound;             // seen by the latest adapter enumeration
  uint32_t ulCast;            // OS_MDNS_CAST_* of the replies seen on this adapter
  OsNicAddress osnicaddress;
  int32_t lRecvSocket;
  int32_t lSendSocket;
  uint8_t bUniflag;           // a query asking for unicast replies went out on it
  int64_t llAddedTime;        // seconds since 1970
  int32_t lRecvEvent;
  int32_t lSendEvent;
};

// Datagrams up to this size are kept inline.
constexpr size_t OS_MDNS_INLINE = 512;

// One received datagram: inline (pbData null) or in a block of the library's allocator
// that the consumer frees (OsMemFree).
struct OsMdnsDatagram {
  uint8_t* pbData;
  uint8_t abData[OS_MDNS_INLINE];
  uint32_t ulLength;
  OsNicAddress osnicaddress;  // the adapter address whose socket received it
};

// Receives a copy of each item before RemoveAllUnusedAdapters closes it.
typedef void (*OsSocketInfoRemoveFn)(void* context, const OsSocketInfo* item);

class COsLnk;
class COsDeviceList;
class COsThread;

class COsSocketInfoList {
 public:
  COsSocketInfoList();
  ~COsSocketInfoList();  // closes nothing: RemoveAllUnusedAdapters or Remove do
  COsSocketInfoList(const COsSocketInfoList&) = delete;
  COsSocketInfoList& operator=(const COsSocketInfoList&) = delete;

  // Stores a copy with the current time and the found mark; false when it cannot.
  [[nodiscard]] bool Add(const OsSocketInfo* item);
  // Clears the found mark of every item added at least 5 seconds ago.
  void ClearAllAdapterFound();
  // ORs flag into the cast flags of the first item of the adapter.
  void SetCast(uint32_t adapterIndex, uint32_t flag);
  // Leaves the group, closes both sockets and removes the first item of the adapter
  // index of nic; locked: the caller holds the list lock.
  void Remove(const OsNicAddress* nic, bool locked);
  // Removes every item without its found mark, the callback seeing each first; *changed
  // (may be null) is set when something was removed. Always true.
  bool RemoveAllUnusedAdapters(OsSocketInfoRemoveFn callback, void* context, bool* changed);
  // The list, for walks (LockFirst, Next, Unlock); null when it could not be made.
  COsLnk* Lnk() { return m_poslnk; }

 private:
  COsLnk* m_poslnk = nullptr;
};

// Cancel codes shared with the discovery monitor.
constexpr uint32_t OSDNS_CANCEL_NONE = 0;
constexpr uint32_t OSDNS_CANCEL_EXIT = 1;      // never overwritten once set
constexpr uint32_t OSDNS_CANCEL_UPDATE = 2;    // the adapters changed: run UpdateList
constexpr uint32_t OSDNS_CANCEL_SCANSSID = 3;  // a Wi-Fi scan was asked for; kept until the monitor takes it

// One item of the NIC list: an adapter record, or one Wi-Fi network an adapter sees
// (it starts as a copy of its adapter's record).
struct OsNicRecord {
  char szNicFriendlyName[256];
  char szNicDescription[256];
  uint8_t abGuid[16];
  OsUsbSsid ossid;  // empty for an adapter record
  char szProfileName[256];
  uint8_t bConnected;
  uint8_t bNetworkSeen;
  uint8_t bAdapterSeen;
  uint8_t bAdapterRecord;
  uint8_t bWifi;
  uint8_t bEther;
  uint32_t ulIfType;  // 71 Wi-Fi, 6 Ethernet
  uint32_t ulRetriesLeft;
  int64_t llExpiry;  // seconds since 1970
};

// What NicsSet replaced, so that NicsRevert can put it back.
struct OsNicRevert {
  bool bSaved;
  bool bNoPrevious;
  uint8_t abGuid[16];
  OsUsbSsid ossidChosen;
  char szProfileChosen[256];
  char szNicFriendlyName[256];
  uint32_t ulPreviousState;
  uint32_t ulPreviousMode;
  OsUsbSsid ossidPrevious;
  uint32_t ulPreviousBssType;
  char szPreviousProfile[256];
};

// The user data that marks a WLAN profile as this library's own.
constexpr char OS_NIC_PROFILE_MARK[] = "vudaduzidevaziro";

struct OsPortNetNotify;
struct OsPortWlanOps;

class COsDnsNics {
 public:
  // devices: the discovery monitor's device list (AutoConnect reads it; may be null).
  explicit COsDnsNics(COsDeviceList* devices);
  ~COsDnsNics();
  COsDnsNics(const COsDnsNics&) = delete;
  COsDnsNics& operator=(const COsDnsNics&) = delete;

  // Sets the cancel code and signals the wake event. Exit is never overwritten; a scan
  // request is not overwritten by an update (handling it refreshes the adapters too)
  // until the monitor takes it, so a notice that comes first does not lose the scan.
  void SetCancel(uint32_t code);
  // The monitor takes a pending scan request: the code becomes update. False when none.
  bool TakeScanRequest();
  uint32_t GetCancel() const;
  // The monitor's reset of the wake event after a wake-up.
  void ResetWake();
  // The time (seconds since 1970) of the latest scan request by "UpdateList".
  int64_t ScanRequestTime() const;

  // Registers for adapter and WLAN notices; NotifyStop ends them (and, given, the
  // monitor thread, 5,000 ms).
  void NotifyRegister();
  void NotifyStop(COsThread* monitor);

  // Enumerates the adapters and networks, keeps the sockets in step and writes nic.list
  // when it changed (the result). *changed (may be null) tells that sockets came or went.
  // Runs are at least 5 seconds apart (process-wide): a call within that time does
  // nothing and sets *deferred (may be null), so that the caller can come back for it.
  bool UpdateList(bool* changed, OsSocketInfoRemoveFn callback, void* context, bool* deferred = nullptr);
  // Tests: forgets the previous run, so the spacing of one case does not reach the next.
  static void ResetSpacing();
  bool NicsGet(char* buffer, size_t size);
  bool NicsSet(const char* path, const char* xml);
  bool NicsRevert(const char* path, const char* xml);
  bool NicsScanSsid(const char* path, const char* text, COsThread* thread);
  void AutoConnect();

  // Socket side.
  bool AddAdapter(const OsNicAddress* nic, bool* changed);
  bool Find(const OsNicAddress* nic, OsSocketInfo* item);
  bool FindSocketInfo(uint32_t adapterIndex, OsNicAddress* nic);
  uint32_t Write(const void* query, size_t length, bool unicast);
  bool Read(COsLnk* datagrams, int32_t timeoutMs);
  void Dump();

  COsSocketInfoList* SocketList() { return m_possocketinfolist; }
  COsLnk* NicList() { return m_poslnkNics; }
  bool WlanReady() const { return m_pvWlan != nullptr; }

  // The adapter index list of ForceNetAdapterIndex: zeros skipped, at most 64.
  static size_t ParseAdapterIndexes(const char* text, uint32_t* indexes, size_t capacity);
  // The cast bit a received datagram stands for: OS_MDNS_CAST_UNICAST when its first
  // question asks for a unicast reply, OS_MDNS_CAST_MULTICAST for another readable
  // question, 0 when the bytes do not hold one.
  static uint32_t DatagramCast(const uint8_t* data, size_t length);

 private:
  void OnNetNotice(uint32_t notice);
  void OnWlanNotice(uint32_t source, uint32_t code);
  static void NetNoticeThunk(void* context, uint32_t notice);
  static void WlanNoticeThunk(void* context, uint32_t source, uint32_t code);
  bool Stopping() const;
  void ExpireRecords();
  void WirelessAdapter(const struct OsPortNetAdapter& adapter, const uint8_t* wlanGuid, bool* recorded,
                       OsUsbSsid* connected);
  bool WriteNicList();
  bool AddRecordAfterAdapter(const OsNicRecord* record);
  bool ProfileIsOurs(const uint8_t guid[16], const char* name);
  bool ReadProfileFile(const char* path, char* text, size_t size);

  COsDeviceList* m_poscosdevicelist;
  COsSocketInfoList* m_possocketinfolist = nullptr;
  uint8_t* m_pbReceive = nullptr;  // 65,536 bytes
  std::atomic<uint32_t> m_ulCancel{OSDNS_CANCEL_NONE};
  struct OsPortEvent* m_poseventWake = nullptr;
  uint32_t m_aulAdapterIndex[64] = {};
  size_t m_nAdapterIndex = 0;
  COsLnk* m_poslnkNics = nullptr;
  const OsPortWlanOps* m_pwlan = nullptr;
  void* m_pvWlan = nullptr;  // the WLAN session; null: no WLAN
  bool m_bWlanNotify = false;
  OsPortNetNotify* m_posnetnotify = nullptr;
  OsNicRevert m_osnicrevert{};
  uint16_t m_usNicListChecksum = 0;
  bool m_bNicListWritten = false;
  char m_szLastSsid[33] = "";
  std::atomic<int64_t> m_llScanRequest{0};  // set by a caller's thread, read by the loop
};
