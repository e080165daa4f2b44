// The simulation build's USB transport: a device is a folder. Its "endpoints" file has
// one line per endpoint, "type address interval maxpacket" (decimal), and each endpoint
// index i is a listening SOCK_SEQPACKET socket "ep<i>" in that folder, which the
// device's stand-in serves. One message is one USB transfer; its first byte says what
// it is: 'D' and the data, or 'Z' alone for a zero-length packet (a SOCK_SEQPACKET
// message of no bytes could not be told from a close).
//
// Each pipe has a worker thread that runs the started transfer, so a transfer always
// ends through the pipe's event. A read keeps what arrived beyond the caller's size.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/memory.h"
#include "hostlib/port/usbpipe.h"

namespace {

constexpr size_t kMaxMessage = 65536 + 16 + 1;

}  // namespace

// The device's time-outs apply to its pipes, which outlive the device handle (it is
// closed once the pipes are open), so the pipes share them.
struct OsPortUsbTimeouts {
  std::atomic<uint32_t> readSeconds{0};
  std::atomic<uint32_t> writeSeconds{0};
};

struct OsPortUsbDevice {
  std::string folder;
  std::vector<OsPortUsbEndpoint> endpoints;
  std::shared_ptr<OsPortUsbTimeouts> timeouts;
};

struct OsPortUsbPipe {
  std::shared_ptr<OsPortUsbTimeouts> timeouts;
  int fd = -1;
  bool write = false;
  uint16_t maxPacket = 512;
  OsPortEvent* done = nullptr;    // the transfer ended
  OsPortEvent* cancel = nullptr;  // ends a running transfer
  std::thread worker;
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  bool running = false;
  bool quit = false;
  uint8_t* buffer = nullptr;
  size_t size = 0;
  EOSPORTUSBRESULT result = OS_PORT_USB_PENDING;
  size_t count = 0;
  std::vector<uint8_t> held;  // bytes of a read transfer not yet handed over
  size_t heldAt = 0;

  void Run();
  EOSPORTUSBRESULT Wait(short events, uint32_t seconds);
  EOSPORTUSBRESULT Send(const uint8_t* data, size_t n, bool zero);
  EOSPORTUSBRESULT Read(size_t* moved);
  EOSPORTUSBRESULT Write(size_t* moved);
};

