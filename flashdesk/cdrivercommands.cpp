/*
 * Loads a driver library and talks to it through one function that takes an XML task and returns
 * an XML reply. Init must bind that function first; until then the other operations log and fail
 * without sending. Each operation writes its task into the one shared task buffer, and Send then
 * numbers it, calls the driver and reduces the reply to success or failure. The scratch buffer is
 * shared too, by the library path and by reply parsing, so its content does not outlive a step.
 */
#include "flashdesk/cdrivercommands.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfile.h"

class CDriverCommandsImpl {
 public:
  CDriverCommandsImpl() : m_osxmltask(nullptr, OS_XMLTASK_MIN_CAPACITY) {}
  ~CDriverCommandsImpl() {
    // The pointer leads into the library, so it is dropped before the library is unloaded.
    m_pfnDriverEntry = nullptr;
    m_osfile.SharedLibraryFree();
  }
  CDriverCommandsImpl(const CDriverCommandsImpl&) = delete;
  CDriverCommandsImpl& operator=(const CDriverCommandsImpl&) = delete;

  // Numbers the finished task, hands it to the driver and gives its reply (may be null).
  const char* SendTask();
  // 0 only for a reply whose first element is reportstatus with the status "success".
  EOSSTS CheckReportStatus(const char* reply);
  // A task of one empty command element, sent and checked.
  EOSSTS EmptyTask(const char* name);
  EOSSTS Send() { return CheckReportStatus(SendTask()); }

  COsFile m_osfile;
  COsXmlTask m_osxmltask;
  COsXml m_osxml;
  // Raised before each use, so the first task is number 1, and counted on for the life of the
  // object.
  int32_t m_nTaskId = 0;
  // Null until Init finds the function; BOUND_CHECK relies on that.
  DriverEntryProc m_pfnDriverEntry = nullptr;
  // Holds the library path during Init and later an element name or value from a reply.
  char m_szScratch[512] = {};
};

namespace {

constexpr const char* kMissing = "m_pdrivercommandsimpl is null...";

// Messages outside the always-written levels are formatted only while logging is on.
#define TRACE(level, ...)                                                        \
  do {                                                                           \
    if (OsLogGetLevel()) OsLogMessage(__FILE__, __LINE__, (level), __VA_ARGS__); \
  } while (0)
#define IMPL_CHECK() OS_IMPL_CHECK(m_pdrivercommandsimpl, 64, kMissing, OS_STS_FAIL)

// Null when there is no configuration object, so callers must test the result before using it.
const char* CfgValue(uint32_t tag) { return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr; }

// Just "0" and "1" have a fixed meaning; other text, the empty string included, gives "custom".
const char* LoggingSwitch(const char* debug) {
  if (strcasecmp(debug, "0") == 0) return "off";
  if (strcasecmp(debug, "1") == 0) return "on";
  return "custom";
}

// The library path of Init into path (512 bytes); false (logged) when it cannot be made.
bool DriverLibraryPath(const char* driverName, bool dotted, char* path, size_t size) {
  char fileName[kDriverNameSize];
  // The buffer takes 31 characters, so the four of "nvq_" leave 27 for an undotted name, while a
  // dotted one may use all 31.
  if (SStrPrintf(fileName, sizeof fileName, dotted ? "%s" : "nvq_%s", driverName) < 0) {
    OS_LOG(1, "driver file name does not fit...<%s>", driverName);
    return false;
  }
  const char* systemDirectory = CfgValue(OS_CFGTAG_SYSTEMDIRECTORY);
  if (!systemDirectory || !*systemDirectory) {
    OS_LOG(1, "SystemDirectory is not set...");
    return false;
  }
  OsFilePathCopy(path, size, systemDirectory);
  // An empty result after the copy is taken to mean that the directory was too long for path.
  if (!*path) return OS_LOG(1, "SystemDirectory does not fit...<%s>", systemDirectory), false;
  // The last folder is replaced here: /opt/a/b becomes /opt/a/corvel. A path without a separator
  // is dropped whole, which leaves the relative folder corvel.
  if (dotted && strstr(fileName, "crvl_")) {
    uint32_t folderLength = 0;
    char* last = nullptr;
    OsFilePathSplit(path, &folderLength, &last);
    // Only what follows the last separator goes: a trailing one keeps the last folder.
    path[last == path ? 0 : folderLength + 1] = '\0';
    OsFilePathAppend(path, size, "corvel");
  }
  // The cast gives the list one element type, const char*; the char array alone would be deduced
  // as char* and the loop would not compile.
  for (const char* part : {static_cast<const char*>(fileName), "lib", "driver"}) OsFilePathAppend(path, size, part);
  return true;
}

}  // namespace

