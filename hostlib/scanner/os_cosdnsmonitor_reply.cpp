// mDNS reply processing: a reply into the monitor's record table, the table into device
// cache changes (entries created, refreshed, completed and removed), the record-cache
// form, and the removal of entries whose surprise-removal countdown ran out.
#include <cstdio>
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmessage.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosdnsnics_impl.h"
#include "hostlib/scanner/os_cosdnsrecordmgr.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_scannercfg.h"

using scanner_cfg::CfgNumber;

namespace {

// Only the first 128 SRV targets of a reply are compared. The address of a host named by a later
// one stays only if the cache already holds that host live.
constexpr size_t kSrvTargets = 128;

// Also how LogRecordResources passes over address records that FilterResourceRecords has marked as
// discarded.
bool Kept(uint16_t type) {
  return type == OS_DNS_TYPE_A || type == OS_DNS_TYPE_AAAA || type == OS_DNS_TYPE_PTR || type == OS_DNS_TYPE_SRV ||
         type == OS_DNS_TYPE_TXT;
}

// The names of a record as bounded texts (they may fill their fields).
void Bounded(char* out, size_t size, const char* text, size_t field) {
  // The text may fill its field without a terminator, so the length is searched only within the
  // field. A longer text is cut: 100 characters into 64 bytes keep 63 and the terminator.
  const size_t n = strnlen(text, field);
  const size_t kept = n < size ? n : size - 1;
  memcpy(out, text, kept);
  out[kept] = '\0';
}

// Only a response (QR set) speaks for its records. The records of another host's query
// are its known answers (what its own cache still holds, which would keep a silent
// scanner listed) or the records it probes for before it may use them.
bool IsResponse(const uint8_t* reply) { return (reply[2] & 0x80) != 0; }

// What OnFilterRecord needs across the records of one reply. The count points at m_ulRecords
// itself, so table and count grow together; service turns true once a PTR, TXT or SRV record of a
// wanted service is met.
struct FilterState {
  COsDnsMonitor* monitor;
  const OsMdnsDatagram* datagram;
  OsDnsRecord* table;
  uint32_t* count;
  bool service;
  bool trace;
};

void TraceRecord(const OsDnsRecord* r) {
  const OsNicAddress& nic = r->osnicaddress;
  char address[64] = "";
  switch (r->usType) {
    case OS_DNS_TYPE_A:
      (void)OsInetNtop(OS_INET_FAMILY_IPV4, r->data.abIpv4, address, sizeof address);
      OS_LOG(4, "usbpnp>>> mdns A.............%-40s %-45s %4d %3d:<%s>", r->szOwner, address, r->ulTtl,
             nic.ulAdapterIndex, nic.szAdapterDescription);
      break;
    case OS_DNS_TYPE_AAAA:
      (void)OsInetNtop(OS_INET_FAMILY_IPV6, r->data.abIpv6, address, sizeof address);
      OS_LOG(4, "usbpnp>>> mdns AAAA..........%-40s %-45s %4d %3d:<%s>", r->szOwner, address, r->ulTtl,
             nic.ulAdapterIndex, nic.szAdapterDescription);
      break;
    case OS_DNS_TYPE_PTR:
      // A PTR record's owner is the service and its target the instance, so the target is printed
      // first.
      OS_LOG(4, "usbpnp>>> mdns PTR...........%-40s %-45s %4d %3d:<%s>", r->data.szPtr, r->szOwner, r->ulTtl,
             nic.ulAdapterIndex, nic.szAdapterDescription);
      break;
    case OS_DNS_TYPE_TXT:
      OS_LOG(4, "usbpnp>>> mdns TXT...........%-40s %4d %3d %3d:<%s>", r->szOwner, r->ulTtl, r->data.txt.ulCount,
             nic.ulAdapterIndex, nic.szAdapterDescription);
      break;
    case OS_DNS_TYPE_SRV:
      OS_LOG(4, "usbpnp>>> mdns SRV...........%-40s %-45s %4d %5d %d %d %3d:<%s>", r->szOwner, r->data.srv.szTarget,
             r->ulTtl, r->data.srv.usPort, r->data.srv.usPriority, r->data.srv.usWeight, nic.ulAdapterIndex,
             nic.szAdapterDescription);
      break;
    default:
      break;
  }
}

// Called for each record of a reply to fill the monitor's table. Every path returns true: a record
// that is not wanted is passed over and does not fail the message.
bool OnFilterRecord(void* context, const OsDnsRecord* record, uint16_t rrclass, uint32_t section) {
  auto* state = static_cast<FilterState*>(context);
  if (section == OS_DNS_SECTION_QUESTION) return true;
  // Scanners are names of the Internet class: a record of another class makes nothing.
  if (!OsDnsClassIsIn(rrclass)) return true;
  // With a full table later records are dropped, but those already taken still count. A dropped
  // record cannot set service either, since this test comes first.
  if (*state->count >= OS_DNSMONITOR_RECORDS) return true;
  switch (record->usType) {
    case OS_DNS_TYPE_A:
    // Addresses are taken without a name check, because the SRV record that names their host may
    // come later in the same message. FilterResourceRecords sorts them out after the parse.
    case OS_DNS_TYPE_AAAA:
      break;
    case OS_DNS_TYPE_PTR:
    case OS_DNS_TYPE_TXT:
    case OS_DNS_TYPE_SRV: {
      char owner[OS_DNS_NAME];
      Bounded(owner, sizeof owner, record->szOwner, sizeof record->szOwner);
      if (!state->monitor->HasServiceName(owner)) return true;
      state->service = true;
      break;
    }
    default:
      return true;
  }
  // Slots are reused from reply to reply and are not cleared. Bytes beyond those written below are
  // left over from earlier records, so readers must go by usType and ulCount.
  OsDnsRecord* slot = &state->table[(*state->count)++];
  // The header fields and only the data of the type: a full copy of every record would
  // move 64 KiB each.
  slot->usType = record->usType;
  slot->ulTtl = record->ulTtl;
  memcpy(slot->szOwner, record->szOwner, sizeof slot->szOwner);
  switch (record->usType) {
    case OS_DNS_TYPE_TXT:
      slot->data.txt.ulCount = record->data.txt.ulCount;
      // Copies only the strings in use, 256 bytes each: three strings move 768 bytes.
      memcpy(slot->data.txt.aszText, record->data.txt.aszText, 256 * static_cast<size_t>(record->data.txt.ulCount));
      break;
    case OS_DNS_TYPE_SRV:
      slot->data.srv = record->data.srv;
      break;
    default:
      // Covers A, AAAA and PTR. The name's size is enough for a PTR target and more than enough
      // for the 4 or 16 address bytes.
      memcpy(slot->data.ab, record->data.ab, OS_DNS_NAME);
      break;
  }
  slot->osnicaddress = state->datagram->osnicaddress;
  slot->llSeenTime = 0;
  slot->ulState = 0;
  if (state->trace) TraceRecord(slot);
  return true;
}

// The entry a record stands for, on the datagram's adapter.
void EntryFromRecord(const OsMdnsDatagram* datagram, const OsDnsRecord* r, OsUsbFind* e) {
  // One record fills only its own part and the rest stays zero. PTR, SRV and TXT meet in the
  // instance name, while an address is tied to its instance through the host that SRV names.
  memset(e, 0, sizeof *e);
  const OsNicAddress& nic = datagram->osnicaddress;
  e->eosusbwire = nic.eosusbwire;
  e->ulAdapterIndex = nic.ulAdapterIndex;
  SStrCpy(e->szDnsSuffix, sizeof e->szDnsSuffix, nic.szDnsSuffix);
  Bounded(e->szAdapterDescription, sizeof e->szAdapterDescription, nic.szAdapterDescription,
          sizeof nic.szAdapterDescription);
  Bounded(e->szNicFriendlyName, sizeof e->szNicFriendlyName, nic.szNicFriendlyName, sizeof nic.szNicFriendlyName);
  e->ossid = nic.ossid;
  e->ulMtu = nic.ulMtu;
  char owner[OS_DNS_NAME];
  Bounded(owner, sizeof owner, r->szOwner, sizeof r->szOwner);
  switch (r->usType) {
    case OS_DNS_TYPE_A:
      SStrCpy(e->szHost, sizeof e->szHost, owner);
      memcpy(e->abIpv4, r->data.abIpv4, 4);
      (void)OsInetNtop(OS_INET_FAMILY_IPV4, e->abIpv4, e->szIpv4, sizeof e->szIpv4);
      break;
    case OS_DNS_TYPE_AAAA:
      SStrCpy(e->szHost, sizeof e->szHost, owner);
      memcpy(e->abIpv6, r->data.abIpv6, 16);
      (void)OsInetNtop(OS_INET_FAMILY_IPV6, e->abIpv6, e->szIpv6, sizeof e->szIpv6);
      break;
    case OS_DNS_TYPE_PTR:
      // Here the owner is the service and the target the instance. For SRV and TXT the owner is
      // the instance.
      SStrCpy(e->szService, sizeof e->szService, owner);
      Bounded(e->szMdnsName, sizeof e->szMdnsName, r->data.szPtr, sizeof r->data.szPtr);
      break;
    case OS_DNS_TYPE_SRV:
      SStrCpy(e->szMdnsName, sizeof e->szMdnsName, owner);
      // The port below is stored as text. LogRecordResources takes a non-empty port as the sign
      // that the SRV record has arrived.
      Bounded(e->szHost, sizeof e->szHost, r->data.srv.szTarget, sizeof r->data.srv.szTarget);
      (void)SStrPrintf(e->szLockPortOut, sizeof e->szLockPortOut, "%d", r->data.srv.usPort);
      e->usPriority = r->data.srv.usPriority;
      e->usWeight = r->data.srv.usWeight;
      break;
    case OS_DNS_TYPE_TXT: {
      SStrCpy(e->szMdnsName, sizeof e->szMdnsName, owner);
      size_t used = 0;
      const uint32_t count = r->data.txt.ulCount < OS_DNS_TXT_STRINGS ? r->data.txt.ulCount : OS_DNS_TXT_STRINGS;
      // The used count carries the filled length from one append to the next. The first string
      // that cannot be appended ends the loop, so the text never skips one and goes on with a
      // later string.
      for (uint32_t i = 0; i < count; ++i)
        if (!OsDnsTxtAppend(e, &used, r->data.txt.aszText[i], strnlen(r->data.txt.aszText[i], 256))) break;
      break;
    }
    default:
      break;
  }
}

void LogEntry(const char* what, const OsUsbFind* e, uint32_t ttl) {
  OS_LOG(4, "usbpnp>>> %s: if=%d com=%s dev=%s srv=%s hst=%s txt=%s ttl=%u/%llu lck=%s ip4=%d ip6=%d", what,
         e->ulAdapterIndex, e->bComplete ? "yes" : "no", e->szMdnsName, e->szService, e->szHost, e->achText, ttl,
         static_cast<unsigned long long>(e->llSeenTime), e->szLockPortOut, e->abIpv4[0], e->abIpv6[0]);
}

}  // namespace

