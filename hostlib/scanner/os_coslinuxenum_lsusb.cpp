// The USB lister's verbose text into open requests (os_coslinuxenum.h).
#include <atomic>
#include <cstring>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_coslinuxenum.h"
#include "hostlib/scanner/os_coslinuxenum_text.h"
#include "hostlib/scanner/os_costoolpath.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Runs the USB lister once and turns its verbose text into a locked list of open requests.
// GetFirstAndLock empties the list, starts the program and feeds each line to ParseLine, which
// keeps its place in the text in m_bInDevice, m_lInterface and m_lEndpoint; a finished record goes
// into m_poslnk. The caller walks the list with GetNext and ends with Unlock, which empties it
// again. The line waits are process-wide atomics, which the Wi-Fi network readers get through
// OsLinuxEnumGetTimings.
constexpr char kLsUsb[] = "/usr/bin/lsusb";
constexpr uint32_t kPerChunk = 32;
constexpr uint32_t kLineSize = 512;
constexpr int32_t kSpawnFlags = 0x601;
// The ended lister is collected (a killed child ends at once), so no zombie stays behind.
constexpr int32_t kReapMs = 1000;

using linuxenum::Content;
using linuxenum::CopyCut;

// The hexadecimal number at the first "0x" of the line (0 without one).
uint32_t HexAfter0x(const char* line) {
  const char* at = strstr(line, "0x");
  return at != nullptr ? HexToLong(at) : 0;
}

// These start values repeat the defaults of OsLinuxEnumTimings and have to change together with
// them: a null given to OsLinuxEnumSetTimings restores the struct's values.
std::atomic<int32_t> g_lsusbLineMs{5000};
std::atomic<int32_t> g_connectedLineMs{100};
std::atomic<int32_t> g_scanLineMs{1000};

}  // namespace

void OsLinuxEnumSetTimings(const OsLinuxEnumTimings* timings) {
  const OsLinuxEnumTimings values = timings != nullptr ? *timings : OsLinuxEnumTimings();
  g_lsusbLineMs.store(values.lsusbLineMs);
  g_connectedLineMs.store(values.connectedLineMs);
  g_scanLineMs.store(values.scanLineMs);
}

OsLinuxEnumTimings OsLinuxEnumGetTimings() {
  OsLinuxEnumTimings values;
  values.lsusbLineMs = g_lsusbLineMs.load();
  values.connectedLineMs = g_connectedLineMs.load();
  values.scanLineMs = g_scanLineMs.load();
  return values;
}

// A failed allocation leaves m_poslnk null; GetFirstAndLock, GetNext and Unlock test for it, so
// the object then acts as an empty result.
COsLinuxLsUsb::COsLinuxLsUsb(COsDeviceList* reference)
    : m_posdevicelistReference(reference), m_poslnk(nullptr), m_bInDevice(0), m_lInterface(-1), m_lEndpoint(-1) {
  m_poslnk = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsUsbOpen)), kPerChunk, nullptr);
  if (m_poslnk == nullptr) OS_LOG(64, "OsMemNew failed...");
}

COsLinuxLsUsb::~COsLinuxLsUsb() { OS_DELETE(m_poslnk); }

