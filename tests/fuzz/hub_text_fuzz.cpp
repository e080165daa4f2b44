// Fuzz target of the hub's text readers: the lock task helpers (tags, the CDATA
// wrapper, decimal numbers) and the settings store's file text. The input is a
// NUL-terminated text as a request or a settings file might hold it.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/libsettingsstore/Configurator.h"
#include "platform/libwreniface/WrenIface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char buffer[64];
  if (xmlGetContent(text.c_str(), "<userid>", "</userid>", buffer, sizeof buffer) &&
      std::strlen(buffer) >= sizeof buffer) {
    __builtin_trap();
  }
  uint32_t value = 0;
  (void)xmlGetContentDecimal(text.c_str(), "<lockid>", "</lockid>", &value);  // any answer is fine
  for (const auto& entry : ParseSettingsText(text)) {
    if (entry.first.empty() || entry.first.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
