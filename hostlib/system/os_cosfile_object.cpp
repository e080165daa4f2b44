// The file object: open, close, read, write, position, size and times.
#include <cstring>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_status.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfileimpl.h"

// Runs a file's life through a platform handle kept in the COsFileImpl that a COsFile owns:
// opening, transfers, position, size, times and closing. Both ways of opening meet in
// OsFileOpenWith, which checks the arguments, drops a handle still held, opens the new one and
// records the name. The other calls test the impl, then usually the handle, and hand the work to
// the OsPortFile functions, turning a refusal into a status. The region table and the printf
// buffer sit in the same impl, so closing clears them together with the handle.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_FILE_SOURCE, m_posfileimpl, 1, "m_posfileimpl is null...", fallback)

// Dereferences m_posfileimpl without testing it, so it has to come after IMPL_CHECK. It returns
// from the function that uses it.
#define OPEN_CHECK(status)                            \
  do {                                                \
    if (!m_posfileimpl->IsOpen()) {                   \
      OS_FILE_LOG(1, "Need to open a file first..."); \
      return status;                                  \
    }                                                 \
  } while (0)

namespace {

// The platform's numbers of each open mode, for the failure trace.
constexpr uint32_t kDisposition[6] = {0, 2, 3, 4, 2, 3};  // CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS
constexpr uint32_t kFlags[6] = {0, 0x80, 0x80, 0x80, 0x04000080, 0x02000000};
// Slot 0 of these tables is only padding: the enums are accepted from 1 upward, so a checked value
// is the index itself.
constexpr uint32_t kAccess[5] = {0, 0x80000000, 0x40000000, 0xC0000000, 0};
constexpr uint32_t kShare[5] = {0, 0, 1, 2, 3};

// The first bad argument wins, so a null name together with a bad mode logs only the name. The
// upper bounds 5, 4 and 4 are also the last indices of the trace tables; a new enum value needs a
// new table entry as well as a wider range here.
EOSSTS CheckOpenArguments(const char* name, uint32_t mode, uint32_t access, uint32_t share) {
  const char* bad = !name                      ? "a_szFilename is null..."
                    : mode < 1 || mode > 5     ? "a_eosfileopen is bad..."
                    : access < 1 || access > 4 ? "a_eosfileaccess is bad..."
                    : share < 1 || share > 4   ? "a_eosfileshare is bad..."
                                               : nullptr;
  if (!bad) return OS_STS_SUCCESS;
  OS_FILE_LOG(1, "%s", bad);
  return OS_STS_INVALID;
}

// One read or write of an open file: the bytes moved are reported even on failure.
template <class Buffer>
EOSSTS Transfer(bool (*io)(OsPortFile*, Buffer, uint32_t, uint32_t*), OsPortFile* handle, Buffer buffer, uint32_t count,
                uint32_t* moved) {
  // Refused even for a count of 0, and before moved is written, so the caller's counter keeps its
  // old value in this case.
  if (!buffer) {
    OS_FILE_LOG(1, "a_pBuffer is NULL...");
    return OS_STS_INVALID;
  }
  uint32_t done = 0;
  const bool ok = io(handle, buffer, count, &done);
  if (moved) *moved = done;
  if (ok) return OS_STS_SUCCESS;
  // The platform's reason is dropped here: callers of Read and Write see a plain OS_STS_FAIL,
  // whereas Flush and the calls after it derive their status from the last error.
  OsSetLastError(OS_ERROR_SUCCESS);
  return OS_STS_FAIL;
}

}  // namespace

// The reset acts only for the first object built in the process; later ones leave a sound player
// that is already loaded alone.
COsFileImpl::COsFileImpl(COsFile* owner_) : owner(owner_) { OsFileSoundLibraryResetOnce(); }

COsFileImpl::~COsFileImpl() {
  Close();
  OsFileLibraryRelease(this);
}

