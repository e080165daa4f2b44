// Fuzz target of the simulation's USB presence notices: the input is read as a notice
// (in a block of exactly its size), and, split at its first line end into an action and
// a device path, written as one: a notice written reads as a change exactly when its
// action is "add" or "remove".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hostlib/port/presence_notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> exact(new char[size > 0 ? size : 1]);
  if (size > 0) memcpy(exact.get(), data, size);
  (void)OsPortPresenceNoticeIsChange(exact.get(), size);

  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  if (cut == std::string::npos) return 0;
  // Texts as the announcer has them: up to their first zero byte.
  const std::string action = text.substr(0, cut).c_str();
  const std::string devpath = text.substr(cut + 1).c_str();
  char notice[8192];
  const size_t length = OsPortPresenceNoticeMake(notice, sizeof notice, action.c_str(), devpath.c_str());
  if (length > sizeof notice) abort();
  if (length == 0 || action.size() > 4096 || devpath.size() > 4096) return 0;
  if (OsPortPresenceNoticeIsChange(notice, length) != (action == "add" || action == "remove")) abort();
  return 0;
}
