/*
 * Gives callers the libusbgx back end, whatever the settings say.
 */
#include "wren/UsbGadgetBackend.h"

std::unique_ptr<UsbGadgetBackend> makeUsbGadgetBackend() { return makeLibusbgxBackend(); }
