/*
 * Creates folders and reads, writes and measures files, with the file names resolved by FsPath
 * against one base string shared by the whole process. FsSetBaseDir replaces that string only
 * after its access test passes; until then names resolve against "./".
 */
#include "Shared/common/src/FsFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Shared/common/src/Console.h"

namespace {

constexpr size_t kMkdirPathMax = 276U;

// Built on the first call, so code running during static initialisation also finds a ready base.
std::string& Base() {
  static std::string base = "./";
  return base;
}

}  // namespace

int FsMkdir(const char* folder) {
  if (folder == nullptr || *folder == '\0') return -1;
  std::string const path(folder);
  if (path.size() > kMkdirPathMax) return -1;
  // Each level in turn; a level that exists (as a folder) is fine.
  for (size_t at = path.find('/', 1U);; at = path.find('/', at + 1U)) {
    // The search starts at 1 to skip a leading '/': "/a/b" gives "/a", then "/a/b", where npos
    // makes substr take the whole path and ends the loop.
    std::string const level = path.substr(0U, at);
    if (!level.empty() && mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    if (at == std::string::npos) break;
  }
  struct stat st;
  // mkdir reports EEXIST for a plain file too, so only this test proves that the path is a folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int FsSetBaseDir(const char* folder) {
  if (folder == nullptr) return -1;
  (void)FsMkdir(folder);  // the access test below decides
  if (access(folder, R_OK | W_OK) != 0) {
    ConsolePrintf("access(%s) FAILED\n", folder);
    return -1;
  }
  Base() = folder;
  return 0;
}

std::string FsGetBaseDir() { return Base(); }

std::string FsPath(const char* name) {
  if (name != nullptr && name[0] == '/') return name;
  return Base() + (name != nullptr ? name : "");
}

size_t FsFileSize(const char* name) {
  struct stat st;
  if (stat(FsPath(name).c_str(), &st) != 0 || st.st_size < 0) return 0U;
  return static_cast<size_t>(st.st_size);
}

int FsReadFile(const char* name, void* buffer, size_t size, size_t* count) {
  if (count != nullptr) *count = 0U;
  int const fd = open(FsPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0U;
  // read may deliver less than asked, so the loop continues behind what has arrived.
  while (got < size) {
    ssize_t const n = read(fd, static_cast<char*>(buffer) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a failure after the open: what was read counts
    got += static_cast<size_t>(n);
  }
  (void)close(fd);  // read-only: nothing is lost on a failed close
  if (count != nullptr) *count = got;
  return 0;
}

int FsWriteFile(const char* name, const void* data, size_t length, bool append) {
  int const flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int const fd = open(FsPath(name).c_str(), flags, 0644);
  if (fd < 0) return -1;
  size_t put = 0U;
  while (put < length) {
    ssize_t const n = write(fd, static_cast<const char*>(data) + put, length - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  bool const closed = close(fd) == 0;
  // A write error may surface only at close, so both results count.
  return put == length && closed ? 0 : -1;
}
