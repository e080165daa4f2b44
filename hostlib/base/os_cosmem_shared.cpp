// Shared blocks: views of backing files, or of page-file sections whose handle is
// published through a short link text in the backing file. They live in the
// manager's table as OS_MEMTYPE_MEMORYMAP and OsMemFree releases them.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmemimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/process.h"
#include "hostlib/port/sharedmap.h"

namespace {

// Files of fewer than this many bytes are examined as possible links when they are opened; the
// text buffers are sized from it too.
constexpr size_t kLinkLimit = 256;
// The process id is written in hexadecimal and the size in decimal, the bases OsMemLinkRead
// parses: process 4660 appears as 1234. Format and reader must change together.
constexpr char kLinkFormat[] = "<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%d</maxsize></osmem>\n";
// Unit for the file length when SharedRemap shrinks a file. It is fixed and does not follow the
// granularity used for view offsets.
constexpr uint32_t kRemapUnit = 65536;

// Indexed by the numeric value of the mode, so the order must follow the enumeration.
const char* const kModeNames[] = {"OS_SHAREDMODE_UNDEFINED",      "OS_SHAREDMODE_MAPFILEASNEEDED",
                                  "OS_SHAREDMODE_MAPFILEALL",     "OS_SHAREDMODE_MAPPAGEFILEASNEEDED",
                                  "OS_SHAREDMODE_MAPPAGEFILEALL", "OS_SHAREDMODE_LAST"};

// The number serves twice: SharedAlloc turns a non-zero value directly into the mode when none is
// decided yet, and SharedRequest::Run reads the setting again for each request. The default 0
// forces nothing.
long ForceMemoryMap() {
  const char* text = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMEMORYMAP, "0");
  return strtol(text ? text : "", OsCfgEndPtr(), 0);
}

// "mem>>> shared mode is ..." once decided, "mem>>> new shared mode is ..." when exchanged.
void TraceMode(const char* start, EOSSHAREDMODE mode) {
  if (OsLogGetLevel() == 0) return;
  if (mode <= OS_SHAREDMODE_LAST) {
    OS_MEM_LOG(4, "%sshared mode is %s", start, kModeNames[mode]);
  } else {
    OS_MEM_LOG(4, "%sshared mode is unknown...%d", start, static_cast<int>(mode));
  }
}

// Records hold descriptors as pointers. These two convert between the forms of "none": null
// becomes -1 here, and a negative descriptor becomes null in HandleOf.
int FdOf(void* handle) { return handle ? static_cast<int>(reinterpret_cast<intptr_t>(handle)) : -1; }
void* HandleOf(int fd) { return fd >= 0 ? reinterpret_cast<void*>(static_cast<intptr_t>(fd)) : nullptr; }

// With a unit of 65536, 65537 becomes 131072, while 65536 and 0 stay as they are. The unit must
// not be zero, and value + unit - 1 must fit in 64 bits.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The profile of every backing file: the general one of the started library, else the
// one the group setting gives now.
OsPortAccessProfile GeneralProfile() {
  const OsSecurityAttributes* attributes = OsCfgSecurityAttributes();
  if (attributes && attributes->lpSecurityDescriptor) return attributes->lpSecurityDescriptor->access;
  OsPortAccessProfile profile{};
  OsCfgSecurityGeneralProfile(&profile);
  return profile;
}

// Decides whether changes in a block are written through to its file. A read-only view has none,
// copy-on-write changes stay private to the process, and temporary files are left out as well.
bool Untouched(uint32_t recordFlags) {
  return (recordFlags & (OS_SHAREDRECORD_READONLY | OS_SHAREDRECORD_COPYONWRITE | OS_SHAREDRECORD_TEMPORARY)) == 0;
}

// A number after tag in text (NUL-terminated): hexadecimal ("0x" skipped) or decimal.
bool TagValue(const char* text, const char* tag, bool hex, uint64_t* value) {
  const char* at = strstr(text, tag);
  // False means that the tag is absent. A tag with an unusable number still returns true with a
  // value of 0, which lets the caller report the two cases differently.
  if (!at) return false;
  at += strlen(tag);
  if (hex) {
    *value = HexToPtr(at);
  } else {
    // Values outside 1 to INT32_MAX collapse to 0, the mark of a failed conversion: both "-5" and
    // "3000000000" give 0.
    const long parsed = strtol(at, nullptr, 10);
    *value = parsed > 0 && parsed <= INT32_MAX ? static_cast<uint64_t>(parsed) : 0;
  }
  return true;
}

}  // namespace

// Reads the three fields in order and stops at the first that fails; *tag then names it, and
// *missing tells an absent tag from an unusable number. A link with pid 1a2, handle 0x5 and
// maxsize 100000 gives 418, 5 and 100000.
EOSSTS OsMemLinkRead(const char* text, size_t length, OsMemLink* link, const char** tag, bool* missing) {
  char copy[kLinkLimit];
  // The input need not end in NUL, but strstr needs one, so at most 255 characters are copied and
  // terminated.
  const size_t n = length < kLinkLimit - 1 ? length : kLinkLimit - 1;
  memcpy(copy, text, n);
  copy[n] = '\0';
  struct {
    const char* tag;
    const char* name;
    bool hex;
  } const fields[] = {{"<pid>", "pid", true}, {"<maphandle>", "maphandle", true}, {"<maxsize>", "maxsize", false}};
  uint64_t values[3] = {};
  for (int i = 0; i < 3; ++i) {
    *tag = fields[i].name;
    *missing = !TagValue(copy, fields[i].tag, fields[i].hex, &values[i]);
    if (*missing || values[i] == 0) return OS_STS_FAIL;
  }
  // The link is filled only after all three values have passed, so a failure leaves the caller's
  // structure unchanged.
  link->u64Pid = values[0];
  link->u64Handle = values[1];
  link->i32Size = static_cast<int32_t>(values[2]);
  return OS_STS_SUCCESS;
}

