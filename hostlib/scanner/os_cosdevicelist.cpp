// The device list, its matching and merge rules, the sweep, snapshots and the
// device-list writer.
#include "hostlib/scanner/os_cosdevicelist.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>


#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/socket.h"
#include "hostlib/scanner/os_cosdnsmessage.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosusb.h"

// Keeps scanners as OsUsbFind records in one locked linked list, finds and merges them, and writes
// them out as XML text. Find and FindByName return with the list's lock still held, match or not,
// so the caller can use the entry in place and then call Unlock. An optional index follows the
// list: AddAndLock and RemoveLocked tell it of changes, and FindByName asks it before walking. A
// sweep clears the found marks and later removes entries that were not marked again. The XML goes
// through Writer, which cuts at the end of the buffer, while StaticName supplies the names of
// static-IP entries.
const char kOsUsbScannerServiceMarker[] = "<vudaduzidevaziro>true</vudaduzidevaziro>";

const char* OsUsbWireText(int32_t wire) {
  static const char* const kTexts[] = {"undefined", "usb", "ether", "3",  "wifi", "5",  "6",  "7",       "1394",
                                       "9",         "10",  "11",    "12", "13",   "14", "15", "staticip", "last"};
  // The upper bound is inclusive, so the table needs a text for each value from 0 to
  // OS_USBWIRE_LAST. Position is meaning here: 4 gives "wifi", 8 gives "1394" and 16 gives
  // "staticip".
  if (wire < 0 || wire > OS_USBWIRE_LAST) return "???";
  return kTexts[wire];
}

namespace {

// An indexed list's entries are removed by their place: two equal entries are still two.
int SamePlace(const void* item, const void* key, uint32_t) { return item == key ? 0 : 1; }

}  // namespace

COsDeviceList::COsDeviceList() : COsDeviceList(false) {}

// If the allocation fails, m_poslnk stays null and no index is made, but the object still exists.
// The methods test for that pointer, and GetSnapshot checks it right after creating a list.
COsDeviceList::COsDeviceList(bool indexed) : m_poslnk(nullptr), m_osusbfindScratch{} {
  m_poslnk = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsUsbFind)), OS_DEVICELIST_CHUNK,
                    indexed ? SamePlace : nullptr);
  if (m_poslnk == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
    return;
  }
  if (indexed) IndexCreate();
}

COsDeviceList::~COsDeviceList() {
  // The index is handed pointers to entries stored in the list, so it goes before the list that
  // holds them.
  IndexDelete();
  OS_DELETE(m_poslnk);
}

bool COsDeviceList::Add(const OsUsbFind* entry) {
  OsUsbFind* stored = AddAndLock(entry, true);
  // Unlocks even when nothing was stored, since AddAndLock keeps the lock on that path too.
  // Without m_poslnk no lock was taken.
  if (m_poslnk != nullptr) m_poslnk->Unlock();
  return stored != nullptr;
}

// Pass lock as false only when the lock is already held. Once m_poslnk exists, the lock is held on
// return in both cases, also with a null result, so the caller has to release it.
OsUsbFind* COsDeviceList::AddAndLock(const OsUsbFind* entry, bool lock) {
  if (m_poslnk == nullptr) return nullptr;
  if (lock) (void)m_poslnk->LockFirst("COsDeviceList::AddAndLock", __FILE__, __LINE__, true);
  // Asked before the list changes, because the answer describes the index against the list as it
  // was; IndexAdded gets it afterwards.
  const bool inStep = IndexInStep();
  // At the tail, under the lock held here.
  auto* stored = static_cast<OsUsbFind*>(m_poslnk->AddAndLock(entry, nullptr, false, false));
  if (stored != nullptr) IndexAdded(stored, inStep);
  return stored;
}

// The caller must hold the lock. The index is told twice: before the removal, while the entry can
// still be read, and after it, with the flag from the first call. The entry pointer must not be
// used once this returns.
void COsDeviceList::RemoveLocked(OsUsbFind* entry) {
  if (m_poslnk == nullptr || entry == nullptr) return;
  bool inStep = false;
  IndexRemoving(entry, &inStep);
  m_poslnk->Remove(entry, false, false);
  IndexRemoved(inStep);
}

void COsDeviceList::Unlock() {
  if (m_poslnk != nullptr) m_poslnk->Unlock();
}

