#pragma once
// Settings of the scanner programs: environment variables prefixed SCANNER_, read
// once at the first use. Defaults are the fixed paths and names the programs use
// on the scanner. Device paths and the "normal" scheduling policy are honoured only
// in the simulation build; a production program always opens the literal devices
// and asks for real-time priorities.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#ifndef NVQ_SIMULATION
#define NVQ_SIMULATION 0
#endif

constexpr bool kScannerSimulationBuild = NVQ_SIMULATION != 0;

// The variables (each empty or unset value keeps the default).
constexpr char kScannerEnvDeviceDir[] = "SCANNER_DEVICE_DIR";          // "/dev"
constexpr char kScannerEnvSocketDir[] = "SCANNER_SOCKET_DIR";          // "/run/scanner"
constexpr char kScannerEnvFpgaSemaphore[] = "SCANNER_FPGA_SEMAPHORE";  // "/CHwiFpga"
constexpr char kScannerEnvTmpDir[] = "SCANNER_TMP_DIR";                // "/tmp"
constexpr char kScannerEnvSchedPolicy[] = "SCANNER_SCHED_POLICY";      // "real-time" or "normal"
constexpr char kScannerEnvClock[] = "SCANNER_CLOCK";                    // "real" or "lockstep"
constexpr char kScannerEnvGroup[] = "SCANNER_GROUP";                   // "scanner"
constexpr char kScannerEnvAssertQueue[] = "SCANNER_ASSERT_QUEUE";      // "AssertTaskQueue"
constexpr char kScannerEnvSettingsFile[] = "SCANNER_SETTINGS_FILE";    // "/var/lib/scanner/settings"
constexpr char kScannerEnvStatusDir[] = "SCANNER_STATUS_DIR";          // "/run/scanner/status"
constexpr char kScannerEnvSysDir[] = "SCANNER_SYS_DIR";                // "/sys"
constexpr char kScannerEnvFilesDir[] = "SCANNER_FILES_DIR";            // "/etc/scannerFiles/"

// The web-API bridge's: its scripts' folder "/www/website/api" and account "www-data"
// (both honoured only in the simulation build) and its request limit in bytes
// (67108864, every build).
constexpr char kScannerEnvWirewebApiDir[] = "SCANNER_WIREWEB_API_DIR";
constexpr char kScannerEnvWirewebUser[] = "SCANNER_WIREWEB_USER";
constexpr char kScannerEnvWirewebRequestLimit[] = "SCANNER_WIREWEB_REQUEST_LIMIT";

// The hub's two commands (honoured only in the simulation build): the DNS-SD daemon's
// start "systemctl start avahi-daemon" and the bridge's start "wireweb -b".
constexpr char kScannerEnvDnssdCommand[] = "SCANNER_DNSSD_COMMAND";
constexpr char kScannerEnvWirewebCommand[] = "SCANNER_WIREWEB_COMMAND";
// The panel's program run for a user that timed out, "/usr/sbin/eventUserTimeout"
// (honoured only in the simulation build).
constexpr char kScannerEnvUserTimeoutProgram[] = "SCANNER_USER_TIMEOUT_PROGRAM";
// The hub's USB gadget back end (honoured only in the simulation build): "libusbgx"
// (the configfs gadget) or "sim" (a recording back end for tests).
constexpr char kScannerEnvUsbGadget[] = "SCANNER_USB_GADGET";

enum class ScannerSchedPolicy { RealTime, Normal };
// The framework's ticker: real time, or (simulation build only) lockstep with the
// simulators, ticking only when the program is idle.
enum class ScannerClock { Real, Lockstep };

struct ScannerSettings {
  std::string deviceDir = "/dev";
  std::string socketDir = "/run/scanner";
  std::string fpgaSemaphore = "/CHwiFpga";
  std::string tmpDir = "/tmp";
  ScannerSchedPolicy schedPolicy = ScannerSchedPolicy::RealTime;
  ScannerClock clock = ScannerClock::Real;
  std::string group = "scanner";                           // the group of the programs' message queues
  std::string assertQueue = "AssertTaskQueue";             // the panel program's assertion queue
  std::string settingsFile = "/var/lib/scanner/settings";  // the key=value settings store
  std::string statusDir = "/run/scanner/status";           // one file per system-status item
  std::string sysDir = "/sys";                             // the kernel's attribute files (LEDs, backlight)
  std::string filesDir = "/etc/scannerFiles";              // the panel's root-owned fixed files

  // The web-API bridge's scripts, their account and its largest request payload.
  std::string wirewebApiDir = "/www/website/api";
  std::string wirewebUser = "www-data";
  uint64_t wirewebRequestLimit = 67108864;

  // The hub's commands.
  std::string dnssdCommand = "systemctl start avahi-daemon";
  std::string wirewebCommand = "wireweb -b";
  // The panel's program for a timed-out user.
  std::string userTimeoutProgram = "/usr/sbin/eventUserTimeout";
  std::string usbGadget = "libusbgx";
};

