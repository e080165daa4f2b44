#include "platform/libfilewatch/FolderWatch.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

// Everything that changes a file's content, attributes or the name's file, and the end
// of the folder itself.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                             IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// The watch is gone, or watches a folder no longer at its path.
constexpr uint32_t kWatchEnded = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

std::string FolderWatchFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FolderWatchNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SingleNameFile(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

FolderWatch::~FolderWatch() { end(); }

bool FolderWatch::mayHaveChanged(const std::string& folder, const std::string& name) {
  if (m_inotify >= 0 && (folder != m_folder || !sameFolder(folder) || !drain())) end();
  if (m_inotify < 0) {
    if (!start(folder)) return true;  // not watched: every use reads afresh
    m_names.emplace(name, false);
    return true;
  }
  const auto known = m_names.find(name);
  if (known == m_names.end()) {
    m_names.emplace(name, false);
    return true;
  }
  const bool changed = known->second;
  known->second = false;
  return changed;
}

bool FolderWatch::start(const std::string& folder) {
  // The identity and the watch are taken through one descriptor, so both are of the
  // same folder even when its path changes meanwhile.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  int inotify = -1;
  if (ok) inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ok = ok && inotify >= 0;
  if (ok) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ok = inotify_add_watch(inotify, path.c_str(), kEvents | IN_ONLYDIR) >= 0;
  }
  (void)::close(fd);  // a path descriptor: nothing to flush
  if (!ok) {
    if (inotify >= 0) (void)::close(inotify);  // never watched anything
    return false;
  }
  m_inotify = inotify;
  m_folder = folder;
  m_device = info.st_dev;
  m_inode = info.st_ino;
  m_names.clear();
  return true;
}

void FolderWatch::end() {
  if (m_inotify >= 0) (void)::close(m_inotify);  // a watch only
  m_inotify = -1;
  m_names.clear();  // every name is new to the next watch
}

bool FolderWatch::sameFolder(const std::string& folder) const {
  struct stat info;
  return stat(folder.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode;
}

bool FolderWatch::drain() {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;  // nothing more queued; any other failure ends the watch
    }
    if (got == 0) return false;
    for (size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;
      if ((event->mask & kWatchEnded) != 0) return false;
      if ((event->mask & IN_Q_OVERFLOW) != 0 || event->len == 0) {
        // Events were lost, or the folder's own attributes changed (what may be read).
        for (auto& known : m_names) known.second = true;
        continue;
      }
      const auto known = m_names.find(std::string_view(event->name));
      if (known != m_names.end()) known->second = true;
    }
  }
}
