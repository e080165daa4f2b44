/*
 * Holds the program's paths, names, commands and scheduling choices in one settings object, filled
 * from environment variables on first use or set by ScannerSettingsReplace. The accessors work on
 * a copy taken under a mutex. Functions ending in "For" get the settings and the simulation flag
 * as arguments; their wrappers supply the process-wide ones. Device paths, commands and the
 * scheduling policy follow the settings only in a simulation build, while others, such as the
 * temporary and socket folders, do so in every build. The last part shares files and folders with
 * the configured group.
 */
#include "platform/settings/scanner_settings.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// An indexed pattern holds one %u that takes the caller's index; for the others the index is
// ignored.
struct DeviceLiteral {
  const char* pattern;
  bool indexed;
};

// Indexed by ScannerDevice.
const DeviceLiteral kDevices[] = {
    {"/dev/mem", false},       {"/dev/nqMem", false}, {"/dev/mbox%u", true},
    {"/dev/spidev1.0", false}, {"/dev/i2c-%u", true}, {"/dev/console", false},
    {"/dev/gpiochip%u", true}, {"/dev/gpiolines", false}, {"/dev/fb0", false},
    {"/dev/input/event%u", true}, {"/dev/gadgetcfg1intf0", false}, {"/dev/gadgetcfg2intf0", false},
    {"/dev/gadgetcfg2intf1", false},
};
// Catches a missing or surplus literal but not two swapped ones, and only while GadgetCfg2Intf1 is
// the last enumerator.
static_assert(sizeof kDevices / sizeof kDevices[0] == static_cast<size_t>(ScannerDevice::GadgetCfg2Intf1) + 1U,
              "one literal per device");
constexpr size_t kDevPrefixLength = 4;  // "/dev"

// Guards g_loaded and g_settings.
std::mutex g_mutex;
bool g_loaded = false;
ScannerSettings g_settings;

// A folder value without trailing separators ("/" stays "/").
std::string Folder(const char* value) {
  // The path functions put their own "/" after a folder, so "/tmp/a//" has to become "/tmp/a"
  // here.
  std::string folder(value);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// An unset or empty variable leaves the default in place, so the environment cannot set a field to
// an empty string.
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

ScannerClock ParseClock(const char* value) {
  if (value == nullptr || *value == '\0') return ScannerClock::Real;
  const std::string text(value);
  if (text == "lockstep") return ScannerClock::Lockstep;
  if (text != "real") {
    std::fprintf(stderr, "%s=\"%s\" is neither \"real\" nor \"lockstep\"; using real\n", kScannerEnvClock, value);
  }
  return ScannerClock::Real;
}

// A byte count in decimal; anything else is reported and keeps the default.
uint64_t ParseLimit(const char* value, uint64_t fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  // strtoull tells an overflow only through errno, which it does not clear on success.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  // strtoull would skip a leading blank and accept a sign, turning "-1" into a huge count, hence
  // the tests on the first character. "10k" is refused because parsing stops at the "k".
  if (errno != 0 || end == value || *end != '\0' || *value == '-' || *value == '+' || *value == ' ') {
    std::fprintf(stderr, "%s=\"%s\" is not a byte count; using %llu\n", kScannerEnvWirewebRequestLimit, value,
                 static_cast<unsigned long long>(fallback));
    return fallback;
  }
  return static_cast<uint64_t>(parsed);
}

}  // namespace

// Each looked-up value is copied or parsed before the next lookup, so the callback may reuse one
// buffer. It returns null for an unset name.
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
  Take(lookup, kScannerEnvDnssdCommand, settings.dnssdCommand, false);
  Take(lookup, kScannerEnvWirewebCommand, settings.wirewebCommand, false);
  Take(lookup, kScannerEnvUserTimeoutProgram, settings.userTimeoutProgram, false);
  Take(lookup, kScannerEnvUsbGadget, settings.usbGadget, false);
  Take(lookup, kScannerEnvSysDir, settings.sysDir, true);
  Take(lookup, kScannerEnvFilesDir, settings.filesDir, true);
  Take(lookup, kScannerEnvSettingsFile, settings.settingsFile, false);
  Take(lookup, kScannerEnvStatusDir, settings.statusDir, true);
  settings.schedPolicy = ParsePolicy(lookup(kScannerEnvSchedPolicy));
  settings.clock = ParseClock(lookup(kScannerEnvClock));
  return settings;
}

// The environment is read once; later changes to it have no effect. The copy returned stays as it
// is when another thread replaces the settings.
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
  // Without this the next ScannerSettingsGet could load the environment over the replacement.
  g_loaded = true;
}

// With the device folder "/tmp/sim", "/dev/i2c-%u" and index 1 give "/tmp/sim/i2c-1" in simulation
// and "/dev/i2c-1" otherwise. The folder "/" counts as empty, which avoids "//i2c-1".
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

std::string ScannerSysPathFor(const ScannerSettings& settings, bool simulation, const std::string& literal) {
  static const std::string kSys = "/sys";
  // Matches "/sys" as a whole path component: "/sys/class" is redirected, "/system" is not.
  bool const underSys =
      literal.compare(0, kSys.size(), kSys) == 0 && (literal.size() == kSys.size() || literal[kSys.size()] == '/');
  if (!simulation || !underSys) return literal;
  const std::string& folder = settings.sysDir;
  return (folder == "/" ? std::string() : folder) + literal.substr(kSys.size());
}

std::string ScannerSysPath(const std::string& literal) {
  return ScannerSysPathFor(ScannerSettingsGet(), kScannerSimulationBuild, literal);
}

// The result ends with "/" in every case; ScannerFilesPath relies on that and simply appends the
// name.
std::string ScannerFilesDirFor(const ScannerSettings& settings, bool simulation) {
  if (!simulation) return "/etc/scannerFiles/";
  return settings.filesDir == "/" ? "/" : settings.filesDir + "/";
}

