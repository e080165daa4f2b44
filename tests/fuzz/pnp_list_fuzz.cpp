// Fuzz target of the pnp.list reader: the input is the whole file as another process
// may have left it (header, slot bytes, lengths), its first slots still owned. An object reads it, compares it with
// the file grown by its own entry, and answers every query from it; its own slots are
// freed again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"

namespace {
std::string Folder() {
  // The store keeps the pointer.
  static char folder[] = "/tmp/pnp_list_fuzz.XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  atexit([] {
    unlink((std::string(folder) + "/pnp.list").c_str());
    rmdir(folder);
  });
  static COsCfg* cfg = new COsCfg("pnplistfuzz", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
  if (cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, folder) != OS_STS_SUCCESS) abort();
  return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  static const std::string folder = Folder();
  static const std::string path = folder + "/pnp.list";
  // Bounded like a real file: the slot marks bound the slots read anyway.
  if (size > 600 * 1024) return 0;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  static char out[256 * 1024];
  char serials[512];
  // Slots 1 to 8 of the usual geometry stay owned by another open, so their bytes are
  // read as they came instead of being cleared as orphans.
  COsFile owner;
  if (owner.Open(path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
      OS_STS_SUCCESS)
    abort();
  for (uint32_t i = 1; i <= 8; ++i) (void)owner.Lock(i * (4096 + 8), 1, 0, "fuzz", false);
  COsUsbPnpList* list = OsUsbMakePnpList(nullptr, nullptr, nullptr);
  if (list != nullptr) {
    (void)list->Poll(out, sizeof out, true, true);
    (void)list->GetSerialNumbers(serials, sizeof serials);
    (void)list->IsResourceAvailable("/dev/a");
    (void)list->GetSlot("<device><vid>0x1a2b</vid><pid>1</pid><serialnumber>S1</serialnumber></device>");
    uint32_t slot = 0;
    if (list->AddEntry("<device><model>F</model><devicefilename>/dev/f</devicefilename></device>", &slot, true) ==
        OS_STS_SUCCESS) {
      (void)list->Poll(out, sizeof out, false, true);
      (void)list->UpdateSlot(slot, "<events><button><buttonnumber>1</buttonnumber></button></events>");
      (void)list->Poll(out, sizeof out, true, true);
    }
    delete list;
  }
  (void)owner.Close();
  return 0;
}