// Can run twice, once by an explicit close and again from the destructor, so each released pointer
// is set to null. The name and printfSize survive, so a size chosen with SetPrintfSize still
// applies after a reopen, when VPrintf allocates the buffer anew.
void COsFileImpl::Close() {
  OsPortFileClose(handle);
  handle = nullptr;
  if (printfBuffer) OsMemFree(printfBuffer, OS_FILE_SOURCE, __LINE__, 0x1100, true);
  printfBuffer = nullptr;
  // The platform dropped the locks with the handle; a reopened object starts clean.
  memset(regions, 0, sizeof regions);
}

// A length of 511 passes and 512 does not. The length comes from StrUtf8WcsLen, not from the byte
// count of the path.
bool OsFilePathFits(const char* path) { return StrUtf8WcsLen(path) <= 511; }

// The impl's constructor receives this while m_posfileimpl is still null, so it may store the
// owner but not call back through it. If the allocation yields null, the methods answer with their
// IMPL_CHECK fallback.
COsFile::COsFile() : m_posfileimpl(nullptr) { m_posfileimpl = OS_NEW(COsFileImpl, this); }

// The monitor threads use the impl and pass this object to the callback, so they are stopped
// before the impl is deleted.
COsFile::~COsFile() {
  if (m_posfileimpl) (void)MonitorStop();  // always 0
  OS_DELETE(m_posfileimpl);
}

EOSSTS COsFile::Open(const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
                     EOSFILESHARE a_eosfileshare) {
  return OsFileOpenWith(this, a_szFilename, a_eosfileopen, a_eosfileaccess, a_eosfileshare, false);
}

EOSSTS OsFileOpenWith(COsFile* file, const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
                      EOSFILESHARE a_eosfileshare, bool noFollow) {
  // The local takes the member's name so that IMPL_CHECK works in this free function.
  COsFileImpl* const m_posfileimpl = file->m_posfileimpl;
  IMPL_CHECK(OS_STS_FAIL);
  // Checked before the old handle is closed: a call with bad arguments leaves the current file
  // open, while an open that fails later has already closed it.
  const EOSSTS bad = CheckOpenArguments(a_szFilename, a_eosfileopen, a_eosfileaccess, a_eosfileshare);
  if (bad != OS_STS_SUCCESS) return bad;
  // A handle still held would leak with its locks.
  if (m_posfileimpl->IsOpen()) m_posfileimpl->Close();
  const uint32_t access = a_eosfileaccess == OS_FILEACCESS_NONE ? 0u : static_cast<uint32_t>(a_eosfileaccess);
  const uint32_t share = a_eosfileshare - 1;  // 1-4 -> no bits, read, write, both
  OsSetLastError(OS_ERROR_SUCCESS);
  EOSSTS status = OS_STS_SUCCESS;
  // A path that is too long never reaches the platform. The handle is null by now, so setting the
  // error is enough to enter the failure branch below, which turns it into a status like any
  // other.
  if (!OsFilePathFits(a_szFilename)) {
    OsSetLastError(OS_ERROR_FILENAME_EXCED_RANGE);
  } else {
    const auto disposition = static_cast<OsPortDisposition>(a_eosfileopen);
    m_posfileimpl->handle = noFollow ? OsPortFileOpenNoFollow(a_szFilename, disposition, access, share)
                                     : OsPortFileOpen(a_szFilename, disposition, access, share);
  }
  if (!m_posfileimpl->handle) {
    // The status is taken first, before the trace and the reset can disturb the last error.
    status = OsStatusFromError(OsGetLastError());
    OS_FILE_TRACE("CreateFileW failed...%d 0x%x 0x%x 0x%x 0x%x <%s>", status, kAccess[a_eosfileaccess],
                  kShare[a_eosfileshare], kDisposition[a_eosfileopen], kFlags[a_eosfileopen], a_szFilename);
    OsSetLastError(OS_ERROR_SUCCESS);
  }
  // Stored after a failed open too, but GetName gives it out only while a file is open.
  SStrCpy(m_posfileimpl->name, sizeof m_posfileimpl->name, a_szFilename);
  return status;
}

