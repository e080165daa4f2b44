// The scanner connection object: its construction, the lock requests and the pnp.list
// slot object from the driver's device configuration.
#include "hostlib/scanner/os_cosusbimpl.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/env.h"
#include "hostlib/port/module.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbopen.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_costhread.h"

namespace {
// The slot step works on the configuration with this much room after it, and writes
// the device's XML into a buffer of this size.
constexpr size_t kConfigSlack = 65536;
}  // namespace

// Builds the object in stages and stops at the one the monitor mode calls for. Every mode gets the
// PC id and the task builders. A non-zero mode adds the monitor, and modes other than 0 and 4 end
// there. Mode 4 goes on to the device lock file and a probe, and mode 0 also gets the ping lock
// file and, when a device is described, the slot object. m_blReady is the only result, so each
// early return must leave it as the caller should see it.
COsUsbImpl::COsUsbImpl(COsUsb* a_posusb, COsResource* a_posresource, const char* a_szDevicefilename,
                       const char* a_szDeviceFriendlyName, const char* a_szSerialNumber, bool a_blSkipClose,
                       int32_t a_lMonitorMode, const char* a_szDeviceListXml, const char* a_szClientName,
                       void* a_pvCallback, void* a_pvCallbackArg, int32_t a_lValue, char* a_szFilter,
                       int32_t a_lFilterValue, bool a_blPnpListMonitor) {
  // Every member starts as zero, false or null.
  memset(static_cast<void*>(this), 0, sizeof *this);
  // These non-zero defaults must follow the memset, which would wipe them. The memset also means
  // the class cannot take a virtual function or a member whose constructor leaves something other
  // than zeros.
  m_wHeaderVersion = 1;
  m_lNotReadyRetryMs = 3000;
  m_lOpenLockRetryMs = 1000;
  m_lStandbySliceMs = 1000;
  m_posusb = a_posusb;
  if (a_szClientName != nullptr) SStrCpy(m_szClientName, sizeof m_szClientName, a_szClientName);  // cut: kept short

  const char* interval = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEDEVICELOCKINTERVAL)
                                             : "250";
  // Base 0 lets the setting be decimal, hexadecimal or octal: "250" gives 250, "0x10" gives 16 and
  // "010" gives 8. A null or non-numeric text gives 0, while 250 applies only when there is no
  // configuration object.
  m_lDeviceLockInterval = static_cast<int32_t>(strtol(interval != nullptr ? interval : "", OsCfgEndPtr(), 0));

  m_blAcqDrvLoaded = OsPortModuleLoaded("acqdrv.dll");
  m_blScannerServiceProcess = OsPortModuleLoaded("vudaduzidevaziro.exe");

  // The temporary object is handed m_szPcid to work on and is deleted at once. This has to come
  // before the BuildLockRequest calls, which copy m_szPcid into both lock requests.
  COsWireweb* wireweb = OS_NEW(COsWireweb, -1, nullptr, nullptr, false, m_szPcid, sizeof m_szPcid);
  OS_DELETE(wireweb);

  // Each builder is made only if the one before it exists, so the single test of
  // m_posxmltaskUnlock below covers all three.
  m_posxmltaskLockInquiry = OS_NEW(COsXmlTask, nullptr, OS_USB_TASKBUFFER);
  if (m_posxmltaskLockInquiry != nullptr) m_posxmltaskLock = OS_NEW(COsXmlTask, nullptr, OS_USB_TASKBUFFER);
  if (m_posxmltaskLock != nullptr) m_posxmltaskUnlock = OS_NEW(COsXmlTask, nullptr, OS_USB_TASKBUFFER);
  if (m_posxmltaskUnlock == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    m_blReady = true;  // a partial object, as a failed builder leaves it; its users check the members
    return;
  }
  BuildLockRequest(m_posxmltaskLockInquiry, true);
  BuildLockRequest(m_posxmltaskLock, false);

  // Plain text search: a space inside the element or another letter case leaves the flag false. It
  // is set before the monitor and the probe are made because both are given it.
  m_blUseNewPnpList =
      a_szDeviceListXml != nullptr && strstr(a_szDeviceListXml, "<usenewpnplist>true</usenewpnplist>") != nullptr;

  if (a_lMonitorMode != 0) {
    m_posmonitor = OsUsbMakeMonitor(a_lMonitorMode, a_szDeviceListXml, a_szClientName, a_pvCallback,
                                    a_pvCallbackArg, a_lValue, a_szFilter, a_lFilterValue, m_blUseNewPnpList);
    if (m_posmonitor == nullptr) {
      OS_LOG(1, "OsMemNew failed...");
      m_blReady = true;
      return;
    }
    // The watch's file and link are made only along with a monitor; in mode 0 a_blPnpListMonitor
    // has no effect here.
    if (a_blPnpListMonitor) {
      m_blPnpListMonitorStarted = false;
      m_posfilePnpListMonitor = OS_NEW(COsFile);
      m_pospnplistlink = OS_NEW(PnpListLink);
      // The release store lets a thread that loads the link with acquire see the members written
      // before it.
      if (m_pospnplistlink != nullptr) m_pospnplistlink->impl.store(this, std::memory_order_release);
      if (m_posfilePnpListMonitor == nullptr || m_pospnplistlink == nullptr) {
        // Both go together, so the object never keeps a watch file without its link or the
        // reverse.
        OS_DELETE(m_posfilePnpListMonitor);
        OS_DELETE(m_pospnplistlink);
        OS_LOG(1, "OsMemNew failed...");
        m_blReady = true;
        return;
      }
    }
    // A pure monitor holder is complete here, without lock files, slot object or probe.
    if (a_lMonitorMode != 4) {
      m_blReady = true;
      return;
    }
  }

  char debug[16] = "";
  (void)OsPortEnvGet("NVQ_DEBUGUSB", debug, sizeof debug);  // unset leaves it empty
  // Only the first character counts: "1" and "10" switch it on, "true" does not.
  m_blDebugUsb = debug[0] == '1';
  m_blSkipClose = a_blSkipClose;
  m_posfileDeviceLock = OS_NEW(COsFile);
  // From here on a failure returns with m_blReady still false from the memset, unlike the failures
  // above, which report ready.
  if (m_posfileDeviceLock == nullptr) {
    OS_LOG(1, "ResourceLock: device lock OsMemNew failed...");
    return;
  }

  // The probe gets a null slot object in this mode, and the ping lock file is never made.
  if (a_lMonitorMode == 4) {
    m_posusbprobe = OsUsbMakeProbe(a_posusb, nullptr, m_blUseNewPnpList);
    if (m_posusbprobe == nullptr) {
      OS_LOG(1, "OsMemNew failed...");
      return;
    }
    m_blReady = true;
    return;
  }

  m_posfilePingLock = OS_NEW(COsFile);
  if (m_posfilePingLock == nullptr) {
    OS_LOG(1, "ResourceLock: device lock OsMemNew failed...");
    return;
  }
  // The serial number may be null, but the other three must be given. A configuration without the
  // wanted device does not fail the constructor: m_posusbpnplist just stays null and the probe is
  // made with that.
  if (a_posresource != nullptr && a_szDevicefilename != nullptr && a_szDeviceFriendlyName != nullptr &&
      !MakeSlotObject(a_posusb, a_posresource, a_szDevicefilename, a_szDeviceFriendlyName, a_szSerialNumber))
    return;
  m_posusbprobe = OsUsbMakeProbe(a_posusb, m_posusbpnplist, m_blUseNewPnpList);
  if (m_posusbprobe == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return;
  }
  m_blReady = true;
}

