// Fuzz target of the buttons texts a monitor cache reads: a client's buttons file cleaned
// in place (never longer, always terminated inside its block), the button a press names
// found in it, the events record made of that button, its program's arguments and the
// setdashbuttons task built from the file. The first byte picks the press's number.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/scanner/os_cosmonitorcache.h"

namespace {
// A program or owner "exists" when its path names the folder "ok".
bool Exists(const char* path, void*) { return strstr(path, "/ok/") != nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 128 * 1024) return 0;
  char number[4];
  snprintf(number, sizeof number, "%u", static_cast<unsigned>(data[0] % 20));
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  const size_t length = strlen(text.data());

  std::vector<char> task(8192);
  if (OsMonitorCacheBuildDashTask(task.data(), task.size(), text.data())) {
    if (strlen(task.data()) >= task.size()) abort();
  } else if (task[0] != '\0') {
    abort();
  }
  char found[2048];
  if (OsMonitorCacheFindButton(text.data(), number, found, sizeof found)) {
    if (strncmp(found, "<button>", 8) != 0) abort();
    char events[512];
    if (OsMonitorCacheEventsText(found, 1, events, sizeof events)) {
      // One CDATA section, closed once at its place.
      const char* cdata = strstr(events, "<![CDATA[");
      if (cdata == nullptr || strstr(cdata, "]]>") != strstr(events, "]]></programstart>")) abort();
    }
    static char arguments[kOsMonitorCacheArguments][2048];
    const int count = OsMonitorCacheArguments(found, arguments);
    if (count > kOsMonitorCacheArguments) abort();
    for (int i = 0; i < count; ++i)
      if (strnlen(arguments[i], sizeof arguments[i]) >= sizeof arguments[i]) abort();
  }
  const OsMonitorCacheCleaned cleaned = OsMonitorCacheCleanButtons(text.data(), Exists, nullptr);
  if (strlen(text.data()) > length) abort();
  if (cleaned.u32Emptied == 0 && strlen(text.data()) != length) abort();
  return 0;
}