bool COsDnsMonitor::HasServiceName(const char* text) const {
  // With no service names set everything matches, even a null text, because this test comes before
  // the null check.
  if (m_aszServiceNames[0][0] == '\0') return true;
  if (text == nullptr) return false;
  for (size_t i = 0; i < OS_DNSMONITOR_NAMES && m_aszServiceNames[i][0] != '\0'; ++i) {
    // A stored name may carry a trailing dot that a received name does not.
    char name[OS_DNSMONITOR_NAME];
    SStrCpy(name, sizeof name, m_aszServiceNames[i]);
    const size_t n = strlen(name);
    // A lone "." is left as it is, since cutting it would leave an empty name to search for.
    if (n > 1 && name[n - 1] == '.') name[n - 1] = '\0';
    // Contains rather than equals: SRV and TXT records are owned by an instance, whose name has
    // the service behind its own label, as in "Office._scan._tcp.local".
    if (OsDnsNameContains(text, name)) return true;
  }
  return false;
}

void COsDnsMonitor::DecodeName(char* out, size_t size, const uint8_t* message, size_t length, size_t position) {
  if (out == nullptr || size == 0) return;
  // A name that cannot be decoded becomes "?", so the caller can print the result without
  // checking.
  if (!OsDnsNameDecode(message, length, position, out, size, nullptr)) SStrCpy(out, size, "?");
}

