// The simulation build's presence notifier: libudev's monitor of the "usb" subsystem
// (presence_udev_linux.cpp), which hears nothing of the simulated transport, and the
// notices of the simulated devices (presence_notice.h). Each notifier listens on a
// datagram socket of its own in the folder NVQ_USBPRESENCEDIR names; a device that is
// plugged in or unplugged sends its notice to every listener there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hostlib/port/env.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/presence.h"
#include "hostlib/port/presence_notice.h"
#include "hostlib/port/presence_udev.h"

struct OsPortPresence {
  OsPortUdevPresence* udev = nullptr;
  int listener = -1;  // the notices' socket
  int ready = -1;     // an epoll descriptor over both
  std::string path;   // the listener's name, removed at the close
};

namespace {

constexpr char kFolderVariable[] = "NVQ_USBPRESENCEDIR";
constexpr char kListenerPrefix[] = "listen-";
// A notice: the header, four fields and the device's path twice.
constexpr size_t kNoticeSize = 8192;

std::atomic<const OsPortPresenceOps*> g_ops{nullptr};
std::atomic<unsigned> g_listeners{0};

// The folder of the notices; empty when none is set.
std::string NoticeFolder() {
  std::string folder;
  if (!OsPortEnvGetString(kFolderVariable, &folder)) folder.clear();
  return folder;
}

bool SocketAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A socket of this process in the folder: a new name each time (binding never takes an
// existing one, which someone else may have put there).
int Listen(const std::string& folder, std::string* path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    snprintf(name, sizeof name, "%s%d-%u", kListenerPrefix, static_cast<int>(getpid()), g_listeners.fetch_add(1));
    sockaddr_un address{};
    const std::string candidate = folder + "/" + name;
    if (!SocketAddress(candidate, &address)) break;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      *path = candidate;
      return fd;
    }
    if (errno != EADDRINUSE) break;
  }
  (void)OsSetLastErrorFromErrno(errno);
  close(fd);
  return -1;
}

void CloseSystem(OsPortPresence* presence) {
  if (presence == nullptr) return;
  if (presence->ready >= 0) close(presence->ready);
  if (presence->listener >= 0) close(presence->listener);
  if (!presence->path.empty()) unlink(presence->path.c_str());
  OsPortUdevPresenceClose(presence->udev);
  delete presence;
}

OsPortPresence* OpenSystem() {
  auto* presence = new (std::nothrow) OsPortPresence;
  if (presence == nullptr) {
    OsSetLastError(8);  // not enough memory
    return nullptr;
  }
  presence->udev = OsPortUdevPresenceOpen();
  const std::string folder = NoticeFolder();
  if (!folder.empty()) presence->listener = Listen(folder, &presence->path);
  if (presence->udev == nullptr && presence->listener < 0) {
    CloseSystem(presence);  // the last error of the failed opens stays
    return nullptr;
  }
  // One descriptor for a wait on both.
  presence->ready = epoll_create1(EPOLL_CLOEXEC);
  for (const int fd : {OsPortUdevPresenceFd(presence->udev), presence->listener}) {
    if (fd < 0 || presence->ready < 0) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(presence->ready, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(presence->ready);
      presence->ready = -1;
    }
  }
  return presence;
}

// Drains the notices that came: true when one announced a change.
bool NoticesChanged(OsPortPresence* presence) {
  if (presence->listener < 0) return false;
  bool changed = false;
  char notice[kNoticeSize];
  for (;;) {
    const ssize_t n = recv(presence->listener, notice, sizeof notice, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return changed;
    // A datagram longer than the buffer is no notice of ours: cut, it is not read.
    if (static_cast<size_t>(n) <= sizeof notice && OsPortPresenceNoticeIsChange(notice, static_cast<size_t>(n)))
      changed = true;
  }
}

}  // namespace

OsPortPresence* OsPortPresenceOpen() {
  const OsPortPresenceOps* ops = g_ops.load();
  return ops != nullptr && ops->open != nullptr ? ops->open() : OpenSystem();
}

bool OsPortPresenceChanged(OsPortPresence* presence) {
  const OsPortPresenceOps* ops = g_ops.load();
  if (ops != nullptr && ops->changed != nullptr) return ops->changed(presence);
  if (presence == nullptr) return false;
  // Both are drained whatever the first says.
  const bool system = OsPortUdevPresenceChanged(presence->udev);
  const bool simulated = NoticesChanged(presence);
  return system || simulated;
}

void OsPortPresenceClose(OsPortPresence* presence) {
  const OsPortPresenceOps* ops = g_ops.load();
  if (ops != nullptr && ops->close != nullptr) {
    ops->close(presence);
  } else {
    CloseSystem(presence);
  }
}

int OsPortPresenceFd(OsPortPresence* presence) {
  const OsPortPresenceOps* ops = g_ops.load();
  if (ops != nullptr || presence == nullptr) return -1;
  return presence->ready;
}

void OsPortPresenceSetOps(const OsPortPresenceOps* ops) { g_ops.store(ops); }

void OsPortPresenceAnnounce(const char* action, const char* devpath) {
  const std::string folder = NoticeFolder();
  char notice[kNoticeSize];
  const size_t length = OsPortPresenceNoticeMake(notice, sizeof notice, action, devpath);
  if (folder.empty() || length == 0) return;
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (folderFd < 0) return;
  DIR* dir = fdopendir(folderFd);
  if (dir == nullptr) {
    close(folderFd);
    return;
  }
  const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (const dirent* entry = readdir(dir)) {
    if (sender < 0 || strncmp(entry->d_name, kListenerPrefix, sizeof kListenerPrefix - 1) != 0) continue;
    // Only a socket itself, reached through the descriptor of the very entry: a link in
    // the folder is not followed, nor one put there after the look.
    const int entryFd = openat(folderFd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entryFd < 0) continue;
    struct stat info {};
    sockaddr_un address{};
    if (fstat(entryFd, &info) == 0 && S_ISSOCK(info.st_mode) &&
        SocketAddress("/proc/self/fd/" + std::to_string(entryFd), &address)) {
      // A listener that is gone or full misses this notice; its device is checked later.
      (void)sendto(sender, notice, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                   sizeof address);
    }
    close(entryFd);
  }
  if (sender >= 0) close(sender);
  closedir(dir);
}
