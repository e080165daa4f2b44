// The network adapters of scanner discovery: the adapter and Wi-Fi network list
// (nic.list), the change notices that wake the discovery monitor, and the automatic
// connection to a known scanner's ad-hoc network.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/netadapter.h"
#include "hostlib/port/netnotify.h"
#include "hostlib/port/wlan.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosdnsnics_impl.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

using scanner_cfg::Cfg;
using scanner_cfg::CfgNumber;

constexpr uint32_t kPerChunk = 64;
constexpr size_t kReceiveSize = 65536;
constexpr size_t kNicListSize = 131072;
constexpr int32_t kNicListLockMs = 10000;
// UpdateList offers a stack array of this many interfaces and cuts the returned count to it, so
// interfaces beyond the sixteenth take no part.
constexpr size_t kWlanInterfaces = 16;
constexpr size_t kWlanNetworks = 256;

// The 5-second spacing of UpdateList is process-wide.
constexpr int64_t kSpacingSeconds = 5;
// Both values are shared by all COsDnsNics objects in the process. The flag tells "no update yet"
// apart from a real time stamp, so the first update runs whatever the clock says.
std::atomic<int64_t> g_llLastUpdate{0};
std::atomic<bool> g_bUpdated{false};

// Items match by address, not by content, so two records with equal fields stay distinct. Zero
// means a match, as with strcmp.
int SameItem(const void* item, const void* key, uint32_t) { return item == key ? 0 : 1; }

OsNicRecord* Next(COsLnk* list, OsNicRecord* r) { return static_cast<OsNicRecord*>(list->Next(r)); }

// The bytes are copied into a real OsGuid because the array need not be aligned for one. A failed
// conversion leaves an empty string, so callers can print the text without a check; size must be
// at least 1.
void GuidText(const uint8_t guid[16], char* text, size_t size) {
  OsGuid g;
  memcpy(&g, guid, sizeof g);
  if (!GuidToStr(text, size, &g, true)) text[0] = 0;
}

// The target is cleared first, so a port SSID of length 0 ends up as an empty one. An SSID has at
// most 32 bytes, and a longer length is cut to that before the bytes are read.
void SsidFromPort(OsUsbSsid* ssid, const OsPortWlanSsid& port) {
  (void)OsUsbSsidClear(ssid);
  if (port.length != 0) (void)OsUsbSsidBytesToHex(ssid, port.bytes, port.length > 32 ? 32 : port.length);
}

void Filtered(char* dest, size_t size, const char* value) { (void)OsXmlTaskFilterValue(dest, size, value, true); }

}  // namespace

bool OsDnsConsoleVerbose() { return COsMonitor::Verbose() != 0; }

// A failed allocation is logged and leaves its member null, since the constructor cannot report
// it. UpdateList and NicsGet test for this before they use the lists.
COsDnsNics::COsDnsNics(COsDeviceList* devices) : m_poscosdevicelist(devices) {
  m_possocketinfolist = OS_NEW(COsSocketInfoList);
  if (m_possocketinfolist == nullptr) OS_LOG(1, "usbpnp>>> OsMemNew failed...");
  m_pbReceive = static_cast<uint8_t*>(OsMemAlloc(kReceiveSize, __FILE__, __LINE__, 0, true, "COsDnsNics"));
  if (m_pbReceive == nullptr) OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
  m_nAdapterIndex = ParseAdapterIndexes(Cfg(OS_CFGTAG_FORCENETADAPTERINDEX), m_aulAdapterIndex, 64);

  // This platform reports the newest version code, so the WLAN layer is always asked.
  if (COsCfg::InfoGetLong(8, 0, false) >= 10) {
    m_pwlan = OsPortWlan();
    void* session = nullptr;
    const uint32_t opened = m_pwlan->open(&session);
    // This status is tested before the function table, so it gets its own quiet log line and
    // m_pvWlan stays null.
    if (opened == 1062) {
      OS_LOG(4, "usbpbp>>> WLANAPI.DLL not installed...");
    } else if (m_pwlan->close == nullptr || m_pwlan->interfaces == nullptr || m_pwlan->current == nullptr ||
               m_pwlan->networks == nullptr || m_pwlan->profileNames == nullptr || m_pwlan->profileGet == nullptr ||
               m_pwlan->profileSet == nullptr || m_pwlan->profileDelete == nullptr || m_pwlan->connect == nullptr ||
               m_pwlan->disconnect == nullptr || m_pwlan->notify == nullptr) {
      OS_LOG(1, "usbpnp>>> Couldn't get all the WLAN functions...");
      OS_LOG(4, "usbpbp>>> WLANAPI.DLL not usable...");
      // The session did open but cannot be used with an incomplete table, so it is closed here.
      // The destructor would not do it, because m_pvWlan stays null.
      if (opened == 0 && m_pwlan->close != nullptr) m_pwlan->close(session);
    } else if (opened != 0) {
      OS_LOG(1, "usbpnp>>> WlanOpenHandle failed (we probably don't have a suitable NIC)...%u", opened);
    } else {
      // Set only when the session is open and the whole table is present. The other methods
      // therefore test just m_pvWlan before they call through m_pwlan.
      m_pvWlan = session;
    }
  }
  m_poseventWake = OsPortEventCreate(false);
  if (m_poseventWake == nullptr) OS_LOG(1, "usbpnp>>> CreateEvent failed...");
  m_poslnkNics = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsNicRecord)), kPerChunk, SameItem);
  if (m_poslnkNics == nullptr) OS_LOG(1, "usbpnp>>> OsMemNew failed...");
}