namespace {

// Vendor and product id must be equal in both modes. Loose matching then looks at serials
// according to the wire, while strict matching treats unset values as wildcards and ignores
// bVidPidOnly. Example with equal ids: an ethernet entry without a serial and a key with wire 0
// and serial "A1" match strictly, but not loosely, because there the serials must be equal.
bool Matches(const OsUsbFind* entry, const OsUsbFind* key, bool bLoose, bool bVidPidOnly) {
  if (entry->lVid != key->lVid || entry->lPid != key->lPid) return false;
  const bool serialsEqual = strcmp(entry->szSerialNumber, key->szSerialNumber) == 0;
  if (bLoose) {
    if (bVidPidOnly) return true;
    // One USB side is enough to leave the serials out of the comparison, even if the other side is
    // a network device.
    if (entry->eosusbwire == OS_USBWIRE_USB || key->eosusbwire == OS_USBWIRE_USB) return true;
    if (entry->eosusbwire == OS_USBWIRE_STATICIP || key->eosusbwire == OS_USBWIRE_STATICIP)
      return entry->szSerialNumber[0] == '\0' || key->szSerialNumber[0] == '\0' || serialsEqual;
    return serialsEqual;
  }
  // Only the key can leave the wire open: an entry with wire 0 does not match a key that names
  // one. Adapter index and serial are open when either side lacks them.
  if (key->eosusbwire != 0 && entry->eosusbwire != key->eosusbwire) return false;
  if (entry->ulAdapterIndex != 0 && key->ulAdapterIndex != 0 && entry->ulAdapterIndex != key->ulAdapterIndex)
    return false;
  if (entry->szSerialNumber[0] != '\0' && key->szSerialNumber[0] != '\0' && !serialsEqual) return false;
  // Only an ad hoc key goes further: the entry must then be on the same network card and have the
  // same SSID in hex form. The text must be exactly "true", in lower case.
  if (strcmp(key->szSsidAdhoc, "true") != 0) return true;
  return strcasecmp(entry->szNicGuid, key->szNicGuid) == 0 &&
         strcmp(entry->ossid.szSsidHex, key->ossid.szSsidHex) == 0;
}

}  // namespace

// Returns the first match in list order. The lock is held on return even when nothing matched, so
// call Unlock after a null result as well; only a missing list or key returns before the lock is
// taken.
OsUsbFind* COsDeviceList::Find(const char* label, const char* file, int line, const OsUsbFind* key, bool bLoose,
                               bool bVidPidOnly) {
  if (m_poslnk == nullptr || key == nullptr) return nullptr;
  for (void* item = m_poslnk->LockFirst(label, file, line, true); item != nullptr; item = m_poslnk->Next(item)) {
    OsUsbFind* entry = static_cast<OsUsbFind*>(item);
    if (Matches(entry, key, bLoose, bVidPidOnly)) return entry;
  }
  return nullptr;
}

// Finds an entry on the same adapter by its mDNS name or its host, under the same lock rule as
// Find. An entry that accept refuses does not end the search; the walk goes on to the next
// candidate.
OsUsbFind* COsDeviceList::FindByName(const char* label, const char* file, int line, const OsUsbFind* key,
                                     OsDeviceListAcceptFn accept) {
  if (m_poslnk == nullptr || key == nullptr) return nullptr;
  void* first = m_poslnk->LockFirst(label, file, line, true);
  OsUsbFind* found = nullptr;
  // A true result settles the search even when found is null. The walk below runs only when the
  // index gives no answer.
  if (IndexFind(key, accept, &found)) return found;
  for (void* item = first; item != nullptr; item = m_poslnk->Next(item)) {
    OsUsbFind* entry = static_cast<OsUsbFind*>(item);
    if (entry->ulAdapterIndex != key->ulAdapterIndex) continue;
    // An absent name or host matches nothing: two entries both without a host are not
    // the same scanner. DNS names compare without regard to ASCII letter case.
    if (((key->szMdnsName[0] != '\0' &&
          OsDnsNameEqual(entry->szMdnsName, key->szMdnsName, sizeof entry->szMdnsName)) ||
         (key->szHost[0] != '\0' && OsDnsNameEqual(entry->szHost, key->szHost, sizeof entry->szHost))) &&
        (accept == nullptr || accept(entry)))
      return entry;
  }
  return nullptr;
}

