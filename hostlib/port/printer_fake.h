#pragma once
// Recording printer for tests (printer_fake.cpp, linked into tests only).
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/port/printer.h"

struct OsPrinterFakeRecord {
  std::string failStep;            // the step that fails: "open", "startDoc", "startPage", "write", "endPage", "endDoc"
  uint32_t shortBy = 0;            // bytes a successful write leaves unwritten
  std::vector<std::string> steps;  // every step called, in order
  std::string name, document, dataType, data;
};

// Installs the recording operations over record; OsPortPrinterSetOps(nullptr) removes them.
void OsPortPrinterFakeInstall(OsPrinterFakeRecord* record);