// The order matters: cancel first, then both notice sources, then the lists, and the event last.
// The notices carry a pointer to this object and end in SetCancel, which uses the event, so they
// have to stop before anything they touch goes away.
COsDnsNics::~COsDnsNics() {
  // A notice waiting out the new-adapter delay ends at once.
  m_ulCancel.store(OSDNS_CANCEL_EXIT);
  if (m_posnetnotify != nullptr) OsPortNetNotifyStop(m_posnetnotify);
  m_posnetnotify = nullptr;
  if (m_pvWlan != nullptr) {
    // A null callback withdraws the registration made in NotifyRegister. It has to happen while
    // the session is still open.
    if (m_bWlanNotify) (void)m_pwlan->notify(m_pvWlan, nullptr, nullptr);  // nothing to do when it fails
    m_pwlan->close(m_pvWlan);
  }
  // The sockets go with their items.
  if (m_possocketinfolist != nullptr) {
    COsLnk* list = m_possocketinfolist->Lnk();
    if (list != nullptr) {
      // With every found mark cleared, the removal below treats each adapter as unused, the same
      // way UpdateList drops adapters that have vanished.
      auto* i = static_cast<OsSocketInfo*>(list->LockFirst("COsDnsNics::~COsDnsNics", __FILE__, __LINE__, true));
      for (; i != nullptr; i = static_cast<OsSocketInfo*>(list->Next(i))) i->bFound = 0;
      list->Unlock();
    }
    (void)m_possocketinfolist->RemoveAllUnusedAdapters(nullptr, nullptr, nullptr);
  }
  OS_DELETE(m_possocketinfolist);
  OS_DELETE(m_poslnkNics);
  if (m_pbReceive != nullptr) OsMemFree(m_pbReceive, __FILE__, __LINE__, 0, true);
  if (m_poseventWake != nullptr) OsPortEventClose(m_poseventWake);
}

// Reads a comma-separated list and returns how many indexes were stored. Zero, numbers over 32
// bits and entries that don't start with a digit are dropped without an error: "3,x7,0,12" stores
// 3 and 12 and returns 2, while "5abc" still gives 5. Entries past the capacity are not read, and
// null text gives 0.
size_t COsDnsNics::ParseAdapterIndexes(const char* text, uint32_t* indexes, size_t capacity) {
  size_t n = 0;
  if (text == nullptr) return 0;
  const char* at = text;
  while (*at != 0 && n < capacity) {
    uint64_t value = 0;
    bool digits = false;
    while (*at >= '0' && *at <= '9') {
      // Digits stop being added once the value is past 32 bits, so a long run of digits cannot
      // wrap the 64-bit value back into range. The largest value reachable is 42949672959, which
      // the test after the loop rejects.
      if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(*at - '0');
      digits = true;
      ++at;
    }
    if (digits && value != 0 && value <= UINT32_MAX) indexes[n++] = static_cast<uint32_t>(value);
    while (*at != 0 && *at != ',') ++at;  // anything else up to the comma is no number
    if (*at == ',') ++at;
  }
  return n;
}

// The cancel code has a ranking. EXIT is final and no later code replaces it, and an UPDATE does
// not overwrite a waiting SCANSSID, which would lose the scan request. SCANSSID may replace
// UPDATE. A failed exchange reloads the expected value, so both rules are checked again against
// what another thread has just stored.
void COsDnsNics::SetCancel(uint32_t code) {
  uint32_t expected = m_ulCancel.load();
  while (expected != OSDNS_CANCEL_EXIT && !(code == OSDNS_CANCEL_UPDATE && expected == OSDNS_CANCEL_SCANSSID) &&
         !m_ulCancel.compare_exchange_weak(expected, code)) {
  }
  // The event is set after the code, so a thread that wakes reads the new value. It is set even
  // when the code was not stored, because the request that outranks it still needs handling.
  if (m_poseventWake != nullptr && !OsPortEventSet(m_poseventWake))
    OS_LOG(1, "usbpnp>>> SetEvent failed...%u", OsGetLastError());
}

uint32_t COsDnsNics::GetCancel() const { return m_ulCancel.load(); }

// Turns a pending SCANSSID into UPDATE in one atomic step, so of several callers just one gets
// true for a request. Any other code, EXIT included, stays as it is and gives false.
bool COsDnsNics::TakeScanRequest() {
  uint32_t expected = OSDNS_CANCEL_SCANSSID;
  return m_ulCancel.compare_exchange_strong(expected, OSDNS_CANCEL_UPDATE);
}

// Clears only the event. The cancel code stays, so a stop remains visible through Stopping after
// the reset.
void COsDnsNics::ResetWake() {
  if (m_poseventWake != nullptr && !OsPortEventReset(m_poseventWake))
    OS_LOG(1, "usbpnp>>> ResetEvent failed...%u", OsGetLastError());
}

int64_t COsDnsNics::ScanRequestTime() const { return m_llScanRequest; }

bool COsDnsNics::Stopping() const { return m_ulCancel.load() == OSDNS_CANCEL_EXIT; }

void COsDnsNics::NetNoticeThunk(void* context, uint32_t notice) { static_cast<COsDnsNics*>(context)->OnNetNotice(notice); }

void COsDnsNics::WlanNoticeThunk(void* context, uint32_t source, uint32_t code) {
  static_cast<COsDnsNics*>(context)->OnWlanNotice(source, code);
}

// New, removed and initial notices all end in an UPDATE request; other notices return without
// waking anyone. If a stop arrives during the delay, the closing SetCancel leaves EXIT in place.
void COsDnsNics::OnNetNotice(uint32_t notice) {
  switch (notice) {
    case OS_PORT_NETNOTICE_NEW: {
      OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something new has arrived)...");
      // A new adapter needs a moment before its address can be joined; a stop ends the wait.
      const int32_t delay = CfgNumber(OS_CFGTAG_FORCENETNEWADAPTERDELAY, 5000);
      // The wait is cut into slices of at most 100 ms so that a stop is noticed quickly. A delay
      // of 250 sleeps 100, 100 and 50; zero or a negative value does not wait at all.
      for (int32_t waited = 0; waited < delay && !Stopping(); waited += 100)
        (void)OsSleep(delay - waited < 100 ? delay - waited : 100, __FILE__, __LINE__);
      break;
    }
    case OS_PORT_NETNOTICE_REMOVED:
      OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has been removed)...");
      break;
    case OS_PORT_NETNOTICE_INITIAL:
      OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib hmmmm)...%d", static_cast<int>(notice));
      break;
    default:
      return;  // a parameter change
  }
  SetCancel(OSDNS_CANCEL_UPDATE);
}