// Works in two steps: the parse fills the table through OnFilterRecord, then address records of
// unrelated hosts are marked as discarded. Go by the result and not by m_ulRecords: a reply
// without a service record returns false but may leave addresses counted.
bool COsDnsMonitor::FilterResourceRecords(const OsMdnsDatagram* datagram, const uint8_t* reply, size_t length) {
  // Cleared before any check, so a refused reply does not leave the previous one's id and records
  // in place.
  m_usMessageId = 0;
  m_ulRecords = 0;
  if (datagram == nullptr || reply == nullptr || m_posdnsrecords == nullptr || length < 12) return false;
  // Bytes 6 to 11 are the answer, authority and additional counts. With all three zero there is no
  // record to take.
  if (reply[6] == 0 && reply[7] == 0 && reply[8] == 0 && reply[9] == 0 && reply[10] == 0 && reply[11] == 0)
    return false;
  if (!IsResponse(reply)) return false;
  m_usMessageId = static_cast<uint16_t>((reply[0] << 8) | reply[1]);
  FilterState state{this, datagram, m_posdnsrecords, &m_ulRecords, false, OsDnsMdnsTrace()};
  if (!OsDnsMessageParse(reply, length, nullptr, m_posdnsrecordWork, OnFilterRecord, &state)) {
    OS_LOG(4, "usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)...");
    // Records stored before the parse failed are dropped with the count, so a broken reply is not
    // half applied.
    m_ulRecords = 0;
    return false;
  }
  if (!state.service) return false;
  // Address records stay only for the hosts this reply's SRV records name, or for the
  // live hosts of the cache on this adapter.
  // Whole names: a target cut short would never equal its host's name.
  static thread_local char targets[kSrvTargets][OS_DNS_NAME];
  // The targets outlive the call as thread-local storage, so only the first nTargets rows belong
  // to this reply.
  size_t nTargets = 0;
  for (uint32_t i = 0; i < m_ulRecords && nTargets < kSrvTargets; ++i) {
    if (m_posdnsrecords[i].usType != OS_DNS_TYPE_SRV) continue;
    Bounded(targets[nTargets++], OS_DNS_NAME, m_posdnsrecords[i].data.srv.szTarget,
            sizeof m_posdnsrecords[i].data.srv.szTarget);
  }
  for (uint32_t i = 0; i < m_ulRecords; ++i) {
    OsDnsRecord* r = &m_posdnsrecords[i];
    if (r->usType != OS_DNS_TYPE_A && r->usType != OS_DNS_TYPE_AAAA) continue;
    char owner[OS_DNS_NAME];
    Bounded(owner, sizeof owner, r->szOwner, sizeof r->szOwner);
    bool stays = false;
    // An address with a TTL of 0 is a goodbye, which a live cache entry does not keep. It stays
    // only if an SRV record of the same reply names its host.
    if (r->ulTtl != 0 && m_poscosdevicelistCache != nullptr) {
      // A live entry of the host on this adapter, looked up by name.
      static thread_local OsUsbFind key;
      // The key lives on between calls and is cleared, so that only adapter and host take part in
      // the search.
      memset(&key, 0, sizeof key);
      key.ulAdapterIndex = datagram->osnicaddress.ulAdapterIndex;
      SStrCpy(key.szHost, sizeof key.szHost, owner);
      stays = m_poscosdevicelistCache->FindByName("COsDnsMonitor::FilterResourceRecords", __FILE__, __LINE__, &key,
                                                  [](const OsUsbFind* e) { return e->ulTtl != 0; }) != nullptr;
      // FindByName leaves the cache locked whether or not it found an entry, so the unlock belongs
      // to both outcomes.
      m_poscosdevicelistCache->Unlock();
    }
    for (size_t t = 0; t < nTargets && !stays; ++t) stays = OsDnsNameEqual(targets[t], owner);
    // Marked rather than taken out, so the other records keep their places and no slot has to be
    // moved.
    if (!stays) r->usType = OS_DNS_TYPE_DISCARDED;
  }
  return true;
}

