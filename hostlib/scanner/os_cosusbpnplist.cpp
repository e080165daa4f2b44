// The pnp.list slot file: every process that uses a scanner announces it in its own
// slots and reads what the others announce. Slot i takes L + S bytes from i x (L + S):
// its lock byte first, its data area of S bytes from L + i x (L + S). Slot 0 holds the
// header; the whole file is serialised by slot 0's lock byte.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Geometry given to a new file. With 4096 and 8 a slot takes 4104 bytes, so slot 1 has its lock
// byte at 4104 and its data from 4112. An existing file keeps the sizes its header names, so these
// two only decide how a file starts.
constexpr uint32_t kDefaultSlotSize = 4096;
constexpr uint32_t kDefaultLockSize = 8;
// Zeroed bytes held behind the last slot, so the buffers have a real size even when the file holds
// no slot, and the last slot's text is followed by zeros.
constexpr size_t kSlack = 64 * 1024;
// Sizes above these would put slots beyond what a lock offset reaches.
constexpr uint32_t kMaxSlotSize = 1024 * 1024;
constexpr uint32_t kMaxLockSize = 1024 * 1024;
constexpr const char* kDevice = "<device>";
constexpr const char* kDeviceEnd = "</device>";
// Start of the part of an entry that may change while the device stays the same. UpdateSlot
// replaces from here to the closing tag, and FileCompare uses its position to tell an events
// change from a change of device.
constexpr const char* kEvents = "<events>";

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }
// Tells the first slot of an entry from an empty slot and from the later slots of a long entry,
// which begin in mid text. Loops that step one slot at a time rely on it to skip both.
bool IsDeviceText(const std::string& text) { return StartsWith(text, kDevice); }

// The value of <tag>...</tag> (a CDATA wrapper removed); empty when absent.
std::string Element(const std::string& text, const char* tag) {
  // Takes the first match of the exact tag, without attributes or nesting: "<vid>12ab</vid>" with
  // "vid" gives "12ab". An absent, unclosed and empty element all give the same empty text, so
  // callers can't tell them apart.
  const std::string open = std::string("<") + tag + ">";
  const std::string close = std::string("</") + tag + ">";
  const size_t start = text.find(open);
  if (start == std::string::npos) return std::string();
  const size_t from = start + open.size();
  const size_t end = text.find(close, from);
  if (end == std::string::npos) return std::string();
  std::string value = text.substr(from, end - from);
  // The wrapper is 9 characters in front and 3 behind. The size test comes before size() - 3 is
  // used, which keeps that from wrapping and keeps the two ends from overlapping. "<![CDATA[ab]]>"
  // has 14 characters and leaves 14 - 12 = 2 from position 9.
  if (value.compare(0, 9, "<![CDATA[") == 0 && value.size() >= 12 && value.compare(value.size() - 3, 3, "]]>") == 0)
    value = value.substr(9, value.size() - 12);
  return value;
}

// A device's identity: its model, and the kind and value of the first non-empty of
// <devicefilename>, <mdnsname> and <ipdns>. False when either part is missing.
bool Identity(const std::string& text, std::string* model, int* kind, std::string* value) {
  *model = Element(text, "model");
  // The order is the priority, and the index is handed out as the kind, so the same string used
  // once as a file name and once as a network name doesn't count as the same device.
  static const char* const kinds[] = {"devicefilename", "mdnsname", "ipdns"};
  for (int i = 0; i < 3; ++i) {
    *value = Element(text, kinds[i]);
    if (!value->empty()) {
      *kind = i;
      // The first name found settles the answer: with an empty model the result is false, and the
      // later kinds are not tried.
      return !model->empty();
    }
  }
  return false;
}

// Two texts count as the same device only when both have an identity. Two identical texts without
// a model are therefore not the same device here.
bool SameDevice(const std::string& a, const std::string& b) {
  std::string modelA, modelB, valueA, valueB;
  int kindA = 0, kindB = 0;
  if (!Identity(a, &modelA, &kindA, &valueA) || !Identity(b, &modelB, &kindB, &valueB)) return false;
  return modelA == modelB && kindA == kindB && valueA == valueB;
}

bool HasIdentity(const std::string& text) {
  std::string model, value;
  int kind = 0;
  if (Identity(text, &model, &kind, &value)) return true;
  OS_LOG(1, "usbpnp>>> missing modelname or (devicefilename and mdnsname and ipdns)...<%s>", text.c_str());
  return false;
}

void* Alloc(size_t size) { return OsMemAlloc(size, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr); }
// Takes the pointer by reference and clears it, so calling it again on the same member does
// nothing and a later null test stays valid.
void Free(char*& p) {
  if (p != nullptr) OsMemFree(p, __FILE__, __LINE__, 0, true);
  p = nullptr;
}

}  // namespace

