/*
 * Keeps one error code per thread and translates errno values into the header's numbering. A
 * thread starts at success, and a code stored in one thread is not seen by another.
 */
#include "hostlib/port/lasterror.h"

#include <cerrno>

namespace {
thread_local uint32_t t_lastError = OS_ERROR_SUCCESS;
}

uint32_t OsGetLastError() { return t_lastError; }

void OsSetLastError(uint32_t code) { t_lastError = code; }

uint32_t OsLastErrorFromErrno(int err) {
  switch (err) {
    case 0: return OS_ERROR_SUCCESS;
    case ENOENT: return OS_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return OS_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return OS_ERROR_ACCESS_DENIED;
    case ENOMEM: return OS_ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return OS_ERROR_ALREADY_EXISTS;
    case EINVAL: return OS_ERROR_INVALID_PARAMETER;
    // A used-up quota reads as a full disk, so code 112 does not tell the two apart.
    case ENOSPC:
    case EDQUOT: return OS_ERROR_DISK_FULL;
    case EBADF: return OS_ERROR_INVALID_HANDLE;
    case ENAMETOOLONG: return OS_ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return OS_ERROR_DIR_NOT_EMPTY;
    case EPIPE: return OS_ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return OS_ERROR_TIMEOUT;
    case ENOTSUP: return OS_ERROR_NOT_SUPPORTED;
    // An errno without a case of its own, such as EIO, becomes 31, so the translation cannot be
    // reversed.
    default: return OS_ERROR_GEN_FAILURE;
  }
}

uint32_t OsSetLastErrorFromErrno(int err) {
  t_lastError = OsLastErrorFromErrno(err);
  return t_lastError;
}