// One shared allocation from its arguments to its registered record. Every failure
// logs its line and leaves with nothing open.
class SharedRequest {
 public:
  SharedRequest(COsMemImpl* impl, const char* path, const char* file, int line)
      : m_impl(impl), m_path(path), m_file(file), m_line(line) {}
  // Cleans up after a failed step. After a successful Register the members have been reset, so
  // nothing is closed here.
  ~SharedRequest() { Drop(); }
  SharedRequest(const SharedRequest&) = delete;
  SharedRequest& operator=(const SharedRequest&) = delete;

  void* Run(EOSSHAREDALLOC kind, int32_t size, int32_t offset, int32_t view, EOSSHAREDLOCK lockKind, uint32_t flags);

 private:
  bool OpenFile(EOSSHAREDALLOC kind, EOSSHAREDLOCK lockKind, uint32_t flags);
  bool CreatePageFile();
  bool OpenLink(uint32_t* flags);
  bool MapView(int32_t offset, int32_t view, uint32_t flags);
  bool Register(int32_t offset, uint32_t flags, EOSSHAREDALLOC kind);
  void Drop();
  // A request without a path is an unnamed section; the empty string keeps null out of the %s of
  // the log lines.
  const char* Path() const { return m_path ? m_path : ""; }

  COsMemImpl* m_impl;
  const char* m_path;
  const char* m_file;
  int m_line;
  int m_fd = -1;
  // The page-file section, created here or opened through a link. When it is set, MapView maps it
  // instead of the file.
  int m_section = -1;
  // Tells whether the file lock was really obtained, not whether it was asked for.
  bool m_locked = false;
  bool m_readOnly = false;     // the file and the view
  bool m_mapReadOnly = false;  // the mapping object (a small non-link file is mapped read-only)
  bool m_copyOnWrite = false;
  int64_t m_fileSize = 0;
  uint64_t m_blockSize = 0;    // what the caller's size became
  uint64_t m_mappingSize = 0;  // what a whole mapping covers
  // Length of the view as the caller sees it, without the bytes mapped in front of it for
  // alignment.
  uint32_t m_view = 0;
  // Start of the mapping, needed for unmapping. m_pointer, the address the caller gets, may lie
  // further in.
  void* m_base = nullptr;
  size_t m_length = 0;
  void* m_pointer = nullptr;
};

// Undoes the steps in reverse: view, section, lock, file. Each member is reset to its "none"
// value, so a second call finds nothing left to release.
void SharedRequest::Drop() {
  if (m_base) (void)OsPortUnmapView(m_base, m_length);  // failure path: nothing else to do with it
  m_base = nullptr;
  OsPortSectionClose(m_section);
  m_section = -1;
  if (m_fd >= 0) {
    if (m_locked) (void)OsPortMapFileUnlock(m_fd);  // the close drops it anyway
    OsPortMapFileClose(m_fd, m_path);
  }
  m_fd = -1;
  m_locked = false;
}

// Opens the backing file and, if asked, tries to lock it. A false return may leave the file open;
// the destructor closes it.
bool SharedRequest::OpenFile(EOSSHAREDALLOC kind, EOSSHAREDLOCK lockKind, uint32_t flags) {
  // The kind is cast straight to the port's disposition below, so it must be in range and the two
  // enumerations must keep matching values.
  if (kind < OS_SHAREDALLOC_CREATE || kind > OS_SHAREDALLOC_OPENALWAYS) {
    OS_MEM_LOG(0x40, "mem>>> Unrecognized a_eossharedalloc...<%d>", static_cast<int>(kind));
    return false;
  }
  const OsPortAccessProfile profile = GeneralProfile();
  bool existed = false;
  // The path must fit in the record's name field with its NUL, because ReleaseShared later closes
  // the file under that stored name. A longer path leaves m_fd at -1 and fails like a file that
  // would not open.
  if (strlen(m_path) < sizeof(OsMemRecord::szName)) {
    m_fd = OsPortMapFileOpen(m_path, static_cast<OsPortMapDisposition>(kind), m_readOnly, &profile, &existed);
  }
  if (m_fd < 0) {
    OS_MEM_LOG(0x40, "mem>>> CreateFile failed...<%s> %d", m_path, static_cast<int>(kind));
    return false;
  }
  (void)flags;  // sequential reading is only a hint the system does not need here
  switch (lockKind) {
    case OS_SHAREDLOCK_NONE: break;
    case OS_SHAREDLOCK_IFCREATED:
      // With IFCREATED, OPEN tries for the lock in any case, while the other kinds try only if the
      // file did not exist before.
      if (existed && kind != OS_SHAREDALLOC_OPEN) break;
      [[fallthrough]];  // the creator (or any opener) tries
    // Not getting the lock is no failure. The allocation goes on with m_locked false, and the
    // caller can learn the outcome from SharedIsLocked.
    case OS_SHAREDLOCK_LOCK: m_locked = OsPortMapFileLock(m_fd); break;
    default: OS_MEM_LOG(0x40, "mem>>> Unrecognized a_eossharedlock...<%d>", static_cast<int>(lockKind)); return false;
  }
  return true;
}

