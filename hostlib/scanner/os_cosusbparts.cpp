// The connection's companion objects as far as the connection uses them, and this PC's
// identifier.
#include "hostlib/scanner/os_cosusbparts.h"

#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/port/access.h"
#include "hostlib/port/file.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/replace.h"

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
// *found tells whether the file was read (out then holds its first line, trimmed). The
// folder is shared: a link under the name is never read through, and counts as a file
// without an identifier. A file others may read (as earlier versions made it) is given
// the profile where this account may change it.
bool ReadPcid(const char* path, const OsPortAccessProfile& profile, char* out, size_t size, bool* found) {
  out[0] = '\0';
  *found = false;
  OsPortFile* file = OsPortFileOpenNoFollow(path, OS_PORT_OPEN_EXISTING, OS_PORT_ACCESS_READ,
                                            OS_PORT_SHARE_READ | OS_PORT_SHARE_WRITE);
  if (file == nullptr) {
    *found = OsPortIsLink(path);
    OsSetLastError(OS_ERROR_SUCCESS);  // missing or unreadable: the caller decides
    return false;
  }
  uint32_t owner = 0;
  uint32_t mode = 0;
  bool regular = false;
  if (OsPortFileOwner(file, &owner, &mode, &regular) && regular && (mode & 07) != 0 &&
      !OsPortFileApplyProfile(file, &profile)) {
    OS_LOG(4, "SetFullAccess failed...<%s>", path);  // another account's file: its owner's to close
    OsSetLastError(OS_ERROR_SUCCESS);
  }
  char raw[64] = {};
  uint32_t count = 0;
  *found = OsPortFileRead(file, raw, sizeof raw - 1, &count);
  OsPortFileClose(file);
  if (!*found) {
    OsSetLastError(OS_ERROR_SUCCESS);  // read as a file that cannot be read
    return false;
  }
  raw[count] = '\0';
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
  // Shared with every account's processes; 261: there already; another failure shows
  // when the file is written.
  (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());
  (void)OsFilePathAppend(path, sizeof path, "pcid.txt");

  // The identifier is a credential to the hub's single-user mode: the file is its
  // owner's and the shared group's alone (its owner's without the group setting).
  OsPortAccessProfile profile{};
  OsCfgSecurityGeneralProfile(&profile);
  char kept[64];
  bool found = false;
  if (ReadPcid(path, profile, kept, sizeof kept, &found)) {
    SStrCpy(id, idSize, kept);
    return;
  }
  if (found) {
    OS_LOG(1, "Bad pcid (we'll try to make a new one)...<%s>", kept);
    // The name goes, a link as a link; gone already: the same.
    if (!OsPortDeleteFile(path)) OsSetLastError(OS_ERROR_SUCCESS);
  }
  char fresh[64];
  if (!GuidCreate(fresh, sizeof fresh, nullptr, false)) return;
  // The file is made only where there is none, whole and flushed, with that access
  // before its first byte: written beside it and renamed in without replacing, so
  // processes that start together all keep the one identifier that the first rename
  // left in the file.
  const OsPortBytes piece{fresh, strlen(fresh)};
  if (OsPortCreateContents(path, &piece, 1, &profile)) {
    SStrCpy(id, idSize, fresh);
    return;
  }
  const bool taken = OsGetLastError() == OS_ERROR_ALREADY_EXISTS;
  OsSetLastError(OS_ERROR_SUCCESS);
  if (taken && ReadPcid(path, profile, kept, sizeof kept, &found)) {
    SStrCpy(id, idSize, kept);  // another process made it first
    return;
  }
  OS_LOG(1, "OsFileWriteFile failed...<%s>", path);
  SStrCpy(id, idSize, fresh);
}
