// The folder layout of a process. This first form gives the store the facts of the
// module that holds the library (home folder, program name, library path and name);
// the per-run folders, the shared roots and the configuration file names join when the
// full layout is built.
#include <cctype>
#include <cstring>

#include "hostlib/core/os_coscfgimpl.h"
#include "hostlib/core/os_cosstring.h"
#include "hostlib/system/os_cosfile.h"

EOSSTS COsCfgImpl::SetDirectories(char* root, size_t rootSize, char* moduleFolder, size_t moduleFolderSize,
                                  char* vendor, size_t vendorSize, char* companyPath, size_t companySize) {
  (void)rootSize, (void)moduleFolder, (void)moduleFolderSize, (void)vendor, (void)vendorSize, (void)companyPath,
      (void)companySize;
  if (root) {
    OS_CFG_LOG(64, "Unsupported m_eoscfgentity...%d", m_eoscfgentity);
    return OS_STS_FAIL;
  }
  OsCfgModuleFileName(OsCfgModuleHandle(), m_szLibraryPath, sizeof m_szLibraryPath, true);
  OsFilePathCopy(m_szHomeDirectory, sizeof m_szHomeDirectory, m_szLibraryPath);
  char* name = nullptr;
  uint32_t folderLength = 0;
  OsFilePathSplit(m_szHomeDirectory, &folderLength, &name);
  SStrCpy(m_szProgramFileName, sizeof m_szProgramFileName, name);
  for (char* c = m_szProgramFileName; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  m_szHomeDirectory[folderLength] = '\0';
  const char* slash = strrchr(m_szLibraryPath, OS_FILE_SEPARATOR);
  m_szLibraryName = slash ? slash + 1 : m_szLibraryPath;
  return OS_STS_SUCCESS;
}
