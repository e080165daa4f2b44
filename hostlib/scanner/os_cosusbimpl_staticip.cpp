// The model of a scanner the user entered by address: the lock reply tells its vendor
// and product ids, the driver's static-IP entry with those ids its model. The lock is
// taken on a private device record; the connection's own record, request, ports and
// flags are put back on every path.
#include <cstdlib>
#include <cstring>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosfile.h"

namespace {

constexpr const char* kOwner = "COsUsbImpl::DiscoverStaticipModel";
constexpr int32_t kLockTimeoutMs = 3000;

// A port text that counts: given and not "0".
bool Given(const char* port) { return port != nullptr && port[0] != '\0' && strcmp(port, "0") != 0; }

// The first static-IP entry of the list (with vid and pid when wanted), copied.
bool FindStaticip(COsDeviceList* list, bool byIds, int32_t vid, int32_t pid, OsUsbFind* out) {
  bool found = false;
  for (void* item = list->Lnk()->LockFirst(kOwner, __FILE__, __LINE__, true); item != nullptr;
       item = list->Lnk()->Next(item)) {
    const OsUsbFind* e = static_cast<const OsUsbFind*>(item);
    if (e->eosusbwire != OS_USBWIRE_STATICIP) continue;
    if (byIds && (e->lVid != vid || e->lPid != pid)) continue;
    *out = *e;
    found = true;
    break;
  }
  list->Unlock();
  return found;
}

// Replaces the element of tag (its first occurrence, through its closing tag) by the
// value, filtered for a plain element. False when the result does not fit.
bool ReplaceElement(char* buffer, size_t size, const char* tag, const char* value) {
  char open[32];
  char close[32];
  (void)SStrPrintf(open, sizeof open, "<%s>", tag);  // short fixed names
  (void)SStrPrintf(close, sizeof close, "</%s>", tag);
  const char* start = strstr(buffer, open);
  if (start == nullptr) return true;  // the entry writes every port element; nothing to replace
  const char* end = strstr(start, close);
  if (end == nullptr) return true;
  end += strlen(close);
  char filtered[64];
  (void)OsXmlTaskFilterValue(filtered, sizeof filtered, value, false);  // the removal is traced there
  char element[128];
  (void)SStrPrintf(element, sizeof element, "%s%s%s", open, filtered, close);  // bounded parts
  const size_t head = static_cast<size_t>(start - buffer);
  const size_t tail = strlen(end);
  const size_t newLength = strlen(element);
  if (head + newLength + tail + 1 > size) return false;
  memmove(buffer + head + newLength, end, tail + 1);
  memcpy(buffer + head, element, newLength);
  return true;
}

}  // namespace

