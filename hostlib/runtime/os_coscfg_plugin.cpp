// The store's bridge to the optional plug-in library "osjit": one interface-open task
// in, its reply kept for the store's lifetime, "interfaceclose" when the store goes.
#include <cstring>

#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/system/os_cosfile.h"

// Loads an optional shared library on the first request, hands its exported entry one XML task and
// keeps the answer in a heap buffer that later calls return as it is. COsCfgImpl holds the library
// object, the entry pointer and that buffer as one set, which both Fail and ReleasePlugin clear
// together. A library that cannot be loaded is no failure: the caller then gets the standard
// success reply.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_CFG_SOURCE, m_poscfgimpl, 64, "null impl...", fallback)

namespace {

typedef const char* (*OsjitEntryFunction)(const char* task);

constexpr uint32_t kReplySize = 2048;
constexpr const char kInterfaceClose[] = "<task><interfaceclose></interfaceclose></task>";

COsFile* PluginFile(COsCfgImpl* impl) { return static_cast<COsFile*>(impl->m_pvPluginFile); }

// "osjit" beside the driver library, else in the model's "lib" folder of the system folder.
bool LoadPlugin(COsCfgImpl* impl, COsFile* file) {
  char path[OS_CFG_PATH];
  SStrCpy(path, sizeof path, impl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH));
  // Used as the index at which path is cut; 0 means there is no folder part, and the first load
  // attempt is skipped.
  uint32_t folder = 0;
  OsFilePathSplit(path, &folder, nullptr);
  path[folder] = '\0';
  OsFilePathAppend(path, sizeof path, "osjit");
  if (folder > 0 && file->SharedLibraryLoad(path, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) == OS_STS_SUCCESS) return true;
  // Starts path afresh, since the first attempt left its own folder and name in it.
  SStrCpy(path, sizeof path, impl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY));
  OsFilePathAppend(path, sizeof path, impl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY));
  OsFilePathAppend(path, sizeof path, "lib");
  OsFilePathAppend(path, sizeof path, "osjit");
  return file->SharedLibraryLoad(path, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) == OS_STS_SUCCESS;
}

// The pointer must become null here, because OsjitInterfaceOpen takes a non-null one as a finished
// reply.
void FreeReply(COsCfgImpl* impl) {
  if (impl->m_pszPluginReply) OsMemFree(impl->m_pszPluginReply, OS_CFG_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
  impl->m_pszPluginReply = nullptr;
}

// Leaves nothing half-made behind, so a later call starts again.
const char* Fail(COsCfgImpl* impl) {
  COsFile* file = PluginFile(impl);
  OsDeleteTraced(OS_CFG_SOURCE, __LINE__, file);
  impl->m_pvPluginFile = nullptr;
  impl->m_pvPluginEntry = nullptr;
  FreeReply(impl);
  return nullptr;
}

void AskPlugin(COsCfgImpl* impl, OsjitEntryFunction entry) {
  COsXmlTask task(nullptr, 65536);
  task.BeginTask(0, 0, nullptr);
  task.OpenTag("interfaceopen", 1);
  task.CloseTag("interfaceopen");
  task.EndTask();
  const char* reply = task.GetBuffer() ? entry(task.GetBuffer()) : nullptr;
  // The plug-in's text is copied, so the stored reply does not depend on how long the plug-in
  // keeps its own.
  if (reply) SStrNcpy(impl->m_pszPluginReply, kReplySize, reply, kReplySize - 1);
}

}  // namespace

// Changes the text only; LogFolderRetention reads this buffer when it runs, so a new folder counts
// from its next pass.
void COsCfg::SetLogDirectory(const char* text) {
  IMPL_CHECK();
  SStrCpy(m_poscfgimpl->m_szLogDirectory, sizeof m_poscfgimpl->m_szLogDirectory, text);
}

const char* COsCfg::OsjitInterfaceOpen() {
  IMPL_CHECK(nullptr);
  COsCfgImpl* impl = m_poscfgimpl;
  if (impl->m_pszPluginReply) return impl->m_pszPluginReply;
  impl->m_pszPluginReply =
      static_cast<char*>(OsMemAlloc(kReplySize, OS_CFG_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (!impl->m_pszPluginReply) return OS_CFG_LOG(64, "allocation failed..."), nullptr;
  COsFile* file = OsNewTraced<COsFile>(OS_CFG_SOURCE, __LINE__, "COsFile");
  if (!file) return OS_CFG_LOG(64, "allocation failed..."), Fail(impl);
  // Stored before loading, so that Fail can find the object and delete it.
  impl->m_pvPluginFile = file;
  if (LoadPlugin(impl, file)) {
    void* entry = file->SharedLibraryGetProc("OsjitEntry", OS_FILE_MODULE_OWN, OS_FILEPROC_EXPORT);
    // Unlike an absent library, one that loads without this export makes the call fail with null.
    if (!entry) return OS_CFG_LOG(64, "SharedLibraryGetProc failed..."), Fail(impl);
    impl->m_pvPluginEntry = entry;
    AskPlugin(impl, reinterpret_cast<OsjitEntryFunction>(entry));
  }
  // Covers an absent library as well as a null or empty answer from the entry.
  if (!impl->m_pszPluginReply[0]) SStrCpy(impl->m_pszPluginReply, kReplySize, OsXmlTaskReplySuccess());
  return impl->m_pszPluginReply;
}

void COsCfgImpl::ReleasePlugin() {
  COsFile* file = PluginFile(this);
  // The close task has to run before SharedLibraryFree, since the entry's code lies in the
  // library. Without an entry nothing was opened, and only the freeing remains.
  if (file && file->SharedLibraryIsLoaded() && m_pvPluginEntry) {
    reinterpret_cast<OsjitEntryFunction>(m_pvPluginEntry)(kInterfaceClose);
  }
  if (file) file->SharedLibraryFree();
  OsDeleteTraced(OS_CFG_SOURCE, __LINE__, file);
  m_pvPluginFile = nullptr;
  m_pvPluginEntry = nullptr;
  FreeReply(this);
}
