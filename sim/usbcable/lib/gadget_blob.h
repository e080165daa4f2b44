#pragma once
// What the cable reads from a FunctionFS descriptor blob the gadget wrote to its ep0
// file: the high-speed list's interface and its endpoints. Written from the FunctionFS
// layout (head: magic 3, length, flags, full-, high- and super-speed counts; then the
// lists of standard descriptors), not from the hub's headers.
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/port/usbpipe.h"

namespace usbcable {

struct GadgetInterface {
  uint8_t number = 0;  // as the function declared it (the composite layer renumbers)
  std::vector<OsPortUsbEndpoint> endpoints;
};

// False (with why) for a blob that is cut short, of another layout, or without a
// high-speed interface; the endpoints keep their declared order.
bool ParseDescriptorBlob(const std::string& blob, GadgetInterface* out, std::string* why);

}  // namespace usbcable
