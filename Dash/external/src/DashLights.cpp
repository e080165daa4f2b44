/*
 * Drives the power LED and the display backlight by writing short texts to sysfs attributes.
 * SetPowerLed and SetBacklight build the paths and send them through Write, which uses the
 * replacement writer if one is set and WriteTextFile otherwise.
 */
#include "Dash/external/src/DashLights.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "Shared/common/src/DebugLog.h"
#include "platform/settings/scanner_settings.h"

namespace {

DebugLogModule g_log("../Dash/external/src/DashLights", 0U, false);

const char kLedFolder[] = "/sys/class/leds/dash:pwr-btn/";
const char kBacklightFolder[] = "/sys/class/backlight";

std::mutex g_writerMutex;
DashTextFileWriter g_writer;  // empty: the real file write

void Write(const std::string& path, const std::string& text) {
  // The writer is copied under the lock and called after it is released, so a slow write holds up
  // no one and a writer may itself call DashSetTextFileWriter.
  DashTextFileWriter writer;
  {
    std::lock_guard<std::mutex> lock(g_writerMutex);
    writer = g_writer;
  }
  if (writer) {
    writer(path, text);
  } else {
    WriteTextFile(path, text);
  }
}

// Milliseconds, kept as the text that goes into the delay attributes.
struct Blink {
  const char* on;
  const char* off;
};

}  // namespace

void DashSetTextFileWriter(DashTextFileWriter writer) {
  std::lock_guard<std::mutex> lock(g_writerMutex);
  g_writer = std::move(writer);
}

void WriteTextFile(const std::string& path, const std::string& text) {
  // Without O_CREAT a missing attribute makes open fail instead of leaving a stray file.
  int const fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;  // no such attribute here: nothing to switch
  size_t put = 0U;
  // write may take only part of the text, so the loop goes on from the first byte not yet taken.
  while (put < text.size()) {
    ssize_t const n = write(fd, text.data() + put, text.size() - put);
    if (n <= 0) break;  // the attribute refused the value; ignored by design
    put += static_cast<size_t>(n);
  }
  (void)close(fd);  // ignored as the write is
}

void SetPowerLed(unsigned pattern) {
  Blink blink{nullptr, nullptr};
  switch (pattern) {
    case 0:
    case 2: blink = Blink{"500", "500"}; break;
    case 3: blink = Blink{"300", "300"}; break;
    case 4: blink = Blink{"500", "2000"}; break;
    // Pattern 1 and values above 4 leave blink.on null, which selects the steady light below.
    default: break;
  }
  std::string const folder = ScannerSysPath(kLedFolder);
  if (blink.on == nullptr) {
    Write(folder + "trigger", "default-on");
    return;
  }
  // The delay attributes exist only while the timer trigger is selected.
  Write(folder + "trigger", "timer");
  Write(folder + "delay_on", blink.on);
  Write(folder + "delay_off", blink.off);
}

void SetBacklight(const std::string& text) {
  std::string const folder = ScannerSysPath(kBacklightFolder);
  DIR* const dir = opendir(folder.c_str());
  if (dir == nullptr) {
    LogTrace(g_log, __LINE__, 0U, "SetBacklight-Directory Error:", 0U, "", "", "");
    LogTrace(g_log, __LINE__, 0U, folder.c_str(), 0U, "", "", "");
    return;
  }
  while (dirent const* const entry = readdir(dir)) {
    std::string const name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string const attribute = folder + "/" + name + "/bl_power";
    struct stat st;
    // Entries without bl_power are passed over; if none has it, nothing is written.
    if (stat(attribute.c_str(), &st) != 0) continue;
    Write(attribute, text);
    break;
  }
  (void)closedir(dir);  // read-only listing
}
