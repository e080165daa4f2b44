// The store object: construction, lookup by number and by name, version and brand
// texts, the environment snapshot and the settings registry.
#include "hostlib/runtime/os_coscfg.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_format.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/port/env.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/module.h"
#include "hostlib/port/path.h"
#include "hostlib/port/registry.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"

// fallback is what the calling method returns when there is no implementation object; void methods
// leave it empty.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_CFG_SOURCE, m_poscfgimpl, 64, "null impl...", fallback)

// Set by the constructor and cleared by the destructor of the store it names.
COsCfg* g_poscfg = nullptr;

namespace {

// The reader the parts below the store use: the process store, while there is one.
const char* ProcessStoreValue(uint32_t section, uint32_t tag, const char* absent) {
  // Read once into a local, so the test and the call use the same pointer. While a store is being
  // torn down this is already null and absent is returned.
  COsCfg* store = g_poscfg;
  return store ? store->Get(section, tag) : absent;
}

// Whether the calling process is the named service's process (the user name fact).
bool IsServiceProcess(const char* service) {
  // Room for one id is enough, as it is merely compared with the id of this process. A failed
  // search counts as no.
  uint64_t id = 0;
  return OsProcessFind(service, true, &id, 1) == OS_STS_SUCCESS && id == OsProcessGetId();
}

}  // namespace

// ---- implementation object --------------------------------------------------------------

COsCfgImpl::COsCfgImpl(const char* uniqueName, uint32_t entity) {
  // Every member is plain data; a new store starts from zero.
  memset(static_cast<void*>(this), 0, sizeof *this);
  // Must follow the memset, which would wipe it.
  m_eoscfgentity = entity;
  SStrCpy(m_szFudge, sizeof m_szFudge, uniqueName ? uniqueName : "");
  m_i32LogFolderStatus = OS_CFG_LOGFOLDER_NOT_CREATED;
}

COsCfgImpl::~COsCfgImpl() {
  // The plug-in goes first, while the profiles and the environment snapshot still exist.
  ReleasePlugin();
  // Closing the lock file removes it: the run's folder is free from now on.
  if (m_posfileLogLock) OsDeleteTraced(OS_CFG_SOURCE, __LINE__, m_posfileLogLock);
  OsCfgProfileFreeAll();
  FreeEnvironment();
}

const char* COsCfgImpl::Get(uint32_t section, uint32_t tag) const {
  // A pair with just one number in the local range is checked against the built-in limits too.
  // Number 0 is not a valid section or tag there.
  if (section < OS_CFG_LOCAL || tag < OS_CFG_LOCAL) {
    if (section < 1 || section >= OS_CFG_SECTIONS || tag < 1 || tag >= OS_CFG_TAGS) return "";
    const char* value = m_apszValue[section][tag];
    return value ? value : "";
  }
  if (!m_ppszLocalData) return "";
  // The counts already include row 0 and column 0.
  if (section >= OS_CFG_LOCAL + m_u32LocalSections || tag >= OS_CFG_LOCAL + m_u32LocalTags) return "";
  // The table is flat, one row after the other, with the tag count as row length. With 2 sections
  // and 3 tags the counts are 3 and 4, so section OS_CFG_LOCAL + 1 and tag OS_CFG_LOCAL + 2 read
  // entry 1 * 4 + 2 = 6.
  const char* value = m_ppszLocalData[(section - OS_CFG_LOCAL) * m_u32LocalTags + (tag - OS_CFG_LOCAL)];
  return value ? value : "";
}

EOSSTS COsCfgImpl::Set(uint32_t section, uint32_t tag, const char* text) {
  // Writes go straight into the creator's own table, and just the pointer is kept. A null text is
  // accepted and reads back as "".
  if (section >= OS_CFG_LOCAL && tag >= OS_CFG_LOCAL && m_ppszLocalData &&
      section < OS_CFG_LOCAL + m_u32LocalSections && tag < OS_CFG_LOCAL + m_u32LocalTags) {
    m_ppszLocalData[(section - OS_CFG_LOCAL) * m_u32LocalTags + (tag - OS_CFG_LOCAL)] = text;
    return OS_STS_SUCCESS;
  }
  if (section >= 1 && section < OS_CFG_SECTIONS && tag >= 1 && tag < OS_CFG_TAGS) {
    m_apszValue[section][tag] = text;
    return OS_STS_SUCCESS;
  }
  return OS_STS_INVALID;
}

