#pragma once
// Whether a file of a folder may have changed since it was last asked about, from an
// inotify watch of the folder: a reader that asks before each read of the file may keep
// what it read while the answer is no, and never answers from a stale value. Stat times
// would not do: a file rewritten in place within one timestamp tick with the same size
// keeps them.
//
// Not for sharing between threads: each thread keeps its own.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether the file `name` of `folder` may have changed since the previous call for it.
  // True at the first call for a name; after an event for the name (written, its
  // attributes changed, created, deleted, renamed to or from it) or for the folder
  // itself; when the kernel's queue overflowed or could not be read; when the folder was
  // deleted, moved or is no longer the one at its path (another folder is then watched);
  // and every time the folder cannot be watched (absent, no inotify, a limit). The
  // watch is set up before a first true for a name returns, so a caller that reads
  // after asking sees at its next call any change made from then on, also during that
  // read. A write through a second hard name of the file in another folder is not seen
  // (`SingleNameFile`).
  bool mayHaveChanged(const std::string& folder, const std::string& name);
  // Whether a folder is watched now.
  bool watching() const { return m_inotify >= 0; }

 private:
  bool start(const std::string& folder);
  void end();
  bool sameFolder(const std::string& folder) const;
  // Reads the events queued; false when the watch has ended.
  bool drain();

  int m_inotify = -1;
  std::string m_folder;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  // The names asked about since the watch began, and whether each changed since.
  std::map<std::string, bool, std::less<>> m_names;
};

// The folder of a path ("." for a bare name) and its last component.
std::string FolderWatchFolderOf(const std::string& path);
std::string FolderWatchNameOf(const std::string& path);

// Whether what a watch of its folder reports covers the file at path: true when it is
// absent or a regular file with one name. A symbolic link (its target may change
// elsewhere) or a file with a second hard name (written there, its folder here hears
// nothing) is false: such a file is read afresh at every use.
bool SingleNameFile(const std::string& path);
