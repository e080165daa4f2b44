// The list-file probe: usb.list or the client's own list file of the service's lists
// folder; only "models" entries the driver registered are found.
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbprobe.h"
#include "hostlib/system/os_cosfile.h"

namespace {

// usb.list appears within this many checks (one a second) or the probe gives up.
constexpr int kUsbListChecks = 60;
// Both Probe and the usb.list case of Online use this count and pause before every attempt except
// the first, so ten attempts mean at most nine pauses: about nine seconds at 1,000 ms each.
constexpr int kAttempts = 10;

}  // namespace

// Either list can stay null after a failed allocation. The operations below use both without a
// null test, so Ready() has to be true before any of them is called.
COsUsbProbeNewPnpList::COsUsbProbeNewPnpList(const char* path) {
  SStrCpy(m_szPath, sizeof m_szPath, path != nullptr ? path : "");
  m_posdevicelistRegistered = OS_NEW(COsDeviceList);
  if (m_posdevicelistRegistered == nullptr) OS_LOG(1, "OsMemNew failed...");
  m_posdevicelistFile = OS_NEW(COsDeviceList);
  if (m_posdevicelistFile == nullptr) OS_LOG(1, "OsMemNew failed...");
}

COsUsbProbeNewPnpList::~COsUsbProbeNewPnpList() {
  OS_DELETE(m_posdevicelistRegistered);
  OS_DELETE(m_posdevicelistFile);
}

// A substring match on the whole path. The answer changes three things: which wires get
// registered, whether Probe waits for the file, and how often Online retries.
bool COsUsbProbeNewPnpList::IsUsbList() const { return strstr(m_szPath, "usb.list") != nullptr; }

// The table is emptied before the load, so a failed load leaves no registered models behind from
// an earlier request.
EOSSTS COsUsbProbeNewPnpList::RegisterDevicesForProbe(const char* deviceList, const char* openXml) {
  ReadOpenXml(openXml);
  ClearRegistered();
  // Load empties the registered list first.
  const bool allFolders = deviceList == nullptr || deviceList[0] == '\0';
  if (m_posdevicelistRegistered->Load(allFolders, allFolders ? nullptr : deviceList) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Load failed...");
    return OS_STS_FAIL;
  }
  COsLnk* lnk = m_posdevicelistRegistered->Lnk();
  if (lnk == nullptr) return OS_STS_SUCCESS;
  const bool usbOnly = IsUsbList();
  // LockFirst pairs with the Unlock after the loop, which also runs when the list is empty. A
  // return added inside the loop would leave the list locked.
  for (void* item = lnk->LockFirst("COsUsbProbeNewPnpList::RegisterDevicesForProbe", __FILE__, __LINE__, true);
       item != nullptr; item = lnk->Next(item)) {
    const OsUsbFind& entry = *static_cast<const OsUsbFind*>(item);
    // This narrows the registered table only. The registered list still holds the models of every
    // wire, and Probe looks devices up in that list, not in the table.
    if (usbOnly && entry.eosusbwire != OS_USBWIRE_USB) continue;
    (void)AddRegistered(entry);  // a full table has logged its line
  }
  m_posdevicelistRegistered->Unlock();
  return OS_STS_SUCCESS;
}

// Loads the file into the file list, replacing what it held. Callers may use Lnk() without a null
// test only after a true answer. logEach is false for Online, whose presence checks fail without a
// line.
bool COsUsbProbeNewPnpList::ReadFileList(bool quiet, bool logEach) {
  char* text = nullptr;
  uint32_t count = 0;
  const EOSSTS read = OsFileReadFile(m_szPath, &text, quiet, 0, &count, 10000);
  if (read != OS_STS_SUCCESS || text == nullptr) {
    if (logEach) OS_LOG(1, "usbpnp>>> OsFileReadFile failed...");
    // A failed read may still have handed over a buffer, so it is released on this path too.
    if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
    return false;
  }
  const EOSSTS loaded = m_posdevicelistFile->Load(true, text);
  OsMemFree(text, __FILE__, __LINE__, 0, true);
  if (loaded != OS_STS_SUCCESS) {
    if (logEach) OS_LOG(1, "usbpnp>>> Load failed...");
    return false;
  }
  // An empty list counts as a failed read: Probe then tries again, and Online reports the device
  // as gone.
  if (m_posdevicelistFile->Lnk() == nullptr || m_posdevicelistFile->Lnk()->IsEmpty()) {
    if (logEach) OS_LOG(1, "usbpnp>>> LinkIsEmpty is true...");
    return false;
  }
  return true;
}

