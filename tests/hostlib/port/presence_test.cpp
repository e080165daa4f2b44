// The USB presence notifier: libudev's monitor on umockdev's test bed, whose add and
// remove uevents stand for the system's; this program runs itself under umockdev-wrapper
// for that case. And the test seam that stands for the notifier.
#include "hostlib/port/presence.h"
#include "tests/hostlib/port/umockdev_run.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kUnderWrapper[] = "NVQ_PRESENCE_UNDER_UMOCKDEV";

// The three calls of the test bed's library this case makes (it has no development
// package here: the calls are looked up by name).
struct TestBed {
  void* library = nullptr;
  void* bed = nullptr;
  void* (*make)() = nullptr;
  char* (*addDevice)(void* bed, const char* subsystem, const char* name, const char* parent, ...) = nullptr;
  void (*uevent)(void* bed, const char* devpath, const char* action) = nullptr;
  void (*unref)(void* object) = nullptr;
  void (*freeText)(void* text) = nullptr;

  bool Load() {
    library = dlopen("libumockdev.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) return false;
    make = reinterpret_cast<void* (*)()>(dlsym(library, "umockdev_testbed_new"));
    addDevice = reinterpret_cast<char* (*)(void*, const char*, const char*, const char*, ...)>(
        dlsym(library, "umockdev_testbed_add_device"));
    uevent = reinterpret_cast<void (*)(void*, const char*, const char*)>(dlsym(library, "umockdev_testbed_uevent"));
    unref = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "g_object_unref"));
    freeText = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "g_free"));
    if (make == nullptr || addDevice == nullptr || uevent == nullptr || unref == nullptr || freeText == nullptr)
      return false;
    bed = make();
    return bed != nullptr;
  }
  ~TestBed() {
    if (bed != nullptr) unref(bed);
    // The library stays loaded: its type registrations live as long as the process.
  }
  std::string Add(const char* subsystem, const char* name, const char* devtype) {
    char* path = addDevice(bed, subsystem, name, nullptr, "idVendor", "1a2b", static_cast<const char*>(nullptr),
                           "DEVTYPE", devtype, static_cast<const char*>(nullptr));
    std::string kept = path != nullptr ? path : "";
    if (path != nullptr) freeText(path);
    return kept;
  }
};

bool ChangedWithin(OsPortPresence* presence, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (OsPortPresenceChanged(presence)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// libudev's monitor on the test bed: a USB device's add and remove uevents are each one
// change, consumed by the call that reports it; another subsystem's uevent is none.
TEST(PresenceUmockdevTest, UsbAddAndRemoveUeventsAreChanges) {
  if (!getenv(kUnderWrapper)) {
    const std::string wrapper = nvq_test::FindProgram("umockdev-wrapper");
    if (wrapper.empty()) GTEST_SKIP() << "umockdev-wrapper is not installed";
    EXPECT_EQ(nvq_test::RunSelfUnderUmockdev({wrapper}, "PresenceUmockdevTest.*", kUnderWrapper), 0);
    return;
  }
  OsPortPresenceSetOps(nullptr);
  TestBed bed;
  ASSERT_TRUE(bed.Load()) << dlerror();
  OsPortPresence* presence = OsPortPresenceOpen();
  ASSERT_NE(presence, nullptr);
  EXPECT_FALSE(OsPortPresenceChanged(presence));
  const std::string scanner = bed.Add("usb", "1-1", "usb_device");
  ASSERT_FALSE(scanner.empty());
  const std::string keyboard = bed.Add("input", "event7", "");
  ASSERT_FALSE(keyboard.empty());
  // Adding a device to the bed announces nothing by itself.
  (void)OsPortPresenceChanged(presence);

  const struct {
    const std::string* device;
    const char* action;
    bool change;
  } rows[] = {{&scanner, "add", true},      {&keyboard, "add", false}, {&scanner, "change", false},
              {&scanner, "remove", true},   {&keyboard, "remove", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(*row.device) + " " + row.action);
    bed.uevent(bed.bed, row.device->c_str(), row.action);
    EXPECT_EQ(ChangedWithin(presence, row.change ? 3000 : 300), row.change);
    EXPECT_FALSE(OsPortPresenceChanged(presence)) << "the change was reported twice";
  }
  OsPortPresenceClose(presence);
}

// What the seam stands for answers instead of the system; without it the system's again.
OsPortPresence* FakeOpen() { return reinterpret_cast<OsPortPresence*>(0x10); }
int g_closed = 0;
TEST(PresenceSeamTest, TheSeamStandsForTheSystem) {
  static const OsPortPresenceOps ops{FakeOpen, [](OsPortPresence* p) { return p == FakeOpen(); },
                                     [](OsPortPresence*) { ++g_closed; }};
  OsPortPresenceSetOps(&ops);
  OsPortPresence* presence = OsPortPresenceOpen();
  EXPECT_EQ(presence, FakeOpen());
  EXPECT_TRUE(OsPortPresenceChanged(presence));
  OsPortPresenceClose(presence);
  EXPECT_EQ(g_closed, 1);
  OsPortPresenceSetOps(nullptr);
  EXPECT_FALSE(OsPortPresenceChanged(nullptr));
  OsPortPresenceClose(nullptr);  // nothing to close
}

}  // namespace
