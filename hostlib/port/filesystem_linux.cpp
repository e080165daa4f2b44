// Folder listing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hostlib/port/file.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"

// Lists a folder, or names a single entry, for callers that step through the results. Starting a
// search gathers and sorts the matching names at once; each step then looks the next name up
// afresh, so type, size and times are those of the step, not of the listing. The first entry comes
// from the same step function as the later ones, so a search handed to the caller has already
// delivered one entry. The caller must close it.
struct OsPortFind {
  std::string folder;  // with its trailing separator, or empty for the current folder
  std::vector<std::string> names;
  size_t next = 0;
};

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Match(const char* p, const char* t) {
  for (; *p; ++p, ++t) {
    if (*p == '*') {
      while (p[1] == '*') ++p;
      // Tries the rest of the pattern at each tail of the text, the empty one included, so '*' may
      // stand for nothing: "a*" matches "a".
      for (const char* rest = t;; ++rest) {
        if (Match(p + 1, rest)) return true;
        if (!*rest) return false;
      }
    }
    if (!*t || (*p != '?' && Lower(*p) != Lower(*t))) return false;
  }
  return *t == '\0';
}

// Fills entry from the entry's target, or from the link itself when it points nowhere.
bool Describe(const std::string& path, const std::string& name, OsPortEntry* entry) {
  struct stat own, target;
  if (lstat(path.c_str(), &own) != 0) return false;
  const struct stat& st = stat(path.c_str(), &target) == 0 ? target : own;
  entry->name = name;
  entry->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // A link shows up here only when its target could not be read, since stat follows links; it then
  // counts as a file.
  entry->type = S_ISDIR(st.st_mode)                          ? OS_PORT_ENTRY_FOLDER
                : S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? OS_PORT_ENTRY_FILE
                                                             : OS_PORT_ENTRY_OTHER;
  entry->readOnly = !(st.st_mode & S_IWUSR);
  // Asked of own, because st normally holds the target's mode, which no longer shows the link.
  entry->link = S_ISLNK(own.st_mode);
  entry->accessed = OsPortFileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  entry->written = OsPortFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

bool ListFolder(OsPortFind* find, const char* pattern) {
  DIR* dir = opendir(find->folder.empty() ? "." : find->folder.c_str());
  if (!dir) return OsSetLastErrorFromErrno(errno), false;
  while (const dirent* d = readdir(dir)) {
    if (OsPortWildcardMatch(pattern, d->d_name)) find->names.push_back(d->d_name);
  }
  closedir(dir);
  // "." and ".." sort before every other name, whose order is that of their bytes.
  std::sort(find->names.begin(), find->names.end(), [](const std::string& a, const std::string& b) {
    // Without these ranks "!a" would come before ".", as '!' is the lower byte.
    const int ra = a == "." ? 0 : a == ".." ? 1 : 2, rb = b == "." ? 0 : b == ".." ? 1 : 2;
    return ra != rb ? ra < rb : strcmp(a.c_str(), b.c_str()) < 0;
  });
  return true;
}

}  // namespace

bool OsPortWildcardMatch(const char* pattern, const char* text) {
  if (Match(pattern, text)) return true;
  const size_t n = strlen(pattern);
  // "*.*" fails on "README" for want of a dot, so the stem "*" is tried instead and matches.
  if (n < 2 || strcmp(pattern + n - 2, ".*") != 0) return false;
  const std::string stem(pattern, n - 2);
  return !strchr(text, '.') && Match(stem.c_str(), text);
}

OsPortFind* OsPortFindFirst(const char* spec, OsPortEntry* entry) {
  const char* slash = spec ? strrchr(spec, '/') : nullptr;
  const char* pattern = slash ? slash + 1 : spec;
  const bool root = spec && strcmp(spec, "/") == 0;
  if (!spec || (!*pattern && !root)) return OsSetLastError(OS_ERROR_FILE_NOT_FOUND), nullptr;
  OsPortFind* find = new OsPortFind;
  // "/tmp/a*" gives the folder "/tmp/" and the pattern "a*". The root leaves the folder empty, so
  // that joining folder and name yields "/" and not "//".
  find->folder.assign(spec, slash && !root ? static_cast<size_t>(slash - spec + 1) : 0);
  if (root) {
    find->names.push_back("/");  // the root folder names itself
  } else if (strpbrk(pattern, "*?")) {
    if (!ListFolder(find, pattern)) return delete find, nullptr;
  } else {
    find->names.push_back(pattern);
  }
  if (OsPortFindNext(find, entry)) return find;
  OsPortFindClose(find);
  // Replaces the "no more files" error that the failed first step has just set.
  OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
  return nullptr;
}

bool OsPortFindNext(OsPortFind* find, OsPortEntry* entry) {
  // An entry removed since the folder was read is passed over.
  while (find->next < find->names.size()) {
    // The position moves on before the lookup, so a vanished entry is not tried again.
    const std::string& name = find->names[find->next++];
    if (Describe(find->folder + name, name, entry)) return true;
  }
  OsSetLastError(OS_ERROR_NO_MORE_FILES);
  return false;
}

void OsPortFindClose(OsPortFind* find) { delete find; }

bool OsPortIsLink(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}
