#include "Shared/common/src/SimSocket_sim.h"
#include "wren/UsbFile.h"

int usbFileOpen(const std::string& path) { return SimSeqpacketConnect(path); }