EOSSTS OsFileOpenShared(COsFile* file, const char* path, EOSFILEOPEN open, EOSFILEACCESS access, EOSFILESHARE share) {
  // A name nothing holds yet is made by this open (or by another party meanwhile, which
  // gives it the same access).
  const bool makes = (open == OS_FILEOPEN_OPENALWAYS || open == OS_FILEOPEN_CREATEALWAYS) && path != nullptr &&
                     OsFileExists(path) == 0;
  const EOSSTS status = OsFileOpenWith(file, path, open, access, share, true);
  // An existing file keeps the access it has; only one that was absent before the open goes on to
  // receive the profile.
  if (status != OS_STS_SUCCESS || !makes) return status;
  const OsSecurityAttributes* attributes = OsCfgSecurityAttributes();
  const OsSecurityProfile* profile = attributes != nullptr ? attributes->lpSecurityDescriptor : nullptr;
  if (profile == nullptr) return status;  // the library is stopped: the creator's defaults
  // A profile that cannot be applied is logged but does not undo the open: the file stays open and
  // the caller gets success.
  if (!OsPortFileApplyProfile(file->m_posfileimpl->handle, &profile->access)) {
    OS_FILE_LOG(4, "SetFullAccess failed...<%s>", path);
    OsSetLastError(OS_ERROR_SUCCESS);
  }
  return status;
}

// Closing an object with no open file also succeeds.
EOSSTS COsFile::Close() {
  IMPL_CHECK(OS_STS_FAIL);
  m_posfileimpl->Close();
  return OS_STS_SUCCESS;
}

bool COsFile::IsOpen() {
  IMPL_CHECK(false);
  return m_posfileimpl->IsOpen();
}

EOSSTS COsFile::GetName(char* a_szName, size_t size) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!m_posfileimpl->IsOpen()) {
    OS_FILE_LOG(1, "file must be open to get the name...");
    return OS_STS_FAIL;
  }
  if (!a_szName) {
    OS_FILE_LOG(64, "a_szName is null...");
    return OS_STS_FAIL;
  }
  SStrCpy(a_szName, size, m_posfileimpl->name);
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::Read(void* a_pBuffer, uint32_t count, uint32_t* read) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  return Transfer(OsPortFileRead, m_posfileimpl->handle, a_pBuffer, count, read);
}

// A failed write may still have moved bytes, and written then holds that count. VPrintf relies on
// the count to place its terminator.
EOSSTS COsFile::Write(const void* a_pBuffer, uint32_t count, uint32_t* written) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  return Transfer(OsPortFileWrite, m_posfileimpl->handle, a_pBuffer, count, written);
}

EOSSTS COsFile::Flush() {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  if (!OsPortFileFlush(m_posfileimpl->handle)) return OsStatusFromLastError();
  return OS_STS_SUCCESS;
}

