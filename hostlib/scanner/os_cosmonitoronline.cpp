// The online detector: the service's lock and the clients' test of it.
#include "hostlib/scanner/os_cosmonitoronline.h"

#include <cctype>
#include <cstring>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costime.h"

namespace {
constexpr int kTries = 5;
}

COsMonitorOnline::COsMonitorOnline(int32_t mode) : m_eosmonitormode(3), m_bService(0), m_szOnlineFile{}, m_posfile(nullptr) {
  const char* shared = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : "";
  SStrCpy(m_szOnlineFile, sizeof m_szOnlineFile, shared != nullptr ? shared : "");
  (void)OsFilePathAppend(m_szOnlineFile, sizeof m_szOnlineFile, "vudaduzidevaziro");  // too long: never found
  (void)OsFilePathAppend(m_szOnlineFile, sizeof m_szOnlineFile, "lists");
  // 261: the folder is there already; any other failure shows as an offline service.
  (void)OsFileCreateDirectory(m_szOnlineFile, OsCfgSecurityAttributes());
  (void)OsFilePathAppend(m_szOnlineFile, sizeof m_szOnlineFile, "online");

  char application[512];
  const char* app = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION) : "";
  SStrCpy(application, sizeof application, app != nullptr ? app : "");
  for (char* c = application; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  m_bService = strstr(application, "vudaduzidevaziro") != nullptr || strstr(application, "rareri") != nullptr;

  if (mode < 1 || mode > 4) {
    OS_LOG(1, "Unrecognized monitor mode...%d", mode);
    return;
  }
  m_eosmonitormode = mode;
  if (mode == 2) return;
  m_posfile = OS_NEW(COsFile);
  if (m_posfile == nullptr) OS_LOG(1, "OsMemNew failed...");
}

COsMonitorOnline::~COsMonitorOnline() {
  if (m_eosmonitormode == 2) {
    SetOffline();
    return;
  }
  OS_DELETE(m_posfile);
}

EOSSTS COsMonitorOnline::SetOnline() {
  if (m_eosmonitormode != 2) {
    OS_LOG(1, "Mode should be monitor...%d", m_eosmonitormode);
    return OS_STS_FAIL;
  }
  if (m_posfile != nullptr) {
    OS_LOG(1, "We're already online...");
    return OS_STS_SUCCESS;
  }
  COsFile* file = OS_NEW(COsFile);
  if (file == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  EOSSTS status = file->Open(m_szOnlineFile, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
  if (status == OS_STS_SUCCESS) status = file->Lock(0, 1, 3000, "COsMonitorOnline::SetOnline", true);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "OsMemNew failed...<%s>", m_szOnlineFile);
    OS_DELETE(file);  // closing gives back whatever the open held
    return status;
  }
  // Clients of other accounts open the file for reading and writing to test the lock:
  // it takes the library's shared access (the group of NVQ_SHAREDGROUP). Without it
  // only this account's clients see the service; the lock is held either way.
  if (OsFileSetFullAccess(m_szOnlineFile, 3) != OS_STS_SUCCESS) OS_LOG(4, "SetFullAccess failed...<%s>", m_szOnlineFile);
  m_posfile = file;
  return OS_STS_SUCCESS;
}

void COsMonitorOnline::SetOffline() {
  if (m_eosmonitormode != 2) {
    OS_LOG(1, "Mode should be monitor...%d", m_eosmonitormode);
    return;
  }
  if (m_posfile == nullptr) return;  // never online: the file, if any, is another service's
  OS_DELETE(m_posfile);              // closing gives the lock back
  // A file already gone changes nothing for the clients: they find it missing either way.
  (void)OsFileDelete(m_szOnlineFile, OS_FILETYPE_FILE, false, false);
}

bool COsMonitorOnline::IsOnline() {
  if (m_eosmonitormode == 2 || m_bService) return m_posfile != nullptr;
  if (m_posfile == nullptr) {
    OS_LOG(1, "vudaduzidevaziro is offline...");
    return false;
  }
  // One failed try of a stage: the retry line, the installer check, a second's wait.
  auto retry = [this](int* count) -> int {
    ++*count;
    OS_LOG(1, "vudaduzidevaziro maybe be offline, retrying...%d of %d", *count, kTries);
    if (OsUsbInstallerRunning(3, nullptr)) {
      OS_LOG(1, "installer is running...");
      return -1;
    }
    (void)OsSleep(1000, __FILE__, __LINE__);  // the wait has no failure that matters here
    if (*count >= kTries) {
      OS_LOG(1, "vudaduzidevaziro is offline...");
      return -1;
    }
    return 0;
  };
  int count = 0;
  while (OsFileExists(m_szOnlineFile) == 0)
    if (retry(&count) != 0) return false;
  count = 0;
  while (m_posfile->Open(m_szOnlineFile, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE,
                         OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
    if (retry(&count) != 0) return false;
  count = 0;
  for (;;) {
    if (m_posfile->LockTest(0, 1) == OS_STS_BUSY) {
      (void)m_posfile->Close();  // a test-only handle; its close has nothing to report
      return true;
    }
    if (retry(&count) != 0) {
      (void)m_posfile->Close();  // as above
      return false;
    }
  }
}