// Merges one record's entry into the cache, or creates it. A goodbye for a known entry only sets
// its TTL to 0 here; the expiry step of LogRecordResources then reports and removes it.
bool COsDnsMonitor::AddServiceRecord(uint16_t type, const OsUsbFind* entry) {
  if (entry == nullptr || m_poscosdevicelistCache == nullptr || m_poscosdevicelistCache->Lnk() == nullptr)
    return false;
  COsLnk* cache = m_poscosdevicelistCache->Lnk();
  uint32_t state = OS_USBPNP_ADDED;
  OsUsbFind* found = m_poscosdevicelistCache->FindByName("COsDnsMonitor::AddServiceRecord", __FILE__, __LINE__, entry);
  if (found != nullptr) {
    // Being heard again ends the wait for an answer: the mark goes and the countdown starts from
    // its full value. This comes before the type check, so a type that is not kept counts as a
    // sign of life too.
    found->bSurpriseRemoval = 0;
    found->lSurpriseCountdown = CfgNumber(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, 0);
    if (!Kept(type)) {
      m_poscosdevicelistCache->Unlock();
      return false;
    }
    (void)COsDeviceList::EntryUpdate(found, entry);
    m_poscosdevicelistCache->RenamedLocked(found);  // an SRV record may name another host
    found->ulTtl = entry->ulTtl;
    state = entry->ulTtl != 0 ? OS_USBPNP_ADDED : OS_USBPNP_REMOVED;
  } else {
    m_poscosdevicelistCache->Unlock();
    // A goodbye for something the cache does not hold must not create an entry just to remove it.
    if (entry->ulTtl == 0) {
      OS_LOG(4, "usbpnp>>> Skip this record...");
      return false;
    }
    if (entry->szMdnsName[0] == '\0' && entry->szHost[0] == '\0') {
      OS_LOG(4, "usbpnp>>> No mdns name...");
      return false;
    }
    (void)cache->LockFirst("COsDnsMonitor::AddServiceRecord", __FILE__, __LINE__, true);
    // The lock taken above covers both the count in MakeRoom and the insertion, so no other thread
    // can use up the room in between. Each path from here releases it once.
    if (!MakeRoom(entry->ulAdapterIndex)) {
      cache->Unlock();
      return false;
    }
    found = m_poscosdevicelistCache->AddAndLock(entry, false);
    if (found == nullptr) {
      OS_LOG(1, "usbpnp>>> LinkCreateAndLock failed...");
      cache->Unlock();
      return false;
    }
    OsUsbFindSetSurpriseRemoval(found, false);
  }
  found->ulPnpState = state;
  if (state == OS_USBPNP_REMOVED) found->ulTtl = 0;
  cache->Unlock();
  return true;
}

