#pragma once
// Whether the host-side scanner service is online: the service holds a lock on the
// first byte of its online file for as long as it monitors; a client counts it online
// while that file exists and its first byte is locked by someone else. The client side.
#include <cstdint>

#include "hostlib/base/os_types.h"

class COsFile;

class COsMonitorOnline {
 public:
  // Monitor mode 1 to 4; any other value logs and becomes 3 without a file object.
  explicit COsMonitorOnline(int32_t mode);
  ~COsMonitorOnline();
  COsMonitorOnline(const COsMonitorOnline&) = delete;
  COsMonitorOnline& operator=(const COsMonitorOnline&) = delete;

  // True while the service holds the online file's first byte; up to five tries a
  // stage, one second apart; false at once while an installer runs.
  bool IsOnline();
  const char* OnlineFile() const { return m_szOnlineFile; }
  // The service: opens (making it when missing) the online file and locks its first
  // byte, waiting up to 3 seconds for it. 0 while the lock is held (also when it was
  // already); 1 in another mode; else the failed open's or lock's status.
  EOSSTS SetOnline();
  // The service: gives the lock back and deletes the online file, when this object held
  // it (a service that never got the lock leaves the holder's file alone).
  void SetOffline();

 private:
  int32_t m_eosmonitormode;
  uint8_t m_bService;
  char m_szOnlineFile[512];
  COsFile* m_posfile;
};

// Test seam: answers the scanner-service mode's online test instead of the online file.
typedef bool (*COsMonitorOnlineFactory)();
void OsUsbSetOnlineFactory(COsMonitorOnlineFactory factory);
