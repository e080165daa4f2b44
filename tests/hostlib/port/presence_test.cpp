// The USB presence notifier: libudev's monitor on umockdev's test bed, whose add and
// remove uevents stand for the system's; this program runs itself under umockdev-wrapper
// for that case. And the test seam that stands for the notifier.
#include "hostlib/port/presence.h"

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

std::string FindProgram(const char* name) {
  const char* path = getenv("PATH");
  const std::string folders = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    const size_t end = std::min(folders.find(':', at), folders.size());
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

// Runs this program's test-bed case under the wrapper (which preloads the test bed's
// library); its exit status.
int RunUnderWrapper(const std::string& wrapper) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<std::string> args = {wrapper, self, "--gtest_filter=PresenceUmockdevTest.*"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  env.push_back(std::string(kUnderWrapper) + "=1");
  // The test bed's library is preloaded ahead of the sanitizer's run time, and its own
  // allocations are not this program's to answer for.
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  for (int waited = 0; waited < 600; ++waited) {
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(child, SIGKILL);
  (void)waitpid(child, &status, 0);  // reaped; the case already failed on the time-out
  return -2;
}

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
    const std::string wrapper = FindProgram("umockdev-wrapper");
    if (wrapper.empty()) GTEST_SKIP() << "umockdev-wrapper is not installed";
    EXPECT_EQ(RunUnderWrapper(wrapper), 0);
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
