// Resources: the handle, loading one resource, listing names, and the text getters.
#include "hostlib/system/os_cosresource.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_module.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/memory.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresourceimpl.h"

// Lookups try two sources in order: the table installed for the program itself, then the trailer
// entries kept in a module's file. A COsResource holds at most one loaded resource, either as a
// pointer into the program table or as a heap copy read from the file, and Close must come before
// the next Load. The same object keeps a separate name list that FindFirst fills and FindNext
// walks, so loading and listing do not disturb each other. The text getters build on Load and turn
// the bytes into version text in the caller's buffer.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_posresourceimpl, 64, "m_posresourceimpl is null...", fallback)

EOSSTS OsResourceUpdateTrailer(const char* path, const char* name, uint32_t type, uint32_t dataSize, void* data,
                               uint32_t* sizeOut);

namespace {

// Capacity in bytes of one listing: the names packed back to back, each with its terminator,
// closed by an empty name.
constexpr size_t kNameList = 4096;

// The entries are not copied, and Load hands out pointers taken from them, so the table has to
// outlive its use here.
std::atomic<const OsResourceEntry*> g_table{nullptr};
std::atomic<size_t> g_count{0};

void ProgramPath(char* out, size_t size) { OsCfgModuleFileName(nullptr, out, size, false); }

// Appends name to the list at the cursor; false when the list has no room for it.
bool AddName(COsResourceImpl* impl, const char* name) {
  const size_t used = static_cast<size_t>(impl->cursor - impl->nameList);
  const size_t n = strlen(name);
  // The 2 covers the name's own terminator and the closing empty name. With 4090 bytes used, a
  // 4-letter name just fits (4096) and a 5-letter one is refused. An empty name is refused because
  // FindNext would take it for the end of the list.
  if (n == 0 || n >= 64 || used + n + 2 > kNameList) return false;  // keep the list's final empty name
  memcpy(impl->cursor, name, n + 1);
  impl->cursor += n + 1;
  return true;
}

// The file behind a module name: the program's own file for the program.
void ModuleFile(const char* module, char* out, size_t size) {
  if (OsResourceIsProgram(module)) {
    ProgramPath(out, size);
  } else {
    SStrCpy(out, size, module);
  }
}

}  // namespace

void OsResourceSetProgramTable(const OsResourceEntry* entries, size_t count) {
  // The count goes in before the pointer, while readers load the pointer first. When the first
  // table is installed, a reader that sees it therefore also sees its count.
  g_count.store(entries ? count : 0);
  g_table.store(entries);
}

// Names compare without case and the first match wins. On a miss the outputs are left untouched.
bool OsResourceFindProgram(const char* name, const void** data, uint32_t* size) {
  const OsResourceEntry* table = g_table.load();
  const size_t count = g_count.load();
  for (size_t i = 0; table && name && i < count; ++i) {
    if (strcasecmp(table[i].szName, name) != 0) continue;
    *data = table[i].pvData;
    *size = table[i].u32Size;
    return true;
  }
  return false;
}

bool OsResourceIsProgram(const char* module) {
  // A null module means the program, as does the local marker.
  if (!module || strcmp(module, OS_RESOURCE_LOCAL) == 0) return true;
  char program[OS_FILE_PATH_SIZE];
  ProgramPath(program, sizeof program);
  // The path comparison is exact, case included. The test of the first character keeps an empty
  // module name from matching an empty program path.
  return program[0] && strcmp(program, module) == 0;
}

// ---- implementation object --------------------------------------------------------------

COsResourceImpl::~COsResourceImpl() {
  Close();
  if (nameList) OsMemFree(nameList, OS_RES_SOURCE, __LINE__, 0, true);
}

// Frees only the file copy, since data may instead point into the program table, which is not
// owned here. The name list and its cursor stay, so a listing in progress survives a Close.
void COsResourceImpl::Close() {
  data = nullptr;
  size = 0;
  free(resource);  // an owned copy of a file's resource
  resource = nullptr;
  loadedResource = nullptr;
  module = nullptr;
  moduleOwned = 0;
}

// ---- handle ----------------------------------------------------------------------------

COsResource::COsResource() : m_posresourceimpl(nullptr) {
  m_posresourceimpl = OsNewTraced<COsResourceImpl>(OS_RES_SOURCE, __LINE__, "COsResourceImpl");
  OsSetLastError(OS_ERROR_SUCCESS);
}

COsResource::~COsResource() {
  // Tested by hand because the object may have failed to allocate in the constructor, and then
  // there is nothing to release.
  if (!m_posresourceimpl) return;
  Close();
  OsDeleteTraced(OS_RES_SOURCE, __LINE__, m_posresourceimpl);
}