// Creates the section that holds the block and, when there is a file, writes the link to it there.
// With a granularity of 65536, a request for 100000 bytes gets a section of 131072, but the link
// publishes 100000.
bool SharedRequest::CreatePageFile() {
  const uint64_t rounded = RoundUp(m_blockSize, m_impl->m_u32Granularity);
  m_section = OsPortSectionCreate(rounded);
  if (m_section < 0) {
    OS_MEM_LOG(0x40, "mem>>> CreateFileMapping (pagefile) failed (size = %d)...<%s>", static_cast<int>(m_blockSize),
               Path());
    return false;
  }
  m_mappingSize = rounded;
  if (m_fd < 0) return true;  // an unnamed section: nothing to publish
  char text[kLinkLimit + 64];
  // The descriptor is a number of this process and means nothing without the process id; the
  // opener hands both to OsPortSectionOpen.
  const int length = SStrPrintf(text, sizeof text, kLinkFormat, static_cast<unsigned long long>(OsPortProcessId()),
                                HandleOf(m_section), static_cast<int>(m_blockSize));
  if (length < 0 || static_cast<size_t>(length) >= kLinkLimit) {
    OS_MEM_LOG(0x40, "mem>>> requested XML link is too large...<%s> %d %d", text, length, static_cast<int>(kLinkLimit));
    return false;
  }
  // The terminating NUL is stored in the file too.
  const size_t bytes = static_cast<size_t>(length) + 1;
  // The file gets its length before it is mapped, since writing to mapped pages beyond the end of
  // a file faults.
  if (!OsPortMapFileSetSize(m_fd, bytes)) {
    OS_MEM_LOG(0x40, "mem>>> CreateFileMapping (link) failed...<%s>", m_path);
    return false;
  }
  void* view = OsPortMapView(m_fd, 0, bytes, false, false);
  if (!view) {
    OS_MEM_LOG(0x40, "mem>>> MapViewOfFile failed...<%s> %d %d", m_path, 0, static_cast<int>(bytes));
    return false;
  }
  memcpy(view, text, bytes);
  // A failed flush is only logged; the request goes on with the link in the mapped file.
  if (!OsPortFlushView(view, bytes)) OS_MEM_LOG(0x40, "mem>>> FlushViewOfFile failed...");
  (void)OsPortUnmapView(view, bytes);  // the link is written; a failed unmap only keeps address space
  return true;
}

// Returns true in two cases: the text was a link and its section is now open, or the small file is
// itself the block and the LINK flag has been cleared. On false, Run gives the request up.
bool SharedRequest::OpenLink(uint32_t* flags) {
  if (m_fileSize >= static_cast<int64_t>(kLinkLimit)) {
    OS_MEM_LOG(0x40, "XML link overflow...(got %d, but only have %d)", static_cast<int>(m_fileSize),
               static_cast<int>(kLinkLimit));
    return false;
  }
  // An empty file has no bytes to map, so it is refused before the attempt.
  if (m_fileSize <= 0) {
    OS_MEM_LOG(0x40, "mem>>> CreateFileMapping failed...<%s>", m_path);
    return false;
  }
  const size_t bytes = static_cast<size_t>(m_fileSize);
  void* view = OsPortMapView(m_fd, 0, bytes, true, m_copyOnWrite);
  if (!view) {
    OS_MEM_LOG(0x40, "mem>>> MapViewOfFile failed...<%s> %d %d", m_path, 0, static_cast<int>(bytes));
    return false;
  }
  // The length is tested first so that the comparison does not run past the end of a shorter file.
  if (bytes < 7 || memcmp(view, "<osmem>", 7) != 0) {
    // No link: the small file itself is the block, mapped read-only.
    (void)OsPortUnmapView(view, bytes);  // mapped again below with the view's own access
    *flags &= ~OS_SHAREDFLAG_LINK;
    // Makes MapView refuse a writable view, so a small file that is not a link opens only as
    // read-only or copy-on-write.
    m_mapReadOnly = !m_copyOnWrite;
    m_mappingSize = bytes;
    return true;
  }
  char text[kLinkLimit];
  const size_t n = bytes < kLinkLimit - 1 ? bytes : kLinkLimit - 1;
  memcpy(text, view, n);
  text[n] = '\0';
  (void)OsPortUnmapView(view, bytes);  // the text is copied; a failed unmap only keeps address space
  OsMemLink link{};
  const char* tag = "";
  bool missing = false;
  if (OsMemLinkRead(text, n, &link, &tag, &missing) != OS_STS_SUCCESS) {
    if (missing) {
      OS_MEM_LOG(0x40, "mem>>> failed to find the %s...<%s> <%s>", tag, m_path, text);
    } else {
      OS_MEM_LOG(0x40, "mem>>> failed to convert %s...<%s> <%s>", tag, m_path, text);
    }
    return false;
  }
  // Serves only to choose between the two log messages below.
  OsPortSectionRefusal why = OS_PORT_SECTION_OK;
  m_section = OsPortSectionOpen(link.u64Pid, link.u64Handle, static_cast<uint64_t>(link.i32Size), m_readOnly, &why);
  if (m_section < 0) {
    OS_MEM_LOG(0x40,
               why == OS_PORT_SECTION_PROCESS ? "mem>>> OpenProcess failed...<%s> <%s>"
                                              : "mem>>> DuplicateHandle failed...<%s> <%s>",
               m_path, text);
    return false;
  }
  // The size in the link replaces the one Run worked out. Opening an 80-byte link file with size
  // -1 starts with a block size of 80 and ends with, say, the 100000 that the link names.
  m_blockSize = static_cast<uint64_t>(link.i32Size);
  m_mappingSize = m_blockSize;
  return true;
}