// The caller must hold the cache lock: LockFirst is told not to take it and nothing is unlocked
// here. Both limits are per adapter, so a flood of names on one does not push out entries of
// another.
bool COsDnsMonitor::MakeRoom(uint32_t adapter) {
  COsLnk* cache = m_poscosdevicelistCache->Lnk();
  size_t entries = 0;
  size_t incomplete = 0;
  OsUsbFind* oldest = nullptr;  // the list keeps the order in which entries came
  for (auto* e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::MakeRoom", __FILE__, __LINE__, false));
       e != nullptr; e = static_cast<OsUsbFind*>(cache->Next(e))) {
    if (e->ulAdapterIndex != adapter) continue;
    ++entries;
    if (e->bComplete != 0) continue;
    ++incomplete;
    // The first incomplete entry met is the oldest, because the walk follows the order of arrival.
    if (oldest == nullptr) oldest = e;
  }
  // Reaching either limit costs one incomplete entry. With the incomplete limit reached, the
  // oldest goes even while the total still has room.
  if (incomplete < OS_DNSMONITOR_INCOMPLETE && entries < OS_DNSMONITOR_ENTRIES) return true;
  if (oldest == nullptr) {
    // Complete scanners are never pushed out: the new one waits until one goes.
    OS_LOG(4, "usbpnp>>> mdns cache full, record not taken...if=%u %u", adapter, static_cast<unsigned>(entries));
    return false;
  }
  OS_LOG(4, "usbpnp>>> mdns cache full, oldest incomplete entry dropped...if=%u dev=%s hst=%s", adapter,
         oldest->szMdnsName, oldest->szHost);
  m_poscosdevicelistCache->RemoveLocked(oldest);  // never reported: nothing to tell the owner
  return true;
}

// Only reports the entry; the caller unlinks it afterwards with RemoveLocked. The callback runs
// under the cache lock and gets a copy on the stack, so the copy is valid only during the call and
// changes to it do not reach the cache.
void COsDnsMonitor::RemoveEntry(OsUsbFind* e, const char*) {
  e->ulTtl = 0;
  LogEntry("mdnsremove", e, 0);
  // Only a scanner the owner was told of is reported gone: a part of an instance that
  // never completed (a late answer just before its goodbye, say) was never reported.
  if (e->bComplete == 0) return;
  OsUsbFind copy = *e;
  copy.ulPnpState = OS_USBPNP_REMOVED;
  if (m_pfnCallback != nullptr) m_pfnCallback(&copy, m_pvCallbackArgument);
}