// Merges v into t field by field: a zero number or an empty text in v means "not known" and leaves
// t's value alone, so a partial record can complete a fuller one. It follows that a merge cannot
// reset such a field to zero or empty. The wire data is the exception and is copied as it is.
bool COsDeviceList::EntrySet(OsUsbFind* t, const OsUsbFind* v) {
  if (t == nullptr || v == nullptr) {
    OS_LOG(1, "null argument...");
    return false;
  }
#define NVQ_SET_NUM(field) \
  if (v->field != 0) t->field = v->field
#define NVQ_SET_TEXT(field) \
  if (v->field[0] != '\0') SStrCpy(t->field, sizeof t->field, v->field)
  if (v->eosusbwire != 0) t->eosusbwire = v->eosusbwire;
  NVQ_SET_TEXT(szGroup);
  NVQ_SET_TEXT(szModelName);
  NVQ_SET_TEXT(szSerialNumber);
  NVQ_SET_NUM(sizetMaxChunkSize);
  if (v->posusbinfo != nullptr) t->posusbinfo = v->posusbinfo;
  NVQ_SET_NUM(eosusbversion);
  NVQ_SET_NUM(lVid);
  NVQ_SET_NUM(lPid);
  memcpy(t->abWireData, v->abWireData, sizeof t->abWireData);
  NVQ_SET_NUM(eosusbconnection);
  NVQ_SET_TEXT(szAddress);
  NVQ_SET_TEXT(szDevicefilename);
  NVQ_SET_TEXT(szDeviceType);
  NVQ_SET_TEXT(szFlatbedIntegrated);
  NVQ_SET_NUM(ulFlags);
  NVQ_SET_NUM(ulPnpState);
  NVQ_SET_NUM(bDeviceConfigMatch);
  NVQ_SET_TEXT(szDeviceFriendlyName);
  NVQ_SET_TEXT(szFolder);
  NVQ_SET_TEXT(szMfg);
  NVQ_SET_TEXT(szMdl);
  NVQ_SET_NUM(bComplete);
  NVQ_SET_NUM(bDeviceFound);
  NVQ_SET_TEXT(szDirectory);
  NVQ_SET_TEXT(szResourceModelName);
  NVQ_SET_TEXT(szResourceDeviceType);
  NVQ_SET_TEXT(szResourceDevicefilename);
  NVQ_SET_NUM(ulAdapterIndex);
  NVQ_SET_TEXT(szDnsSuffix);
  NVQ_SET_TEXT(szAdapterDescription);
  NVQ_SET_TEXT(szNicFriendlyName);
  NVQ_SET_TEXT(szNicGuid);
  // The SSID record is taken as a whole when its hex form is set, which keeps the readable name
  // and the hex form a pair.
  if (v->ossid.szSsidHex[0] != '\0') t->ossid = v->ossid;
  NVQ_SET_TEXT(szSsidAdhoc);
  NVQ_SET_NUM(ulMtu);
  NVQ_SET_TEXT(szIpdns);
  NVQ_SET_TEXT(szIpv4);
  NVQ_SET_TEXT(szIpv6);
  // The first byte decides whether the binary address counts as given.
  if (v->abIpv4[0] != 0) memcpy(t->abIpv4, v->abIpv4, sizeof t->abIpv4);
  if (v->abIpv6[0] != 0) memcpy(t->abIpv6, v->abIpv6, sizeof t->abIpv6);
  NVQ_SET_TEXT(szLockPortIn);
  NVQ_SET_TEXT(szLockPortOut);
  NVQ_SET_TEXT(szEventPortIn);
  NVQ_SET_TEXT(szService);
  NVQ_SET_NUM(ulTtl);
  NVQ_SET_TEXT(szHost);
  NVQ_SET_TEXT(szMdnsName);
  NVQ_SET_NUM(usPriority);
  NVQ_SET_NUM(usWeight);
  // The serial used for matching: the network serial over the given one, the USB
  // serial over both.
  if (v->szNetSerialNumber[0] != '\0') {
    SStrCpy(t->szNetSerialNumber, sizeof t->szNetSerialNumber, v->szNetSerialNumber);
    SStrCpy(t->szSerialNumber, sizeof t->szSerialNumber, v->szNetSerialNumber);
  }
  if (v->achText[0] != '\0') memcpy(t->achText, v->achText, sizeof t->achText);
  NVQ_SET_NUM(bStaticipOnline);
  NVQ_SET_NUM(ulRevision);
  // Must stay after the network serial, as the last write to szSerialNumber wins. With a given
  // serial "A", a network serial "B" and a USB serial "C", the field goes from "A" to "B" and ends
  // as "C".
  if (v->szUsbSerialNumber[0] != '\0') {
    SStrCpy(t->szUsbSerialNumber, sizeof t->szUsbSerialNumber, v->szUsbSerialNumber);
    SStrCpy(t->szSerialNumber, sizeof t->szSerialNumber, v->szUsbSerialNumber);
  }
  if (v->llSeenTime != 0) t->llSeenTime = v->llSeenTime;
#undef NVQ_SET_NUM
#undef NVQ_SET_TEXT
  return true;
}

