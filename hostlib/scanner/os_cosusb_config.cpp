// The driver's device configuration, the installer check and the scanner-service mode.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/env.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

// Linux programs carry no suffix; shared libraries end in ".so".
constexpr const char kProgramSuffix[] = "";
// OsUsbDriverLibraryPath compares this with the last 3 characters of the path, so a suffix of
// another length needs that number changed too.
constexpr const char kLibrarySuffix[] = ".so";

// Nothing is written to the byte here: that it reads as an empty text rests on OsMemAlloc handing
// out zeroed memory.
char* EmptyText() {
  return static_cast<char*>(OsMemAlloc(1, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
}

using scanner_cfg::Cfg;

}  // namespace

// Each failure ends in an allocated empty text, so the caller frees the result in the same way
// whether or not the resource could be read.
char* OsUsbDeviceConfig(const char* module) {
  const char* shown = module != nullptr ? module : "";
  COsResource* resource = OS_NEW(COsResource);
  if (resource == nullptr) {
    OS_LOG(1, "Open failed...<%s>", shown);
    return EmptyText();
  }
  const bool own = module == nullptr || module[0] == '\0';
  if (resource->Load(own ? OS_RESOURCE_LOCAL : module, "DEVICECONFIG", OS_RESOURCE_RAWDATA) != OS_STS_SUCCESS) {
    OS_LOG(4, "Open failed...<%s>", shown);
    OS_DELETE(resource);
    return EmptyText();
  }
  const uint32_t size = resource->GetSize();
  // The size is widened before 1 is added, so a 32-bit size at its maximum does not wrap to 0
  // where size_t has 64 bits.
  char* copy = static_cast<char*>(
      OsMemAlloc(static_cast<size_t>(size) + 1, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (copy == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...<%s>", shown);
    OS_DELETE(resource);
    return EmptyText();
  }
  // An empty resource skips the copy, as memcpy must not be given a null source even for zero
  // bytes.
  if (size != 0) memcpy(copy, resource->GetData(), size);
  copy[size] = '\0';
  // Deleted only after the copy, since GetData is read from this object.
  OS_DELETE(resource);
  return copy;
}

void OsUsbDriverLibraryPath(char* dest, size_t size) {
  SStrCpy(dest, size, Cfg(OS_CFGTAG_SYSTEMDIRECTORY));
  (void)OsFilePathAppend(dest, size, Cfg(OS_CFGTAG_MODELDIRECTORYREAL));  // too long: not found
  (void)OsFilePathAppend(dest, size, "lib");
  (void)OsFilePathAppend(dest, size, "device");
  // The ending is tested so that ".so" is not added twice; the length test keeps the comparison
  // from starting before the text.
  const size_t length = strlen(dest);
  if (length < 3 || strcmp(dest + length - 3, kLibrarySuffix) != 0) SStrCat(dest, size, kLibrarySuffix);
}

bool OsUsbInstallerRunning(uint32_t which, uint64_t* processId) {
  if (processId != nullptr) *processId = 0;
  const char* names[3];
  int count = 0;
  // The uninstaller is looked for first, so with which = 3 and both programs running its process
  // id is the one reported. With neither bit set no name is listed and the answer is false.
  if (which & 2) names[count++] = "UNWISE.EXE";
  if (which & 1) {
    names[count++] = "set_up_wizard.exe";
    names[count++] = "SET_UP~1.EXE";
  }
  for (int i = 0; i < count; ++i) {
    uint64_t id = 0;
    if (OsProcessFind(names[i], false, &id, 1) == OS_STS_SUCCESS) {
      if (processId != nullptr) *processId = id;
      return true;
    }
  }
  return false;
}

// Searches the library's device list for the scanner service's marker. With out given, the caller
// receives the reduced text and must free it, also when the answer is false; out is null only when
// no text could be had.
bool OsUsbDeviceUsesScannerService(const char* library, char** out) {
  if (out != nullptr) *out = nullptr;
  char* text = OsUsbDeviceConfig(library);
  if (text == nullptr) {
    OS_LOG(1, "OsUsbDeviceConfig failed...<%s>", library != nullptr ? library : "");
    return false;
  }
  if (text[0] != '\0') {
    // Reduced in place to the device list; a configuration without one keeps nothing.
    (void)OsXmlGetTagValue(text, "<devdevicelist>", "</devdevicelist>", text, strlen(text) + 1, true);
  }
  const bool uses = strstr(text, kOsUsbScannerServiceMarker) != nullptr;
  if (uses)
    OS_LOG(4, "usbpnp>>> Device DLL uses nqscannerservice...<%s>", library != nullptr ? library : "");
  else
    OS_LOG(4, "usbpnp>>> Device DLL doesn't use nqscannerservice...<%s>", library != nullptr ? library : "");
  if (out != nullptr)
    *out = text;
  else
    OsMemFree(text, __FILE__, __LINE__, 0, true);
  return uses;
}

namespace {

// The first call's decision, published once; later calls read it.
std::once_flag g_serviceModeOnce;
// Holds Decide's first answer and is never updated by later online tests; ScannerServiceMode uses
// it afterwards only to tell the legacy path from the list path.
int g_serviceMode = 0;
// Filled by Decide and kept for OnlineMode's log lines. It stays empty when ForceProbe is 1,
// because Decide returns before building the path.
char g_szServiceProgram[512];
COsMonitorOnlineFactory g_onlineFactory = nullptr;

// The online test of the list path: 2 online, else 1.
int OnlineMode() {
  bool online = false;
  if (g_onlineFactory != nullptr) {
    online = g_onlineFactory();
  } else {
    // Made anew and deleted for each test, so no online state is carried from one call to the
    // next. A failed allocation counts as not running.
    COsMonitorOnline* monitor = OS_NEW(COsMonitorOnline, 3);
    if (monitor == nullptr) {
      OS_LOG(1, "OsMemNew failed...");
      OS_LOG(4, "usbpnp>>> nqscannerservice isn't running...<%s>", g_szServiceProgram);
      return OS_USB_SERVICEMODE_LIST;
    }
    online = monitor->IsOnline();
    OS_DELETE(monitor);
  }
  if (online) {
    OS_LOG(4, "usbpnp>>> nqscannerservice is running...");
    return OS_USB_SERVICEMODE_RUNNING;
  }
  OS_LOG(4, "usbpnp>>> nqscannerservice isn't running...<%s>", g_szServiceProgram);
  return OS_USB_SERVICEMODE_LIST;
}

// The force number comes from the environment, else the device constants, else the configuration.
// 0 and 1 settle the mode at once; any other number leads to the checks of the device library and
// the service program.
int Decide() {
  char forced[16] = "";
  long force = 0;
  if (OsPortEnvGet("NVQ_FORCEPROBE", forced, sizeof forced) != 0 && forced[0] != '\0') {
    // A non-empty environment value wins even when it is no number: "abc" gives 0 and so the
    // legacy path. Base 10 also reads "0x1" as 0, while the configuration's value below is read
    // with base 0 and gives 1.
    force = strtol(forced, nullptr, 10);
  } else {
    // The device constants: CONST.INI.SHARED without its file name and last folder,
    // then device/const.ini.
    char path[1024];
    SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_CONST_INI_SHARED));
    // Two cuts, for the file name and then its folder: "/a/b/c.ini" becomes "/a/b", then "/a", and
    // the appends make "/a/device/const.ini".
    for (int cut = 0; cut < 2; ++cut) {
      char* slash = strrchr(path, '/');
      if (slash == nullptr) {
        path[0] = '\0';
        break;
      }
      *slash = '\0';
    }
    (void)OsFilePathAppend(path, sizeof path, "device");  // a path that does not fit reads no key
    (void)OsFilePathAppend(path, sizeof path, "const.ini");
    char key[16] = "";
    if (path[0] != '\0' && g_poscfg != nullptr &&
        g_poscfg->ProfileGet(path, "dsidentity", "ForceProbe", key, sizeof key) == OS_STS_SUCCESS && key[0] != '\0')
      force = strtol(key, nullptr, 10);
    else
      force = strtol(Cfg(OS_CFGTAG_FORCEPROBE), OsCfgEndPtr(), 0);
  }
  if (force == 0) {
    OS_LOG(4, "usbpnp>>> nqscannerservice ForceProbe=0, legacy path...");
    return OS_USB_SERVICEMODE_LEGACY;
  }
  if (force == 1) {
    OS_LOG(4, "usbpnp>>> nqscannerservice ForceProbe=1, force pnp.list path...");
    return OS_USB_SERVICEMODE_LIST;
  }
  OS_LOG(4, "usbpnp>>> nqscannerservice ForceProbe=%d, we'll figure it out...", static_cast<int>(force));
  char application[512];
  SStrCpy(application, sizeof application, Cfg(OS_CFGTAG_APPLICATION));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char* c = application; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  // An application name containing either text skips the device library check, but still needs the
  // service program to exist below.
  if (strstr(application, "vudaduzidevaziro") == nullptr && strstr(application, "rareri") == nullptr) {
    char library[1024];
    OsUsbDriverLibraryPath(library, sizeof library);
    if (!OsUsbDeviceUsesScannerService(library, nullptr)) {
      OS_LOG(4, "usbpnp>>> nqscannerservice Device DLL doesn't use nqscannerservice...<%s>", library);
      return OS_USB_SERVICEMODE_LEGACY;
    }
  }
  SStrCpy(g_szServiceProgram, sizeof g_szServiceProgram, Cfg(OS_CFGTAG_SYSTEMDIRECTORY));
  (void)OsFilePathAppend(g_szServiceProgram, sizeof g_szServiceProgram, "vudaduzidevaziro");
  (void)OsFilePathAppend(g_szServiceProgram, sizeof g_szServiceProgram, "vudaduzidevaziro");
  SStrCat(g_szServiceProgram, sizeof g_szServiceProgram, kProgramSuffix);
  // Without the program file the legacy answer holds for the rest of the process, even if the file
  // appears later.
  if (OsFileExists(g_szServiceProgram) == 0) {
    OS_LOG(4, "usbpnp>>> nqscannerservice not found...<%s>", g_szServiceProgram);
    return OS_USB_SERVICEMODE_LEGACY;
  }
  return OnlineMode();
}

}  // namespace

// The factory replaces the monitor object entirely: OnlineMode takes its answer as the online
// state. Null brings the monitor back.
void OsUsbSetOnlineFactory(COsMonitorOnlineFactory factory) { g_onlineFactory = factory; }

int COsUsb::ScannerServiceMode() {
  bool first = false;
  std::call_once(g_serviceModeOnce, [&first] {
    first = true;
    g_serviceMode = Decide();
  });
  // The first caller returns Decide's answer directly, which spares a second online test. Later
  // callers keep a legacy answer, while a list answer is tested again, so it can move between 1
  // and 2 as the service starts and stops.
  if (first || g_serviceMode == OS_USB_SERVICEMODE_LEGACY) return g_serviceMode;
  return OnlineMode();
}
