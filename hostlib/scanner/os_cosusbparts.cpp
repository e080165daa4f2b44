// The connection's companion objects as far as the connection uses them, and this PC's
// identifier.
#include "hostlib/scanner/os_cosusbparts.h"

#include <atomic>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/port/filesystem.h"

namespace {
OsUsbPartFactories g_factories{};
}

void OsUsbSetPartFactories(const OsUsbPartFactories* factories) {
  g_factories = factories != nullptr ? *factories : OsUsbPartFactories{};
}

COsMonitor* OsUsbMakeMonitor(int32_t mode, const char* deviceList, const char* clientName, void* callback,
                             void* callbackArg, int32_t value, char* filter, int32_t filterValue,
                             bool useNewPnpList) {
  if (g_factories.monitor != nullptr)
    return g_factories.monitor(mode, deviceList, clientName, callback, callbackArg, value, filter, filterValue,
                               useNewPnpList);
  return OS_NEW(COsMonitor, mode, deviceList, clientName, callback, callbackArg, value, filter, filterValue,
                useNewPnpList);
}

COsUsbProbe* OsUsbMakeProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList) {
  if (g_factories.probe != nullptr) return g_factories.probe(owner, pnplist, useNewPnpList);
  return OS_NEW(COsUsbProbe, owner, pnplist, useNewPnpList);
}

COsUsbPnpList* OsUsbMakePnpList(COsUsb* owner, const char* deviceXml, const char* further) {
  if (g_factories.pnplist != nullptr) return g_factories.pnplist(owner, deviceXml, further);
  // A failed construction throws; its maker answers null.
  try {
    return OS_NEW(COsUsbPnpList, owner, deviceXml, further);
  } catch (const OsUsbPnpListError&) {
    return nullptr;
  }
}

namespace {

// The identifier "pcid.txt" holds: true for a GUID of the 36-character form (into out);
// *found tells whether the file was read (out then holds its first line, trimmed).
bool ReadPcid(const char* path, char* out, size_t size, bool* found) {
  out[0] = '\0';
  *found = false;
  char* text = nullptr;
  uint32_t count = 0;
  if (OsFileReadFile(path, &text, true, 0, &count, -1) != OS_STS_SUCCESS || text == nullptr) {
    if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
    return false;
  }
  *found = true;
  char raw[64];
  SStrNcpy(raw, sizeof raw, text, sizeof raw - 1);
  OsMemFree(text, __FILE__, __LINE__, 0, true);
  SStrTrim(out, size, raw);
  OsGuid guid{};
  // The scanner knows this PC by the 36-character form; a braced one is not it.
  return GuidFromStr(&guid, out, false);
}

}  // namespace

COsWireweb::COsWireweb(int32_t maxButtons, const char* folder, void* trace, bool fullSetup, char* id,
                       size_t idSize) {
  // The test folder decides the event pipes' endpoints (UsbOpen) and the ".inquiry" file
  // once it exists; the paths take it as given.
  if (folder != nullptr && folder[0] != '\0' && OsFileExists(folder))
    SStrCpy(m_szTestFolder, sizeof m_szTestFolder, folder);
  m_pfnTrace = reinterpret_cast<void (*)(const char*)>(trace);
  // The table holds buttons 1 to 31.
  m_ulMaxButtons = maxButtons == -1 ? 9 : maxButtons < 0 || maxButtons > 31 ? 31 : static_cast<uint32_t>(maxButtons);
  OS_TRACE("event>>> maxbuttons=%u", m_ulMaxButtons);
  EstablishPcid(folder);
  // The identifier is the PC's lock owner name: the log shows its first four characters only.
  char masked[sizeof m_szPcid];
  SStrCpy(masked, sizeof masked, m_szPcid);
  for (size_t i = 4; i < sizeof masked && masked[i] != '\0'; ++i) masked[i] = '*';
  OS_TRACE("pcid is: <%s>", masked);
  if (id != nullptr && idSize != 0) SStrCpy(id, idSize, m_szPcid);
  if (fullSetup) FullSetup(folder);
}

void COsWireweb::EstablishPcid(const char* folder) {
  char* id = m_szPcid;
  const size_t idSize = sizeof m_szPcid;
  id[0] = '\0';
  char path[1024];
  const char* root = folder;
  if (root == nullptr) {
    root = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY) : nullptr;
    if (root == nullptr) root = "";
  }
  // Without a common folder there is nowhere to keep the identifier.
  if (root[0] == '\0') return;
  SStrCpy(path, sizeof path, root);
  if (folder == nullptr) {
    (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // too long: the file cannot be had
    (void)OsFilePathAppend(path, sizeof path, "filters");
  }
  // 261: there already; another failure shows when the file is written.
  (void)OsFileCreateDirectory(path, nullptr);
  (void)OsFilePathAppend(path, sizeof path, "pcid.txt");

  char kept[64];
  bool found = false;
  if (ReadPcid(path, kept, sizeof kept, &found)) {
    SStrCpy(id, idSize, kept);
    return;
  }
  if (found) {
    OS_LOG(1, "Bad pcid (we'll try to make a new one)...<%s>", kept);
    (void)OsFileDelete(path, OS_FILETYPE_FILE, false, false);  // gone already: the same
  }
  char fresh[64];
  if (!GuidCreate(fresh, sizeof fresh, nullptr, false)) return;
  // The file is made only where there is none, whole: written beside it under a name of
  // this attempt's own, then moved in without replacing. Processes that start together
  // thus all keep the one identifier that the first move left in the file.
  char temp[1024];
  SStrCpy(temp, sizeof temp, path);
  char* slash = strrchr(temp, '/');
  // The file layer logs the path: the name must not show the identifier.
  static std::atomic<uint32_t> attempts{0};
  char name[96];
  (void)SStrPrintf(name, sizeof name, "pcid.%llu.%u.tmp", static_cast<unsigned long long>(OsProcessGetId()),
                   static_cast<unsigned>(attempts.fetch_add(1)));  // fits
  if (slash != nullptr) slash[1] = '\0';
  (void)OsFilePathAppend(temp, sizeof temp, name);  // too long: the write below fails
  if (OsFileWriteShared(temp, fresh, false, 5000) != OS_STS_SUCCESS) {
    OS_LOG(1, "OsFileWriteFile failed...<%s>", path);
    SStrCpy(id, idSize, fresh);
    return;
  }
  const bool moved = OsPortMoveFile(temp, path);
  if (!moved) (void)OsFileDelete(temp, OS_FILETYPE_FILE, false, false);  // left by a refused move only
  if (!moved && ReadPcid(path, kept, sizeof kept, &found)) {
    SStrCpy(id, idSize, kept);  // another process made it first
    return;
  }
  if (!moved) OS_LOG(1, "OsFileWriteFile failed...<%s>", path);
  SStrCpy(id, idSize, fresh);
}