// Settings from a variable lookup (getenv in the programs). A policy value other
// than "real-time" or "normal" is reported on standard error and means real-time.
ScannerSettings ScannerSettingsFromEnvironment(const std::function<const char*(const char*)>& lookup);

// The process's settings, read from the environment on the first call.
ScannerSettings ScannerSettingsGet();
// Replaces the process's settings (tests give each test its own roots this way).
void ScannerSettingsReplace(const ScannerSettings& settings);

// GpioChip is the kernel's GPIO character device "/dev/gpiochip%u"; GpioLines is the
// simulated line table "/dev/gpiolines", which only the simulation build opens.
// InputEvent is the kernel's input event device "/dev/input/event%u". The three
// GadgetCfg... are the mount points of the hub's USB functions ("/dev/gadgetcfg1intf0",
// "/dev/gadgetcfg2intf0", "/dev/gadgetcfg2intf1").
enum class ScannerDevice {
  Mem,
  NqMem,
  Mailbox,
  Spi,
  I2c,
  Console,
  GpioChip,
  GpioLines,
  FrameBuffer,
  InputEvent,
  GadgetCfg1Intf0,
  GadgetCfg2Intf0,
  GadgetCfg2Intf1
};

// The device's literal path, "/dev/mbox%u", "/dev/i2c-%u" and "/dev/input/event%u"
// completed with index.
// In a simulation build the folder "/dev" is replaced by the setting's folder.
std::string ScannerDevicePath(ScannerDevice device, unsigned index = 0);
std::string ScannerDevicePathFor(const ScannerSettings& settings, bool simulation, ScannerDevice device,
                                 unsigned index);

// A literal sysfs path ("/sys/class/leds/..."). In a simulation build the folder
// "/sys" is replaced by the setting's folder; a path not under "/sys" is returned as given.
std::string ScannerSysPath(const std::string& literal);
std::string ScannerSysPathFor(const ScannerSettings& settings, bool simulation, const std::string& literal);

// The panel's fixed files: "/etc/scannerFiles/" (with its trailing '/', as the file
// helpers' base folder wants it) and name in it. In a simulation build the folder is the
// setting's; a release panel always reads the literal root-owned folder.
std::string ScannerFilesDir();
std::string ScannerFilesDirFor(const ScannerSettings& settings, bool simulation);
std::string ScannerFilesPath(const std::string& name);

// name inside the folder of files fixed under "/tmp" ("postmortem", "tempLog.txt", ...).
std::string ScannerTmpPath(const std::string& name);
// The path of the named local socket name.
std::string ScannerSocketPath(const std::string& name);
// The POSIX semaphore name guarding FPGA register access between processes.
std::string ScannerFpgaSemaphoreName();
// The group that may use the scanner programs' message queues and sockets.
std::string ScannerGroupName();
// The id of that group; false when the system does not know it.
bool ScannerGroupId(gid_t* gid);
// The queue name of the panel program's assertion task.
std::string ScannerAssertQueueName();
// The settings store's file and the folder of the system-status items.
std::string ScannerSettingsFile();
std::string ScannerStatusDir();

// Gives a queue or file the programs' creator made the programs' group (when the
// system knows it) and mode, whatever the umask. False when the mode could not be set.
[[nodiscard]] bool ScannerShareWithGroup(int descriptor, mode_t mode);

// Opens a folder shared by the scanner programs (O_DIRECTORY, never through a link),
// creating it when missing: owner-only first, then 0770 with the group. An existing
// folder must be a directory owned by root or the effective user and not writable by
// others. -1 when it cannot be used, with *fault set to the reason in words.
[[nodiscard]] int ScannerOpenSharedFolder(const std::string& folder, const char** fault);

// The web-API bridge: the scripts' folder and their account (the literal values
// outside the simulation build) and the largest request payload in bytes.
std::string ScannerWirewebApiDir();
std::string ScannerWirewebUser();
uint64_t ScannerWirewebRequestLimit();

// The hub's commands (the literal ones outside the simulation build).
std::string ScannerDnssdCommand();
std::string ScannerWirewebCommand();
// The panel's program for a timed-out user (the literal one outside the simulation build).
std::string ScannerUserTimeoutProgram();
// The hub's USB gadget back end ("libusbgx" outside the simulation build).
std::string ScannerUsbGadget();

// A scheduling request after the policy setting: with "normal" (simulation build
// only) SCHED_RR and SCHED_FIFO become SCHED_OTHER at priority 0.
struct ScannerSched {
  int policy;
  int priority;
};
ScannerSched ScannerSchedule(int policy, int priority);
// The lockstep clock: the setting SCANNER_CLOCK is "lockstep" and this is the
// simulation build (a production program always ticks in real time).
bool ScannerLockstepClock();
ScannerSched ScannerScheduleFor(ScannerSchedPolicy setting, bool simulation, int policy, int priority);
