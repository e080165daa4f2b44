// The mDNS record cache: records kept per adapter, type and owner name, expired by their
// TTL (an instance's PTR taking its other records with it), and the device entries of
// the instances whose records are all there.
#include "hostlib/scanner/os_cosdnsrecordmgr.h"

#include <strings.h>

#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdnsmessage.h"

namespace {

// A record is 64 KiB (its TXT strings): 16 of them make a 1 MiB chunk, where 512 made
// every cache take 32 MiB for its first record.
constexpr uint32_t kPerChunk = 16;
constexpr size_t kTextRoom = sizeof(OsUsbFind::achText);

// Records are removed by their place in the list, never by their bytes: two equal
// records are still two records.
int SameItem(const void* item, const void* key, uint32_t) { return item == key ? 0 : 1; }

// Names arrive from the network and need not be terminated within their field; they
// compare without regard to ASCII letter case.
bool SameName(const char* a, const char* b) { return OsDnsNameEqual(a, b, OS_DNS_NAME); }

// Copies at most max bytes of text (less at a NUL), cut to the field.
void CopyCut(char* field, size_t size, const char* text, size_t max) {
  const size_t length = strnlen(text, max);
  const size_t n = length < size ? length : size - 1;
  memcpy(field, text, n);
  field[n] = 0;
}

bool Cached(uint16_t type) {
  return type == OS_DNS_TYPE_A || type == OS_DNS_TYPE_PTR || type == OS_DNS_TYPE_TXT || type == OS_DNS_TYPE_AAAA ||
         type == OS_DNS_TYPE_SRV;
}

OsDnsRecord* Next(COsLnk* list, OsDnsRecord* record) { return static_cast<OsDnsRecord*>(list->Next(record)); }

// Marks expired the records of the adapter, not yet expired, that an expired PTR leads
// to: PTR and TXT records of its instance, its SRV record and that one's A and AAAA.
void ExpireInstance(COsLnk* list, OsDnsRecord* first, const OsDnsRecord& ptr) {
  const uint32_t adapter = ptr.osnicaddress.ulAdapterIndex;
  const char* instance = ptr.data.szPtr;
  char host[OS_DNS_NAME] = "";
  for (OsDnsRecord* r = first; r != nullptr; r = Next(list, r)) {
    if (r->ulState == OS_DNS_STATE_EXPIRED || r->osnicaddress.ulAdapterIndex != adapter) continue;
    if (!SameName(r->szOwner, instance)) continue;
    if (r->usType == OS_DNS_TYPE_PTR || r->usType == OS_DNS_TYPE_TXT) {
      r->ulState = OS_DNS_STATE_EXPIRED;
    } else if (r->usType == OS_DNS_TYPE_SRV) {
      r->ulState = OS_DNS_STATE_EXPIRED;
      CopyCut(host, sizeof host, r->data.srv.szTarget, OS_DNS_NAME);
    }
  }
  if (host[0] == 0) return;
  for (OsDnsRecord* r = first; r != nullptr; r = Next(list, r)) {
    if (r->ulState == OS_DNS_STATE_EXPIRED || r->osnicaddress.ulAdapterIndex != adapter) continue;
    if ((r->usType == OS_DNS_TYPE_A || r->usType == OS_DNS_TYPE_AAAA) && SameName(r->szOwner, host)) {
      r->ulState = OS_DNS_STATE_EXPIRED;
    }
  }
}

// The first record of the type on the adapter whose owner name (or, for PTR records
// with byTarget, target name) is name.
OsDnsRecord* FindOn(COsLnk* list, OsDnsRecord* first, uint32_t adapter, uint16_t type, const char* name,
                    bool byTarget) {
  for (OsDnsRecord* r = first; r != nullptr; r = Next(list, r)) {
    if (r->usType != type || r->osnicaddress.ulAdapterIndex != adapter) continue;
    if (SameName(byTarget ? r->data.szPtr : r->szOwner, name)) return r;
  }
  return nullptr;
}

// Makes room for one more record of the adapter (the list lock held): an adapter that
// holds its fill drops the record it saw longest ago (the first of those in the list).
void MakeRoom(COsLnk* list, uint32_t adapter) {
  size_t held = 0;
  OsDnsRecord* oldest = nullptr;
  for (auto* r = static_cast<OsDnsRecord*>(list->LockFirst("COsDnsRecordMgr::Update", __FILE__, __LINE__, false));
       r != nullptr; r = Next(list, r)) {
    if (r->osnicaddress.ulAdapterIndex != adapter) continue;
    ++held;
    if (oldest == nullptr || r->llSeenTime < oldest->llSeenTime) oldest = r;
  }
  if (held < OS_DNS_RECORDS_PER_ADAPTER || oldest == nullptr) return;
  OS_LOG(4, "usbpnp>>> mdns record cache full, oldest record dropped...if=%u %.255s", adapter, oldest->szOwner);
  list->Remove(oldest, false, false);
}

void Fill(OsUsbFind* entry, const OsDnsRecord& srv, const OsDnsRecord& a, const OsDnsRecord& ptr,
          const OsDnsRecord& txt) {
  entry->ulTtl = 2147483647;
  for (const OsDnsRecord* r : {&a, &ptr, &srv, &txt}) {
    if (r->ulTtl < entry->ulTtl) entry->ulTtl = r->ulTtl;
  }
  const OsNicAddress& nic = srv.osnicaddress;
  entry->eosusbwire = nic.eosusbwire;
  CopyCut(entry->szDnsSuffix, sizeof entry->szDnsSuffix, nic.szDnsSuffix, sizeof nic.szDnsSuffix);
  CopyCut(entry->szAdapterDescription, sizeof entry->szAdapterDescription, nic.szAdapterDescription,
          sizeof nic.szAdapterDescription);
  CopyCut(entry->szNicFriendlyName, sizeof entry->szNicFriendlyName, nic.szNicFriendlyName,
          sizeof nic.szNicFriendlyName);
  CopyCut(entry->szNicGuid, sizeof entry->szNicGuid, nic.szNicGuid, sizeof nic.szNicGuid);
  entry->ossid = nic.ossid;
  entry->ulAdapterIndex = nic.ulAdapterIndex;
  memcpy(entry->abIpv4, a.data.abIpv4, sizeof entry->abIpv4);
  CopyCut(entry->szService, sizeof entry->szService, ptr.szOwner, OS_DNS_NAME);
  CopyCut(entry->szMdnsName, sizeof entry->szMdnsName, srv.szOwner, OS_DNS_NAME);
  CopyCut(entry->szHost, sizeof entry->szHost, srv.data.srv.szTarget, OS_DNS_NAME);
  (void)SStrPrintf(entry->szLockPortOut, sizeof entry->szLockPortOut, "%d", static_cast<int>(srv.data.srv.usPort));
  entry->usPriority = srv.data.srv.usPriority;
  entry->usWeight = srv.data.srv.usWeight;
  const uint32_t count = txt.data.txt.ulCount < OS_DNS_TXT_STRINGS ? txt.data.txt.ulCount : OS_DNS_TXT_STRINGS;
  size_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // A string is at most 255 characters; one that fills its field is cut there.
    if (!OsDnsTxtAppend(entry, &used, txt.data.txt.aszText[i], sizeof txt.data.txt.aszText[i] - 1)) break;
  }
}

