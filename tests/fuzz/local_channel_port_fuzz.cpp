// Fuzz target of the port text a local channel's peer hands over: the first byte picks
// the kind (3, 4 or 5), the rest is the port. Whatever it holds, an accepted ring name
// lies inside the socket folder without a ".." part, and a refusal leaves both names
// empty.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_cossocketimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* mem = new COsMem(OS_MEM_METHOD_MALLOC, true);  // the process manager, for the whole run
  (void)mem;
  if (size == 0) return 0;
  static const int32_t kKinds[3] = {OS_SOCKETTYPE_SHAREDMEMORY_READ, OS_SOCKETTYPE_SHAREDMEMORY_WRITE,
                                    OS_SOCKETTYPE_SHAREDMEMORY};
  const int32_t kind = kKinds[data[0] % 3];
  const std::string port(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
  const char* folder = "/var/log/nvq/socket";
  char reader[512];
  char writer[512];
  const EOSSTS status = OsSocketLocalPeerNames(port.c_str(), kind, folder, reader, writer);
  if (status != OS_STS_SUCCESS) {
    if (reader[0] || writer[0]) abort();
    return 0;
  }
  const bool readerWanted = kind != OS_SOCKETTYPE_SHAREDMEMORY_WRITE;
  const bool writerWanted = kind != OS_SOCKETTYPE_SHAREDMEMORY_READ;
  if (readerWanted != (reader[0] != '\0') || writerWanted != (writer[0] != '\0')) abort();
  for (const char* name : {reader, writer}) {
    if (name[0] && !OsSocketLocalInside(name, folder)) abort();
  }
  return 0;
}
