// The monitor cache's panel buttons: the client's button set sent to the driver (cleaned
// of buttons whose program or owner is gone, resent when a buttons file changes), and a
// pressed button recorded in the device's slot and the client's events file, and its
// program started.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/port/file.h"
#include "hostlib/port/process.h"
#include "hostlib/port/replace.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosmonitorcache_text.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_cosusbtypes.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

using namespace osmc;

const char kEmptyButton[] = "\t\t<button>\n\t\t\t<buttonnumber>%s</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>";
const char kEventsText[] =
    "<events><button><buttonnumber>%s</buttonnumber><timestamp>%llu</timestamp><programstart><![CDATA[%s]]>"
    "</programstart></button></events>";
const char kButtonOpen[] = "<button>";
const char kButtonClose[] = "</button>";
const char kArgumentOpen[] = "<argument>";
const char kArgumentClose[] = "</argument>";
const char kCdataOpen[] = "<![CDATA[";
const char kCdataClose[] = "]]>";

constexpr int32_t kFileLockMs = 10000;
constexpr int32_t kLockPauseMs = 100;
// No console window, a single attempt.
constexpr int32_t kSpawnOptions = 521;
constexpr size_t kButtonSize = 2048;
constexpr size_t kEventsSize = 512;

bool OnlySpace(const char* begin, const char* end) {
  for (; begin < end; ++begin)
    if (*begin != ' ' && *begin != '\t' && *begin != '\r') return false;
  return true;
}

// A program or owner that names an existing entry; a wildcard names none.
bool Exists(const char* path, void* /*argument*/) {
  return path[0] != '\0' && strpbrk(path, "*?") == nullptr && OsFileExists(path) == 1;
}

// Releases the set-up lock when UpdateDash took it.
struct SetupLock {
  volatile uint32_t* lock;
  ~SetupLock() {
    if (lock != nullptr) OsSpinLockRelease(lock);
  }
};

// Replaces the buttons file with the cleaned text, under the file's byte-0 lock and only
// while it still holds the text that was cleaned: a writer that replaced it meanwhile
// wins, and its change brings the watcher back.
// Clients write the filters folder: the file is opened without following a link, and the
// cleaned text replaces the name, never written through it.
EOSSTS WriteBack(const char* path, const std::string& original, const char* cleaned) {
  OsPortFile* file = OsPortFileOpenNoFollow(path, OS_PORT_OPEN_EXISTING, OS_PORT_ACCESS_READ | OS_PORT_ACCESS_WRITE,
                                            OS_PORT_SHARE_READ | OS_PORT_SHARE_WRITE);
  if (file == nullptr) return OS_STS_FAIL;
  EOSSTS status = OS_STS_TIMEOUT;
  for (int32_t waited = 0; waited <= kFileLockMs; waited += kLockPauseMs) {
    if (OsPortFileLock(file, 0, 1)) {
      status = OS_STS_SUCCESS;
      break;
    }
    (void)OsSleep(kLockPauseMs, __FILE__, __LINE__);  // a pause; nothing to report
  }
  uint64_t size = 0;
  std::string now;
  if (status != OS_STS_SUCCESS) {
    // the close below ends the open
  } else if (!OsPortFileSize(file, &size) || size != original.size()) {
    status = OS_STS_BUSY;
  } else {
    now.resize(static_cast<size_t>(size));
    uint32_t read = 0;
    if (size != 0 && (!OsPortFileRead(file, &now[0], static_cast<uint32_t>(size), &read) || read != size))
      status = OS_STS_FAIL;
    else if (now != original)
      status = OS_STS_BUSY;
  }
  if (status == OS_STS_SUCCESS) {
    const OsPortBytes bytes{cleaned, strlen(cleaned)};
    if (!OsPortReplaceEntry(path, &bytes, 1, nullptr)) status = OS_STS_FAIL;
  }
  OsPortFileClose(file);  // gives the lock back
  return status;
}

}  // namespace