// Applies the table left by FilterResourceRecords in a fixed order: merge the records, drop
// expired entries, then report instances that have become complete. Expiry comes first so that a
// scanner saying goodbye is not announced in the same pass. The reply itself is needed only for
// the console trace and may be null.
void COsDnsMonitor::LogRecordResources(const OsMdnsDatagram* datagram, const uint8_t* reply, size_t length) {
  COsLnk* cache = m_poscosdevicelistCache != nullptr ? m_poscosdevicelistCache->Lnk() : nullptr;
  if (datagram == nullptr || cache == nullptr || m_posdnsrecords == nullptr) return;
  // One time for the whole pass, so all records of this reply are seen at the same moment and
  // expiry is judged against it.
  const int64_t now = OsTimeNow();
  static thread_local OsUsbFind entry;
  for (uint32_t i = 0; i < m_ulRecords; ++i) {
    const OsDnsRecord* r = &m_posdnsrecords[i];
    if (!Kept(r->usType)) continue;
    EntryFromRecord(datagram, r, &entry);
    entry.ulTtl = r->ulTtl;
    entry.llSeenTime = now;
    (void)AddServiceRecord(r->usType, &entry);
  }
  if (m_poscosdnsrecordmgr != nullptr) {
    m_poscosdnsrecordmgr->Update(nullptr, 1, 0);
    m_poscosdnsrecordmgr->Unlock();
  }
  // Expiry: a goodbye, or silence past its time. Seeds have no seen time.
  bool removed = false;
  auto* e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, true));
  while (e != nullptr) {
    // The whole cache is checked, not just the entries of this reply. A non-zero TTL is not
    // counted down; only silence ages an entry, and one seen exactly OS_DNSMONITOR_SILENCE ago
    // still stays.
    const bool expired = e->ulTtl == 0 || (e->llSeenTime != 0 && now > e->llSeenTime + OS_DNSMONITOR_SILENCE);
    if (!expired) {
      e = static_cast<OsUsbFind*>(cache->Next(e));
      continue;
    }
    RemoveEntry(e, "COsDnsMonitor::LogRecordResources");
    m_poscosdevicelistCache->RemoveLocked(e);
    removed = true;
    // The removed entry can no longer lead to its successor, so the walk starts again from the
    // head. The lock is still held, hence the false. Each restart has one entry less, so the loop
    // ends.
    e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, false));
  }
  cache->Unlock();
  if (removed && m_pfnCallback != nullptr) {
    Dump();
    WriteNetList();
  }
  // Completion: every part of the instance has arrived on this adapter.
  bool completed = false;
  const bool trace = OsDnsMdnsTrace();
  for (e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, true));
       e != nullptr; e = static_cast<OsUsbFind*>(cache->Next(e))) {
    if (trace) LogEntry("mdnstest", e, e->ulTtl);
    const bool ipv4 = e->abIpv4[0] != 0 || e->abIpv4[1] != 0 || e->abIpv4[2] != 0 || e->abIpv4[3] != 0;
    // PTR gives the service, TXT the text, SRV the port and A the address, in whatever order they
    // arrive and over several replies. An IPv6 address alone does not complete an instance.
    // bComplete keeps later replies from reporting it again.
    if (e->bComplete != 0 || e->szMdnsName[0] == '\0' || e->szService[0] == '\0' || e->achText[0] == '\0' ||
        e->ulTtl == 0 || e->llSeenTime == 0 || e->szLockPortOut[0] == '\0' || !ipv4)
      continue;
    // Carries the adapter data that goes in at completion, among it the GUID, which
    // EntryFromRecord does not set.
    OsUsbFind nic{};
    nic.eosusbwire = datagram->osnicaddress.eosusbwire;
    Bounded(nic.szNicGuid, sizeof nic.szNicGuid, datagram->osnicaddress.szNicGuid,
            sizeof datagram->osnicaddress.szNicGuid);
    nic.ossid = datagram->osnicaddress.ossid;
    (void)COsDeviceList::EntryUpdate(e, &nic);
    if (m_poscosdevicelistConfiguration != nullptr) {
      // The result points into the configuration list, so it is copied and used before the unlock
      // below. That unlock is needed when nothing was found as well.
      const OsUsbFind* configured =
          m_poscosdevicelistConfiguration->Find("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, e, false, false);
      if (configured != nullptr) {
        // The configuration gives the model's data; the scanner's own names stay.
        OsUsbFind copy = *configured;
        copy.szDeviceFriendlyName[0] = '\0';
        copy.szMfg[0] = '\0';
        copy.szMdl[0] = '\0';
        (void)COsDeviceList::EntryUpdate(e, &copy);
        m_poscosdevicelistCache->RenamedLocked(e);  // a configured mDNS name is taken too
      }
      m_poscosdevicelistConfiguration->Unlock();
    }
    // Set before the copy is made, so the owner sees a complete entry. From now on RemoveEntry
    // will also report its removal.
    e->bComplete = 1;
    completed = true;
    OsUsbFind copy = *e;
    // Like the removal report, this runs under the cache lock: a slow owner holds up every other
    // user of the cache.
    if (m_pfnCallback != nullptr) m_pfnCallback(&copy, m_pvCallbackArgument);
  }
  cache->Unlock();
  if (removed || completed) Dump();
  WriteNetList();
  if ((removed || completed) && reply != nullptr && OsDnsConsoleVerbose()) ConsoleTrace(reply, length);
}

