/*
 * Stands in for a printer by writing each step's name and arguments into a record the caller owns,
 * and by failing the step that the record names with EIO. The operations reach the record through
 * one global pointer, so it must be installed before the first step and outlive the last.
 */
#include "hostlib/port/printer_fake.h"

#include <cerrno>

namespace {

OsPrinterFakeRecord* g_record = nullptr;
int g_printer = 0;

uint32_t Step(const char* step) {
  g_record->steps.push_back(step);
  return g_record->failStep == step ? EIO : 0;
}

uint32_t Open(const char* name, void** printer) {
  g_record->name = name;
  if (Step("open")) return EIO;
  *printer = &g_printer;
  return 0;
}

uint32_t StartDoc(void*, const char* document, const char* dataType) {
  g_record->document = document;
  g_record->dataType = dataType;
  return Step("startDoc");
}

uint32_t StartPage(void*) { return Step("startPage"); }

uint32_t Write(void*, const void* data, uint32_t size, uint32_t* written) {
  *written = 0;
  if (Step("write")) return EIO;
  *written = size > g_record->shortBy ? size - g_record->shortBy : 0;
  // Keeps just the bytes reported as written: size 10 with shortBy 3 appends the first 7.
  g_record->data.append(static_cast<const char*>(data), *written);
  return 0;
}

uint32_t EndPage(void*) { return Step("endPage"); }
uint32_t EndDoc(void*) { return Step("endDoc"); }
void Close(void*) { (void)Step("close"); }  // closing cannot fail

const OsPortPrinterOps kFakeOps = {Open, StartDoc, StartPage, Write, EndPage, EndDoc, Close};

}  // namespace

void OsPortPrinterFakeInstall(OsPrinterFakeRecord* record) {
  g_record = record;
  OsPortPrinterSetOps(&kFakeOps);
}
