// Fuzz target of the package extractor: any bytes as the package, restored into a
// fresh destination; afterwards the folder around it holds the package and the
// destination alone, so nothing was written outside the destination.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosfileimpl.h"

#define CHECK(condition)       \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

namespace {

// True when folder holds exactly the entries "in.pkg" and, optionally, "dest".
bool OnlyPackageAndDestination(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  CHECK(dir != nullptr);
  bool only = true;
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0 && strcmp(n, "in.pkg") != 0 && strcmp(n, "dest") != 0) only = false;
  }
  closedir(dir);
  return only;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  char folder[] = "/tmp/package_fuzz.XXXXXX";
  CHECK(mkdtemp(folder) != nullptr);
  const std::string in = std::string(folder) + "/in.pkg";
  const std::string dest = std::string(folder) + "/dest";
  FILE* file = fopen(in.c_str(), "wb");
  CHECK(file && fwrite(data, 1, size, file) == size && fclose(file) == 0);
  CHECK(mkdir(dest.c_str(), 0700) == 0);
  {
    COsFile package;
    const EOSSTS status = package.PackageExtract(dest.c_str(), in.c_str(), 0, nullptr, 0);
    (void)status;  // any result will do; where the files went is what counts
  }
  CHECK(OnlyPackageAndDestination(folder));
  // Read-only files inside are removed with their folder's permission.
  CHECK(nftw(folder, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0);
  return 0;
}