EOSSTS COsResource::Load(const char* module, const char* name, uint32_t type) {
  IMPL_CHECK(OS_STS_FAIL);
  COsResourceImpl* impl = m_posresourceimpl;
  // A non-null data pointer is what marks the handle as in use.
  if (impl->data) return OS_RES_LOG(64, "this osresource is already in use..."), OS_STS_FAIL;
  if (!name) return OS_RES_LOG(64, "a_szResourceName is NULL..."), OS_STS_INVALID;
  if (type != OS_RESOURCE_RAWDATA) return OS_RES_LOG(64, "Unrecognized resource type: %d", static_cast<int>(type)), OS_STS_FAIL;
  const void* data = nullptr;
  uint32_t size = 0;
  if (OsResourceIsProgram(module) && OsResourceFindProgram(name, &data, &size)) {
    // An entry without bytes gets an empty string in place of null, so the handle still counts as
    // loaded.
    impl->data = data ? data : "";
    impl->size = size;
    return OS_STS_SUCCESS;
  }
  // A name missing from the program table is still looked up in the trailer of the program's own
  // file.
  char path[OS_FILE_PATH_SIZE];
  ModuleFile(module, path, sizeof path);
  COsFile file;
  std::vector<OsResourceTrailerEntry> entries;
  const EOSSTS read = OsResourceReadTrailer(path, &file, &entries);
  // The outcome travels in the returned status, so the last error left by reading the trailer is
  // cleared.
  OsSetLastError(OS_ERROR_SUCCESS);
  if (read != OS_STS_SUCCESS) {
    OS_RES_LOG(1, "LoadLibrary failed: %s", module ? module : path);
    return OS_STS_FAIL;
  }
  for (const OsResourceTrailerEntry& entry : entries) {
    if (strcasecmp(entry.name.c_str(), name) != 0) continue;
    // The bytes stay valid until Close, like a mapped module's.
    impl->resource = malloc(entry.size ? static_cast<size_t>(entry.size) : 1);
    if (!impl->resource) {
      OsPortNoteAllocationFailure();
      OS_RES_TRACE("LoadResource failed...<%s>", name);
      return OS_STS_FAIL;
    }
    // On a failed read the copy is released and data is still null, so the same handle can be
    // loaded again.
    if (OsResourceReadEntry(&file, entry, impl->resource) != OS_STS_SUCCESS) {
      OsSetLastError(OS_ERROR_SUCCESS);
      free(impl->resource);
      impl->resource = nullptr;
      OS_RES_LOG(1, "LoadLibrary failed: %s", module ? module : path);
      return OS_STS_FAIL;
    }
    impl->data = impl->resource;
    impl->size = static_cast<uint32_t>(entry.size);
    return OS_STS_SUCCESS;
  }
  OS_RES_TRACE("FindResource failed...<%s>", name);
  return OS_STS_NOTFOUND;
}

// Null until a Load succeeds. For a resource read from a file the pointer dies with Close or the
// destructor.
const void* COsResource::GetData() {
  IMPL_CHECK(nullptr);
  return m_posresourceimpl->data;
}

uint32_t COsResource::GetSize() {
  IMPL_CHECK(0);
  return m_posresourceimpl->size;
}

void COsResource::Close() {
  IMPL_CHECK();
  m_posresourceimpl->Close();
}

// Collects all names up front, table entries before trailer entries, then returns the first
// through FindNext. Names are not compared with each other, so one present in both sources is
// listed twice, and those AddName refuses are left out.
EOSSTS COsResource::FindFirst(const char* module, char* name, size_t size) {
  IMPL_CHECK(OS_STS_FAIL);
  COsResourceImpl* impl = m_posresourceimpl;
  if (!impl->nameList) {
    impl->nameList = static_cast<char*>(OsMemAlloc(kNameList, OS_RES_SOURCE, __LINE__, 0, true, nullptr));
    if (!impl->nameList) return OS_RES_LOG(64, "OsMemAlloc failed..."), OS_STS_FAIL;
  }
  // Zeroing supplies the closing empty name and clears what an earlier listing left in a reused
  // buffer.
  memset(impl->nameList, 0, kNameList);
  impl->cursor = impl->nameList;
  const OsResourceEntry* table = g_table.load();
  if (OsResourceIsProgram(module)) {
    for (size_t i = 0, count = g_count.load(); table && i < count; ++i) AddName(impl, table[i].szName);
  }
  char path[OS_FILE_PATH_SIZE];
  ModuleFile(module, path, sizeof path);
  COsFile file;
  std::vector<OsResourceTrailerEntry> entries;
  const EOSSTS read = OsResourceReadTrailer(path, &file, &entries);
  OsSetLastError(OS_ERROR_SUCCESS);
  // A missing file is an error only for another module; the program may still have names from its
  // table. Other read failures just add no trailer names.
  if (read == OS_STS_FILENOTFOUND && !OsResourceIsProgram(module)) {
    OS_RES_LOG(1, "LoadLibraryEx failed...<%s>", path);
    return OS_STS_FAIL;
  }
  for (const OsResourceTrailerEntry& entry : entries) AddName(impl, entry.name.c_str());
  if (impl->cursor == impl->nameList) return OS_STS_NOMORE;
  // Until here the cursor was the place to append; from now on it is the next name to read.
  impl->cursor = impl->nameList;
  return FindNext(name, size);
}

