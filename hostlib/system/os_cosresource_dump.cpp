// Writing a version resource out to a file.
#include <strings.h>

#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/replace.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresourceimpl.h"

namespace {

// A resource of up to 65,535 bytes is read in one go; a larger one costs Dump a second read.
constexpr uint32_t kFirstTry = 65535;

char* Alloc(uint32_t size) { return static_cast<char*>(OsMemAlloc(size, OS_RES_SOURCE, __LINE__, 0, true, nullptr)); }
void Free(char* block) {
  if (block) OsMemFree(block, OS_RES_SOURCE, __LINE__, 0, true);
}

// The output as a whole new file put in the old one's place: a failure leaves an
// earlier dump as it was, never an empty or half-written one.
EOSSTS WriteOutput(const char* output, const void* data, uint32_t size) {
  const OsPortBytes piece = {data, size};
  // A null output path fails the same way as a write that did not work.
  if (!output || !OsPortReplaceContents(output, &piece, 1, nullptr)) {
    OS_RES_LOG(1, "Write failed...<%s>", output ? output : "");
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

}  // namespace

// Update gets a non-null size pointer here, which selects its read mode, so the module itself is
// not changed.
EOSSTS COsResource::Dump(const char* path, const char* name, const char* output, bool nonPe) {
  if (!m_posresourceimpl) return OS_RES_LOG(64, "m_posresourceimpl is null..."), OS_STS_FAIL;
  if (!name || strncasecmp(name, "VERSION", 7) != 0) {
    OS_RES_LOG(1, "Dump only handles VERSION* resources");
    return OS_STS_INVALID;
  }
  uint32_t size = kFirstTry, needed = 0;
  char* buffer = Alloc(size);
  if (!buffer) return OS_RES_LOG(1, "Alloc failed..."), OS_STS_FAIL;
  EOSSTS status = Update(path, name, OS_RESOURCE_RAWDATA, size, buffer, nonPe, &needed);
  // This status means the buffer was too small, and needed then holds the full size: a resource of
  // 70,000 bytes gets a second buffer of exactly 70,000. There is no third try.
  if (status == OS_STS_NORESOURCE) {
    OsLogMessage(OS_RES_SOURCE, __LINE__, 4, "Buffer not big enough <%d> <%d>", static_cast<int>(kFirstTry),
                 static_cast<int>(needed));
    Free(buffer);
    size = needed;
    buffer = Alloc(size);
    if (!buffer) return OS_RES_LOG(1, "Alloc failed..."), OS_STS_FAIL;
    status = Update(path, name, OS_RESOURCE_RAWDATA, size, buffer, nonPe, &needed);
  }
  // Only the plain name, in either case, falls back to the file version; a name such as VERSION2
  // passes the prefix test above but stays not found.
  if (status == OS_STS_NOTFOUND && strcasecmp(name, "VERSION") == 0) {
    char version[32];
    status = OsResourceGetFileVersion(path, version, sizeof version, nonPe);
    if (status == OS_STS_SUCCESS) {
      VersionConvert(buffer, size, false, version);
      // The failed read left needed at 0, so it is set again from the text, without the
      // terminating zero.
      needed = static_cast<uint32_t>(strlen(buffer));
    }
  }
  // After a failed read nothing is written, so an existing output file keeps its contents.
  if (status == OS_STS_SUCCESS) status = WriteOutput(output, buffer, needed);
  Free(buffer);
  return status;
}