const char* COsCfgImpl::GetByName(const char* section, const char* tag) const {
  if (!section || !tag) return "";
  // The creator's tables are asked first, so a local pair hides a built-in pair of the same names.
  // Both names must be found locally; a local section with a built-in tag falls through to the
  // built-in tables.
  if (m_ppszLocalData) {
    const uint32_t s = OsCfgFindRow(m_posLocalSections, section, OS_CFG_LOCAL);
    const uint32_t t = OsCfgFindRow(m_posLocalTags, tag, OS_CFG_LOCAL);
    if (s && t) return Get(s, t);
  }
  const uint32_t s = OsCfgFindRow(g_aoscfgsection, section, 0);
  const uint32_t t = OsCfgFindRow(g_aoscfgtag, tag, 0);
  // A row number of 0 means the name was not found, which works because valid numbers start at 1.
  return s && t ? Get(s, t) : "";
}

void COsCfgImpl::TakeLocalTables(const OsCfgLocalTables* local) {
  // All or nothing: with an incomplete set m_ppszLocalData stays null, so Get answers "" for local
  // numbers and Set refuses them.
  if (!local || !local->sections || !local->tags || !local->data) return;
  uint32_t sections = 0, tags = 0;
  while (local->sections[sections].szName) ++sections;
  while (local->tags[tags].szName) ++tags;
  if (!sections || !tags) return;
  // Row 0 and column 0 of the data table stay empty.
  m_u32LocalSections = sections + 1;
  // Also the row length of the data table, so it must match the layout the creator used: 3 named
  // tags mean 4 entries in a row.
  m_u32LocalTags = tags + 1;
  m_posLocalSections = local->sections;
  m_posLocalTags = local->tags;
  // Nothing is copied; the three tables must stay alive as long as the store.
  m_ppszLocalData = local->data;
}

void COsCfgImpl::SetDebugTexts() {
  // Asked once per call, so a debugger attached later does not change the timeouts written below.
  const bool debugger = OsIsDebuggerPresent();
  SStrCpy(m_szLogDebug, sizeof m_szLogDebug, "0");
  m_szLogFilter[0] = '\0';
  SStrCpy(m_szDebugDisplayLength, sizeof m_szDebugDisplayLength, "512");
  SStrCpy(m_szForceSocketMonitorTimeout, sizeof m_szForceSocketMonitorTimeout, debugger ? "99999" : "10");
  SStrCpy(m_szForceUsbMonitorTimeout, sizeof m_szForceUsbMonitorTimeout, debugger ? "99999" : "10");
  SStrCpy(m_szUiTimeout, sizeof m_szUiTimeout, debugger ? "99999" : "0");
}

namespace {

// The <rootpath> element of the creator's arguments; without one, a utility takes the
// root its parent handed over (start keeps it in the start-up state).
void TakeRootPath(COsCfgImpl* impl, const char* arguments) {
  const char* start = arguments ? strstr(arguments, "<rootpath>") : nullptr;
  // An opening mark without a closing one counts as no element, so a utility then falls back to
  // its parent's root.
  const char* end = start ? strstr(start, "</rootpath>") : nullptr;
  if (end) {
    start += strlen("<rootpath>");
    // An empty element copies nothing but still returns, which keeps the root path empty without
    // falling back to the parent's root. For "<rootpath>/opt/x</rootpath>" end - start is 6.
    if (end > start)
      SStrNcpy(impl->m_szArgumentRootPath, sizeof impl->m_szArgumentRootPath, start, static_cast<size_t>(end - start));
    return;
  }
  const uint32_t entity = impl->m_eoscfgentity;
  if (entity == OS_CFGENTITY_UTILITY || entity == OS_CFGENTITY_APPUTILITY) {
    SStrCpy(impl->m_szArgumentRootPath, sizeof impl->m_szArgumentRootPath, OsServicesGetState()->szRootPath);
  }
}

}  // namespace