// Turns offset and view into an aligned mapping and sets m_pointer inside it. A negative offset
// counts as 0, and a view of 0 or less means the rest of the block from the offset.
bool SharedRequest::MapView(int32_t offset, int32_t view, uint32_t flags) {
  const uint64_t start = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  uint64_t length = 0;
  if (view > 0) {
    length = static_cast<uint64_t>(view) < m_blockSize ? static_cast<uint64_t>(view) : m_blockSize;
  } else if (start < m_blockSize) {
    length = m_blockSize - start;
  }
  m_view = static_cast<uint32_t>(length > UINT32_MAX ? UINT32_MAX : length);
  const int fd = m_section >= 0 ? m_section : m_fd;
  // A read-only mapping object gives no writable view (a copy-on-write one does).
  const bool refused = m_mapReadOnly && !m_readOnly;
  uint64_t mapOffset = 0;
  // A whole mapping starts at 0 and covers everything, which lets SharedRemap move later by
  // pointer arithmetic alone.
  if (flags & OS_SHAREDFLAG_WHOLE) {
    m_length = static_cast<size_t>(m_mappingSize);
  } else {
    // Mappings must start on a granularity boundary. With 65536, offset 70000 and view 1000 map
    // from 65536 over 4464 + 1000 = 5464 bytes, and the caller's pointer is 4464 bytes in.
    mapOffset = start / m_impl->m_u32Granularity * m_impl->m_u32Granularity;
    m_length = static_cast<size_t>(start - mapOffset + length);
  }
  // A refused access, an empty view and an offset at or past the end skip the mapping and share
  // the failure path of a mapping that did not succeed.
  if (!refused && length > 0 && start < m_blockSize) {
    m_base = OsPortMapView(fd, mapOffset, m_length, m_readOnly, m_copyOnWrite);
  }
  if (!m_base) {
    OS_MEM_LOG(0x40, "mem>>> MapViewOfFile failed...<%s> %d %d", Path(), static_cast<int>(offset),
               static_cast<int>(view));
    return false;
  }
  m_pointer = static_cast<char*>(m_base) + (start - mapOffset);
  return true;
}

// Enters the block in the table and hands the open resources to the record. If ADD fails, the
// members keep them and the destructor releases them.
bool SharedRequest::Register(int32_t offset, uint32_t flags, EOSSHAREDALLOC kind) {
  OsMemTrack track;
  // The table is keyed by the address the caller receives, not by the start of the mapping.
  track.address = m_pointer;
  OsMemRecord* record = m_impl->Track(OS_MEMTRACKER_ADD, track);
  if (!record) {
    OS_MEM_LOG(0x40, "mem>>> Manage failed...<%s>", Path());
    return false;
  }
  uint32_t recordFlags = 0;
  if (m_locked) recordFlags |= OS_SHAREDRECORD_LOCKED;
  if (flags & OS_SHAREDFLAG_WHOLE) recordFlags |= OS_SHAREDRECORD_WHOLE;
  if (m_readOnly) recordFlags |= OS_SHAREDRECORD_READONLY;
  if (m_copyOnWrite) recordFlags |= OS_SHAREDRECORD_COPYONWRITE;
  if (kind == OS_SHAREDALLOC_CREATETEMP) recordFlags |= OS_SHAREDRECORD_TEMPORARY;
  // Must follow the read-only, copy-on-write and temporary flags, because Untouched looks at them.
  // For such blocks the flush request is dropped.
  if ((flags & OS_SHAREDFLAG_FLUSHFILE) && Untouched(recordFlags)) recordFlags |= OS_SHAREDRECORD_FLUSHFILE;
  if (flags & OS_SHAREDFLAG_TRUNCATE) recordFlags |= OS_SHAREDRECORD_TRUNCATE;
  record->eosmemtype = OS_MEMTYPE_MEMORYMAP;
  record->u64Size = m_blockSize;
  record->u32Offset = offset > 0 ? static_cast<uint32_t>(offset) : 0;
  record->u32View = m_view;
  SStrCpy(record->szName, sizeof record->szName, m_path ? m_path : "");
  record->u32Flags = recordFlags;
  record->hFile = HandleOf(m_fd);
  record->hMapping = HandleOf(m_section);
  record->pvBase = m_base;
  record->u64MapLength = m_length;
  // The record owns them now.
  m_fd = -1;
  m_section = -1;
  m_base = nullptr;
  m_locked = false;
  return true;
}

