// Simulation build: a key device path that is a local socket is the key device
// simulator; every other path goes to libevdev as in the program.
//
// The simulator's datagrams, least significant byte first: the identity 'I', bus,
// vendor, product (16 bits each), the name (at most 255 bytes, no terminator), sent
// once when the connection is made; each event 'E', type, code (16 bits), value (32
// bits): 9 bytes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "Dash/external/src/ButtonInput.h"

namespace {

constexpr int kIdentityWaitSeconds = 5;  // a simulator that says nothing is no device

struct SimDevice {
  int fd;
  ButtonInput::Identity identity;
};

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool IsSocket(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

class SelectingInput final : public ButtonInput {
 public:
  int Open(const std::string& path) override {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return ButtonInputLibevdev().Open(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1U);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      (void)close(fd);  // nothing listens: no device
      return -1;
    }
    return fd;
  }

  ButtonHandle* Attach(int fd) override {
    if (!IsSocket(fd)) return ButtonInputLibevdev().Attach(fd);
    timeval limit{kIdentityWaitSeconds, 0};
    timeval none{0, 0};
    uint8_t datagram[1U + 6U + 256U];
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return nullptr;
    const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) return nullptr;  // reads block again
    if (n < 7 || datagram[0] != 'I' || n > 7 + 255) return nullptr;
    SimDevice* const device = new SimDevice{fd, {}};
    device->identity.bus = Get16(datagram + 1);
    device->identity.vendor = Get16(datagram + 3);
    device->identity.product = Get16(datagram + 5);
    device->identity.name.assign(reinterpret_cast<const char*>(datagram + 7), static_cast<size_t>(n - 7));
    ButtonHandle* const handle = reinterpret_cast<ButtonHandle*>(device);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.insert(handle);
    return handle;
  }

  Identity Identify(ButtonHandle* handle) override {
    SimDevice* const device = Find(handle);
    return device != nullptr ? device->identity : ButtonInputLibevdev().Identify(handle);
  }

  Event Next(ButtonHandle* handle, bool resync) override {
    SimDevice* const device = Find(handle);
    if (device == nullptr) return ButtonInputLibevdev().Next(handle, resync);
    Event event;
    if (resync) {  // the simulator never drops events: nothing to read back
      event.status = -EAGAIN;
      return event;
    }
    uint8_t datagram[16];
    const ssize_t n = recv(device->fd, datagram, sizeof datagram, 0);
    if (n < 0) {
      event.status = -errno;
    } else if (n == 0) {
      event.status = -ENODEV;  // the simulator went away
    } else if (n != 9 || datagram[0] != 'E') {
      event.status = -EINVAL;  // not an event: skipped like a failed read
    } else {
      event.type = Get16(datagram + 1);
      event.code = Get16(datagram + 3);
      uint32_t value = 0U;
      for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(datagram[5 + i]) << (8 * i);
      event.value = static_cast<int32_t>(value);
    }
    return event;
  }

  void Release(ButtonHandle* handle, int fd) override {
    SimDevice* device = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_devices.erase(handle) > 0U) device = reinterpret_cast<SimDevice*>(handle);
    }
    if (device == nullptr) {
      ButtonInputLibevdev().Release(handle, fd);
      return;
    }
    delete device;
    if (fd >= 0) (void)close(fd);  // a failed close of our end loses nothing
  }

 private:
  SimDevice* Find(ButtonHandle* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices.count(handle) > 0U ? reinterpret_cast<SimDevice*>(handle) : nullptr;
  }

  std::mutex m_mutex;
  std::set<ButtonHandle*> m_devices;
};

}  // namespace

ButtonInput& ButtonInputProgram() {
  static SelectingInput input;
  return input;
}