// Acts as a filter in front of SetCancel: only the listed codes wake the monitor. Unlisted ACM
// codes are logged and dropped, and unlisted MSM codes are dropped without a log line.
void COsDnsNics::OnWlanNotice(uint32_t source, uint32_t code) {
  if (source == OS_PORT_WLAN_SOURCE_ACM) {
    // These return before the general branch, so a finished scan does not by itself request an
    // update.
    if (code == 7 || code == 8) {
      OS_LOG(4, "usbpnp>>> mdns wlan (acm scan complete)...%u", code);
      return;
    }
    if (code == 10 || code == 21) OS_LOG(4, "usbpnp>>> mdns wlan (acm something has changed)...");
    if (code == 10 || code == 13 || code == 14 || code == 19 || code == 21 || code == 22) {
      OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed)...%d", static_cast<int>(code));
      SetCancel(OSDNS_CANCEL_UPDATE);
    } else {
      OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed, ignoring it)...%d",
             static_cast<int>(code));
    }
  } else if (source == OS_PORT_WLAN_SOURCE_MSM && (code == 4 || code == 10)) {
    OS_LOG(4, "usbpnp>>> mdns wlan (msm something has changed)...");
    SetCancel(OSDNS_CANCEL_UPDATE);
  }
}

// May be called again at any time: each source is registered only while it is not yet active, so a
// repeated call retries just the one that failed. Both get a raw pointer to this object, which
// must stay alive until they are stopped.
void COsDnsNics::NotifyRegister() {
  if (m_posnetnotify == nullptr) {
    m_posnetnotify = OsPortNetNotifyStart(NetNoticeThunk, this);
    if (m_posnetnotify == nullptr)
      OS_LOG(1, "usbpnp>>> m_pfnnotifyipinterfacechange failed...%u", OsGetLastError());
  }
  if (m_pvWlan != nullptr && !m_bWlanNotify) {
    const uint32_t status = m_pwlan->notify(m_pvWlan, WlanNoticeThunk, this);
    if (status != 0)
      OS_LOG(1, "usbpnp>>> WlanRegisterNotification failed...%u", status);
    else
      m_bWlanNotify = true;
  }
}

// EXIT comes first because both the monitor and a notice in its delay loop watch for it; stopping
// them before that would mean waiting for them to finish on their own. SetCancel never lifts EXIT
// again, so UpdateList does nothing from here on. The WLAN registration stays until the
// destructor.
void COsDnsNics::NotifyStop(COsThread* monitor) {
  SetCancel(OSDNS_CANCEL_EXIT);
  if (monitor != nullptr) (void)monitor->Stop(false, 5000);
  if (m_posnetnotify != nullptr) OsPortNetNotifyStop(m_posnetnotify);
  m_posnetnotify = nullptr;
  (void)OsSleep(100, __FILE__, __LINE__);
}

// ---- The NIC list ----------------------------------------------------------------

bool COsDnsNics::AddRecordAfterAdapter(const OsNicRecord* record) {
  // Right after the adapter's first record, or at the end when it has none.
  OsNicRecord* after = nullptr;
  // Placing a network next to a record of its own adapter matters to NicsGet, which starts a new
  // nic element whenever the GUID changes between neighbours. With records A, B, a new network of
  // A gives A, A, B.
  for (auto* r = static_cast<OsNicRecord*>(m_poslnkNics->LockFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true));
       r != nullptr && after == nullptr; r = Next(m_poslnkNics, r)) {
    if (memcmp(r->abGuid, record->abGuid, 16) == 0) after = r;
  }
  if (after != nullptr) return m_poslnkNics->Add(record, after, false);  // releases the lock
  // Without a match the walk's lock is given up first, and the record is then added with no
  // anchor.
  m_poslnkNics->Unlock();
  return m_poslnkNics->Add(record, nullptr, false);
}