// Settles the flags from the setting and the mode, opens the file, fixes the sizes, prepares one
// of three mappings (new section, link or plain file), then maps and registers it. Each step
// relies on members set by those before it; on null the destructor cleans up.
void* SharedRequest::Run(EOSSHAREDALLOC kind, int32_t size, int32_t offset, int32_t view, EOSSHAREDLOCK lockKind,
                         uint32_t flags) {
  COsMemImpl& impl = *m_impl;
  const long force = ForceMemoryMap();
  if (force == 2 || force == 4 || impl.m_eossharedmode == OS_SHAREDMODE_MAPFILEALL ||
      impl.m_eossharedmode == OS_SHAREDMODE_MAPPAGEFILEALL) {
    flags |= OS_SHAREDFLAG_WHOLE;
  }
  // A temporary file then holds only the link text, while its data lives in a page-file section.
  // FILEONLY keeps the data in the file itself.
  if (kind == OS_SHAREDALLOC_CREATETEMP && !(flags & OS_SHAREDFLAG_FILEONLY) &&
      ((force & 0x2) || impl.m_eossharedmode == OS_SHAREDMODE_MAPPAGEFILEASNEEDED ||
       impl.m_eossharedmode == OS_SHAREDMODE_MAPPAGEFILEALL)) {
    flags |= OS_SHAREDFLAG_LINK;
  }
  // The read-only flag counts for OPEN alone; the other kinds ignore it.
  m_readOnly = kind == OS_SHAREDALLOC_OPEN && (flags & OS_SHAREDFLAG_READONLY);
  m_copyOnWrite = (flags & OS_SHAREDFLAG_COPYONWRITE) != 0;
  m_mapReadOnly = m_readOnly;
  if (m_path && !OpenFile(kind, lockKind, flags)) return nullptr;
  m_blockSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  if (m_fd >= 0) {
    m_fileSize = OsPortMapFileSize(m_fd);
    if (kind == OS_SHAREDALLOC_OPEN) {
      // Opening without a size takes the length of the file.
      if (size <= 0) m_blockSize = m_fileSize > 0 ? static_cast<uint64_t>(m_fileSize) : 0;
      // Being short only makes the file a candidate; OpenLink checks the text and clears the flag
      // again if it is no link.
      if (!(flags & (OS_SHAREDFLAG_FILEONLY | OS_SHAREDFLAG_NOLINK)) && m_fileSize < static_cast<int64_t>(kLinkLimit)) {
        flags |= OS_SHAREDFLAG_LINK;
      }
    }
    const bool setsSize = kind == OS_SHAREDALLOC_CREATE || kind == OS_SHAREDALLOC_CREATETEMP ||
                          (kind == OS_SHAREDALLOC_OPEN && (flags & OS_SHAREDFLAG_SETSIZE));
    // A link file is not sized here, because CreatePageFile cuts it to the length of its text.
    if (!(flags & OS_SHAREDFLAG_LINK) && setsSize) {
      const uint64_t rounded = RoundUp(m_blockSize, impl.m_u32Granularity);
      // A failure here is only logged. m_fileSize keeps its old value, so a writable plain mapping
      // below tries to grow the file once more and fails the request if that does not work either.
      if (!OsPortMapFileSetSize(m_fd, rounded)) {
        OS_MEM_LOG(0x40, "mem>>> SetFilePointer failed...%d", static_cast<int>(rounded));
        OS_MEM_LOG(0x40, "mem>>> SetEndOfFile failed...");
      } else {
        m_fileSize = static_cast<int64_t>(rounded);
      }
    }
  }
  // Without a path there is no file, so the block can only be a new section.
  const bool creatingSection = !m_path || (kind == OS_SHAREDALLOC_CREATETEMP && (flags & OS_SHAREDFLAG_LINK));
  if (creatingSection) {
    if (!CreatePageFile()) return nullptr;
  } else if (flags & OS_SHAREDFLAG_LINK) {
    if (!OpenLink(&flags)) return nullptr;
  } else {
    // A plain mapping of the file; a writable one grows the file to whole units.
    m_mappingSize = m_readOnly ? m_blockSize : RoundUp(m_blockSize, impl.m_u32Granularity);
    bool ok = m_mappingSize > 0;
    // A read-only mapping cannot grow the file, so the requested block must already lie within it.
    if (ok && m_readOnly) ok = m_fileSize >= 0 && m_mappingSize <= static_cast<uint64_t>(m_fileSize);
    if (ok && !m_readOnly && m_fileSize < static_cast<int64_t>(m_mappingSize)) {
      ok = OsPortMapFileSetSize(m_fd, m_mappingSize);
    }
    if (!ok) {
      OS_MEM_LOG(0x40, "mem>>> CreateFileMapping failed...<%s>", Path());
      return nullptr;
    }
  }
  if (!MapView(offset, view, flags)) return nullptr;
  if (!Register(offset, flags, kind)) return nullptr;
  return m_pointer;
}

// Decides the shared mode if none is set, counts the request and leaves the work to a
// SharedRequest. The lock is held from the decision to the last log line, and both ways out after
// Acquire release it by hand.
void* COsMem::SharedAlloc(EOSSHAREDALLOC kind, const char* path, int32_t size, int32_t offset, int32_t view,
                          EOSSHAREDLOCK lock, uint32_t flags, const char* file, int line) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
    return nullptr;
  }
  // Only OPEN can take its view from an existing file; the other kinds need a positive view.
  if (kind != OS_SHAREDALLOC_OPEN && view <= 0) {
    OS_MEM_LOG(0x40, "mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN...");
    OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
    return nullptr;
  }
  COsMemImpl& impl = *m_posmemimpl;
  impl.Acquire(true);
  // Decided at the first allocation and then kept, until SharedModeSet or SharedModeExchange puts
  // back UNDEFINED.
  if (impl.m_eossharedmode == OS_SHAREDMODE_UNDEFINED) {
    const long force = ForceMemoryMap();
    const int32_t platform = OsInfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false);
    const int32_t release = OsInfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false);
    if (OsLogGetLevel() != 0) {
      OS_MEM_LOG(4, "mem>>> ForceMemoryMap=%d Platform=%d Windows=%d", static_cast<int>(force), platform, release);
    }
    if (force != 0) {
      impl.m_eossharedmode = static_cast<EOSSHAREDMODE>(force);
    } else {
      // Without a forced value, release 7 uses mapped files and other values use page-file
      // sections.
      impl.m_eossharedmode = release == 7 ? OS_SHAREDMODE_MAPFILEASNEEDED : OS_SHAREDMODE_MAPPAGEFILEASNEEDED;
    }
    TraceMode("mem>>> ", impl.m_eossharedmode);
  }
  ++impl.m_i32AC;
  ++impl.m_i32CC;
  void* pointer = nullptr;
  uint64_t blockSize = 0;
  {
    // The inner scope ends the request before the result is judged, so after a failure its view,
    // section and file are closed before the dumps are written.
    SharedRequest request(&impl, path, file, line);
    pointer = request.Run(kind, size, offset, view, lock, flags);
    if (pointer) {
      OsMemTrack track;
      track.address = pointer;
      const OsMemRecord* record = impl.Track(OS_MEMTRACKER_FINDADDRESS, track);
      // The size is read back from the record because OPEN or a link may have replaced the size
      // argument.
      blockSize = record ? record->u64Size : 0;
    }
  }
  if (!pointer) {
    --impl.m_i32CC;  // as for every failed request: counted in AC, never alive
    OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
    // Dumped before the lock is released, so the output shows the table as the failed request left
    // it.
    impl.Dump(nullptr);
    impl.DumpSystem("NvqMemCrash.txt");
    impl.Release(true);
    return nullptr;
  }
  OsMemTrack track;
  track.address = pointer;
  OsMemRecord* record = impl.Track(OS_MEMTRACKER_FINDADDRESS, track);
  if (record && Untouched(record->u32Flags) && !OsPortFlushView(record->pvBase, record->u64MapLength)) {
    OS_MEM_LOG(0x40, "mem>>> FlushViewOfFile failed...");
  }
  // Counts the size of the block, not of the mapping: 100000 bytes in a section of 131072 add
  // 100000.
  impl.m_u64CB += blockSize;
  if (OsLogGetLevel() != 0) {
    OsLogMessage(file, line, 0x1100, "mem>>> f+   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu %s",
                 pointer, static_cast<int>(blockSize), impl.m_i32AC, impl.m_i32FC, impl.m_i32CC,
                 static_cast<unsigned long long>(impl.m_u64CB), static_cast<unsigned long long>(impl.m_u64PB),
                 path ? path : "");
  }
  impl.Release(true);
  return pointer;
}