// The new end is the current position, so move there with SetFilePointer or SetFilePointer64
// first.
EOSSTS COsFile::SetEndOfFile() {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  if (!OsPortFileTruncateHere(m_posfileimpl->handle)) return OsStatusFromLastError();
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::Size(size_t* a_psizetBytes) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  if (!a_psizetBytes) {
    OS_FILE_LOG(64, "a_psizetBytes is null...");
    return OS_STS_FAIL;
  }
  uint64_t size = 0;
  if (!OsPortFileSize(m_posfileimpl->handle, &size)) return OsStatusFromLastError();
  *a_psizetBytes = static_cast<uint32_t>(size);
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::Size64(uint64_t* a_pu64Bytes) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  if (!a_pu64Bytes) {
    OS_FILE_LOG(64, "a_pu64Bytes is null...");
    return OS_STS_FAIL;
  }
  if (!OsPortFileSize(m_posfileimpl->handle, a_pu64Bytes)) return OsStatusFromLastError();
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::GetFilePointer(size_t* a_psizetBytes) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  if (!a_psizetBytes) {
    OS_FILE_LOG(1, "a_psizetBytes is NULL...");
    return OS_STS_INVALID;
  }
  uint64_t at = 0;
  // A move of 0 from the current position changes nothing and reports where the file stands.
  if (!OsPortFileSeek(m_posfileimpl->handle, 0, OS_PORT_SEEK_CURRENT, &at)) return OsStatusFromLastError();
  *a_psizetBytes = static_cast<uint32_t>(at);
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::GetFilePointer64(uint64_t* a_pu64Bytes) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_FAIL);
  if (!a_pu64Bytes) {
    OS_FILE_LOG(64, "a_pu64Bytes is NULL...");
    return OS_STS_FAIL;
  }
  if (!OsPortFileSeek(m_posfileimpl->handle, 0, OS_PORT_SEEK_CURRENT, a_pu64Bytes)) return OsStatusFromLastError();
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::SetFilePointer(EOSFILEPOINTER origin, int32_t distance) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  // Any origin other than current or end counts as the beginning.
  const OsPortOrigin from = origin == OS_FILEPOINTER_CURRENT ? OS_PORT_SEEK_CURRENT
                            : origin == OS_FILEPOINTER_END   ? OS_PORT_SEEK_END
                                                             : OS_PORT_SEEK_BEGIN;
  // A position before the start is refused and must not read as moved.
  if (!OsPortFileSeek(m_posfileimpl->handle, distance, from, nullptr)) return OsStatusFromLastError();
  OsSetLastError(OS_ERROR_SUCCESS);
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::SetFilePointer64(EOSFILEPOINTER origin, int64_t distance) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  if (origin < OS_FILEPOINTER_BEGIN || origin > OS_FILEPOINTER_END) return OS_STS_SUCCESS;
  // The port's origins run in the same order but start one lower, hence origin - 1.
  if (!OsPortFileSeek(m_posfileimpl->handle, distance, static_cast<OsPortOrigin>(origin - 1), nullptr)) {
    return OsStatusFromLastError();
  }
  OsSetLastError(OS_ERROR_SUCCESS);
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::GetFileTimes(uint64_t* accessed, uint64_t* written) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  if (!OsPortFileGetTimes(m_posfileimpl->handle, accessed, written)) return OsStatusFromLastError();
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::GetFileTimeRecords(OsTimeRecord* accessed, OsTimeRecord* written) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  // Both times are read into locals, so the caller may pass null for a record it does not want.
  uint64_t times[2] = {};
  if (!OsPortFileGetTimes(m_posfileimpl->handle, &times[0], &times[1])) return OsStatusFromLastError();
  if (accessed) (void)OsTimeFromFileTime(times[0], accessed);
  if (written) (void)OsTimeFromFileTime(times[1], written);
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::SetFileTimes(const OsTimeRecord* accessed, const OsTimeRecord* written) {
  IMPL_CHECK(OS_STS_FAIL);
  OPEN_CHECK(OS_STS_INVALID);
  uint64_t times[2] = {};
  // The port call sets both times at once, so the present ones are read first and a null record
  // leaves its time as it was. With only written given, times[0] goes back unchanged.
  if (!OsPortFileGetTimes(m_posfileimpl->handle, &times[0], &times[1])) return OsStatusFromLastError();
  // A record that names no real time keeps the file's time (the platform refuses it too).
  if (accessed) (void)OsTimeToFileTime(accessed, &times[0]);
  if (written) (void)OsTimeToFileTime(written, &times[1]);
  // The creation time would take the last-write time; this system keeps none to set.
  if (!OsPortFileSetTimes(m_posfileimpl->handle, &times[0], &times[1])) return OsStatusFromLastError();
  return OS_STS_SUCCESS;
}
