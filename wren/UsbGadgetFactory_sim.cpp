#include "platform/settings/scanner_settings.h"
#include "wren/UsbGadgetBackend.h"
#include "wren/UsbGadgetRecorder.h"

// "sim" records into a record nobody reads but the back end's own folders and files.
std::unique_ptr<UsbGadgetBackend> makeUsbGadgetBackend() {
  if (ScannerUsbGadget() == "sim") return makeRecordingBackend(std::make_shared<UsbGadgetRecord>());
  return makeLibusbgxBackend();
}