// ---- handle ----------------------------------------------------------------------------

COsCfg::COsCfg(const char* uniqueName, uint32_t entity, const char* arguments, const OsCfgVersion* version,
               bool forceSetAccess, const char* application, const OsCfgLocalTables* local)
    : m_poscfgimpl(nullptr) {
  // Published before the implementation exists, so code that runs during the build can already
  // reach the store. Until m_poscfgimpl is set, its methods return their fallbacks.
  g_poscfg = this;
  OsCfgSetValueReader(ProcessStoreValue);
  OsInfoSetServiceCheck(IsServiceProcess);
  m_poscfgimpl = OsNewTraced<COsCfgImpl>(OS_CFG_SOURCE, __LINE__, "COsCfgImpl", uniqueName, entity);
  // The object stays g_poscfg even so; Ready tells the creator about it.
  if (!m_poscfgimpl) {
    OS_CFG_LOG(64, "allocation failed...");
    return;
  }
  m_poscfgimpl->m_blForceSetAccess = forceSetAccess;
  SStrCpy(m_poscfgimpl->m_szApplication, sizeof m_poscfgimpl->m_szApplication, application ? application : "");
  if (version) m_poscfgimpl->m_version = *version;
  // Table addresses written into an arguments text are never followed: only tables
  // handed over directly are used.
  TakeRootPath(m_poscfgimpl, arguments);
  if (arguments && strstr(arguments, "<cfgsectionptr>"))
    OS_CFG_TRACE("cfg>>> table addresses in the arguments are ignored...");
  // The defaults come last of these steps, once the entity, version, root path, local tables and
  // debug texts are in place.
  m_poscfgimpl->TakeLocalTables(local);
  m_poscfgimpl->SetDebugTexts();
  m_poscfgimpl->SetDefaults();
  // Drops whatever error the lookups above left behind, so the creator does not take it for a
  // failure.
  OsSetLastError(OS_ERROR_SUCCESS);
}

COsCfg::~COsCfg() {
  // A store made later may have taken the place, and then it keeps it. Cleared before the delete,
  // so code called during the teardown finds no half-destroyed store.
  if (g_poscfg == this) g_poscfg = nullptr;
  OsDeleteTraced(OS_CFG_SOURCE, __LINE__, m_poscfgimpl);
}

const char* COsCfg::Get(uint32_t section, uint32_t tag) {
  // Null here is different from the "" of an unset or out-of-range value.
  IMPL_CHECK(nullptr);
  return m_poscfgimpl->Get(section, tag);
}

const char* COsCfg::GetByName(const char* section, const char* tag) {
  IMPL_CHECK(nullptr);
  return m_poscfgimpl->GetByName(section, tag);
}

EOSSTS COsCfg::Set(uint32_t section, uint32_t tag, const char* text) {
  IMPL_CHECK(OS_STS_FAIL);
  return m_poscfgimpl->Set(section, tag, text);
}

void COsCfg::SetDefaults() {
  IMPL_CHECK();
  m_poscfgimpl->SetDefaults();
}

const char* COsCfg::GetVersion() {
  IMPL_CHECK("");
  // One buffer per thread, so a caller's text is not overwritten by another thread.
  thread_local char t_version[32];
  // The program's own version resource is tried first; when it cannot be read, the four version
  // tags are used as in the other case.
  if (!m_poscfgimpl->m_blVersionFromFiles) {
    char program[OS_CFG_PATH];
    OsCfgModuleFileName(nullptr, program, sizeof program, false);
    if (OsResourceGet(program, t_version, sizeof t_version, "VERSION", true) == OS_STS_SUCCESS) return t_version;
  }
  int number[4];
  // Relies on the four version tags having consecutive numbers from OS_CFGTAG_VERSION_MAJORNUM on.
  // Base 0 means a leading zero reads as octal ("010" is 8), and an empty value gives 0.
  for (int i = 0; i < 4; ++i)
    number[i] = static_cast<int>(strtol(Get(1, OS_CFGTAG_VERSION_MAJORNUM + i), OsCfgEndPtr(), 0));
  VersionToStr(t_version, sizeof t_version, true, number[0], number[1], number[2], number[3]);
  return t_version;
}

