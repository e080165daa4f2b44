// Filling the store: the steps of SetDefaults in their order of precedence, and the
// brand step.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/module.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"

namespace {

// Fills a configuration store in layers, where a later step can replace what an earlier one set.
// SetDefaults settles the brand and the folder layout first, then loads the built-in table, then
// the configuration file, and finally sets the values that are computed at run time. Brand has to
// come before the layout because the root folder's name comes from it. The helpers share the
// store's member buffers: one step fills a buffer and a later one sets a tag from it.
constexpr size_t kBrandSize = 2048;
constexpr size_t kBrandElement = 255;

// Base 0 lets the text choose its radix: "16" and "0x10" both give 16, while "010" gives 8. Text
// without a leading number gives 0.
long Number(const COsCfgImpl* impl, uint32_t tag) { return strtol(impl->Get(1, tag), OsCfgEndPtr(), 0); }

// The text between <name> and </name>, at most kBrandElement characters; empty when absent.
void BrandElement(const char* brand, const char* name, char* out, size_t size) {
  out[0] = '\0';
  // The angle brackets are part of the search text, so a search for companyname does not stop at
  // <companynameshort>.
  char open[64], close[64];
  SStrPrintf(open, sizeof open, "<%s>", name);
  SStrPrintf(close, sizeof close, "</%s>", name);
  const char* start = strstr(brand, open);
  if (!start) return;
  start += strlen(open);
  const char* end = strstr(start, close);
  // Without a closing tag the value runs to the end of the brand text, subject to the limit below.
  size_t n = end ? static_cast<size_t>(end - start) : strlen(start);
  if (n > kBrandElement) n = kBrandElement;
  // Leaves room for the terminator. 255 characters just fit a 256-byte buffer; size must be at
  // least 1.
  if (n + 1 > size) n = size - 1;
  memcpy(out, start, n);
  out[n] = '\0';
}

// An absent or empty element leaves the buffer as it was, so a value set earlier survives.
void TakeElement(const char* brand, const char* name, char* buffer, size_t size) {
  char value[kBrandElement + 1];
  BrandElement(brand, name, value, sizeof value);
  if (value[0]) SStrCpy(buffer, size, value);
}

// folder joined with name; an unknown folder leaves the path empty rather than rooted.
void JoinPath(char* out, size_t size, const char* folder, const char* name) {
  out[0] = '\0';
  if (!folder || !*folder) return;
  OsFilePathCopy(out, size, folder);
  OsFilePathAppend(out, size, name);
}

const char* FileNamePart(const char* path) {
  const char* slash = strrchr(path, OS_FILE_SEPARATOR);
  return slash ? slash + 1 : path;
}

}  // namespace