bool COsDeviceList::EntryUpdate(OsUsbFind* target, const OsUsbFind* source) { return EntrySet(target, source); }

// First half of the sweep. Entries marked again before DeviceFoundRemoveIfNotFound runs survive
// it.
void COsDeviceList::DeviceFoundClearAll() {
  if (m_poslnk == nullptr) return;
  for (void* item = m_poslnk->LockFirst("DeviceFoundClearAll", __FILE__, __LINE__, true); item != nullptr;
       item = m_poslnk->Next(item)) {
    OsUsbFind* entry = static_cast<OsUsbFind*>(item);
    // Static-IP entries keep their mark, so a sweep that does not come across them does not drop
    // them.
    if (entry->eosusbwire != OS_USBWIRE_STATICIP) entry->bDeviceFound = 0;
  }
  m_poslnk->Unlock();
}

// Second half of the sweep: removes each entry whose mark is still zero. The wire is not checked
// here, so a static-IP entry stays only because its mark was left set.
void COsDeviceList::DeviceFoundRemoveIfNotFound(OsDeviceListRemovedFn callback, void* user) {
  if (m_poslnk == nullptr) return;
  void* item = m_poslnk->LockFirst("DeviceFoundRemoveIfNotFound", __FILE__, __LINE__, true);
  while (item != nullptr) {
    OsUsbFind* entry = static_cast<OsUsbFind*>(item);
    if (entry->bDeviceFound != 0) {
      item = m_poslnk->Next(item);
      continue;
    }
    if (callback != nullptr) {
      // The callback gets a copy marked complete and removed, so the stored entry is not altered
      // for the report. It runs before the removal and with the list's lock held; the copy lives
      // only for the duration of the call.
      OsUsbFind copy = *entry;
      copy.bComplete = 1;
      copy.ulPnpState = OS_USBPNP_REMOVED;
      callback(&copy, user);
    }
    OS_LOG(4, "usbpnp>>> mdns remove usb %04x/%04x rev=%04x sn=%s %s %s", entry->lVid, entry->lPid,
           entry->ulRevision, entry->szUsbSerialNumber, entry->szDeviceFriendlyName, entry->szDevicefilename);
    // The walk restarts from the first entry without giving up the lock.
    RemoveLocked(entry);
    // The removed entry can no longer lead to the next one, hence the fresh start. The last
    // argument is false because the lock is already held, and the single Unlock below matches the
    // first call.
    item = m_poslnk->LockFirst("DeviceFoundRemoveIfNotFound", __FILE__, __LINE__, false);
  }
  m_poslnk->Unlock();
}

// Builds a separate list, without an index, of the entries with the given wire; 0 takes all of
// them. The caller owns the result and must delete it. Null stands for a failed allocation and
// also for no matching entry, because the list is created only at the first match.
COsDeviceList* COsDeviceList::GetSnapshot(int32_t wire) {
  if (m_poslnk == nullptr) return nullptr;
  COsDeviceList* snapshot = nullptr;
  for (void* item = m_poslnk->LockFirst("GetSnapshot", __FILE__, __LINE__, true); item != nullptr;
       item = m_poslnk->Next(item)) {
    const OsUsbFind* entry = static_cast<const OsUsbFind*>(item);
    if (wire != 0 && entry->eosusbwire != wire) continue;
    if (snapshot == nullptr) {
      snapshot = OS_NEW(COsDeviceList);
      if (snapshot == nullptr || snapshot->m_poslnk == nullptr) {
        OS_LOG(64, "OsMemNew failed...");
        OS_DELETE(snapshot);
        m_poslnk->Unlock();
        return nullptr;
      }
    }
    // A failed add throws the whole snapshot away, so a caller does not mistake a partial list for
    // a full one.
    if (!snapshot->m_poslnk->Add(entry, nullptr, false)) {
      OS_LOG(64, "LinkCreate failed...");
      OS_DELETE(snapshot);
      m_poslnk->Unlock();
      return nullptr;
    }
  }
  m_poslnk->Unlock();
  return snapshot;
}