EOSSTS COsUsbProbeNewPnpList::Probe() {
  if (m_bSimulation != 0) return Simulate();
  OS_LOG(4, "usbpnp>>> probe COsUsbProbeNewPnpList::Probe() enter");
  // 1. Load empties the file list before each read.
  // 2. The service writes usb.list once it has looked at the USB devices.
  if (IsUsbList()) {
    int checks = 0;
    // The pause follows the count, so the 60th failed check returns at once: 59 pauses, about 59
    // seconds at 1,000 ms.
    while (OsFileExists(m_szPath) == 0) {
      OS_LOG(1, "usbpnp>>> COsUsbProbeNewPnpList::Probe: waiting for the usb.list file show up...");
      if (++checks >= kUsbListChecks) {
        OS_LOG(1, "usbpnp>>> failed to find a device in the 'models' group...");
        return OS_STS_NOMORE;
      }
      (void)OsSleep(OsUsbProbePauseMs(), __FILE__, __LINE__);  // always its argument
    }
  }
  // 3.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt != 0) (void)OsSleep(OsUsbProbePauseMs(), __FILE__, __LINE__);
    if (!ReadFileList(true, true)) continue;
    // Cleared only after a good read. Just the first 32 slots are wiped, because the upper 32 are
    // working space for Online.
    m_ulFound = 0;
    memset(static_cast<void*>(m_aosusbprobeentryFound), 0, sizeof(OsUsbProbeEntry) * OS_USBPROBE_ENTRIES);
    COsLnk* lnk = m_posdevicelistFile->Lnk();
    for (void* item = lnk->LockFirst("COsUsbProbeNewPnpList::Probe", __FILE__, __LINE__, true); item != nullptr;
         item = lnk->Next(item)) {
      const OsUsbFind& entry = *static_cast<const OsUsbFind*>(item);
      if (strcmp(entry.szGroup, "models") != 0) continue;
      // The result is only compared with null after the Unlock. Reading through the pointer at
      // that point would happen without the lock.
      const OsUsbFind* registered = m_posdevicelistRegistered->Find("COsUsbProbeNewPnpList::Probe", __FILE__,
                                                                    __LINE__, &entry, false, false);
      m_posdevicelistRegistered->Unlock();
      if (registered == nullptr) continue;
      if (m_ulFound >= OS_USBPROBE_ENTRIES) {
        TableFull(m_ulFound);
        continue;
      }
      m_aosusbprobeentryFound[m_ulFound].osusbfind = entry;
      // The structure copy takes the pointer along. It is cleared so that the found entry does not
      // refer to something reached through a list that the next load empties.
      m_aosusbprobeentryFound[m_ulFound].osusbfind.posusbinfo = nullptr;
      m_aosusbprobeentryFound[m_ulFound].ulProbeOrigin = 2;
      ++m_ulFound;
    }
    m_posdevicelistFile->Unlock();
    // A readable list without a registered "models" device is retried just like a failed read,
    // since the device may be listed a moment later.
    if (m_ulFound == 0) continue;
    // File order decides: with a "flatbed" entry followed by registered "models" entries A and B,
    // slot 0 and the model entry both become A.
    m_osusbprobeentryModel = m_aosusbprobeentryFound[0];
    const OsUsbFind& m = m_osusbprobeentryModel.osusbfind;
    OS_LOG(4, "usbpnp>>> probe: <%d:%x> <%s> <%04x:%04x> <%s> <%s> <%s> <%s>", m.eosusbwire, m.eosusbversion,
           m.szModelName, m.lVid, m.lPid, m.szDevicefilename, m.szSerialNumber, m.szLockPortIn, m.szLockPortOut);
    return OS_STS_SUCCESS;
  }
  // 4.
  OS_LOG(1, "usbpnp>>> failed to find a device in the 'models' group...");
  return OS_STS_NOMORE;
}

