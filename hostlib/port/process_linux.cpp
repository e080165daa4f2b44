#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/process.h"

namespace {

// The boot time in seconds since 1970; -1 when unknown.
long long BootTime() {
  FILE* file = fopen("/proc/stat", "re");
  if (!file) return -1;
  char line[256];
  long long boot = -1;
  while (fgets(line, sizeof line, file)) {
    if (strncmp(line, "btime ", 6) == 0) boot = atoll(line + 6);
  }
  fclose(file);
  return boot;
}

// The process's state letter from /proc/<pid>/stat ('Z' for a zombie); 0 when unknown.
char ProcessState(const char* pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE* file = fopen(path, "re");
  if (!file) return 0;
  char text[1024] = {};
  const size_t got = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[got] = '\0';
  // The name in parentheses may hold anything: the state follows the last ')'.
  const char* close = strrchr(text, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

// Copies the last component of path into out (cut to its size).
void CopyFileName(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  // A name longer than the caller's field is cut, as the system's own image names are.
  const size_t n = strnlen(name, size - 1);
  memcpy(out, name, n);
  out[n] = '\0';
}

// The file name of the process's first argument, when the kernel's short name (the
// first 15 characters of the program's name) begins it; empty otherwise.
void CommandName(const char* pid, const char* shortName, char* out, size_t size) {
  out[0] = '\0';
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
  FILE* file = fopen(path, "re");
  if (!file) return;
  char argument[4096] = {};
  const size_t got = fread(argument, 1, sizeof argument - 1, file);
  fclose(file);
  argument[got] = '\0';  // the first argument ends at its own NUL
  char name[sizeof argument];
  CopyFileName(argument, name, sizeof name);
  if (!name[0] || strncmp(name, shortName, strlen(shortName)) != 0) return;
  CopyFileName(name, out, size);
}

// The program's file name: the executable link (only readable for processes the
// caller may trace), else the kernel's short name when it is not cut (15 characters
// at most), else the file name of the command line's first argument when it begins
// with that short name.
void ImageName(const char* pid, char* out, size_t size) {
  char path[64];
  char target[4096];
  out[0] = '\0';
  snprintf(path, sizeof path, "/proc/%s/exe", pid);
  const ssize_t length = readlink(path, target, sizeof target - 1);
  if (length > 0) {
    target[length] = '\0';
    char* deleted = strstr(target, " (deleted)");
    if (deleted && deleted[10] == '\0') *deleted = '\0';
    CopyFileName(target, out, size);
    return;
  }
  char shortName[64] = {};
  snprintf(path, sizeof path, "/proc/%s/comm", pid);
  FILE* file = fopen(path, "re");
  if (!file) return;
  if (fgets(shortName, static_cast<int>(sizeof shortName), file)) shortName[strcspn(shortName, "\n")] = '\0';
  fclose(file);
  if (strlen(shortName) < 15) return CopyFileName(shortName, out, size);
  CommandName(pid, shortName, out, size);
}

}  // namespace

uint64_t OsPortProcessId() { return static_cast<uint64_t>(getpid()); }

bool OsPortProcessIsPrivileged() { return geteuid() == 0; }

uint32_t OsPortProcessUserId() { return static_cast<uint32_t>(geteuid()); }

bool OsPortUserIdentity(uint32_t uid, OsPortIdentity* identity) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int err;
  while ((err = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (err != 0 || found == nullptr) {
    OsSetLastError(OS_ERROR_NONE_MAPPED);
    return false;
  }
  identity->uid = uid;
  identity->gid = static_cast<uint32_t>(entry.pw_gid);
  identity->name = entry.pw_name != nullptr ? entry.pw_name : "";
  identity->home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    // count is the number needed; a database that keeps growing ends at the kernel's limit.
    if (count <= static_cast<int>(groups.size()) || groups.size() >= 65536) {
      OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    groups.resize(static_cast<size_t>(count));
  }
  identity->groups.assign(groups.begin(), groups.begin() + count);
  return true;
}

bool OsPortProcessStartTime(uint64_t processId, int64_t* seconds) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%llu/stat", static_cast<unsigned long long>(processId));
  FILE* file = fopen(path, "re");
  if (!file) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  char text[1024] = {};
  const size_t got = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[got] = '\0';
  // The name in parentheses may hold blanks: the fields start after the last ')'.
  const char* field = strrchr(text, ')');
  const long long boot = BootTime();
  const long ticks = sysconf(_SC_CLK_TCK);
  unsigned long long start = 0;
  // Field 22 is the start in clock ticks since boot; it is the 20th after the name.
  if (!field || boot < 0 || ticks <= 0 ||
      sscanf(field + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &start) !=
          1) {
    OsSetLastError(OS_ERROR_GEN_FAILURE);
    return false;
  }
  *seconds = static_cast<int64_t>(boot + static_cast<long long>(start / static_cast<unsigned long long>(ticks)));
  return true;
}

bool OsPortProcessList(OsPortProcessEntry* entries, size_t capacity, size_t* count) {
  *count = 0;
  DIR* dir = opendir("/proc");
  if (!dir) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  bool fits = true;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const unsigned long long id = strtoull(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // A zombie (or a process already gone) runs no more.
    const char state = ProcessState(entry->d_name);
    if (state == 0 || state == 'Z' || state == 'X') continue;
    if (*count == capacity) {
      fits = false;
      break;
    }
    entries[*count].u64Id = id;
    ImageName(entry->d_name, entries[*count].szImage, sizeof entries[*count].szImage);
    ++*count;
  }
  closedir(dir);
  if (!fits) OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
  return fits;
}

namespace {

// Moves a descriptor above 2 (close-on-exec) so that it never stands for a standard one.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  close(fd);
  errno = err;
  return moved;
}

}  // namespace

namespace {

// What the child of a spawn with an identity runs between fork and exec: system calls
// only (the parent may have had other threads). Reports errno through report and ends
// when a step fails.
[[noreturn]] void ChildAs(const OsPortSpawnRequest& request, const std::vector<gid_t>& groups, int highest,
                          int report) {
  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target) {
    const int from = request.stdio[target];
    if (from < 0) continue;
    // A descriptor already in its place only loses its close-on-exec mark.
    if (from == target ? fcntl(from, F_SETFD, 0) != 0 : dup2(from, target) < 0) err = errno;
  }
  if (err == 0 && request.directory && request.directory[0] && chdir(request.directory) != 0) err = errno;
  // Groups first, then the group, then the user: after that none could be changed.
  const OsPortIdentity& who = *request.identity;
  if (err == 0 && syscall(SYS_setgroups, groups.size(), groups.data()) != 0) err = errno;
  if (err == 0 && syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0) err = errno;
  if (err == 0 && syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0) err = errno;
  // Everything above 2 goes with the exec, the report's end too (one by one where the
  // kernel has no range call).
  if (err == 0 && syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= highest; ++fd) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);  // most are not open
  }
  if (err == 0) {
    execve(request.program, request.argv, request.envp);
    err = errno;
  }
  (void)!write(report, &err, sizeof err);  // the parent takes a missing report as a failure too
  _exit(127);
}