// Removes at most one entry, the first that fits the key. With bLock false the caller must already
// hold the lock, and still holds it afterwards.
void COsDeviceList::LinkFree(const OsUsbFind* key, bool bLock) {
  if (m_poslnk == nullptr || key == nullptr) return;
  for (void* item = m_poslnk->LockFirst("LinkFree", __FILE__, __LINE__, bLock); item != nullptr;
       item = m_poslnk->Next(item)) {
    OsUsbFind* entry = static_cast<OsUsbFind*>(item);
    if (entry->eosusbwire != key->eosusbwire || entry->lVid != key->lVid || entry->lPid != key->lPid) continue;
    // Serials rule an entry out only when both are present, so a key without a serial takes the
    // first entry with its wire and ids.
    if (entry->szSerialNumber[0] != '\0' && key->szSerialNumber[0] != '\0' &&
        strcmp(entry->szSerialNumber, key->szSerialNumber) != 0)
      continue;
    RemoveLocked(entry);
    break;
  }
  if (bLock) m_poslnk->Unlock();
}

namespace {

// Appends one formatted piece; false once the text no longer fits (what fitted stays).
// The length so far is kept, so a long list is written in time linear in its length.
class Writer {
 public:
  // Appending starts behind the text already in the buffer, so the buffer must be terminated or
  // zeroed beforehand; both users clear it first.
  Writer(char* buffer, size_t size) : m_buffer(buffer), m_size(size), m_used(strnlen(buffer, size)) {}
  void Text(const char* text) { Append(text); }
  // A value filtered for its place: inside CDATA or in a plain element.
  void Element(const char* open, const char* value, bool cdata, const char* close) {
    char filtered[1024];
    (void)OsXmlTaskFilterValue(filtered, sizeof filtered, value, cdata);  // the removal is traced there
    Append(open);
    if (cdata) Append("<![CDATA[");
    Append(filtered);
    if (cdata) Append("]]>");
    Append(close);
  }
  void Number(const char* open, const char* format, uint32_t value, const char* close) {
    char text[32];
    (void)SStrPrintf(text, sizeof text, format, value);  // a number always fits
    Append(open);
    Append(text);
    Append(close);
  }
  bool Fits() const { return m_fits; }