void COsDnsMonitor::ConsoleTrace(const uint8_t* reply, size_t length) {
  if (length < 12) return;
  OsTimeRecord now{};
  if (OsTimeGetLocal(&now, 0, nullptr) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> localtime failed...");
    return;
  }
  // The 12 header bytes as big-endian words: id, flags, then the counts of questions, answers,
  // authority and additional records.
  const uint16_t w[6] = {
      static_cast<uint16_t>((reply[0] << 8) | reply[1]), static_cast<uint16_t>((reply[2] << 8) | reply[3]),
      static_cast<uint16_t>((reply[4] << 8) | reply[5]), static_cast<uint16_t>((reply[6] << 8) | reply[7]),
      static_cast<uint16_t>((reply[8] << 8) | reply[9]), static_cast<uint16_t>((reply[10] << 8) | reply[11])};
  // Flags of 0x8400, for example, print as qr=1 and aa=1 with the rest 0.
  const uint16_t f = w[1];
  printf("%02d:%02d:%02d id=0x%04x rd=%u tc=%u aa=%u op=%u qr=%u rcode=%u ra=%u qd=%u an=%u ns=%u ar=%u\t\n",
         now.u16Hour, now.u16Minute, now.u16Second, w[0], (f >> 8) & 1u, (f >> 9) & 1u, (f >> 10) & 1u,
         (f >> 11) & 15u, (f >> 15) & 1u, f & 15u, (f >> 7) & 1u, w[2], w[3], w[4], w[5]);
  fflush(stdout);
  // The questions, walked by their names within the reply.
  size_t position = 12;
  // The count comes from the message and may promise more than it holds. The walk ends at the
  // first name that does not decode or whose type and class would lie past the end.
  for (uint16_t q = 0; q < w[2]; ++q) {
    char name[OS_DNS_NAME];
    size_t wire = 0;
    if (!OsDnsNameDecode(reply, length, position, name, sizeof name, &wire) || position + wire + 4 > length) break;
    const uint16_t type = static_cast<uint16_t>((reply[position + wire] << 8) | reply[position + wire + 1]);
    const uint16_t rrclass = static_cast<uint16_t>((reply[position + wire + 2] << 8) | reply[position + wire + 3]);
    if (HasServiceName(name)) {
      char decoded[OS_DNS_NAME];
      DecodeName(decoded, sizeof decoded, reply, length, position);
      printf("  Q: name=%s type=%s class=%s\r\n", decoded, TypeName(type), ClassName(rrclass));
      fflush(stdout);
    }
    // wire is the size of the name as it stands in the message, not of its decoded text, since a
    // compressed name is shorter there. The 4 bytes are type and class.
    position += wire + 4;
  }
  // Records marked as discarded fall to the default case and are not printed.
  for (uint32_t i = 0; i < m_ulRecords; ++i) {
    const OsDnsRecord* r = &m_posdnsrecords[i];
    char owner[OS_DNS_NAME];
    Bounded(owner, sizeof owner, r->szOwner, sizeof r->szOwner);
    char text[64] = "";
    switch (r->usType) {
      case OS_DNS_TYPE_A:
        (void)OsInetNtop(OS_INET_FAMILY_IPV4, r->data.abIpv4, text, sizeof text);
        printf("  A: name=%s ttl=%u ipv4=%s\r\n", owner, r->ulTtl, text);
        break;
      case OS_DNS_TYPE_PTR: {
        char target[OS_DNS_NAME];
        Bounded(target, sizeof target, r->data.szPtr, sizeof r->data.szPtr);
        printf("  PTR: name=%s ttl=%u host=%s\r\n", owner, r->ulTtl, target);
        break;
      }
      case OS_DNS_TYPE_TXT: {
        printf("  TXT: name=%s ttl=%u ", owner, r->ulTtl);
        const uint32_t count = r->data.txt.ulCount < OS_DNS_TXT_STRINGS ? r->data.txt.ulCount : OS_DNS_TXT_STRINGS;
        // The precision bounds the read, as a string may fill its 256-byte row without a
        // terminator.
        for (uint32_t s = 0; s < count; ++s) printf("%.255s ", r->data.txt.aszText[s]);
        printf("\r\n");
        break;
      }
      case OS_DNS_TYPE_AAAA:
        (void)OsInetNtop(OS_INET_FAMILY_IPV6, r->data.abIpv6, text, sizeof text);
        printf("  AAAA: name=%s ttl=%u ipv6=%s\r\n", owner, r->ulTtl, text);
        break;
      case OS_DNS_TYPE_SRV: {
        char target[OS_DNS_NAME];
        Bounded(target, sizeof target, r->data.srv.szTarget, sizeof r->data.srv.szTarget);
        printf("  SRV: name=%s ttl=%u target=%s port=%u priority=%u weight=%u\r\n", owner, r->ulTtl, target,
               r->data.srv.usPort, r->data.srv.usPriority, r->data.srv.usWeight);
        break;
      }
      default:
        continue;
    }
    fflush(stdout);
  }
}

// Called once per query round, after the time for answers. With a start value of 3 a silent entry
// goes 2, 1, 0 and is removed in the third round; any answer in between restores the 3. A start
// value of 0 or 1 removes it in the first silent round.
void COsDnsMonitor::SurpriseCountdown() {
  COsLnk* cache = m_poscosdevicelistCache != nullptr ? m_poscosdevicelistCache->Lnk() : nullptr;
  if (cache == nullptr) return;
  // Every entry that did not answer since its mark counts down once; one at 0 is gone.
  for (auto* e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::SurpriseRemoval", __FILE__, __LINE__, true));
       e != nullptr; e = static_cast<OsUsbFind*>(cache->Next(e)))
    if (e->bSurpriseRemoval != 0 && e->eosusbwire != OS_USBWIRE_STATICIP) --e->lSurpriseCountdown;
  bool removed = false;
  // Removal is a walk of its own because it starts over after each removed entry; counting down in
  // the same walk would charge the entries at the front several times. The lock of the first walk
  // is still held, so none is taken here.
  auto* e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::SurpriseRemoval", __FILE__, __LINE__, false));
  while (e != nullptr) {
    if (e->bSurpriseRemoval == 0 || e->eosusbwire == OS_USBWIRE_STATICIP || e->lSurpriseCountdown > 0) {
      e = static_cast<OsUsbFind*>(cache->Next(e));
      continue;
    }
    RemoveEntry(e, "COsDnsMonitor::SurpriseRemoval");
    m_poscosdevicelistCache->RemoveLocked(e);
    removed = true;
    e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::SurpriseRemoval", __FILE__, __LINE__, false));
  }
  cache->Unlock();
  if (removed) {
    Dump();
    WriteNetList();
  }
}