// Builds the device in a temporary record, adds that to the file list and merges it into found
// slot 0. Unlike SimulateCommon it succeeds without a registered model.
EOSSTS COsUsbProbeNewPnpList::Simulate() {
  OS_LOG(4, "usbpnp>>> probe simulating...");
  OsUsbFind simulated{};
  SStrCpy(simulated.szDevicefilename, sizeof simulated.szDevicefilename, "\\\\.\\Usbscan999");
  simulated.eosusbversion = 0x200;
  simulated.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  OsUsbFind& first = m_aosusbprobeentryFound[0].osusbfind;
  // Written straight into the found slot, not into the temporary record, so the entry added to the
  // file list does not receive this serial number.
  SStrCpy(first.szSerialNumber, sizeof first.szSerialNumber, "0000000000000000");
  // The model by the common rules (all wires); an empty table simulates the values alone.
  const OsUsbProbeEntry* model = m_szSimulationModel[0] != '\0' ? SimulatedModel() : nullptr;
  if (model != nullptr) (void)COsDeviceList::EntryUpdate(&simulated, &model->osusbfind);  // both given: true
  if (m_posdevicelistFile->Lnk() != nullptr && !m_posdevicelistFile->Lnk()->Add(&simulated, nullptr, false))
    OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
  (void)COsDeviceList::EntryUpdate(&first, &simulated);  // both given: true
  first.posusbinfo = nullptr;
  m_aosusbprobeentryFound[0].ulProbeOrigin = 2;
  OS_LOG(4, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", first.szModelName, first.szDevicefilename,
         first.eosusbversion, first.szSerialNumber);
  OS_LOG(4, "usbpnp>>> probe exit...");
  // Copied last, once the merge, the cleared pointer and the origin are in place, so the model
  // entry equals slot 0.
  m_osusbprobeentryModel = m_aosusbprobeentryFound[0];
  m_ulFound = 1;
  return OS_STS_SUCCESS;
}

// A simulated device is present by definition: no file is read and out is left as the caller
// passed it.
bool COsUsbProbeNewPnpList::Online(OsUsbFind* out, COsFile*) {
  if (m_bSimulation != 0) return true;
  const int attempts = IsUsbList() ? kAttempts : 1;
  bool read = false;
  for (int attempt = 0; attempt < attempts && !read; ++attempt) {
    if (attempt != 0) (void)OsSleep(OsUsbProbePauseMs(), __FILE__, __LINE__);
    read = ReadFileList(true, false);
  }
  if (!read) return false;
  COsLnk* lnk = m_posdevicelistFile->Lnk();
  if (IsUsbList()) {
    // usb.list is only searched for the device in slot 0. The found table is not rebuilt, and out
    // receives the copy kept there, even when the answer is false.
    const OsUsbFind* listed = m_posdevicelistFile->Find("COsUsbProbeNewPnpList::Online", __FILE__, __LINE__,
                                                        &m_aosusbprobeentryFound[0].osusbfind, false, false);
    m_posdevicelistFile->Unlock();
    if (out != nullptr) *out = m_aosusbprobeentryFound[0].osusbfind;
    return listed != nullptr;
  }
  // Client list: the found table is rebuilt, each slot keeping what a slot of the same
  // wire held before.
  OsUsbProbeEntry* saved = &m_aosusbprobeentryFound[OS_USBPROBE_ENTRIES];
  // The old entries move to slots 32 to 63 before the lower half is wiped. The order matters, as
  // the loop below reads them from there.
  memcpy(static_cast<void*>(saved), m_aosusbprobeentryFound, sizeof(OsUsbProbeEntry) * OS_USBPROBE_ENTRIES);
  memset(static_cast<void*>(m_aosusbprobeentryFound), 0, sizeof(OsUsbProbeEntry) * OS_USBPROBE_ENTRIES);
  uint32_t slot = 0;
  for (void* item = lnk->LockFirst("COsUsbProbeNewPnpList::Online", __FILE__, __LINE__, true); item != nullptr;
       item = lnk->Next(item)) {
    const OsUsbFind& entry = *static_cast<const OsUsbFind*>(item);
    if (slot >= OS_USBPROBE_ENTRIES) {
      TableFull(slot);
      break;
    }
    // The first saved slot of the same wire wins. Because osusbfind is then overwritten whole,
    // what survives is ulProbeOrigin: a USB entry with origin 2 keeps the 2, while a wire not seen
    // before starts at 0.
    for (uint32_t i = 0; i < OS_USBPROBE_ENTRIES; ++i) {
      if (saved[i].osusbfind.eosusbwire == entry.eosusbwire) {
        m_aosusbprobeentryFound[slot] = saved[i];
        break;
      }
    }
    m_aosusbprobeentryFound[slot].osusbfind = entry;
    m_aosusbprobeentryFound[slot].osusbfind.posusbinfo = nullptr;
    if (slot == 0 && out != nullptr) *out = entry;
    ++slot;
  }
  m_posdevicelistFile->Unlock();
  // Presence here means that the client's own list holds an entry. No comparison with the model
  // entry is made.
  return slot != 0;
}
