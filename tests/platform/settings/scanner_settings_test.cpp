/*
 * Checks how scanner settings are read from environment-style variables and which of them take
 * effect in which build. FromMap feeds made-up variables to the parser through a lookup function
 * instead of the process environment. The functions ending in For take the settings and a
 * simulation flag as arguments, so both answers are tested in one binary. The accessors without
 * that flag read the settings put in place by ScannerTestSettings or ScannerSettingsReplace, and
 * several expected values there depend on kScannerSimulationBuild.
 */
#include "platform/settings/scanner_settings.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>

#include "tests/platform/support/scanner_test_settings.h"

namespace {

// A name not in the map yields nullptr, the answer getenv gives for an unset variable. The
// returned pointers point into vars, which must outlive the parse; a map written in the call lives
// to the end of that full expression.
ScannerSettings FromMap(const std::map<std::string, std::string>& vars) {
  return ScannerSettingsFromEnvironment([&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

}  // namespace

TEST(ScannerSettingsTest, DefaultsAreTheFixedPaths) {
  const ScannerSettings s = FromMap({{"SCANNER_TMP_DIR", ""}});
  EXPECT_EQ(s.deviceDir, "/dev");
  EXPECT_EQ(s.socketDir, "/run/scanner");
  EXPECT_EQ(s.fpgaSemaphore, "/CHwiFpga");
  EXPECT_EQ(s.tmpDir, "/tmp");
  EXPECT_EQ(s.schedPolicy, ScannerSchedPolicy::RealTime);
  EXPECT_EQ(s.group, "scanner");
  EXPECT_EQ(s.assertQueue, "AssertTaskQueue");
}

TEST(ScannerSettingsTest, VariablesOverrideDefaultsAndFoldersLoseTrailingSlashes) {
  // Both slashes at the end of /sim/dev// go, not just the last one. The semaphore and queue names
  // are not folders, and their leading slash is kept.
  const ScannerSettings s = FromMap({{"SCANNER_DEVICE_DIR", "/sim/dev//"},
                                     {"SCANNER_SOCKET_DIR", "/sim/sock"},
                                     {"SCANNER_FPGA_SEMAPHORE", "/Fpga.1"},
                                     {"SCANNER_TMP_DIR", "/sim/tmp/"},
                                     {"SCANNER_SCHED_POLICY", "normal"},
                                     {"SCANNER_GROUP", "scan"},
                                     {"SCANNER_ASSERT_QUEUE", "/Assert.1"}});
  EXPECT_EQ(s.deviceDir, "/sim/dev");
  EXPECT_EQ(s.socketDir, "/sim/sock");
  EXPECT_EQ(s.fpgaSemaphore, "/Fpga.1");
  EXPECT_EQ(s.tmpDir, "/sim/tmp");
  EXPECT_EQ(s.schedPolicy, ScannerSchedPolicy::Normal);
  EXPECT_EQ(s.group, "scan");
  EXPECT_EQ(s.assertQueue, "/Assert.1");
}

TEST(ScannerSettingsTest, UnknownPolicyMeansRealTime) {
  // The match is exact and case-sensitive: Normal with a capital is as unknown as fast, and an
  // unknown word gives real-time scheduling, not an error.
  for (const char* value : {"real-time", "Normal", "fast"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(FromMap({{"SCANNER_SCHED_POLICY", value}}).schedPolicy, ScannerSchedPolicy::RealTime);
  }
}

TEST(ScannerSettingsTest, TheClockIsRealUnlessLockstepIsAsked) {
  // Just the exact lowercase word lockstep changes the clock; Lockstep falls back to the real one.
  const struct {
    const char* value;
    ScannerClock clock;
  } rows[] = {{"", ScannerClock::Real}, {"real", ScannerClock::Real}, {"lockstep", ScannerClock::Lockstep},
              {"Lockstep", ScannerClock::Real}, {"fast", ScannerClock::Real}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(FromMap({{"SCANNER_CLOCK", row.value}}).clock, row.clock);
  }
}

TEST(ScannerSettingsTest, DeviceOverrideIsHonouredOnlyInTheSimulationBuild) {
  ScannerSettings s;
  s.deviceDir = "/sim/dev";
  struct Row {
    ScannerDevice device;
    unsigned index;
    const char* literal;
    const char* simulated;
  };
  // The index can simply end the name, as 5 does in mbox5, but Spi maps it: index 9 is spidev1.0.
  // The simulated path swaps /dev for deviceDir and keeps the rest, subfolders included, as in
  // input/event7.
  const Row rows[] = {
      {ScannerDevice::Mem, 0, "/dev/mem", "/sim/dev/mem"},
      {ScannerDevice::NqMem, 0, "/dev/nqMem", "/sim/dev/nqMem"},
      {ScannerDevice::Mailbox, 5, "/dev/mbox5", "/sim/dev/mbox5"},
      {ScannerDevice::Spi, 9, "/dev/spidev1.0", "/sim/dev/spidev1.0"},
      {ScannerDevice::I2c, 2, "/dev/i2c-2", "/sim/dev/i2c-2"},
      {ScannerDevice::Console, 0, "/dev/console", "/sim/dev/console"},
      {ScannerDevice::GpioChip, 3, "/dev/gpiochip3", "/sim/dev/gpiochip3"},
      {ScannerDevice::GpioLines, 0, "/dev/gpiolines", "/sim/dev/gpiolines"},
      {ScannerDevice::FrameBuffer, 0, "/dev/fb0", "/sim/dev/fb0"},
      {ScannerDevice::InputEvent, 7, "/dev/input/event7", "/sim/dev/input/event7"},
      {ScannerDevice::GadgetCfg1Intf0, 0, "/dev/gadgetcfg1intf0", "/sim/dev/gadgetcfg1intf0"},
      {ScannerDevice::GadgetCfg2Intf0, 0, "/dev/gadgetcfg2intf0", "/sim/dev/gadgetcfg2intf0"},
      {ScannerDevice::GadgetCfg2Intf1, 0, "/dev/gadgetcfg2intf1", "/sim/dev/gadgetcfg2intf1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.literal);
    EXPECT_EQ(ScannerDevicePathFor(s, false, row.device, row.index), row.literal);
    EXPECT_EQ(ScannerDevicePathFor(s, true, row.device, row.index), row.simulated);
    // With default settings the simulation flag still gives the real device path, so the flag
    // alone redirects nothing.
    EXPECT_EQ(ScannerDevicePathFor(ScannerSettings(), true, row.device, row.index), row.literal);
  }
}

TEST(ScannerSettingsTest, NormalPolicyTurnsRealTimeRequestsIntoOtherOnlyInSimulation) {
  struct Row {
    ScannerSchedPolicy setting;
    bool simulation;
    int policy;
    ScannerSched expected;
  };
  // Each request comes with priority 49. Normal in simulation turns SCHED_FIFO and SCHED_RR into
  // SCHED_OTHER with priority 0, the value Linux demands for that policy; a request already for
  // SCHED_OTHER passes through with its 49. Outside simulation the setting is ignored, so
  // SCHED_FIFO keeps 49.
  const Row rows[] = {
      {ScannerSchedPolicy::Normal, true, SCHED_FIFO, {SCHED_OTHER, 0}},
      {ScannerSchedPolicy::Normal, true, SCHED_RR, {SCHED_OTHER, 0}},
      {ScannerSchedPolicy::Normal, true, SCHED_OTHER, {SCHED_OTHER, 49}},
      {ScannerSchedPolicy::Normal, false, SCHED_FIFO, {SCHED_FIFO, 49}},
      {ScannerSchedPolicy::RealTime, true, SCHED_RR, {SCHED_RR, 49}},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(i);
    const ScannerSched got = ScannerScheduleFor(rows[i].setting, rows[i].simulation, rows[i].policy, 49);
    EXPECT_EQ(got.policy, rows[i].expected.policy);
    EXPECT_EQ(got.priority, rows[i].expected.priority);
  }
}

TEST(ScannerSettingsTest, TestSettingsGiveOwnRootsAndNormalScheduling) {
  ScannerTestSettings test;
  EXPECT_EQ(ScannerTmpPath("postmortem"), test.Root() + "/tmp/postmortem");
  EXPECT_EQ(ScannerSocketPath("HostComm"), test.Root() + "/sock/HostComm");
  EXPECT_EQ(ScannerFpgaSemaphoreName(), test.Settings().fpgaSemaphore);
  // The temporary, socket and semaphore names above follow the test settings in both builds;
  // device paths and the scheduling policy do so in the simulation build alone.
  if (kScannerSimulationBuild) {
    EXPECT_EQ(ScannerDevicePath(ScannerDevice::Mailbox, 5), test.Root() + "/dev/mbox5");
    EXPECT_EQ(ScannerSchedule(SCHED_FIFO, 40).policy, SCHED_OTHER);
  } else {
    EXPECT_EQ(ScannerDevicePath(ScannerDevice::Mailbox, 5), "/dev/mbox5");
  }
}

TEST(ScannerSettingsTest, WebBridgeSettingsAndWhereTheyAreHonoured) {
  const ScannerSettings defaults = FromMap({});
  EXPECT_EQ(defaults.wirewebApiDir, "/www/website/api");
  EXPECT_EQ(defaults.wirewebUser, "www-data");
  // 67108864 is 64 * 1024 * 1024, or 64 MiB.
  EXPECT_EQ(defaults.wirewebRequestLimit, 67108864u);
  const ScannerSettings set = FromMap({{"SCANNER_WIREWEB_API_DIR", "/x/api/"},
                                       {"SCANNER_WIREWEB_USER", "someone"},
                                       {"SCANNER_WIREWEB_REQUEST_LIMIT", "1000"}});
  EXPECT_EQ(set.wirewebApiDir, "/x/api");
  EXPECT_EQ(set.wirewebUser, "someone");
  EXPECT_EQ(set.wirewebRequestLimit, 1000u);
  // A sign, a leading space, trailing letters or a number too big for 64 bits each leave the
  // default in place. strtoul by itself would accept the first four, reading 12x as 12.
  for (const char* bad : {"-1", "12x", "+5", " 5", "99999999999999999999999"}) {
    EXPECT_EQ(FromMap({{"SCANNER_WIREWEB_REQUEST_LIMIT", bad}}).wirewebRequestLimit, 67108864u) << bad;
  }

  ScannerTestSettings test;
  // The settings are copied, changed and installed as a whole, so the fields not touched here keep
  // the test's own values.
  ScannerSettings replaced = test.Settings();
  replaced.wirewebApiDir = "/x/api";
  replaced.wirewebUser = "someone";
  replaced.wirewebRequestLimit = 5;
  ScannerSettingsReplace(replaced);
  EXPECT_EQ(ScannerWirewebApiDir(), kScannerSimulationBuild ? "/x/api" : "/www/website/api");
  EXPECT_EQ(ScannerWirewebUser(), kScannerSimulationBuild ? "someone" : "www-data");
  // Unlike the folder and the user, the request limit takes effect in both builds.
  EXPECT_EQ(ScannerWirewebRequestLimit(), 5u);
}

TEST(ScannerSettingsTest, TheHubsCommandsAreHonouredOnlyInTheSimulationBuild) {
  const ScannerSettings defaults = FromMap({});
  EXPECT_EQ(defaults.dnssdCommand, "systemctl start avahi-daemon");
  EXPECT_EQ(defaults.wirewebCommand, "wireweb -b");
  // Parsing accepts the commands in either build, arguments and all; the accessors below decide
  // whether they are used.
  const ScannerSettings set =
      FromMap({{"SCANNER_DNSSD_COMMAND", "/x/recorder dnssd"}, {"SCANNER_WIREWEB_COMMAND", "/x/recorder web"}});
  EXPECT_EQ(set.dnssdCommand, "/x/recorder dnssd");
  EXPECT_EQ(set.wirewebCommand, "/x/recorder web");

  ScannerTestSettings test;
  ScannerSettings replaced = test.Settings();
  replaced.dnssdCommand = "/x/recorder dnssd";
  replaced.wirewebCommand = "/x/recorder web";
  ScannerSettingsReplace(replaced);
  EXPECT_EQ(ScannerDnssdCommand(), kScannerSimulationBuild ? "/x/recorder dnssd" : "systemctl start avahi-daemon");
  EXPECT_EQ(ScannerWirewebCommand(), kScannerSimulationBuild ? "/x/recorder web" : "wireweb -b");
}

TEST(ScannerSettingsTest, TheUserTimeoutProgramIsHonouredOnlyInTheSimulationBuild) {
  EXPECT_EQ(FromMap({}).userTimeoutProgram, "/usr/sbin/eventUserTimeout");
  EXPECT_EQ(FromMap({{"SCANNER_USER_TIMEOUT_PROGRAM", "/x/recorder"}}).userTimeoutProgram, "/x/recorder");
  ScannerTestSettings test;
  ScannerSettings replaced = test.Settings();
  replaced.userTimeoutProgram = "/x/recorder";
  ScannerSettingsReplace(replaced);
  EXPECT_EQ(ScannerUserTimeoutProgram(), kScannerSimulationBuild ? "/x/recorder" : "/usr/sbin/eventUserTimeout");
}

TEST(ScannerSettingsTest, TheHubsGadgetBackEndIsChosenOnlyInTheSimulationBuild) {
  // The name is stored as given; the choice falls in the accessor, which answers libusbgx outside
  // simulation even after sim was installed.
  EXPECT_EQ(FromMap({}).usbGadget, "libusbgx");
  EXPECT_EQ(FromMap({{"SCANNER_USB_GADGET", "sim"}}).usbGadget, "sim");
  ScannerTestSettings test;
  ScannerSettings replaced = test.Settings();
  replaced.usbGadget = "sim";
  ScannerSettingsReplace(replaced);
  EXPECT_EQ(ScannerUsbGadget(), kScannerSimulationBuild ? "sim" : "libusbgx");
}

TEST(ScannerSettingsTest, SysFolderIsHonouredOnlyInTheSimulationBuild) {
  EXPECT_EQ(FromMap({}).sysDir, "/sys");
  ScannerSettings s = FromMap({{"SCANNER_SYS_DIR", "/sim/sys/"}});
  EXPECT_EQ(s.sysDir, "/sim/sys");
  struct Row {
    const char* literal;
    const char* simulated;
  };
  // The prefix /sys is matched as a whole path component: /sys itself becomes /sim/sys, but
  // /system/x stays as it is though it starts with the same four characters.
  const Row rows[] = {
      {"/sys/class/leds/dash:pwr-btn/trigger", "/sim/sys/class/leds/dash:pwr-btn/trigger"},
      {"/sys/class/backlight", "/sim/sys/class/backlight"},
      {"/sys", "/sim/sys"},
      {"/system/x", "/system/x"},  // not under /sys
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.literal);
    EXPECT_EQ(ScannerSysPathFor(s, false, row.literal), row.literal);
    EXPECT_EQ(ScannerSysPathFor(s, true, row.literal), row.simulated);
    EXPECT_EQ(ScannerSysPathFor(ScannerSettings(), true, row.literal), row.literal);
  }
  // A root of a lone slash is an edge case: plain joining would give //class/backlight, while the
  // expected path has a single slash.
  s.sysDir = "/";
  EXPECT_EQ(ScannerSysPathFor(s, true, "/sys/class/backlight"), "/class/backlight");
}

TEST(ScannerSettingsTest, PanelFilesFolderIsHonouredOnlyInTheSimulationBuild) {
  EXPECT_EQ(FromMap({}).filesDir, "/etc/scannerFiles");
  const ScannerSettings s = FromMap({{"SCANNER_FILES_DIR", "/sim/files/"}});
  EXPECT_EQ(s.filesDir, "/sim/files");
  // The stored folder has no trailing slash, but ScannerFilesDirFor adds one, so a file name can
  // be appended directly: /sim/files becomes /sim/files/.
  EXPECT_EQ(ScannerFilesDirFor(s, false), "/etc/scannerFiles/");
  EXPECT_EQ(ScannerFilesDirFor(s, true), "/sim/files/");
  EXPECT_EQ(ScannerFilesDirFor(ScannerSettings(), true), "/etc/scannerFiles/");
  ScannerTestSettings test;
  EXPECT_EQ(ScannerFilesPath("background.png"),
            kScannerSimulationBuild ? test.Root() + "/files/background.png" : "/etc/scannerFiles/background.png");
}