// Takes the names from one of two sources. A non-empty environment variable supplies the root
// folder and both company names, and the BRAND resource is then not read at all.
void COsCfgImpl::Brand() {
  // a missing variable leaves the default
  (void)GetEnv("NVQ_COMPANYNAMESHORT", nullptr, sizeof m_szRootDirectory, m_szRootDirectory, false);
  if (m_szRootDirectory[0]) {
    SStrCpy(m_szCompanyName, sizeof m_szCompanyName, m_szRootDirectory);
    SStrCpy(m_szCompanyNameShort, sizeof m_szCompanyNameShort, m_szRootDirectory);
    return;
  }
  // Set before the resource lookup so that the early return below still leaves a root folder name.
  // A non-empty name also keeps SetDirectories from calling Brand a second time.
  SStrCpy(m_szRootDirectory, sizeof m_szRootDirectory, "nvq_norvane");
  const void* data = nullptr;
  uint32_t size = 0;
  if (!OsResourceFindProgram("BRAND", &data, &size)) return;
  // An oversized resource is cut, not refused: 3000 bytes keep their first 2047. An element split
  // by the cut loses its closing tag and runs to the end.
  if (size >= kBrandSize) {
    OS_CFG_LOG(64, "m_szBrand too small...");
    size = kBrandSize - 1;
  }
  memcpy(m_szBrand, data, size);
  // The resource is a block of bytes with a length; the strstr calls in BrandElement need a
  // terminator.
  m_szBrand[size] = '\0';
  char value[kBrandElement + 1];
  BrandElement(m_szBrand, "companyname", value, sizeof value);
  if (value[0]) {
    SStrCpy(m_szCompanyName, sizeof m_szCompanyName, value);
    SStrCpy(m_szProductFamily, sizeof m_szProductFamily, "Page Systems");
  }
  BrandElement(m_szBrand, "companynameshort", value, sizeof value);
  if (value[0]) {
    SStrCpy(m_szCompanyNameShort, sizeof m_szCompanyNameShort, value);
    // The comparison ignores case, so any spelling of the built-in name maps to the built-in
    // folder. Another short name becomes the folder name as written.
    SStrCpy(m_szRootDirectory, sizeof m_szRootDirectory, strcasecmp(value, "Norvane") == 0 ? "nvq_norvane" : value);
  }
  TakeElement(m_szBrand, "copyright", m_szCopyright, sizeof m_szCopyright);
  TakeElement(m_szBrand, "productname", m_szProductName, sizeof m_szProductName);
  TakeElement(m_szBrand, "urlcompany", m_szUrlCompany, sizeof m_szUrlCompany);
  TakeElement(m_szBrand, "urlsupport", m_szUrlSupport, sizeof m_szUrlSupport);
  TakeElement(m_szBrand, "urlsupportmodel", m_szUrlSupportModel, sizeof m_szUrlSupportModel);
  TakeElement(m_szBrand, "macmfgidentity", m_szMacMfgIdentity, sizeof m_szMacMfgIdentity);
  // The service name is the company name in lower case without spaces, commas and full stops, plus
  // a suffix: "Foo Bar, Inc." gives "foobarincscanner". An empty company name gives just
  // "scanner".
  size_t n = 0;
  for (const char* c = m_szCompanyName; *c && n + 1 < sizeof m_szServiceName; ++c) {
    if (*c == ' ' || *c == ',' || *c == '.') continue;
    m_szServiceName[n++] = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  m_szServiceName[n] = '\0';
  SStrCat(m_szServiceName, sizeof m_szServiceName, "scanner");
}

namespace {

// The table goes in first, so the member values set after it replace table entries with the same
// tag.
void AssignDefaults(COsCfgImpl* impl) {
  for (size_t i = 0; i < g_oscfgdefaults; ++i) {
    (void)impl->Set(g_aoscfgdefault[i].section, g_aoscfgdefault[i].tag, g_aoscfgdefault[i].value);
  }
  (void)impl->Set(1, OS_CFGTAG_DEBUG, impl->m_szLogDebug);
  (void)impl->Set(1, OS_CFGTAG_DEBUGFILTER, impl->m_szLogFilter);
  (void)impl->Set(1, OS_CFGTAG_DEBUGDISPLAYLENGTH, impl->m_szDebugDisplayLength);
  (void)impl->Set(1, OS_CFGTAG_FORCESOCKETMONITORTIMEOUT, impl->m_szForceSocketMonitorTimeout);
  (void)impl->Set(1, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, impl->m_szForceUsbMonitorTimeout);
  (void)impl->Set(1, OS_CFGTAG_UITIMEOUT, impl->m_szUiTimeout);
  // Relies on the seven version tags being consecutive numbers from OS_CFGTAG_VERSION_MAJORNUM, in
  // the order of m_version.sz.
  for (uint32_t i = 0; i < 7; ++i) (void)impl->Set(1, OS_CFGTAG_VERSION_MAJORNUM + i, impl->m_version.sz[i]);
}

// Runs after the configuration file is loaded, so the computed folders replace what the file gave
// for these tags. The desktop folder is the exception: SetDefaults copies the file's value into
// its buffers beforehand.
void PointDirectories(COsCfgImpl* impl) {
  const struct {
    uint32_t tag;
    const char* buffer;
  } kTags[] = {
      {OS_CFGTAG_LOGDIRECTORY, impl->m_szLogDirectory},
      {OS_CFGTAG_HOMEDIRECTORY, impl->m_szHomeDirectory},
      {OS_CFGTAG_HOMENAME, impl->m_szProgramFileName},
      {OS_CFGTAG_ROOTCOMMONDIRECTORY, impl->m_szRootCommonDirectory},
      {OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, impl->m_szSharedRootCommonDirectory},
      {OS_CFGTAG_COMMONDIRECTORY, impl->m_szCommonDirectory},
      {OS_CFGTAG_USERDIRECTORY, impl->m_szUserDirectory},
      {OS_CFGTAG_DEVICEDIRECTORYSHARED, impl->m_szSharedDeviceDirectory},
      {OS_CFGTAG_ROOTPATH, impl->m_szRootWriteableDirectory},
      {OS_CFGTAG_ROOTPATHSHARED, impl->m_szSharedRootWriteableDirectory},
      {OS_CFGTAG_USERROOTDIRECTORY, impl->m_szUserRootDirectory},
      {OS_CFGTAG_USERROOTDIRECTORYSHARED, impl->m_szSharedUserRootDirectory},
      {OS_CFGTAG_MODELDIRECTORY, impl->m_szModelDirectory},
      {OS_CFGTAG_MODELDIRECTORYREAL, impl->m_szModelDirectoryReal},
      {OS_CFGTAG_MULTIMEDIADIRECTORY, impl->m_szMultimediaDirectory},
      {OS_CFGTAG_DRIVERNAME, impl->m_szLibraryName},
      {OS_CFGTAG_DRIVERPATH, impl->m_szLibraryPath},
      {OS_CFGTAG_SYSTEMDIRECTORY, impl->m_szSystemDirectory},
      {OS_CFGTAG_TMPDIRECTORY, impl->m_szTmpDirectory},
      {OS_CFGTAG_DESKTOPDIRECTORY, impl->m_szDesktopDirectory},
      {OS_CFGTAG_DESKTOPDIRECTORYSHARED, impl->m_szSharedDesktopDirectory},
      {OS_CFGTAG_LOCALLOWDIRECTORY, impl->m_szLocalLowDirectory},
  };
  for (const auto& entry : kTags) (void)impl->Set(1, entry.tag, entry.buffer);
}

void PublishBrand(COsCfgImpl* impl) {
  const struct {
    uint32_t tag;
    const char* buffer;
  } kTags[] = {
      {OS_CFGTAG_COMPANYNAME, impl->m_szCompanyName},       {OS_CFGTAG_COMPANYNAMESHORT, impl->m_szCompanyNameShort},
      {OS_CFGTAG_COPYRIGHT, impl->m_szCopyright},           {OS_CFGTAG_PRODUCTFAMILY, impl->m_szProductFamily},
      {OS_CFGTAG_PRODUCTNAME, impl->m_szProductName},       {OS_CFGTAG_URLCOMPANY, impl->m_szUrlCompany},
      {OS_CFGTAG_URLSUPPORT, impl->m_szUrlSupport},         {OS_CFGTAG_URLSUPPORTMODEL, impl->m_szUrlSupportModel},
      {OS_CFGTAG_MACMFGIDENTITY, impl->m_szMacMfgIdentity}, {OS_CFGTAG_SERVICENAME, impl->m_szServiceName},
  };
  for (const auto& entry : kTags) {
    // An empty brand value is skipped so that it does not blank out a setting already in the
    // store.
    if (entry.buffer[0]) (void)impl->Set(2, entry.tag, entry.buffer);
  }
  if (impl->m_szCompanyName[0]) (void)impl->Set(1, OS_CFGTAG_MANUFACTURER, impl->m_szCompanyName);
}

// The log file of this store, the start-up level combined with Debug, and DebugFilter.
void ReconfigureLogger(COsCfgImpl* impl) {
  if (!g_poslog) return;
  // The bits are combined, so Debug can add to the current level but not lower it: level 1 with
  // Debug 6 gives 7, and Debug 0 changes nothing.
  const uint32_t level = static_cast<uint32_t>(Number(impl, OS_CFGTAG_DEBUG)) | g_poslog->GetLevel();
  g_poslog->Configure(impl->m_szLogFilename, level, impl->Get(1, OS_CFGTAG_DEBUGFILTER), nullptr);
}

// SETUP001.INI and RAMSCAN.TXT: computed from the entity's folder when the file left them empty.
void SpecialFile(COsCfgImpl* impl, uint32_t tag, const char* name, char* buffer) {
  const char* value = impl->Get(1, tag);
  if (value[0]) {
    OsFilePathCopy(buffer, OS_CFG_PATH, value);
  } else {
    const uint32_t entity = impl->m_eoscfgentity;
    // An unknown entity is logged, and the work goes on with the user folder.
    if (entity < OS_CFGENTITY_APPLICATION || entity > OS_CFGENTITY_DLL) OS_CFG_LOG(64, "Unrecognized entity...%d", entity);
    const char* folder = entity == OS_CFGENTITY_UTILITY ? impl->m_szCommonDirectory : impl->m_szUserDirectory;
    JoinPath(buffer, OS_CFG_PATH, folder, name);
  }
  (void)impl->Set(1, tag, buffer);
}

// One buffer for the whole process, shared by the stores in it and cleared by
// OsCfgLinscanVersionReset.
char s_linscan[32];

void LinscanVersion(COsCfgImpl* impl) {
  // A non-zero version already in the store wins. Text that does not start with a number counts as
  // zero and is replaced.
  if (Number(impl, OS_CFGTAG_LINSCANVERSION) != 0) return;
  // a missing variable leaves the default
  (void)GetEnv("LINSCAN_VERSION", "00000000", sizeof s_linscan, s_linscan, false);
  (void)impl->Set(1, OS_CFGTAG_LINSCANVERSION, s_linscan);
}

void ProgramFlags(COsCfgImpl* impl) {
  char program[OS_CFG_PATH];
  OsCfgModuleFileName(nullptr, program, sizeof program, true);
  // A name the store already holds is kept. The copy is made before the loop below lowers the
  // case, so the stored path keeps its spelling.
  if (!impl->m_szApplication[0]) SStrCpy(impl->m_szApplication, sizeof impl->m_szApplication, program);
  OsFilePathNormalize(impl->m_szApplication, OS_FILE_SEPARATOR);
  for (char* c = program; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  const char* name = FileNamePart(program);
  // The longer name is tested first because it contains the shorter one; in the other order its
  // branch could not be reached.
  if (strstr(name, "drivervelexe")) {
    (void)impl->Set(1, OS_CFGTAG_TOOLDRIVERVELEXE, "1");
  } else if (strstr(name, "velexe")) {
    (void)impl->Set(1, OS_CFGTAG_TOOLVELEXE, "1");
  }
}

void RecogniseApplication(COsCfgImpl* impl) {
  const char* forced = impl->Get(1, OS_CFGTAG_FORCEPROGRAMNAME);
  if (forced[0]) {
    OS_CFG_TRACE("Real program is...<%s>", impl->m_szApplication);
    SStrCpy(impl->m_szApplication, sizeof impl->m_szApplication, forced);
  }
  OS_CFG_TRACE("Program is...<%s>", impl->m_szApplication);
  (void)impl->Set(1, OS_CFGTAG_APPLICATION, impl->m_szApplication);
  // Compares the last path component, so a forced name may be a bare name or a full path.
  const char* name = FileNamePart(impl->m_szApplication);
  for (size_t i = 0; i < g_oscfgapplications; ++i) {
    if (strcasecmp(name, g_aoscfgapplication[i].name) != 0) continue;
    (void)impl->Set(1, g_aoscfgapplication[i].tag, "1");
    if (g_aoscfgapplication[i].imagingUnits) {
      SStrFromNum(1, impl->m_szUnitsBehavior, sizeof impl->m_szUnitsBehavior, 10);
      (void)impl->Set(1, OS_CFGTAG_FORCEUNITSBEHAVIOR, impl->m_szUnitsBehavior);
    }
    // The first matching table entry decides; later entries with the same name have no effect.
    break;
  }
  for (const char* harness : g_aoscfgharness) {
    if (OsPortModuleLoaded(harness)) (void)impl->Set(1, OS_CFGTAG_APPLICATIONWHQL, "1");
  }
}

}  // namespace

void OsCfgLinscanVersionReset() { memset(s_linscan, 0, sizeof s_linscan); }

void COsCfgImpl::SetDefaults() {
  OsCfgInfoCollect();
  Brand();
  // Null arguments ask for the full layout, which also creates the folders. On failure the store's
  // values are left untouched.
  if (SetDirectories(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != OS_STS_SUCCESS) {
    OS_CFG_LOG(1, "SetDirectories failed...");
    return;
  }
  OS_CFG_TRACE("Setting configuration defaults...");
  // Both are cleared together, because values may point into the file text.
  memset(m_apszValue, 0, sizeof m_apszValue);
  memset(m_szFileData, 0, sizeof m_szFileData);
  AssignDefaults(this);
  // Read before the file is loaded, to tell afterwards whether the file changed the major or minor
  // number.
  const long major = Number(this, OS_CFGTAG_VERSION_MAJORNUM), minor = Number(this, OS_CFGTAG_VERSION_MINORNUM);
  const EOSSTS loaded = LoadConfigFile(m_szFileData);
  // A missing file is normal and not logged. Other failures are logged, and the remaining steps
  // still run.
  if (loaded != OS_STS_SUCCESS && loaded != OS_STS_FILENOTFOUND) OS_CFG_LOG(64, "LoadFile failed...");
  OS_CFG_TRACE("Done setting configuration defaults...");
  if (Number(this, OS_CFGTAG_VERSION_MAJORNUM) != major || Number(this, OS_CFGTAG_VERSION_MINORNUM) != minor) {
    m_blVersionFromFiles = true;
  }
  const char* desktop = Get(1, OS_CFGTAG_DESKTOPDIRECTORY);
  // Must precede PointDirectories, which sets the desktop tags from these buffers and would
  // otherwise drop the configured folder.
  if (desktop[0]) {
    SStrCpy(m_szTmp, sizeof m_szTmp, desktop);  // the value may point into the file text
    SStrCpy(m_szDesktopDirectory, sizeof m_szDesktopDirectory, m_szTmp);
    SStrCpy(m_szSharedDesktopDirectory, sizeof m_szSharedDesktopDirectory, m_szTmp);
  }
  PointDirectories(this);
  // Needs the file loaded, since Debug and DebugFilter may come from it.
  ReconfigureLogger(this);
  PublishBrand(this);
  (void)Set(1, OS_CFGTAG_NVQ_LOG, m_szLogFilename);
  for (char* folder : {m_szFwDirectory, m_szTapirDirectory, m_szUiDirectory}) {
    if (folder[0]) OsFilePathAppend(folder, OS_CFG_PATH, "");
  }
  // A path given in the configuration wins; the driver's own folder fills in when there is none.
  if (m_eoscfgentity == OS_CFGENTITY_DRIVER && !Get(1, OS_CFGTAG_TAPIR_LOGPATH)[0]) {
    (void)Set(1, OS_CFGTAG_TAPIR_LOGPATH, m_szTapirDirectory);
  }
  SpecialFile(this, OS_CFGTAG_SETUP001_INI, "setup001.ini", m_szGuiFilename);
  SpecialFile(this, OS_CFGTAG_RAMSCAN_TXT, "ramscan.txt", m_szSimulatorFilename);
  // Falls back to the module's own folder. The fallback path is not itself checked for existence.
  if (!OsFileExists(m_szSimulatorFilename)) JoinPath(m_szSimulatorFilename, OS_CFG_PATH, m_szHomeDirectory, "ramscan.txt");
  (void)Set(1, OS_CFGTAG_OSNAME, OsCfgInfoOsName());
  (void)Set(1, OS_CFGTAG_CONST_INI, m_szConfigFilename);
  (void)Set(1, OS_CFGTAG_CONST_INI_SHARED, m_szSharedConfigFilename);
  LinscanVersion(this);
  // Comes before RecogniseApplication, which looks up the m_szApplication name that this step
  // fills in.
  ProgramFlags(this);
  RecogniseApplication(this);
  if (OsCfgLogFolderOwner()) LogFolderRetention();
}