const char* COsCfg::GetBrandText(int indent) {
  IMPL_CHECK("");
  // Returns the store's own buffer with its line ends unchanged, not the thread's copy, so it
  // lives as long as the store.
  if (indent <= 0) return m_poscfgimpl->m_szBrand;
  if (indent > 4) indent = 4;  // at most four tabs
  thread_local char t_brand[2048];
  t_brand[0] = '\0';
  const std::string text = m_poscfgimpl->m_szBrand;
  // The bound includes text.size(), so a final line break yields one more line of tabs alone. With
  // indent 1, "A\r\nB" becomes "\tA\n\tB\n".
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    // Width and precision are both indent, which takes that many tabs from the string of four.
    SStrCatf(t_brand, sizeof t_brand, "%*.*s%s\n", indent, indent, "\t\t\t\t", text.substr(start, end - start).c_str());
    // Skips the two characters of the line break; after the last line this lands beyond the end
    // and stops the loop.
    start = end + 2;
  }
  return t_brand;
}

OsCfgEnvironment* COsCfg::GetEnvironment() {
  IMPL_CHECK(nullptr);
  return m_poscfgimpl->GetEnvironment();
}

void COsCfg::SetModelDirectory(const char* text) {
  IMPL_CHECK();
  // The model names folders (the plug-in's among them): one plain component or nothing.
  if (text && text[0] && !OsCfgIsFolderName(text)) {
    OS_CFG_LOG(64, "bad folder name...<%s>", text);
    // The previous model directory stays in force.
    return;
  }
  SStrCpy(m_poscfgimpl->m_szModelDirectory, sizeof m_poscfgimpl->m_szModelDirectory, text);
}

// ---- process-wide helpers ----------------------------------------------------------------

// ---- environment snapshot ------------------------------------------------------------------

void COsCfgImpl::FreeEnvironment() {
  if (m_posEnvironment) OsMemFree(m_posEnvironment, OS_CFG_SOURCE, __LINE__, OS_MEMFLAG_VIRTUAL, true);
  if (m_pszEnvironmentText) OsMemFree(m_pszEnvironmentText, OS_CFG_SOURCE, __LINE__, OS_MEMFLAG_VIRTUAL, true);
  // Nulling both pointers makes a second call harmless, as happens when the destructor follows a
  // failed snapshot.
  m_posEnvironment = nullptr;
  m_pszEnvironmentText = nullptr;
}

