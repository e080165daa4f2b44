// The names of the transport's driver errors (both builds).
#include <cstdio>

#include "hostlib/port/usbpipe.h"

// Maps a transport error code to printable text: a string literal for a listed code, otherwise a
// name built from the number. Literals stay valid for the whole run, while a built name lives in a
// buffer that the same thread's next unlisted code overwrites.
const char* OsPortUsbErrorName(uint32_t error) {
  switch (error) {
    case OS_PORT_USBERR_SUCCESS: return "ERROR_SUCCESS";
    case OS_PORT_USBERR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case OS_PORT_USBERR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
    case OS_PORT_USBERR_NOT_READY: return "ERROR_NOT_READY";
    case OS_PORT_USBERR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
    case OS_PORT_USBERR_NOT_SUPPORTED: return "ERROR_NOT_SUPPORTED";
    case OS_PORT_USBERR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
    case OS_PORT_USBERR_SEM_TIMEOUT: return "ERROR_SEM_TIMEOUT";
    case OS_PORT_USBERR_OPERATION_ABORTED: return "ERROR_OPERATION_ABORTED";
    case OS_PORT_USBERR_IO_INCOMPLETE: return "ERROR_IO_INCOMPLETE";
    case OS_PORT_USBERR_IO_PENDING: return "ERROR_IO_PENDING";
    case OS_PORT_USBERR_NO_SYSTEM_RESOURCES: return "ERROR_NO_SYSTEM_RESOURCES";
    case OS_PORT_USBERR_NOT_CONNECTED: return "ERROR_DEVICE_NOT_CONNECTED";
    default: break;
  }
  // One buffer per thread: the name stays valid until this thread asks again.
  static thread_local char other[24];
  // The largest value, 4294967295, gives 6 + 10 characters plus the terminator, 17 bytes of the
  // 24.
  snprintf(other, sizeof other, "ERROR_%u", error);
  return other;
}
