#pragma once
// Open files of the operating system. Every call that fails returns false (or null)
// and sets the thread's last error; a call that succeeds leaves it alone.
//
// Byte-range locks are open-file-description locks: they belong to one open file,
// so two opens in one process exclude each other and a lock ends when its file is
// closed. Sharing rules between opens of this layer are emulated (see OsPortFileOpen).
#include <cstdint>

struct OsPortFile;
struct OsPortAccessProfile;

enum OsPortDisposition : uint32_t {
  OS_PORT_CREATE_ALWAYS = 1,  // create, or truncate an existing file
  OS_PORT_OPEN_EXISTING = 2,
  OS_PORT_OPEN_ALWAYS = 3,       // create when missing
  OS_PORT_CREATE_TEMPORARY = 4,  // create always; the name goes away when the file is closed
  OS_PORT_OPEN_DIRECTORY = 5,    // an existing folder, for queries only
};

enum : uint32_t {
  OS_PORT_ACCESS_READ = 1,
  OS_PORT_ACCESS_WRITE = 2,
  OS_PORT_SHARE_READ = 1,
  OS_PORT_SHARE_WRITE = 2,
};

enum OsPortOrigin : uint32_t { OS_PORT_SEEK_BEGIN = 0, OS_PORT_SEEK_CURRENT = 1, OS_PORT_SEEK_END = 2 };

// Opens path. access is a mask of OS_PORT_ACCESS_* (0: queries only), share the mask of
// what later opens may do meanwhile. An open is refused with last error 32 (sharing
// violation) when it asks for an access that another open of the same file does not
// share, or when it does not share an access another open holds; an open that truncates
// counts as writing, other opens without data access take no part in this. A temporary
// file is shared with nobody until it is closed. Read and write together, and every
// truncation, need write permission (last error 5 at the open).
OsPortFile* OsPortFileOpen(const char* path, OsPortDisposition disposition, uint32_t access, uint32_t share);
// OsPortFileOpen, but a last component that is a link is never followed: such an open
// fails (last error 5), so a link planted under the name cannot redirect the open.
OsPortFile* OsPortFileOpenNoFollow(const char* path, OsPortDisposition disposition, uint32_t access,
                                   uint32_t share);
// Gives the open file the profile as OsPortApplyProfileFd does (access.h): through the
// open itself, whatever has become of its name since. False with the last error set.
[[nodiscard]] bool OsPortFileApplyProfile(OsPortFile* file, const OsPortAccessProfile* profile);
// Closes the file (a temporary file's name is removed); null does nothing.
void OsPortFileClose(OsPortFile* file);

// One read or write (interrupted calls are resumed); the count done goes to *done.
[[nodiscard]] bool OsPortFileRead(OsPortFile* file, void* buffer, uint32_t count, uint32_t* done);
[[nodiscard]] bool OsPortFileWrite(OsPortFile* file, const void* buffer, uint32_t count, uint32_t* done);
// Moves the position; the new position goes to *position when it is not null.
[[nodiscard]] bool OsPortFileSeek(OsPortFile* file, int64_t distance, OsPortOrigin origin, uint64_t* position);
[[nodiscard]] bool OsPortFileSize(OsPortFile* file, uint64_t* size);
// Who owns the open file (user id), its permission bits (07777) and whether it is a
// regular file.
[[nodiscard]] bool OsPortFileOwner(OsPortFile* file, uint32_t* owner, uint32_t* mode, bool* regular);
// Cuts or extends the file at the current position.
[[nodiscard]] bool OsPortFileTruncateHere(OsPortFile* file);
// Writes the file's data to the device.
[[nodiscard]] bool OsPortFileFlush(OsPortFile* file);

// File times: 100-ns units since 1601-01-01 UTC. Either pointer may be null.
[[nodiscard]] bool OsPortFileGetTimes(OsPortFile* file, uint64_t* accessed, uint64_t* written);
// Sets the given times (null keeps one). The system keeps no settable creation time.
[[nodiscard]] bool OsPortFileSetTimes(OsPortFile* file, const uint64_t* accessed, const uint64_t* written);
uint64_t OsPortFileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
void OsPortFileTimeToUnix(uint64_t fileTime, int64_t* seconds, int64_t* nanoseconds);

// One attempt to lock a region exclusively; false (last error 33) while another open
// file holds an overlapping region, (last error 5) when the file could not be opened
// for writing, since only such an open can hold an exclusive lock.
[[nodiscard]] bool OsPortFileLock(OsPortFile* file, uint64_t offset, uint64_t size);
// One attempt to lock a region against writers: exclusive where the open may write,
// else a shared lock, which excludes every exclusive holder but not other readers.
[[nodiscard]] bool OsPortFileLockForReading(OsPortFile* file, uint64_t offset, uint64_t size);
[[nodiscard]] bool OsPortFileUnlock(OsPortFile* file, uint64_t offset, uint64_t size);

// Test hook: the next n calls of the named operation in this thread fail with errno
// err before doing anything ("open", "read", "write", "truncate", "flush", "mkdir",
// "copy", "move", "unlink", "rmdir", "chdir", "tempname", "chmod" for the access of an
// entry); n 0 ends it.
void OsPortFileInjectErrno(const char* operation, int err, int n);
// Used by the backends: true (errno and last error set) when an injected failure is due.
bool OsPortFileInjected(const char* operation);
