// Fuzz target of the settings reply: the input is the scanner's JSON text; it is read
// into the record, made into the device entries (completed from a fixed definition
// list) and written as a device list, which the library's reader must take back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_coswebapi.h"

namespace {
const char kDefinitions[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>QX-9</model>"
    "<devicefriendlyname>Desk</devicefriendlyname><folder>fold</folder><vudaduzidevaziro>true</vudaduzidevaziro>"
    "<usb><vid>0x1a2b</vid><pid>0x101</pid></usb></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>QX-9</model>"
    "<devicefriendlyname>Desk</devicefriendlyname><folder>fold</folder><vudaduzidevaziro>true</vudaduzidevaziro>"
    "<ether><vid>0x1a2b</vid><pid>0x101</pid><lockportin>51</lockportin></ether></device></devicelist>";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  static COsDeviceList* definitions = [] {
    COsDeviceList* list = new COsDeviceList;
    if (list->Load(false, kDefinitions) != OS_STS_SUCCESS) abort();
    return list;
  }();
  if (size > 256 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  COsWebApi api;
  OsWebApiSettings settings;
  if (!api.ParseSettings(text.c_str(), &settings, true)) return 0;
  if (strnlen(settings.szHostName, sizeof settings.szHostName) >= sizeof settings.szHostName) abort();
  // No host text: the reverse lookup never runs here.
  OsUsbFind* array = api.BuildOsUsbFindArray(&settings, definitions, "");
  if (array == nullptr) abort();
  char* list = api.CreateDeviceList(&settings, array, definitions);
  if (list != nullptr) {
    if (strlen(list) + 1 > OS_WEBAPI_DEVICELIST) abort();
    COsDeviceList back;
    (void)back.Load(false, list);  // settings texts may break the XML; nothing may break the reader
    OsMemFree(list, __FILE__, __LINE__, 0, true);
  }
  OsMemFree(array, __FILE__, __LINE__, 0, true);
  return 0;
}
