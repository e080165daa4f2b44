#include "Shared/common/src/FsHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/StringFileUtils.h"

namespace {

std::string g_baseDir = "./";

std::string Resolve(const char* name) { return name[0] == '/' ? std::string(name) : g_baseDir + name; }

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1U && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1U);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies the regular file from to the path to (created with from's permission bits
// or emptied), as the copy tool does. A target that is the source itself (the same
// name, a hard link, a link to it) is refused before a byte of it changes.
int CopyFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  struct stat target;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || (stat(to.c_str(), &target) == 0 && SameFile(st, target))) {
    (void)close(in);  // read only
    return -1;
  }
  // Opened without truncation and compared again: a name swapped in meanwhile is
  // still never emptied when it is the source.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    (void)close(in);  // read only
    return -1;
  }
  if (fstat(out, &target) != 0 || SameFile(st, target) || ftruncate(out, 0) != 0) {
    (void)close(out);  // nothing written
    (void)close(in);   // read only
    return -1;
  }
  bool ok = true;
  std::vector<uint8_t> buffer(65536U);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!UtilWriteAll(out, buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  (void)close(in);                  // read only
  if (close(out) != 0) ok = false;  // a late write error shows here
  return ok ? 0 : -1;
}

// The source and target of a move or copy; false when the base folder cannot be entered.
bool Endpoints(const char* from, const char* to, std::string& source, std::string& target) {
  if (from == nullptr || to == nullptr) return false;
  if (g_baseDir.size() + strlen(from) + strlen(to) > kFsMoveMax) return false;
  const int base = open(g_baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return false;
  (void)close(base);  // only entered to see that it can be
  source = Resolve(from);
  target = Resolve(to);
  if (IsFolder(target)) target += "/" + BaseName(source);
  return true;
}

bool HasWildcard(const std::string& word) { return word.find_first_of("*?[") != std::string::npos; }

// Removes the non-folder entries of the folder dirFd whose names match last.
void RemoveMatches(int dirFd, const std::string& last) {
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* const dir = fdopendir(listFd);
  if (dir == nullptr) {
    (void)close(listFd);  // never listed
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const bool match = HasWildcard(last) ? fnmatch(last.c_str(), name.c_str(), FNM_PERIOD) == 0 : name == last;
    if (match) names.push_back(name);
  }
  (void)closedir(dir);  // closes listFd
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    (void)unlinkat(dirFd, name.c_str(), 0);  // a file that cannot be removed does not fail the call
  }
}

}  // namespace

int FsMkdir(const char* folder) {
  if (folder == nullptr || strlen(folder) > kFsMkdirMax || folder[0] == '\0') return -1;
  const std::string path = folder;
  for (size_t i = 1U; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0U, i);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  }
  return IsFolder(path) ? 0 : -1;
}

int FsSetBaseDir(const char* folder) {
  if (folder == nullptr) return -1;
  (void)FsMkdir(folder);  // the access check below decides
  if (access(folder, R_OK | W_OK) != 0) {
    ConsolePrintf("access(%s) FAILED\n", folder);
    return -1;
  }
  g_baseDir = folder;
  return 0;
}

const char* FsGetBaseDir() { return g_baseDir.c_str(); }

int FsWriteFile(const char* name, const void* bytes, size_t count, bool append) {
  if (name == nullptr || (bytes == nullptr && count != 0U)) return -1;
  const int fd = open(Resolve(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) return -1;
  bool ok = UtilWriteAll(fd, bytes, count);
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

int FsReadFile(const char* name, void* buffer, size_t size, size_t* count) {
  if (count != nullptr) *count = 0U;
  if (name == nullptr) return -1;
  const int fd = open(Resolve(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0U;
  while (buffer != nullptr && done < size) {
    const ssize_t n = read(fd, static_cast<uint8_t*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  (void)close(fd);  // read only
  if (count != nullptr) *count = done;
  return 0;
}

uint64_t FsFileSize(const char* name) {
  struct stat st;
  if (name == nullptr || stat(Resolve(name).c_str(), &st) != 0) return 0U;
  return static_cast<uint64_t>(st.st_size);
}

int FsRemoveFile(const char* name) { return name != nullptr && unlink(Resolve(name).c_str()) == 0 ? 0 : -1; }

bool FsExists(const char* name) {
  struct stat st;
  return name != nullptr && lstat(Resolve(name).c_str(), &st) == 0;
}

int FsRm(const char* folder, const char* pattern) {
  const std::string dirPath = folder != nullptr ? std::string(folder) : g_baseDir;
  const std::string words = pattern != nullptr ? pattern : "";
  if (dirPath.size() + words.size() > kFsRmMax) return -1;
  const int top = open(dirPath.empty() ? "." : dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return -1;
  size_t start = 0U;
  while (start < words.size()) {
    const size_t end = std::min(words.find(' ', start), words.size());
    const std::string word = words.substr(start, end - start);
    start = end + 1U;
    if (word.empty()) continue;
    // The folders on the way are taken literally and never through a link.
    int dirFd = dup(top);
    if (dirFd < 0) continue;
    size_t from = 0U;
    size_t slash;
    while (dirFd >= 0 && (slash = word.find('/', from)) != std::string::npos) {
      const std::string part = word.substr(from, slash - from);
      from = slash + 1U;
      if (part.empty()) continue;
      const int next = openat(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      (void)close(dirFd);  // a folder descriptor, nothing pending
      dirFd = next;
    }
    if (dirFd < 0) continue;
    const std::string last = word.substr(from);
    if (!last.empty()) RemoveMatches(dirFd, last);
    (void)close(dirFd);  // as above
  }
  (void)close(top);  // as above
  return 0;
}

int FsMv(const char* from, const char* to) {
  std::string source;
  std::string target;
  if (!Endpoints(from, to, source, target)) return -1;
  // Two names of one file: the move tool refuses, where rename would report success
  // and leave both (the target's own name is compared: a link is replaced, as the tool does).
  struct stat sourceStat;
  struct stat targetStat;
  if (lstat(source.c_str(), &sourceStat) == 0 && lstat(target.c_str(), &targetStat) == 0 &&
      SameFile(sourceStat, targetStat)) {
    return -1;
  }
  if (rename(source.c_str(), target.c_str()) == 0) return 0;
  if (errno != EXDEV) return -1;
  // Across file systems: copy, then remove the source, as the move tool does for a file.
  if (CopyFile(source, target) != 0) return -1;
  return unlink(source.c_str()) == 0 ? 0 : -1;
}

int FsCp(const char* from, const char* to) {
  std::string source;
  std::string target;
  if (!Endpoints(from, to, source, target)) return -1;
  return CopyFile(source, target);
}