COsUsbImpl::~COsUsbImpl() { Teardown(true); }

// Every step clears what it releases, so the destructor's own Teardown(true) after an explicit
// call finds nothing to do twice. After a call with false the two watch members are still set:
// unless the caller moves them elsewhere first, the destructor deletes them.
void COsUsbImpl::Teardown(bool a_blDeletePnpListMonitor) {
  // The watch calls into this object from its own thread: it ends before anything else.
  if (a_blDeletePnpListMonitor) {
    OS_DELETE(m_posfilePnpListMonitor);
    OS_DELETE(m_pospnplistlink);
  }
  // 1. This process's slots in the pnp.list go back.
  OS_DELETE(m_posusbpnplist);
  // 2. A close another thread runs answers busy; the facade waits for it first.
  (void)Close(0, "COsUsbImpl::~COsUsbImpl", __LINE__);
  // 3.
  if (m_posmonitor != nullptr) {
    m_posmonitor->MonitorStop();
    OS_DELETE(m_posmonitor);
  }
  // 4.
  for (char** text : {&m_szDeviceListXml, &m_szOpenXml, &m_szOsUsbOpenXml}) {
    // The loop runs over the members' addresses, so the null is written to the member itself and
    // not to a copy.
    if (*text != nullptr) OsMemFree(*text, __FILE__, __LINE__, 0, true);
    *text = nullptr;
  }
  // 5. Done first (above) when asked for.
  // 6. Threads a full close did not stop (a skipped close) end here.
  for (COsThread** thread : {&m_posthreadInterrupt, &m_posthreadMonitor}) {
    if (*thread == nullptr) continue;
    (void)(*thread)->Stop(false, 70000);  // always 0
    OS_DELETE(*thread);
  }
  ClosePipeMutexes();
  // Sockets freed while transfers ran, should their last one never have ended.
  for (int32_t i = 0; i < m_lRetiredSockets; ++i) EndSocket(m_aretiredsocket[i].socket, m_aretiredsocket[i].how);
  // With the count at zero, a second call does not end the same sockets again.
  m_lRetiredSockets = 0;
  // 7.
  OS_DELETE(m_posfileDeviceLock);
  OS_DELETE(m_posfileDebugLock);
  OS_DELETE(m_posfilePingLock);
  OS_DELETE(m_posusbprobe);
  // 8.
  OS_DELETE(m_posxmltaskLockInquiry);
  OS_DELETE(m_posxmltaskLock);
  OS_DELETE(m_posxmltaskUnlock);
  // The connection's own record; a record a test or a caller handed in is theirs.
  if (m_posusbinfo == m_posusbinfoOwn) m_posusbinfo = nullptr;
  // m_posusbinfo may point at this same block, so it had to be compared and cleared before the
  // block is freed.
  if (m_posusbinfoOwn != nullptr) OsMemFree(m_posusbinfoOwn, __FILE__, __LINE__, 0, true);
  m_posusbinfoOwn = nullptr;
}

