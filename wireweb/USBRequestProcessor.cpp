#include "wireweb/USBRequestProcessor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "Shared/common/src/StringFileUtils.h"
#include "platform/libsockbridge/SockBridge.h"
#include "platform/settings/scanner_settings.h"
#include "wireweb/UsbLink.h"

namespace {

constexpr int kChildFailure = 255;
// While a script runs the link and the child's pidfd are waited on together, so the
// end of the script and a new frame are both noticed at once. Without a pidfd the
// link is watched in slices of 1 ms for the first 50 ms, then in slices that double
// up to 500 ms: a short script is answered soon after it ends, a long one costs few
// wake-ups, and a new frame is noticed within 500 ms.
constexpr int kFirstWatchMs = 1;
constexpr int kShortWatches = 50;
constexpr int kLongestWatchMs = 500;

}  // namespace

bool LookupAccount(const std::string& user, uid_t& uid, gid_t& gid) {
  const long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
  const size_t size = reported > 0 ? static_cast<size_t>(reported) : 16384;
  char* buffer = new (std::nothrow) char[size];
  if (buffer == nullptr) {
    UtilLog(LOG_ERR, "malloc failed");
    return false;
  }
  passwd entry{};
  passwd* found = nullptr;
  const int error = getpwnam_r(user.c_str(), &entry, buffer, size, &found);
  bool result = false;
  if (error != 0) {
    errno = error;
    UtilLog(LOG_ERR, "getpwnam_r, errorno: %d, '%s'", error, std::strerror(error));
  } else if (found == nullptr) {
    UtilLog(LOG_ERR, "Not found");
  } else {
    uid = found->pw_uid;
    gid = found->pw_gid;
    result = true;
  }
  delete[] buffer;
  return result;
}

bool DropPrivileges(const std::string& user) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!LookupAccount(user, uid, gid)) return false;
  if (getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid) return true;
  // The account's group alone: none of the starter's groups may reach the scripts.
  if (setgroups(1, &gid) != 0) {
    UtilLog(LOG_ERR, "Error setting supplementary groups");
    return false;
  }
  if (setresgid(gid, gid, gid) != 0) {
    UtilLog(LOG_ERR, "Error setting Group ID");
    return false;
  }
  if (setresuid(uid, uid, uid) != 0) {
    UtilLog(LOG_ERR, "Error setting User ID");
    return false;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    UtilLog(LOG_ERR, "Error setting User ID: root can be regained");
    return false;
  }
  return true;
}

int OpenWorkFolder(const std::string& path, uid_t owner, gid_t group) {
  const bool made = mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    UtilLog(LOG_ERR, "Cannot create the work folder %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    UtilLog(LOG_ERR, "The work folder %s is a link or not a folder: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    UtilLog(LOG_ERR, "The work folder %s cannot be examined", path.c_str());
    (void)close(fd);  // refused, nothing written
    return -1;
  }
  // A folder this run made (or a leftover of root's) is handed to the account.
  if (info.st_uid != owner && (made || info.st_uid == 0) && geteuid() == 0) {
    if (fchown(fd, owner, group) != 0) {
      UtilLog(LOG_ERR, "The work folder %s cannot be given to its user: %s", path.c_str(), std::strerror(errno));
      (void)close(fd);  // refused
      return -1;
    }
    info.st_uid = owner;
  }
  if (info.st_uid != owner) {
    UtilLog(LOG_ERR, "The work folder %s belongs to user %u, not %u", path.c_str(), static_cast<unsigned>(info.st_uid),
            static_cast<unsigned>(owner));
    (void)close(fd);  // refused
    return -1;
  }
  if (fchmod(fd, 0700) != 0) {
    UtilLog(LOG_ERR, "The work folder %s cannot be made private: %s", path.c_str(), std::strerror(errno));
    (void)close(fd);  // refused
    return -1;
  }
  return fd;
}

USBRequestProcessor::USBRequestProcessor(bool daemon, bool testMode)
    : m_statusTexts(WirewebTables().statusTexts),
      m_cgiNames(WirewebTables().cgiNames),
      m_methods(WirewebTables().methods),
      m_headerNames(WirewebTables().headerNames),
      m_daemon(daemon),
      m_testMode(testMode) {}

USBRequestProcessor::~USBRequestProcessor() {
  if (m_daemon) {
    m_link.close();
    m_link.disconnect();
  }
  if (m_workFolder >= 0) (void)close(m_workFolder);  // a folder, nothing to flush
}

void USBRequestProcessor::SetWorkFolder(int descriptor, const std::string& path) {
  if (m_workFolder >= 0) (void)close(m_workFolder);  // replaced, nothing to flush
  m_workFolder = descriptor;
  m_workPath = path;
}

