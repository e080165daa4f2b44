// The wait for the still-image service's library instances: a presence check made
// while that service is still starting would declare a USB scanner absent.
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/env.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

// The still-image service as the service manager names it.
constexpr const char* kStillImageService = "stisvc.exe";
constexpr int32_t kTotalMs = 5000;
constexpr int32_t kPassMs = 250;
constexpr int32_t kFolderStepMs = 500;
constexpr int32_t kFolderLimitMs = 30000;

using scanner_cfg::Cfg;

bool ExistsIn(const char* folder, const char* name, char* path, size_t size) {
  SStrCpy(path, size, folder);
  (void)OsFilePathAppend(path, size, name);  // too long: not found
  return OsFileExists(path) != 0;
}

// Whether the connection is the still-image driver itself or holds the interrupts' pause.
bool Exempt(COsUsb* usb) { return usb != nullptr && usb->StillImageOrPaused(); }

bool DriverPresent() {
  char lib[OS_FILE_PATH_SIZE];
  SStrCpy(lib, sizeof lib, Cfg(OS_CFGTAG_SYSTEMDIRECTORY));
  (void)OsFilePathAppend(lib, sizeof lib, Cfg(OS_CFGTAG_MODELDIRECTORY));
  (void)OsFilePathAppend(lib, sizeof lib, "lib");
  char path[OS_FILE_PATH_SIZE];
  return ExistsIn(lib, "wia.so", path, sizeof path) || ExistsIn(lib, "acqdrv.so", path, sizeof path);
}

// One pass over the "log.*" folders; the total becomes the limit once one is online.
void Pass(OsFileInfo* find, int32_t* total) {
  char pattern[OS_FILE_PATH_SIZE];
  SStrCpy(pattern, sizeof pattern, Cfg(OS_CFGTAG_USERROOTDIRECTORY));
  (void)OsFilePathAppend(pattern, sizeof pattern, "wia");
  (void)OsFilePathAppend(pattern, sizeof pattern, "log.*");
  for (EOSSTS found = OsFileFindFirst(pattern, find); found == OS_STS_SUCCESS; found = OsFileFindNext(find)) {
    if (find->u32OsFileType != OS_FILETYPE_DIRECTORY) continue;
    char folder[OS_FILE_PATH_SIZE];
    SStrCpy(folder, sizeof folder, find->szPath);
    char path[OS_FILE_PATH_SIZE];
    for (int32_t waited = 0; waited < kFolderLimitMs;) {
      if (!ExistsIn(folder, "log.lock", path, sizeof path)) break;
      if (ExistsIn(folder, "notcomplete", path, sizeof path)) {
        OS_LOG(4, "WaitForWia>>> notcomplete...<%s>", path);
      } else if (ExistsIn(folder, "online", path, sizeof path)) {
        OS_LOG(4, "WaitForWia>>> online...<%s>", path);
        *total = kTotalMs;
        break;
      }
      (void)OsSleep(kFolderStepMs, __FILE__, __LINE__);  // a short sleep is no failure
      waited += kFolderStepMs;
    }
  }
  (void)OsFileFindClose(find);  // nothing left to release when the walk ended by itself
}

}  // namespace

void WaitForWia(COsUsb* usb) {
  OS_LOG(4, "WaitForWia>>> enter...");
  OsFileInfo* find = g_posmem != nullptr ? static_cast<OsFileInfo*>(OsMemAlloc(
                                               sizeof(OsFileInfo), __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr))
                                         : nullptr;
  if (find == nullptr) {
    OS_LOG(1, "WaitForWia>>> OsMemAlloc failed...");
    OS_LOG(1, "WaitForWia>>> exit...");
    return;
  }
  char disabled[512] = {};
  if (Exempt(usb)) {
    OS_LOG(4, "WaitForWia>>> we're not waiting for WIA (either we are WIA or we own interrupts)...");
  } else if (OsPortEnvGet("NVQ_WIADISABLED", disabled, sizeof disabled) != 0 && disabled[0] == '1') {
    OS_LOG(4, "WaitForWia>>> NVQ_WIADISABLED is set, so we won't wait...");
  } else if (!DriverPresent()) {
    OS_LOG(4, "WaitForWia>>> wia.dll and acqdrv.dll not found, so we won't wait...");
  } else if (OsProcessFind(kStillImageService, true, nullptr, 0) != OS_STS_SUCCESS) {
    OS_LOG(4, "WaitForWia>>> WIA isn't running, so we won't wait...");
  } else {
    for (int32_t total = 0; total < kTotalMs;) {
      Pass(find, &total);
      if (total < kTotalMs) (void)OsSleep(kPassMs, __FILE__, __LINE__);
      total += kPassMs;
    }
  }
  OS_LOG(4, "WaitForWia>>> exit...");
  OsMemFree(find, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
}
