#include <dirent.h>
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

// The program's file name: the executable link, else the kernel's name for it
// when that is not cut short (15 characters at most).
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
    const char* slash = strrchr(target, '/');
    const char* name = slash ? slash + 1 : target;
    // A name longer than the caller's field is cut, as the system's own image names are.
    const size_t n = strnlen(name, size - 1);
    memcpy(out, name, n);
    out[n] = '\0';
    return;
  }
  snprintf(path, sizeof path, "/proc/%s/comm", pid);
  FILE* file = fopen(path, "re");
  if (!file) return;
  if (fgets(out, static_cast<int>(size), file)) out[strcspn(out, "\n")] = '\0';
  fclose(file);
  if (strlen(out) >= 15) out[0] = '\0';
}

}  // namespace

uint64_t OsPortProcessId() { return static_cast<uint64_t>(getpid()); }

bool OsPortProcessIsPrivileged() { return geteuid() == 0; }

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
