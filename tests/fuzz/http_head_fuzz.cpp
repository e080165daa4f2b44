// Fuzz target of the cable gateway's reader of HTTP request heads: any bytes are read
// with a small body limit; a head it takes lies within the bytes and the limits, and
// its path is the target's without the leading '/'.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/usbcable/gateway/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  usbcable::HttpHead head;
  if (usbcable::ParseHttpHead(bytes, 4096, &head) == usbcable::HttpHeadResult::kDone) {
    if (head.headBytes > bytes.size() || head.headBytes > usbcable::kHttpMaxHead || head.bodyBytes > 4096) abort();
    if (head.method.empty() || head.target.find(head.path) == std::string::npos) abort();
  }
  return 0;
}