 private:
  void Append(const char* text) {
    // Also keeps the subtraction further down from wrapping below zero. An empty text on a full
    // buffer loses nothing and leaves m_fits true.
    if (m_used + 1 >= m_size) {  // no room beside the terminator
      if (text[0] != '\0') m_fits = false;
      return;
    }
    const size_t length = strlen(text);
    if (m_used + length >= m_size) {
      m_fits = false;
      // Fills the rest and keeps one byte for the terminator. With size 10 and 4 used, an
      // 8-character text keeps 10 - 4 - 1 = 5, m_used becomes 9 and the terminator goes to index
      // 9. Later pieces then find no room, so the result is a clean prefix of the full text.
      const size_t kept = m_size - m_used - 1;
      memcpy(m_buffer + m_used, text, kept);
      m_used += kept;
      m_buffer[m_used] = '\0';
      return;
    }
    // The extra byte copies the terminator, so the buffer is a valid string after each append.
    memcpy(m_buffer + m_used, text, length + 1);
    m_used += length;
  }
  char* m_buffer;
  size_t m_size;
  size_t m_used;
  bool m_fits = true;
};

// staticName: the name a static-IP entry is written with (null: its configured name,
// or its address when it has none).
void WriteEntry(Writer& w, const OsUsbFind* e, bool pnplist, bool inList, const char* staticName = nullptr) {
  w.Text(inList ? "\t<device>\r\n" : "<device>\r\n");
  if (pnplist) {
    const int32_t wire = e->eosusbwire;
    // A wire other than these three is reported as "usb" here, although the block below is written
    // only for the four wires it knows.
    const char* wireText = (wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI || wire == OS_USBWIRE_STATICIP)
                               ? OsUsbWireText(wire)
                               : "usb";
    w.Element("\t\t<wire>", wireText, false, "</wire>\r\n");
    w.Text("\t\t<version>1</version>\r\n");
  }
  w.Element("\t\t<group>", e->szGroup, false, "</group>\r\n");
  w.Element("\t\t<devicetype>", e->szDeviceType, false, "</devicetype>\r\n");
  w.Element("\t\t<model>", e->szModelName, true, "</model>\r\n");
  w.Element("\t\t<devicefriendlyname>", e->szDeviceFriendlyName, true, "</devicefriendlyname>\r\n");
  if (pnplist) {
    const char* directory = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
    w.Element("\t\t<directory>", directory != nullptr ? directory : "", true, "</directory>\r\n");
  }
  w.Element("\t\t<folder>", e->szFolder, true, "</folder>\r\n");
  if (!pnplist) w.Text("\t\t<vudaduzidevaziro>true</vudaduzidevaziro>\r\n");

  const int32_t wire = e->eosusbwire;
  const char* tag = wire == OS_USBWIRE_USB        ? "usb"
                    : wire == OS_USBWIRE_ETHER    ? "ether"
                    : wire == OS_USBWIRE_WIFI     ? "wifi"
                    : wire == OS_USBWIRE_STATICIP ? "staticip"
                                                  : nullptr;
  // An unknown wire is logged and loses just its connection block; the device element is still
  // completed and closed.
  if (tag == nullptr) {
    OS_LOG(1, "Uhhhh...sure...%d", wire);
  } else {
    char line[64];
    (void)SStrPrintf(line, sizeof line, "\t\t<%s>\r\n", tag);  // fixed short text
    w.Text(line);
    // Hex without padding: an id of 0x04ab is written as "0x4ab".
    w.Number("\t\t\t<vid>", "0x%x", static_cast<uint32_t>(e->lVid), "</vid>\r\n");
    w.Number("\t\t\t<pid>", "0x%x", static_cast<uint32_t>(e->lPid), "</pid>\r\n");
    w.Element("\t\t\t<mfg>", e->szMfg, true, "</mfg>\r\n");
    w.Element("\t\t\t<mdl>", e->szMdl, true, "</mdl>\r\n");
    w.Element("\t\t\t<serialnumber>", e->szSerialNumber, true, "</serialnumber>\r\n");
    if (wire == OS_USBWIRE_USB) {
      w.Element("\t\t\t<devicefilename>", e->szDevicefilename, true, "</devicefilename>\r\n");
      w.Number("\t\t\t<speed><![CDATA[", "0x%x", static_cast<uint32_t>(e->eosusbversion), "]]></speed>\r\n");
    } else if (wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI) {
      w.Element("\t\t\t<nicfriendlyname>", e->szNicFriendlyName, true, "</nicfriendlyname>\r\n");
      w.Element("\t\t\t<nicguid>", e->szNicGuid, false, "</nicguid>\r\n");
      if (wire == OS_USBWIRE_WIFI) {
        w.Element("\t\t\t<ssidname>", e->ossid.szSsid, true, "</ssidname>\r\n");
        w.Element("\t\t\t<ssidnamehex>", e->ossid.szSsidHex, true, "</ssidnamehex>\r\n");
        // In the pnplist form an unset value is written as "false"; the other form leaves the
        // element empty.
        const char* adhoc = pnplist ? (e->szSsidAdhoc[0] != '\0' ? e->szSsidAdhoc : "false") : "";
        w.Element("\t\t\t<ssidadhoc>", adhoc, false, "</ssidadhoc>\r\n");
      }
      w.Element("\t\t\t<ipdns>", e->szIpdns[0] != '\0' ? e->szIpdns : e->szIpv4, true, "</ipdns>\r\n");
      w.Element("\t\t\t<ipv4>", e->szIpv4, true, "</ipv4>\r\n");
      w.Element("\t\t\t<mdnsname>", e->szMdnsName, true, "</mdnsname>\r\n");
      w.Number("\t\t\t<adapterindex>", "%u", e->ulAdapterIndex, "</adapterindex>\r\n");
    } else {
      const char* name = staticName != nullptr ? staticName : e->szIpdns[0] != '\0' ? e->szIpdns : e->szIpv4;
      w.Element("\t\t\t<ipdns>", name, true, "</ipdns>\r\n");
      w.Element("\t\t\t<ipv4>", e->szIpv4, true, "</ipv4>\r\n");
    }
    if (wire != OS_USBWIRE_USB) {
      w.Element("\t\t\t<lockportin>", e->szLockPortIn, false, "</lockportin>\r\n");
      w.Element("\t\t\t<lockportout>", e->szLockPortOut, false, "</lockportout>\r\n");
      w.Element("\t\t\t<eventportin>", e->szEventPortIn, false, "</eventportin>\r\n");
    }
    (void)SStrPrintf(line, sizeof line, "\t\t</%s>\r\n", tag);  // fixed short text
    w.Text(line);
  }
  // The three resource values are written together or not at all.
  if (e->szResourceModelName[0] != '\0' && e->szResourceDeviceType[0] != '\0' &&
      e->szResourceDevicefilename[0] != '\0') {
    w.Element("<resourcemodelname>", e->szResourceModelName, true, "</resourcemodelname>\r\n");
    w.Element("<resourcedevicetype>", e->szResourceDeviceType, false, "</resourcedevicetype>\r\n");
    w.Element("<resourcedevicefilename>", e->szResourceDevicefilename, true, "</resourcedevicefilename>\r\n");
  }
  w.Text("\t</device>\r\n");
}

// An entry is listed only when it is complete and has a group. A filter counts only if it names a
// folder, which is then compared exactly, including letter case.
bool Writable(const OsUsbFind* e, const OsUsbFind* filter, bool skipStaticIp) {
  if (e->bComplete == 0 || e->szGroup[0] == '\0') return false;
  if (skipStaticIp && e->eosusbwire == OS_USBWIRE_STATICIP) return false;
  if (filter != nullptr && filter->szFolder[0] != '\0' && strcmp(e->szFolder, filter->szFolder) != 0) return false;
  return true;
}

// The name a listed static-IP entry is written with. A configured name is resolved
// into the entry's address (the resolver made once per list, on first need); a name
// that is an address is looked up in reverse for a service's list, or when forced,
// and that name is written when it is a valid host name.
class StaticName {
 public:
  explicit StaticName(bool client) : m_client(client) {}
  ~StaticName() { OS_DELETE(m_resolver); }
  StaticName(const StaticName&) = delete;
  StaticName& operator=(const StaticName&) = delete;

