/*
 * Keeps each status item as a small file named by its number, and lets a process wait for items to
 * change. Each read or write of an item opens the folder anew and works relative to that
 * descriptor. A write fills a temporary file and renames it over the item, so a reader gets the
 * old or the new text and no mix; the same rename is the event that the inotify watch picks up.
 * Waiting turns events into item numbers in a pending list that outlives the single wait.
 */
#include "platform/libhealth/SystemStatus.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/settings/scanner_settings.h"

namespace {

constexpr mode_t kItemMode = 0660;

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) (void)::close(m_fd);  // read-only or already flushed
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

bool ValidItem(int item) { return item >= 0 && item <= SystemStatus::kMaxItem; }

std::string ItemName(int item) { return std::to_string(item); }

// The folder, made like the socket folder; -1 with errno set when it is unusable.
int OpenFolder() {
  const char* fault = nullptr;
  const int fd = ScannerOpenSharedFolder(ScannerStatusDir(), &fault);
  // Callers return errno as their result, so a refusal that left it at 0 would read as success.
  if (fd < 0 && errno == 0) errno = EACCES;
  return fd;
}

int ReadItem(int folder, int item, std::string* text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO under the item's name, and the type check
  // below then refuses it with EINVAL.
  Descriptor fd(openat(folder, ItemName(item).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  // One byte over the limit tells a full item from an oversized file: 4096 bytes pass, while a
  // longer file fills all 4097 and gives EFBIG.
  char buffer[SystemStatus::kMaxValueSize + 1];
  size_t have = 0;
  while (have < sizeof buffer) {
    const ssize_t got = ::read(fd.get(), buffer + have, sizeof buffer - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have > SystemStatus::kMaxValueSize) return EFBIG;
  text->assign(buffer, have);
  return 0;
}

int WriteItem(int folder, int item, const std::string& value) {
  const std::string name = ItemName(item);
  // Names beginning with '.' are never items, so a watcher skips the temporary file.
  const std::string temporary = "." + name + "." + std::to_string(getpid()) + "." +
                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const int fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kItemMode);
  if (fd < 0) return errno;
  int error = ScannerShareWithGroup(fd, kItemMode) ? 0 : errno;
  size_t done = 0;
  while (error == 0 && done < value.size()) {
    const ssize_t put = ::write(fd, value.data() + done, value.size() - done);
    if (put < 0 && errno != EINTR) error = errno;
    if (put > 0) done += static_cast<size_t>(put);
  }
  // An error at close counts as well, since the rename below may only publish a file whose every
  // step succeeded.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error != 0) (void)unlinkat(folder, temporary.c_str(), 0);  // the failure is what is reported
  return error;
}

}  // namespace

bool SystemStatusFlag(const std::string& text) { return text == "1" || text == "true"; }

SystemStatus::SystemStatus() : m_watch(-1) {}

SystemStatus::~SystemStatus() {
  if (m_watch >= 0) (void)::close(m_watch);  // a watch only
}

int SystemStatus::set(int item, const std::string& value, bool always) {
  if (!ValidItem(item) || value.size() > kMaxValueSize) return EINVAL;
  Descriptor folder(OpenFolder());
  if (folder.get() < 0) return errno;
  if (!always) {
    std::string current;
    // A failed read, such as ENOENT for an item never set, does not end the call but leads to the
    // write.
    if (ReadItem(folder.get(), item, &current) == 0 && current == value) return 0;
  }
  return WriteItem(folder.get(), item, value);
}

// The explicit std::string selects the text overload; a bare literal would convert to bool first
// and make this function call itself without end.
int SystemStatus::set(int item, bool value, bool always) { return set(item, std::string(value ? "1" : "0"), always); }

int SystemStatus::query(int item, std::string& value) const {
  if (!ValidItem(item)) return EINVAL;
  Descriptor folder(OpenFolder());
  if (folder.get() < 0) return errno;
  return ReadItem(folder.get(), item, &value);
}

int SystemStatus::query(int item, bool& value) const {
  std::string text;
  const int error = query(item, text);
  if (error == 0) value = SystemStatusFlag(text);
  return error;
}

int SystemStatus::enableEventHandling(const char* client) {
  m_client = client != nullptr ? client : "";
  // A running watch is kept together with its queued events; only the client name is replaced.
  if (m_watch >= 0) return 0;
  Descriptor folder(OpenFolder());
  if (folder.get() < 0) return errno;
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return errno;
  // The folder was checked through its descriptor; watching it by that descriptor's
  // path keeps a swapped name from being watched instead.
  const std::string path = "/proc/self/fd/" + std::to_string(folder.get());
  // IN_MOVED_TO catches the rename in WriteItem, IN_CLOSE_WRITE a file written in place. The watch
  // belongs to the folder itself, so it lasts after the descriptor is closed on return.
  if (inotify_add_watch(watch, path.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    const int error = errno;
    (void)::close(watch);  // never used
    return error;
  }
  m_watch = watch;
  return 0;
}

int SystemStatus::waitForChange(const std::vector<int>& items, int timeoutMs) {
  if (m_watch < 0 && enableEventHandling(m_client.c_str()) != 0) return -1;
  // A negative timeout counts as 0: changes pending or queued are still reported, but nothing is
  // waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    // Changes read earlier but not asked for then are kept for a later wait.
    for (auto pending = m_pending.begin(); pending != m_pending.end(); ++pending) {
      for (const int watched : items) {
        if (watched != *pending) continue;
        m_pending.erase(pending);
        return watched;
      }
    }
    const ssize_t got = ::read(m_watch, buffer, sizeof buffer);
    if (got < 0 && errno != EAGAIN && errno != EINTR) return -1;
    for (ssize_t offset = 0; got > 0 && offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An event without a name concerns the folder itself or a queue overflow, and is no item's.
      if (event->len == 0 || event->name[0] < '0' || event->name[0] > '9') continue;
      char* end = nullptr;
      const long item = std::strtol(event->name, &end, 10);
      if (*end != '\0' || item > kMaxItem) continue;
      bool known = false;
      // An item is listed once however often it changed, so several changes before a report give
      // one report.
      for (const int seen : m_pending) known = known || seen == item;
      if (!known) m_pending.push_back(static_cast<int>(item));
    }
    if (got > 0) continue;
    // Rounded up so that the wait does not end early: with 0.4 ms left it polls for 1 ms instead
    // of giving up at 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return -1;
    pollfd wait{m_watch, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
  }
}