// The value after key when text begins with it in any letter case, else null.
const char* ValueOf(const char* text, const char* key) {
  const size_t n = strlen(key);
  return strncasecmp(text, key, n) == 0 ? text + n : nullptr;
}

}  // namespace

void OsDnsTxtKey(OsUsbFind* entry, const char* text, size_t length) {
  if (entry == nullptr || text == nullptr) return;
  char string[1024];
  length = strnlen(text, length < sizeof string ? length : sizeof string - 1);
  memcpy(string, text, length);
  string[length] = 0;
  const char* value = nullptr;
  if ((value = ValueOf(string, "displayname=")) != nullptr) {
    CopyCut(entry->szDeviceFriendlyName, sizeof entry->szDeviceFriendlyName, value, length);
  } else if ((value = ValueOf(string, "lockportin=")) != nullptr) {
    CopyCut(entry->szLockPortIn, sizeof entry->szLockPortIn, value, length);
  } else if ((value = ValueOf(string, "eventportin=")) != nullptr) {
    CopyCut(entry->szEventPortIn, sizeof entry->szEventPortIn, value, length);
  } else if ((value = ValueOf(string, "mdl=")) != nullptr) {
    CopyCut(entry->szMdl, sizeof entry->szMdl, value, length);
  } else if ((value = ValueOf(string, "mfg=")) != nullptr) {
    CopyCut(entry->szMfg, sizeof entry->szMfg, value, length);
  } else if ((value = ValueOf(string, "pid=")) != nullptr) {
    entry->lPid = static_cast<int32_t>(HexToLong(value));
  } else if ((value = ValueOf(string, "sn=")) != nullptr) {
    CopyCut(entry->szSerialNumber, sizeof entry->szSerialNumber, value, length);
    CopyCut(entry->szNetSerialNumber, sizeof entry->szNetSerialNumber, value, length);
  } else if ((value = ValueOf(string, "vid=")) != nullptr) {
    entry->lVid = static_cast<int32_t>(HexToLong(value));
  }
}

