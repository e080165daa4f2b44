#pragma once
// Events and mutexes several processes share under a name. Each named object is a
// small record in a file of the named-object folder (the setting NVQ_NAMEDOBJECTDIR,
// else /run/nvq-sync): a robust process-shared mutex, a condition variable, the state
// and a generation count. For a mutex the record's mutex is the object itself (owned
// per thread, recursive; a dead owner leaves it abandoned); for an event it guards the
// state. Unnamed objects are the same record in this process's memory.
//
// An object exists while some process holds it open: every holder keeps a shared lock
// on byte 1 of its file, the last one to close removes the file, and a file that nobody
// holds any more (its holders died) counts as absent and is removed when found.
//
// Objects are known by 32-bit handle values, never 0: indices into this process's own
// table of open objects, so a value read from shared memory resolves only to an object
// of this process. Every call that fails sets the thread's last error.
#include <cstddef>
#include <cstdint>

#include "hostlib/port/access.h"

enum OsPortSyncKind : uint32_t {
  OS_PORT_SYNC_EVENT_AUTO = 1,    // a successful wait resets it
  OS_PORT_SYNC_EVENT_MANUAL = 2,  // signalled until reset
  OS_PORT_SYNC_MUTEX = 3,
};

// The folder of named objects (size bytes, terminator included): false when it does
// not fit.
bool OsPortSyncFolder(char* out, size_t size);
// The file name of an object name: a leading "Global\" (any case) is dropped, then
// [A-Za-z0-9._-] stay, other bytes and a leading '.' become "%XX", and a name longer
// than 200 bytes keeps its start and ends in '~' and a hash of the whole name. out
// holds at least 256 bytes. False (last error 123) for an empty name.
bool OsPortSyncFileName(const char* name, char* out, size_t size);

// Creates the object, or opens it when a process holds one of that name (*existed,
// may be null, tells which; an existing object keeps its kind of event). name null:
// an unnamed object. A folder or file made here takes the profile (null: the owner
// alone). 0 on failure; last error 6 when the name belongs to an object of the other
// type (event against mutex).
uint32_t OsPortSyncCreate(const char* name, OsPortSyncKind kind, const OsPortAccessProfile* profile, bool* existed);
// Opens an object some process holds; 0 with last error 2 when there is none (and
// nothing is left behind), 6 for an object of the other type.
uint32_t OsPortSyncOpen(const char* name, bool mutex);
// Closes one handle value of this process; unknown values do nothing. A mutex the
// closing thread took through this handle is released with it; one another thread of
// this process still holds stays mapped until the process ends, so that it is found
// abandoned when that thread ends (never held for ever).
void OsPortSyncClose(uint32_t handle);
// Whether the value names an open object of this process.
bool OsPortSyncIsOpen(uint32_t handle);
bool OsPortSyncSet(uint32_t handle);
bool OsPortSyncReset(uint32_t handle);
// Releases a mutex the calling thread owns: false with last error 288 otherwise.
bool OsPortSyncRelease(uint32_t handle);
