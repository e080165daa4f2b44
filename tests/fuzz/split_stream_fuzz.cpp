// Fuzz target of the split stream reader: any bytes as the stream, restored into a
// fresh folder; afterwards that folder holds the stream and, only on success, the
// restored file (no temporary file left), and nothing else.
#include <dirent.h>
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

int CountEntries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  CHECK(dir != nullptr);
  int count = 0;
  while (dirent* e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++count;
  closedir(dir);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  char folder[] = "/tmp/split_fuzz.XXXXXX";
  CHECK(mkdtemp(folder) != nullptr);
  const std::string in = std::string(folder) + "/in";
  const std::string out = std::string(folder) + "/out";
  FILE* file = fopen(in.c_str(), "wb");
  CHECK(file && fwrite(data, 1, size, file) == size && fclose(file) == 0);
  EOSSTS status;
  {
    COsFile input;
    CHECK(input.Open(in.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) == 0);
    uint64_t restored = 0;
    OsFileProgress progress{};
    status = COsFileImpl::DecompressFile(out.c_str(), &restored, &input, nullptr, &progress);
  }
  CHECK(CountEntries(folder) == (status == OS_STS_SUCCESS ? 2 : 1));
  unlink(out.c_str());
  unlink(in.c_str());
  CHECK(rmdir(folder) == 0);
  return 0;
}
