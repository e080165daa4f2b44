#pragma once
// Who may use the files, folders and named objects the library shares between its
// processes: a permission profile (the owner plus one configured group), and the
// checks that guard folders other users could plant things in.
#include <cstddef>
#include <cstdint>

struct OsPortAccessProfile {
  uint32_t folderMode;  // applied to folders (set-group-id keeps the group below)
  uint32_t fileMode;    // applied to files and named objects
  int64_t group;        // the group given to every object; -1 keeps the creator's
};

// The id of a group given by name or number; -1 (last error 2) when there is none.
int64_t OsPortGroupLookup(const char* text);
// Applies the profile to one entry without following a link: its group (when the
// profile has one) and the folder or file mode. A file keeps the owner's and the
// group's execute bits when its owner could execute it. An entry whose group cannot
// be set is left to its owner alone (false). False on failure.
[[nodiscard]] bool OsPortApplyProfile(const char* path, const OsPortAccessProfile* profile);
// The same for the entry open as fd (a descriptor of the entry itself; O_PATH will do).
[[nodiscard]] bool OsPortApplyProfileFd(int fd, const OsPortAccessProfile* profile);
// Applies the profile to path and, when it is a folder, to every folder and file below
// it, walking by descriptors: a link is never followed nor changed, and devices, pipes,
// sockets and files with more than one name are left as they are. False (last error of
// the first failure) when anything could not take the profile.
[[nodiscard]] bool OsPortApplyProfileTree(const char* path, const OsPortAccessProfile* profile);
// Makes one folder level that is never more open than the profile: it is created for
// its owner alone and then given the profile through its descriptor, so it never
// passes through the creator's default mode. *applied (may be null) tells whether the
// profile took; when not, the folder stays its owner's alone. False with the last error
// when no folder was made (183 when the entry exists).
[[nodiscard]] bool OsPortMakeFolder(const char* path, const OsPortAccessProfile* profile, bool* applied);
// Makes one entry read-only (nobody may write it) or writable, without following a
// link. With a profile the entry takes it as OsPortApplyProfile does, less every write
// bit when read-only; without one (the library is stopped) only the write bits change:
// read-only clears them all, writable gives the owner the right to write back.
[[nodiscard]] bool OsPortSetWritable(const char* path, bool writable, const OsPortAccessProfile* profile);
// True when path is a regular file, not a link, owned by root or by the effective
// user, and writable by neither its group nor others.
bool OsPortFileIsTrusted(const char* path);
// Removes the entry name of folder parent with everything below it, never following a
// link and never leaving parent: an entry that is a link itself, or that the effective
// user does not own, is left alone (false, last error 5). Links inside are removed as
// links. False when anything stayed.
[[nodiscard]] bool OsPortDeleteOwnTree(const char* parent, const char* name);

// What OsPortReadOwnedText found.
enum OsPortOwnedText : uint32_t {
  OS_PORT_OWNED_READ = 0,       // read: owned by root or this process's user, writable by no one else
  OS_PORT_OWNED_MISSING = 1,    // no such file
  OS_PORT_OWNED_UNTRUSTED = 2,  // a link, not a regular file, another owner, or writable by others
  OS_PORT_OWNED_FAILED = 3,     // could not be read (last error set)
};
// Reads a small text another user must not have planted: opened without following a
// link, checked through the open descriptor, then read (at most size - 1 bytes, cut
// there, terminated); *length gets the bytes read.
OsPortOwnedText OsPortReadOwnedText(const char* path, char* text, size_t size, size_t* length);