// Brings the records of one wireless adapter up to date with the networks it can see now: known
// ones are refreshed, new ones added. It sets recorded once a network has a record, and connected
// to the SSID in use. Neither is reset here, so the caller must preset both. Nothing is removed;
// that is left to ExpireRecords.
void COsDnsNics::WirelessAdapter(const OsPortNetAdapter& adapter, const uint8_t* wlanGuid, bool* recorded,
                                 OsUsbSsid* connected) {
  (void)adapter;
  OsPortWlanConnection current{};
  const uint32_t queried = m_pwlan->current(m_pvWlan, wlanGuid, &current);
  if (queried != 0) {
    OS_LOG(4, "usbpnp>>> WlanQueryInterface failed (we're probably not connected to an SSID)...%d",
           static_cast<int>(queried));
  } else if (current.state == 1) {
    OsUsbSsid ssid;
    SsidFromPort(&ssid, current.ssid);
    // The last SSID is remembered only to log a connection once, not at every update.
    if (strcmp(ssid.szSsid, m_szLastSsid) != 0) {
      SStrCpy(m_szLastSsid, sizeof m_szLastSsid, ssid.szSsid);
      OS_LOG(4, "usbpnp>>> wlan SSID..............%s", ssid.szSsid);
      OS_LOG(4, "usbpnp>>> wlan SSID hex..........%s", ssid.szSsidHex);
      OS_LOG(4, "usbpnp>>> wlan Profile Name......%s", current.profile);
      OS_LOG(4, "usbpnp>>> wlan BSS Type..........%u", current.bssType);
      OS_LOG(4, "usbpnp>>> wlan Connection Mode...%u", current.mode);
    }
  }
  auto* networks = static_cast<OsPortWlanNetwork*>(
      OsMemAlloc(kWlanNetworks * sizeof(OsPortWlanNetwork), __FILE__, __LINE__, 0, true, "COsDnsNics::UpdateList"));
  if (networks == nullptr) {
    OS_LOG(1, "usbpnp>>> GlobalAlloc failed...");
    return;
  }
  size_t count = 0;
  const uint32_t listed = m_pwlan->networks(m_pvWlan, wlanGuid, networks, kWlanNetworks, &count);
  if (listed != 0) {
    OS_LOG(1, "usbpnp>>> WlanGetAvailableNetworkList failed...%d", static_cast<int>(listed));
    // A failed listing counts as no networks. The adapter then falls back to a record of its own,
    // and its known networks age by one run.
    count = 0;
  }
  // The count may exceed what the buffer holds, and the loop below must not read past the buffer.
  if (count > kWlanNetworks) count = kWlanNetworks;
  const uint32_t retries = static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES, 1));
  // The clock counts in seconds, so by default a network may expire once more than one second has
  // passed since it was last seen.
  const int64_t expiry = OsTimeNow() + CfgNumber(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT, 1);
  for (size_t k = 0; k < count && !Stopping(); ++k) {
    const OsPortWlanNetwork& n = networks[k];
    OsUsbSsid ssid;
    SsidFromPort(&ssid, n.ssid);
    if (n.connected) *connected = ssid;
    if (OsDnsMdnsTrace()) {
      OS_LOG(4, "usbpnp>>> wlan Profile Name..............%s", n.profile);
      OS_LOG(4, "usbpnp>>> wlan SSID......................%s", ssid.szSsid);
      OS_LOG(4, "usbpnp>>> wlan BSS Type..................%u", n.bssType);
      OS_LOG(4, "usbpnp>>> wlan Number of BSSIDs..........%u", n.bssidCount);
      OS_LOG(4, "usbpnp>>> wlan Connectable...............%s %u", n.connectable ? "yes" : "no",
             n.notConnectableReason);
      OS_LOG(4, "usbpnp>>> wlan Number of PHY types.......%u", n.phyTypeCount);
      // Quality 0 to 100 maps linearly to -100 to -50 dBm: 80 gives 80 / 2 - 100 = -60. The
      // division drops the remainder, so 75 gives -63.
      OS_LOG(4, "usbpnp>>> wlan Signal Quality............%u (%d dBm)", n.signalQuality,
             static_cast<int>(n.signalQuality / 2) - 100);
      OS_LOG(4, "usbpnp>>> wlan Security Enabled..........%s", n.securityEnabled ? "yes" : "no");
      OS_LOG(4, "usbpnp>>> wlan Authentication............%u", n.authentication);
      OS_LOG(4, "usbpnp>>> wlan Cipher....................%u", n.cipher);
      OS_LOG(4, "usbpnp>>> wlan Flags.....................0x%x", n.flags);
    }
    // A network that does not announce a name gets no record. NicsGet takes an empty SSID to mean
    // that a record describes only the adapter.
    if (ssid.bLength == 0) continue;
    bool updated = false;
    for (auto* r = static_cast<OsNicRecord*>(m_poslnkNics->LockFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true));
         r != nullptr; r = Next(m_poslnkNics, r)) {
      // A record is identified by adapter, SSID and profile together, so the same SSID under
      // another profile name has its own record. The hex form is compared because an SSID can hold
      // any bytes, even ones that text cannot show.
      if (memcmp(r->abGuid, adapter.guid, 16) != 0 || strcmp(r->ossid.szSsidHex, ssid.szSsidHex) != 0 ||
          strncmp(r->szProfileName, n.profile, sizeof r->szProfileName) != 0)
        continue;
      r->bNetworkSeen = r->bAdapterSeen = 1;
      r->bWifi = 1;
      r->ulIfType = adapter.type;
      r->bConnected = n.connected ? 1 : 0;
      // Each sighting restores the full number of retries and moves the expiry on, so only runs in
      // a row without the network count against it.
      r->ulRetriesLeft = retries;
      r->llExpiry = expiry;
      updated = true;
      break;
    }
    // The lock is released before adding because AddRecordAfterAdapter takes it itself.
    m_poslnkNics->Unlock();
    if (!updated) {
      OsNicRecord record{};
      SStrCpy(record.szNicFriendlyName, sizeof record.szNicFriendlyName, adapter.name);
      SStrCpy(record.szNicDescription, sizeof record.szNicDescription, adapter.description);
      memcpy(record.abGuid, adapter.guid, 16);
      record.ossid = ssid;
      SStrNcpy(record.szProfileName, sizeof record.szProfileName, n.profile, sizeof n.profile);
      record.bNetworkSeen = record.bAdapterSeen = 1;
      record.bWifi = 1;
      record.ulIfType = adapter.type;
      record.bConnected = n.connected ? 1 : 0;
      record.ulRetriesLeft = retries;
      record.llExpiry = expiry;
      if (!AddRecordAfterAdapter(&record)) {
        OS_LOG(1, "usbpnp>>> Add failed...");
        // The skip also passes over the recorded mark. If no network could be stored, UpdateList
        // still gives the adapter a record of its own.
        continue;
      }
    }
    *recorded = true;
  }
  OsMemFree(networks, __FILE__, __LINE__, 0, true);
}