bool OsDnsTxtAppend(OsUsbFind* entry, size_t* used, const char* text, size_t length) {
  if (entry == nullptr || used == nullptr || text == nullptr) return true;
  length = strnlen(text, length);
  if (length == 0) return true;
  if (*used >= kTextRoom || *used + length + 1 >= kTextRoom) {
    OS_LOG(1, "Data overflow!!!");
    return false;
  }
  char* string = entry->achText + *used;
  memcpy(string, text, length);
  string[length] = 0;
  *used += length + 1;
  entry->achText[*used] = 0;  // the list ends with an empty string
  OsDnsTxtKey(entry, string, length);
  return true;
}

COsDnsRecordMgr::~COsDnsRecordMgr() { OS_DELETE(m_poslnk); }

void COsDnsRecordMgr::Update(const OsDnsRecord* record, uint8_t lock, uint8_t skipExpiry) {
  if (m_poslnk == nullptr) {
    m_poslnk = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsDnsRecord)), kPerChunk, SameItem);
    if (m_poslnk == nullptr) {
      OS_LOG(1, "OsMemNew failed...");
      return;
    }
  }
  auto* first = static_cast<OsDnsRecord*>(m_poslnk->LockFirst("COsDnsRecordMgr::Update", __FILE__, __LINE__, lock != 0));
  for (OsDnsRecord* r = first; r != nullptr; r = Next(m_poslnk, r)) r->ulState = OS_DNS_STATE_UNCHANGED;

  // Records of other types would never expire: they are not kept.
  if (record != nullptr && Cached(record->usType)) {
    OsDnsRecord* stored = nullptr;
    for (OsDnsRecord* r = first; r != nullptr; r = Next(m_poslnk, r)) {
      // Every instance of a service type has a PTR record of the same owner name (the
      // type's): a PTR record is the same one only when it names the same instance.
      if (r->osnicaddress.ulAdapterIndex == record->osnicaddress.ulAdapterIndex && r->usType == record->usType &&
          SameName(r->szOwner, record->szOwner) &&
          (r->usType != OS_DNS_TYPE_PTR || SameName(r->data.szPtr, record->data.szPtr))) {
        stored = r;
        break;
      }
    }
    if (stored != nullptr) {
      *stored = *record;
      stored->ulState = OS_DNS_STATE_REFRESHED;
    } else {
      // At the tail, under the lock this call already holds or its caller holds. The
      // room made may have taken the head.
      MakeRoom(m_poslnk, record->osnicaddress.ulAdapterIndex);
      first = static_cast<OsDnsRecord*>(m_poslnk->LockFirst("COsDnsRecordMgr::Update", __FILE__, __LINE__, false));
      stored = static_cast<OsDnsRecord*>(m_poslnk->AddAndLock(record, nullptr, false, false));
      if (stored != nullptr) {
        stored->ulState = OS_DNS_STATE_NEW;
      } else {
        OS_LOG(1, "AddAndLock failed...");
      }
    }
    if (stored != nullptr) stored->llSeenTime = OsTimeNow();
  }
  // An appended record may be the new head.
  if (first == nullptr) first = static_cast<OsDnsRecord*>(m_poslnk->LockFirst("COsDnsRecordMgr::Update", __FILE__, __LINE__, false));
  if (skipExpiry == 0) Expire(first, OsTimeNow());
}

