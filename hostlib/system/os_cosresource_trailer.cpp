// The resource trailer: reading, checking and rewriting the table at a file's end.
#include <strings.h>

#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/replace.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresourceimpl.h"

const char g_szosresourcemarker[9] = {'@', '!', '@', 'n', 'v', 'q', '@', '!', '@'};

namespace {

constexpr int kFirstSlot = 62;
constexpr size_t kFooter = 63 * OS_RESOURCE_SLOT;

unsigned char* Slot(unsigned char* image, int k) { return image + OS_RESOURCE_SLOT * static_cast<size_t>(k); }
const unsigned char* Slot(const unsigned char* image, int k) { return image + OS_RESOURCE_SLOT * static_cast<size_t>(k); }
bool InUse(const unsigned char* image, int k) { return Slot(image, k)[0] != 0; }

uint64_t ReadU64(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

void WriteU64(unsigned char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool HasMarker(const unsigned char* image) { return memcmp(image + kFooter, g_szosresourcemarker, 9) == 0; }

// The lowest slot in use (the list's end), or 63 when slot 62 is free.
int LastUsed(const unsigned char* image) {
  int k = kFirstSlot;
  while (k >= 1 && InUse(image, k)) --k;
  return k + 1;
}

// Takes entry `found` out of the list: the ones below move up by one slot.
void RemoveSlot(unsigned char* image, int found) {
  const int last = LastUsed(image);
  for (int k = found; k > last; --k) memcpy(Slot(image, k), Slot(image, k - 1), OS_RESOURCE_SLOT);
  memset(Slot(image, last), 0, OS_RESOURCE_SLOT);
}

int FindSlot(const unsigned char* image, const char* name) {
  for (int k = kFirstSlot; k >= 1 && InUse(image, k); --k) {
    if (strncasecmp(reinterpret_cast<const char*>(Slot(image, k)), name, OS_RESOURCE_NAME) == 0 &&
        strlen(name) < OS_RESOURCE_NAME) {
      return k;
    }
  }
  return 0;
}

// The whole file in a tracked buffer: 0 or 1 (logged).
EOSSTS ReadWhole(COsFile* file, const char* path, char** buffer, uint64_t* size) {
  if (file->Size64(size) != OS_STS_SUCCESS || *size >= 0xFFFFFFFFull) {
    OS_RES_LOG(1, "osfileBinary.Read failed...<%s>", path);
    return OS_STS_FAIL;
  }
  *buffer = static_cast<char*>(OsMemAlloc(static_cast<uint32_t>(*size) + 1, OS_RES_SOURCE, __LINE__, 0, true, nullptr));
  if (!*buffer) {
    OS_RES_LOG(1, "OsMemAlloc failed...<%s>", path);
    return OS_STS_FAIL;
  }
  uint32_t read = 0;
  if (file->Read(*buffer, static_cast<uint32_t>(*size), &read) != OS_STS_SUCCESS || read != *size) {
    OS_RES_LOG(1, "osfileBinary.Read failed...<%s>", path);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// The trailer image of a file's bytes; false when it has none (the image then holds a
// fresh, empty table with its marker).
bool TakeImage(const char* bytes, uint64_t size, unsigned char* image) {
  memset(image, 0, OS_RESOURCE_TRAILER);
  if (size >= OS_RESOURCE_TRAILER) memcpy(image, bytes + size - OS_RESOURCE_TRAILER, OS_RESOURCE_TRAILER);
  if (HasMarker(image)) return true;
  memset(image, 0, OS_RESOURCE_TRAILER);
  memcpy(image + kFooter, g_szosresourcemarker, 9);
  return false;
}

struct Rewrite {
  const char* bytes;
  unsigned char* image;
  uint64_t base;
  int chosen;
  const void* data;
  uint32_t dataSize;
};

// Writes the file anew: the host bytes, every entry's data from the base on and then
// the table (when an entry is left), as one replacement, so a failure or a crash at any
// point leaves the old file whole: 0 or 1.
EOSSTS WriteEntries(const Rewrite& r, const char* path) {
  OsPortBytes pieces[kFirstSlot + 2];
  size_t count = 0;
  pieces[count++] = {r.bytes, r.base};
  const int last = LastUsed(r.image);
  for (int k = kFirstSlot; k >= last; --k) {
    const unsigned char* slot = Slot(r.image, k);
    if (k == r.chosen) {
      pieces[count++] = {r.data, r.dataSize};
    } else {
      pieces[count++] = {r.bytes + ReadU64(slot + 32), ReadU64(slot + 40)};
    }
  }
  uint64_t offset = r.base;
  for (int k = kFirstSlot; k >= last; --k) {
    unsigned char* slot = Slot(r.image, k);
    WriteU64(slot + 32, offset);
    if (k == r.chosen) WriteU64(slot + 40, r.dataSize);
    offset += ReadU64(slot + 40);
  }
  if (InUse(r.image, kFirstSlot)) pieces[count++] = {r.image, OS_RESOURCE_TRAILER};
  if (!OsPortReplaceContents(path, pieces, count, nullptr)) {
    OS_RES_LOG(1, "Write failed...<%s>", path);
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Read mode's answer from the (already adjusted) image.
EOSSTS Deliver(const char* bytes, const unsigned char* image, int found, const char* name, const char* path,
               void* data, uint32_t dataSize, uint32_t* sizeOut) {
  if (!found) {
    OsLogMessage(OS_RES_SOURCE, __LINE__, 4, "Resource <%s> not found in <%s>", name, path);
    *sizeOut = 0;
    return OS_STS_NOTFOUND;
  }
  const uint64_t size = ReadU64(Slot(image, found) + 40);
  *sizeOut = static_cast<uint32_t>(size);
  if (size > dataSize) {
    OsLogMessage(OS_RES_SOURCE, __LINE__, 4, "Resource <%s> not found in <%s>", name, path);
    return OS_STS_NORESOURCE;
  }
  memcpy(data, bytes + ReadU64(Slot(image, found) + 32), static_cast<size_t>(size));
  return OS_STS_SUCCESS;
}

}  // namespace

bool OsResourceTrailerEntries(const unsigned char* image, uint64_t fileSize,
                              std::vector<OsResourceTrailerEntry>* entries) {
  entries->clear();
  if (!InUse(image, kFirstSlot) || fileSize < OS_RESOURCE_TRAILER) return false;
  const uint64_t end = fileSize - OS_RESOURCE_TRAILER;
  for (int k = kFirstSlot; k >= 1 && InUse(image, k); --k) {
    const unsigned char* slot = Slot(image, k);
    const uint64_t offset = ReadU64(slot + 32), size = ReadU64(slot + 40);
    if (memchr(slot, 0, OS_RESOURCE_NAME) == nullptr || offset > end || size > end - offset) return false;
    entries->push_back({reinterpret_cast<const char*>(slot), offset, size});
  }
  return true;
}

EOSSTS OsResourceReadTrailer(const char* path, COsFile* file, std::vector<OsResourceTrailerEntry>* entries) {
  entries->clear();
  uint64_t size = 0;
  if (!path || file->Open(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS ||
      file->Size64(&size) != OS_STS_SUCCESS || size >= 0xFFFFFFFFull) {
    return OS_STS_FILENOTFOUND;
  }
  // A file shorter than a table is read whole all the same: it must be readable.
  const uint64_t tail = size < OS_RESOURCE_TRAILER ? size : OS_RESOURCE_TRAILER;
  std::vector<char> bytes(static_cast<size_t>(tail));
  uint32_t read = 0;
  if (tail && (file->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(size - tail)) != OS_STS_SUCCESS ||
               file->Read(bytes.data(), static_cast<uint32_t>(tail), &read) != OS_STS_SUCCESS || read != tail)) {
    return OS_STS_FILENOTFOUND;
  }
  unsigned char image[OS_RESOURCE_TRAILER];
  if (tail < OS_RESOURCE_TRAILER || !TakeImage(bytes.data(), tail, image)) return OS_STS_SUCCESS;
  return OsResourceTrailerEntries(image, size, entries) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsResourceReadEntry(COsFile* file, const OsResourceTrailerEntry& entry, void* out) {
  // The entries were checked against the file's size, which is below 4 GiB.
  uint32_t read = 0;
  if (entry.size == 0) return OS_STS_SUCCESS;
  if (file->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(entry.offset)) != OS_STS_SUCCESS ||
      file->Read(out, static_cast<uint32_t>(entry.size), &read) != OS_STS_SUCCESS || read != entry.size) {
    return OS_STS_FILENOTFOUND;
  }
  return OS_STS_SUCCESS;
}

// The trailer form of COsResource::Update; see the header for the results.
EOSSTS OsResourceUpdateTrailer(const char* path, const char* name, uint32_t type, uint32_t dataSize, void* data,
                               uint32_t* sizeOut) {
  if (type != OS_RESOURCE_RAWDATA) {
    OS_RES_LOG(1, "Unrecognized resource type: %d", static_cast<int>(type));
    return OS_STS_FAIL;
  }
  if (!path || !name) return OS_STS_INVALID;
  // A name the slot cannot hold would empty the slot and hide every later entry.
  if (!sizeOut && strlen(name) >= OS_RESOURCE_NAME) {
    OS_RES_LOG(1, "resource name too long...<%s>", name);
    return OS_STS_INVALID;
  }
  COsFile file;
  if (file.Open(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
    OS_RES_LOG(1, "osfileBinary.Open...<%s>", path);
    return OS_STS_FAIL;
  }
  char* bytes = nullptr;
  uint64_t size = 0;
  EOSSTS status = ReadWhole(&file, path, &bytes, &size);
  unsigned char image[OS_RESOURCE_TRAILER];
  const bool marker = status == OS_STS_SUCCESS && TakeImage(bytes, size, image);
  std::vector<OsResourceTrailerEntry> entries;
  if (marker && !OsResourceTrailerEntries(image, size, &entries)) {
    OS_RES_LOG(1, "damaged resource trailer...<%s>", path);
    status = OS_STS_FAIL;
  }
  if (status == OS_STS_SUCCESS) {
    const uint64_t base = marker ? ReadU64(Slot(image, kFirstSlot) + 32) : size;
    int found = FindSlot(image, name);
    if (found && (!data || dataSize == 0)) {
      RemoveSlot(image, found);
      found = 0;
    }
    if (sizeOut) {
      (void)file.Close();
      status = Deliver(bytes, image, found, name, path, data, dataSize, sizeOut);
    } else {
      if (!found && data && dataSize) {
        for (int k = kFirstSlot; k >= 1 && !found; --k) found = InUse(image, k) ? 0 : k;
        if (!found) {
          OS_RES_LOG(1, "no free slots...");
          status = OS_STS_FAIL;
        } else {
          memset(Slot(image, found), 0, OS_RESOURCE_SLOT);
          SStrCpy(reinterpret_cast<char*>(Slot(image, found)), OS_RESOURCE_NAME, name);
        }
      }
      // A file without a trailer that gets no entry stays exactly as it is.
      if (status == OS_STS_SUCCESS && (marker || found)) {
        (void)file.Close();
        status = WriteEntries(Rewrite{bytes, image, base, found, data, dataSize}, path);
      }
    }
  }
  (void)file.Close();
  if (bytes) OsMemFree(bytes, OS_RES_SOURCE, __LINE__, 0, true);
  return status;
}