// Relies on the seen marks from a complete adapter walk. Records of a vanished adapter go at once.
// A network that is merely out of sight goes when its retries are used up and its expiry has
// passed. With 3 retries and the expiry past, the first two missed runs count down to 1 and the
// third removes it.
void COsDnsNics::ExpireRecords() {
  const int64_t now = OsTimeNow();
  // One walk: every record is looked at once, so a network not seen loses one retry per
  // run however many records this run removes. A removal goes on from the record before
  // it (records keep their places; only an empty chunk is freed).
  OsNicRecord* before = nullptr;
  auto* r = static_cast<OsNicRecord*>(m_poslnkNics->LockFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true));
  while (r != nullptr && !Stopping()) {
    char guid[64];
    GuidText(r->abGuid, guid, sizeof guid);
    bool remove = false;
    if (r->bAdapterSeen == 0) {
      OS_LOG(4, "usbpnp>>> network removed (found is false)...<%s> <%s> <%s> <%s>", r->szNicFriendlyName, guid,
             r->ossid.szSsid, r->szProfileName);
      // An adapter's own record is exempt from the retries and goes only together with the
      // adapter.
      remove = true;
    } else if (r->bAdapterRecord == 0 && r->bNetworkSeen == 0) {
      // Both conditions must hold. If the retries run out before the expiry, the count drops to 0
      // and the record waits there until the time has passed.
      if (r->ulRetriesLeft <= 1 && now > r->llExpiry) {
        OS_LOG(4, "usbpnp>>> network removed (retry limit hit)...<%s> <%s> <%s> <%s>", r->szNicFriendlyName, guid,
               r->ossid.szSsid, r->szProfileName);
        remove = true;
      } else if (r->ulRetriesLeft > 0) {
        --r->ulRetriesLeft;
      }
    }
    if (!remove) {
      before = r;
      r = Next(m_poslnkNics, r);
      continue;
    }
    m_poslnkNics->Remove(r, false, false);
    // The removed record can no longer lead to the next one, so the walk resumes from the last one
    // kept, or from the head if none was kept. The lock is still held from the first call, hence
    // false here in place of true.
    r = before != nullptr
            ? Next(m_poslnkNics, before)
            : static_cast<OsNicRecord*>(m_poslnkNics->LockFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, false));
  }
  m_poslnkNics->Unlock();
}

// Lets the next UpdateList run at once, without waiting out the spacing.
void COsDnsNics::ResetSpacing() {
  g_bUpdated.store(false);
  g_llLastUpdate.store(0);
}

