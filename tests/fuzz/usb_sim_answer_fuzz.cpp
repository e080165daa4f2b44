// Fuzz target of the simulated USB transport's answer reader: the input is what a
// simulated device answers to one control-handle operation (messages, each two length
// bytes, little-endian, and that many bytes), after which the device goes away. The
// operation must end with a status, within the caller's record.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"

namespace {

struct World {
  std::string folder;
  int listener = -1;

  World() {
    char name[] = "/tmp/nvq-fuzz-XXXXXX";
    if (!mkdtemp(name)) abort();
    folder = name;
    FILE* file = fopen((folder + "/endpoints").c_str(), "w");
    if (!file) abort();
    fputs("2 129 0 512\n", file);
    fclose(file);
    listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/control";
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  OsPortUsbDevice* device = OsPortUsbDeviceOpen(world->folder.c_str());
  if (!device) abort();
  const int fd = accept4(world->listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) abort();
  struct Guarded {
    OsPortUsbChannelInfo info;
    uint8_t after[16];
  } out;
  memset(&out, 0xEE, sizeof out);
  size_t count = 0;
  std::thread host([&] {
    OsPortUsbOverlapped overlapped{};
    overlapped.event = OsPortEventCreate(false);
    uint32_t error =
        OsPortUsbDeviceStart(device, OS_PORT_USBOP_CHANNELINFO, nullptr, 0, &out.info, sizeof out.info, &overlapped);
    if (error == OS_PORT_USBERR_IO_PENDING) {
      // The device closes after its answers, so the operation always ends.
      (void)OsPortEventWait(overlapped.event, -1);
      (void)OsPortUsbDeviceResult(device, &overlapped, &count);  // any status will do
    }
    OsPortEventClose(overlapped.event);
  });
  char start[64];
  (void)!recv(fd, start, sizeof start, 0);  // the host's start
  size_t at = 0;
  for (int n = 0; n < 16 && at + 2 <= size; ++n) {
    const size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    (void)!send(fd, data + at, take, MSG_NOSIGNAL);  // an empty message ends nothing on its own
    at += take;
  }
  close(fd);
  host.join();
  OsPortUsbDeviceClose(device);
  if (count > sizeof out.info) abort();
  for (uint8_t b : out.after) {
    if (b != 0xEE) abort();
  }
  return 0;
}
