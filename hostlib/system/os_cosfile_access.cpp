// Shared access of paths the library created.
#include "hostlib/core/os_coscfgsecurity.h"
#include "hostlib/system/os_cosfile.h"

EOSSTS OsFileSetFullAccess(const char* path, uint32_t mode) { return SetPathAccess(path, mode); }