// Takes a shared block apart in a fixed order: flush the view, drop the record, unmap, close the
// section, then trim, flush and close the file. Failures are logged and the remaining steps still
// run. The counters are not touched here.
void COsMemImpl::ReleaseShared(OsMemRecord* record, const char* file, int line) {
  (void)file;
  (void)line;
  // The handles and sizes are still needed after REMOVE has given the record up, hence the copy.
  const OsMemRecord copy = *record;
  const bool untouched = Untouched(copy.u32Flags);
  if (untouched && copy.pvBase && !OsPortFlushView(copy.pvBase, copy.u64MapLength)) {
    OS_MEM_LOG(0x40, "mem>>> FlushViewOfFile failed...");
  }
  OsMemTrack track;
  track.record = record;
  Track(OS_MEMTRACKER_REMOVE, track);
  if (copy.pvBase && !OsPortUnmapView(copy.pvBase, copy.u64MapLength))
    OS_MEM_LOG(0x40, "mem>>> UnmapViewOfFile failed...");
  OsPortSectionClose(FdOf(copy.hMapping));
  const int fd = FdOf(copy.hFile);
  if (fd < 0) return;
  // Trimmed only after the view is gone, so no mapped page is left past the new end. A file grown
  // to 131072 for a block of 100000 is cut back to 100000.
  if ((copy.u32Flags & OS_SHAREDRECORD_TRUNCATE) && !OsPortMapFileSetSize(fd, copy.u64Size)) {
    OS_MEM_LOG(0x40, "mem>>> SetFilePointer failed...%u", static_cast<unsigned>(copy.u64Size));
    OS_MEM_LOG(0x40, "mem>>> SetEndOfFile failed...");
  }
  // Comes after the trimming so that the flush covers the final length as well.
  if ((copy.u32Flags & OS_SHAREDRECORD_FLUSHFILE) && untouched && !OsPortMapFileFlush(fd)) {
    OS_MEM_LOG(0x40, "mem>>> FlushFileBuffers failed...");
  }
  // No separate unlock is needed, since closing the file drops a lock that is still held.
  OsPortMapFileClose(fd, copy.szName);
}

namespace {

// The shared record of block under the lock word, or null after the Part's lines.
OsMemRecord* SharedRecord(COsMemImpl* impl, void* block, const char* file, int line) {
  OsMemTrack track;
  track.address = block;
  OsMemRecord* record = impl->Track(OS_MEMTRACKER_FINDADDRESS, track);
  const char* message = !record                                      ? "mem>>> Manage didn't find mapping..."
                        : record->eosmemtype != OS_MEMTYPE_MEMORYMAP ? "mem>>> This isn't a memory mapped pointer..."
                                                                     : nullptr;
  if (!message) return record;
  OS_MEM_LOG(0x40, "%s", message);
  // SharedFlush and SharedCheck pass a null file because they know no caller position, and so get
  // only the first line.
  if (file) OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
  return nullptr;
}

}  // namespace

