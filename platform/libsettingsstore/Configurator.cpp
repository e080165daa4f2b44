#include "platform/libsettingsstore/Configurator.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/settings/scanner_settings.h"

const char* const Configurator::ms_usbVidKey = "USB_VID";
const char* const Configurator::ms_usbPidKey = "USB_PID";
const char* const Configurator::ms_serialNumberKey = "SERIAL_NUMBER";
const char* const Configurator::ms_scannerModelKey = "SCANNER_MODEL";
const char* const Configurator::ms_usermodeKey = "USER_MODE";
const char* const Configurator::ms_singleUserPcidKey = "SINGLE_USER_PCID";
const char* const Configurator::ms_languageKey = "SCANNER_LANG";
const char* const Configurator::ms_wifiModeKey = "WIFI_MODE";
const char* const Configurator::ms_eth0IpModeKey = "ETH0_IP_MODE";
const char* const Configurator::ms_platformVersionKey = "PLATFORM_VERSION";

namespace {

constexpr mode_t kFileMode = 0660;
// A settings file is a few hundred bytes; anything this large is not one.
constexpr off_t kMaxFileSize = 1 << 20;

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) (void)::close(m_fd);  // nothing written through it is lost by a failed close here
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The file that holds the settings: a link is followed to its final target, so it
// stays a link when the file is replaced.
std::string TargetPath() {
  const std::string name = ScannerSettingsFile();
  char resolved[PATH_MAX];
  struct stat info;
  if (lstat(name.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && realpath(name.c_str(), resolved) != nullptr) {
    return resolved;
  }
  return name;
}

// The file's text; a missing file is empty. 0 or an errno value.
int ReadFile(const std::string& path, std::string* text) {
  text->clear();
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  if (info.st_size > kMaxFileSize) return EFBIG;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (text->size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxFileSize)) return EFBIG;
    text->append(chunk, static_cast<size_t>(got));
  }
}

int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(put);
  }
  return 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces path with text: a new file in the same folder, flushed, renamed over it,
// the folder flushed. The old file's owner is kept where this process may give it.
int ReplaceFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".XXXXXX";
  Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno;
  int error = 0;
  struct stat old;
  if (lstat(path.c_str(), &old) == 0 && old.st_uid != geteuid()) {
    (void)!fchown(fd.get(), old.st_uid, static_cast<gid_t>(-1));  // only root may; the file is then ours
  }
  if (!ScannerShareWithGroup(fd.get(), kFileMode)) error = errno;
  if (error == 0) error = WriteAll(fd.get(), text);
  if (error == 0 && fsync(fd.get()) != 0) error = errno;
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    (void)unlink(temporary.c_str());  // the failure is what is reported
    return error;
  }
  Descriptor folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0 && fsync(folder.get()) != 0) return errno;
  return 0;
}

bool HasBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

std::map<std::string, std::string> ParseSettingsText(const std::string& text) {
  std::map<std::string, std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

int Configurator::read() {
  std::string text;
  const int error = ReadFile(TargetPath(), &text);
  if (error != 0) return error;
  m_view = ParseSettingsText(text);
  for (const auto& change : m_changed) m_view[change.first] = change.second;
  return 0;
}

int Configurator::get(const char* key, std::string& value) const {
  if (key == nullptr) return EINVAL;
  const auto found = m_view.find(key);
  if (found == m_view.end()) return ENOENT;
  value = found->second;
  return 0;
}

int Configurator::set(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || *key == '\0' || std::strchr(key, '=') != nullptr || HasBreak(key) ||
      HasBreak(value)) {
    return EINVAL;
  }
  m_view[key] = value;
  m_changed[key] = value;
  return 0;
}

int Configurator::apply(bool now) {
  (void)now;  // nobody to tell here: the file is the store
  const std::string path = TargetPath();
  Descriptor lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (lock.get() < 0) return errno;
  (void)ScannerShareWithGroup(lock.get(), kFileMode);  // another user's lock file keeps its mode; flock still works
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  std::string text;
  int error = ReadFile(path, &text);
  if (error != 0) return error;
  std::map<std::string, std::string> keys = ParseSettingsText(text);
  for (const auto& change : m_changed) keys[change.first] = change.second;
  std::string merged;
  for (const auto& entry : keys) merged += entry.first + "=" + entry.second + "\n";
  error = ReplaceFile(path, merged);
  if (error != 0) return error;  // the changes stay pending for the next apply
  m_changed.clear();
  m_view = keys;
  return 0;  // the lock goes with its descriptor
}