  const char* Work(OsUsbFind* e) {
    // The address is stored in the entry as its name, so later calls find a name there and take
    // the path below.
    if (e->szIpdns[0] == '\0') {
      SStrCpy(e->szIpdns, sizeof e->szIpdns, e->szIpv4);
      return e->szIpdns;
    }
    // m_failed remembers a failed creation, so a long list does not try again for each entry.
    if (m_resolver == nullptr && !m_failed) {
      m_resolver = OS_NEW(COsDnsResolver);
      m_failed = m_resolver == nullptr;
    }
    if (m_resolver == nullptr) {
      OS_LOG(1, "COsDsnResolver failed...<%s>", e->szIpdns);
    } else {
      char address[sizeof e->szIpv4];
      // The answer goes to a local buffer first, so a failed query leaves the entry's previous
      // address in place.
      if (m_resolver->QueryA(e->szIpdns, address, sizeof address) == OS_STS_SUCCESS)
        SStrCpy(e->szIpv4, sizeof e->szIpv4, address);
      else
        OS_LOG(4, "QueryA failed...<%s>", e->szIpdns);
    }
    // Name and address being equal shows that the configured name is itself an address. For a
    // client the reverse lookup is skipped unless the configuration forces it. If the lookup
    // fails, the address is written as the name.
    if ((!m_client || Forced()) && strcasecmp(e->szIpdns, e->szIpv4) == 0 && Reverse(e->szIpv4)) return m_name;
    return e->szIpdns;
  }

 private:
  static bool Forced() {
    const char* text =
        g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMONITORSTATICIPGETNAMEINFO) : "";
    return strtol(text != nullptr ? text : "", nullptr, 0) != 0;
  }
  bool Reverse(const char* ipv4) {
    uint32_t address = 0;
    if (!OsPortSocketParseIPv4(ipv4, &address)) return false;
    return OsPortSocketNameOfIPv4(address, m_name, sizeof m_name) && OsUsbIsValidHostName(m_name);
  }
  bool m_client;
  bool m_failed = false;
  COsDnsResolver* m_resolver = nullptr;
  // Reused by each reverse lookup, so a pointer returned by Work must be used before the next
  // call. CreateDeviceList does so by writing each entry at once.
  char m_name[1025] = {};
};

}  // namespace

