#pragma once
// What the monitor cache's sources share: the task templates the driver libraries
// expect byte for byte, the reply tests and the readers of the device text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"

#define OS_MC_ENVELOPE "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>"
#define OS_MC_EMPTY(name) OS_MC_ENVELOPE "\n\t<" name ">\n\t</" name ">\n</task>"

namespace osmc {

inline constexpr char kResourceLock[] = OS_MC_EMPTY("resourcelock");
inline constexpr char kResourceUnlock[] = OS_MC_EMPTY("resourceunlock");
inline constexpr char kSetDashButtons[] = OS_MC_ENVELOPE "\n%s\n</task>";

inline constexpr int32_t kTries = 5;
inline constexpr int32_t kPauseMs = 1000;
inline constexpr size_t kSmallTask = 1024;
inline constexpr size_t kLargeTask = 4096;

inline bool Success(const char* reply) {
  return reply != nullptr && strstr(reply, "<status>success</status>") != nullptr;
}
inline bool Busy(const char* reply) { return reply != nullptr && strstr(reply, "<status>busy</status>") != nullptr; }

inline const char* CfgText(uint32_t tag) {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return value != nullptr ? value : "";
}

// The element's text (CDATA unwrapped) or empty when it is missing or too long.
inline void TagText(const char* xml, const char* name, char* out, size_t size) {
  char open[64];
  char close[64];
  (void)SStrPrintf(open, sizeof open, "<%s>", name);    // the names are ours and short
  (void)SStrPrintf(close, sizeof close, "</%s>", name);  // as above
  if (!OsXmlGetTagValue(xml != nullptr ? xml : "", open, close, out, size, true)) out[0] = '\0';
}

// The device text's first <folder>: a plain folder name, or empty. The text names a
// library to load and a file to read, so a name that would leave its folder is refused.
inline void FolderOf(const char* xml, char* out, size_t size) {
  TagText(xml, "folder", out, size);
  if (out[0] != '\0' && !OsCfgIsFolderName(out)) {
    OS_LOG(1, "usbpnp>>> bad folder name...<%s>", out);
    out[0] = '\0';
  }
}

// Replaces every "from" by "to" in text (size bytes): false when the result does not fit.
inline bool ReplaceAll(char* text, size_t size, const char* from, const char* to) {
  const EOSSTS status = SStrReplace(text, size, from, to, true);
  return status == OS_STS_SUCCESS || status == OS_STS_NOTFOUND;
}

}  // namespace osmc
