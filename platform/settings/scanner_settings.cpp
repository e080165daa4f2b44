#include "platform/settings/scanner_settings.h"

#include <grp.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

struct DeviceLiteral {
  const char* pattern;
  bool indexed;
};

// Indexed by ScannerDevice.
const DeviceLiteral kDevices[] = {
    {"/dev/mem", false},       {"/dev/nqMem", false}, {"/dev/mbox%u", true},
    {"/dev/spidev1.0", false}, {"/dev/i2c-%u", true}, {"/dev/console", false},
    {"/dev/gpiochip%u", true}, {"/dev/gpiolines", false},
};
static_assert(sizeof kDevices / sizeof kDevices[0] == static_cast<size_t>(ScannerDevice::GpioLines) + 1U,
              "one literal per device");
constexpr size_t kDevPrefixLength = 4;  // "/dev"

std::mutex g_mutex;
bool g_loaded = false;
ScannerSettings g_settings;

// A folder value without trailing separators ("/" stays "/").
std::string Folder(const char* value) {
  std::string folder(value);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

void Take(const std::function<const char*(const char*)>& lookup, const char* name, std::string& field, bool folder) {
  const char* value = lookup(name);
  if (value == nullptr || *value == '\0') return;
  field = folder ? Folder(value) : std::string(value);
}

ScannerSchedPolicy ParsePolicy(const char* value) {
  if (value == nullptr || *value == '\0') return ScannerSchedPolicy::RealTime;
  const std::string text(value);
  if (text == "normal") return ScannerSchedPolicy::Normal;
  if (text != "real-time") {
    std::fprintf(stderr, "%s=\"%s\" is neither \"real-time\" nor \"normal\"; using real-time\n", kScannerEnvSchedPolicy,
                 value);
  }
  return ScannerSchedPolicy::RealTime;
}

// A byte count in decimal; anything else is reported and keeps the default.
uint64_t ParseLimit(const char* value, uint64_t fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || *value == '-' || *value == '+' || *value == ' ') {
    std::fprintf(stderr, "%s=\"%s\" is not a byte count; using %llu\n", kScannerEnvWirewebRequestLimit, value,
                 static_cast<unsigned long long>(fallback));
    return fallback;
  }
  return static_cast<uint64_t>(parsed);
}

}  // namespace

ScannerSettings ScannerSettingsFromEnvironment(const std::function<const char*(const char*)>& lookup) {
  ScannerSettings settings;
  Take(lookup, kScannerEnvDeviceDir, settings.deviceDir, true);
  Take(lookup, kScannerEnvSocketDir, settings.socketDir, true);
  Take(lookup, kScannerEnvFpgaSemaphore, settings.fpgaSemaphore, false);
  Take(lookup, kScannerEnvTmpDir, settings.tmpDir, true);
  Take(lookup, kScannerEnvGroup, settings.group, false);
  Take(lookup, kScannerEnvAssertQueue, settings.assertQueue, false);
  Take(lookup, kScannerEnvWirewebApiDir, settings.wirewebApiDir, true);
  Take(lookup, kScannerEnvWirewebUser, settings.wirewebUser, false);
  settings.wirewebRequestLimit = ParseLimit(lookup(kScannerEnvWirewebRequestLimit), settings.wirewebRequestLimit);
  settings.schedPolicy = ParsePolicy(lookup(kScannerEnvSchedPolicy));
  return settings;
}

ScannerSettings ScannerSettingsGet() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_loaded) {
    g_settings = ScannerSettingsFromEnvironment([](const char* name) { return std::getenv(name); });
    g_loaded = true;
  }
  return g_settings;
}

void ScannerSettingsReplace(const ScannerSettings& settings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = settings;
  g_loaded = true;
}

std::string ScannerDevicePathFor(const ScannerSettings& settings, bool simulation, ScannerDevice device,
                                 unsigned index) {
  const DeviceLiteral& literal = kDevices[static_cast<size_t>(device)];
  char path[64];
  if (literal.indexed) {
    std::snprintf(path, sizeof path, literal.pattern, index);
  } else {
    std::snprintf(path, sizeof path, "%s", literal.pattern);
  }
  if (!simulation) return path;
  const std::string& folder = settings.deviceDir;
  return (folder == "/" ? std::string() : folder) + (path + kDevPrefixLength);
}

std::string ScannerDevicePath(ScannerDevice device, unsigned index) {
  return ScannerDevicePathFor(ScannerSettingsGet(), kScannerSimulationBuild, device, index);
}

std::string ScannerTmpPath(const std::string& name) {
  const std::string folder = ScannerSettingsGet().tmpDir;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ScannerSocketPath(const std::string& name) {
  const std::string folder = ScannerSettingsGet().socketDir;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ScannerFpgaSemaphoreName() { return ScannerSettingsGet().fpgaSemaphore; }

std::string ScannerGroupName() { return ScannerSettingsGet().group; }

bool ScannerGroupId(gid_t* gid) {
  std::string const name = ScannerGroupName();
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

std::string ScannerAssertQueueName() { return ScannerSettingsGet().assertQueue; }

ScannerSched ScannerScheduleFor(ScannerSchedPolicy setting, bool simulation, int policy, int priority) {
  const bool realTimeRequest = policy == SCHED_RR || policy == SCHED_FIFO;
  if (simulation && setting == ScannerSchedPolicy::Normal && realTimeRequest) return {SCHED_OTHER, 0};
  return {policy, priority};
}

ScannerSched ScannerSchedule(int policy, int priority) {
  return ScannerScheduleFor(ScannerSettingsGet().schedPolicy, kScannerSimulationBuild, policy, priority);
}

std::string ScannerWirewebApiDir() {
  return kScannerSimulationBuild ? ScannerSettingsGet().wirewebApiDir : std::string("/www/website/api");
}

std::string ScannerWirewebUser() {
  return kScannerSimulationBuild ? ScannerSettingsGet().wirewebUser : std::string("www-data");
}

uint64_t ScannerWirewebRequestLimit() { return ScannerSettingsGet().wirewebRequestLimit; }
