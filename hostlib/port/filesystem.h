#pragma once
// Folders and whole files of the operating system: listing with wildcards, copy, move,
// delete, folders, the current folder and unique temporary names. Every call that
// fails returns false (or null) and sets the thread's last error.
//
// Links report the type of what they point at, but nothing here acts through a link
// to a folder: deleting a link removes only the link. Sockets, pipes and devices are
// entries of type "other" and are never opened for copying.
#include <cstdint>
#include <string>
#include <vector>

enum OsPortEntryType : uint32_t { OS_PORT_ENTRY_FOLDER = 1, OS_PORT_ENTRY_FILE = 2, OS_PORT_ENTRY_OTHER = 3 };

struct OsPortEntry {
  std::string name;
  uint64_t size = 0;
  OsPortEntryType type = OS_PORT_ENTRY_FILE;
  bool readOnly = false;  // the owner may not write it
  bool link = false;      // the name is a link (type and times are its target's when it has one)
  uint64_t accessed = 0;  // file times (100 ns since 1601 UTC)
  uint64_t written = 0;
};

struct OsPortFind;

// Lists spec: a folder part and a last component in which '*' (any run) and '?' (one
// character) match, ASCII letters in any case, a trailing ".*" also matching names
// without an extension. A last component without wildcards names one entry; "/" names
// the root folder (an entry named "/"). Entries
// come as "." and ".." first, then by the bytes of their names. Null (last error 2)
// when nothing matches.
OsPortFind* OsPortFindFirst(const char* spec, OsPortEntry* entry);
// The next entry; false (last error 18) after the last.
[[nodiscard]] bool OsPortFindNext(OsPortFind* find, OsPortEntry* entry);
void OsPortFindClose(OsPortFind* find);
// True when text matches a last component as OsPortFindFirst matches it.
bool OsPortWildcardMatch(const char* pattern, const char* text);

// True when path itself is a link.
bool OsPortIsLink(const char* path);

// Copies a regular file with its permissions and times; false (last error 183) when
// the target exists, (last error 5) when the source is a folder or an "other" entry.
[[nodiscard]] bool OsPortCopyFile(const char* source, const char* target);
// Renames or, across file systems, moves a file; false when the target exists.
[[nodiscard]] bool OsPortMoveFile(const char* source, const char* target);
// Removes a file or a link.
[[nodiscard]] bool OsPortDeleteFile(const char* path);
// Removes an empty folder, or only the link when path is a link.
[[nodiscard]] bool OsPortRemoveDirectory(const char* path);
// Lets the owner write the entry again (links are left alone).
[[nodiscard]] bool OsPortSetNormal(const char* path);
// Makes one folder with the default permissions.
[[nodiscard]] bool OsPortCreateDirectory(const char* path);

[[nodiscard]] bool OsPortGetCurrentDirectory(std::string* out);
[[nodiscard]] bool OsPortSetCurrentDirectory(const char* path);
// Creates a new empty file "<folder>/<first three characters of prefix><hex>.TMP",
// readable and writable by its owner alone, and gives its name.
[[nodiscard]] bool OsPortTempFileName(const char* folder, const char* prefix, std::string* out);

// Tree walks. A walk holds its folders open and makes every step relative to an open
// folder without following links, so an entry swapped for a link while the walk runs is
// never followed: opening it as a folder fails, and removing it as a folder fails.
struct OsPortFolder;
// Opens the folder path names (links within path are followed: the caller named it).
OsPortFolder* OsPortFolderOpen(const char* path);
// Opens the folder name of parent; a link or a non-folder fails (last error 3).
OsPortFolder* OsPortFolderOpenAt(OsPortFolder* parent, const char* name);
// Null does nothing.
void OsPortFolderClose(OsPortFolder* folder);
// A path naming the open folder itself through the process's descriptor table: a name
// appended to it is looked up in that very folder, whatever has become of the path the
// folder was opened by. It ends in "/.", so opens that never follow a link take it too.
// Valid while the folder stays open.
std::string OsPortFolderPath(const OsPortFolder* folder);
// The entries of the folder but "." and "..", by the bytes of their names, each as it is
// itself: a link is a link (type file, link set), never its target.
[[nodiscard]] bool OsPortFolderList(OsPortFolder* folder, std::vector<OsPortEntry>* entries);
// Makes the folder name of parent with the default permissions (last error 183 when the
// name exists).
[[nodiscard]] bool OsPortFolderMakeAt(OsPortFolder* parent, const char* name);
// Copies the regular file name of from into the new file target of to, with its
// permissions and times; a link or an "other" entry is refused (last error 5), an
// existing target too (last error 183). A failed copy leaves no target.
[[nodiscard]] bool OsPortCopyFileAt(OsPortFolder* from, const char* name, OsPortFolder* to, const char* target);
// Deletes the folder path (empty, unless descend) through its parent held open. With
// descend everything below goes first, in the order of the names: links and files as
// they are, folders emptied first (made writable for their owner when needed); a socket,
// pipe or device stops the walk. A path that is a link loses only the link. The first
// failure stops the walk and names its entry in *failed (and whether it is a folder).
[[nodiscard]] bool OsPortDeleteFolder(const char* path, bool descend, std::string* failed, bool* failedFolder);
