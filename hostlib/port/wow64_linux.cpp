#include "hostlib/port/wow64.h"

#include <sys/utsname.h>

#include <cstring>

#include "hostlib/port/lasterror.h"

// Linux has no file-system redirection: 32-bit programs see the same folders.
bool OsPortWow64Functions(OsWow64Functions*) {
  OsSetLastError(OS_ERROR_NOT_SUPPORTED);
  return false;
}

int OsPortMachineBits() {
  struct utsname name;
  if (uname(&name) != 0) return OsPortProcessBits();
  return strstr(name.machine, "64") ? 64 : 32;
}

int OsPortProcessBits() { return static_cast<int>(8 * sizeof(void*)); }
