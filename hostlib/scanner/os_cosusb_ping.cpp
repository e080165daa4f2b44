// The lock-port ping: whether a network scanner's hub accepts a connection on its
// lock-out port. Every host process of the PC takes the ping byte for each attempt, so
// only one of them connects to a scanner's lock port at a time.
#include <cstdint>
#include <cstdlib>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

using scanner_cfg::Cfg;

// The wait for the ping byte: ForceNetPingLockTimeout, 1,000 ms when it is no number.
int32_t PingLockTimeout() {
  const char* text = Cfg(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT);
  char* end = nullptr;
  const long value = strtol(text, &end, 0);
  if (end == text) return 1000;
  if (value < 0) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

}  // namespace

bool COsUsb::Ping(const char* a_szHost, int32_t a_lLockPortOut, int32_t a_lLockPortIn, int32_t a_lTries,
                  int32_t a_lTimeoutMs) {
  (void)a_lLockPortIn;  // the hub's lock-in port plays no part in the test
  if (a_lTries == 0 || a_lTimeoutMs == 0) return true;

  char port[16];
  if (a_lLockPortOut == 0)
    SStrCpy(port, sizeof port, "5000");
  else
    (void)SStrPrintf(port, sizeof port, "%d", a_lLockPortOut);  // any int fits 16 bytes

  COsFile* file = OS_NEW(COsFile);
  if (file == nullptr) {
    OS_LOG(1, "usb>>> COsUsb::Ping: OsMemNew failed...");
    return true;
  }
  char path[1024];
  SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
  (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // too long: the open below fails
  (void)OsFilePathAppend(path, sizeof path, "ping");
  // Shared by every account's processes; 261 when it is there; the open tells the rest.
  (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());
  (void)OsFilePathAppend(path, sizeof path, "lock");

  bool opened = false;
  if (OsProcessGetIntegrity() == 1) {
    opened = file->Open(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) == OS_STS_SUCCESS;
    if (!opened)
      OS_LOG(1, "usb>>> COsUsb::Ping: device lock couldn't open <%s>, so we're going to do it in LocalLow...", path);
  }
  if (!opened) {
    const EOSSTS status =
        OsFileOpenShared(file, path, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...%s %d", path, status);
      OS_DELETE(file);
      return true;
    }
  }

  COsDnsResolver* resolver = OS_NEW(COsDnsResolver);
  if (resolver == nullptr) {
    OS_LOG(1, "usbpnp>>> COsUsb::Ping: OsMemNew failed...");
    OS_DELETE(file);
    return true;
  }
  char address[256];
  const EOSSTS resolved = resolver->QueryA(a_szHost, address, sizeof address);
  OS_DELETE(resolver);
  if (resolved != OS_STS_SUCCESS) {
    OS_LOG(4, "QueryA failed...<%s>", a_szHost != nullptr ? a_szHost : "");
    OS_DELETE(file);
    return false;
  }

  COsSocket* socket = OS_NEW(COsSocket);
  if (socket == nullptr) {
    OS_LOG(1, "usbpnp>>> COsUsb::Ping: OsMemNew failed...");
    OS_DELETE(file);
    return true;
  }
  const int32_t lockTimeout = PingLockTimeout();
  for (int32_t attempt = 0; attempt < a_lTries; ++attempt) {
    // The byte is held for one attempt only, so other processes interleave between tries.
    const EOSSTS locked = file->Lock(0, 1, lockTimeout, "ping", true);
    if (locked != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> COsUsb::Ping: Lock failed...<%s> %d", path, locked);
      socket->Close(false);
      OS_DELETE(socket);
      OS_DELETE(file);
      return true;
    }
    const EOSSTS connected = socket->Connect(address, port, "COsUsb::Ping:Lockportout", 0, 0, a_lTimeoutMs, false);
    if (connected == OS_STS_SUCCESS) {
      socket->Close(false);
      OS_DELETE(socket);
      (void)file->Unlock(0, 1);  // the file closes next, which ends the lock anyway
      OS_DELETE(file);
      return true;
    }
    (void)file->Unlock(0, 1);  // held just above: nothing to report if the release fails
  }
  OS_LOG(4, "usbpnp>>> COsUsb::Ping: Scanner not found...<%s> <%s> <%s>", path, address, port);
  socket->Close(false);
  OS_DELETE(socket);
  OS_DELETE(file);
  return false;
}
