// The list files under RootCommonDirectoryShared/vudaduzidevaziro/lists: rewritten only
// when their text changes (a checksum per name, process-wide), deleted on request, and
// written only while the list files are armed.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/system/os_cosfile.h"

namespace {

constexpr size_t kSlots = 128;
// The first size tried for a list's text; a list that needs more gets a buffer twice the
// size until it fits (the size that fitted last is where the next write starts).
constexpr size_t kTextSize = 131072;
std::atomic<size_t> g_textSize{kTextSize};
constexpr int32_t kLockTimeoutMs = 10000;
std::atomic<int32_t> g_lockTimeoutMs{kLockTimeoutMs};

struct ChecksumSlot {
  char szName[64];
  bool blWritten;  // the checksum is that of a text written under the name
  uint16_t usChecksum;
};

std::mutex g_slotsLock;
ChecksumSlot g_slots[kSlots];
std::atomic<bool> g_armed{false};

// The slot of name (taken when free); -1 when every slot holds another name, or the
// name is longer than a slot holds (such a file is written every time).
int FindSlot(const char* name) {
  if (strlen(name) >= sizeof g_slots[0].szName) return -1;
  std::lock_guard<std::mutex> hold(g_slotsLock);
  for (size_t i = 0; i < kSlots; ++i) {
    if (g_slots[i].szName[0] == '\0') {
      SStrCpy(g_slots[i].szName, sizeof g_slots[i].szName, name);
      g_slots[i].blWritten = false;
      return static_cast<int>(i);
    }
    if (strcasecmp(g_slots[i].szName, name) == 0) return static_cast<int>(i);
  }
  OS_LOG(1, "usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger...");
  return -1;
}

bool Unchanged(int slot, uint16_t checksum) {
  std::lock_guard<std::mutex> hold(g_slotsLock);
  return g_slots[slot].blWritten && g_slots[slot].usChecksum == checksum;
}

void Store(int slot, uint16_t checksum) {
  std::lock_guard<std::mutex> hold(g_slotsLock);
  g_slots[slot].usChecksum = checksum;
  g_slots[slot].blWritten = true;
}

bool IsWildcard(const char* name) { return strpbrk(name, "*?") != nullptr; }

// Writes a list under the file's byte-0 lock, which its readers take, and puts the new
// text in place whole: a crash or a failed write leaves the old list or the new one,
// never a cut one, and the file keeps its owner and mode. Every client may write the
// lists folder, so a link under the name is replaced, never written through.
EOSSTS WriteList(const char* path, const char* text) {
  return OsFileWriteShared(path, text, true, g_lockTimeoutMs.load());  // the caller logs a failure
}

}  // namespace

void OsDeviceListFilesArm(bool armed) { g_armed.store(armed); }
bool OsDeviceListFilesArmed() { return g_armed.load(); }
void OsDeviceListFilesSetLockWaitMs(int32_t ms) { g_lockTimeoutMs = ms > 0 ? ms : kLockTimeoutMs; }
int32_t OsDeviceListFilesLockWaitMs() { return g_lockTimeoutMs.load(); }

EOSSTS COsDeviceList::UpdateFile(const char* name, COsDeviceList* list, const OsUsbFind* filter, bool client,
                                 const char* file, int line) {
  if (name == nullptr || name[0] == '\0') {
    OS_LOG(1, "a_szFilename is null...");
    return OS_STS_FAIL;
  }
  // A client's name names a file of the lists folder, never one elsewhere.
  if (strpbrk(name, "/\\") != nullptr || strcmp(name, "..") == 0) {
    OS_LOG(1, "usbpnp>>> COsDeviceList::UpdateFile: not a file name...<%s>", name);
    return OS_STS_FAIL;
  }
  const int slot = FindSlot(name);
  const char* root = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : "";
  char path[OS_FILE_PATH_SIZE];
  SStrCpy(path, sizeof path, root != nullptr ? root : "");
  (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");
  (void)OsFilePathAppend(path, sizeof path, "lists");
  // 261 when it exists already; a folder that could not be made fails the write below.
  if (OsFileExists(path) == 0) (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());
  if (strlen(path) + 1 + strlen(name) >= sizeof path) {
    OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...<%s> %d", name, static_cast<int>(OS_STS_FAIL));
    return OS_STS_FAIL;
  }
  (void)OsFilePathAppend(path, sizeof path, name);  // fits: checked above
  if (list == nullptr) {
    OS_LOG(4, "usbpnp>>> COsDeviceList::UpdateFile: we've been told to delete the file...<%s>", path);
    return OsFileDelete(path, OS_FILETYPE_FILE, false, IsWildcard(name));
  }
  if (!g_armed.load()) {
    OS_LOG(4, "usbpnp>>> COsDeviceList::UpdateFile: disarmed...<%s>", path);
    return OS_STS_SUCCESS;
  }
  // The text is sized by what the list holds: a text cut short is no list, so a buffer
  // that is too small is given up for one twice its size until the whole list fits. The
  // lists the discovery and USB watchers keep are bounded, so is their text; only a
  // buffer that cannot be had leaves the file as it was.
  char* text = nullptr;
  for (size_t size = g_textSize.load();; size *= 2) {
    text = static_cast<char*>(OsMemAlloc(size, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    if (text == nullptr) {
      OS_LOG(1, "OsMemAlloc failed...%llu", static_cast<unsigned long long>(size));
      return OS_STS_FAIL;
    }
    if (CreateDeviceList(list, false, nullptr, text, size, filter, client) == OS_STS_SUCCESS) {
      g_textSize.store(size);
      break;
    }
    OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    text = nullptr;
    if (list->Lnk() == nullptr || size > SIZE_MAX / 4) {
      OS_LOG(1, "usbpnp>>> COsDeviceList::UpdateFile: COsDeviceList::CreateDeviceList failed...");
      return OS_STS_FAIL;
    }
  }
  uint16_t checksum = 0;
  if (slot >= 0) {
    checksum = g_posmem->InternetChecksum(text, static_cast<int32_t>(strlen(text)));
    if (Unchanged(slot, checksum) && OsFileExists(path) != 0) {
      OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      return OS_STS_SUCCESS;
    }
  }
  OS_LOG(4, "usbpnp>>> COsDeviceList::UpdateFile: %s %s %d %s", name, file != nullptr ? file : "", line, text);
  const EOSSTS status = WriteList(path, text);
  if (status != OS_STS_SUCCESS)
    OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...<%s> %d", path, static_cast<int>(status));
  else if (slot >= 0)
    Store(slot, checksum);  // only a text that reached the file counts as written
  OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  return status;
}
