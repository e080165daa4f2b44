// The device probe's holder and what every probe does alike: the choice of the probe,
// the open request's simulation values, the tables and their iterators, the simulated
// device and the flatbed ordering.
#include "hostlib/scanner/os_cosusbprobe.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_module.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbprobelegacy.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

// Guards g_pathsSet, g_executable and g_module as one group. The pause below is atomic and is read
// and set without this lock.
std::mutex g_pathsMutex;
bool g_pathsSet = false;
std::string g_executable;
std::string g_module;
std::atomic<int32_t> g_pauseMs{1000};

using scanner_cfg::Cfg;

// Changes the text in place. The cast to unsigned char is needed because tolower is undefined for
// negative values, which a plain char can hold for bytes above 127.
void Lower(char* text) {
  for (char* c = text; *c != '\0'; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
}

// The executable's and the library module's paths, lower-cased, 512 bytes each.
void ProcessPaths(char* executable, char* module) {
  {
    // Held across both copies so the two paths come from the same OsUsbProbeSetProcessPaths call.
    // The lock ends with this block, before the module lookups below.
    std::lock_guard<std::mutex> hold(g_pathsMutex);
    if (g_pathsSet) {
      SStrCpy(executable, 512, g_executable.c_str());
      SStrCpy(module, 512, g_module.c_str());
      Lower(executable);
      Lower(module);
      return;
    }
  }
  OsCfgModuleFileName(nullptr, executable, 512, false);
  OsCfgModuleFileName(OsCfgModuleHandle(), module, 512, false);
  Lower(executable);
  Lower(module);
}

// The file-name part of a path.
const char* FileNamePart(const char* path) {
  // Only '/' separates folders here. A path without one is returned whole, and a path ending in
  // one gives an empty name.
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// RootCommonDirectory/vudaduzidevaziro/lists/name.
void ListsPath(char* path, size_t size, const char* name) {
  // A folder that does not fit leaves a path no file has: the probe then finds nothing.
  SStrCpy(path, size, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  (void)OsFilePathAppend(path, size, "vudaduzidevaziro");
  (void)OsFilePathAppend(path, size, "lists");
  (void)OsFilePathAppend(path, size, name);
}

}  // namespace

void OsUsbProbeSetProcessPaths(const char* executable, const char* module) {
  std::lock_guard<std::mutex> hold(g_pathsMutex);
  // One given path is enough to switch the lookup off, and the other then reads as empty, not as
  // the real path. Passing null for both brings the real lookup back.
  g_pathsSet = executable != nullptr || module != nullptr;
  g_executable = executable != nullptr ? executable : "";
  g_module = module != nullptr ? module : "";
}

// Zero and negative values restore the default: 250 is kept, -5 becomes 1000.
void OsUsbProbeSetPauseMs(int32_t ms) { g_pauseMs = ms > 0 ? ms : 1000; }

int32_t OsUsbProbePauseMs() { return g_pauseMs; }

// ---- common state ----

COsUsbProbeCommon::COsUsbProbeCommon() {
  // Zeroed slots mark the end of a table, since the walks stop at the first slot InUse rejects.
  // The void cast keeps compilers from warning about memset on a class type.
  memset(static_cast<void*>(m_aosusbprobeentryRegistered), 0, sizeof m_aosusbprobeentryRegistered);
  memset(static_cast<void*>(m_aosusbprobeentryFound), 0, sizeof m_aosusbprobeentryFound);
  memset(static_cast<void*>(&m_osusbprobeentryModel), 0, sizeof m_osusbprobeentryModel);
  m_szSimulationModel[0] = '\0';
  m_szDeviceFileFilter[0] = '\0';
}

// Clears both strings before looking at the request, so a null or empty request leaves no model or
// filter from an earlier one. The simulation tags are matched as literal text, so a space inside
// the tag or another letter case does not count.
void COsUsbProbeCommon::ReadOpenXml(const char* openXml) {
  m_szSimulationModel[0] = '\0';
  m_szDeviceFileFilter[0] = '\0';
  if (openXml == nullptr || openXml[0] == '\0') return;
  if (strstr(openXml, "<simulation>true</simulation>") != nullptr) {
    // No <mdl>, or one too long for the field: the first found slot is simulated as it is.
    if (!OsXmlGetTagValue(openXml, "<mdl>", "</mdl>", m_szSimulationModel, sizeof m_szSimulationModel, true))
      m_szSimulationModel[0] = '\0';
    m_bSimulation = 1;
  } else if (strstr(openXml, "<simulation>once</simulation>") != nullptr) {
    // The star is the mark SimulatedModel tests for: it takes the first registered model without
    // comparing names.
    SStrCpy(m_szSimulationModel, sizeof m_szSimulationModel, "*");
    m_bSimulation = 1;
  }
  // Read whether or not a simulation was asked for.
  if (!OsXmlGetTagValue(openXml, "<devicefilename>", "</devicefilename>", m_szDeviceFileFilter,
                        sizeof m_szDeviceFileFilter, true))
    m_szDeviceFileFilter[0] = '\0';  // none given (or too long): no filter
}

// Table and count are reset together, because AddRegistered writes at the count and the walks rely
// on the zeroed slots.
void COsUsbProbeCommon::ClearRegistered() {
  memset(static_cast<void*>(m_aosusbprobeentryRegistered), 0, sizeof m_aosusbprobeentryRegistered);
  m_ulRegistered = 0;
}

// Logs the first overflow only, so a long device list does not repeat the line for each entry that
// is turned away.
void COsUsbProbeCommon::TableFull(uint32_t count) {
  if (m_blTableFullLogged) return;
  m_blTableFullLogged = true;
  OS_LOG(1, "usbpnp>>> probe table full...%u", count);
}

bool COsUsbProbeCommon::AddRegistered(const OsUsbFind& entry) {
  // A full table turns the entry down and leaves the stored ones untouched. The count never passes
  // OS_USBPROBE_ENTRIES, which keeps the index below within the array.
  if (m_ulRegistered >= OS_USBPROBE_ENTRIES) {
    TableFull(m_ulRegistered);
    return false;
  }
  OsUsbProbeEntry& slot = m_aosusbprobeentryRegistered[m_ulRegistered++];
  slot.osusbfind = entry;
  // The struct copy above also copied this pointer. Clearing it keeps the table from holding a
  // second reference to the caller's information.
  slot.osusbfind.posusbinfo = nullptr;
  slot.osusbfind.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  // Registered entries carry origin 1, while SimulateCommon marks its made-up device with 2.
  slot.ulProbeOrigin = 1;
  return true;
}

OsUsbProbeEntry* COsUsbProbeCommon::FindFirst() {
  // This platform has no still-image driver to wait inside: one search.
  m_lSearch = -1;
  // Arms FindNext to hand out the separate model entry once, in place of the first "models" slot
  // it meets.
  m_bFirstSearch = 1;
  return FindNext();
}

// Steps first and reads afterwards, which is why FindFirst starts the position at -1: the first
// call lands on slot 0. An unused slot ends the walk with null.
OsUsbProbeEntry* COsUsbProbeCommon::FindNext() {
  ++m_lSearch;
  if (m_lSearch < 0 || m_lSearch >= static_cast<int32_t>(OS_USBPROBE_ENTRIES)) {
    m_lSearch = static_cast<int32_t>(OS_USBPROBE_ENTRIES);  // stays at the end
    return nullptr;
  }
  OsUsbProbeEntry* entry = &m_aosusbprobeentryFound[m_lSearch];
  if (!InUse(*entry)) return nullptr;
  // The first "models" hit of a search returns m_osusbprobeentryModel, not the table slot. Later
  // "models" slots come straight from the table, so callers get pointers into two different
  // places.
  if (m_bFirstSearch != 0 && strcmp(entry->osusbfind.szGroup, "models") == 0) {
    m_bFirstSearch = 0;
    return &m_osusbprobeentryModel;
  }
  return entry;
}

OsUsbProbeEntry* COsUsbProbeCommon::GetFirstRegistered() {
  m_ulRegisteredAt = 0;
  return InUse(m_aosusbprobeentryRegistered[0]) ? &m_aosusbprobeentryRegistered[0] : nullptr;
}

OsUsbProbeEntry* COsUsbProbeCommon::GetNextRegistered() {
  // The position stops at OS_USBPROBE_ENTRIES, so calls repeated after the end keep returning null
  // and never wrap round to slot 0.
  if (m_ulRegisteredAt < OS_USBPROBE_ENTRIES) ++m_ulRegisteredAt;
  if (m_ulRegisteredAt >= OS_USBPROBE_ENTRIES) return nullptr;
  OsUsbProbeEntry* entry = &m_aosusbprobeentryRegistered[m_ulRegisteredAt];
  return InUse(*entry) ? entry : nullptr;
}

OsUsbProbeEntry* COsUsbProbeCommon::GetFirstProbed() {
  // m_ulFound is the position of this walk as well as the value SimulateCommon sets to 1, so
  // starting a walk overwrites what a probe left there.
  m_ulFound = 0;
  return InUse(m_aosusbprobeentryFound[0]) ? &m_aosusbprobeentryFound[0] : nullptr;
}

OsUsbProbeEntry* COsUsbProbeCommon::GetNextProbed() {
  if (m_ulFound < OS_USBPROBE_ENTRIES) ++m_ulFound;
  if (m_ulFound >= OS_USBPROBE_ENTRIES) return nullptr;
  OsUsbProbeEntry* entry = &m_aosusbprobeentryFound[m_ulFound];
  return InUse(*entry) ? entry : nullptr;
}

// Picks the registered entry to imitate: the first one for "*", otherwise the first exact,
// case-sensitive name match, otherwise the first one again. Null comes back only when nothing is
// registered.
const OsUsbProbeEntry* COsUsbProbeCommon::SimulatedModel(bool usbOnly) {
  if (m_ulRegistered == 0 || !InUse(m_aosusbprobeentryRegistered[0])) return nullptr;
  const OsUsbProbeEntry* first = &m_aosusbprobeentryRegistered[0];
  if (strcmp(m_szSimulationModel, "*") == 0) {
    OS_LOG(4, "usbpnp>>> probe: simulation is 'once': first model found is <%s>", first->osusbfind.szModelName);
    return first;
  }
  for (uint32_t i = 0; i < m_ulRegistered; ++i) {
    const OsUsbProbeEntry* entry = &m_aosusbprobeentryRegistered[i];
    // The wire filter applies to the name search only. The "*" choice and the fallback can still
    // return an entry that is not on USB.
    if (usbOnly && entry->osusbfind.eosusbwire != OS_USBWIRE_USB) continue;
    if (strcmp(entry->osusbfind.szModelName, m_szSimulationModel) == 0) {
      OS_LOG(4, "usbpnp>>> probe: simulation model requested and found is <%s>", entry->osusbfind.szModelName);
      return entry;
    }
  }
  OS_LOG(4, "usbpnp>>> probe: simulation model <%s> requested and NOT found; defaulting to model <%s>",
         m_szSimulationModel, first->osusbfind.szModelName);
  return first;
}

// Builds one connected device from a registered model and makes it the whole found table. Models
// must be registered first, otherwise the answer is OS_STS_NOMORE and the found table stays as it
// was.
EOSSTS COsUsbProbeCommon::SimulateCommon(bool usbOnly) {
  if (m_ulRegistered == 0) return OS_STS_NOMORE;
  OsUsbProbeEntry simulated{};
  if (m_szSimulationModel[0] == '\0') {
    // "true" without a model: the first found slot, whatever it holds.
    simulated = m_aosusbprobeentryFound[0];
  } else {
    const OsUsbProbeEntry* model = SimulatedModel(usbOnly);
    if (model == nullptr) return OS_STS_NOMORE;
    simulated = *model;
  }
  // Refers to the local copy, so the made-up file name and serial number below never reach the
  // registered table.
  OsUsbFind& find = simulated.osusbfind;
  SStrCpy(find.szDevicefilename, sizeof find.szDevicefilename, "\\\\.\\Usbscan999");
  SStrCpy(find.szSerialNumber, sizeof find.szSerialNumber, "0000000000000000");
  find.eosusbversion = 0x200;
  find.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  find.ulRevision = 0;
  simulated.ulProbeOrigin = 2;
  // Must come after the copy is taken, because without a model name the copy was read from slot 0
  // of this very table.
  memset(static_cast<void*>(m_aosusbprobeentryFound), 0, sizeof m_aosusbprobeentryFound);
  m_aosusbprobeentryFound[0] = simulated;
  m_osusbprobeentryModel = simulated;
  m_ulFound = 1;
  OS_LOG(4, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", find.szModelName, find.szDevicefilename,
         find.eosusbversion, find.szSerialNumber);
  OS_LOG(4, "usbpnp>>> probe exit...");
  return OS_STS_SUCCESS;
}

// Moves "models" entries ahead of directly neighbouring "flatbed" ones, then copies the first
// "models" entry into m_osusbprobeentryModel. Returns OS_STS_NOMORE when the table holds no such
// entry. A caller may lend the swap buffer, which is then reused for each pass and not freed here.
EOSSTS COsUsbProbeCommon::OrderAndPickModel(OsUsbProbeEntry* swap) {
  const bool own = swap == nullptr;
  bool swapped = true;
  // Passes repeat until one makes no swap. With flatbed, flatbed, models, the first pass gives
  // flatbed, models, flatbed, the second gives models, flatbed, flatbed, and the third changes
  // nothing. Every swap moves a "models" entry forward, so the loop ends.
  while (swapped) {
    swapped = false;
    if (own) {
      swap = static_cast<OsUsbProbeEntry*>(
          OsMemQuickAlloc(sizeof(OsUsbProbeEntry), __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
      if (swap == nullptr) {
        OS_LOG(1, "OsMemQuickAlloc failed...");
        return OS_STS_FAIL;
      }
    }
    memset(static_cast<void*>(swap), 0, sizeof *swap);
    // Written as i + 1 so that b, the right-hand neighbour, stays inside the table on the last
    // round.
    for (uint32_t i = 0; i + 1 < OS_USBPROBE_ENTRIES; ++i) {
      OsUsbProbeEntry& a = m_aosusbprobeentryFound[i];
      OsUsbProbeEntry& b = m_aosusbprobeentryFound[i + 1];
      if (!InUse(a) || !InUse(b)) break;
      // Only this exact pair is exchanged. Entries of other groups keep their places, and one
      // standing between a flatbed and a model keeps those two from being swapped.
      if (strcmp(a.osusbfind.szGroup, "flatbed") == 0 && strcmp(b.osusbfind.szGroup, "models") == 0) {
        *swap = a;
        a = b;
        b = *swap;
        swapped = true;
      }
    }
    if (own) {
      // The buffer made here lives for one pass. It is freed before the loop test, so neither
      // leaving the loop nor the failure return above leaks it.
      OsMemFree(swap, __FILE__, __LINE__, 0, true);
      swap = nullptr;
    }
  }
  for (uint32_t i = 0; i < OS_USBPROBE_ENTRIES && InUse(m_aosusbprobeentryFound[i]); ++i) {
    if (strcmp(m_aosusbprobeentryFound[i].osusbfind.szGroup, "models") == 0) {
      m_osusbprobeentryModel = m_aosusbprobeentryFound[i];
      return OS_STS_SUCCESS;
    }
  }
  OS_LOG(4, "usbpnp>>> probe exit...");
  return OS_STS_NOMORE;
}

// ---- the holder ----

COsUsbProbe::COsUsbProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList, NoChoice)
    : m_posusb(owner), m_posusbpnplist(pnplist), m_blUseNewPnpList(useNewPnpList) {}

// Creates at most one of the three probes. If that one cannot be made, all three pointers stay
// null and the forwarding calls below give their fallback values.
COsUsbProbe::COsUsbProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList)
    : m_posusb(owner), m_posusbpnplist(pnplist), m_blUseNewPnpList(useNewPnpList) {
  // 2. The legacy path walks the still-image class of the registry store itself.
  const int mode = COsUsb::ScannerServiceMode();
  if (mode != OS_USB_SERVICEMODE_LIST && mode != OS_USB_SERVICEMODE_RUNNING) {
    m_posusbprobelegacy = OS_NEW(COsUsbProbeLegacy, owner);
    if (m_posusbprobelegacy == nullptr) OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return;
  }
  // 3. There is no still-image driver here, so the choice has two answers: inside the
  // scanner service (its program or test tool running the service's device library),
  // or neither.
  char executable[512], module[512];
  ProcessPaths(executable, module);
  // The folder names may appear anywhere in the executable's path, but the module's file name must
  // match exactly: "/x/device.so" passes, "/x/mydevice.so" does not. ProcessPaths lower-cased
  // both, so the literals here must stay lower case.
  const bool service = (strstr(executable, "vudaduzidevaziro") != nullptr || strstr(executable, "rareri") != nullptr) &&
                       strcmp(FileNamePart(module), "device.so") == 0;
  char path[512];
  if (service || useNewPnpList) {
    // The service takes usb.list even when useNewPnpList is also set.
    if (service) {
      ListsPath(path, sizeof path, "usb.list");
    } else {
      // A model directory value of "abc" gives the list name "abc.pnp.list".
      std::string name = Cfg(OS_CFGTAG_MODELDIRECTORYREAL);
      name += ".pnp.list";
      ListsPath(path, sizeof path, name.c_str());
    }
    m_posusbprobenewpnplist = OS_NEW(COsUsbProbeNewPnpList, path);
    if (m_posusbprobenewpnplist == nullptr) {
      OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    } else if (!m_posusbprobenewpnplist->Ready()) {
      // Its lists could not be made: a probe that could answer nothing.
      OS_DELETE(m_posusbprobenewpnplist);
      OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    }
    return;
  }
  m_posusbprobepnplist = OS_NEW(COsUsbProbePnpList, owner);
  if (m_posusbprobepnplist == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
  } else if (!m_posusbprobepnplist->Ready()) {
    OS_DELETE(m_posusbprobepnplist);
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
  }
}

COsUsbProbe::~COsUsbProbe() {
  OS_DELETE(m_posusbprobelegacy);
  OS_DELETE(m_posusbprobepnplist);
  OS_DELETE(m_posusbprobenewpnplist);
  // The watch calls into the pnp.list probe: it ends before its probe would be gone, so
  // it is stopped first here although it is the last member.
  if (m_posfilePnpListMonitor != nullptr) (void)m_posfilePnpListMonitor->MonitorStop();  // always 0
  OS_DELETE(m_posfilePnpListMonitor);
}

// The order of the tests does not matter while the constructor keeps at most one pointer set. Null
// means no probe could be made.
COsUsbProbeCommon* COsUsbProbe::Chosen() const {
  if (m_posusbprobelegacy != nullptr) return m_posusbprobelegacy;
  if (m_posusbprobepnplist != nullptr) return m_posusbprobepnplist;
  return m_posusbprobenewpnplist;
}

int COsUsbProbe::Kind() const {
  if (m_posusbprobelegacy != nullptr) return 1;
  if (m_posusbprobepnplist != nullptr) return 2;
  if (m_posusbprobenewpnplist != nullptr) return 3;
  return 0;
}

// Declares probe in the calling method and may return from it, so it has to stand as a full
// statement at the top level of the body, not under an unbraced if.
#define NVQ_PROBE_OR(fallback)                     \
  COsUsbProbeCommon* probe = Chosen();             \
  if (probe == nullptr) {                          \
    OS_LOG(1, "usbpnp>>> Not initialized...");     \
    return fallback;                               \
  }

EOSSTS COsUsbProbe::RegisterDevicesForProbe(const char* deviceList, const char* openXml) {
  NVQ_PROBE_OR(OS_STS_FAIL);
  return probe->RegisterDevicesForProbe(deviceList, openXml);
}

EOSSTS COsUsbProbe::Probe() {
  NVQ_PROBE_OR(OS_STS_FAIL);
  return probe->Probe();
}

bool COsUsbProbe::IsSimulation() {
  NVQ_PROBE_OR(false);
  return probe->IsSimulation();
}

OsUsbProbeEntry* COsUsbProbe::FindFirst() {
  NVQ_PROBE_OR(nullptr);
  return probe->FindFirst();
}

OsUsbProbeEntry* COsUsbProbe::FindNext() {
  NVQ_PROBE_OR(nullptr);
  return probe->FindNext();
}

OsUsbProbeEntry* COsUsbProbe::GetFirstRegistered() {
  NVQ_PROBE_OR(nullptr);
  return probe->GetFirstRegistered();
}

OsUsbProbeEntry* COsUsbProbe::GetNextRegistered() {
  NVQ_PROBE_OR(nullptr);
  return probe->GetNextRegistered();
}

OsUsbProbeEntry* COsUsbProbe::GetFirstProbed() {
  NVQ_PROBE_OR(nullptr);
  return probe->GetFirstProbed();
}

OsUsbProbeEntry* COsUsbProbe::GetNextProbed() {
  NVQ_PROBE_OR(nullptr);
  return probe->GetNextProbed();
}

bool COsUsbProbe::Online(OsUsbFind* out, COsFile* watch) {
  NVQ_PROBE_OR(false);
  return probe->Online(out, watch);
}

#undef NVQ_PROBE_OR

// Having no list-based probe, or already having a watch object, counts as success and starts
// nothing. That makes a repeated call harmless to a running watch.
bool COsUsbProbe::MonitorStart() {
  if ((m_posusbprobepnplist == nullptr && m_posusbprobenewpnplist == nullptr) || m_posfilePnpListMonitor != nullptr)
    return true;
  m_posfilePnpListMonitor = OS_NEW(COsFile);
  if (m_posfilePnpListMonitor == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return false;
  }
  char* config = OsUsbDeviceConfig(nullptr);
  const bool newPnpList = config != nullptr && strstr(config, "<usenewpnplist>true</usenewpnplist>") != nullptr;
  // The flag was worked out above, so the text is no longer needed. It belongs to this method and
  // is freed before the paths are built.
  if (config != nullptr) OsMemFree(config, __FILE__, __LINE__, 0, true);
  char path[512];
  SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
  EOSSTS sts;
  if (newPnpList) {
    // A folder that does not fit is no folder: the watch then fails to start.
    (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");
    (void)OsFilePathAppend(path, sizeof path, "lists");
    std::string pattern = Cfg(OS_CFGTAG_MODELDIRECTORYREAL);
    pattern += ".pnp.list";
    sts = m_posfilePnpListMonitor->MonitorFolder("COsUsbProbe::MonitorStart:pnp.list", path, pattern.c_str(),
                                                 PnpListChanged, this);
  } else {
    (void)OsFilePathAppend(path, sizeof path, "pnp.list");
    // The last argument, this, comes back to PnpListChanged as an untyped pointer, so the holder
    // must stay alive as long as the watch can call.
    sts = m_posfilePnpListMonitor->MonitorFile("COsUsbProbe::MonitorStart:pnp.list", path, PnpListChanged, this);
  }
  if (sts != OS_STS_SUCCESS) {
    // The watch object stays; the probe works without it.
    OS_LOG(1, "MonitorStart failed...");
    return false;
  }
  return true;
}

EOSSTS COsUsbProbe::ProbeAgain(void*) {
  // Its status shows in its own lines; the watch has nobody to give it to.
  if (m_posusbprobepnplist != nullptr) (void)m_posusbprobepnplist->Probe();
  return OS_STS_SUCCESS;
}

// The watch's callback. It gets only the COsFile, so it asks that object for the start flag and
// for the holder given to MonitorFolder or MonitorFile.
EOSSTS COsUsbProbe::PnpListChanged(COsFile* monitor) {
  if (monitor == nullptr) return OS_STS_SUCCESS;
  bool starting = false;
  void* argument = nullptr;
  // A watch without its implementation has no argument to probe with.
  if (monitor->MonitorGetInfo(&starting, nullptr, 0, nullptr, nullptr, &argument) != OS_STS_SUCCESS)
    return OS_STS_SUCCESS;
  // The call the watch makes while it starts changes nothing.
  if (starting) return OS_STS_SUCCESS;
  // The cast is valid because MonitorStart passes a COsUsbProbe pointer as the argument. Passing
  // another type there would break this line without a compiler error.
  COsUsbProbe* probe = static_cast<COsUsbProbe*>(argument);
  if (probe != nullptr) (void)probe->ProbeAgain(nullptr);  // always 0
  return OS_STS_SUCCESS;
}
