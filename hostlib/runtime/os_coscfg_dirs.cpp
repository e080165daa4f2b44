// The folder layout of a process: the module's names, the roots, every folder and
// file member of the store, and the folders that must exist.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/port/access.h"
#include "hostlib/port/env.h"
#include "hostlib/port/knownfolders.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costime.h"

namespace {

// Works out where a process keeps its files and writes the result into the path members of the
// store. SetDirectories drives it in two modes: a caller that passes a root buffer gets a few
// names back, while a null root runs the full layout. The full layout collects its roots and model
// name in an OsCfgLayout, derives the members from them in stages, and creates the folders last.
// The stages depend on their order, since later ones read members that earlier ones wrote.
constexpr char kSep[2] = {OS_FILE_SEPARATOR, '\0'};
// Supplies the path of the current log file to utility entities. While it is null, UtilityModel
// has no path to split and their layout fails.
OsCfgLogFilenameReader s_logReader = nullptr;

std::string Join(const std::string& a, const std::string& b) {
  char path[OS_CFG_PATH];
  OsFilePathCopy(path, sizeof path, a.c_str());
  OsFilePathAppend(path, sizeof path, b.c_str());
  return path;
}

// The folder part of path (empty when it has no separator) and its last name.
bool SplitLast(const std::string& path, std::string* folder, std::string* name) {
  // "/a/b" gives "/a" and "b", and "/b" gives an empty folder and "b". Without a separator both
  // outputs stay unchanged, which RunMembers uses to keep its default name.
  const size_t slash = path.find_last_of(OS_FILE_SEPARATOR);
  if (slash == std::string::npos) return false;
  // folder may be the same string as path only when name is null, as in UtilityModel. This
  // assignment would otherwise change path before the next line reads it.
  if (folder) *folder = path.substr(0, slash);
  if (name) *name = path.substr(slash + 1);
  return true;
}

bool SlashNotFound(const std::string& path) {
  OS_CFG_LOG(64, "slash not found...<%s>", path.c_str());
  return false;
}

std::string EnvText(const char* name) {
  std::string value;
  // A value longer than 511 characters is dropped whole rather than cut, because a shortened path
  // would name a different folder.
  if (!OsPortEnvGetString(name, &value) || value.size() > 511) value.clear();
  return value;
}

std::string Known(OsPortKnownFolder which) {
  std::string folder;
  (void)OsPortKnownFolderPath(which, &folder);  // an unknown folder leaves it empty
  // A failed lookup is an expected result here, so its error code is not left behind for the
  // caller to find.
  OsSetLastError(OS_ERROR_SUCCESS);
  return folder;
}

// A path without its drive: on this platform every absolute path has none.
std::string WithoutDrive(const std::string& path) {
  // "C:/data" becomes "/data", so that an absolute path can be appended below another root.
  return path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
}

// The size of member is not visible here, so it must be a buffer of OS_CFG_PATH bytes. The value
// is a separate string, so it may be built from the member it replaces.
void Put(char* member, const std::string& value) { SStrCpy(member, OS_CFG_PATH, value.c_str()); }

// An override file counts only when nobody but root or this user could have written it.
bool TrustedOverride(const std::string& path) {
  // An empty name or a missing file is the usual case and gives no message. A file that exists but
  // is refused is logged.
  if (path.empty() || !OsFileExists(path.c_str())) return false;
  if (OsPortFileIsTrusted(path.c_str())) return true;
  OsSetLastError(OS_ERROR_SUCCESS);
  OS_CFG_LOG(1, "override file ignored, writable by others...<%s>", path.c_str());
  return false;
}

std::string ProfileValue(const std::string& file, const char* key) {
  char value[OS_CFG_PATH] = "";
  (void)OsCfgProfileGet(file.c_str(), "main", key, value, sizeof value);  // an absent key leaves it empty
  return value;
}

}  // namespace