void COsUsbImpl::DiscoverStaticipModel(const char* a_szAddress, const char* a_szLockPortOut,
                                       const char* a_szLockPortIn, const char* a_szEventPortIn, char* a_szBuffer,
                                       size_t a_sizeBuffer) {
  if (a_szBuffer == nullptr || a_sizeBuffer == 0) {
    OS_LOG(1, "a_szBuffer is null...");
    return;
  }
  memset(a_szBuffer, 0, a_sizeBuffer);
  if (a_szAddress == nullptr || a_szAddress[0] == '\0') {
    OS_LOG(1, "a_szAddress is null...");
    return;
  }
  // An open connection's record and request are in use.
  if (m_lIsOpen != 0) {
    OS_LOG(1, "usb>>> device is already open...");
    return;
  }
  COsDeviceList* list = OS_NEW(COsDeviceList);
  if (list == nullptr || list->Lnk() == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    OS_DELETE(list);
    return;
  }
  if (list->Load(true, nullptr) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Load failed...");
    OS_DELETE(list);
    return;
  }
  OsUsbFind defaults{};
  if (!FindStaticip(list, false, 0, 0, &defaults)) {
    OS_LOG(1, "upbpnp>>> DiscoverStaticipModel: no staticip's found...");
    OS_DELETE(list);
    return;
  }
  OsUsbInfo* info =
      static_cast<OsUsbInfo*>(OsMemAlloc(sizeof(OsUsbInfo), __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (info == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...");
    OS_DELETE(list);
    return;
  }
  memset(info, 0, sizeof *info);

  // What the lock on the private record changes, put back below.
  OsUsbInfo* const savedInfo = m_posusbinfo;
  const OsUsbOpen savedOpen = m_osusbopen;
  const OsUsbPorts savedPorts = m_ports;
  const int32_t savedIsOpen = m_lIsOpen;
  int32_t savedTimeouts[13];
  memcpy(savedTimeouts, m_alTimeout, sizeof savedTimeouts);
  int32_t savedOrder[13];
  memcpy(savedOrder, m_aeosusbpipeOpenOrder, sizeof savedOrder);
  char savedLockFile[sizeof m_szDeviceLockFile];
  memcpy(savedLockFile, m_szDeviceLockFile, sizeof savedLockFile);
  const bool lockFileWasOpen = m_posfileDeviceLock != nullptr && m_posfileDeviceLock->IsOpen();
  const bool hadInquiry = m_posxmltaskLockInquiry != nullptr;

  info->osusbfind.eosusbwire = OS_USBWIRE_STATICIP;
  m_posusbinfo = info;
  m_osusbopen = OsUsbOpen{};
  m_osusbopen.pipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_LOCKIN;
  m_osusbopen.pipe[OS_USBPIPE_LOCKOUT].eosusbpipe = OS_USBPIPE_LOCKOUT;
  m_lIsOpen = 1;
  char* address = info->osusbfind.szAddress;
  const size_t addressSize = sizeof info->osusbfind.szAddress;
  {
    COsDnsResolver resolver;
    char resolved[sizeof info->osusbfind.szAddress];
    if (resolver.QueryA(a_szAddress, resolved, sizeof resolved) != OS_STS_SUCCESS) resolved[0] = '\0';
    SStrCpy(address, addressSize, resolved);
  }
  OS_LOG(4, "upbpnp>>> DiscoverStaticipModel: <%s> --> <%s>", a_szAddress, address);
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool locked = false;
  if (address[0] == '\0') {
    OS_LOG(1, "usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<%s>", a_szAddress);
  } else {
    m_ports = OsUsbPorts{};
    m_ports.lLockOut = atoi(Given(a_szLockPortOut) ? a_szLockPortOut : defaults.szLockPortOut);
    m_ports.lLockIn = atoi(Given(a_szLockPortIn) ? a_szLockPortIn : defaults.szLockPortIn);
    m_ports.lInterrupt = atoi(Given(a_szEventPortIn) ? a_szEventPortIn : defaults.szEventPortIn);
    const EOSSTS status = DeviceLock(kLockTimeoutMs, "DiscoverStaticipModel", __LINE__, false, false, &vid, &pid, false);
    if (status == OS_STS_SUCCESS) {
      locked = true;
      (void)DeviceUnlock(true, false);  // an unlock the scanner refuses only ends its lock sooner
    } else {
      OS_LOG(4, "usbpnp>>> DiscoverStaticipModel: DeviceLock failed...<%s> %d", a_szAddress, status);
    }
  }

  // The connection as it was: a lock file opened for the private record is closed, an
  // inquiry the reply retired is made again.
  if (!lockFileWasOpen && m_posfileDeviceLock != nullptr && m_posfileDeviceLock->IsOpen())
    (void)m_posfileDeviceLock->Close();  // unlocked above; a failed close leaves nothing held
  if (hadInquiry && m_posxmltaskLockInquiry == nullptr) {
    m_posxmltaskLockInquiry = OS_NEW(COsXmlTask, nullptr, OS_USB_TASKBUFFER);
    if (m_posxmltaskLockInquiry != nullptr)
      BuildLockRequest(m_posxmltaskLockInquiry, true);
    else
      OS_LOG(1, "OsMemNew failed...");
  }
  m_posusbinfo = savedInfo;
  m_osusbopen = savedOpen;
  m_ports = savedPorts;
  m_lIsOpen = savedIsOpen;
  memcpy(m_alTimeout, savedTimeouts, sizeof savedTimeouts);
  memcpy(m_aeosusbpipeOpenOrder, savedOrder, sizeof savedOrder);
  memcpy(m_szDeviceLockFile, savedLockFile, sizeof savedLockFile);
  OsMemFree(info, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  if (!locked) {
    OS_DELETE(list);
    return;
  }

  if (vid == 0 || pid == 0) {
    OS_LOG(1, "usbpnp>>> DiscoverStaticipModel: no device found...");
    OS_DELETE(list);
    return;
  }
  OsUsbFind model{};
  if (!FindStaticip(list, true, vid, pid, &model)) {
    OS_DELETE(list);
    return;
  }
  bool ok = COsDeviceList::CreateDeviceList(nullptr, false, &model, a_szBuffer, a_sizeBuffer, nullptr, false) ==
            OS_STS_SUCCESS;
  if (ok) {
    // The name as the user gave it, filtered for its CDATA section.
    char name[513];
    (void)OsXmlTaskFilterValue(name, sizeof name, a_szAddress, true);  // the removal is traced there
    char element[600];
    (void)SStrPrintf(element, sizeof element, "<ipdns><![CDATA[%s]]></ipdns>", name);  // 512 and the tags fit
    // 14: the entry names its host itself, which stays.
    const EOSSTS replaced = SStrReplace(a_szBuffer, a_sizeBuffer, "<ipdns><![CDATA[]]></ipdns>", element, false);
    ok = replaced == OS_STS_SUCCESS || replaced == 14;
  }
  if (ok && Given(a_szLockPortOut)) ok = ReplaceElement(a_szBuffer, a_sizeBuffer, "lockportout", a_szLockPortOut);
  if (ok && Given(a_szLockPortIn)) ok = ReplaceElement(a_szBuffer, a_sizeBuffer, "lockportin", a_szLockPortIn);
  if (ok && Given(a_szEventPortIn)) ok = ReplaceElement(a_szBuffer, a_sizeBuffer, "eventportin", a_szEventPortIn);
  if (!ok) {
    OS_LOG(1, "usbpnp>>> DiscoverStaticipModel: the entry does not fit...%u", static_cast<unsigned>(a_sizeBuffer));
    memset(a_szBuffer, 0, a_sizeBuffer);
  }
  OS_DELETE(list);
}

void COsUsb::DiscoverStaticipModel(const char* a_szAddress, const char* a_szLockPortOut, const char* a_szLockPortIn,
                                   const char* a_szEventPortIn, char* a_szBuffer, size_t a_sizeBuffer) {
  const Call call(this);
  if (call.Busy() || call.Impl() == nullptr) {
    // Busy (a rebuild runs): the empty buffer of "nothing found", without the line.
    if (!call.Busy()) OS_LOG(1, "m_posusbimpl is null...");
    if (a_szBuffer != nullptr && a_sizeBuffer != 0) a_szBuffer[0] = '\0';
    return;
  }
  call.Impl()->DiscoverStaticipModel(a_szAddress, a_szLockPortOut, a_szLockPortIn, a_szEventPortIn, a_szBuffer,
                                     a_sizeBuffer);
}
