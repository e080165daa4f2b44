// Fuzz target of the hub's readers of outside bytes: the lock task helpers (tags, the
// CDATA wrapper, decimal numbers), the settings store's file text and the network
// block header's check, and the debug console's line. The input is a
// NUL-terminated text as a request or a settings file might hold it.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/libsettingsstore/Configurator.h"
#include "platform/libwreniface/WrenIface.h"
#include "wren/BlockHeader.h"
#include "wren/ConsoleLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char buffer[64];
  if (xmlGetContent(text.c_str(), "<userid>", "</userid>", buffer, sizeof buffer) &&
      std::strlen(buffer) >= sizeof buffer) {
    __builtin_trap();
  }
  const ConsoleLine line = ParseConsoleLine(text.c_str());
  if (line.targets.size() + 2 > text.size() + 2 || (line.command == '\0' && !line.targets.empty())) __builtin_trap();
  uint32_t value = 0;
  (void)xmlGetContentDecimal(text.c_str(), "<lockid>", "</lockid>", &value);  // any answer is fine
  for (const auto& entry : ParseSettingsText(text)) {
    if (entry.first.empty() || entry.first.find('\n') != std::string::npos) __builtin_trap();
  }
  if (size >= sizeof(BlockHeader)) {
    BlockHeader header;
    std::memcpy(&header, data, sizeof header);
    if (BlockHeaderValid(header) && (header.totalLength < kBlockMinTotal || header.totalLength > kBlockMaxTotal)) {
      __builtin_trap();
    }
  }
  return 0;
}