EOSSTS COsResource::FindNext(char* name, size_t size) {
  IMPL_CHECK(OS_STS_FAIL);
  COsResourceImpl* impl = m_posresourceimpl;
  if (!impl->nameList) return OS_RES_LOG(1, "must call FindFirst first..."), OS_STS_FAIL;
  // The cursor stays on the closing empty name, so further calls keep reporting the end.
  if (!impl->cursor || !*impl->cursor) return OS_STS_NOMORE;
  SStrCpy(name, size, impl->cursor);
  impl->cursor += strlen(impl->cursor) + 1;
  return OS_STS_SUCCESS;
}

// Drops the listing only; a loaded resource stays. FindNext then fails until FindFirst builds a
// new list.
void COsResource::FindClose() {
  if (!m_posresourceimpl) return;
  if (m_posresourceimpl->nameList) OsMemFree(m_posresourceimpl->nameList, OS_RES_SOURCE, __LINE__, 0, true);
  m_posresourceimpl->nameList = nullptr;
  m_posresourceimpl->cursor = nullptr;
}

EOSSTS COsResource::Update(const char* path, const char* name, uint32_t type, uint32_t size, void* data, bool nonPe,
                           uint32_t* sizeOut) {
  IMPL_CHECK(OS_STS_FAIL);
  (void)nonPe;  // no file here is a Windows image: both forms keep the trailer
  return OsResourceUpdateTrailer(path, name, type, size, data, sizeOut);
}

// ---- text getters ----------------------------------------------------------------------

EOSSTS OsResourceGetFileVersion(const char* module, char* buffer, size_t size, bool nonPe) {
  if (!buffer || size == 0) return OS_STS_FAIL;
  memset(buffer, 0, size);
  if (nonPe) {
    OS_RES_TRACE("Not a Linux/Mac item we can get teh version from...<%s>", module ? module : "");
    return OS_STS_NOTFOUND;
  }
  const char* file = module;
  if (module && strcmp(module, OS_RESOURCE_LOCAL) == 0) file = OsCfgValue(1, OS_CFGTAG_DRIVERPATH, file);
  // The version block of a module here is its VERSION resource.
  COsResource resource;
  // A null module fails here, whereas Load itself would take null for the program.
  if (!file || !*file || resource.Load(file, "VERSION", OS_RESOURCE_RAWDATA) != OS_STS_SUCCESS) {
    OS_RES_LOG(1, "GetFileVersionInfoSize failed...");
    return OS_STS_FAIL;
  }
  // Built with an explicit length because the resource bytes need not end in a zero. Being a copy,
  // it also stays usable after Close.
  std::string text(static_cast<const char*>(resource.GetData()), resource.GetSize());
  resource.Close();
  int number[4];
  if (VersionFromStr(text.c_str(), &number[0], &number[1], &number[2], &number[3]) != OS_STS_SUCCESS) {
    OS_RES_LOG(1, "VerQueryValue failed...");
    return OS_STS_FAIL;
  }
  VersionToStr(buffer, size, true, number[0], number[1], number[2], number[3]);
  return OS_STS_SUCCESS;
}

// Null and empty modules are turned away before Load, and a named module must exist as a file.
EOSSTS OsResourceGet(const char* module, char* buffer, size_t size, const char* name, bool noFallback) {
  if (!buffer || size == 0) return OS_STS_FAIL;
  memset(buffer, 0, size);
  if (!module || !*module) return OS_STS_FILENOTFOUND;
  if (strcmp(module, OS_RESOURCE_LOCAL) != 0 && !OsFileExists(module)) return OS_STS_FILENOTFOUND;
  COsResource* resource = OsNewTraced<COsResource>(OS_RES_SOURCE, __LINE__, "COsResource");
  if (!resource) return OS_RES_LOG(1, "alloc for COsResource failed..."), OS_STS_FAIL;
  if (resource->Load(module, name, OS_RESOURCE_RAWDATA) != OS_STS_SUCCESS) {
    OsDeleteTraced(OS_RES_SOURCE, __LINE__, resource);
    // Every load failure leads to the VERSION resource, not just a missing name. With noFallback
    // they all come back as not found.
    if (!noFallback) return OsResourceGetFileVersion(module, buffer, size, false);
    OS_RES_TRACE("Resource %s not found", name ? name : "");
    return OS_STS_NOTFOUND;
  }
  // Leaves the last zeroed byte as terminator: a 20-byte resource and a buffer of 8 give 7 bytes
  // of text.
  const size_t n = resource->GetSize() < size - 1 ? resource->GetSize() : size - 1;
  memcpy(buffer, resource->GetData(), n);
  resource->Close();
  OsDeleteTraced(OS_RES_SOURCE, __LINE__, resource);
  // VersionConvert writes into buffer, so its input has to come from a separate copy.
  std::string text(buffer);
  VersionConvert(buffer, size, true, text.c_str());
  return OS_STS_SUCCESS;
}