// Opens the shared file, then either announces deviceXml in slots of its own or, with null or
// empty XML, only reads what others announce. Errors are gathered in failure rather than thrown on
// the spot, so that a single block at the end can undo whatever was built so far.
COsUsbPnpList::COsUsbPnpList(COsUsb* owner, const char* deviceXml, const char* further) : m_posusb(owner) {
  // Linux has no protected mode: the low-integrity path never applies.
  m_ulTimeoutMs = OsIsDebuggerPresent() ? 6000000u : 60000u;
  OS_LOG(4, "usbpnp>>> COsUsbPnpList timeout...%u", m_ulTimeoutMs);
  EOSSTS failure = OS_STS_SUCCESS;
  if (further != nullptr) {
    m_pszKept = SStrDup(further, __FILE__, __LINE__);
    if (m_pszKept == nullptr) {
      OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
      failure = OS_STS_NORESOURCE;
    }
  }
  if (failure == OS_STS_SUCCESS && deviceXml != nullptr && deviceXml[0] != '\0') {
    m_pszDeviceXml = SStrDup(deviceXml, __FILE__, __LINE__);
    if (m_pszDeviceXml == nullptr) {
      OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
      failure = OS_STS_NORESOURCE;
    }
  }
  if (failure == OS_STS_SUCCESS) {
    m_posfile = OS_NEW(COsFile);
    if (m_posfile == nullptr) {
      OS_LOG(1, "usbpnp>>> OsMemNew failed...");
      failure = OS_STS_NORESOURCE;
    }
  }
  char path[OS_FILE_PATH_SIZE] = {};
  if (failure == OS_STS_SUCCESS) {
    const char* root = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY) : nullptr;
    SStrCpy(path, sizeof path, root != nullptr ? root : "");
    OsFilePathAppend(path, sizeof path, "pnp.list");
    // Every process of the host that uses a scanner opens the file for reading and
    // writing, whatever its account: made here, it takes the library's shared access
    // (the group of NVQ_SHAREDGROUP). Its folder is shared too, so a link planted under
    // the name is never followed.
    const EOSSTS sts =
        OsFileOpenShared(m_posfile, path, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (sts != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> Open failed...<%s>", path);
      failure = sts;
    }
  }
  if (failure == OS_STS_SUCCESS) {
    if (m_pszDeviceXml != nullptr) {
      failure = AddEntry(m_pszDeviceXml, nullptr, false);
      if (failure != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> mdns add failed...");
    } else {
      failure = FileLock();
      if (failure != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Lock failed...");
      } else {
        // Passing true makes the previous contents equal to the current ones, so an observer
        // starts with the entries already present as its known state.
        failure = FileRead(true);
        if (failure != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> FileRead failed...");
        FileUnlock();
      }
    }
  }
  // A constructor that throws doesn't get its destructor run, so the file object and the buffers
  // have to be released here before the exception leaves.
  if (failure != OS_STS_SUCCESS) {
    if (m_posfile != nullptr) {
      (void)m_posfile->Close();  // also drops every lock it held
      OS_DELETE(m_posfile);
    }
    Free(m_pbContents);
    Free(m_pbPrevious);
    Free(m_pszKept);
    Free(m_pszDeviceXml);
    throw OsUsbPnpListError{failure};
  }
}

// The slots go first because FreeSlots still needs the open file to lock it and write zeros. If it
// can't get the lock, closing the file still drops the slot locks, and the next process to read
// the list finds those slots without an owner and clears them.
COsUsbPnpList::~COsUsbPnpList() {
  FreeSlots();
  MonitorStop();
  if (m_posfile != nullptr) {
    (void)m_posfile->Close();  // nothing is left to write
    OS_DELETE(m_posfile);
  }
  Free(m_pbContents);
  Free(m_pbPrevious);
  Free(m_pszKept);
  Free(m_pszDeviceXml);
}

// On success the file lock is still held, so the contents stay true to the file until the caller
// ends with FileUnlock. The two texts let each caller log its own wording.
EOSSTS COsUsbPnpList::FileLockAndRead(const char* lockFailed, const char* readFailed) {
  EOSSTS sts = FileLock();
  if (sts != OS_STS_SUCCESS) {
    OS_LOG(1, "%s", lockFailed);
    return sts;
  }
  sts = FileRead(false);
  if (sts != OS_STS_SUCCESS) OS_LOG(1, "%s", readFailed);  // FileRead released the lock
  return sts;
}

// Locks the first byte of slot 0, waiting up to the timeout. Reading, claiming, clearing and
// updating slots all happen under this one lock. The slot locks say something else: that a slot
// has a living owner.
EOSSTS COsUsbPnpList::FileLock() {
  const EOSSTS sts = m_posfile->Lock(0, 1, static_cast<int32_t>(m_ulTimeoutMs), "pnplist.full", true);
  if (sts != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> filelock pnplist.full     failed...");
  return sts;
}

void COsUsbPnpList::FileUnlock() { (void)m_posfile->Unlock(0, 1); }  // a region held is always released

// Tries the slot's lock byte without waiting. Busy is the normal answer for a slot another process
// owns, so it is returned without a log line. The offset is 32-bit: at the largest sizes a slot
// takes 2 MiB, so the product stays below 4 GiB up to slot 2047.
EOSSTS COsUsbPnpList::SlotLock(uint32_t slot) {
  const uint32_t offset = slot * (m_ulLockSize + m_ulSlotSize);
  const EOSSTS sts = m_posfile->Lock(offset, 1, 0, "pnplist.slotlock", false);
  if (sts != OS_STS_SUCCESS && sts != OS_STS_BUSY) OS_LOG(1, "usbpnp>>> filelock pnplist.slotlock failed...");
  return sts;
}

void COsUsbPnpList::SlotUnlock(uint32_t slot) { (void)m_posfile->Unlock(slot * (m_ulLockSize + m_ulSlotSize), 1); }

// Moves to the slot's data area, past its lock byte. With sizes 8 and 4096, slot 2 starts at 8 + 2
// x 4104 = 8216. The slot is widened before the multiplication so the sum is formed in 64 bits.
// Both sizes must already be set.
EOSSTS COsUsbPnpList::SlotSetPointer(uint32_t slot) {
  const int64_t offset = static_cast<int64_t>(m_ulLockSize) + static_cast<int64_t>(slot) * (m_ulLockSize + m_ulSlotSize);
  const EOSSTS sts = m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, offset);
  if (sts != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> SetFilePointer64 failed...");
  return sts;
}

// Makes both buffers large enough for the given number of slots and leaves larger ones alone: 3
// slots of 4096 need 12288 + 65536 = 77824 bytes. Old bytes are kept and new ones zeroed, because
// FileAddEntry grows the buffers while their contents are in use. A buffer may move, so pointers
// into it must be taken again afterwards.
bool COsUsbPnpList::GrowContents(uint32_t slots) {
  const size_t need = static_cast<size_t>(slots) * m_ulSlotSize + kSlack;
  if (need > m_sizeContents) {
    char* grown = static_cast<char*>(Alloc(need));
    if (grown == nullptr) return false;
    memset(grown, 0, need);
    if (m_pbContents != nullptr) memcpy(grown, m_pbContents, m_sizeContents);
    Free(m_pbContents);
    m_pbContents = grown;
    m_sizeContents = need;
  }
  if (need > m_sizePrevious) {
    char* grown = static_cast<char*>(Alloc(need));
    if (grown == nullptr) return false;
    memset(grown, 0, need);
    if (m_pbPrevious != nullptr) memcpy(grown, m_pbPrevious, m_sizePrevious);
    Free(m_pbPrevious);
    m_pbPrevious = grown;
    m_sizePrevious = need;
  }
  return true;
}

// Returns a pointer into the buffer, not a copy, so it lasts only until the buffer is next read
// into or grown. An entry longer than a slot has no zero byte in its first slot, and the search
// runs on into the next ones, up to kMaxEntrySlots or the last slot. A slot past the count gives
// an empty text, which lets FileCompare handle lists of different length.
const char* COsUsbPnpList::SlotText(const char* contents, uint32_t slots, uint32_t slot, size_t* length) const {
  if (contents == nullptr || slot >= slots) {
    *length = 0;
    return "";
  }
  // The text need not end in a zero when the whole span is filled, so callers have to use the
  // length.
  const char* start = contents + static_cast<size_t>(slot) * m_ulSlotSize;
  const size_t span = (slots - slot < kMaxEntrySlots ? slots - slot : kMaxEntrySlots);
  *length = strnlen(start, span * m_ulSlotSize);
  return start;
}

// Brings the contents up to date with the file; the caller must hold the file lock and still holds
// it after success. The read can also write: slots whose owner is gone are cleared, and the
// creator may renew the header. The former contents are saved first, because FileCompare works on
// the difference between the two.
EOSSTS COsUsbPnpList::FileRead(bool keepAsPrevious) {
  // 1. The former contents become the previous ones.
  if (m_pbContents != nullptr && m_ulSlotSize != 0) {
    // The old bytes need not be kept when this buffer is replaced, since the copy below overwrites
    // them. Clearing the whole buffer first leaves zeros behind a shorter copy.
    if (m_sizePrevious < m_sizeContents) {
      Free(m_pbPrevious);
      m_pbPrevious = static_cast<char*>(Alloc(m_sizeContents));
      if (m_pbPrevious == nullptr) {
        m_sizePrevious = 0;
        OS_LOG(1, "usbpnp>>> OsMemAlloc failed...<%u>", static_cast<uint32_t>(m_sizeContents));
        return OS_STS_NORESOURCE;
      }
      m_sizePrevious = m_sizeContents;
    }
    memset(m_pbPrevious, 0, m_sizePrevious);
    memcpy(m_pbPrevious, m_pbContents, m_sizeContents);
    m_ulPreviousSlots = m_ulSlots;
  }
  uint64_t size = 0;
  if (m_posfile->Size64(&size) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Size failed...");
    FileUnlock();
    return OS_STS_FAIL;
  }
  // 3. The first time: make the header of a new file, or take the geometry from it.
  if (m_ulSlotSize == 0) {
    uint32_t slotSize = kDefaultSlotSize, lockSize = kDefaultLockSize;
    if (size == 0) {
      // A new file is made S + 1 bytes long, because step 4 counts slots as size / (S + 1): 4097 /
      // 4097 = 1, the header's slot.
      if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, slotSize + 1) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> SetFilePointer64 failed...");
        FileUnlock();
        return OS_STS_FAIL;
      }
      if (m_posfile->SetEndOfFile() != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> SetEndOfFile failed...");
        FileUnlock();
        return OS_STS_FAIL;
      }
      // SlotSetPointer works from these members, so they are set before the header is written. A
      // slot size of 0 stands for unknown geometry, so each failure below puts it back to 0 and
      // the next read goes through this step again.
      m_ulSlotSize = slotSize;
      m_ulLockSize = lockSize;
      m_ulVersion = 1;
      char header[256];
      const int n = snprintf(header, sizeof header,
                             "<header><version>%d</version><slotsize>%d</slotsize><locksize>%d</locksize></header>", 1,
                             static_cast<int>(slotSize), static_cast<int>(lockSize));
      uint32_t written = 0;
      if (SlotSetPointer(0) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> SlotSetPointer failed...");
        m_ulSlotSize = 0;
        FileUnlock();
        return OS_STS_FAIL;
      }
      // The terminating zero is written too, and a short write counts as a failure, since other
      // processes take their slot layout from this text.
      if (m_posfile->Write(header, static_cast<uint32_t>(n) + 1, &written) != OS_STS_SUCCESS ||
          written != static_cast<uint32_t>(n) + 1 || m_posfile->Flush() != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Write failed...");
        m_ulSlotSize = 0;
        FileUnlock();
        return OS_STS_FAIL;
      }
      m_blCreated = true;
      // Matches the length just set, so step 4 counts the header's slot without asking for the
      // size again.
      size = slotSize + 1;
    } else {
      // One byte more than is read, so the text is terminated even when all 511 bytes arrive.
      char header[512] = {};
      uint32_t got = 0;
      // The header starts at the file's own lock size, which isn't known yet, so reading begins at
      // the default 8. The smallest lock size accepted below is also 8, so this can't start beyond
      // a valid header. With a lock size of 16 the first 8 bytes read are zeros, and the loop
      // below steps over them.
      m_ulLockSize = lockSize;
      m_ulSlotSize = slotSize;
      const EOSSTS at = SlotSetPointer(0);
      m_ulSlotSize = 0;
      if (at != OS_STS_SUCCESS || m_posfile->Read(header, 511, &got) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Read failed...");
        FileUnlock();
        return OS_STS_FAIL;
      }
      uint32_t skip = 0;
      while (skip < got && header[skip] == '\0') ++skip;
      // Reached when the part read is empty or holds nothing but zeros.
      if (skip == got) {
        OS_LOG(1, "usbpnp>>> Can't find the header...");
        FileUnlock();
        return OS_STS_FAIL;
      }
      const std::string text(header + skip);
      const std::string version = Element(text, "version");
      const std::string slot = Element(text, "slotsize");
      const std::string lock = Element(text, "locksize");
      // A missing element is an empty text, which converts to 0 and fails the tests below. A
      // number too large for the type becomes the largest value and fails the upper limits.
      const unsigned long v = strtoul(version.c_str(), nullptr, 10);
      const unsigned long s = strtoul(slot.c_str(), nullptr, 10);
      const unsigned long l = strtoul(lock.c_str(), nullptr, 10);
      if (v == 0) {
        OS_LOG(1, "usbpnp>>> Bad version...<%s>", text.c_str());
        FileUnlock();
        return OS_STS_FAIL;
      }
      // Accepts 512 up to 1 MiB. Along with the lock size test this keeps the offsets within range
      // and makes sure the division in step 4 has a sensible divisor.
      if (s <= 511 || s > kMaxSlotSize) {
        OS_LOG(1, "usbpnp>>> Bad slotsize...<%s>", text.c_str());
        FileUnlock();
        return OS_STS_FAIL;
      }
      if (l <= 7 || l > kMaxLockSize) {
        OS_LOG(1, "usbpnp>>> Bad locksize...<%s>", text.c_str());
        FileUnlock();
        return OS_STS_FAIL;
      }
      // Only the version has no upper limit, so it is capped rather than cut to its low 32 bits.
      m_ulVersion = static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v);
      m_ulSlotSize = static_cast<uint32_t>(s);
      m_ulLockSize = static_cast<uint32_t>(l);
    }
  }
  // 4. Size the contents; slots beyond the marks are never read.
  uint64_t slots = size / (m_ulSlotSize + 1ull);
  // FileCompare has one array element per slot and kMarks of them, so a higher count would run
  // past their ends. A file of 12291 bytes with slots of 4096 counts as 12291 / 4097 = 3.
  if (slots > kMarks) slots = kMarks;
  m_ulSlots = static_cast<uint32_t>(slots);
  if (!GrowContents(m_ulSlots)) {
    OS_LOG(1, "usbpnp>>> OsMemAlloc failed...<%u>", static_cast<uint32_t>(m_ulSlots * m_ulSlotSize + kSlack));
    FileUnlock();
    return OS_STS_NORESOURCE;
  }
  // Needed because a read may come back short. A new file ends at 4097 while the data area of slot
  // 0 reaches to 4104; the bytes not delivered must be zero and not left over from the read
  // before.
  memset(m_pbContents, 0, m_sizeContents);
  // 5. Every slot's data area.
  for (uint32_t i = 0; i < m_ulSlots; ++i) {
    uint32_t got = 0;
    if (SlotSetPointer(i) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> SlotSetPointer failed...");
      FileUnlock();
      return OS_STS_FAIL;
    }
    if (m_posfile->Read(m_pbContents + static_cast<size_t>(i) * m_ulSlotSize, m_ulSlotSize, &got) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> Read failed...");
      FileUnlock();
      return OS_STS_FAIL;
    }
  }
  // 6. A slot whose lock byte can be taken has no living owner: clear it.
  char* zeros = nullptr;
  for (uint32_t i = 1; i < m_ulSlots; ++i) {
    // The probe below ends in an unlock, which must not reach a lock byte this process holds: its
    // own entry would then look abandoned to the others.
    if (IsOwn(i)) continue;
    const EOSSTS sts = SlotLock(i);
    if (sts == OS_STS_BUSY) continue;
    if (sts != OS_STS_SUCCESS) continue;  // logged by SlotLock; the slot is left alone
    // The slot can be given back before it is cleared, because the file lock is still held and
    // other processes claim slots only under that lock.
    SlotUnlock(i);
    char* data = m_pbContents + static_cast<size_t>(i) * m_ulSlotSize;
    bool empty = true;
    // An empty slot isn't written again. A write would change the file's time, and that time is
    // what makes Poll in other processes read the whole list.
    for (uint32_t b = 0; b < m_ulSlotSize && empty; ++b) empty = data[b] == '\0';
    if (empty || m_blLowIntegrity) continue;  // nothing to write back
    // Cleared in memory first, so this process no longer sees the dead entry even if the write to
    // the file fails.
    memset(data, 0, m_ulSlotSize);
    if (zeros == nullptr) {
      // One block of zeros serves all the slots of this pass, and it is allocated only once a slot
      // needs clearing.
      zeros = static_cast<char*>(Alloc(m_ulSlotSize));
      if (zeros == nullptr) continue;  // cleared again by the next reader
      memset(zeros, 0, m_ulSlotSize);
    }
    uint32_t written = 0;
    if (SlotSetPointer(i) != OS_STS_SUCCESS || m_posfile->Write(zeros, m_ulSlotSize, &written) != OS_STS_SUCCESS ||
        written != m_ulSlotSize)
      OS_LOG(1, "usbpnp>>> Write failed...");
  }
  Free(zeros);
  // 7. The creator writes the header again while no other slot is in use.
  if (m_blCreated && !m_blLowIntegrity) {
    bool unused = true;
    for (uint32_t i = 1; i < m_ulSlots && unused; ++i)
      unused = m_pbContents[static_cast<size_t>(i) * m_ulSlotSize] == '\0';
    if (unused) {
      char header[256];
      const int n = snprintf(header, sizeof header,
                             "<header><version>%u</version><slotsize>%u</slotsize><locksize>%u</locksize></header>",
                             m_ulVersion, m_ulSlotSize, m_ulLockSize);
      uint32_t written = 0;
      if (SlotSetPointer(0) != OS_STS_SUCCESS ||
          m_posfile->Write(header, static_cast<uint32_t>(n) + 1, &written) != OS_STS_SUCCESS)
        OS_LOG(1, "usbpnp>>> Write failed...");
    }
  }
  // 8.
  if (keepAsPrevious) {
    // Step 1 and GrowContents have made the previous buffer at least as large as the contents, so
    // the whole copy fits.
    memcpy(m_pbPrevious, m_pbContents, m_sizeContents);
    m_ulPreviousSlots = m_ulSlots;
  }
  return OS_STS_SUCCESS;
}