bool OsMonitorReadSharedFile(const char* path, uint64_t limit, int32_t lockMs, OsMonitorSharedFile* out) {
  out->text.clear();
  OsPortFile* file = path != nullptr ? OsPortFileOpenNoFollow(path, OS_PORT_OPEN_EXISTING, OS_PORT_ACCESS_READ,
                                                              OS_PORT_SHARE_READ | OS_PORT_SHARE_WRITE)
                                     : nullptr;
  if (file == nullptr) return false;
  bool regular = false;
  bool ok = OsPortFileOwner(file, &out->u32Owner, &out->u32Mode, &regular) && regular;
  bool locked = ok && OsPortFileLockForReading(file, 0, 1);
  for (int32_t waited = 0; ok && !locked && waited < lockMs; waited += kLockPauseMs) {
    (void)OsSleep(kLockPauseMs, __FILE__, __LINE__);  // a pause; nothing to report
    locked = OsPortFileLockForReading(file, 0, 1);
  }
  uint64_t size = 0;
  ok = locked && OsPortFileSize(file, &size) && size <= limit;
  if (ok) {
    out->text.assign(static_cast<size_t>(size), '\0');
    uint32_t done = 0;
    ok = size == 0 || (OsPortFileRead(file, &out->text[0], static_cast<uint32_t>(size), &done) && done == size);
  }
  OsPortFileClose(file);  // gives the lock back
  if (!ok) out->text.clear();
  return ok;
}

int64_t OsMonitorProgramUser(const char* path, const OsMonitorSharedFile& file) {
  if (file.u32Mode & 0022) {
    OS_LOG(1, "usbpnp>>> buttons file writable by others, it names no program...<%s>", path);
    return -1;
  }
  OsPortIdentity identity;
  if (!OsPortUserIdentity(file.u32Owner, &identity)) {
    OS_LOG(1, "usbpnp>>> buttons file of an unknown owner (%u), it names no program...<%s>",
           static_cast<unsigned>(file.u32Owner), path);
    return -1;
  }
  if (!OsPortProcessIsPrivileged() && file.u32Owner != OsPortProcessUserId()) {
    OS_LOG(1, "usbpnp>>> buttons file of another user (%u), it names no program...<%s>",
           static_cast<unsigned>(file.u32Owner), path);
    return -1;
  }
  return file.u32Owner;
}

OsMonitorCacheCleaned OsMonitorCacheCleanButtons(char* text, OsMonitorCacheExists exists, void* argument) {
  OsMonitorCacheCleaned result{0, 0};
  if (text == nullptr || exists == nullptr) return result;
  char* at = text;
  for (;;) {
    char* open = strstr(at, kButtonOpen);
    if (open == nullptr) break;
    char* close = strstr(open + strlen(kButtonOpen), kButtonClose);
    if (close == nullptr) break;
    char* after = close + strlen(kButtonClose);
    const std::string element(open, after);
    char program[512];
    char owner[512];
    char number[16];
    TagText(element.c_str(), "program", program, sizeof program);
    TagText(element.c_str(), "owner", owner, sizeof owner);
    TagText(element.c_str(), "buttonnumber", number, sizeof number);
    const bool programThere = program[0] != '\0' && exists(program, argument);
    const bool ownerAny = strcasecmp(owner, "any") == 0;
    const bool ownerThere = ownerAny || (owner[0] != '\0' && exists(owner, argument));
    if (programThere && ownerThere) {
      ++result.u32Valid;
      at = after;
      continue;
    }
    if (!((program[0] != '\0' && !programThere) || (owner[0] != '\0' && !ownerThere))) {
      at = after;
      continue;
    }
    // The button's own lines: from its line's start and to its line's end only when
    // nothing else stands there, so a text on one line keeps its other elements.
    char* begin = open;
    while (begin > text && begin[-1] != '\n') --begin;
    if (!OnlySpace(begin, open)) begin = open;
    char* end = strchr(after, '\n');
    if (end == nullptr) end = after + strlen(after);
    if (!OnlySpace(after, end)) end = after;
    char plain[16];
    (void)OsXmlTaskFilterValue(plain, sizeof plain, number, false);  // removed bytes are only traced
    char replacement[sizeof kEmptyButton + sizeof plain];
    const int length = SStrPrintf(replacement, sizeof replacement, kEmptyButton, plain);  // fits: sized for it
    if (length <= 0 || static_cast<size_t>(length) > static_cast<size_t>(end - begin)) {
      at = after;  // would make the text longer: left as it is
      continue;
    }
    memcpy(begin, replacement, static_cast<size_t>(length));
    memmove(begin + length, end, strlen(end) + 1);
    ++result.u32Emptied;
    at = begin + length;
  }
  return result;
}

