// Shared libraries held by a file object: loading by absolute path, taking a library
// already in the process, procedure look-up and release.
#include <atomic>
#include <cstring>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/library.h"
#include "hostlib/system/os_cosfileimpl.h"

#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_FILE_SOURCE, m_posfileimpl, 1, "m_posfileimpl is null...", fallback)

namespace {

const char* Text(const char* text) { return text ? text : ""; }

// The platform's loader takes the name as given; a last element without a suffix
// gets ".so", as the callers name libraries without one.
bool LibraryPath(const char* name, char* out, size_t size) {
  if (SStrPrintf(out, size, "%s", name) < 0) return false;
  const char* slash = strrchr(out, OS_FILE_SEPARATOR);
  if (!strchr(slash ? slash + 1 : out, '.')) SStrCat(out, size, OS_FILE_DLL_EXTENSION);
  return out[0] != '\0';
}

void* Load(const char* name, uint32_t flags) {
  char path[OS_FILE_PATH_SIZE];
  if (!LibraryPath(name, path, sizeof path)) return nullptr;
  // The loader cannot be told to search the library's folder for its dependencies; a
  // library finds them through its own run path ($ORIGIN), so flags only show in the log.
  (void)flags;
  const char* reason = nullptr;
  void* module = nullptr;
  try {
    module = OsPortLibraryLoad(path, &reason);
  } catch (...) {
    OS_FILE_LOG(1, "LoadLibrary threw an exception...%s", path);
    module = nullptr;
  }
  if (!module && reason) OS_FILE_TRACE("LoadLibrary: %s", reason);
  return module;
}

// Concatenates name and an alternate without its "+".
void AlternateName(char* out, size_t size, const char* name, const char* alternate) {
  SStrPrintf(out, size, "%s%s", name, alternate + 1);
}

std::atomic<OsFileLoadArgumentsHook> g_loadArgumentsHook{nullptr};

// The process's memory counters around loading and unloading, while logging is on.
void TraceMemory() {
  OsLogTraceProcessMemory();
}

}  // namespace

void OsFilePublishLoadArguments(bool publish) {
  const OsFileLoadArgumentsHook hook = g_loadArgumentsHook.load(std::memory_order_acquire);
  if (hook) (void)hook(publish);  // a text that could not be published leaves the start as it is
}

void OsFileSetLoadArgumentsHook(OsFileLoadArgumentsHook hook) {
  g_loadArgumentsHook.store(hook, std::memory_order_release);
}

void OsFileLibraryRelease(COsFileImpl* impl) {
  if (!impl->module) return;
  OS_FILE_TRACE("SharedLibrary: free %p", impl->module);
  if (impl->loadedHere) {
    OsPortLibraryFree(impl->module);
    TraceMemory();
  }
  impl->module = nullptr;
  impl->loadedHere = false;
}

EOSSTS COsFile::SharedLibraryLoad(const char* a_szLibrary, EOSFILEOPEN a_eosfileopen, const char* alternate,
                                  uint32_t flags) {
  IMPL_CHECK(OS_STS_FAIL);
  OS_FILE_TRACE("SharedLibraryLoad(%s,%d,%s,0x%x)", Text(a_szLibrary), static_cast<int>(a_eosfileopen), Text(alternate),
                flags);
  TraceMemory();
  if (alternate && alternate[0] != '+')
    return OS_FILE_LOG(64, "Alternate library must started with + sign"), OS_STS_FAIL;
  if (!a_szLibrary) return OS_FILE_LOG(1, "a_szLibrary is NULL..."), OS_STS_INVALID;
  COsFileImpl& impl = *m_posfileimpl;
  char name[OS_FILE_PATH_SIZE];
  // A new load first lets go of the library held so far, so a failed load leaves the
  // object empty rather than holding (and never unloading) the old one.
  if (a_eosfileopen == 1 || a_eosfileopen == 2) OsFileLibraryRelease(&impl);
  if (a_eosfileopen == 2) {
    OS_FILE_TRACE("LoadLibrary(%s) - existing", a_szLibrary);
    impl.loadedHere = false;
    void* module = LibraryPath(a_szLibrary, name, sizeof name) ? OsPortLibraryFind(name) : nullptr;
    if (module) {
      impl.module = module;
      OS_FILE_TRACE("SharedLibrary: load %p <%s>", module, a_szLibrary);
      TraceMemory();
      return OS_STS_SUCCESS;
    }
    if (alternate) {
      AlternateName(name, sizeof name, a_szLibrary, alternate);
      return SharedLibraryLoad(name, a_eosfileopen, nullptr, 0);
    }
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FAIL;
  }
  if (a_eosfileopen != 1)
    return OS_FILE_LOG(1, "Unrecognized a_eosfileopen...%d", static_cast<int>(a_eosfileopen)), OS_STS_INVALID;
  // A library is loaded only from where its caller meant it to be, never through the
  // current folder or the loader's search path.
  if (a_szLibrary[0] != OS_FILE_SEPARATOR)
    return OS_FILE_LOG(1, "a_szLibrary is not an absolute path...<%s>", a_szLibrary), OS_STS_INVALID;
  OsFilePublishLoadArguments(true);
  OS_FILE_TRACE("LoadLibrary(%s) - new", a_szLibrary);
  void* module = Load(a_szLibrary, flags);
  OsFilePublishLoadArguments(false);
  if (module) {
    OS_FILE_TRACE("LoadLibrary succeeded...<%s>", a_szLibrary);
    OS_FILE_TRACE("SharedLibrary: load %p <%s>", module, a_szLibrary);
    impl.module = module;
    impl.loadedHere = true;
    TraceMemory();
    return OS_STS_SUCCESS;
  }
  if (alternate) {
    TraceMemory();
    AlternateName(name, sizeof name, a_szLibrary, alternate);
    return SharedLibraryLoad(name, a_eosfileopen, nullptr, 0);
  }
  OS_FILE_TRACE("LoadLibrary failed...<%s>", a_szLibrary);
  impl.loadedHere = false;
  OsSetLastError(OS_ERROR_SUCCESS);
  return OS_STS_FAIL;
}

void* COsFile::SharedLibraryGetProc(const char* a_szProcedure, void* module, uint32_t mode) {
  IMPL_CHECK(nullptr);
  if (!a_szProcedure) return OS_FILE_LOG(1, "a_szProcedure is NULL..."), nullptr;
  if (module == OS_FILE_MODULE_OWN) {
    module = m_posfileimpl->module;
    if (!module) return OS_FILE_LOG(1, "Must open a library first..."), nullptr;
  }
  if (mode == OS_FILEPROC_EXPORT) {
    char name[OS_FILE_PATH_SIZE];
    SStrNcpy(name, sizeof name, a_szProcedure, sizeof name - 1);
    return OsPortLibrarySymbol(module, name);
  }
  if (mode != OS_FILEPROC_XMLHANDLER && mode != OS_FILEPROC_SIMHANDLER) {
    return OS_FILE_LOG(64, "Unrecognized %d...", static_cast<int>(mode)), nullptr;
  }
  return OsFileHandlerLookup(mode, a_szProcedure);
}

void COsFile::SharedLibraryFree() {
  IMPL_CHECK();
  OsFileLibraryRelease(m_posfileimpl);
}

bool COsFile::SharedLibraryIsLoaded() {
  IMPL_CHECK(false);
  return m_posfileimpl->module != nullptr;
}