// Reads the source once and writes to a separate string, so the '&' of an entity just written is
// not escaped again. Null text gives an empty result.
void XmlEscapeText(const char* text, std::string* out) {
  out->clear();
  for (const char* p = text ? text : ""; *p; ++p) {
    switch (*p) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&apos;"; break;
      default: *out += *p;
    }
  }
}

CDriverCommands::CDriverCommands() : m_pdrivercommandsimpl(OS_NEW(CDriverCommandsImpl)) {}

CDriverCommands::~CDriverCommands() { OS_DELETE(m_pdrivercommandsimpl); }

// Builds the path, loads the library and looks up the entry point, stopping at the first step that
// fails. The path stays in the scratch buffer so that the log lines can show it.
EOSSTS CDriverCommands::Init(const char* driverName, bool dotted) {
  IMPL_CHECK();
  TRACE(2, ">>> CDriverCommands::Init()");
  CDriverCommandsImpl& impl = *m_pdrivercommandsimpl;
  if (!driverName) return OS_LOG(64, "a_szDriverName is null..."), OS_STS_FAIL;
  if (!DriverLibraryPath(driverName, dotted, impl.m_szScratch, sizeof impl.m_szScratch)) return OS_STS_FAIL;
  if (impl.m_osfile.SharedLibraryLoad(impl.m_szScratch, static_cast<EOSFILEOPEN>(1), nullptr, 0) != OS_STS_SUCCESS) {
    OS_LOG(1, "LoadLibrary <%s> could not find or load DLL file...", impl.m_szScratch);
    return OS_STS_FAIL;
  }
  // The address is valid only while m_osfile keeps the library loaded.
  impl.m_pfnDriverEntry = reinterpret_cast<DriverEntryProc>(
      impl.m_osfile.SharedLibraryGetProc("DriverEntry", OS_FILE_MODULE_OWN, OS_FILEPROC_EXPORT));
  if (!impl.m_pfnDriverEntry) {
    OS_LOG(1, "Unabled to load the 'DriverEntry' function for the <%s> library", impl.m_szScratch);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Needs a finished task in the buffer and a bound entry point; BOUND_CHECK in the public
// operations ensures the latter.
const char* CDriverCommandsImpl::SendTask() {
  m_osxmltask.SetId(++m_nTaskId);
  TRACE(8, "");
  TRACE(8, "<EXE2DRV>%s</EXE2DRV>", m_osxmltask.GetBuffer());
  // The last error is cleared on both sides of the call, so the driver does not see an old one and
  // later code does not see the driver's.
  OsSetLastError(OS_ERROR_SUCCESS);
  const char* reply = m_pfnDriverEntry(m_osxmltask.GetBuffer());
  OsSetLastError(OS_ERROR_SUCCESS);
  TRACE(8, "<DRV2EXE>%s</DRV2EXE>", reply);
  return reply;
}

// Walks down two levels: the first NodeChild must reach reportstatus, the second its first child,
// whose value decides. The name of that child is not compared. Once a document is loaded, each way
// out frees it.
EOSSTS CDriverCommandsImpl::CheckReportStatus(const char* reply) {
  EOSSTS status = m_osxml.DocumentLoad(reply);
  if (status != OS_STS_SUCCESS) return OS_LOG(1, "Fail to DocumentLoad...%d", static_cast<int>(status)), OS_STS_FAIL;
  status = m_osxml.NodeChild();
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "Fail to get the NodeChild...%d", static_cast<int>(status));
    m_osxml.DocumentFree();
    return OS_STS_FAIL;
  }
  m_szScratch[0] = '\0';
  if (m_osxml.NodeGetName(m_szScratch, sizeof m_szScratch) != OS_STS_SUCCESS ||
      strcmp(m_szScratch, "reportstatus") != 0) {
    OS_LOG(1, "Fail to get the <reportstatus>...");
    m_osxml.DocumentFree();
    return OS_STS_FAIL;
  }
  // Emptied again so that the element name just read cannot be taken for the status value.
  m_szScratch[0] = '\0';
  const bool valued =
      m_osxml.NodeChild() == OS_STS_SUCCESS && m_osxml.NodeGetValue(m_szScratch, sizeof m_szScratch) == OS_STS_SUCCESS;
  // The value was copied to the scratch buffer, so the document can go before the comparison.
  m_osxml.DocumentFree();
  return valued && strcmp(m_szScratch, "success") == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS CDriverCommandsImpl::EmptyTask(const char* name) {
  m_osxmltask.BeginTask(0, 0, nullptr);
  m_osxmltask.OpenTag(name, 1);
  m_osxmltask.CloseTag(name);
  m_osxmltask.EndTask();
  return Send();
}

// Every task goes through here: a channel that was never bound sends nothing.
#define BOUND_CHECK()                                                                                                \
  do {                                                                                                               \
    IMPL_CHECK();                                                                                                    \
    if (!m_pdrivercommandsimpl->m_pfnDriverEntry) return OS_LOG(64, "DriverEntry is null, Init first..."), OS_STS_FAIL; \
  } while (0)

// Announces the caller and its logging settings. RunDownload sends this first, ahead of the
// session.
EOSSTS CDriverCommands::InterfaceOpen() {
  BOUND_CHECK();
  COsXmlTask& task = m_pdrivercommandsimpl->m_osxmltask;
  const char* debug = CfgValue(OS_CFGTAG_DEBUG);
  // A missing setting is handled as empty text, since both the escaping and the switch below read
  // a string.
  if (!debug) debug = "";
  std::string level;
  XmlEscapeText(debug, &level);
  const char* version = g_poscfg ? g_poscfg->GetVersion() : nullptr;
  task.BeginTask(0, 0, nullptr);
  task.OpenTag("interfaceopen", 1);
  task.AddElement("callername", "flashdesk", false);
  task.AddElement("versioncallername", version ? version : "", false);
  task.OpenTag("debug", 2);
  // The switch is derived from the raw setting and the level carries its escaped text: "1" gives
  // logging "on" with level 1, "5" gives "custom" with level 5.
  task.AddElement("logging", LoggingSwitch(debug), false);
  task.AddElement("logginglevel", level.c_str(), false);
  task.AddElement("imagesfromscanner", "off", false);
  task.AddElement("imagestoapp", "off", false);
  task.CloseTag("debug");
  task.OpenTag("simulate", 2);
  task.AddElement("simulation", "false", false);
  task.CloseTag("simulate");
  task.CloseTag("interfaceopen");
  task.EndTask();
  return m_pdrivercommandsimpl->Send();
}

EOSSTS CDriverCommands::SessionBegin() {
  BOUND_CHECK();
  COsXmlTask& task = m_pdrivercommandsimpl->m_osxmltask;
  task.BeginTask(0, 0, nullptr);
  task.OpenTag("sessionbegin", 1);
  task.AddElement("monitorbuttonevents", "false", false);
  task.AddElement("language", "auto", false);
  task.AddElement("ui", "none", false);
  task.OpenTag("profileitem", 2);
  task.AddElementCdata("value", "Default");
  task.CloseTag("profileitem");
  task.AddElement("compressionallowed", "true", false);
  task.CloseTag("sessionbegin");
  task.EndTask();
  return m_pdrivercommandsimpl->Send();
}

// Sends the path and size of the package, not its content. The file is opened and measured first,
// so an unreadable package fails before the driver hears of it.
EOSSTS CDriverCommands::DownloadBegin(const char* packagePath) {
  BOUND_CHECK();
  COsFile package;
  // Opened without sharing, which is why the file is closed again before the task is sent.
  if (package.Open(packagePath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE) != OS_STS_SUCCESS) {
    OS_LOG(1, "Failed to open file %s...", packagePath);
    return OS_STS_FAIL;
  }
  uint64_t size = 0;
  const EOSSTS sized = package.Size64(&size);
  (void)package.Close();
  if (sized != OS_STS_SUCCESS) return OS_LOG(1, "Failed to size file %s...", packagePath), OS_STS_FAIL;
  std::string path;
  XmlEscapeText(packagePath, &path);
  // The largest 64-bit size has 20 digits, which with the terminator needs 21 characters.
  char sizeText[24];
  // The cast matches %llu, because uint64_t may be unsigned long on the platform.
  snprintf(sizeText, sizeof sizeText, "%llu", static_cast<unsigned long long>(size));
  COsXmlTask& task = m_pdrivercommandsimpl->m_osxmltask;
  task.BeginTask(0, 0, nullptr);
  task.OpenTag("downloadbegin", 1);
  task.OpenTag("datafile", 2);
  task.AddElement("filename", path.c_str(), false);
  task.AddElement("datasize", sizeText, false);
  // Offset 0 together with the full file size covers the whole package.
  task.AddElement("dataoffset", "0", false);
  task.CloseTag("datafile");
  task.CloseTag("downloadbegin");
  task.EndTask();
  return m_pdrivercommandsimpl->Send();
}

EOSSTS CDriverCommands::DownloadRun() {
  BOUND_CHECK();
  return m_pdrivercommandsimpl->EmptyTask("downloadrun");
}

EOSSTS CDriverCommands::DownloadEnd() {
  BOUND_CHECK();
  return m_pdrivercommandsimpl->EmptyTask("downloadend");
}

EOSSTS CDriverCommands::SessionEnd() {
  BOUND_CHECK();
  return m_pdrivercommandsimpl->EmptyTask("sessionend");
}

// Ends the conversation but leaves the library loaded; destroying the object unloads it.
EOSSTS CDriverCommands::InterfaceClose() {
  BOUND_CHECK();
  return m_pdrivercommandsimpl->EmptyTask("interfaceclose");
}