// Writes one complete "resourcelock" task into the builder. The two requests differ only in the
// "getinquiry" element, which asks for the inquiry report.
void COsUsbImpl::BuildLockRequest(COsXmlTask* task, bool inquiry) {
  // The user name comes from outside: it is filtered for its CDATA section.
  const char* user = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
  char userid[512];
  (void)OsXmlTaskFilterValue(userid, sizeof userid, user != nullptr ? user : "", true);  // removal is traced there
  task->BeginTask(0, 0, nullptr);
  task->OpenTag("resourcelock", 1);
  task->AddElementCdata("userid", userid);
  if (inquiry) task->AddElement("getinquiry", "true", false);
  task->AddElement("pcid", m_szPcid, false);
  task->CloseTag("resourcelock");
  task->EndTask();
}

EOSSTS COsUsbImpl::LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen) {
  // The member's address is passed so that the text can be kept there; Teardown frees it.
  return OsUsbLoadOsUsbOpen(a_szXml, a_posusbopen, &m_szOsUsbOpenXml);
}

// Works in two passes: the loop finds the element by friendly name, then the fields are read from
// the match. The entry is reset first and filled only after all checks, so a false answer leaves
// it empty. The caller must own the byte at config[length], because the terminator is written
// there.
bool OsUsbSlotEntryFromConfig(char* config, size_t length, const char* friendlyName, const char* deviceFilename,
                              const char* serialNumber, OsUsbFind* entry) {
  *entry = OsUsbFind{};
  if (config == nullptr || friendlyName == nullptr) return false;
  // The configuration is searched as text: it ends at its first NUL or at length.
  config[length] = '\0';
  const char* match = nullptr;
  char model[65] = "";
  char deviceType[65] = "";
  std::string element;
  for (const char* at = strstr(config, "<device>"); at != nullptr; at = strstr(at + 1, "<device>")) {
    // An element without its closing tag is taken to run to the end of the text.
    const char* end = strstr(at, "</device>");
    size_t size = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
    // Caps the copy at 65,535 characters; tags beyond that are not seen by the name, model and
    // type checks.
    if (size >= kConfigSlack) size = kConfigSlack - 1;
    element.assign(at, size);
    char friendly[65] = "";
    if (!OsXmlGetTagValue(element.c_str(), "<devicefriendlyname>", "</devicefriendlyname>", friendly, sizeof friendly,
                          true))
      friendly[0] = '\0';
    // The comparison is case-sensitive and the first match wins. Leaving the loop here keeps the
    // matching text in element for the model and type checks below.
    if (strcmp(friendly, friendlyName) == 0) {
      match = at;
      break;
    }
  }
  if (match != nullptr) {
    if (!OsXmlGetTagValue(element.c_str(), "<model>", "</model>", model, sizeof model, true)) model[0] = '\0';
    if (!OsXmlGetTagValue(element.c_str(), "<devicetype>", "</devicetype>", deviceType, sizeof deviceType, true))
      deviceType[0] = '\0';
  }
  // No match, an empty model and an empty type all end here with the same log line.
  if (match == nullptr || model[0] == '\0' || deviceType[0] == '\0') {
    OS_LOG(1, "Bad device config (can't find friendly name)...<%s> <%s>", friendlyName, config);
    return false;
  }
  entry->eosusbwire = OS_USBWIRE_USB;
  entry->bDeviceFound = 1;
  // The element is written only for a complete entry with a group.
  entry->bComplete = 1;
  SStrCpy(entry->szDevicefilename, sizeof entry->szDevicefilename, deviceFilename != nullptr ? deviceFilename : "");
  SStrCpy(entry->szSerialNumber, sizeof entry->szSerialNumber, serialNumber != nullptr ? serialNumber : "");
  SStrCpy(entry->szUsbSerialNumber, sizeof entry->szUsbSerialNumber, entry->szSerialNumber);
  struct Field {
    const char* open;
    const char* close;
    char* out;
    size_t size;
  };
  // Each row points straight into the entry, so a further text field needs only a row here.
  const Field fields[] = {{"<group>", "</group>", entry->szGroup, sizeof entry->szGroup},
                          {"<devicetype>", "</devicetype>", entry->szDeviceType, sizeof entry->szDeviceType},
                          {"<model>", "</model>", entry->szModelName, sizeof entry->szModelName},
                          {"<devicefriendlyname>", "</devicefriendlyname>", entry->szDeviceFriendlyName,
                           sizeof entry->szDeviceFriendlyName},
                          {"<folder>", "</folder>", entry->szFolder, sizeof entry->szFolder},
                          {"<mfg>", "</mfg>", entry->szMfg, sizeof entry->szMfg},
                          {"<mdl>", "</mdl>", entry->szMdl, sizeof entry->szMdl}};
  for (const Field& f : fields) {
    // A value that does not fit its field is left empty, as the bounded copy leaves it.
    if (!OsXmlGetTagValue(match, f.open, f.close, f.out, f.size, true)) f.out[0] = '\0';
  }
  // The ids are hexadecimal text: "1a2b" becomes 6699. A missing tag leaves the id as the reset at
  // the top set it.
  char number[513];
  if (OsXmlGetTagValue(match, "<vid>", "</vid>", number, sizeof number, true))
    entry->lVid = static_cast<int32_t>(HexToLong(number));
  if (OsXmlGetTagValue(match, "<pid>", "</pid>", number, sizeof number, true))
    entry->lPid = static_cast<int32_t>(HexToLong(number));
  return true;
}