OsCfgEnvironment* COsCfgImpl::GetEnvironment() {
  // Each call replaces the snapshot, so arrays and texts from an earlier call are no longer valid,
  // even when this call then fails.
  FreeEnvironment();
  const std::string block = OsPortEnvBlock();
  size_t entries = 0;
  // The block is a run of zero-terminated entries that ends at an empty one. This counts them all,
  // including those left out later, so the array is large enough.
  for (size_t at = 0; at < block.size() && block[at]; at += strlen(block.c_str() + at) + 1) ++entries;
  char* text = static_cast<char*>(OsMemAlloc(static_cast<uint32_t>(block.size() + 1), OS_CFG_SOURCE, __LINE__,
                                             OS_MEMFLAG_VIRTUAL, true, nullptr));
  OsCfgEnvironment* pairs = static_cast<OsCfgEnvironment*>(OsMemAlloc(
      static_cast<uint32_t>((entries + 1) * sizeof(OsCfgEnvironment)), OS_CFG_SOURCE, __LINE__, OS_MEMFLAG_VIRTUAL, true, nullptr));
  if (!text || !pairs) {
    OS_CFG_LOG(64, "allocation failed...");
    if (text) OsMemFree(text, OS_CFG_SOURCE, __LINE__, OS_MEMFLAG_VIRTUAL, true);
    if (pairs) OsMemFree(pairs, OS_CFG_SOURCE, __LINE__, OS_MEMFLAG_VIRTUAL, true);
    return nullptr;
  }
  memcpy(text, block.data(), block.size());
  size_t kept = 0;
  for (char* entry = text; *entry;) {
    // Taken before the '=' is overwritten below; afterwards strlen would stop at the end of the
    // name and the value would be read as the next entry.
    char* next = entry + strlen(entry) + 1;
    char* equals = strchr(entry, '=');
    // An entry without any '=' gives null here and is kept with the value "". From "A=1", "=x" and
    // "B" two pairs remain: A with "1" and B with "".
    if (equals != entry) {  // entries without a name are not kept
      if (equals) *equals = '\0';
      pairs[kept].szName = entry;
      pairs[kept].szValue = equals ? equals + 1 : "";
      ++kept;
    }
    entry = next;
  }
  // Closes the array in the extra slot allocated for it. This has to happen before the memory is
  // made read-only.
  pairs[kept].szName = nullptr;
  pairs[kept].szValue = nullptr;
  (void)g_posmem->SetAccess(text, OS_MEMACCESS_READONLY);  // the protection only guards against stray writes
  (void)g_posmem->SetAccess(pairs, OS_MEMACCESS_READONLY);
  // The store owns both blocks, and the pairs point into the text, so they are freed together.
  m_posEnvironment = pairs;
  m_pszEnvironmentText = text;
  return pairs;
}

// ---- registry ------------------------------------------------------------------------------

EOSSTS OsCfgRegistryGet(EOSCFGREGISTRY hive, const char* key, char* out, size_t size, bool keepSlashes) {
  // The comma logs first and then yields the status, which keeps each check on one line.
  if (!key) return OS_CFG_LOG(1, "bad a_szKey..."), OS_STS_INVALID;
  if (!out) return OS_CFG_LOG(1, "bad a_szBuffer..."), OS_STS_INVALID;
  if (hive != OS_CFGREGISTRY_HKEY_LOCAL_MACHINE && hive != OS_CFGREGISTRY_HKEY_CURRENT_USER) {
    return OS_CFG_LOG(1, "bad a_eoscfgregistry...%d", static_cast<int>(hive)), OS_STS_INVALID;
  }
  char path[256];
  // The path is cut up in place, so it works on a copy and leaves the caller's key alone.
  SStrCpy(path, sizeof path, key);
  if (!keepSlashes) {
    // Turns slashes into the separator that is split on below. With keepSlashes a '/' stays an
    // ordinary character of the name.
    for (char* c = path; *c; ++c) if (*c == '/') *c = '\\';
  }
  // The part after the last separator is the value name: "Software/Tool/Path" opens
  // "Software\Tool" and reads "Path". A key without a separator names a value directly under the
  // hive.
  char* last = strrchr(path, '\\');
  const char* valueName = last ? last + 1 : path;
  if (last) *last = '\0';
  const char* keyPath = last ? path : "";
  OsPortRegistryKey* opened = OsPortRegistryOpen(static_cast<int>(hive), keyPath);
  if (!opened) {
    OS_CFG_TRACE("RegOpenKeyEx failed...%d <%s>", static_cast<int>(OsGetLastError()), keyPath);
    // An absent key is an ordinary answer, so its error must not reach the caller. out has not
    // been touched at this point.
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_INVALID;
  }
  const bool read = OsPortRegistryQuery(opened, valueName, out, size);
  // Saved before the key is closed and the error reset, since the trace below still needs it.
  const uint32_t error = OsGetLastError();
  OsPortRegistryClose(opened);
  OsSetLastError(OS_ERROR_SUCCESS);
  if (!read) {
    OS_CFG_TRACE("RegQueryValueEx failed...%d <%s> <%s>", static_cast<int>(error), keyPath, valueName);
    return OS_STS_INVALID;
  }
  return OS_STS_SUCCESS;
}