bool OsMonitorCacheBuildDashTask(char* task, size_t size, const char* buttons) {
  bool fits = SStrPrintf(task, size, kSetDashButtons, buttons != nullptr ? buttons : "") > 0;
  fits = fits && ReplaceAll(task, size, "<dashbuttons>", "<setdashbuttons>");
  fits = fits && ReplaceAll(task, size, "</dashbuttons>", "</setdashbuttons>");
  fits = fits && ReplaceAll(task, size, "<button>", "<dashbuttonitem>");
  fits = fits && ReplaceAll(task, size, "</button>", "</dashbuttonitem>");
  if (!fits && size != 0) task[0] = '\0';
  return fits;
}

bool OsMonitorCacheFindButton(const char* buttons, const char* number, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (buttons == nullptr || number == nullptr || number[0] == '\0' || strlen(number) > 15) return false;
  char wanted[64];
  (void)SStrPrintf(wanted, sizeof wanted, "<buttonnumber>%s</buttonnumber>", number);  // 15 characters: fits
  for (const char* at = buttons;;) {
    const char* open = strstr(at, kButtonOpen);
    if (open == nullptr) return false;
    const char* close = strstr(open + strlen(kButtonOpen), kButtonClose);
    if (close == nullptr) return false;
    const char* after = close + strlen(kButtonClose);
    const std::string element(open, after);
    // An element too long for the buffer is not this one.
    if (element.find(wanted) != std::string::npos && element.size() < size) {
      memcpy(out, element.c_str(), element.size() + 1);
      return true;
    }
    at = after;
  }
}