const std::string& USBRequestProcessor::StatusText(int32_t status) const {
  const auto found = m_statusTexts.find(status);
  return found != m_statusTexts.end() ? found->second : m_statusTexts.at(kStatusUnknown);
}

std::vector<uint8_t> USBRequestProcessor::TakeInterruptingBytes() {
  std::vector<uint8_t> bytes;
  bytes.swap(m_interrupting);
  return bytes;
}

void USBRequestProcessor::AddCgiVariable(const std::string& name, const std::string& value) {
  m_environment.push_back(StringFormat("%s=%s", name.c_str(), value.c_str()));
}

void USBRequestProcessor::LogDump(const char* data, size_t size) {
  const std::string masked = MaskPcIds(data, size);
  HexDump(masked.data(), masked.size());
}

bool USBRequestProcessor::ReadRequestFile(std::vector<char>& bytes) {
  const int fd = m_daemon ? openat(m_workFolder, kRequestFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                          : open(m_requestFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
            static_cast<uint64_t>(info.st_size) <= ScannerWirewebRequestLimit();
  if (ok) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  (void)close(fd);  // read only
  return ok;
}

void USBRequestProcessor::WriteBodyFile(const char* data, size_t size) {
  const std::string path = m_workPath + "/" + kBodyFileName;
  const int fd = openat(m_workFolder, kBodyFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    UtilLog(LOG_ERR, "Failed to create %s", path.c_str());
    return;
  }
  bool ok = UtilWriteAll(fd, data, size);
  if (close(fd) != 0) ok = false;
  if (!ok) UtilLog(LOG_ERR, "write(%s) = %d", path.c_str(), -errno);
}

void USBRequestProcessor::RemoveRequestFiles() {
  for (const char* name : {kOutputFileName, kBodyFileName, kRequestFileName}) {
    if (m_workFolder >= 0 && unlinkat(m_workFolder, name, 0) != 0 && errno != ENOENT) {
      UtilLog(LOG_ERR, "Cannot remove %s/%s: %s", m_workPath.c_str(), name, std::strerror(errno));
    }
  }
}

int32_t USBRequestProcessor::USBProcessHTTP() {
  m_environment.clear();
  if (m_requestFile.empty()) {
    UtilLog(LOG_ERR, "No input file");
    return kStatusNoInputFile;
  }
  std::vector<char> bytes;
  if (!ReadRequestFile(bytes)) bytes.clear();
  const ParsedRequest request = ParseRequest(bytes.data(), bytes.size());
  if (request.status == kStatusNotThreeParams) {
    UtilLog(LOG_ERR, "Contents of first line, %d lines:", static_cast<int>(request.lineCount));
    LogDump(request.firstLine.data(), request.firstLine.size());
  }
  if (request.methodPassedOn) {
    UtilLog(LOG_ERR, "Invalid method: %s, let CGI script report error of it's choosing.", request.method.c_str());
  }
  if (request.status != kStatusSuccess) {
    m_environment.clear();
    return request.status;
  }
  for (const auto& variable : request.variables) AddCgiVariable(variable.first, variable.second);
  // A body file of an earlier request must not reach this script.
  if (unlinkat(m_workFolder, kBodyFileName, 0) != 0 && errno != ENOENT) {
    UtilLog(LOG_ERR, "Cannot remove %s/%s: %s", m_workPath.c_str(), kBodyFileName, std::strerror(errno));
  }
  if (request.hasBody) WriteBodyFile(bytes.data() + request.bodyOffset, bytes.size() - request.bodyOffset);
  const std::string script = ScannerWirewebApiDir() + "/" + (m_testMode ? std::string("testenv") : request.api);
  const int32_t result = SpawnWebApi(script);
  m_environment.clear();
  return result;
}

int32_t USBRequestProcessor::SpawnWebApi(const std::string& scriptPath) {
  // Everything the child needs is built before the fork: the child only makes
  // system calls.
  const std::string bodyPath = m_workPath + "/" + kBodyFileName;
  const std::string outputPath = m_workPath + "/" + kOutputFileName;
  const std::string user = ScannerWirewebUser();
  const std::vector<std::string> environment = m_environment;
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char program[] = "wireweb";
  char* argv[] = {program, const_cast<char*>(bodyPath.c_str()), nullptr};

  const pid_t child = fork();
  if (child < 0) {
    UtilLog(LOG_ERR, "Creating new process by fork() failed!\n");
    m_environment.clear();
    return kStatusScriptFailed;
  }
  if (child == 0) {
    (void)setpgid(0, 0);  // the parent sets it too; one of the two holds
    const int out = openat(m_workFolder, kOutputFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
      UtilLog(LOG_ERR, "Error redirecting Stdout to file %s, %s", outputPath.c_str(), std::strerror(errno));
      _exit(kChildFailure);
    }
    if (!DropPrivileges(user)) _exit(kChildFailure);
    // The script gets standard input, output and error only: never the link.
    if (close_range(3, ~0U, 0) != 0) _exit(kChildFailure);
    execve(scriptPath.c_str(), argv, envp.data());
    _exit(kChildFailure);
  }
  (void)setpgid(child, child);  // fails only when the child has already exec'd (it set it itself)
  USBSetScriptGroup(child);     // a link failure from here on ends the script too

  int32_t result = kStatusSuccess;
  int status = 0;
  pid_t waited = 0;
  int slice = kFirstWatchMs;
  int watches = 0;
  std::vector<uint8_t> watch;
  // Readable when the child has ended; without one (old kernel) the slices serve.
  // (The C library's header of this call lacks C linkage, hence the plain system call.)
  const int childEnd = m_daemon ? static_cast<int>(syscall(SYS_pidfd_open, child, 0)) : -1;
  if (childEnd >= 0) slice = kLongestWatchMs;
  for (;;) {
    waited = waitpid(child, &status, m_daemon ? WNOHANG : 0);
    if (waited == child) break;
    if (waited < 0) {
      if (errno == EINTR) continue;
      UtilLog(LOG_ERR, "waitpid(%d) failed: %s", static_cast<int>(child), std::strerror(errno));
      status = -1;
      break;
    }
    if (childEnd >= 0) {
      bool readable = false;
      bool ended = false;
      const int waitedLink = m_link.waitReadable(childEnd, kLongestWatchMs, readable, ended);
      // Ended or nothing yet: look at the child again. Bytes or a link fault: the read takes them.
      if ((waitedLink == sockbridge::kOk || waitedLink == sockbridge::kTimedOut) && !readable) continue;
    }
    if (watch.empty()) watch.resize(kUsbTransferBytes);
    const int count = USBRead(m_link, watch.data(), watch.size(), slice);
    if (count <= 0) {
      if (++watches > kShortWatches) slice = std::min(slice * 2, kLongestWatchMs);
      continue;
    }
    UtilLog(LOG_DEBUG, "Killing child process (%d)!", static_cast<int>(child));
    (void)kill(-child, SIGKILL);  // the script and whatever it started
    (void)kill(child, SIGKILL);   // in case it has not made its group yet
    UtilLog(LOG_ERR, "Dumping 256 bytes max of offending command");
    // Up to the end of the request line: the header lines may carry credentials.
    const size_t shown = std::min<size_t>(static_cast<size_t>(count), 256);
    const char* text = reinterpret_cast<const char*>(watch.data());
    size_t end = shown;
    if (shown > kUsbHeaderBytes) {
      const void* lineFeed = std::memchr(text + kUsbHeaderBytes, '\n', shown - kUsbHeaderBytes);
      if (lineFeed != nullptr) {
        end = static_cast<size_t>(static_cast<const char*>(lineFeed) - text);
        if (end > kUsbHeaderBytes && text[end - 1] == '\r') --end;
      }
    }
    LogDump(text, end);
    // The frame that interrupted is served next.
    m_interrupting.assign(watch.begin(), watch.begin() + count);
    m_environment.clear();
    result = kStatusInterrupted;
    do {
      waited = waitpid(child, &status, 0);  // killed: it ends now
    } while (waited < 0 && errno == EINTR);
    break;
  }
  USBSetScriptGroup(0);                      // waited for: nothing of it runs
  if (childEnd >= 0) (void)close(childEnd);  // only ever polled
  if (status != 0) {
    UtilLog(LOG_ERR, "waitpit result = %d, child_exit_status = 0x%x", static_cast<int>(waited),
            static_cast<unsigned>(status));
  }
  if (m_daemon && m_link.setReadTimeout(0) != 0) {
    UtilLog(LOG_ERR, "Error setting USB timeout to 0 second, blocking on USB");
  }
  m_environment.clear();
  if (result == kStatusInterrupted) return result;
  if (status != 0) {
    if (status == -1) {
      UtilLog(LOG_ERR, "fork exited, status=%d\n", -1);
    } else if (WIFEXITED(status)) {
      UtilLog(LOG_ERR, "fork exited, status=%d\n", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      UtilLog(LOG_ERR, "fork killed by signal %d\n", WTERMSIG(status));
    } else if (WIFSTOPPED(status)) {
      UtilLog(LOG_ERR, "fork stopped by signal %d\n", WSTOPSIG(status));
    } else {
      UtilLog(LOG_ERR, "fork continued\n");
    }
    return kStatusScriptFailed;
  }
  // Other ended children, without waiting for any that still runs.
  for (;;) {
    int other = 0;
    const pid_t ended = waitpid(-1, &other, WNOHANG);
    if (ended <= 0) break;
    if (other != 0) {
      UtilLog(LOG_ERR, "pid: %d failed, with status: %d", static_cast<int>(ended), other);
      break;
    }
  }
  return result;
}