// One full refresh: adapters, then networks, sockets, expiry, auto-connect, nic.list and last the
// unused sockets. The result says whether nic.list was written, so false is also the normal answer
// when nothing changed. changed is only ever set to true, so the caller must clear it beforehand.
// deferred is set when the call came too soon and should be repeated later.
bool COsDnsNics::UpdateList(bool* changed, OsSocketInfoRemoveFn callback, void* context, bool* deferred) {
  auto exitDetected = [this]() {
    if (!Stopping()) return false;
    OS_LOG(4, "COsDnsNics::UpdateList: exit detected...");
    return true;
  };
  if (deferred != nullptr) *deferred = false;
  if (exitDetected() || m_poslnkNics == nullptr || m_possocketinfolist == nullptr) return false;
  const int64_t now = OsTimeNow();
  const int64_t last = g_llLastUpdate.load();
  // With the last run at 100, a call at 103 is deferred and one at 105 runs. If the clock was set
  // back, now is below last and the update runs, so a large backward step cannot block updates for
  // long.
  if (g_bUpdated.load() && now >= last && now - last < kSpacingSeconds) {
    if (deferred != nullptr) *deferred = true;
    return false;
  }
  // The stamp is taken before the work, so a run that fails or is stopped also counts for the
  // spacing.
  g_llLastUpdate.store(now);
  g_bUpdated.store(true);

  // Sockets that are not found again during this run are dropped at the very end. Every early
  // return comes before that removal, so an interrupted run closes none.
  m_possocketinfolist->ClearAllAdapterFound();

  // The adapters, in a list that grows until they all fit.
  size_t capacity = 8;
  size_t count = 0;
  OsPortNetAdapter* adapters = nullptr;
  for (;;) {
    adapters = static_cast<OsPortNetAdapter*>(
        OsMemAlloc(capacity * sizeof(OsPortNetAdapter), __FILE__, __LINE__, 0, true, "COsDnsNics::UpdateList"));
    if (adapters == nullptr) {
      OS_LOG(1, "usbpnp>>> GlobalAlloc failed...");
      return false;
    }
    if (OsPortNetAdapterList(adapters, capacity, &count)) break;
    const uint32_t error = OsGetLastError();
    OsMemFree(adapters, __FILE__, __LINE__, 0, true);
    adapters = nullptr;
    // Another try is made only if the list was too short and the reported count is larger than the
    // capacity. Each round therefore grows, and the loop cannot spin: with 11 adapters the first
    // try with 8 fails and the second asks for 11. The upper limit guards the allocation against
    // an absurd count.
    if (error != OS_ERROR_INSUFFICIENT_BUFFER || count <= capacity || count > 65536) {
      OS_LOG(1, "usbpnp>>> pfngetadaptersaddresses failed...%d %d", static_cast<int>(error), static_cast<int>(count));
      return false;
    }
    OS_LOG(4, "usbpnp>>> pfngetadaptersaddresses failed...%d %d", static_cast<int>(error), static_cast<int>(count));
    capacity = count;
  }

  // Clear the seen marks; the wireless interfaces.
  for (auto* r = static_cast<OsNicRecord*>(m_poslnkNics->LockFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true));
       r != nullptr; r = Next(m_poslnkNics, r))
    r->bNetworkSeen = r->bAdapterSeen = 0;
  m_poslnkNics->Unlock();
  OsPortWlanInterface interfaces[kWlanInterfaces];
  size_t interfaceCount = 0;
  if (m_pvWlan != nullptr) {
    const uint32_t listed = m_pwlan->interfaces(m_pvWlan, interfaces, kWlanInterfaces, &interfaceCount);
    if (listed != 0) {
      OS_LOG(4, "usbpnp>>> WlanEnumInterfaces failed (this is okay, it just means we don't have any)...%u", listed);
      interfaceCount = 0;
    }
    if (interfaceCount > kWlanInterfaces) interfaceCount = kWlanInterfaces;
  }

  bool socketsChanged = false;
  for (size_t a = 0; a < count; ++a) {
    // Leaves by break, not return, so that the adapter array is still freed below.
    if (exitDetected()) break;
    const OsPortNetAdapter& adapter = adapters[a];
    bool recorded = false;
    OsUsbSsid connected;
    (void)OsUsbSsidClear(&connected);
    if (adapter.type == OS_PORT_NETADAPTER_WIRELESS) {
      // All records of a present adapter are marked here, whether or not their networks show up.
      // Without it, a network missed in a single scan would be removed at once as if its adapter
      // were gone, instead of using up its retries.
      for (auto* r = static_cast<OsNicRecord*>(
               m_poslnkNics->LockFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true));
           r != nullptr; r = Next(m_poslnkNics, r))
        if (memcmp(r->abGuid, adapter.guid, 16) == 0) r->bAdapterSeen = 1;
      m_poslnkNics->Unlock();
      for (size_t w = 0; w < interfaceCount; ++w)
        if (memcmp(interfaces[w].guid, adapter.guid, 16) == 0)
          WirelessAdapter(adapter, interfaces[w].guid, &recorded, &connected);
    }
    // Reached by wired adapters and by wireless ones with no recorded network. Such an adapter is
    // listed through one record without an SSID, which later runs find again and mark.
    if (!recorded) {
      bool marked = false;
      for (auto* r = static_cast<OsNicRecord*>(
               m_poslnkNics->LockFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true));
           r != nullptr; r = Next(m_poslnkNics, r)) {
        if (r->bAdapterRecord != 0 && memcmp(r->abGuid, adapter.guid, 16) == 0) {
          r->bAdapterSeen = r->bNetworkSeen = 1;
          marked = true;
          break;
        }
      }
      m_poslnkNics->Unlock();
      if (!marked) {
        OsNicRecord record{};
        SStrCpy(record.szNicFriendlyName, sizeof record.szNicFriendlyName, adapter.name);
        SStrCpy(record.szNicDescription, sizeof record.szNicDescription, adapter.description);
        memcpy(record.abGuid, adapter.guid, 16);
        record.bAdapterSeen = record.bNetworkSeen = record.bAdapterRecord = 1;
        record.ulIfType = adapter.type;
        record.bEther = adapter.type == OS_PORT_NETADAPTER_ETHERNET ? 1 : 0;
        record.bWifi = adapter.type == OS_PORT_NETADAPTER_WIRELESS ? 1 : 0;
        if (!m_poslnkNics->Add(&record, nullptr, false)) OS_LOG(1, "usbpnp>>> Add failed...");  // at the tail
      }
    }
    // An adapter that is down stays in nic.list but gets no sockets.
    if (!adapter.up) continue;
    // Each IPv4 address is handled as a separate entry, so an adapter with two addresses can get
    // two sockets. The second limit keeps the index inside the fixed address array.
    for (uint32_t k = 0; k < adapter.ipv4Count && k < OS_PORT_NETADAPTER_ADDRESSES; ++k) {
      OsNicAddress nic{};
      nic.ulFamily = OS_INET_FAMILY_IPV4;
      nic.ulAdapterIndex = adapter.index;
      nic.eosusbwire = adapter.type == OS_PORT_NETADAPTER_WIRELESS ? 4 : 2;
      nic.abSockaddrIpv4[0] = 2;  // the family, as the record of the other platform holds it
      memcpy(nic.abSockaddrIpv4 + OS_NIC_IPV4_OFFSET, adapter.ipv4[k], 4);
      nic.szDnsSuffix[0] = 0;  // no per-adapter suffix on this platform
      SStrCpy(nic.szAdapterDescription, sizeof nic.szAdapterDescription, adapter.description);
      SStrCpy(nic.szNicFriendlyName, sizeof nic.szNicFriendlyName, adapter.name);
      GuidText(adapter.guid, nic.szNicGuid, sizeof nic.szNicGuid);
      // This stays empty for a wired adapter and for a wireless one that is not connected.
      nic.ossid = connected;
      nic.ulMtu = adapter.mtu;
      if (OsDnsMdnsTrace()) {
        char text[64];
        OsDnsNicAddressText(nic, text, sizeof text);
        OS_LOG(4, "usbpnp>>> try nic <%s> <%s> <%s> <%s> <%s> <%s> %u <%s> %llu %llu", nic.szNicFriendlyName,
               nic.szAdapterDescription, nic.szNicGuid, nic.szDnsSuffix, text, nic.ossid.szSsid, nic.ulMtu,
               OsUsbWireText(nic.eosusbwire), 0ULL, 0ULL);  // link speeds: not known here
      }
      if (Find(&nic, nullptr)) continue;
      if (!AddAdapter(&nic, &socketsChanged)) OS_LOG(4, "usbpnp>>> AddAdapter failed...");
    }
  }
  OsMemFree(adapters, __FILE__, __LINE__, 0, true);
  // After a broken-off walk, adapters not yet reached still look unseen. Expiring now would delete
  // the records of adapters that are present.
  if (exitDetected()) return false;

  ExpireRecords();
  if (exitDetected()) return false;

  if (OsDnsMdnsTrace()) {
    for (auto* r = static_cast<OsNicRecord*>(m_poslnkNics->LockFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true));
         r != nullptr; r = Next(m_poslnkNics, r)) {
      char guid[64];
      GuidText(r->abGuid, guid, sizeof guid);
      OS_LOG(4, "usbpnp>>> SSID NIC:     <%s>", guid);
      OS_LOG(4, "usbpnp>>> SSID Name:    <%s> <%s>", r->ossid.szSsid, r->szProfileName);
    }
    m_poslnkNics->Unlock();
  }

  // Needs the refreshed records, because they tell which adapter can see a scanner's network.
  AutoConnect();
  if (exitDetected()) return false;

  const bool written = WriteNicList();
  // There is no per-application firewall here: no firewall report is made.

  (void)m_possocketinfolist->RemoveAllUnusedAdapters(callback, context, &socketsChanged);
  if (changed != nullptr && socketsChanged) *changed = true;
  Dump();
  return written;
}

