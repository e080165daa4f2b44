#include "platform/libsockbridge/UnixCommDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/libsockbridge/sockbridge_io.h"
#include "platform/settings/scanner_settings.h"

using sockbridge::Log;

// The descriptor is closed with the last reference: a read or write still running on a
// connection that close() shut down keeps its number until it returns, so no connection
// accepted meanwhile can be given that number and another's bytes.
struct UnixCommDevice::Connection {
  explicit Connection(int descriptor) : fd(descriptor), timeoutMs(0) {}
  ~Connection() { (void)::close(fd); }  // the descriptor is gone either way
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  const int fd;
  std::atomic<uint32_t> timeoutMs;
  std::mutex readLock;  // one reader at a time keeps the reader state whole
  sockbridge::ReadState state;
  std::mutex writeLock;
};

namespace {

constexpr mode_t kSocketMode = 0660;
constexpr int kBacklog = 8;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the socket folder, creating it when missing; -1 with a log line when it
// cannot be used.
int OpenFolder(const std::string& folder) {
  const char* fault = nullptr;
  const int fd = ScannerOpenSharedFolder(folder, &fault);
  if (fd >= 0) return fd;
  Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "socket folder %s %s; refused (errno %d)", folder.c_str(), fault,
                  errno);
  return -1;
}

}  // namespace

UnixCommDevice::UnixCommDevice() : m_listenFd(-1), m_partial(false), m_socketDev(0), m_socketIno(0) {}

UnixCommDevice::~UnixCommDevice() { disconnect(); }

bool UnixCommDevice::connect(const char* name) {
  disconnect();
  const std::string path = ScannerSocketPath(name != nullptr ? name : "");
  sockaddr_un address;
  if (name == nullptr || *name == '\0' || !sockbridge::MakeAddress(path, address)) {
    Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "connect(%s): the path does not fit a socket address",
                    path.c_str());
    return false;
  }
  const std::string folder = FolderOf(path);
  const std::string base = BaseOf(path);
  const int folderFd = OpenFolder(folder);
  if (folderFd < 0) return false;
  bool ok = false;
  int fd = -1;
  struct stat info;
  if (fstatat(folderFd, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "connect(%s): a file that is not a socket has the name",
                      path.c_str());
      (void)::close(folderFd);  // read only
      return false;
    }
    // A socket left by an earlier run: nobody accepts on it any more once we bind.
    if (unlinkat(folderFd, base.c_str(), 0) != 0 && errno != ENOENT) {
      Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "connect(%s): stale socket cannot be removed (errno %d)",
                      path.c_str(), errno);
      (void)::close(folderFd);  // read only
      return false;
    }
  }
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "connect(%s): socket() failed (errno %d)", path.c_str(), errno);
  } else if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "connect(%s): bind() failed (errno %d)", path.c_str(), errno);
  } else {
    gid_t gid;
    if (ScannerGroupId(&gid) &&
        fchownat(folderFd, base.c_str(), static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW) != 0) {
      Log().logString(DebugLog::LEVEL_WARN, __LINE__, "connect(%s): group not given (errno %d)", path.c_str(), errno);
    }
    if (fchmodat(folderFd, base.c_str(), kSocketMode, 0) != 0 ||
        fstatat(folderFd, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "connect(%s): socket file mode not set (errno %d)", path.c_str(),
                      errno);
      (void)unlinkat(folderFd, base.c_str(), 0);  // our own file; failing here only leaves a stale name
    } else if (listen(fd, kBacklog) != 0) {
      Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "connect(%s): listen() failed (errno %d)", path.c_str(), errno);
      (void)unlinkat(folderFd, base.c_str(), 0);  // as above
    } else {
      ok = true;
    }
  }
  (void)::close(folderFd);  // read only
  if (!ok) {
    if (fd >= 0) (void)::close(fd);  // never handed out
    return false;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_path = path;
  m_listenFd = fd;
  m_socketDev = info.st_dev;
  m_socketIno = info.st_ino;
  return true;
}

int UnixCommDevice::open(int timeoutSeconds) {
  int listenFd;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    listenFd = m_listenFd;
    path = m_path;
  }
  if (listenFd < 0) return -1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds);
  for (;;) {
    int wait = -1;
    if (timeoutSeconds >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd entry{listenFd, POLLIN, 0};
    const int ready = poll(&entry, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "open(%s): poll() failed (errno %d)", path.c_str(), errno);
      return -1;
    }
    if (ready == 0) return -1;                     // the time-out passed
    if ((entry.revents & POLLIN) == 0) return -1;  // the listening socket was closed under us
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "open(%s): accept() failed (errno %d)", path.c_str(), errno);
      return -1;
    }
    if (!sockbridge::PeerAllowed(fd, path)) {
      (void)::close(fd);  // refused peer; nothing was exchanged
      continue;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_connections[fd] = std::make_shared<Connection>(fd);
    return fd;
  }
}