// Lines must come in the order of the text, since the meaning of an endpoint line depends on the
// headings before it. Outside a device only a "Bus " line is looked at, which is how the lines of
// a skipped device are passed over.
bool COsLinuxLsUsb::ParseLine(OsUsbOpen* record, const char* line) {
  if (record == nullptr || line == nullptr) return false;
  const bool bus = strncmp(line, "Bus ", 4) == 0;
  if (m_bInDevice == 0 && !bus) return false;
  const size_t length = Content(line);
  if (length <= 2) {
    m_bInDevice = 0;
    return true;
  }
  OsUsbFind* entry = &record->osusbfind;
  if (bus) {
    // A new device: nothing of one before it (skipped, or never ended) stays.
    memset(record, 0, sizeof *record);
    m_bInDevice = 0;
    // From "Bus 001 Device 004: ID 1a2b:0c3d Name" the vendor is read behind " ID " (0x1A2B) and
    // the product behind the colon that follows it (0x0C3D). The search starts at the id because
    // "004:" has a colon too.
    const char* id = strstr(line, " ID ");
    if (id == nullptr) return false;
    entry->lVid = static_cast<int32_t>(HexToLong(id + 4) & 0xFFFF);
    const char* colon = strchr(id + 4, ':');
    entry->lPid = colon != nullptr ? static_cast<int32_t>(HexToLong(colon + 1) & 0xFFFF) : 0;
    if (entry->lVid == 0 || entry->lPid == 0) return false;
    entry->eosusbwire = OS_USBWIRE_USB;
    entry->ulPnpState = OS_USBPNP_ADDED;
    if (m_posdevicelistReference != nullptr) {
      // The entry found belongs to the reference list, so it is copied from before Unlock;
      // afterwards only its being null or not is used.
      const OsUsbFind* known =
          m_posdevicelistReference->Find("COsLinuxLsUsb::ParseLine", __FILE__, __LINE__, entry, false, false);
      if (known != nullptr) (void)COsDeviceList::EntryUpdate(entry, known);  // false only for a null target
      entry->ulPnpState = OS_USBPNP_ADDED;  // a known entry's own state is no arrival of this one
      m_posdevicelistReference->Unlock();
      if (known == nullptr) return false;  // not one of ours: its lines are passed over
    }
    m_bInDevice = 1;
    m_lInterface = -1;
    m_lEndpoint = -1;
    return false;
  }
  if (strstr(line, "iSerial") != nullptr) {
    // The serial number is the last word: "iSerial 3 AB12" gives "AB12". A line that ends in a
    // blank gives an empty one.
    const char* blank = nullptr;
    for (size_t i = 0; i < length; ++i)
      if (line[i] == ' ' || line[i] == '\t') blank = line + i;
    const char* word = blank != nullptr ? blank + 1 : line;
    CopyCut(entry->szSerialNumber, sizeof entry->szSerialNumber, word, length - static_cast<size_t>(word - line));
    SStrCpy(entry->szUsbSerialNumber, sizeof entry->szUsbSerialNumber, entry->szSerialNumber);
  } else if (strstr(line, "Interface Descriptor:") != nullptr) {
    if (m_lInterface < INT32_MAX) ++m_lInterface;
    m_lEndpoint = -1;
  } else if (m_lInterface <= 1) {
    if (strstr(line, "Endpoint Descriptor:") != nullptr) {
      if (m_lEndpoint < INT32_MAX) ++m_lEndpoint;
    } else if (strstr(line, "bEndpointAddress") != nullptr) {
      if (m_lEndpoint >= 0 && m_lEndpoint < OS_USBOPEN_PIPES)
        record->pipe[m_lEndpoint].endpoint = static_cast<uint8_t>(HexAfter0x(line));
    } else if (strstr(line, "wMaxPacketSize") != nullptr) {
      const uint32_t packet = HexAfter0x(line);
      int32_t version = 0x101;
      if (packet >= 1024) {
        version = 0x300;
      } else if (packet >= 512) {
        version = 0x200;
      } else if (packet < 64) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%d",
               static_cast<int>(packet));
      }
      // The largest packet decides the USB version: sizes 64 and then 512 give 0x101 and then
      // 0x200, and a later 64 does not lower it.
      if (version > entry->eosusbversion) entry->eosusbversion = version;
    }
  }
  return false;
}

OsUsbOpen* COsLinuxLsUsb::GetFirstAndLock() {
  if (m_poslnk == nullptr) return nullptr;
  m_poslnk->Remove(nullptr, true, true);
  m_bInDevice = 0;
  COsThread* process = OS_NEW(COsThread);
  char program[1024];
  bool failed = false;
  if (process == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
    failed = true;
  } else if (!OsToolPath(kLsUsb, program, sizeof program) ||
             process->Spawn(kSpawnFlags, program, program, "-v", nullptr) != OS_STS_SUCCESS) {
    OS_LOG(1, "Spawn failed...");
    failed = true;
  } else {
    OsUsbOpen record{};
    char line[kLineSize];
    uint32_t got = 0;
    bool more = true;
    // Read once, so a change of the timings does not reach a run in progress.
    const int32_t lineMs = g_lsusbLineMs.load();
    while (!failed && more) {
      // A read that fails in any way (time-out, end, a line too long) ends the text.
      more = process->SpawnReadLine(line, sizeof line, &got, lineMs) == OS_STS_SUCCESS;
      // The lister starts each device with an empty line, so its last device would
      // never be ended: the end of the text ends it.
      const bool finished = more ? ParseLine(&record, line) : (m_bInDevice != 0 && ParseLine(&record, ""));
      if (!finished) continue;
      if (!m_poslnk->Add(&record, nullptr, false)) {
        OS_LOG(1, "Add failed...");
        failed = true;
      }
      memset(&record, 0, sizeof record);
    }
    process->SpawnTerminate(kReapMs);
  }
  OS_DELETE(process);
  m_bInDevice = 0;
  // After a failure no partial list is handed out, but the lock is still taken below so that the
  // caller's Unlock has its counterpart.
  if (failed) m_poslnk->Remove(nullptr, true, true);
  return static_cast<OsUsbOpen*>(m_poslnk->LockFirst("COsLinuxLsUsb::GetFirstAndLock", __FILE__, __LINE__, true));
}

OsUsbOpen* COsLinuxLsUsb::GetNext(OsUsbOpen* record) {
  if (m_poslnk == nullptr || record == nullptr) return nullptr;
  return static_cast<OsUsbOpen*>(m_poslnk->Next(record));
}

void COsLinuxLsUsb::Unlock() {
  if (m_poslnk == nullptr) return;
  // The last argument is false because the list is still locked by GetFirstAndLock.
  m_poslnk->Remove(nullptr, true, false);
  m_poslnk->Unlock();
}