// Returns true only if the reply held a record of the wanted service and every new instance could
// be added. False does not mean unchanged: a reply with only addresses still updates the record
// cache and, through it, the device cache.
bool COsDnsMonitor::CaptureResourceRecords(const OsMdnsDatagram* datagram, const uint8_t* reply, size_t length) {
  // The record-cache form: every address record and the service's records into the
  // record cache, then the complete instances derived from it into the device cache.
  if (datagram == nullptr || reply == nullptr || length < 12 || m_posdnsrecords == nullptr ||
      m_poscosdnsrecordmgr == nullptr || m_poscosdevicelistCache == nullptr)
    return false;
  if (reply[6] == 0 && reply[7] == 0 && reply[8] == 0 && reply[9] == 0 && reply[10] == 0 && reply[11] == 0)
    return false;
  if (!IsResponse(reply)) return false;
  struct Capture {
    COsDnsMonitor* monitor;
    const OsMdnsDatagram* datagram;
    bool service;
    bool stored;
    bool trace;
  } capture{this, datagram, false, false, OsDnsMdnsTrace()};
  // The message is checked whole first, so a refused one stores nothing.
  if (!OsDnsMessageParse(reply, length, nullptr, m_posdnsrecordWork, nullptr, nullptr)) {
    OS_LOG(4, "usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)...");
    return false;
  }
  auto store = [](void* context, const OsDnsRecord* record, uint16_t rrclass, uint32_t section) -> bool {
    auto* c = static_cast<Capture*>(context);
    if (section == OS_DNS_SECTION_QUESTION || !OsDnsClassIsIn(rrclass)) return true;
    // Addresses are stored for any host, because the SRV record naming it may come in another
    // reply. They do not count as a service record.
    if (record->usType != OS_DNS_TYPE_A && record->usType != OS_DNS_TYPE_AAAA) {
      char owner[OS_DNS_NAME];
      Bounded(owner, sizeof owner, record->szOwner, sizeof record->szOwner);
      if (!c->monitor->HasServiceName(owner)) return true;
      c->service = true;
    }
    auto* work = const_cast<OsDnsRecord*>(record);
    // The adapter is written into the record in place, before Update, so that the record cache
    // sees which adapter the record came in on.
    work->osnicaddress = c->datagram->osnicaddress;
    // The second argument is 1 for the first record stored and 0 for the rest. The run is closed
    // by UpdateAndUnlock, which is therefore called only if something was stored.
    c->monitor->m_poscosdnsrecordmgr->Update(work, c->stored ? 0 : 1, 1);
    c->stored = true;
    if (c->trace) TraceRecord(work);
    return true;
  };
  (void)OsDnsMessageParse(reply, length, nullptr, m_posdnsrecordWork, store, &capture);
  if (capture.stored) m_poscosdnsrecordmgr->UpdateAndUnlock();
  // Clears the found marks first. The loop below sets them again for each instance the record
  // cache still yields, and what stays unmarked is removed at the end.
  m_poscosdevicelistCache->DeviceFoundClearAll();
  static thread_local OsUsbFind derived;
  bool ok = true;
  for (OsDnsRecord* r = m_poscosdnsrecordmgr->EntryFirst("COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__,
                                                         &derived, 1);
       r != nullptr && ok; r = m_poscosdnsrecordmgr->EntryNext(r, &derived)) {
    // A new entry is created from the derived one with the mark already set; an entry that exists
    // is marked separately below.
    derived.bDeviceFound = 1;
    OsUsbFind* found =
        m_poscosdevicelistCache->Find("COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__, &derived, false, false);
    if (found != nullptr) {
      (void)COsDeviceList::EntryUpdate(found, &derived);
      m_poscosdevicelistCache->RenamedLocked(found);
      found->bDeviceFound = 1;
      // Ends the lock that Find left in place. The path that adds an entry keeps that lock through
      // AddAndLock and releases it after the insertion.
      m_poscosdevicelistCache->Unlock();
      continue;
    }
    if (m_poscosdevicelistCache->AddAndLock(&derived, false) == nullptr) {
      OS_LOG(1, "usbpnp>>> LinkCreateAndLock failed...");
      ok = false;
    }
    m_poscosdevicelistCache->Unlock();
  }
  // The record cache stays locked for the whole walk, so its records cannot change between
  // EntryFirst and the last EntryNext.
  m_poscosdnsrecordmgr->Unlock();
  // After a failed insertion the walk stopped early, so instances not reached have no mark. Going
  // on would remove them and report scanners as gone that are still there.
  if (!ok) return false;
  m_poscosdevicelistCache->DeviceFoundRemoveIfNotFound(
      [](const OsUsbFind* copy, void* user) {
        // The function has no captures, so the monitor comes in through the user argument.
        auto* m = static_cast<COsDnsMonitor*>(user);
        if (m->m_pfnCallback != nullptr) m->m_pfnCallback(copy, m->m_pvCallbackArgument);
      },
      this);
  return capture.service;
}
