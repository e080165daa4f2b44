// The monitor's adapter requests: a client reads the service's nic.list or leaves it a
// request file; the service works on its adapters through the discovery monitor.
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"

namespace {

constexpr int32_t kNicFileLockMs = 10000;
constexpr size_t kEmptyListSize = 64;
constexpr char kRevertRequest[] = "<net>\n\t<revert>true</revert>\n</net>";
constexpr char kScanRequest[] = "<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>%s</timestamp>\r\n</net>";

bool WriteRequest(const char* path, const char* text) {
  const EOSSTS status = OsFileWriteShared(path, text, false, kNicFileLockMs);
  if (status == OS_STS_SUCCESS) return true;
  OS_LOG(1, "OsFileWriteFile failed...<%s> %d", path != nullptr ? path : "", static_cast<int>(status));
  return false;
}

}  // namespace

char* COsMonitor::NicsGet() {
  if (m_eosmonitormode == OS_MONITORMODE_SERVICE)
    return m_posdnsmonitor != nullptr ? m_posdnsmonitor->NicsGet() : nullptr;
  if (m_eosmonitormode != OS_MONITORMODE_FILTER) {
    OS_LOG(1, "unsupported mode...%d", static_cast<int>(m_eosmonitormode));
    return nullptr;
  }
  // A client without its detector (made last at construction) cannot tell: offline.
  if (m_posmonitoronline == nullptr || !m_posmonitoronline->IsOnline()) {
    OS_TRACE("usbpnp>>> nqscannerservice is offline...");
    return nullptr;
  }
  char path[1024];
  OsFilePathCopy(path, sizeof path, scanner_cfg::Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  // A path too long for the buffer is cut by the appends: its read then fails below.
  (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");
  (void)OsFilePathAppend(path, sizeof path, "lists");
  // The lists folder takes the library's shared access; a failure shows at the read.
  if (OsFileExists(path) == 0) (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());
  (void)OsFilePathAppend(path, sizeof path, "nic.list");
  char* text = nullptr;
  uint32_t count = 0;
  const EOSSTS status = OsFileReadFile(path, &text, true, 0, &count, kNicFileLockMs);
  if (status == OS_STS_SUCCESS && text != nullptr) return text;
  if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
  OS_TRACE("usbpnp>>> OsFileReadFile failed...<%s> %d", path, static_cast<int>(status));
  auto* empty = static_cast<char*>(OsMemAlloc(kEmptyListSize, __FILE__, __LINE__, 0, true, "COsMonitor"));
  if (empty == nullptr) {
    OS_TRACE("usbpnp>>> OsMemAlloc failed...");
    return nullptr;
  }
  SStrCpy(empty, kEmptyListSize, "<niclist>\n</niclist>");
  return empty;
}

bool COsMonitor::NicsRevert(const char* requestFile, void* value) {
  OS_TRACE("usbpnp>>> NicsRevert...");
  switch (m_eosmonitormode) {
    case OS_MONITORMODE_FILTER:
      return WriteRequest(requestFile, kRevertRequest);
    case OS_MONITORMODE_SERVICE:
      return m_posdnsmonitor != nullptr && m_posdnsmonitor->NicsRevert(requestFile, static_cast<const char*>(value));
    default:
      OS_LOG(1, "unsupported mode...%d", static_cast<int>(m_eosmonitormode));
      return false;
  }
}

bool COsMonitor::NicsScanSsid(const char* requestFile, void* value1, void* value2) {
  OS_TRACE("usbpnp>>> NicsScanSsid(%p,%p,%p)...", static_cast<const void*>(requestFile), value1, value2);
  switch (m_eosmonitormode) {
    case OS_MONITORMODE_FILTER: {
      OsTimeRecord now{};
      char stamp[24] = "";
      if (OsTimeGetLocal(&now, 0, nullptr) != OS_STS_SUCCESS || OsTimeFormat(&now, stamp, sizeof stamp) != OS_STS_SUCCESS)
        stamp[0] = '\0';  // a clock that cannot be read leaves the stamp empty; the request stands
      char text[sizeof kScanRequest + sizeof stamp];
      (void)SStrPrintf(text, sizeof text, kScanRequest, stamp);  // sized for the whole document
      return WriteRequest(requestFile, text);
    }
    case OS_MONITORMODE_SERVICE:
      if (m_posdnsmonitor == nullptr) return false;
      (void)m_posdnsmonitor->NicsScanSsid(requestFile, static_cast<const char*>(value1),
                                          static_cast<COsThread*>(value2));  // true whatever it does
      return true;
    default:
      OS_LOG(1, "unsupported mode...%d", static_cast<int>(m_eosmonitormode));
      return false;
  }
}

bool COsMonitor::NicsSet(void* value1, void* value2) {
  OS_TRACE("usbpnp>>> NicsSet...");
  if (m_eosmonitormode != OS_MONITORMODE_SERVICE) {
    OS_LOG(1, "not valid for this mode...%d", static_cast<int>(m_eosmonitormode));
    return false;
  }
  // The discovery monitor's own set asks for the scanners once in each form when it worked.
  return m_posdnsmonitor != nullptr &&
         m_posdnsmonitor->NicsSet(static_cast<const char*>(value1), static_cast<const char*>(value2));
}