// Writes either a whole list inside its outer element or, when list is null, the single entry
// without one. If the text does not fit, the call fails but the part that fitted stays in the
// buffer. The filter applies to both uses, the static-IP rule only to a list.
EOSSTS COsDeviceList::CreateDeviceList(COsDeviceList* list, bool pnplist, const OsUsbFind* entry, char* buffer,
                                       size_t size, const OsUsbFind* filterEntry, bool client) {
  if (buffer == nullptr || size == 0) return OS_STS_FAIL;
  memset(buffer, 0, size);
  Writer w(buffer, size);
  if (list == nullptr) {
    // An entry that may not be written leaves the buffer empty, and that still counts as success.
    if (entry != nullptr && Writable(entry, filterEntry, false)) WriteEntry(w, entry, pnplist, false);
    return w.Fits() ? OS_STS_SUCCESS : OS_STS_FAIL;
  }
  if (list->m_poslnk == nullptr) return OS_STS_FAIL;
  w.Text(pnplist ? "<pnplist>\r\n" : "<devicelist>\r\n");
  bool skipStaticIp = false;
  if (client) {
    // For a client, a single USB, ethernet or wifi entry hides all static-IP entries. It counts
    // even if it is incomplete or filtered out, so the list can end up with no devices.
    for (void* item = list->m_poslnk->LockFirst("CreateDeviceList", __FILE__, __LINE__, true); item != nullptr;
         item = list->m_poslnk->Next(item)) {
      const int32_t wire = static_cast<const OsUsbFind*>(item)->eosusbwire;
      if (wire == OS_USBWIRE_USB || wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI) skipStaticIp = true;
    }
    list->m_poslnk->Unlock();
  }
  StaticName names(client);
  for (void* item = list->m_poslnk->LockFirst("CreateDeviceList", __FILE__, __LINE__, true); item != nullptr;
       item = list->m_poslnk->Next(item)) {
    OsUsbFind* e = static_cast<OsUsbFind*>(item);
    // Runs before the Writable test, so a static-IP entry that is then left out still gets its
    // name and address updated. The changes go into the stored entry, which is why the lock is
    // held.
    const char* name = e->eosusbwire == OS_USBWIRE_STATICIP ? names.Work(e) : nullptr;
    if (Writable(e, filterEntry, skipStaticIp)) WriteEntry(w, e, pnplist, true, name);
  }
  list->m_poslnk->Unlock();
  w.Text(pnplist ? "</pnplist>" : "</devicelist>");
  return w.Fits() ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Setting only raises the flag. Clearing also reloads the countdown from the configuration, so the
// next removal starts from the full value. A static-IP entry can be cleared but not set.
void OsUsbFindSetSurpriseRemoval(OsUsbFind* entry, bool set) {
  if (entry == nullptr) {
    OS_LOG(1, "a_posusbfind is null");
    return;
  }
  if (set) {
    if (entry->eosusbwire == OS_USBWIRE_STATICIP) {
      OS_LOG(1, "Denied attempt to set surprise removal on staticip...");
      return;
    }
    entry->bSurpriseRemoval = 1;
    return;
  }
  entry->bSurpriseRemoval = 0;
  const char* text = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETSURPRISECOUNTDOWN) : "";
  // Base 0 lets the prefix choose the number system: "16" and "0x10" both give 16, while "010"
  // gives 8.
  entry->lSurpriseCountdown = static_cast<int32_t>(strtol(text != nullptr ? text : "", OsCfgEndPtr(), 0));
}

// With an entry, the other texts are ignored and the pnplist form of that entry is written; the
// buffer stays empty if the entry is incomplete or has no group. Without one, a USB device element
// is built from the texts passed in.
bool OsUsbCreateDeviceXml(char* buffer, size_t size, const OsUsbFind* entry, const char* model,
                          const char* friendlyName, const char* deviceType, const char* deviceFilename,
                          const char* serialNumber, const char* resourceModelName, const char* resourceDeviceType,
                          const char* resourceDeviceFilename) {
  if (buffer == nullptr || size == 0) return true;
  memset(buffer, 0, size);
  if (entry != nullptr) {
    // A text that does not fit is cut, as the writer's bounded appends cut it.
    (void)COsDeviceList::CreateDeviceList(nullptr, true, entry, buffer, size, nullptr, false);
    return true;
  }
  const char* directory = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
  Writer w(buffer, size);
  w.Text("<device>");
  w.Text("<wire>usb</wire>");
  w.Element("<model>", model, true, "</model>");
  w.Element("<devicefriendlyname>", friendlyName, true, "</devicefriendlyname>");
  w.Element("<devicetype>", deviceType, false, "</devicetype>");
  w.Element("<devicefilename>", deviceFilename, true, "</devicefilename>");
  w.Element("<serialnumber>", serialNumber, true, "</serialnumber>");
  w.Element("<directory>", directory != nullptr ? directory : "", true, "</directory>");
  w.Text("<usb></usb>");
  auto given = [](const char* t) { return t != nullptr && t[0] != '\0'; };
  // As in WriteEntry, one missing resource value drops all three elements.
  if (given(resourceModelName) && given(resourceDeviceType) && given(resourceDeviceFilename)) {
    w.Element("<resourcemodelname>", resourceModelName, false, "</resourcemodelname>");
    w.Element("<resourcedevicetype>", resourceDeviceType, false, "</resourcedevicetype>");
    w.Element("<resourcedevicefilename>", resourceDeviceFilename, true, "</resourcedevicefilename>");
  }
  w.Text("</device>");
  return true;
}
