#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "hostlib/port/env.h"
#include "hostlib/port/keys.h"

namespace {

constexpr const char* kDefaultDevice = "/dev/uinput";
std::atomic<const OsPortKeysOps*> g_ops{nullptr};
// The virtual keyboard: made once it can be, then kept (and its events serialised) for
// the life of the process.
std::mutex g_mutex;
libevdev_uinput* g_keyboard = nullptr;

int Code(uint8_t virtualKey) {
  switch (virtualKey) {
    case kOsPortKeyShift: return KEY_LEFTSHIFT;
    case kOsPortKeyControl: return KEY_LEFTCTRL;
    case kOsPortKeyMenu: return KEY_LEFTALT;
    case kOsPortKeyF11: return KEY_F11;
    default: return -1;
  }
}

// Under g_mutex: 0 or an error code.
uint32_t MakeKeyboard() {
  if (g_keyboard) return 0;
  std::string path;
  if (!OsPortEnvGetString("NVQ_UINPUTDEVICE", &path) || path.empty()) path = kDefaultDevice;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return static_cast<uint32_t>(errno);
  libevdev* device = libevdev_new();
  if (!device) {
    (void)close(fd);  // nothing was made on it
    return ENOMEM;
  }
  libevdev_set_name(device, "nvq virtual keyboard");
  int result = libevdev_enable_event_type(device, EV_KEY);
  for (uint8_t key : {kOsPortKeyShift, kOsPortKeyControl, kOsPortKeyMenu, kOsPortKeyF11}) {
    if (result == 0) result = libevdev_enable_event_code(device, EV_KEY, static_cast<unsigned>(Code(key)), nullptr);
  }
  libevdev_uinput* keyboard = nullptr;
  if (result == 0) result = libevdev_uinput_create_from_device(device, fd, &keyboard);
  // The uinput device keeps what it needs; the description and, on failure, the file go.
  libevdev_free(device);
  if (result != 0) {
    (void)close(fd);  // nothing was made on it
    return static_cast<uint32_t>(-result);
  }
  g_keyboard = keyboard;  // keeps fd open for the life of the process
  return 0;
}

uint32_t Send(uint8_t virtualKey, bool up) {
  const int code = Code(virtualKey);
  if (code < 0) return EINVAL;
  std::lock_guard<std::mutex> lock(g_mutex);
  const uint32_t made = MakeKeyboard();
  if (made) return made;
  int result = libevdev_uinput_write_event(g_keyboard, EV_KEY, static_cast<unsigned>(code), up ? 0 : 1);
  if (result == 0) result = libevdev_uinput_write_event(g_keyboard, EV_SYN, SYN_REPORT, 0);
  return result == 0 ? 0 : static_cast<uint32_t>(-result);
}

const OsPortKeysOps kSystemOps = {Send};

}  // namespace

const OsPortKeysOps* OsPortKeys() {
  const OsPortKeysOps* ops = g_ops.load();
  return ops ? ops : &kSystemOps;
}

void OsPortKeysSetOps(const OsPortKeysOps* ops) { g_ops.store(ops); }