// Waits until fd is ready for events, the cancel event, or the time-out.
EOSPORTUSBRESULT OsPortUsbPipe::Wait(short events, uint32_t seconds) {
  pollfd entries[2] = {{fd, events, 0}, {OsPortEventFd(cancel), POLLIN, 0}};
  const int timeout = seconds ? static_cast<int>(seconds * 1000) : -1;
  for (;;) {
    const int n = poll(entries, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OS_PORT_USB_FAILED;
    if (n == 0) return OS_PORT_USB_TIMEOUT;
    if (entries[1].revents) {
      (void)OsPortEventReset(cancel);  // an eventfd read cannot fail once made
      return OS_PORT_USB_CANCELLED;
    }
    if (entries[0].revents & (POLLHUP | POLLERR)) return OS_PORT_USB_GONE;
    return OS_PORT_USB_DONE;
  }
}

EOSPORTUSBRESULT OsPortUsbPipe::Send(const uint8_t* data, size_t n, bool zero) {
  std::vector<uint8_t> message(n + 1);
  message[0] = zero ? 'Z' : 'D';
  if (n) memcpy(message.data() + 1, data, n);
  const EOSPORTUSBRESULT ready = Wait(POLLOUT, timeouts->writeSeconds);
  if (ready != OS_PORT_USB_DONE) return ready;
  const ssize_t sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  if (sent < 0) return errno == EPIPE || errno == ECONNRESET ? OS_PORT_USB_GONE : OS_PORT_USB_FAILED;
  return static_cast<size_t>(sent) == message.size() ? OS_PORT_USB_DONE : OS_PORT_USB_FAILED;
}

EOSPORTUSBRESULT OsPortUsbPipe::Write(size_t* moved) {
  // A frame of up to 65,536 bytes goes as one transfer; a longer one in such pieces.
  size_t at = 0;
  do {
    const size_t n = size - at < 65536 ? size - at : 65536;
    const EOSPORTUSBRESULT r = Send(buffer + at, n, false);
    if (r != OS_PORT_USB_DONE) return r;
    at += n;
  } while (at < size);
  *moved = at;
  // The device sees the end of a transfer of whole packets only by a zero-length one.
  if (size > 0 && size % maxPacket == 0) return Send(nullptr, 0, true);
  return OS_PORT_USB_DONE;
}

EOSPORTUSBRESULT OsPortUsbPipe::Read(size_t* moved) {
  while (heldAt >= held.size()) {
    held.assign(kMaxMessage, 0);
    heldAt = 0;
    const EOSPORTUSBRESULT ready = Wait(POLLIN, timeouts->readSeconds);
    if (ready != OS_PORT_USB_DONE) {
      held.clear();
      return ready;
    }
    const ssize_t n = recv(fd, held.data(), held.size(), 0);
    if (n <= 0) {
      held.clear();
      return n == 0 ? OS_PORT_USB_GONE : OS_PORT_USB_FAILED;
    }
    if (held[0] == 'Z' || n == 1) {
      held.clear();  // a zero-length packet only ends a transfer
      continue;
    }
    held.resize(static_cast<size_t>(n));
    heldAt = 1;
  }
  const size_t n = held.size() - heldAt < size ? held.size() - heldAt : size;
  memcpy(buffer, held.data() + heldAt, n);
  heldAt += n;
  *moved = n;
  return OS_PORT_USB_DONE;
}

void OsPortUsbPipe::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return quit || started; });
    if (quit) return;
    started = false;
    lock.unlock();
    size_t moved = 0;
    const EOSPORTUSBRESULT r = write ? Write(&moved) : Read(&moved);
    lock.lock();
    result = r;
    count = moved;
    running = false;
    (void)OsPortEventSet(done);  // an eventfd write of 1 cannot fail
  }
}

OsPortUsbDevice* OsPortUsbDeviceOpen(const char* locator) {
  if (!locator) return nullptr;
  FILE* file = fopen((std::string(locator) + "/endpoints").c_str(), "re");
  if (!file) {
    OsSetLastError(OsLastErrorFromErrno(errno));
    return nullptr;
  }
  auto* device = new (std::nothrow) OsPortUsbDevice;
  if (!device) {
    fclose(file);
    OsPortNoteAllocationFailure();
    return nullptr;
  }
  try {
    device->timeouts = std::make_shared<OsPortUsbTimeouts>();
  } catch (const std::bad_alloc&) {
    fclose(file);
    delete device;
    OsPortNoteAllocationFailure();
    return nullptr;
  }
  device->folder = locator;
  unsigned type = 0, address = 0, interval = 0, packet = 0;
  while (device->endpoints.size() < static_cast<size_t>(kOsPortUsbMaxEndpoints) &&
         fscanf(file, "%u %u %u %u", &type, &address, &interval, &packet) == 4) {
    device->endpoints.push_back({type, static_cast<uint8_t>(address), static_cast<uint8_t>(interval),
                                 static_cast<uint16_t>(packet ? packet : 512)});
  }
  fclose(file);
  return device;
}

void OsPortUsbDeviceClose(OsPortUsbDevice* device) { delete device; }

int OsPortUsbEndpoints(OsPortUsbDevice* device, OsPortUsbEndpoint* list, int max) {
  if (!device || !list || max < 0) return -1;
  int n = 0;
  for (const OsPortUsbEndpoint& endpoint : device->endpoints) {
    if (n == max) break;
    list[n++] = endpoint;
  }
  return n;
}

