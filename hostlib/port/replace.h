#pragma once
// Replacing the whole contents of a file that other programs or later runs read, so
// that a crash or a failed write leaves the old contents or the new ones, never a mix,
// while the file keeps its owner, group, mode and links.
#include <cstddef>
#include <cstdint>

struct OsPortAccessProfile;

// One run of bytes of the new contents.
struct OsPortBytes {
  const void* data;
  uint64_t size;
};

// Replaces the contents of path with the pieces, one after another.
// - A link (or a chain of links) is followed and its final target is replaced, so the
//   link stays a link. A target that does not exist is created (mode 0666 less the
//   umask); a folder or another entry that is not a regular file is refused.
// - The new contents go to a new file in the target's folder, created readable by the
//   owner only; it takes the old file's owner, group and mode before its first byte,
//   is flushed to the device and renamed over the target, and the folder is flushed.
//   A failure up to the rename removes the new file and leaves the old one untouched.
// - The file is rewritten in place instead (its room reserved first where the file
//   system allows, then written, cut to the new size and flushed) when a new file would
//   lose something: the target has other hard links, its owner or group cannot be
//   given to a new file (a writer that is not root and does not own it), or the folder
//   refuses new entries. A failure in place after writing began may leave a mix.
// The new file's last-write time (100 ns since 1601 UTC) goes to *written when it is
// not null. False on failure, with the last error set. Tests inject failures through
// OsPortFileInjectErrno: "tempname" (making the new file), "write" (each write), "move"
// (the rename).
[[nodiscard]] bool OsPortReplaceContents(const char* path, const OsPortBytes* pieces, size_t count, uint64_t* written);

// Replaces the whole contents of the file named path in a folder other users may write,
// where the name may hold a link planted to redirect the write or a second name of a
// file elsewhere. Nothing is ever written through the name: the new contents go to a
// new file in the same folder (made there exclusively, readable by the owner only until
// finished), flushed and renamed over the name, and the folder is flushed. A link under
// the name is replaced by the file, never followed; a file with other hard links keeps
// its contents under them. The new file takes the owner, group (when they can be given)
// and permission bits of a regular file it replaces, else the mode 0666 less the umask.
// A folder under the name is refused. A failure removes the new file and leaves the name
// as it was. *written as for OsPortReplaceContents. Tests inject "tempname", "write" and
// "move" as there.
[[nodiscard]] bool OsPortReplaceEntry(const char* path, const OsPortBytes* pieces, size_t count, uint64_t* written);

// Puts the finished file source in the place of target in the same folder (one rename,
// so a reader sees the old file or the new one), then flushes the folder. A target that
// is a link is replaced by the file, never followed. False with the last error set.
[[nodiscard]] bool OsPortReplaceFile(const char* source, const char* target);

// Makes path with the pieces as its whole contents, only where nothing has that name yet
// (a link there counts, and is never followed): the contents go to a new file in path's
// folder, made for the owner alone, which takes the profile (when not null; where the
// profile does not take, the file stays its owner's alone) before its first byte, is
// flushed and then renamed to path without replacing anything; the folder is flushed.
// A reader thus finds the whole contents or no file. False with last error 183 when the
// name was taken, else with the failure's; either way the new file is gone again. Tests
// inject failures as for OsPortReplaceContents.
[[nodiscard]] bool OsPortCreateContents(const char* path, const OsPortBytes* pieces, size_t count,
                                        const OsPortAccessProfile* profile);
