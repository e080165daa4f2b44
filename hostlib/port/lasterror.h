#pragma once
// The thread's "last error": one 32-bit code per thread, set by every port call
// that fails. Codes use the Windows numbering so that log lines and the status
// mapping read the same on every platform.
#include <cstdint>

enum : uint32_t {
  OS_ERROR_SUCCESS = 0,
  OS_ERROR_FILE_NOT_FOUND = 2,
  OS_ERROR_PATH_NOT_FOUND = 3,
  OS_ERROR_ACCESS_DENIED = 5,
  OS_ERROR_INVALID_HANDLE = 6,
  OS_ERROR_NOT_ENOUGH_MEMORY = 8,
  OS_ERROR_NO_MORE_FILES = 18,
  OS_ERROR_GEN_FAILURE = 31,
  OS_ERROR_SHARING_VIOLATION = 32,
  OS_ERROR_LOCK_VIOLATION = 33,
  OS_ERROR_HANDLE_EOF = 38,
  OS_ERROR_NOT_SUPPORTED = 50,
  OS_ERROR_FILE_EXISTS = 80,
  OS_ERROR_CANNOT_MAKE = 82,
  OS_ERROR_INVALID_PARAMETER = 87,
  OS_ERROR_BROKEN_PIPE = 109,
  OS_ERROR_DISK_FULL = 112,
  OS_ERROR_INSUFFICIENT_BUFFER = 122,
  OS_ERROR_INVALID_NAME = 123,
  OS_ERROR_MOD_NOT_FOUND = 126,
  OS_ERROR_PROC_NOT_FOUND = 127,
  OS_ERROR_DIR_NOT_EMPTY = 145,
  OS_ERROR_NOT_LOCKED = 158,
  OS_ERROR_ALREADY_EXISTS = 183,
  OS_ERROR_FILENAME_EXCED_RANGE = 206,
  OS_ERROR_NOT_OWNER = 288,
  OS_ERROR_ENVVAR_NOT_FOUND = 203,
  OS_ERROR_NONE_MAPPED = 1332,  // no account of that id
  OS_ERROR_TIMEOUT = 1460,
  OS_ERROR_DNS_NAME = 9003,  // the resolver does not know the name
};

uint32_t OsGetLastError();
void OsSetLastError(uint32_t code);

// errno -> last-error code; the one place where errno is translated.
uint32_t OsLastErrorFromErrno(int err);

// Stores the translation of err as the thread's last error and returns it.
uint32_t OsSetLastErrorFromErrno(int err);