// Returns from the enclosing method. It must stand before Acquire, since the return releases
// nothing.
#define SHARED_CHECK(block)                               \
  do {                                                    \
    if (!m_posmemimpl) {                                  \
      OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null..."); \
      return OS_STS_FAIL;                                 \
    }                                                     \
    if (!(block)) {                                       \
      OS_MEM_LOG(0x40, "mem>>> a_pvMem is NULL...");      \
      return OS_STS_FAIL;                                 \
    }                                                     \
  } while (0)

// Tries for the file lock and reports whether the block holds it. A repeated call finds the flag
// set and does not lock again. An unknown block, one without a file and a refused lock all give
// OS_STS_UNLOCKED.
EOSSTS COsMem::SharedLock(void* block, const char* file, int line) {
  SHARED_CHECK(block);
  COsMemImpl& impl = *m_posmemimpl;
  impl.Acquire(true);
  OsMemRecord* record = SharedRecord(&impl, block, file, line);
  if (record && !(record->u32Flags & OS_SHAREDRECORD_LOCKED) && FdOf(record->hFile) >= 0 &&
      OsPortMapFileLock(FdOf(record->hFile))) {
    record->u32Flags |= OS_SHAREDRECORD_LOCKED;
  }
  // Read before the release, because afterwards another thread may remove or change the record.
  const bool locked = record && (record->u32Flags & OS_SHAREDRECORD_LOCKED);
  impl.Release(true);
  return locked ? OS_STS_LOCKED : OS_STS_UNLOCKED;
}

EOSSTS COsMem::SharedUnlock(void* block, const char* file, int line) {
  SHARED_CHECK(block);
  COsMemImpl& impl = *m_posmemimpl;
  impl.Acquire(true);
  OsMemRecord* record = SharedRecord(&impl, block, file, line);
  // Only a lock noted in the record is undone; the result is OS_STS_UNLOCKED either way.
  if (record && (record->u32Flags & OS_SHAREDRECORD_LOCKED)) {
    record->u32Flags &= ~OS_SHAREDRECORD_LOCKED;
    (void)OsPortMapFileUnlock(FdOf(record->hFile));  // an unlock of our own held byte cannot be refused
  }
  impl.Release(true);
  return OS_STS_UNLOCKED;
}

// Answers from the record's flag without asking the system, so a lock held by another process
// shows as OS_STS_UNLOCKED.
EOSSTS COsMem::SharedIsLocked(void* block, const char* file, int line) {
  SHARED_CHECK(block);
  COsMemImpl& impl = *m_posmemimpl;
  impl.Acquire(true);
  const OsMemRecord* record = SharedRecord(&impl, block, file, line);
  const bool locked = record && (record->u32Flags & OS_SHAREDRECORD_LOCKED);
  impl.Release(true);
  return locked ? OS_STS_LOCKED : OS_STS_UNLOCKED;
}

EOSSTS COsMem::SharedFlush(void* block) {
  SHARED_CHECK(block);
  COsMemImpl& impl = *m_posmemimpl;
  impl.Acquire(true);
  const OsMemRecord* record = SharedRecord(&impl, block, nullptr, 0);
  // The base is null after a remap that failed; such a block has nothing to flush.
  if (record && record->pvBase) {
    // From the pointer to the end of the view.
    const size_t skipped = static_cast<size_t>(static_cast<char*>(block) - static_cast<char*>(record->pvBase));
    const uint64_t page = OsPortMapPageSize();
    // The flush has to start on a page boundary, so the start is rounded down. With pages of 4096,
    // a pointer 5000 bytes in flushes from 4096, and the length shrinks by the same 4096.
    char* from = static_cast<char*>(record->pvBase) + skipped / page * page;
    if (!OsPortFlushView(from, record->u64MapLength - skipped / page * page)) {
      OS_MEM_LOG(0x40, "mem>>> FlushViewOfFile failed...");
    }
  }
  impl.Release(true);
  return OS_STS_SUCCESS;
}

// The finding shows only in the log; a pointer that is not a shared block still gets
// OS_STS_SUCCESS.
EOSSTS COsMem::SharedCheck(void* block) {
  SHARED_CHECK(block);
  COsMemImpl& impl = *m_posmemimpl;
  impl.Acquire(true);
  (void)SharedRecord(&impl, block, nullptr, 0);  // only its lines matter here
  impl.Release(true);
  return OS_STS_SUCCESS;
}

// Applies to later allocations; blocks that already exist keep their mapping. UNDEFINED makes the
// next SharedAlloc decide anew.
EOSSTS COsMem::SharedModeSet(EOSSHAREDMODE mode, const char* file, int line) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
    return OS_STS_FAIL;
  }
  m_posmemimpl->Acquire(true);
  m_posmemimpl->m_eossharedmode = mode;
  m_posmemimpl->Release(true);
  return OS_STS_SUCCESS;
}

// Hands back the old mode so that the caller can restore it. UNDEFINED can also mean that there is
// no implementation.
EOSSHAREDMODE COsMem::SharedModeExchange(EOSSHAREDMODE mode) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    return OS_SHAREDMODE_UNDEFINED;
  }
  m_posmemimpl->Acquire(true);
  const EOSSHAREDMODE previous = m_posmemimpl->m_eossharedmode;
  m_posmemimpl->m_eossharedmode = mode;
  m_posmemimpl->Release(true);
  TraceMode("mem>>> new ", mode);
  return previous;
}

