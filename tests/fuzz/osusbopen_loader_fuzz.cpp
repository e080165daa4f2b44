// Fuzz target of the pipe-table loader: any document is loaded into a filled request
// that sits between two guard blocks; the table must stay inside its 14 entries and
// every entry a document writes must come from its pipes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusbopen.h"

namespace {
struct Guarded {
  uint8_t before[64];
  OsUsbOpen open;
  uint8_t after[64];
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Guarded g;
  memset(&g, 0x5A, sizeof g);
  for (int i = 0; i < OS_USBOPEN_PIPES; ++i) g.open.pipe[i] = OsUsbOpenPipe{i % 12 + 1, 1, 0, "2000"};
  (void)OsUsbLoadOsUsbOpen(text.c_str(), &g.open, nullptr);  // any status; the guards are the point
  for (uint8_t b : g.before)
    if (b != 0x5A) abort();
  for (uint8_t b : g.after)
    if (b != 0x5A) abort();
  for (const OsUsbOpenPipe& pipe : g.open.pipe)
    if (strnlen(pipe.socketport, sizeof pipe.socketport) == sizeof pipe.socketport) abort();
  return 0;
}