std::string ScannerFilesDir() { return ScannerFilesDirFor(ScannerSettingsGet(), kScannerSimulationBuild); }

std::string ScannerFilesPath(const std::string& name) { return ScannerFilesDir() + name; }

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
  // An unknown group is reported as 0 with a null result, so both tests are needed. On failure
  // *gid is left untouched; an entry too large for the buffer also counts as a failure.
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

std::string ScannerAssertQueueName() { return ScannerSettingsGet().assertQueue; }

// Only real-time requests are changed: SCHED_RR at 50 becomes SCHED_OTHER at 0 under "normal" in
// simulation. The priority has to drop too, since Linux accepts only 0 for SCHED_OTHER.
ScannerSched ScannerScheduleFor(ScannerSchedPolicy setting, bool simulation, int policy, int priority) {
  const bool realTimeRequest = policy == SCHED_RR || policy == SCHED_FIFO;
  if (simulation && setting == ScannerSchedPolicy::Normal && realTimeRequest) return {SCHED_OTHER, 0};
  return {policy, priority};
}

ScannerSched ScannerSchedule(int policy, int priority) {
  return ScannerScheduleFor(ScannerSettingsGet().schedPolicy, kScannerSimulationBuild, policy, priority);
}

// Outside simulation the fixed value applies and the setting is ignored; the accessors below that
// test the build flag work the same way.
std::string ScannerWirewebApiDir() {
  return kScannerSimulationBuild ? ScannerSettingsGet().wirewebApiDir : std::string("/www/website/api");
}

std::string ScannerWirewebUser() {
  return kScannerSimulationBuild ? ScannerSettingsGet().wirewebUser : std::string("www-data");
}

// Follows the setting in every build, as do the settings file and the status folder.
uint64_t ScannerWirewebRequestLimit() { return ScannerSettingsGet().wirewebRequestLimit; }

std::string ScannerDnssdCommand() {
  return kScannerSimulationBuild ? ScannerSettingsGet().dnssdCommand : std::string("systemctl start avahi-daemon");
}

std::string ScannerWirewebCommand() {
  return kScannerSimulationBuild ? ScannerSettingsGet().wirewebCommand : std::string("wireweb -b");
}

std::string ScannerUserTimeoutProgram() {
  return kScannerSimulationBuild ? ScannerSettingsGet().userTimeoutProgram
                                 : std::string("/usr/sbin/eventUserTimeout");
}

std::string ScannerUsbGadget() {
  return kScannerSimulationBuild ? ScannerSettingsGet().usbGadget : std::string("libusbgx");
}

std::string ScannerSettingsFile() { return ScannerSettingsGet().settingsFile; }

std::string ScannerStatusDir() { return ScannerSettingsGet().statusDir; }

// The group goes first, so that when the change succeeds the creator's group never gets the new
// mode's rights. The result speaks for the mode alone; a failed group change is not reported.
bool ScannerShareWithGroup(int descriptor, mode_t mode) {
  gid_t gid;
  if (ScannerGroupId(&gid)) (void)!fchown(descriptor, static_cast<uid_t>(-1), gid);  // stays the creator's group
  return fchmod(descriptor, mode) == 0;
}

// Returns a descriptor the caller has to close, or -1 with *fault set to a constant phrase. A
// missing folder is created, one level only, and given to the group; an existing one is checked
// but its group and mode are not changed.
int ScannerOpenSharedFolder(const std::string& folder, const char** fault) {
  constexpr mode_t kFolderMode = 0770;
  constexpr mode_t kPrivateFolderMode = 0700;
  *fault = nullptr;
  struct stat info;
  // lstat does not follow links, so a dangling link counts as present and is then refused by the
  // O_NOFOLLOW open below.
  if (lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      *fault = "is unusable";
      return -1;
    }
    // Owner-only until the group is given, so nobody else slips in meanwhile.
    if (mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      *fault = "cannot be created";
      return -1;
    }
    // Group and mode are changed through a descriptor, so they cannot land on something swapped in
    // under the same name. The owner test leaves alone a folder another user created in the
    // meantime, the EEXIST case above.
    const int created = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (created >= 0 && fstat(created, &info) == 0 && info.st_uid == geteuid()) {
      gid_t gid;
      // The mode opens to 0770 only once the group is right; otherwise the creator's own group
      // would gain access.
      if (ScannerGroupId(&gid) && fchown(created, static_cast<uid_t>(-1), gid) == 0) {
        // A failure leaves the folder owner-only, which is safe; users of the group then fail.
        (void)!fchmod(created, kFolderMode);
      }
    }
    if (created >= 0) (void)::close(created);  // read only; reopened and checked below
  }
  // New and existing folders pass the same checks, made on the very descriptor that is returned.
  // Root or the effective user must own the folder.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *fault = errno == ELOOP || errno == ENOTDIR ? "is not a directory or is a link" : "cannot be opened";
  } else if (fstat(fd, &info) != 0) {
    *fault = "cannot be examined";
  } else if (info.st_uid != 0 && info.st_uid != geteuid()) {
    *fault = "is owned by another user";
  } else if ((info.st_mode & S_IWOTH) != 0) {
    *fault = "is writable by others";
  }
  if (*fault == nullptr) return fd;
  // close may overwrite errno, so the reason for a failed open or fstat is kept across it. For the
  // ownership and mode faults no call failed, so there only *fault tells the reason.
  const int error = errno;
  if (fd >= 0) (void)::close(fd);  // read only
  errno = error;
  return -1;
}

bool ScannerLockstepClock() { return kScannerSimulationBuild && ScannerSettingsGet().clock == ScannerClock::Lockstep; }