// The spawn of a child that takes another identity: fork, the identity and the exec in
// the child, its failure reported through a pipe that the exec closes.
bool SpawnAs(const OsPortSpawnRequest& request, uint64_t* processId) {
  const OsPortIdentity& who = *request.identity;
  if (!strchr(request.program, '/')) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  const long open = sysconf(_SC_OPEN_MAX);
  const int highest = open > 3 && open < (1L << 20) ? static_cast<int>(open) - 1 : 1023;
  const std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    ChildAs(request, groups, highest, report[1]);
  }
  const int forkErr = errno;
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    OsSetLastErrorFromErrno(forkErr);
    return false;
  }
  int err = 0;
  ssize_t got;
  while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == 0) {  // the exec closed the pipe: the program runs
    *processId = static_cast<uint64_t>(child);
    return true;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  OsSetLastErrorFromErrno(got == static_cast<ssize_t>(sizeof err) && err != 0 ? err : ECHILD);
  return false;
}

}  // namespace

bool OsPortSpawn(const OsPortSpawnRequest& request, uint64_t* processId) {
  *processId = 0;
  if (request.identity) {
    if (geteuid() == 0) return SpawnAs(request, processId);
    // Anyone else runs its children as itself only.
    if (request.identity->uid != geteuid()) {
      OsSetLastError(OS_ERROR_ACCESS_DENIED);
      return false;
    }
  }
  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) {
    OsSetLastErrorFromErrno(err);
    return false;
  }
  for (int target = 0; target < 3 && err == 0; ++target) {
    if (request.stdio[target] >= 0) err = posix_spawn_file_actions_adddup2(&actions, request.stdio[target], target);
  }
  if (err == 0 && request.directory && request.directory[0]) {
    err = posix_spawn_file_actions_addchdir_np(&actions, request.directory);
  }
  // Whatever the caller left inheritable stays here.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  if (err == 0) {
    err = strchr(request.program, '/') ? posix_spawn(&child, request.program, &actions, nullptr, request.argv, request.envp)
                                       : posix_spawnp(&child, request.program, &actions, nullptr, request.argv, request.envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    OsSetLastErrorFromErrno(err);
    return false;
  }
  *processId = static_cast<uint64_t>(child);
  return true;
}

bool OsPortProcessReap(uint64_t processId, bool wait, int* exitStatus) {
  if (processId == 0 || processId > static_cast<uint64_t>(INT32_MAX)) return false;
  int status = 0;
  pid_t got;
  while ((got = waitpid(static_cast<pid_t>(processId), &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<pid_t>(processId)) return false;
  if (exitStatus) *exitStatus = status;
  return true;
}

void OsPortProcessKill(uint64_t processId) {
  if (processId == 0 || processId > static_cast<uint64_t>(INT32_MAX)) return;
  (void)kill(static_cast<pid_t>(processId), SIGKILL);  // only fails for a child already collected
}

bool OsPortPipeCreate(int* readEnd, int* writeEnd, bool nonBlockingRead) {
  *readEnd = -1;
  *writeEnd = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  fds[0] = AboveStdio(fds[0]);
  fds[1] = AboveStdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0 || (nonBlockingRead && fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)) {
    OsSetLastErrorFromErrno(errno);
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return false;
  }
  *readEnd = fds[0];
  *writeEnd = fds[1];
  return true;
}

int64_t OsPortPipeRead(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    OsSetLastErrorFromErrno(errno);
    return -2;
  }
}

void OsPortPipeClose(int fd) {
  if (fd >= 0) close(fd);
}