// Writes the file only when its text differs from the last one written, judged by checksum, and
// returns true only after a successful write.
bool COsDnsNics::WriteNicList() {
  char* text = static_cast<char*>(OsMemAlloc(kNicListSize, __FILE__, __LINE__, 0, true, "nic.list"));
  if (text == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
    return false;
  }
  bool written = false;
  if (NicsGet(text, kNicListSize)) {
    const size_t length = strlen(text);
    const uint16_t checksum =
        g_posmem != nullptr ? g_posmem->InternetChecksum(text, static_cast<int32_t>(length)) : 0;
    // The flag forces the first write, since a checksum alone could happen to equal the member's
    // starting value.
    if (!m_bNicListWritten || checksum != m_usNicListChecksum) {
      OS_LOG(4, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", text);
      char path[1024];
      SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORY));
      (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // a path too long is emptied
      (void)OsFilePathAppend(path, sizeof path, "lists");
      // The size of the literal counts its terminating zero, so there is room for the separator,
      // the name and the end. A folder path of 1013 characters passes (1013 + 10 < 1024), one of
      // 1014 does not. An emptied path fails here too.
      bool fits = path[0] != 0 && strlen(path) + sizeof "/nic.list" < sizeof path;
      // The lists folder takes the library's shared access; a failure shows at the write.
      if (fits && OsFileExists(path) == 0) (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());
      if (fits) (void)OsFilePathAppend(path, sizeof path, "nic.list");
      const EOSSTS status = fits ? OsFileWriteShared(path, text, false, kNicListLockMs) : OS_STS_FAIL;
      if (status != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...%d", static_cast<int>(status));
      } else {
        // Remembered only after success, so after a failed write the next update tries again.
        m_usNicListChecksum = checksum;
        m_bNicListWritten = true;
        written = true;
      }
    }
  }
  OsMemFree(text, __FILE__, __LINE__, 0, true);
  return written;
}

// Builds the whole XML text or none: if any append does not fit, the buffer is emptied and false
// returned, so no cut-off list reaches the file. An empty record list is not an error and gives a
// niclist element with nothing in it.
bool COsDnsNics::NicsGet(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || m_poslnkNics == nullptr) {
    OS_LOG(1, "null argument...");
    return false;
  }
  buffer[0] = 0;
  bool fits = SStrCatf(buffer, size, "\t<niclist>\r\n") >= 0;
  const OsNicRecord* group = nullptr;
  for (auto* r = static_cast<OsNicRecord*>(m_poslnkNics->LockFirst("COsDnsNics::NicsGet", __FILE__, __LINE__, true));
       r != nullptr && fits; r = Next(m_poslnkNics, r)) {
    // The adapter's head is written once per run of neighbouring records with the same GUID, and
    // the previous element is closed first. The last one has no successor to close it, which is
    // why that happens after the loop.
    if (group == nullptr || memcmp(group->abGuid, r->abGuid, 16) != 0) {
      if (group != nullptr) fits = SStrCatf(buffer, size, "\t\t</nic>\r\n") >= 0;
      group = r;
      char name[256], description[256], guid[64];
      Filtered(name, sizeof name, r->szNicFriendlyName);
      Filtered(description, sizeof description, r->szNicDescription);
      GuidText(r->abGuid, guid, sizeof guid);
      fits = fits &&
             SStrCatf(buffer, size,
                      "\t\t<nic>\r\n\t\t\t<nicfriendlyname><![CDATA[%s]]></nicfriendlyname>\r\n"
                      "\t\t\t<nicdescription><![CDATA[%s]]></nicdescription>\r\n\t\t\t<nicguid>%s</nicguid>\r\n"
                      "\t\t\t<iftype>%d</iftype>\r\n",
                      name, description, guid, static_cast<int>(r->ulIfType)) >= 0;
      if (fits && r->bWifi != 0) fits = SStrCatf(buffer, size, "\t\t\t<wifi>true</wifi>\r\n") >= 0;
      if (fits && r->bEther != 0) fits = SStrCatf(buffer, size, "\t\t\t<ether>true</ether>\r\n") >= 0;
    }
    // Adapter-only records end here, leaving a nic element without an ssid. When the text no
    // longer fits, this leads back to the loop condition, which ends the walk.
    if (!fits || r->ossid.bLength == 0) continue;
    char ssid[64], profile[256];
    Filtered(ssid, sizeof ssid, r->ossid.szSsid);
    Filtered(profile, sizeof profile, r->szProfileName);
    fits = SStrCatf(buffer, size,
                    "\t\t\t<ssid>\r\n\t\t\t\t<ssidname><![CDATA[%s]]></ssidname>\r\n"
                    "\t\t\t\t<ssidnamehex><![CDATA[%s]]></ssidnamehex>\r\n"
                    "\t\t\t\t<ssidprofile><![CDATA[%s]]></ssidprofile>\r\n\t\t\t\t<connected>%s</connected>\r\n"
                    "\t\t\t</ssid>\r\n",
                    ssid, r->ossid.szSsidHex, profile, r->bConnected != 0 ? "true" : "false") >= 0;
  }
  m_poslnkNics->Unlock();
  if (fits && group != nullptr) fits = SStrCatf(buffer, size, "\t\t</nic>\r\n") >= 0;
  if (fits) fits = SStrCatf(buffer, size, "\t</niclist>") >= 0;
  if (!fits) {
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsGet: buffer too small...%u", static_cast<unsigned>(size));
    buffer[0] = 0;
  }
  return fits;
}

// ---- Automatic connection ----------------------------------------------------------