// Claims a run of neighbouring slots for the entry and writes it there. The caller must hold the
// file lock and have just read the file. The slot locks taken here stay held after success: they
// are what shows other processes that the owner is alive.
EOSSTS COsUsbPnpList::FileAddEntry(const char* entryXml, uint32_t* firstSlot, bool keepOwnCopy) {
  const size_t length = strlen(entryXml);
  // The terminating zero stays inside the entry's slots.
  const size_t need = (length + 1 + m_ulSlotSize - 1) / m_ulSlotSize;
  if (need > kMaxEntrySlots) {
    OS_LOG(1, "usbpnp>>> FileAddEntry: entry too long...%u", static_cast<uint32_t>(length));
    return OS_STS_FAIL;
  }
  const uint32_t n = static_cast<uint32_t>(need);
  uint32_t first = 0, count = 0;
  // Collects free slots until n of them lie side by side; a slot that can't be locked ends the
  // run, and its locks are given back. With n = 2 and only slot 2 taken, slot 1 is locked and
  // released, then 3 and 4 are kept.
  for (uint32_t i = 1; i < m_ulSlots && count < n; ++i) {
    const EOSSTS sts = SlotLock(i);
    if (sts == OS_STS_SUCCESS) {
      if (count == 0) first = i;
      ++count;
      continue;
    }
    for (uint32_t j = first; j < first + count; ++j) SlotUnlock(j);
    count = 0;
  }
  // A run cut short by the end of the list isn't extended. Its slots are released and n new ones
  // are added behind the last.
  if (count < n) {
    for (uint32_t j = first; j < first + count; ++j) SlotUnlock(j);
    count = 0;
    if (m_ulSlots + n > kMarks) {
      OS_LOG(1, "usbpnp>>> FileAddEntry: no slot left...%u", m_ulSlots);
      return OS_STS_FAIL;
    }
    // The length from which step 4 of FileRead counts the new slots in every process: going from 1
    // slot to 2 needs 2 x 4097 = 8194 bytes.
    const uint64_t length64 = static_cast<uint64_t>(m_ulSlots + n) * (m_ulSlotSize + 1ull);
    uint64_t size = 0;
    if (m_posfile->Size64(&size) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> Size failed...");
      return OS_STS_FAIL;
    }
    // The file is only ever lengthened here. Setting a smaller length could cut off data that is
    // already there.
    if (length64 > size) {
      if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(length64)) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> SetFilePointer64 failed...");
        return OS_STS_FAIL;
      }
      if (m_posfile->SetEndOfFile() != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> SetEndOfFile failed...");
        return OS_STS_FAIL;
      }
    }
    if (!GrowContents(m_ulSlots + n)) {
      OS_LOG(1, "usbpnp>>> OsMemAlloc failed...<%u>", (m_ulSlots + n) * m_ulSlotSize);
      return OS_STS_NORESOURCE;
    }
    // The count is raised only after the file and the buffers have room for the new slots.
    first = m_ulSlots;
    m_ulSlots += n;
    for (uint32_t j = first; j < first + n; ++j) {
      const EOSSTS sts = SlotLock(j);
      if (sts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> SlotLock failed...");
        // Slot j was not obtained, so only those before it are released. The slots stay in the
        // file as empty ones, which a later entry can claim.
        for (uint32_t k = first; k < j; ++k) SlotUnlock(k);
        return sts;
      }
    }
    count = n;
  }
  // Worked out only now, because GrowContents may have replaced the buffer.
  char* run = m_pbContents + static_cast<size_t>(first) * m_ulSlotSize;
  // Whole slots are cleared and written, so the zeros after the text also overwrite anything an
  // earlier owner left in the file.
  memset(run, 0, static_cast<size_t>(n) * m_ulSlotSize);
  memcpy(run, entryXml, length);
  EOSSTS result = OS_STS_SUCCESS;
  for (uint32_t j = 0; j < n && result == OS_STS_SUCCESS; ++j) {
    uint32_t written = 0;
    if (SlotSetPointer(first + j) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> SlotSetPointer failed...");
      result = OS_STS_FAIL;
    } else if (m_posfile->Write(run + static_cast<size_t>(j) * m_ulSlotSize, m_ulSlotSize, &written) !=
                   OS_STS_SUCCESS ||
               written != m_ulSlotSize) {
      OS_LOG(1, "usbpnp>>> Write failed...");
      result = OS_STS_FAIL;
    }
  }
  if (result != OS_STS_SUCCESS) {
    // With the locks released, a half-written entry has no owner, and the next process to read the
    // list clears it.
    for (uint32_t j = first; j < first + n; ++j) SlotUnlock(j);
    memset(run, 0, static_cast<size_t>(n) * m_ulSlotSize);
    return result;
  }
  // The next comparison reports this process's entry like anyone else's.
  if (!keepOwnCopy) memset(run, 0, static_cast<size_t>(n) * m_ulSlotSize);
  // From here on the slots count as owned: FileRead leaves them alone, Find can read them back and
  // FreeSlots knows what to clear. The range is set only after the write succeeded.
  m_ulOwnFirst = first;
  m_ulOwnCount = n;
  if (firstSlot != nullptr) *firstSlot = first;
  // Not treated as a failure, since the entry is already written and its slots are locked.
  if (m_posfile->Flush() != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> Write failed...");
  return OS_STS_SUCCESS;
}

