#pragma once
// Inside of the configuration store: the value table, the buffers behind computed
// values and the process-wide helpers its files share. Only the os_coscfg files and
// the later directory and profile code include it.
#include <cstddef>
#include <cstdint>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/port/sysfacts.h"

class COsFile;

constexpr size_t OS_CFG_FILEDATA = 65536;
constexpr uint32_t OS_CFG_LOGFOLDER_NOT_CREATED = 262;

class COsCfgImpl {
 public:
  COsCfgImpl(const char* uniqueName, uint32_t entity);
  ~COsCfgImpl();
  COsCfgImpl(const COsCfgImpl&) = delete;
  COsCfgImpl& operator=(const COsCfgImpl&) = delete;

  const char* Get(uint32_t section, uint32_t tag) const;
  EOSSTS Set(uint32_t section, uint32_t tag, const char* text);
  const char* GetByName(const char* section, const char* tag) const;
  void SetDefaults();
  // Computes the folders and files of the process (all outputs null: the full layout).
  EOSSTS SetDirectories(char* root, size_t rootSize, char* moduleFolder, size_t moduleFolderSize, char* vendor,
                        size_t vendorSize, char* companyPath, size_t companySize);
  // Marks the run's log folder as in use and deletes old ones whose owner has ended.
  void LogFolderRetention();
  // Applies the shared settings file to the table: 0, 257 missing, 1 unreadable.
  EOSSTS LoadConfigFile(char* buffer);
  void Brand();
  void SetDebugTexts();
  void TakeLocalTables(const OsCfgLocalTables* local);
  void FreeEnvironment();
  // Sends the plug-in "interfaceclose", unloads it and frees its reply buffer.
  void ReleasePlugin();
  OsCfgEnvironment* GetEnvironment();

  bool HasLocal() const { return m_ppszLocalData != nullptr; }
  uint32_t LocalSections() const { return m_u32LocalSections; }
  uint32_t LocalTags() const { return m_u32LocalTags; }
  const OsCfgTableRow* LocalSectionRows() const { return m_posLocalSections; }
  const OsCfgTableRow* LocalTagRows() const { return m_posLocalTags; }

  const char* m_apszValue[OS_CFG_SECTIONS][OS_CFG_TAGS];
  char m_szSystemDirectory[OS_CFG_PATH];
  char m_szHomeDirectory[OS_CFG_PATH];
  char m_szLibraryPath[OS_CFG_PATH];
  char m_szSharedRootWriteableDirectory[OS_CFG_PATH];
  char m_szSharedRootCommonDirectory[OS_CFG_PATH];
  char m_szSharedUserRootDirectory[OS_CFG_PATH];
  char m_szSharedCommonDirectory[OS_CFG_PATH];
  char m_szSharedDeviceDirectory[OS_CFG_PATH];
  char m_szSharedUserDirectory[OS_CFG_PATH];
  char m_szRootWriteableDirectory[OS_CFG_PATH];
  char m_szRootCommonDirectory[OS_CFG_PATH];
  char m_szUserRootDirectory[OS_CFG_PATH];
  char m_szCommonDirectory[OS_CFG_PATH];
  char m_szUserDirectory[OS_CFG_PATH];
  char m_szDriverDirectory[OS_CFG_PATH];
  char m_szLogDirectory[OS_CFG_PATH];
  char m_szFwDirectory[OS_CFG_PATH];
  char m_szTapirDirectory[OS_CFG_PATH];
  char m_szUiDirectory[OS_CFG_PATH];
  char m_szTmpDirectory[OS_CFG_PATH];
  char m_szSimulatorFilename[OS_CFG_PATH];
  char m_szConfigFilenameConstIni[OS_CFG_PATH];
  char m_szConfigFilename[OS_CFG_PATH];
  char m_szSharedConfigFilenameConstIni[OS_CFG_PATH];
  char m_szSharedConfigFilename[OS_CFG_PATH];
  char m_szLogFilename[OS_CFG_PATH];
  char m_szGuiFilename[OS_CFG_PATH];
  char m_szDesktopDirectory[OS_CFG_PATH];
  char m_szSharedDesktopDirectory[OS_CFG_PATH];
  char m_szMultimediaDirectory[OS_CFG_PATH];
  char m_szVirtualizedDirectory[OS_CFG_PATH];
  char m_szLocalLowDirectory[OS_CFG_PATH];
  char m_szApplication[OS_CFG_PATH];
  char m_szFudge[128];
  char m_szRootDirectory[OS_CFG_PATH];
  char m_szModelDirectory[OS_CFG_PATH];
  char m_szModelDirectoryReal[OS_CFG_PATH];
  char m_szProgramFileName[OS_CFG_PATH];
  const char* m_szLibraryName;
  char m_szLogTimeStamp[OS_CFG_PATH];
  char m_szTmp[OS_CFG_PATH];
  char m_szScratch[1024];
  char m_szFileData[OS_CFG_FILEDATA];
  char m_szUnitsBehavior[10];
  bool m_blForceSetAccess;
  char m_szLogDebug[16];
  char m_szLogFilter[128];
  char m_szDebugDisplayLength[16];
  char m_szForceSocketMonitorTimeout[16];
  char m_szForceUsbMonitorTimeout[16];
  char m_szUiTimeout[16];
  char m_szCompanyName[128];
  char m_szCompanyNameShort[128];
  char m_szCopyright[512];
  char m_szProductFamily[128];
  char m_szProductName[128];
  char m_szUrlCompany[512];
  char m_szUrlSupport[512];
  char m_szUrlSupportModel[512];
  char m_szMacMfgIdentity[512];
  char m_szServiceName[128];
  char m_szArgumentRootPath[OS_CFG_PATH];  // <rootpath> of the creator's arguments
  COsFile* m_posfileLogLock;
  uint32_t m_eoscfgentity;
  int32_t m_i32LogFolderStatus;
  uint32_t m_u32LocalSections;
  uint32_t m_u32LocalTags;
  const OsCfgTableRow* m_posLocalSections;
  const OsCfgTableRow* m_posLocalTags;
  const char** m_ppszLocalData;
  OsCfgEnvironment* m_posEnvironment;
  char* m_pszEnvironmentText;
  OsCfgVersion m_version;
  void* m_pvPluginFile;
  char* m_pszPluginReply;
  void* m_pvPluginEntry;
  bool m_blVersionFromFiles;
  char m_szBrand[2048];
};

// The layout's per-process pieces (in os_coscfg_dirs.cpp).
struct OsCfgLayout;
// Looks a name up without case in a built-in table (ends at number 0) or a creator's
// table (ends at number 1000); the row's number, or 0 when absent.
uint32_t OsCfgFindRow(const OsCfgTableRow* rows, const char* name, uint32_t endNumber);

// The built-in defaults: constant texts per (section, tag).
struct OsCfgDefault {
  uint32_t section;
  uint32_t tag;
  const char* value;
};
extern const OsCfgDefault g_aoscfgdefault[];
extern const size_t g_oscfgdefaults;

// Program file names of the application recognition.
struct OsCfgApplicationName {
  const char* name;
  uint32_t tag;
  bool imagingUnits;  // also sets ForceUnitsBehavior to 1
};
extern const OsCfgApplicationName g_aoscfgapplication[];
extern const size_t g_oscfgapplications;
// Modules whose presence marks a test harness process.
extern const char* const g_aoscfgharness[2];

// Stop's reset of process-wide buffers: the LinscanVersion text, and the ini cache's
// slot table (its blocks freed without writing) and lock word.
void OsCfgLinscanVersionReset();
void OsCfgProfileReset();

