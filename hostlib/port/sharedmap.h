#pragma once
// Memory that several processes map: backing files opened by this layer, their
// mappings, the lock on byte 0 of a backing file, delete-on-close among the holders
// of a temporary file, and page-file sections (anonymous memory files) that another
// process of the same user takes over through its descriptor number.
//
// Descriptors handed out here are always 3 or more, so a handle field that holds one
// is never 0. Every call that fails sets the thread's last error.
#include <cstddef>
#include <cstdint>

#include "hostlib/port/access.h"

enum OsPortMapDisposition : uint32_t {
  OS_PORT_MAP_CREATE_ALWAYS = 1,     // create, or truncate an existing file
  OS_PORT_MAP_CREATE_TEMPORARY = 2,  // as 1; the last holder's close removes the file
  OS_PORT_MAP_OPEN_EXISTING = 3,
  OS_PORT_MAP_OPEN_ALWAYS = 4,  // create when missing
};

// Opens a backing file without following a link. A file this call creates takes the
// profile (null: the owner alone). Temporary files are marked (the sticky bit) and
// every holder of a marked file holds a shared lock on byte 1; a marked file that
// nobody holds any more (its holders died) is removed when found and counts as absent.
// *existed (may be null) tells whether the file was there. -1 on failure.
int OsPortMapFileOpen(const char* path, OsPortMapDisposition disposition, bool readOnly,
                      const OsPortAccessProfile* profile, bool* existed);
// Whether a backing file is there, by the same rule: a marked file nobody holds is
// removed here and counts as absent. A file this process may not open counts as there.
bool OsPortMapFilePresent(const char* path);
// Closes a backing file; the last holder of a marked file removes it when path still
// names that file.
void OsPortMapFileClose(int fd, const char* path);
// The file's length, or -1.
int64_t OsPortMapFileSize(int fd);
bool OsPortMapFileSetSize(int fd, uint64_t size);
bool OsPortMapFileFlush(int fd);

// Byte 0 of the file, taken without waiting: false (last error 33) when another open
// holds it. The lock belongs to this open and ends with its close.
bool OsPortMapFileLock(int fd);
bool OsPortMapFileUnlock(int fd);

// Maps length bytes from offset (a multiple of the page size) of fd: shared, or
// private for copy-on-write; read-only or read-write. Null on failure.
void* OsPortMapView(int fd, uint64_t offset, size_t length, bool readOnly, bool copyOnWrite);
bool OsPortUnmapView(void* base, size_t length);
// Writes the view's changed pages back to the file.
bool OsPortFlushView(void* base, size_t length);
uint32_t OsPortMapPageSize();

// A page-file section of size bytes (sealed at that size). -1 on failure.
int OsPortSectionCreate(uint64_t size);
void OsPortSectionClose(int fd);

enum OsPortSectionRefusal : uint32_t {
  OS_PORT_SECTION_OK = 0,
  OS_PORT_SECTION_PROCESS = 1,     // no such process, or it runs as another user than ours or root
  OS_PORT_SECTION_DESCRIPTOR = 2,  // no such descriptor, or not a section of this layer of size bytes
};
// Takes over descriptor handle of process pid when that process runs as this
// process's user (or as root) and the descriptor is a section made by this layer of
// at least size bytes. -1 and *why on refusal.
int OsPortSectionOpen(uint64_t pid, uint64_t handle, uint64_t size, bool readOnly, OsPortSectionRefusal* why);
