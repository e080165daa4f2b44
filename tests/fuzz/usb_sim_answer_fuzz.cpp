// Fuzz target of the simulated USB transport's answer reader: the input's first byte
// chooses one operation (a control-handle read, an endpoint write, a host-to-device
// control request, an endpoint read), the rest is what the simulated device answers to
// it (messages, each two length bytes, little-endian, and that many bytes), after which
// the device goes away. The operation must end with a status, within the caller's
// record, and never report more moved than it asked for or sent.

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

int Listen(const std::string& folder, const char* name) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/" + name;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) abort();
  return fd;
}

struct World {
  std::string folder;
  int control = -1;
  int endpointIn = -1;
  int endpointOut = -1;

  World() {
    char name[] = "/tmp/nvq-fuzz-XXXXXX";
    if (!mkdtemp(name)) abort();
    folder = name;
    FILE* file = fopen((folder + "/endpoints").c_str(), "w");
    if (!file) abort();
    fputs("2 129 0 512\n2 2 0 512\n", file);
    fclose(file);
    control = Listen(folder, "control");
    endpointIn = Listen(folder, "ep0");
    endpointOut = Listen(folder, "ep1");
  }
};

enum Operation : uint8_t { kChannelInfo, kEndpointWrite, kRequestOut, kEndpointRead, kOperations };

// What the host's operation may touch, with guard bytes after it.
struct Guarded {
  uint8_t bytes[64];
  uint8_t after[16];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size == 0) return 0;
  const auto operation = static_cast<Operation>(data[0] % kOperations);
  ++data;
  --size;
  OsPortUsbDevice* device = OsPortUsbDeviceOpen(world->folder.c_str());
  if (!device) abort();
  const int controlFd = accept4(world->control, nullptr, nullptr, SOCK_CLOEXEC);
  if (controlFd < 0) abort();
  OsPortUsbPipe* pipe = nullptr;
  int fd = controlFd;
  if (operation == kEndpointWrite || operation == kEndpointRead) {
    const bool write = operation == kEndpointWrite;
    pipe = OsPortUsbPipeOpen(device, write ? 1 : 0, write);
    if (!pipe) abort();
    fd = accept4(write ? world->endpointOut : world->endpointIn, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) abort();
  }
  Guarded out;
  memset(&out, 0xEE, sizeof out);
  // What the operation may report as moved at most.
  size_t limit = 0;
  size_t count = 0;
  uint32_t error = 0;
  std::thread host([&] {
    OsPortUsbOverlapped overlapped{};
    overlapped.event = OsPortEventCreate(false);
    OsPortUsbRequestBlock block{};
    switch (operation) {
      case kChannelInfo:
        limit = sizeof(OsPortUsbChannelInfo);
        error = OsPortUsbDeviceStart(device, OS_PORT_USBOP_CHANNELINFO, nullptr, 0, out.bytes,
                                     sizeof(OsPortUsbChannelInfo), &overlapped);
        break;
      case kRequestOut:
        limit = 8;
        block.u32Length = 8;
        block.pbData = out.bytes;
        block.u8RequestType = 2;
        error = OsPortUsbDeviceStart(device, OS_PORT_USBOP_REQUEST, &block, sizeof block, nullptr, 0, &overlapped);
        break;
      case kEndpointWrite:
      case kEndpointRead:
        limit = sizeof out.bytes;
        error = OsPortUsbPipeIo(pipe, operation == kEndpointWrite ? OS_PORT_USBIO_WRITE : OS_PORT_USBIO_READ,
                                out.bytes, sizeof out.bytes, &overlapped);
        break;
      default: abort();
    }
    if (error == OS_PORT_USBERR_IO_PENDING) {
      // The device closes after its answers, so the operation always ends.
      (void)OsPortEventWait(overlapped.event, -1);
      error = pipe ? OsPortUsbPipeIoResult(pipe, &overlapped, &count)
                   : OsPortUsbDeviceResult(device, &overlapped, &count);
    }
    OsPortEventClose(overlapped.event);
  });
  char start[256];
  (void)!recv(fd, start, sizeof start, 0);  // the host's start
  size_t at = 0;
  for (int n = 0; n < 16 && at + 2 <= size; ++n) {
    const size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    (void)!send(fd, data + at, take, MSG_NOSIGNAL);  // an empty message ends nothing on its own
    at += take;
  }
  if (fd != controlFd) close(fd);
  close(controlFd);
  host.join();
  OsPortUsbPipeClose(pipe);
  OsPortUsbDeviceClose(device);
  if (count > limit) abort();
  for (uint8_t b : out.after) {
    if (b != 0xEE) abort();
  }
  return 0;
}