// The flag lives in the start-up state, which start, stop and interface-open keep.
void OsCfgSetLogFolderOwner(bool owner) { OsServicesGetState()->blOwnsLogFolder = owner; }
bool OsCfgLogFolderOwner() { return OsServicesGetState()->blOwnsLogFolder; }
void OsCfgSetLogFilenameReader(OsCfgLogFilenameReader reader) { s_logReader = reader; }

// Working values of one layout.
struct OsCfgLayout {
  std::string moduleFolder;  // the module's folder
  // The "root" key of an override file, empty when there is none. When set, it also moves the
  // system folder and the desktop folder.
  std::string overrideRoot;
  // A weaker alternative, filled only when overrideRoot is empty, and used only if the folder
  // exists.
  std::string writeableRoot;
  std::string appData;
  std::string root;
  // Normally below the application data folder, even when root has been moved elsewhere.
  std::string sharedRoot;
  std::string model;
  std::string logFile;  // utility and apputility: the current log file
  // Set when the writeable root came from the environment; the shared members then become copies
  // of the process's own.
  bool sharedIsPrivate = false;
};

namespace {

bool IsUtility(uint32_t entity) { return entity == OS_CFGENTITY_UTILITY || entity == OS_CFGENTITY_APPUTILITY; }

// The range test relies on the entity codes being contiguous from APPLICATION to DLL.
bool EntityOk(uint32_t entity) {
  if (entity >= OS_CFGENTITY_APPLICATION && entity <= OS_CFGENTITY_DLL) return true;
  OS_CFG_LOG(64, "Unsupported m_eoscfgentity...%d", static_cast<int>(entity));
  return false;
}

void ModuleFacts(COsCfgImpl* impl) {
  OsCfgModuleFileName(OsCfgModuleHandle(), impl->m_szLibraryPath, sizeof impl->m_szLibraryPath, true);
  OsFilePathCopy(impl->m_szHomeDirectory, sizeof impl->m_szHomeDirectory, impl->m_szLibraryPath);
  char* name = nullptr;
  uint32_t folderLength = 0;
  OsFilePathSplit(impl->m_szHomeDirectory, &folderLength, &name);
  // The name is copied out before the path is cut at folderLength below, since it may point into
  // that same buffer.
  SStrCpy(impl->m_szProgramFileName, sizeof impl->m_szProgramFileName, name);
  for (char* c = impl->m_szProgramFileName; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  impl->m_szHomeDirectory[folderLength] = '\0';
  const char* slash = strrchr(impl->m_szLibraryPath, OS_FILE_SEPARATOR);
  // Points into m_szLibraryPath and owns no text, so it changes with that buffer. Unlike
  // m_szProgramFileName it keeps its case.
  impl->m_szLibraryName = slash ? slash + 1 : impl->m_szLibraryPath;
}

// The override and writeable roots (full layout only).
void Overrides(COsCfgImpl* impl, OsCfgLayout* layout) {
  // Tries the sources in order of strength: the root in the module's own override file, the root
  // in the file named by the environment, the writeable key in the module's file, and last a
  // folder from the environment. The first non-empty value ends the search.
  std::string file = impl->m_szLibraryPath;
  const size_t slash = file.find_last_of(OS_FILE_SEPARATOR), dot = file.find_last_of('.');
  // The extension is removed only when the dot follows the last separator. "/opt/v1.2/scan.so"
  // leads to "/opt/v1.2/scan_override.ini", and "/opt/v1.2/scan" to the same file.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file.resize(dot);
  file += "_override.ini";
  if (TrustedOverride(file)) {
    layout->overrideRoot = ProfileValue(file, "root");
    // Records the file in the variable read just below, so a later layout in this process whose
    // module has no such file can find it.
    if (!layout->overrideRoot.empty()) (void)SetEnv("NVQ_OVERRIDEINI", file.c_str());
  }
  if (layout->overrideRoot.empty()) {
    const std::string named = EnvText("NVQ_OVERRIDEINI");
    if (TrustedOverride(named)) {
      layout->overrideRoot = ProfileValue(named, "root");
      for (char& c : layout->overrideRoot) c = c == '\\' ? OS_FILE_SEPARATOR : c;
    }
  }
  if (layout->overrideRoot.empty() && TrustedOverride(file)) layout->writeableRoot = ProfileValue(file, "writeable");
  if (layout->overrideRoot.empty() && layout->writeableRoot.empty()) {
    layout->writeableRoot = EnvText("NVQ_SHGETFOLDERPATH");
    layout->sharedIsPrivate = !layout->writeableRoot.empty();
  }
  const std::string lowFolder = Known(OS_PORT_FOLDER_LOCALLOW);
  impl->m_szLocalLowDirectory[0] = '\0';
  // Holds just the company folder for now. PlatformMembers appends the rest once the shared user
  // root is known.
  if (!lowFolder.empty()) Put(impl->m_szLocalLowDirectory, Join(lowFolder, impl->m_szCompanyNameShort));
  // No process here runs at a protected low integrity, so nothing is virtualised.
  impl->m_szVirtualizedDirectory[0] = '\0';
}

void Roots(COsCfgImpl* impl, OsCfgLayout* layout) {
  layout->appData = EnvText("NVQ_APPDATADIR");
  if (layout->appData.empty()) layout->appData = Known(OS_PORT_FOLDER_COMMONAPPDATA);
  const std::string company = impl->m_szRootDirectory;
  layout->sharedRoot = Join(layout->appData, company);
  // A root passed as an argument beats the other sources and is used as it stands, with no company
  // folder added.
  if (impl->m_szArgumentRootPath[0]) {
    layout->root = impl->m_szArgumentRootPath;
    if (!layout->overrideRoot.empty()) layout->sharedRoot = layout->root;
    return;
  }
  std::string base = layout->overrideRoot;
  // A writeable root that does not exist is ignored, and the application data folder is used
  // instead. An override root is not checked this way.
  if (base.empty() && !layout->writeableRoot.empty() && OsFileExists(layout->writeableRoot.c_str())) {
    base = layout->writeableRoot;
  }
  // The whole application data path is repeated below the base: base "/tmp/t" with "/var/lib" puts
  // the company folder in "/tmp/t/var/lib".
  layout->root = base.empty() ? Join(layout->appData, company) : Join(Join(base, WithoutDrive(layout->appData)), company);
}

// The name of the third folder above the log file's folder.
bool UtilityModel(OsCfgLayout* layout) {
  char file[OS_CFG_PATH] = "";
  if (s_logReader) s_logReader(file, sizeof file);
  layout->logFile = file;
  std::string path = file;
  // Four splits remove the file name and three folders. "/r/m/user/log.1/tapir/a.log" shrinks to
  // "/r/m", and the split after the loop takes "m" as the model.
  for (int i = 0; i < 4; ++i) {
    if (!SplitLast(path, &path, nullptr)) return SlashNotFound(file);
  }
  std::string name;
  if (!SplitLast(path, nullptr, &name)) return SlashNotFound(file);
  layout->model = name;
  return true;
}

bool ModelName(COsCfgImpl* impl, OsCfgLayout* layout) {
  std::string name;
  switch (impl->m_eoscfgentity) {
    case OS_CFGENTITY_APPLICATION:
    // These entities have no model folder to read a name from, so the store's unique name stands
    // in for it.
    case OS_CFGENTITY_DLL: layout->model = impl->m_szFudge; break;
    case OS_CFGENTITY_DRIVER:
      if (!SplitLast(layout->moduleFolder, nullptr, &name)) {
        OS_CFG_LOG(64, "OsFilePathSplit failed...<%s>", layout->moduleFolder.c_str());
        return false;
      }
      layout->model = name;
      break;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY:
      if (!UtilityModel(layout)) return false;
      break;
    default: return EntityOk(impl->m_eoscfgentity);
  }
  // The name may have been taken from a module or log path, and it becomes a folder of the layout,
  // so it is checked whatever its source.
  if (OsCfgIsFolderName(layout->model.c_str())) return true;
  OS_CFG_LOG(64, "bad folder name...<%s>", layout->model.c_str());
  return false;
}

}  // namespace

namespace {

// Names for a caller before a store exists: the module folder's name, its vendor
// folder's name, the root and the company path.
bool CallerNames(const OsCfgLayout& layout, char* moduleFolder, size_t moduleFolderSize, char* vendor,
                 size_t vendorSize) {
  std::string folder = layout.moduleFolder, parent, name;
  if (!SplitLast(folder, &parent, &name)) return SlashNotFound(folder);
  // A module in a "lib" folder is named after the folder above it: "/opt/v/model/lib" gives the
  // module folder "model" and the vendor "v".
  if (strcasecmp(name.c_str(), "lib") == 0) {
    folder = parent;
    if (!SplitLast(folder, &parent, &name)) return SlashNotFound(folder);
  }
  if (moduleFolder && moduleFolderSize) SStrNcpy(moduleFolder, moduleFolderSize, name.c_str(), 63);
  // A path too short to have a vendor folder is an error only for a caller that asks for the
  // vendor: "/model" succeeds without it.
  if (vendor) {
    std::string above;
    if (!SplitLast(parent, nullptr, &above)) return SlashNotFound(parent);
    SStrCpy(vendor, vendorSize, above.c_str());
  }
  return true;
}

void UserMembers(COsCfgImpl* impl, const OsCfgLayout& layout) {
  const bool utility = IsUtility(impl->m_eoscfgentity);
  const std::string userRoot = Join(layout.root, layout.model), sharedUserRoot = Join(layout.sharedRoot, layout.model);
  Put(impl->m_szRootWriteableDirectory, layout.root);
  Put(impl->m_szSharedRootWriteableDirectory, layout.sharedRoot);
  Put(impl->m_szRootCommonDirectory, Join(layout.root, "common"));
  Put(impl->m_szSharedRootCommonDirectory, Join(layout.sharedRoot, "common"));
  Put(impl->m_szUserRootDirectory, userRoot);
  Put(impl->m_szSharedUserRootDirectory, sharedUserRoot);
  std::string common = "common";
  // Takes the unique name up to its first underscore, so "scan_tool" gives "scan". Without an
  // underscore the whole name is used.
  if (utility) common = std::string(impl->m_szFudge).substr(0, std::string(impl->m_szFudge).find('_'));
  Put(impl->m_szCommonDirectory, Join(userRoot, common));
  Put(impl->m_szSharedCommonDirectory, Join(sharedUserRoot, common));
  Put(impl->m_szSharedDeviceDirectory, Join(sharedUserRoot, "device"));
  const std::string user = strcmp(impl->m_szFudge, "nvq") == 0 ? "twain" : impl->m_szFudge;
  std::string logFolder;
  // Only utility entities have a log file here. For the others the split fails, and the empty
  // folder is not used.
  SplitLast(layout.logFile, &logFolder, nullptr);
  Put(impl->m_szUserDirectory, utility ? logFolder : Join(userRoot, user));
  // For a utility this member holds a marker, not a path. ConfigFileNames therefore uses the
  // shared common folder for utilities.
  Put(impl->m_szSharedUserDirectory, utility ? "(not valid)" : Join(sharedUserRoot, user));
  Put(impl->m_szDriverDirectory, impl->m_szUserDirectory);
  Put(impl->m_szModelDirectory, layout.model);
}

void RunMembers(COsCfgImpl* impl, const OsCfgLayout& layout) {
  const bool utility = IsUtility(impl->m_eoscfgentity);
  std::string real = layout.model, folder, name;
  if (impl->m_eoscfgentity == OS_CFGENTITY_DRIVER) SplitLast(layout.moduleFolder, nullptr, &real);
  // A utility takes the name of the folder above its module's folder: "/opt/v/model/bin" gives
  // "model". If the path is too short, the layout's model name stays.
  if (utility && SplitLast(layout.moduleFolder, &folder, nullptr)) SplitLast(folder, nullptr, &real);
  Put(impl->m_szModelDirectoryReal, real);
  // One run folder per store: a later layout of the same store keeps the first stamp,
  // so the folder its lock marks stays the one in use.
  if (!impl->m_szLogTimeStamp[0]) {
    OsTimeRecord now{};
    uint64_t micro = 0;
    (void)OsTimeGetUtc(&now, &micro);  // fails only for a null record
    (void)OsTimeFormatMicro(&now, micro, impl->m_szLogTimeStamp, OS_CFG_PATH);
  }
  // A utility joins the run whose log file it was given, so it uses that folder and does not start
  // a stamped one.
  const std::string log = utility ? std::string(impl->m_szUserDirectory)
                                  : Join(impl->m_szUserDirectory, std::string("log.") + impl->m_szLogTimeStamp);
  Put(impl->m_szLogDirectory, log);
  Put(impl->m_szTmpDirectory, Join(log, "tmp"));
  std::string work = log;
  // A utility's log lies one level inside the run folder. Going up from "log.1/tapir" to "log.1"
  // makes the firmware, ui and tapir folders match those of the process that owns the run.
  if (utility) SplitLast(log, &work, nullptr);
  Put(impl->m_szFwDirectory, Join(work, "firmware"));
  Put(impl->m_szUiDirectory, Join(work, "ui"));
  Put(impl->m_szTapirDirectory, Join(work, "tapir"));
  Put(impl->m_szLogFilename, utility ? layout.logFile : Join(work, std::string(impl->m_szFudge) + ".log"));
  Put(impl->m_szGuiFilename, Join(impl->m_szUserDirectory, "setup001.ini"));
  Put(impl->m_szSimulatorFilename, Join(impl->m_szCommonDirectory, "ramscan.txt"));
}

void PlatformMembers(COsCfgImpl* impl, const OsCfgLayout& layout) {
  std::string system = Known(OS_PORT_FOLDER_SYSTEM);
  // With an override the system folder is moved below that root too, so the layout stays inside
  // it.
  if (!layout.overrideRoot.empty()) system = Join(layout.overrideRoot, WithoutDrive(system));
  Put(impl->m_szSystemDirectory, Join(system, impl->m_szCompanyNameShort[0] ? impl->m_szCompanyNameShort : "norvane"));
  Put(impl->m_szMultimediaDirectory, Known(OS_PORT_FOLDER_MULTIMEDIA));
  const std::string desktop = Known(OS_PORT_FOLDER_DESKTOP);
  // Both members start out equal and may be empty when the platform knows no desktop.
  // CreateFolders then chooses a folder for the process's own one.
  Put(impl->m_szSharedDesktopDirectory, desktop);
  Put(impl->m_szDesktopDirectory, desktop);
  if (impl->m_szLocalLowDirectory[0]) {
    // Needs UserMembers to have run, since it appends the shared user root, without its drive, to
    // the company folder stored by Overrides.
    Put(impl->m_szLocalLowDirectory, Join(impl->m_szLocalLowDirectory, WithoutDrive(impl->m_szSharedUserRootDirectory)));
  }
}

void ConfigFileNames(COsCfgImpl* impl) {
  const bool utility = IsUtility(impl->m_eoscfgentity);
  const std::string own = utility ? impl->m_szCommonDirectory : impl->m_szUserDirectory;
  const std::string shared = utility ? impl->m_szSharedCommonDirectory : impl->m_szSharedUserDirectory;
  // The plain "const.ini" belongs to the unique name "nvq" outside utilities. Other stores use
  // their unique name, so "scan" reads "scan.ini".
  const std::string name = !utility && strcmp(impl->m_szFudge, "nvq") == 0 ? "const.ini" : std::string(impl->m_szFudge) + ".ini";
  Put(impl->m_szConfigFilenameConstIni, Join(own, "const.ini"));
  Put(impl->m_szSharedConfigFilenameConstIni, Join(shared, "const.ini"));
  Put(impl->m_szConfigFilename, Join(own, name));
  Put(impl->m_szSharedConfigFilename, Join(shared, name));
  // A shared const.ini, or failing that const.ini.txt, replaces the names chosen above. When
  // neither exists, the files named after the store stay in use.
  if (!OsFileExists(impl->m_szSharedConfigFilenameConstIni)) {
    SStrCat(impl->m_szSharedConfigFilenameConstIni, OS_CFG_PATH, ".txt");
    if (!OsFileExists(impl->m_szSharedConfigFilenameConstIni)) return;
    // The process's own name gets the same ending so that the pair stays matched. Its existence is
    // not tested.
    SStrCat(impl->m_szConfigFilenameConstIni, OS_CFG_PATH, ".txt");
  }
  Put(impl->m_szConfigFilename, impl->m_szConfigFilenameConstIni);
  Put(impl->m_szSharedConfigFilename, impl->m_szSharedConfigFilenameConstIni);
}

// Must follow ConfigFileNames, because the configuration file names are among the members copied.
// The device folder has no counterpart of its own and takes the common folder.
void SharedIsPrivate(COsCfgImpl* impl) {
  const struct {
    char* shared;
    const char* own;
  } pairs[] = {
      {impl->m_szSharedRootWriteableDirectory, impl->m_szRootWriteableDirectory},
      {impl->m_szSharedRootCommonDirectory, impl->m_szRootCommonDirectory},
      {impl->m_szSharedUserRootDirectory, impl->m_szUserRootDirectory},
      {impl->m_szSharedCommonDirectory, impl->m_szCommonDirectory},
      {impl->m_szSharedUserDirectory, impl->m_szUserDirectory},
      {impl->m_szSharedConfigFilenameConstIni, impl->m_szConfigFilenameConstIni},
      {impl->m_szSharedConfigFilename, impl->m_szConfigFilename},
      {impl->m_szSharedDesktopDirectory, impl->m_szDesktopDirectory},
      {impl->m_szSharedDeviceDirectory, impl->m_szCommonDirectory},
  };
  for (const auto& pair : pairs) Put(pair.shared, pair.own);
}

// The store goes on without a folder it could not make; later opens in it fail and say so.
void CreateFolder(const char* folder, const OsSecurityAttributes* access) {
  const EOSSTS status = OsFileCreateDirectory(folder, access);
  // A folder that is already there counts as success, so repeated layouts do not fill the log with
  // messages.
  if (status != OS_STS_SUCCESS && status != OS_STS_ALREADYEXISTS) {
    OS_CFG_LOG(1, "folder not created...<%s> %d", folder, static_cast<int>(status));
  }
}

void CreateFolders(COsCfgImpl* impl, const OsCfgLayout& layout) {
  const OsSecurityAttributes* access = OsCfgSecurityAttributes();
  // The root comes first because the folders made below lie inside it.
  CreateFolder(impl->m_szRootWriteableDirectory, access);
  std::string force;
  (void)OsPortEnvGetString("NVQ_FORCESETACCESS", &force);  // an unset variable leaves it empty
  // Access is changed only on request, by the store's flag or by a variable starting with '1'. An
  // unset variable leaves an empty string, whose first character reads as the terminator.
  if ((impl->m_blForceSetAccess || force[0] == '1') &&
      OsFileSetFullAccess(impl->m_szRootWriteableDirectory, 3) != OS_STS_SUCCESS) {
    OS_CFG_LOG(1, "access not set...<%s>", impl->m_szRootWriteableDirectory);
  }
  for (const char* folder : {impl->m_szRootCommonDirectory, impl->m_szCommonDirectory, impl->m_szUserDirectory}) {
    CreateFolder(folder, access);
  }
  // With an override, or when no desktop is known, user files go below the user root so that the
  // member still names a usable place.
  if (!layout.overrideRoot.empty() || !impl->m_szDesktopDirectory[0]) {
    Put(impl->m_szDesktopDirectory, Join(impl->m_szUserRootDirectory, "userfiles"));
    CreateFolder(impl->m_szDesktopDirectory, access);
  }
  // The result of the attempt is kept in the status, so a later layout of the same store does not
  // try again once it has changed.
  if (impl->m_i32LogFolderStatus == static_cast<int32_t>(OS_CFG_LOGFOLDER_NOT_CREATED)) {
    impl->m_i32LogFolderStatus = OsFileCreateDirectory(impl->m_szLogDirectory, access);
  }
  OsSetLastError(OS_ERROR_SUCCESS);
}

}  // namespace

// With a root buffer it reports names and creates nothing. Override files are not consulted in
// that mode, so the root returned comes from the argument path or the application data folder.
EOSSTS COsCfgImpl::SetDirectories(char* root, size_t rootSize, char* moduleFolder, size_t moduleFolderSize,
                                  char* vendor, size_t vendorSize, char* companyPath, size_t companySize) {
  // Callers may arrive here without SetDefaults, and the roots need the company folder name.
  if (!m_szRootDirectory[0]) Brand();
  ModuleFacts(this);
  OsCfgLayout layout;
  layout.moduleFolder = m_szHomeDirectory;
  while (layout.moduleFolder.size() > 1 && layout.moduleFolder.back() == OS_FILE_SEPARATOR) layout.moduleFolder.pop_back();
  if (root) {
    if (!CallerNames(layout, moduleFolder, moduleFolderSize, vendor, vendorSize)) return OS_STS_FAIL;
    Roots(this, &layout);
    if (companyPath) SStrCpy(companyPath, companySize, Join(layout.root, "nvq_norvane").c_str());
    SStrCpy(root, rootSize, layout.root.c_str());
    return OS_STS_SUCCESS;
  }
  // The entity and the unique name are checked before any path is built, so a bad store returns
  // without creating folders.
  if (!EntityOk(m_eoscfgentity)) return OS_STS_FAIL;
  // The unique name becomes a folder of the layout.
  if (!OsCfgIsFolderName(m_szFudge)) {
    OS_CFG_LOG(64, "bad folder name...<%s>", m_szFudge);
    return OS_STS_FAIL;
  }
  // Roots reads the override and writeable roots found here, so the order matters.
  Overrides(this, &layout);
  Roots(this, &layout);
  if (!ModelName(this, &layout)) return OS_STS_FAIL;
  // These stages build on each other: the run folders lie in the user folder, and the
  // configuration names use the user and common folders.
  UserMembers(this, layout);
  RunMembers(this, layout);
  PlatformMembers(this, layout);
  ConfigFileNames(this);
  if (layout.sharedIsPrivate) SharedIsPrivate(this);
  // Runs last, when the paths it creates have their final values.
  CreateFolders(this, layout);
  return OS_STS_SUCCESS;
}

bool OsCfgTwainDsmPath(char* out, size_t size, bool preferNew) {
  if (!out || size == 0) return false;
  // An alternate file named by the environment wins whatever preferNew says, provided it exists.
  if (GetEnv("NVQ_ALTERNATEDSM", nullptr, size, out, false) == OS_STS_SUCCESS && out[0] && OsFileExists(out)) return true;
  // Can be called before a store exists; the system folder is then empty and that lookup is
  // skipped.
  const char* system = g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_SYSTEMDIRECTORY) : "";
  if (preferNew && system && system[0]) {
    OsFilePathCopy(out, size, system);
    OsFilePathAppend(out, size, "TWAINDSM.DLL");
    if (OsFileExists(out)) return true;
  }
  // The failed attempts may have left a path in the buffer, so it is emptied to match the false
  // result.
  out[0] = '\0';
  return false;
}