// Moves the view of a registered block to another offset. A whole mapping only needs a new
// pointer; otherwise the old view is unmapped and a new one made, so the caller must go on with
// the returned pointer. The lock argument goes to Acquire and to each Release alike.
void* COsMem::SharedRemap(void* block, uint32_t offset, uint32_t view, const char* file, int line, bool lock,
                          int64_t fileSize) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
    return nullptr;
  }
  COsMemImpl& impl = *m_posmemimpl;
  impl.Acquire(lock);
  OsMemRecord* record = block ? SharedRecord(&impl, block, file, line) : nullptr;
  if (!block) {
    OS_MEM_LOG(0x40, "mem>>> a_pvMem is NULL...");
    OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
  }
  if (record && offset >= record->u64Size) {
    OS_MEM_LOG(0x40, "mem>>> The offset is larger than the file...");
    OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
    record = nullptr;
  }
  if (!record) {
    impl.Release(lock);
    return nullptr;
  }
  void* pointer = nullptr;
  uint32_t newOffset = offset;
  uint32_t newView = view;
  if (record->u32Flags & OS_SHAREDRECORD_WHOLE) {
    // The signed difference allows moves both ways. With a recorded offset of 1000, a new offset
    // of 5000 gives block + 4000 and an offset of 0 gives block - 1000.
    pointer = static_cast<char*>(block) + (static_cast<int64_t>(offset) - static_cast<int64_t>(record->u32Offset));
    const uint64_t rest = record->u64Size - offset;
    // A view of 0, or one past the end, becomes the rest of the block from the offset.
    if (newView == 0 || newView > rest) newView = static_cast<uint32_t>(rest);
  } else {
    const bool readOnly = (record->u32Flags & OS_SHAREDRECORD_READONLY) != 0;
    const bool copyOnWrite = (record->u32Flags & OS_SHAREDRECORD_COPYONWRITE) != 0;
    // Changes are flushed while the old view is still mapped; the next step takes it away.
    if (Untouched(record->u32Flags) && record->pvBase && !OsPortFlushView(record->pvBase, record->u64MapLength)) {
      OS_MEM_LOG(0x40, "mem>>> FlushViewOfFile failed...");
    }
    if (record->pvBase && !OsPortUnmapView(record->pvBase, record->u64MapLength)) {
      OS_MEM_LOG(0x40, "mem>>> UnmapViewOfFile failed...we'll keep going...");
      OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
    }
    // Cleared before the new mapping is tried, so that if it fails a later release does not unmap
    // the old address again.
    record->pvBase = nullptr;
    record->u64MapLength = 0;
    const int fd = FdOf(record->hFile);
    // A file size given here can only shrink the block, and only once the old view is gone. 70000
    // makes the file 131072 bytes long and the block 70000.
    if (fileSize > 0 && static_cast<uint64_t>(fileSize) < record->u64Size && fd >= 0) {
      // Results ignored: the block size follows the request either way.
      (void)OsPortMapFileSetSize(fd, RoundUp(static_cast<uint64_t>(fileSize), kRemapUnit));
      (void)OsPortMapFileFlush(fd);
      record->u64Size = static_cast<uint64_t>(fileSize);
    }
    const uint32_t unit = impl.m_u32Granularity;
    uint64_t mapOffset = 0;
    uint64_t length = unit;
    // A view of 0 maps a single granularity unit from the start of the block and records offset 0.
    if (view == 0) {
      newOffset = 0;
    } else {
      // The alignment is that of MapView: offset 70000 with view 1000 maps 5464 bytes from 65536.
      mapOffset = offset / unit * unit;
      if (mapOffset + newView > record->u64Size) newView = static_cast<uint32_t>(record->u64Size - mapOffset);
      length = (offset - mapOffset) + newView;
    }
    // A block with a section lives there; its file holds only the link.
    const int mapFd = record->hMapping ? FdOf(record->hMapping) : fd;
    void* base = mapFd >= 0 && length > 0
                     ? OsPortMapView(mapFd, mapOffset, static_cast<size_t>(length), readOnly, copyOnWrite)
                     : nullptr;
    if (!base) {
      if (view == 0) {
        OS_MEM_LOG(0x40, "mem>>> MapViewOfFile failed...<%s> 0x%08x %llu", record->szName, 0u,
                   static_cast<unsigned long long>(length));
      } else {
        OS_MEM_LOG(0x40,
                   "mem>>> MapViewOfFile failed...<%s> 0x%0x uoff=%llu uview=%llu coff=%llu cview=%llu pagesize=%llu "
                   "aview=%llu size=%llu",
                   record->szName, 0u, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(view),
                   static_cast<unsigned long long>(mapOffset), static_cast<unsigned long long>(length),
                   static_cast<unsigned long long>(unit), static_cast<unsigned long long>(newView),
                   static_cast<unsigned long long>(record->u64Size));
      }
      OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
      // The block stays registered without its handles; only its release remains.
      OsPortSectionClose(FdOf(record->hMapping));
      if (fd >= 0) OsPortMapFileClose(fd, record->szName);
      record->hMapping = nullptr;
      record->hFile = nullptr;
      // The lock goes with the closed file, so the flag must go too, or SharedIsLocked would still
      // report it.
      record->u32Flags &= ~OS_SHAREDRECORD_LOCKED;
      impl.Release(lock);
      return nullptr;
    }
    record->pvBase = base;
    record->u64MapLength = length;
    pointer = static_cast<char*>(base) + (newOffset - mapOffset);
  }
  OsMemTrack track;
  track.record = record;
  track.newAddress = pointer;
  // MOVE files the record under the new address, where later calls with the returned pointer will
  // look for it.
  if (impl.Track(OS_MEMTRACKER_MOVE, track)) {
    record->u32Offset = newOffset;
    record->u32View = newView;
  } else {
    OS_MEM_LOG(0x40, "mem>>> Manage failed...");
  }
  if (OsLogGetLevel() != 0) {
    OsLogMessage(file, line, 0x1100, "mem>>> remap: %p --> %p %9d %9d %s", block, pointer, static_cast<int>(offset),
                 static_cast<int>(view), record->szName[0] ? record->szName : "(null file)");
  }
  impl.Release(lock);
  return pointer;
}

// Maps a named file from offset 0 through the global manager. FILEONLY makes the file itself the
// block, so no link is written or followed. *mapped stays 0 unless both the allocation and the
// look-up of its settings succeed.
void* OsMemSharedAlloc(const char* name, int32_t size, EOSSHAREDALLOC mode, uint64_t* mapped) {
  if (mapped) *mapped = 0;
  if (!g_posmem) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    return nullptr;
  }
  // Only OPEN may leave the size open, and -1 then asks for the whole file. In the other modes a
  // size of 0 or less is passed on as the view and refused by SharedAlloc.
  const int32_t view = mode == OS_SHAREDALLOC_OPEN && size <= 0 ? -1 : size;
  void* block = g_posmem->SharedAlloc(mode, name, size, 0, view, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_FILEONLY,
                                      OS_MEM_SOURCE, __LINE__);
  OsMemSettings settings{};
  if (block && mapped && g_posmem->GetSettings(block, &settings, true) == OS_STS_SUCCESS) *mapped = settings.u32View;
  return block;
}
