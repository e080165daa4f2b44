#pragma once
// Raw printing: bytes sent unchanged to a printer. The system's operations write the
// kernel's printer device <NVQ_PRINTERDIR>/<name> (default folder /dev/usb) with no
// spooler; tests install recording operations (printer_fake.cpp). Each step answers 0
// or the failing call's error code.
#include <cstdint>

struct OsPortPrinterOps {
  // name is one plain file name (the caller checks it).
  uint32_t (*open)(const char* name, void** printer);
  uint32_t (*startDoc)(void* printer, const char* document, const char* dataType);
  uint32_t (*startPage)(void* printer);
  uint32_t (*write)(void* printer, const void* data, uint32_t size, uint32_t* written);
  uint32_t (*endPage)(void* printer);
  uint32_t (*endDoc)(void* printer);
  void (*close)(void* printer);
};

const OsPortPrinterOps* OsPortPrinter();
// null restores the system's.
void OsPortPrinterSetOps(const OsPortPrinterOps* ops);