int UnixCommDevice::waitAny(const std::vector<int>& descriptors, int timeoutMs, std::vector<int>& ready,
                            bool& incoming) {
  ready.clear();
  incoming = false;
  std::vector<pollfd> entries;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_listenFd < 0) return sockbridge::kNotConnected;
    entries.push_back(pollfd{m_listenFd, POLLIN, 0});
    // Only connections of this object: another number is never polled.
    for (const int descriptor : descriptors) {
      if (m_connections.count(descriptor) != 0U) entries.push_back(pollfd{descriptor, POLLIN, 0});
    }
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int count = ::poll(entries.data(), entries.size(), wait);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return sockbridge::kTimedOut;
    incoming = entries[0].revents != 0;
    // A hang-up or an error counts as ready: the read reports it.
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].revents != 0) ready.push_back(entries[i].fd);
    }
    return sockbridge::kOk;
  }
}

std::shared_ptr<UnixCommDevice::Connection> UnixCommDevice::find(int descriptor) const {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto it = m_connections.find(descriptor);
  return it == m_connections.end() ? nullptr : it->second;
}

int UnixCommDevice::read(int descriptor, void* buffer, uint32_t capacity, uint32_t& length) {
  length = 0;
  const std::shared_ptr<Connection> connection = find(descriptor);
  if (connection == nullptr) return sockbridge::kNotConnected;
  bool partial;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    partial = m_partial;
  }
  std::lock_guard<std::mutex> reading(connection->readLock);
  return sockbridge::ReadMessage(connection->fd, connection->state, partial, connection->timeoutMs.load(), buffer,
                                 capacity, length);
}

int UnixCommDevice::write(int descriptor, const void* data, uint32_t length, uint32_t& written) {
  written = 0;
  const std::shared_ptr<Connection> connection = find(descriptor);
  if (connection == nullptr) return sockbridge::kNotConnected;
  std::lock_guard<std::mutex> lock(connection->writeLock);
  const int status = sockbridge::WriteMessage(connection->fd, data, length);
  if (status == sockbridge::kOk) written = length;
  return status;
}

int UnixCommDevice::setReadTimeout(int descriptor, uint32_t milliseconds) {
  const std::shared_ptr<Connection> connection = find(descriptor);
  if (connection == nullptr) return sockbridge::kNotConnected;
  connection->timeoutMs.store(milliseconds);
  return sockbridge::kOk;
}

void UnixCommDevice::setPartialReads(bool partial) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_partial = partial;
}

void UnixCommDevice::close(int descriptor) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_connections.find(descriptor);
    if (it == m_connections.end()) return;
    connection = it->second;
    m_connections.erase(it);
  }
  // Ends a read or write in progress and lets the peer see the end at once; the
  // descriptor closes when the last of them has returned.
  (void)::shutdown(connection->fd, SHUT_RDWR);  // a connection the peer ended has nothing to shut down
}

void UnixCommDevice::disconnect() {
  std::map<int, std::shared_ptr<Connection>> connections;
  int listenFd;
  std::string path;
  dev_t dev;
  ino_t ino;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    connections.swap(m_connections);
    listenFd = m_listenFd;
    m_listenFd = -1;
    path = m_path;
    dev = m_socketDev;
    ino = m_socketIno;
  }
  for (auto& entry : connections) {
    (void)::shutdown(entry.second->fd, SHUT_RDWR);  // as in close(); closed with the last reference
  }
  if (listenFd < 0) return;
  (void)::close(listenFd);  // as above
  // Remove the name only while it is still our socket (a newer server may own it).
  struct stat info;
  if (lstat(path.c_str(), &info) == 0 && info.st_dev == dev && info.st_ino == ino) {
    if (unlink(path.c_str()) != 0) {
      Log().logString(DebugLog::LEVEL_WARN, __LINE__, "disconnect(%s): socket file not removed (errno %d)",
                      path.c_str(), errno);
    }
  }
}

bool UnixCommDevice::isListening() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_listenFd >= 0;
}