void COsDnsRecordMgr::Expire(OsDnsRecord* first, int64_t now) {
  for (OsDnsRecord* r = first; r != nullptr; r = Next(m_poslnk, r)) {
    if (!Cached(r->usType) || r->ulState == OS_DNS_STATE_EXPIRED) continue;
    if (r->ulTtl != 0 && now <= r->llSeenTime + static_cast<int64_t>(r->ulTtl)) continue;
    r->ulState = OS_DNS_STATE_EXPIRED;
    if (r->usType == OS_DNS_TYPE_PTR) ExpireInstance(m_poslnk, first, *r);
  }
}

void COsDnsRecordMgr::UpdateAndUnlock() {
  if (m_poslnk == nullptr) return;
  auto* r = static_cast<OsDnsRecord*>(
      m_poslnk->LockFirst("COsDnsRecordMgr::UpdateAndUnlock()", __FILE__, __LINE__, false));
  while (r != nullptr) {
    // The next record is in use, so removing this one never frees its chunk.
    OsDnsRecord* next = Next(m_poslnk, r);
    if (r->ulState == OS_DNS_STATE_EXPIRED) {
      m_poslnk->Remove(r, false, false);
    } else {
      r->ulState = OS_DNS_STATE_UNCHANGED;
    }
    r = next;
  }
  m_poslnk->Unlock();
}

OsDnsRecord* COsDnsRecordMgr::EntryFirst(const char* owner, const char* file, int line, OsUsbFind* entry,
                                         uint8_t lock) {
  if (entry != nullptr) memset(entry, 0, sizeof *entry);
  if (m_poslnk == nullptr) return nullptr;
  auto* first = static_cast<OsDnsRecord*>(m_poslnk->LockFirst(owner, file, line, lock != 0));
  return EntryGet(first, first, entry);
}

OsDnsRecord* COsDnsRecordMgr::EntryNext(OsDnsRecord* after, OsUsbFind* entry) {
  if (entry != nullptr) memset(entry, 0, sizeof *entry);
  if (m_poslnk == nullptr || after == nullptr) return nullptr;
  OsDnsRecord* start = Next(m_poslnk, after);
  if (start == nullptr) return nullptr;
  // The caller holds the lock since its EntryFirst.
  auto* first = static_cast<OsDnsRecord*>(m_poslnk->LockFirst("COsDnsRecordMgr::EntryNext", __FILE__, __LINE__, false));
  return EntryGet(first, start, entry);
}

OsDnsRecord* COsDnsRecordMgr::EntryGet(OsDnsRecord* first, OsDnsRecord* start, OsUsbFind* entry) {
  for (OsDnsRecord* srv = start; srv != nullptr; srv = Next(m_poslnk, srv)) {
    if (srv->usType != OS_DNS_TYPE_SRV) continue;
    const uint32_t adapter = srv->osnicaddress.ulAdapterIndex;
    const OsDnsRecord* a = FindOn(m_poslnk, first, adapter, OS_DNS_TYPE_A, srv->data.srv.szTarget, false);
    const OsDnsRecord* ptr = FindOn(m_poslnk, first, adapter, OS_DNS_TYPE_PTR, srv->szOwner, true);
    const OsDnsRecord* txt = FindOn(m_poslnk, first, adapter, OS_DNS_TYPE_TXT, srv->szOwner, false);
    if (a == nullptr || ptr == nullptr || txt == nullptr) continue;
    if (entry != nullptr) Fill(entry, *srv, *a, *ptr, *txt);
    return srv;
  }
  return nullptr;
}

bool COsDnsRecordMgr::IsEmpty() { return m_poslnk == nullptr || m_poslnk->IsEmpty(); }

void COsDnsRecordMgr::Unlock() {
  if (m_poslnk != nullptr) m_poslnk->Unlock();
}