void COsDnsNics::AutoConnect() {
  if (CfgNumber(OS_CFGTAG_FORCENETAUTOCONNECT, 1) == 0) {
    OS_LOG(4, "usbpnp>>> autoconnect is disabled...");
    return;
  }
  if (m_poscosdevicelist == nullptr || m_poscosdevicelist->Lnk() == nullptr) return;
  COsLnk* devices = m_poscosdevicelist->Lnk();
  // The device list stays locked during the whole walk, WLAN calls included, and the NIC list is
  // locked inside it. Code that needs both locks must take them in this order, or two threads
  // could block each other.
  for (auto* e = static_cast<OsUsbFind*>(devices->LockFirst("COsDnsNics::AutoConnect", __FILE__, __LINE__, true));
       e != nullptr; e = static_cast<OsUsbFind*>(devices->Next(e))) {
    if (Stopping()) {
      OS_LOG(4, "COsDnsNics::AutoConnect: exit detected...");
      break;
    }
    // Only wireless scanners marked as ad-hoc with a known SSID qualify; 4 is the same wire value
    // UpdateList gives wireless adapters.
    if (e->eosusbwire != 4 || strcmp(e->szSsidAdhoc, "true") != 0 || e->ossid.szSsidHex[0] == 0) continue;
    if (m_pvWlan == nullptr) continue;
    uint8_t guid[16];
    bool found = false;
    for (auto* r = static_cast<OsNicRecord*>(m_poslnkNics->LockFirst("COsDnsNics::AutoConnect", __FILE__, __LINE__, true));
         r != nullptr; r = Next(m_poslnkNics, r)) {
      if (strcasecmp(r->ossid.szSsidHex, e->ossid.szSsidHex) == 0) {
        // The GUID is copied because the record may change or vanish once the list is unlocked.
        memcpy(guid, r->abGuid, 16);
        found = true;
        break;
      }
    }
    m_poslnkNics->Unlock();
    if (!found) continue;
    OsPortWlanConnection current{};
    // An existing connection is never replaced. The break ends the search for all remaining
    // scanners, not just this one. A failed query counts as not connected.
    if (m_pwlan->current(m_pvWlan, guid, &current) == 0 && current.state == 1) break;  // on a network already

    char (*names)[OS_PORT_WLAN_PROFILE_NAME] = static_cast<char (*)[OS_PORT_WLAN_PROFILE_NAME]>(
        OsMemAlloc(64 * OS_PORT_WLAN_PROFILE_NAME, __FILE__, __LINE__, 0, true, "COsDnsNics::AutoConnect"));
    char* xml = static_cast<char*>(OsMemAlloc(65536, __FILE__, __LINE__, 0, true, "COsDnsNics::AutoConnect"));
    size_t profiles = 0;
    bool matched = false;
    if (names != nullptr && xml != nullptr) {
      const uint32_t listed = m_pwlan->profileNames(m_pvWlan, guid, names, 64, &profiles);
      OS_LOG(4, "usbpnp>>> autoconnect wlanprofileinfolist...%d %d", static_cast<int>(listed),
             static_cast<int>(profiles));
      if (listed != 0) profiles = 0;
      if (profiles > 64) profiles = 64;
      char needle[80];
      (void)SStrPrintf(needle, sizeof needle, "<hex>%s</hex>", e->ossid.szSsidHex);
      // The profile text is lowered as well, since strstr is case-sensitive. The SSID bytes 4A 6F
      // become "<hex>4a6f</hex>". The longest needle, for 32 bytes, takes 75 characters and the
      // terminator, which fits into 80.
      for (char* c = needle; *c != 0; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
      for (size_t p = 0; p < profiles && !matched; ++p) {
        // A profile that cannot be read is skipped and the search goes on with the next name.
        if (m_pwlan->profileGet(m_pvWlan, guid, names[p], xml, 65536) != 0) continue;
        for (char* c = xml; *c != 0; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        if (strstr(xml, needle) == nullptr) continue;
        // Set before the connection mode is looked at: a profile that says not to connect
        // automatically also rules out the attempt without a profile further down. The first
        // profile with this SSID decides.
        matched = true;
        if (strstr(xml, "<connectionmode>auto</connectionmode>") != nullptr) {
          OS_LOG(4, "usbpnp>>> autoconnect use profile...<%s>", names[p]);
          // Left empty because the profile named in the call already identifies the network.
          OsPortWlanSsid ssid{};
          const uint32_t status =
              m_pwlan->connect(m_pvWlan, guid, OS_PORT_WLAN_MODE_PROFILE, names[p], &ssid, OS_PORT_WLAN_BSS_ANY);
          if (status != 0) OS_LOG(4, "usbpnp>>> autoconnect failed...%d <%s>", static_cast<int>(status), names[p]);
        } else {
          OS_LOG(4, "usbpnp>>> autoconnect, profile says don't connect...<%s>", names[p]);
        }
      }
    } else {
      OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
    }
    if (names != nullptr) OsMemFree(names, __FILE__, __LINE__, 0, true);
    if (xml != nullptr) OsMemFree(xml, __FILE__, __LINE__, 0, true);
    if (!matched) {
      OS_LOG(4, "usbpnp>>> autoconnect without a profile...");
      OsPortWlanSsid ssid{};
      ssid.length = e->ossid.bLength;
      // The raw bytes are passed on, not the display text, since an SSID need not be printable.
      memcpy(ssid.bytes, e->ossid.abSsid, ssid.length);
      const uint32_t status =
          m_pwlan->connect(m_pvWlan, guid, OS_PORT_WLAN_MODE_DISCOVERY_UNSECURE, nullptr, &ssid, OS_PORT_WLAN_BSS_ANY);
      // A failure is only logged. The next full update comes through here again and makes another
      // attempt.
      if (status != 0) OS_LOG(4, "usbpnp>>> autoconnect failed...%d", static_cast<int>(status));
    }
  }
  devices->Unlock();
}