// Puts the process's one entry into the list, replacing an earlier one. FreeSlots takes and
// releases the file lock itself, so it has to run before the lock is taken here. The list is
// unlocked for a moment in between, so the new entry may get other slots, and if adding fails the
// process is left without an entry.
EOSSTS COsUsbPnpList::AddEntry(const char* entryXml, uint32_t* firstSlot, bool keepOwnCopy) {
  if (entryXml == nullptr || entryXml[0] == '\0') return OS_STS_FAIL;
  // A second entry replaces the first: other processes must not see the device twice.
  FreeSlots();
  EOSSTS sts = FileLockAndRead("usbpnp>>> Lock failed...", "usbpnp>>> FileRead failed...");
  if (sts != OS_STS_SUCCESS) return sts;
  sts = FileAddEntry(entryXml, firstSlot, keepOwnCopy);
  if (sts != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> FileAddEntry failed...");
  FileUnlock();
  return sts;
}

// Withdraws this process's entry so that others see the device go. Without an entry it does
// nothing, so it can be called at any time. If the file lock can't be had, the range is kept and a
// later call can try again.
void COsUsbPnpList::FreeSlots() {
  if (m_ulOwnCount == 0 || m_posfile == nullptr) {
    m_ulOwnFirst = m_ulOwnCount = 0;
    return;
  }
  if (FileLock() != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Lock failed...");
    return;
  }
  char* zeros = static_cast<char*>(Alloc(m_ulSlotSize));
  for (uint32_t i = m_ulOwnFirst; i < m_ulOwnFirst + m_ulOwnCount; ++i) {
    // Releasing comes before clearing so that the slot is given up even when no zeros could be
    // allocated. Nobody can claim it in between, as the file lock is held to the end.
    SlotUnlock(i);
    uint32_t written = 0;
    if (zeros == nullptr) continue;  // the next reader clears the unlocked slot
    memset(zeros, 0, m_ulSlotSize);
    if (SlotSetPointer(i) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> SlotSetPointer failed...");
    } else if (m_posfile->Write(zeros, m_ulSlotSize, &written) != OS_STS_SUCCESS || written != m_ulSlotSize) {
      OS_LOG(1, "usbpnp>>> Write failed...");
    }
  }
  Free(zeros);
  if (m_posfile->Flush() != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> Write failed...");
  m_ulOwnFirst = m_ulOwnCount = 0;
  FileUnlock();
}

// Finds the slot where an entry with the same vid, pid and serial number begins. 0 can mean "none"
// because slot 0 holds the header. The number describes the list at the time of the call; once the
// lock is released the owner may leave.
uint32_t COsUsbPnpList::GetSlot(const char* deviceXml) {
  if (deviceXml == nullptr || deviceXml[0] == '\0') {
    OS_LOG(4, "usbpnp>>> COsUsbPnpList::GetSlot: exit (fail)...");
    return 0;
  }
  const std::string key(deviceXml);
  // The ids are compared as hexadecimal numbers, so "00AB" and "ab" are equal. The serial number
  // is compared as text, and a key without one matches only an entry without one.
  const unsigned long vid = strtoul(Element(key, "vid").c_str(), nullptr, 16);
  const unsigned long pid = strtoul(Element(key, "pid").c_str(), nullptr, 16);
  const std::string serial = Element(key, "serialnumber");
  if (FileLockAndRead("usbpnp>>> COsUsbPnpList::GetSlot: exit (FileLock failed)...",
                      "usbpnp>>> COsUsbPnpList::GetSlot: exit (FileRead failed)...") != OS_STS_SUCCESS) {
    return 0;
  }
  for (uint32_t i = 1; i < m_ulSlots; ++i) {
    size_t length = 0;
    const char* p = SlotText(m_pbContents, m_ulSlots, i, &length);
    const std::string text(p, length);
    if (!IsDeviceText(text)) continue;
    if (strtoul(Element(text, "vid").c_str(), nullptr, 16) == vid &&
        strtoul(Element(text, "pid").c_str(), nullptr, 16) == pid && Element(text, "serialnumber") == serial) {
      FileUnlock();
      OS_LOG(4, "usbpnp>>> COsUsbPnpList::GetSlot: exit (success)...%u", i);
      return i;
    }
  }
  FileUnlock();
  OS_LOG(4, "usbpnp>>> COsUsbPnpList::GetSlot: exit (fail)...");
  return 0;
}

// Exchanges the events part of one entry. The old part is dropped from its <events> tag on, so the
// new text must bring its own tags: "<device>A<events>1</events></device>" with
// "<events>2</events>" becomes "<device>A<events>2</events></device>". Null leaves
// "<device>A</device>".
EOSSTS COsUsbPnpList::UpdateSlot(uint32_t slot, const char* text) {
  if (slot == 0) {
    OS_LOG(1, "usbpnp>>> Trying to update slot 0...");
    return OS_STS_FAIL;
  }
  // A failed lock is a plain failure here; a failed read keeps its own status.
  if (FileLock() != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Lock failed...");
    return OS_STS_FAIL;
  }
  EOSSTS sts = FileRead(false);
  if (sts != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> FileRead failed...");
    return sts;
  }
  // The own entry was cleared from the contents: read it from the file's slot itself.
  const std::string current = SlotFromFile(slot);
  const size_t end = current.find(kDeviceEnd);
  // An empty slot, or an entry whose closing tag lies in a later slot, is left as it is, and the
  // call still succeeds.
  if (end == std::string::npos) {
    FileUnlock();
    return OS_STS_SUCCESS;
  }
  const size_t events = current.find(kEvents);
  const size_t tail = events != std::string::npos && events < end ? events : end;
  const std::string updated = current.substr(0, tail) + (text != nullptr ? text : "") + kDeviceEnd;
  // Only this one slot is read and written, so the new text and its zero byte have to fit into it.
  if (updated.size() + 1 > m_ulSlotSize) {
    OS_LOG(1, "usbpnp>>> Write failed...%d", static_cast<int>(slot));
    FileUnlock();
    return OS_STS_FAIL;
  }
  uint32_t written = 0;
  // Writes the text and its zero, not the whole slot. Older bytes may remain behind the zero, but
  // readers stop there.
  const uint32_t count = static_cast<uint32_t>(updated.size()) + 1;
  if (SlotSetPointer(slot) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> SlotSetPointer failed...%d", static_cast<int>(slot));
    sts = OS_STS_FAIL;
  } else if (m_posfile->Write(updated.c_str(), count, &written) != OS_STS_SUCCESS || written != count ||
             m_posfile->Flush() != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Write failed...%d", static_cast<int>(slot));
    sts = OS_STS_FAIL;
  }
  FileUnlock();
  return sts;
}

// Reads a single slot straight from the file, going round the contents. It needs the file lock and
// a slot count from an earlier read. A slot out of range and a failed read both give an empty
// text.
std::string COsUsbPnpList::SlotFromFile(uint32_t slot) {
  if (slot >= m_ulSlots) return std::string();
  // The extra byte stays zero, so a slot filled to its last byte still ends as a string.
  std::string data(static_cast<size_t>(m_ulSlotSize) + 1, '\0');
  uint32_t got = 0;
  if (SlotSetPointer(slot) != OS_STS_SUCCESS || m_posfile->Read(&data[0], m_ulSlotSize, &got) != OS_STS_SUCCESS)
    return std::string();
  return std::string(data.c_str());
}

namespace {

// The SSID hex text of a slot: <ssidnamehex>, or worked out from <ssidname>.
std::string SsidHex(const std::string& text) {
  std::string hex = Element(text, "ssidnamehex");
  if (!hex.empty()) return hex;
  static const char digits[] = "0123456789abcdef";
  // Two digits per byte, high half first: "ab" becomes "6162". The unsigned type keeps bytes above
  // 127 from giving a negative index.
  for (unsigned char c : Element(text, "ssidname")) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Decides whether an entry is the device searched for. Connection type, vid and pid must agree;
// adapter and serial number count only when both sides state them, so a value missing on one side
// doesn't exclude an entry.
bool Matches(const std::string& text, const OsUsbFind& key) {
  // Each connection type is looked for as its tag in the entry. A type outside these four has no
  // tag and matches nothing.
  const char* wire = key.eosusbwire == OS_USBWIRE_USB       ? "<usb>"
                     : key.eosusbwire == OS_USBWIRE_ETHER    ? "<ether>"
                     : key.eosusbwire == OS_USBWIRE_WIFI     ? "<wifi>"
                     : key.eosusbwire == OS_USBWIRE_STATICIP ? "<staticip>"
                                                             : nullptr;
  if (wire == nullptr || text.find(wire) == std::string::npos) return false;
  const unsigned long adapter = strtoul(Element(text, "adapterindex").c_str(), nullptr, 10);
  if (adapter != 0 && key.ulAdapterIndex != 0 && adapter != key.ulAdapterIndex) return false;
  if (static_cast<int64_t>(strtoul(Element(text, "vid").c_str(), nullptr, 16)) != key.lVid ||
      static_cast<int64_t>(strtoul(Element(text, "pid").c_str(), nullptr, 16)) != key.lPid)
    return false;
  const std::string serial = Element(text, "serialnumber");
  if (!serial.empty() && key.szSerialNumber[0] != '\0' && serial != key.szSerialNumber) return false;
  // An ad hoc entry must also agree in network adapter and network name. Case is ignored, since
  // the hexadecimal text may come from the entry or be built in lower case by SsidHex.
  if (Element(text, "ssidadhoc") != "true") return true;
  return strcasecmp(Element(text, "nicguid").c_str(), key.szNicGuid) == 0 &&
         strcasecmp(SsidHex(text).c_str(), key.ossid.szSsidHex) == 0;
}

}  // namespace

// Does one of two things: with ownSlot it fills out from this process's own entry and needs no
// key, otherwise it looks for the key among the announced devices. A failed lock or read is
// reported as busy, whatever its own status.
EOSSTS COsUsbPnpList::Find(OsUsbInfo* out, const OsUsbFind* key, bool ownSlot) {
  OS_LOG(4, "usbpnp>>> Find: enter...");
  if (out == nullptr || (!ownSlot && key == nullptr)) {
    OS_LOG(1, "usbpnp>>> bad argument...");
    return OS_STS_FAIL;
  }
  if (FileLockAndRead("usbpnp>>> Find: exit (FileLock failed)...", "usbpnp>>> Find: exit (FileRead failed)...") !=
      OS_STS_SUCCESS) {
    return OS_STS_BUSY;
  }
  if (ownSlot) {
    // Everything is cleared first, so a process without an entry gets an empty result along with
    // success.
    memset(out, 0, sizeof *out);
    OsUsbFind& f = out->osusbfind;
    for (uint32_t i = m_ulOwnFirst; i < m_ulOwnFirst + m_ulOwnCount; ++i) {
      const std::string text = SlotFromFile(i);
      const std::string file = Element(text, "devicefilename"), mdns = Element(text, "mdnsname");
      const std::string ipdns = Element(text, "ipdns");
      SStrCpy(f.szDevicefilename, sizeof f.szDevicefilename, file.c_str());
      SStrCpy(f.szMdnsName, sizeof f.szMdnsName, mdns.c_str());
      SStrCpy(f.szIpdns, sizeof f.szIpdns, ipdns.c_str());
      if (file.empty() || mdns.empty() || ipdns.empty()) {
        f.ulAdapterIndex = static_cast<uint32_t>(strtoul(Element(text, "adapterindex").c_str(), nullptr, 10));
        // Limited to 16 bits; a missing element gives 0.
        f.lVid = static_cast<int32_t>(strtoul(Element(text, "vid").c_str(), nullptr, 16) & 0xFFFF);
        f.lPid = static_cast<int32_t>(strtoul(Element(text, "pid").c_str(), nullptr, 16) & 0xFFFF);
        SStrCpy(f.szSerialNumber, sizeof f.szSerialNumber, Element(text, "serialnumber").c_str());
        break;
      }
    }
    FileUnlock();
    OS_LOG(4, "usbpnp>>> Find: exit (success)...");
    return OS_STS_SUCCESS;
  }
  bool found = false;
  for (uint32_t i = 1; i < m_ulSlots && !found; ++i) {
    size_t length = 0;
    const char* p = SlotText(m_pbContents, m_ulSlots, i, &length);
    const std::string text(p, length);
    found = IsDeviceText(text) && Matches(text, *key);
  }
  FileUnlock();
  if (!found) {
    OS_LOG(4, "usbpnp>>> Find: exit (not found)...");
    return OS_STS_FILENOTFOUND;
  }
  // The answer repeats the caller's key with the connection state set. Fields that only the slot
  // has are not copied.
  out->osusbfind = *key;
  out->osusbfind.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  out->eosusbconnection = 2;  // known through a slot, not opened here
  OS_LOG(4, "usbpnp>>> Find: exit (success)...");
  return OS_STS_SUCCESS;
}

// A device is available when an entry lists it as its device file and no entry names it as the
// resource it uses. Busy stands for a claimed device as well as for a list that couldn't be locked
// or read.
EOSSTS COsUsbPnpList::IsResourceAvailable(const char* deviceFilename) {
  OS_LOG(4, "usbpnp>>> IsResourceAvailable: enter...");
  if (FileLockAndRead("usbpnp>>> IsResourceAvailable: exit (FileLock failed)...",
                      "usbpnp>>> IsResourceAvailable: exit (FileRead failed)...") != OS_STS_SUCCESS) {
    return OS_STS_BUSY;
  }
  const std::string name(deviceFilename != nullptr ? deviceFilename : "");
  bool listed = false, claimed = false;
  // Runs through all slots without stopping at the first hit, since the entry that claims the
  // device may come before or after the one that lists it.
  for (uint32_t i = 1; i < m_ulSlots; ++i) {
    size_t length = 0;
    const char* p = SlotText(m_pbContents, m_ulSlots, i, &length);
    const std::string text(p, length);
    if (!IsDeviceText(text)) continue;
    if (Element(text, "devicefilename") == name) listed = true;
    if (Element(text, "resourcedevicefilename") == name) claimed = true;
  }
  FileUnlock();
  if (!listed) {
    OS_LOG(4, "usbpnp>>> IsResourceAvailable: exit (not found)...");
    return OS_STS_FILENOTFOUND;
  }
  if (claimed) {
    OS_LOG(4, "usbpnp>>> IsResourceAvailable: exit (busy)...");
    return OS_STS_BUSY;
  }
  OS_LOG(4, "usbpnp>>> IsResourceAvailable: exit (success)...");
  return OS_STS_SUCCESS;
}

// Builds a run of zero-terminated texts closed by an empty one: serial numbers A1 and B2 give
// "A1", zero, "B2", zero, zero. It works on the contents of the last read and takes no lock, so it
// is only as fresh as that read.
EOSSTS COsUsbPnpList::GetSerialNumbers(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return OS_STS_FAIL;
  // Clearing the whole buffer supplies the closing zero, so nothing has to be added after the last
  // text.
  memset(buffer, 0, size);
  size_t used = 0;
  for (uint32_t i = 1; i < m_ulSlots; ++i) {
    size_t length = 0;
    const char* p = SlotText(m_pbContents, m_ulSlots, i, &length);
    const std::string text(p, length);
    if (!IsDeviceText(text)) continue;
    const std::string serial = Element(text, "serialnumber") + "~";
    // The list always ends with an empty text.
    if (used + serial.size() + 1 > size) break;
    memcpy(buffer + used, serial.data(), serial.size());
    used += serial.size();
  }
  for (size_t i = 0; i < used; ++i)
    if (buffer[i] == '~') buffer[i] = '\0';
  return OS_STS_SUCCESS;
}

// Turns the difference between the previous and the current contents into a <pnpchange> text:
// events first sorted out, then removals, then additions. An empty buffer with success means
// nothing to report. m_abMarks carries over from call to call which slots have had their device
// reported. In full mode every device counts, otherwise only flatbeds, wrapped as resources.
EOSSTS COsUsbPnpList::FileCompare(char* buffer, size_t size, bool full) {
  auto text = [this](const char* contents, uint32_t slots, uint32_t slot) {
    size_t length = 0;
    const char* p = SlotText(contents, slots, slot, &length);
    return std::string(p, length);
  };
  // The larger count is used so that slots present in only one of the two lists are compared too;
  // on the other side they read as empty.
  const uint32_t slots = m_ulSlots > m_ulPreviousSlots ? m_ulSlots : m_ulPreviousSlots;
  std::string now[kMarks], before[kMarks];
  bool changed[kMarks] = {};
  for (uint32_t i = 1; i < slots; ++i) {
    now[i] = text(m_pbContents, m_ulSlots, i);
    before[i] = text(m_pbPrevious, m_ulPreviousSlots, i);
    changed[i] = now[i] != before[i];
  }
  uint32_t events[kMaxListed], removals[kMaxListed], additions[kMaxListed];
  uint32_t nEvents = 0, nRemovals = 0, nAdditions = 0;
  bool inEvents[kMarks] = {};
  // Several processes may announce the same device. As long as one slot describes it unchanged, it
  // has neither come nor gone.
  auto unchangedDescribes = [&](const std::string& device) {
    for (uint32_t j = 1; j < slots; ++j)
      if (!changed[j] && IsDeviceText(before[j]) && SameDevice(before[j], device)) return true;
    return false;
  };
  // 1. Events and removals.
  for (uint32_t i = 1; i < slots; ++i) {
    if (!IsDeviceText(before[i]) || !changed[i]) continue;
    const std::string& prev = before[i];
    const std::string& next = now[i];
    const size_t nextEvents = next.find(kEvents), prevEvents = prev.find(kEvents);
    const size_t prevEnd = prev.find(kDeviceEnd), nextEnd = next.find(kDeviceEnd);
    // Both texts agree up to <events>, so only the events differ. The next test covers a first
    // event, where <events> stands exactly where </device> was: "<device>A</device>" and
    // "<device>A<events>" both have their tag at position 9 and share the 9 characters before it.
    const bool sameEvents = nextEvents != std::string::npos && prevEvents != std::string::npos &&
                            nextEvents == prevEvents && next.compare(0, nextEvents, prev, 0, prevEvents) == 0;
    const bool newEvents = nextEvents != std::string::npos && prevEnd != std::string::npos &&
                           prevEvents == std::string::npos && nextEvents == prevEnd &&
                           next.compare(0, nextEvents, prev, 0, prevEnd) == 0;
    if (sameEvents || newEvents) {
      if (nEvents == kMaxListed) {
        OS_LOG(1, "usbpnp>>> Overflowed the events buffer...");
        continue;
      }
      events[nEvents++] = i;
      inEvents[i] = true;
      m_abMarks[i] = 1;
      continue;
    }
    if (prevEvents != std::string::npos && nextEvents == std::string::npos && nextEnd == prevEvents &&
        next.compare(0, nextEnd, prev, 0, prevEvents) == 0)
      continue;  // the events were removed: nothing to report
    // What remains is an entry that vanished or gave way to another. Its former device is reported
    // here, and a new one in the same slot is picked up by the additions below.
    if (!HasIdentity(prev)) continue;
    if (unchangedDescribes(prev)) continue;
    bool earlier = false;
    for (uint32_t k = 0; k < nRemovals && !earlier; ++k) earlier = SameDevice(before[removals[k]], prev);
    if (earlier) continue;
    if (nRemovals == kMaxListed) {
      OS_LOG(1, "usbpnp>>> Overflowed the removal buffer...");
      continue;
    }
    removals[nRemovals++] = i;
    // With the mark at 0, a device that later appears in this slot counts as not yet reported.
    m_abMarks[i] = 0;
  }
  // 2. Additions.
  for (uint32_t i = 1; i < slots; ++i) {
    // A slot is a candidate when it changed or when its device hasn't been reported yet. In a full
    // comparison the mark brings in devices that were there all along.
    if (inEvents[i] || !IsDeviceText(now[i]) || !(changed[i] || m_abMarks[i] == 0)) continue;
    if (!HasIdentity(now[i])) continue;
    // An unchanged slot describes its own device too, so outside full mode this also drops devices
    // that were already known and merely unmarked.
    if (!full && unchangedDescribes(now[i])) continue;
    bool earlier = false;
    for (uint32_t k = 0; k < nAdditions && !earlier; ++k) earlier = SameDevice(now[additions[k]], now[i]);
    if (earlier) continue;
    if (nAdditions == kMaxListed) {
      OS_LOG(1, "usbpnp>>> Overflowed the addition buffer...");
      continue;
    }
    additions[nAdditions++] = i;
    m_abMarks[i] = 1;
  }
  // 3. The document.
  buffer[0] = '\0';
  if (nEvents + nRemovals + nAdditions == 0) return OS_STS_SUCCESS;
  std::string doc = "<pnpchange>\n";
  bool any = false;
  auto append = [&](const std::string& device, const char* kind) {
    // Cuts off the opening tag but keeps the closing one, so the full form only needs a new
    // opening tag and the <pnp> element in front.
    const std::string body = device.substr(strlen(kDevice));
    if (full) {
      doc += std::string("<device><pnp>") + kind + "</pnp>" + body;
    } else {
      // Leaving here keeps any as it is, so a change that concerns other device types alone ends
      // in an empty answer and not in an empty document.
      if (device.find("<devicetype>flatbed") == std::string::npos) return;
      std::string inner = body;
      const size_t end = inner.rfind(kDeviceEnd);
      // Removes the closing tag only where it is the very end of the text, because the wrapper
      // adds its own after </resource>.
      if (end != std::string::npos && end + strlen(kDeviceEnd) == inner.size()) inner.erase(end);
      doc += std::string("<device><pnp>") + kind + "</pnp><resource>" + inner + "</resource></device>";
    }
    any = true;
  };
  // Removals come before additions, so a slot that changed its device reads as the old one leaving
  // and the new one arriving.
  for (uint32_t k = 0; k < nRemovals; ++k) append(before[removals[k]], "removed");
  for (uint32_t k = 0; k < nAdditions; ++k) append(now[additions[k]], "added");
  for (uint32_t k = 0; k < nEvents; ++k) {
    doc += "<device><pnp>events</pnp>" + now[events[k]].substr(strlen(kDevice));
    any = true;
  }
  doc += "</pnpchange>";
  OS_LOG(4, "usbpnp>>> pnpchange: %s", doc.c_str());
  if (!any) return OS_STS_SUCCESS;
  // A document that doesn't fit is not cut: the buffer stays empty and the status says why.
  if (doc.size() + 1 > size) {
    OS_LOG(1, "usbpnp>>> pnpchange too long for the buffer...%u", static_cast<uint32_t>(doc.size()));
    return OS_STS_NORESOURCE;
  }
  memcpy(buffer, doc.c_str(), doc.size() + 1);
  return OS_STS_SUCCESS;
}

// Reports what changed since the last call, as FileCompare words it. Without full, the file's time
// is checked first and without a lock, so a poll of an unchanged list is cheap; full always reads
// and compares.
EOSSTS COsUsbPnpList::Poll(char* buffer, size_t size, bool full, bool quiet) {
  if (buffer == nullptr || size == 0) {
    OS_LOG(1, "usbpnp>>> bad argument...");
    return OS_STS_FAIL;
  }
  buffer[0] = '\0';
  uint64_t written = 0;
  if (!full) {
    if (m_posfile->GetFileTimes(nullptr, &written) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> GetFileTimes failed...");
      return OS_STS_FAIL;
    }
    if (written == m_u64LastWrite) return OS_STS_SUCCESS;
  }
  if (!quiet) OS_LOG(4, "usbpnp>>> pnp.list update detected, trying to get a lock...");
  EOSSTS sts = FileLockAndRead("usbpnp>>> Lock failed...", "usbpnp>>> FileCompare failed...");
  if (sts != OS_STS_SUCCESS) return sts;
  sts = FileCompare(buffer, size, full);
  if (sts != OS_STS_SUCCESS) OS_LOG(1, "usbpnp>>> FileCompare failed...");
  // Taken after the read and still under the lock. The read may itself have cleared slots or
  // renewed the header, and with this order the next poll doesn't mistake those writes for a
  // change.
  if (m_posfile->GetFileTimes(nullptr, &written) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> GetFileTimes failed...");
    FileUnlock();
    return OS_STS_FAIL;
  }
  m_u64LastWrite = written;
  FileUnlock();
  return sts;
}

// Copies all current entries into the buffer, each followed by a line feed. An entry that doesn't
// fit is left out whole and counted for the log; shorter ones after it may still be taken.
EOSSTS COsUsbPnpList::ReadDevices(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) {
    OS_LOG(1, "usbpnp>>> bad argument...");
    return OS_STS_FAIL;
  }
  buffer[0] = '\0';
  const EOSSTS sts = FileLockAndRead("usbpnp>>> Lock failed...", "usbpnp>>> FileRead failed...");
  if (sts != OS_STS_SUCCESS) return sts;
  size_t used = 0;
  uint32_t left = 0;
  // Advances by whole entries: with slots of 4096 a text of 5000 bytes gives (5001 + 4095) / 4096
  // = 2, so its second slot isn't examined as an entry of its own.
  for (uint32_t i = 1; i < m_ulSlots;) {
    size_t length = 0;
    const char* p = SlotText(m_pbContents, m_ulSlots, i, &length);
    if (length == 0 || !IsDeviceText(std::string(p, length < strlen(kDevice) ? length : strlen(kDevice)))) {
      ++i;
      continue;
    }
    // Leaves room for the line feed and the zero: with a buffer of 10 bytes an entry of 8 just
    // fits, as 8 + 1 < 10.
    if (used + length + 1 < size) {
      memcpy(buffer + used, p, length);
      used += length;
      buffer[used++] = '\n';
      buffer[used] = '\0';
    } else {
      ++left;
    }
    // The entry's own slots hold its zero byte: the next entry starts after them.
    i += static_cast<uint32_t>((length + 1 + m_ulSlotSize - 1) / m_ulSlotSize);
  }
  FileUnlock();
  if (left != 0) OS_LOG(1, "usbpnp>>> devices past the read buffer...%u", left);
  return OS_STS_SUCCESS;
}

// Watches pnp.list through a second file object, apart from the one that holds the locks. One
// watch at a time is allowed; MonitorStop must come before another start.
EOSSTS COsUsbPnpList::MonitorStart(OsFileMonitorCallback callback, void* argument) {
  if (m_posfile == nullptr) {
    OS_LOG(1, "usbpnp>>> no pnp.list file object...");
    return OS_STS_FAIL;
  }
  if (m_posfileMonitor != nullptr) {
    OS_LOG(1, "usbpnp>>> pnp.list file monitor is already running...");
    return OS_STS_FAIL;
  }
  char path[OS_FILE_PATH_SIZE] = {};
  if (m_posfile->GetName(path, sizeof path) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> GetName failed...");
    return OS_STS_FAIL;
  }
  m_posfileMonitor = OS_NEW(COsFile);
  if (m_posfileMonitor == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return OS_STS_FAIL;
  }
  // The watch calls the callback once at once, then after every change.
  if (m_posfileMonitor->MonitorFile("COsUsbPnpList::MonitorStart(pnp.list)", path, callback, argument) !=
      OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> MonitorStart failed...");
    OS_DELETE(m_posfileMonitor);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Does nothing when no watch runs, so the destructor can call it in every case.
void COsUsbPnpList::MonitorStop() {
  if (m_posfileMonitor == nullptr) return;
  (void)m_posfileMonitor->MonitorStop();  // always 0
  OS_DELETE(m_posfileMonitor);
}

namespace {

// RootCommonDirectory[Shared]/vudaduzidevaziro/lists.
void ListsFolder(uint32_t tag, char* path, size_t size) {
  const char* root = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  SStrCpy(path, size, root != nullptr ? root : "");
  (void)OsFilePathAppend(path, size, "vudaduzidevaziro");
  (void)OsFilePathAppend(path, size, "lists");
}

// The file's text (null when absent or unreadable) and its checksum (0 without one).
char* ReadWithChecksum(const char* path, int32_t timeoutMs, uint16_t* checksum) {
  *checksum = 0;
  // An absent file gives null and checksum 0, which is how CheckChanges notices that a file has
  // gone. Text that is returned belongs to the caller, who releases it with OsMemFree.
  if (OsFileExists(path) == 0) return nullptr;
  char* text = nullptr;
  uint32_t count = 0;
  if (OsFileReadFile(path, &text, true, 0, &count, timeoutMs) != OS_STS_SUCCESS || text == nullptr) return nullptr;
  if (g_posmem != nullptr && count <= INT32_MAX) *checksum = g_posmem->InternetChecksum(text, static_cast<int32_t>(count));
  return text;
}

// An events record is a few hundred bytes; any client may write the folder, so one
// beyond this is no record of ours (the service's reader has the same bound).
constexpr uint32_t kEventsMaxBytes = 64 * 1024;

// The events record as ReadWithChecksum reads it, read only up to its bound: a larger
// one is refused with a line and counts as no record.
char* ReadEventsRecord(const char* path, int32_t timeoutMs, uint16_t* checksum) {
  *checksum = 0;
  if (OsFileExists(path) == 0) return nullptr;
  // The buffer is handed in at its full size, so the read is limited by it and doesn't allocate by
  // the size of the file.
  char* text = static_cast<char*>(OsMemAlloc(kEventsMaxBytes + 1, __FILE__, __LINE__, 0, true, "events record"));
  if (text == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...");
    return nullptr;
  }
  uint32_t count = 0;
  // The buffer keeps its last byte for the terminator: a record of the whole bound fits.
  const EOSSTS status = OsFileReadFile(path, &text, true, kEventsMaxBytes + 1, &count, timeoutMs);
  if (status == OS_STS_NORESOURCE)
    OS_LOG(1, "usbpnp>>> events record too large, not delivered...<%s> %u", path, static_cast<unsigned>(kEventsMaxBytes));
  if (status != OS_STS_SUCCESS) {
    // The buffer was allocated here, so each failed read has to give it back before returning
    // null.
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    return nullptr;
  }
  if (g_posmem != nullptr) *checksum = g_posmem->InternetChecksum(text, static_cast<int32_t>(count));
  return text;
}

// Adds a marked copy, so the entry handed in keeps its own state. Poll uses 1 for a device that
// came and 2 for one that went.
bool AddCopy(COsDeviceList* list, const OsUsbFind* entry, uint32_t state) {
  OsUsbFind copy = *entry;
  copy.ulPnpState = state;
  if (list->Lnk() == nullptr || list->Lnk()->AddAndLock(&copy, nullptr, false, false) == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return false;
  }
  return true;
}

// The first entry of a list (copied), or false when it has none.
bool FirstEntry(COsDeviceList* list, OsUsbFind* out) {
  // Copies the entry out while the list is locked, so the caller can compare it later without
  // holding the lock. The list is unlocked whether or not there was an entry.
  if (list == nullptr || list->Lnk() == nullptr) return false;
  void* first = list->Lnk()->LockFirst("COsUsbNewPnpList::Poll", __FILE__, __LINE__, true);
  if (first != nullptr) *out = *static_cast<const OsUsbFind*>(first);
  list->Lnk()->Unlock();
  return first != nullptr;
}

}  // namespace

// Only puts the two file names together, from the lists folder and the configured model directory;
// nothing is opened yet. MonitorStart builds its pattern from the same parts, so the two have to
// stay in step.
COsUsbNewPnpList::COsUsbNewPnpList(COsUsb* owner) : m_posusb(owner) {
  char folder[OS_FILE_PATH_SIZE];
  ListsFolder(OS_CFGTAG_ROOTCOMMONDIRECTORY, folder, sizeof folder);
  const char* client = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : nullptr;
  const std::string base = std::string(folder) + OS_FILE_SEPARATOR + (client != nullptr ? client : "");
  SStrCpy(m_szPnpList, sizeof m_szPnpList, (base + ".pnp.list").c_str());
  SStrCpy(m_szEvents, sizeof m_szEvents, (base + ".events").c_str());
}

COsUsbNewPnpList::~COsUsbNewPnpList() {
  MonitorStop();
  if (m_posdevicelist != nullptr) OS_DELETE(m_posdevicelist);
}

EOSSTS COsUsbNewPnpList::MonitorStart(ChangeCallback callback, void* argument) {
  if (m_posfileMonitor != nullptr) {
    OS_LOG(1, "usbpnp>>> pnp.list file monitor is already running...");
    return OS_STS_FAIL;
  }
  // Stored before the watch starts, because it may call back at once.
  m_pfnCallback = callback;
  m_pvArgument = argument;
  m_posfileMonitor = OS_NEW(COsFile);
  if (m_posfileMonitor == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return OS_STS_FAIL;
  }
  char folder[OS_FILE_PATH_SIZE];
  ListsFolder(OS_CFGTAG_ROOTCOMMONDIRECTORY, folder, sizeof folder);
  const char* client = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : nullptr;
  // One pattern covers both the device list and the events record, as their names begin alike.
  const std::string pattern = std::string(client != nullptr ? client : "") + ".*";
  // Shared like pnp.list: the service and the clients of every account write there.
  (void)OsFileCreateDirectory(folder, OsCfgSecurityAttributes());  // 261 when it exists; a failure shows in the watch
  if (m_posfileMonitor->MonitorFolder("COsUsbPnpList::MonitorStart(*.pnp.list/*.events)", folder, pattern.c_str(),
                                      MonitorCallback, this) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> MonitorStart failed...");
    OS_DELETE(m_posfileMonitor);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

void COsUsbNewPnpList::MonitorStop() {
  if (m_posfileMonitor == nullptr) return;
  (void)m_posfileMonitor->MonitorStop();  // always 0
  OS_DELETE(m_posfileMonitor);
}

// The watch calls a plain function, so the object comes back through the argument given to
// MonitorFolder. It must therefore live until the watch is stopped, which the destructor sees to.
EOSSTS COsUsbNewPnpList::MonitorCallback(COsFile* monitor) {
  void* argument = nullptr;
  bool initial = false;
  if (monitor->MonitorGetInfo(&initial, nullptr, 0, nullptr, nullptr, &argument) == OS_STS_SUCCESS &&
      argument != nullptr)
    static_cast<COsUsbNewPnpList*>(argument)->CheckChanges();
  return OS_STS_SUCCESS;
}

// The watch doesn't say which file changed, so both are read and their checksums compared with the
// last ones. The callback gets null for the device list and a text for the events record.
void COsUsbNewPnpList::CheckChanges() {
  char shared[OS_FILE_PATH_SIZE];
  ListsFolder(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, shared, sizeof shared);
  (void)OsFilePathAppend(shared, sizeof shared, "online");
  // Online needs both the marker file and a running process. The file alone isn't enough, since it
  // could outlast the process that made it.
  const bool online = OsFileExists(shared) != 0 &&
                      (OsProcessFind("norvanequillonincscanner", true, nullptr, 0) == OS_STS_SUCCESS ||
                       OsProcessFind("NQSCAN~1.EXE", false, nullptr, 0) == OS_STS_SUCCESS);
  uint16_t checksum = 0;
  char* text = ReadWithChecksum(m_szPnpList, 10000, &checksum);
  if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
  // While offline the callback is made on each check, even when the list is the same as before.
  if ((!online || checksum != m_usPnpListChecksum) && m_pfnCallback != nullptr) m_pfnCallback(m_pvArgument, nullptr);
  m_usPnpListChecksum = checksum;
  text = ReadEventsRecord(m_szEvents, 10000, &checksum);
  // A record that has gone has checksum 0, so its removal is reported once, with an empty text.
  if (checksum != m_usEventsChecksum && m_pfnCallback != nullptr) m_pfnCallback(m_pvArgument, text != nullptr ? text : "");
  m_usEventsChecksum = checksum;
  // Released only after the callback, which must copy the text if it wants to keep it.
  if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
}

// Compares the first entry of the list file with the one kept from the last poll and returns the
// difference as a list the caller owns. Null covers both no change and a failed read.
COsDeviceList* COsUsbNewPnpList::Poll() {
  char* text = nullptr;
  uint32_t count = 0;
  if (OsFileReadFile(m_szPnpList, &text, true, 0, &count, 5000) != OS_STS_SUCCESS || text == nullptr) return nullptr;
  const uint16_t checksum =
      g_posmem != nullptr && count <= INT32_MAX ? g_posmem->InternetChecksum(text, static_cast<int32_t>(count)) : 0;
  // The flag lets the first poll through even if the checksum happens to equal the starting value.
  if (m_blPolled && checksum == m_usPollChecksum) {
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    return nullptr;
  }
  m_blPolled = true;
  // Recorded before the text is parsed, so a list that can't be loaded isn't tried again until the
  // file's checksum changes.
  m_usPollChecksum = checksum;
  COsDeviceList* fresh = OS_NEW(COsDeviceList);
  if (fresh == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    return nullptr;
  }
  const EOSSTS loaded = fresh->Load(false, text);
  OsMemFree(text, __FILE__, __LINE__, 0, true);
  if (loaded != OS_STS_SUCCESS) {
    OS_DELETE(fresh);
    return nullptr;
  }
  OsUsbFind newFirst{}, oldFirst{};
  const bool haveNew = FirstEntry(fresh, &newFirst);
  const bool haveOld = FirstEntry(m_posdevicelist, &oldFirst);
  if (!haveNew) OS_DELETE(fresh);  // a list without entries counts as none
  if (!haveOld && haveNew) {
    COsDeviceList* change = OS_NEW(COsDeviceList);
    if (change == nullptr || !AddCopy(change, &newFirst, 1)) {
      if (change == nullptr) OS_LOG(1, "OsMemNew failed...");
      OS_DELETE(change);
      OS_DELETE(fresh);
      return nullptr;
    }
    // The fresh list becomes the kept one only once the change list is complete; the caller gets a
    // separate list with a copy.
    OS_DELETE(m_posdevicelist);
    m_posdevicelist = fresh;
    return change;
  }
  if (haveOld && !haveNew) {
    // The kept list itself is handed over, with its first entry marked as gone, and the member is
    // cleared so it isn't released twice.
    COsDeviceList* gone = m_posdevicelist;
    m_posdevicelist = nullptr;
    void* first = gone->Lnk()->LockFirst("COsUsbNewPnpList::Poll", __FILE__, __LINE__, true);
    if (first != nullptr) static_cast<OsUsbFind*>(first)->ulPnpState = 2;
    gone->Lnk()->Unlock();
    return gone;
  }
  if (!haveOld && !haveNew) return nullptr;
  // Equal over the entry without its last four bytes: nothing changed.
  if (memcmp(&oldFirst, &newFirst, sizeof(OsUsbFind) - 4) == 0) {
    // The fresh list still replaces the kept one, as it may differ beyond its first entry.
    OS_DELETE(m_posdevicelist);
    m_posdevicelist = fresh;
    return nullptr;
  }
  COsDeviceList* change = OS_NEW(COsDeviceList);
  // A replaced device gives two entries, the old one as gone and then the new one as added. If
  // either copy fails, the kept list stays as it was.
  if (change == nullptr || !AddCopy(change, &oldFirst, 2) || !AddCopy(change, &newFirst, 1)) {
    if (change == nullptr) OS_LOG(1, "OsMemNew failed...");
    OS_DELETE(change);
    OS_DELETE(fresh);
    return nullptr;
  }
  OS_DELETE(m_posdevicelist);
  m_posdevicelist = fresh;
  return change;
}
