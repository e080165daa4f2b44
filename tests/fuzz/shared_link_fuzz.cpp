// Fuzz target of the shared-block link reader: any text under 256 bytes, copied into a
// buffer of exactly its length so that a read past it shows. A link it accepts names
// a process, a handle and a positive size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hostlib/base/os_cosmemimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 256) return 0;
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) memcpy(text.get(), data, size);
  OsMemLink link{};
  const char* tag = nullptr;
  bool missing = false;
  if (OsMemLinkRead(text.get(), size, &link, &tag, &missing) == OS_STS_SUCCESS) {
    if (link.u64Pid == 0 || link.u64Handle == 0 || link.i32Size <= 0) abort();
  } else if (!tag || (strcmp(tag, "pid") != 0 && strcmp(tag, "maphandle") != 0 && strcmp(tag, "maxsize") != 0)) {
    abort();
  }
  return 0;
}
