// The main section's settings as scanner access reads them: a setting that is not set
// (or no settings at all) reads as an empty text.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "hostlib/runtime/os_coscfg.h"

namespace scanner_cfg {

inline const char* Cfg(uint32_t tag) {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return value != nullptr ? value : "";
}

// A setting's number, or fallback when it holds none.
inline int32_t CfgNumber(uint32_t tag, int32_t fallback) {
  const char* text = Cfg(tag);
  char* end = nullptr;
  const long value = strtol(text, &end, 0);
  return end == text ? fallback : static_cast<int32_t>(value);
}

}  // namespace scanner_cfg