bool OsMonitorCacheEventsText(const char* button, uint64_t seconds, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  char number[16];
  char program[512];
  TagText(button, "buttonnumber", number, sizeof number);
  TagText(button, "program", program, sizeof program);
  // The record lands in the slot file's device text and the events file, whose readers
  // look for tags: no '<' or control character, and nothing that ends the CDATA. A
  // path's '&' and '>' stay: the program is inside the CDATA.
  char plainNumber[16];
  char plainProgram[512];
  char cdataProgram[512];
  (void)OsXmlTaskFilterValue(plainNumber, sizeof plainNumber, number, false);  // removed bytes are only traced
  size_t kept = 0;
  for (const char* p = program; *p != '\0'; ++p)
    if (*p != '<') plainProgram[kept++] = *p;  // at most the program's 511 characters
  plainProgram[kept] = '\0';
  (void)OsXmlTaskFilterValue(cdataProgram, sizeof cdataProgram, plainProgram, true);  // as above
  // One pass can join what is left around a removed "]]>" into a new one ("]]]]>>").
  // Each pass removes at least three bytes, so this ends.
  while (strstr(cdataProgram, kCdataClose) != nullptr) {
    char again[sizeof cdataProgram];
    (void)OsXmlTaskFilterValue(again, sizeof again, cdataProgram, true);  // as above
    memcpy(cdataProgram, again, sizeof again);
  }
  if (SStrPrintf(out, size, kEventsText, plainNumber, static_cast<unsigned long long>(seconds), cdataProgram) <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

int OsMonitorCacheArguments(const char* button, char (*out)[2048]) {
  if (button == nullptr) return 0;
  // A copy of the button's first 2,047 characters.
  char copy[kButtonSize];
  const size_t length = strnlen(button, sizeof copy - 1);
  memcpy(copy, button, length);
  copy[length] = '\0';
  int count = 0;
  for (const char* at = copy; count < kOsMonitorCacheArguments;) {
    const char* open = strstr(at, kArgumentOpen);
    if (open == nullptr) break;
    const char* value = open + strlen(kArgumentOpen);
    const char* stop;
    const char* close;
    if (strncmp(value, kCdataOpen, strlen(kCdataOpen)) == 0) {
      value += strlen(kCdataOpen);
      stop = strstr(value, kCdataClose);
      if (stop == nullptr) return -1;
      close = strstr(stop + strlen(kCdataClose), kArgumentClose);
    } else {
      close = strstr(value, kArgumentClose);
      stop = close;
    }
    if (close == nullptr) return -1;
    const size_t size = static_cast<size_t>(stop - value);  // under 2,048: a part of the copy
    memcpy(out[count], value, size);
    out[count][size] = '\0';
    ++count;
    at = close + strlen(kArgumentClose);
  }
  return count;
}

bool OsMonitorCacheIsClientName(const char* name) {
  return name != nullptr && name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strpbrk(name, "/\\") == nullptr;
}

bool COsMonitorCache::ButtonsPath(char* out, size_t size) {
  char folder[OS_FILE_PATH_SIZE];
  FolderOf(m_szDeviceXml, folder, sizeof folder);
  out[0] = '\0';
  if (folder[0] == '\0') return false;
  SStrCpy(out, size, CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  (void)OsFilePathAppend(out, size, "vudaduzidevaziro");
  (void)OsFilePathAppend(out, size, "filters");
  char name[OS_FILE_PATH_SIZE];
  (void)SStrPrintf(name, sizeof name, "%s.buttons", folder);  // a folder name of at most 64 characters: fits
  (void)OsFilePathAppend(out, size, name);
  return out[0] != '\0' && strlen(out) + 1 < size;
}

bool COsMonitorCache::UpdateDash(bool lock, bool watcher) {
  OS_LOG(4, "usbpnp>>> COsMonitorCache::UpdateDash(): enter");
  // Outside the set-up, the set-up lock keeps the library loaded for the calls. The
  // watcher's call stops waiting for it while the watcher is being ended: the thread that
  // ends it holds it, waiting for this call to return.
  SetupLock setup{nullptr};
  if (lock) {
    while (OsSpinLockTry(&m_lLock) != OS_STS_SUCCESS) {
      if (watcher && m_bButtonsWatchStopping) {
        OS_LOG(4, "usbpnp>>> COsMonitorCache::UpdateDash(): exit...%d", 0);
        return false;
      }
      (void)OsSleep(5, __FILE__, __LINE__);  // a pause; nothing to report
    }
    setup.lock = &m_lLock;
    const char* reply = Send(kResourceLock, kTries, kPauseMs);
    if (!Success(reply)) {
      OS_LOG(1, "usbpnp>>> COsMonitorCache::UpdateDash: resourcelock failed...<%s>", reply);
      return false;
    }
  }
  char path[OS_FILE_PATH_SIZE];
  bool result = false;
  if (!ButtonsPath(path, sizeof path)) {
    OS_LOG(4, "usbpnp>>> COsMonitorCache::UpdateDash(): button file not found...<%s>", path);
  } else {
    result = SendButtons(path);
    WatchButtons(path);
  }
  if (lock) {
    const char* reply = Send(kResourceUnlock, kTries, kPauseMs);
    if (!Success(reply)) {
      OS_LOG(1, "usbpnp>>> COsMonitorCache::UpdateDash(): resourceunlock failed...<%s>", reply);
      return result;
    }
  }
  OS_LOG(4, "usbpnp>>> COsMonitorCache::UpdateDash(): exit...%d", result ? 1 : 0);
  return result;
}

bool COsMonitorCache::SendButtons(const char* path) {
  if (OsFileExists(path) == 0) {
    OS_LOG(4, "usbpnp>>> COsMonitorCache::UpdateDash(): button file not found...<%s>", path);
    return false;
  }
  // Clients write the filters folder: a link under the name is no buttons file.
  OsMonitorSharedFile file;
  if (!OsMonitorReadSharedFile(path, kOsMonitorButtonsMaxBytes, kFileLockMs, &file)) {
    OS_LOG(4, "usbpnp>>> COsMonitorCache::UpdateDash(): unable to read button file...<%s>", path);
    return false;
  }
  char* text = &file.text[0];  // terminated: a string's storage
  // The task buffer and the checksum are shared by the reconnection thread and the watcher.
  OsSpinLockGuard task(&m_lTaskLock);
  const auto checksumOf = [](const char* t) {
    const size_t length = strlen(t);
    return g_posmem != nullptr && length <= INT32_MAX ? g_posmem->InternetChecksum(t, static_cast<int32_t>(length))
                                                      : static_cast<uint16_t>(0);
  };
  const uint16_t checksum = checksumOf(text);
  // 0 stands for no set sent: a text whose sum is 0 is never taken as sent.
  if (m_usButtonsChecksum != 0 && checksum == m_usButtonsChecksum) {
    OS_LOG(4, "usbpnp>>> COsMonitorCache::UpdateDash(): checksums match, we don't have any work to do...");
    return true;
  }
  m_usButtonsChecksum = checksum;
  const std::string original(text);
  const OsMonitorCacheCleaned cleaned = OsMonitorCacheCleanButtons(text, Exists, nullptr);
  if (cleaned.u32Valid == 0) {
    const EOSSTS status = OsFileDelete(path, OS_FILETYPE_FILE, false, false);
    if (status != OS_STS_SUCCESS)
      OS_LOG(1, "usbpnp>>> COsMonitorCache::UpdateDash(): OsFileDelete failed...<%s> %d", path, static_cast<int>(status));
    m_usButtonsChecksum = 0;
  } else if (cleaned.u32Emptied != 0) {
    const EOSSTS status = WriteBack(path, original, text);
    if (status != OS_STS_SUCCESS) {
      // The file keeps the text summed above, so an unchanged file is not sent again.
      OS_LOG(1, "usbpnp>>> COsMonitorCache::UpdateDash(): OsFileWriteFile failed...<%s> %d", path,
             static_cast<int>(status));
    } else {
      m_usButtonsChecksum = checksumOf(text);
    }
  }
  // A set that does not fit the task is not sent cut.
  const char* reply = OsMonitorCacheBuildDashTask(m_szTask, sizeof m_szTask, text)
                          ? CallScannerEntry(m_szTask, sizeof m_szTask, kTries, kPauseMs)
                          : path;
  if (!Success(reply)) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::UpdateDash(): failed...<%s>", reply);
    m_usButtonsChecksum = 0;
    return false;
  }
  return true;
}

void COsMonitorCache::WatchButtons(const char* path) {
  if (m_posfilebuttons != nullptr) return;
  char folder[OS_FILE_PATH_SIZE];
  SStrCpy(folder, sizeof folder, path);
  uint32_t length = 0;
  OsFilePathSplit(folder, &length, nullptr);
  if (length == 0 || length >= sizeof folder) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::UpdateDash(): Bad button file path...<%s>", path);
    return;
  }
  folder[length] = '\0';
  m_posfilebuttons = OS_NEW(COsFile);
  if (m_posfilebuttons == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return;
  }
  // The service's own folder: made when missing, so the first buttons file is seen.
  // Shared with every account's clients; 261: already there; a failure shows below.
  (void)OsFileCreateDirectory(folder, OsCfgSecurityAttributes());
  const EOSSTS status = m_posfilebuttons->MonitorFolder("COsMonitorCache::UpdateDash(*.buttons)", folder, "*.buttons",
                                                        CallbackButtonsChanged, this);
  if (status != OS_STS_SUCCESS) {
    // The next set-up tries again.
    OS_LOG(1, "usbpnp>>> COsMonitorCache::UpdateDash(): MonitorFolder failed...<%s> %d", folder,
           static_cast<int>(status));
    OS_DELETE(m_posfilebuttons);
  }
}

void COsMonitorCache::StopButtonsWatch() {
  if (m_posfilebuttons == nullptr) return;
  m_bButtonsWatchStopping = 1;
  OS_DELETE(m_posfilebuttons);  // waits for a running callback, which gives up at once
  m_bButtonsWatchStopping = 0;
}

EOSSTS COsMonitorCache::CallbackButtonsChanged(COsFile* file) {
  bool initial = false;
  void* argument = nullptr;
  if (file == nullptr || file->MonitorGetInfo(&initial, nullptr, 0, nullptr, nullptr, &argument) != OS_STS_SUCCESS ||
      argument == nullptr) {
    return OS_STS_SUCCESS;
  }
  // The call the watch makes as it starts comes from UpdateDash itself, which has just
  // sent the set.
  if (initial) return OS_STS_SUCCESS;
  (void)static_cast<COsMonitorCache*>(argument)->UpdateDash(true, true);  // logged inside
  return OS_STS_SUCCESS;
}

bool COsMonitorCache::ButtonFind(const char* buttonXml, char* out, size_t size, int64_t* user) {
  if (user != nullptr) *user = -1;
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  OS_LOG(4, "usbpnp>>> buttonfind: <%s>", buttonXml != nullptr ? buttonXml : "");
  char number[16];
  TagText(buttonXml, "buttonnumber", number, sizeof number);
  if (number[0] == '\0') TagText(buttonXml, "button", number, sizeof number);
  if (strtol(number, nullptr, 10) == 0) {
    OS_LOG(4, "usbpnp>>> No match for this button: <%s> <%s>", buttonXml != nullptr ? buttonXml : "", m_szDeviceXml);
    return false;
  }
  char path[OS_FILE_PATH_SIZE];
  // Clients write the filters folder: a link under the name is no buttons file.
  OsMonitorSharedFile file;
  const bool read = ButtonsPath(path, sizeof path) && OsMonitorReadSharedFile(path, kOsMonitorButtonsMaxBytes,
                                                                              kFileLockMs, &file);
  if (!read) {
    const EOSSTS status = OsFileExists(path) == 0 ? OS_STS_FILENOTFOUND : OS_STS_FAIL;  // a link, too large, locked
    OS_LOG(1, "usbpnp>>> OsFileReadFile failed: %d %s", static_cast<int>(status), path);
    return false;
  }
  const bool found = OsMonitorCacheFindButton(file.text.c_str(), number, out, size);
  if (found && user != nullptr) *user = OsMonitorProgramUser(path, file);
  if (!found)
    OS_LOG(1, "usbpnp>>> No match for this button: <%s> <%s>", buttonXml != nullptr ? buttonXml : "", m_szDeviceXml);
  return found;
}

void COsMonitorCache::ButtonEvent(const char* buttonXml, const OsUsbFind* reference) {
  OS_LOG(4, "usbpnp>>> device button: <%s>", buttonXml != nullptr ? buttonXml : "");
  char button[kButtonSize];
  const bool starts = m_bProgramStart && strstr(CfgText(OS_CFGTAG_APPLICATION), "vudaduzidevaziro") != nullptr;
  int64_t user = -1;
  if (!ButtonFind(buttonXml, button, sizeof button, starts ? &user : nullptr)) return;
  OsTimeRecord now{};
  int64_t seconds = 0;
  if (OsTimeGetUtc(&now, nullptr) != OS_STS_SUCCESS || OsTimeToTimet(&now, &seconds) != OS_STS_SUCCESS) seconds = 0;
  char events[kEventsSize];
  if (!OsMonitorCacheEventsText(button, static_cast<uint64_t>(seconds < 0 ? 0 : seconds), events, sizeof events)) {
    // A record cut short would not be read back.
    OS_LOG(1, "usbpnp>>> events text too long...<%s>", button);
    return;
  }
  // The device text, and its slot: the one it names, else the one that holds it.
  char device[2048];
  device[0] = '\0';
  const char* start = strstr(m_szDeviceXml, "<device>");
  const char* end = start != nullptr ? strstr(start, "</device>") : nullptr;
  if (end != nullptr) {
    end += strlen("</device>");
    const size_t length = static_cast<size_t>(end - start);
    if (length < sizeof device) {
      memcpy(device, start, length);
      device[length] = '\0';
    }
  }
  char slotText[16];
  TagText(m_szDeviceXml, "slot", slotText, sizeof slotText);
  uint32_t slot = 0;
  if (slotText[0] != '\0') {
    char* stop = nullptr;
    const unsigned long value = strtoul(slotText, &stop, 10);
    slot = stop != nullptr && *stop == '\0' && value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
  } else if (m_posusbpnplist != nullptr) {
    slot = m_posusbpnplist->GetSlot(device);
  }
  const EOSSTS status = m_posusbpnplist != nullptr ? m_posusbpnplist->UpdateSlot(slot, events) : OS_STS_FAIL;
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> UpdateEvents failed: %d <%s> <%s>", static_cast<int>(slot), device, events);
    return;
  }
  OS_LOG(4, "usbpnp>>> updated pnp.list with button data: %d <%s> <%s>", static_cast<int>(slot), device, events);

  if (reference != nullptr) {
    // The driver's entry: its name field is read within its bounds.
    char client[sizeof reference->szFolder + 1];
    const size_t length = strnlen(reference->szFolder, sizeof reference->szFolder);
    memcpy(client, reference->szFolder, length);
    client[length] = '\0';
    if (client[0] != '\0' && !OsMonitorCacheIsClientName(client)) {
      // It names the events file: one that would leave the lists folder is not written.
      OS_LOG(1, "usbpnp>>> bad folder name...<%s>", client);
    } else if (client[0] != '\0') {
      char path[OS_FILE_PATH_SIZE];
      SStrCpy(path, sizeof path, CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
      (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");
      (void)OsFilePathAppend(path, sizeof path, "lists");
      if (path[0] != '\0' && OsFileExists(path) == 1) {
        char name[64];
        (void)SStrPrintf(name, sizeof name, "%s.events", client);  // 31 characters at most: fits
        (void)OsFilePathAppend(path, sizeof path, name);
        const EOSSTS written = OsFileWriteShared(path, events, false, kFileLockMs);
        if (written != OS_STS_SUCCESS)
          OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...%d <%s> <%s>", static_cast<int>(written), path, events);
        OS_LOG(4, "event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", path, events);
      }
    }
  }
  if (starts && user >= 0) (void)ProgramStart(button, user);  // logged inside; no user: logged by the find
}

bool COsMonitorCache::ProgramStart(const char* button, int64_t user) {
  char program[512];
  TagText(button, "program", program, sizeof program);
  if (user < 0) {
    OS_LOG(1, "usbpnp>>> Spawn failed: %s", program);  // no one to run it as
    return false;
  }
  if (program[0] != '\0' && OsProcessFind(program, false, nullptr, 0) == OS_STS_SUCCESS) {
    OS_LOG(4, "usbpnp>>> program is already running...");
    return false;
  }
  auto* arguments = static_cast<char(*)[2048]>(
      OsMemAlloc(sizeof(char[2048]) * kOsMonitorCacheArguments, __FILE__, __LINE__, 0, true, "ProgramStart"));
  if (arguments == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed: %s", program);
    return false;
  }
  struct Freed {
    void* block;
    ~Freed() { OsMemFree(block, __FILE__, __LINE__, 0, true); }
  } freed{arguments};
  const int count = OsMonitorCacheArguments(button, arguments);
  if (count < 0) {
    OS_LOG(1, "Badly formed button data...<%s>", button != nullptr ? button : "");
    return false;
  }
  // A name looked up in the service's own search path, or relative to its folder, is
  // not what the client's button names: only a full path is started.
  if (program[0] != '/') {
    OS_LOG(1, "usbpnp>>> Spawn failed: %s", program);
    return false;
  }
  const char* a[kOsMonitorCacheArguments] = {};
  for (int i = 0; i < count; ++i) a[i] = arguments[i];
  COsThread* thread = OS_NEW(COsThread);
  if (thread == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed: %s", program);
    return false;
  }
  // The buttons file's owner chose the program: it runs with that user's rights.
  thread->SetSpawnUser(user);
  const EOSSTS status = thread->Spawn(kSpawnOptions, program, program, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                      a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15], nullptr);
  // The child runs on without the object.
  OS_DELETE(thread);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Spawn failed: %s", program);
    return false;
  }
  OS_LOG(4, "usbpnp>>> program started: <%s>", program);
  return true;
}
