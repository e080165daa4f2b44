/*
 * Translates system error codes into library statuses; codes without a case of their own become
 * the general failure.
 */
#include "hostlib/base/os_status.h"

#include "hostlib/port/lasterror.h"

EOSSTS OsStatusFromError(uint32_t lastError) {
  switch (lastError) {
    case OS_ERROR_FILE_NOT_FOUND:
    case OS_ERROR_PATH_NOT_FOUND: return OS_STS_FILENOTFOUND;
    case OS_ERROR_ACCESS_DENIED: return OS_STS_ACCESSDENIED;
    case OS_ERROR_CANNOT_MAKE: return OS_STS_CANNOTCREATE;
    case OS_ERROR_SHARING_VIOLATION: return OS_STS_SHARINGVIOLATION;
    default: return OS_STS_FAIL;
  }
}

EOSSTS OsStatusFromLastError() {
  // Must be read before the reset below, or each failure would map to the default.
  EOSSTS sts = OsStatusFromError(OsGetLastError());
  OsSetLastError(OS_ERROR_SUCCESS);
  return sts;
}