// False means only that memory or the slot object could not be had. When the configuration lacks
// the device the answer is still true, with m_posusbpnplist left null.
bool COsUsbImpl::MakeSlotObject(COsUsb* a_posusb, COsResource* a_posresource, const char* a_szDevicefilename,
                                const char* a_szDeviceFriendlyName, const char* a_szSerialNumber) {
  const uint32_t size = a_posresource->GetSize();
  const void* data = a_posresource->GetData();
  // The slack holds the terminator that OsUsbSlotEntryFromConfig writes behind the data: 1,000
  // bytes of resource give a block of 66,536 and a terminator at index 1,000.
  char* config = static_cast<char*>(
      OsMemAlloc(static_cast<size_t>(size) + kConfigSlack, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  char* element = static_cast<char*>(OsMemAlloc(kConfigSlack, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (config == nullptr || element == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...");
    // Either allocation may have worked alone, so each is tested before it is freed.
    if (config != nullptr) OsMemFree(config, __FILE__, __LINE__, 0, true);
    if (element != nullptr) OsMemFree(element, __FILE__, __LINE__, 0, true);
    return false;
  }
  if (data != nullptr && size != 0) memcpy(config, data, size);
  bool made = true;
  OsUsbFind entry{};
  if (OsUsbSlotEntryFromConfig(config, size, a_szDeviceFriendlyName, a_szDevicefilename, a_szSerialNumber, &entry)) {
    (void)OsUsbCreateDeviceXml(element, kConfigSlack, &entry, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);  // always true
    // The element text is only lent for this call, since the buffer is freed below.
    m_posusbpnplist = OsUsbMakePnpList(a_posusb, element, nullptr);
    if (m_posusbpnplist == nullptr) {
      OS_LOG(1, "OsMemNew failed...");
      made = false;
    }
  }
  // Reached on success and on failure alike, which is why a failed slot object sets made instead
  // of returning.
  OsMemFree(config, __FILE__, __LINE__, 0, true);
  OsMemFree(element, __FILE__, __LINE__, 0, true);
  return made;
}
