#pragma once
// The log file: opened, appended to and closed for every line, so another process
// (or a person with an editor) can read, move or delete it between lines. Every call
// that fails returns false (or -1) and sets the thread's last error.
#include <cstddef>

#include "hostlib/port/access.h"

// Opens path for appending, creating it when missing with the profile's file mode and
// group (its owner's alone until it has them, and for good when the group cannot be
// set); without a profile only an existing file is opened. A symbolic link in its last
// component is refused. The descriptor, or -1.
[[nodiscard]] int OsPortLogOpen(const char* path, const OsPortAccessProfile* profile);
// Appends the whole buffer (one write; interrupted and short writes are resumed).
[[nodiscard]] bool OsPortLogAppend(int fd, const void* data, size_t size);
// Writes the file's data to the disk.
[[nodiscard]] bool OsPortLogFlush(int fd);
void OsPortLogClose(int fd);
// Creates one folder level with the profile (OsPortMakeFolder); true when it was made
// or already exists.
[[nodiscard]] bool OsPortLogMakeFolder(const char* path, const OsPortAccessProfile* profile);
// The user's own state folder: $XDG_STATE_HOME when it is an absolute path, else
// ".local/state" in the home folder. False when neither can be told.
[[nodiscard]] bool OsPortLogStateFolder(char* out, size_t size);