bool OsPortUsbSetTimeouts(OsPortUsbDevice* device, uint32_t readSeconds, uint32_t writeSeconds) {
  if (!device) return false;
  device->timeouts->readSeconds = readSeconds;
  device->timeouts->writeSeconds = writeSeconds;
  return true;
}

OsPortUsbPipe* OsPortUsbPipeOpen(OsPortUsbDevice* device, int index, bool write) {
  if (!device || index < 0 || static_cast<size_t>(index) >= device->endpoints.size()) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string path = device->folder + "/ep" + std::to_string(index);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    OsSetLastError(OsLastErrorFromErrno(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  auto* pipe = new (std::nothrow) OsPortUsbPipe;
  if (pipe) {
    pipe->done = OsPortEventCreate(false);
    pipe->cancel = OsPortEventCreate(false);
  }
  if (!pipe || !pipe->done || !pipe->cancel) {
    if (pipe) {
      OsPortEventClose(pipe->done);
      OsPortEventClose(pipe->cancel);
    }
    delete pipe;
    close(fd);
    OsPortNoteAllocationFailure();
    return nullptr;
  }
  pipe->timeouts = device->timeouts;
  pipe->fd = fd;
  pipe->write = write;
  pipe->maxPacket = device->endpoints[static_cast<size_t>(index)].u16MaxPacket;
  pipe->worker = std::thread([pipe] { pipe->Run(); });
  return pipe;
}

void OsPortUsbPipeClose(OsPortUsbPipe* pipe) {
  if (!pipe) return;
  {
    std::lock_guard<std::mutex> lock(pipe->mutex);
    pipe->quit = true;
    if (pipe->running) (void)OsPortEventSet(pipe->cancel);  // an eventfd write cannot fail
  }
  pipe->wake.notify_all();
  pipe->worker.join();
  close(pipe->fd);
  OsPortEventClose(pipe->done);
  OsPortEventClose(pipe->cancel);
  delete pipe;
}

bool OsPortUsbPipeReset(OsPortUsbPipe* pipe) {
  if (!pipe) return false;
  std::lock_guard<std::mutex> lock(pipe->mutex);
  if (pipe->running) return false;
  pipe->held.clear();
  pipe->heldAt = 0;
  return true;
}

bool OsPortUsbPipeStart(OsPortUsbPipe* pipe, void* buffer, size_t size) {
  if (!pipe || (!buffer && size)) return false;
  {
    std::lock_guard<std::mutex> lock(pipe->mutex);
    if (pipe->running || pipe->quit) return false;
    pipe->buffer = static_cast<uint8_t*>(buffer);
    pipe->size = size;
    pipe->result = OS_PORT_USB_PENDING;
    pipe->count = 0;
    pipe->running = true;
    pipe->started = true;
    (void)OsPortEventReset(pipe->done);    // an eventfd read cannot fail once made
    (void)OsPortEventReset(pipe->cancel);  // a cancel meant for an earlier transfer
  }
  pipe->wake.notify_all();
  return true;
}

OsPortEvent* OsPortUsbPipeEvent(OsPortUsbPipe* pipe) { return pipe ? pipe->done : nullptr; }

EOSPORTUSBRESULT OsPortUsbPipeResult(OsPortUsbPipe* pipe, size_t* count) {
  if (!pipe) return OS_PORT_USB_FAILED;
  std::lock_guard<std::mutex> lock(pipe->mutex);
  if (pipe->running) return OS_PORT_USB_PENDING;
  if (count) *count = pipe->count;
  (void)OsPortEventReset(pipe->done);  // an eventfd read cannot fail once made
  return pipe->result;
}

void OsPortUsbPipeCancel(OsPortUsbPipe* pipe) {
  if (!pipe) return;
  std::lock_guard<std::mutex> lock(pipe->mutex);
  if (pipe->running) (void)OsPortEventSet(pipe->cancel);  // an eventfd write cannot fail
}
