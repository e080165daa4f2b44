/*
 * Adapts libevdev to the ButtonInput seam, copying the library's data into the seam's plain
 * structs. A ButtonHandle here is the libevdev pointer itself under an opaque type. Attach needs a
 * descriptor from Open, Identify and Next need a handle from Attach, and Release ends both.
 */
#include "Dash/external/src/ButtonInput.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Valid only for handles that LibevdevInput::Attach returned, since the cast checks nothing.
libevdev* Device(ButtonHandle* handle) { return reinterpret_cast<libevdev*>(handle); }

class LibevdevInput final : public ButtonInput {
 public:
  int Open(const std::string& path) override { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

  ButtonHandle* Attach(int fd) override {
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(fd, &device) != 0) return nullptr;
    return reinterpret_cast<ButtonHandle*>(device);
  }

  Identity Identify(ButtonHandle* handle) override {
    Identity identity;
    libevdev* const device = Device(handle);
    const char* const name = libevdev_get_name(device);
    // libevdev may report no name, and a std::string must not be built from a null pointer.
    identity.name = name != nullptr ? name : "";
    identity.bus = libevdev_get_id_bustype(device);
    identity.vendor = libevdev_get_id_vendor(device);
    identity.product = libevdev_get_id_product(device);
    return identity;
  }

  Event Next(ButtonHandle* handle, bool resync) override {
    // Zeroed so that a failed read hands back zeros.
    input_event ev{};
    const unsigned flags = (resync ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL) | LIBEVDEV_READ_FLAG_BLOCKING;
    Event event;
    event.status = libevdev_next_event(Device(handle), flags, &ev);
    event.type = ev.type;
    event.code = ev.code;
    event.value = ev.value;
    return event;
  }

  void Release(ButtonHandle* handle, int fd) override {
    // libevdev_free leaves the descriptor open, hence the separate close below.
    if (handle != nullptr) libevdev_free(Device(handle));
    // A failed close of a read-only device loses nothing.
    if (fd >= 0) static_cast<void>(::close(fd));
  }
};

}  // namespace

ButtonInput& ButtonInputLibevdev() {
  static LibevdevInput input;
  return input;
}
