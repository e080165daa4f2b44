// Fuzz target of the web-API channel's frame reader: the input is a series of USB
// transfers (each a length byte pair and its bytes, or a zero-length packet) arriving on
// the bulk-in endpoint of the simulated transport, after which the device side ends its
// sending; the reader must stay inside its buffers, end every call with a status and
// leave the pipe idle. Nothing depends on the machine's speed: every read ends with the
// input, none with a timer.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusbparts.h"

namespace {

struct World {
  std::string folder;
  int listener = -1;
  int device = -1;  // the device's end of the bulk-in pipe
  OsPortUsbDevice* usb = nullptr;
  COsWireweb* wireweb = nullptr;
  char pcid[64] = {};

  World() {
    char name[] = "/tmp/nvq-fuzz-XXXXXX";
    if (!mkdtemp(name)) abort();
    folder = name;
    FILE* file = fopen((folder + "/endpoints").c_str(), "w");
    if (!file) abort();
    fputs("2 131 0 512\n", file);
    fclose(file);
    listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/ep0";
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) abort();
    wireweb = new COsWireweb(-1, folder.c_str(), nullptr, false, pcid, sizeof pcid);
    usb = OsPortUsbDeviceOpen(folder.c_str());
    if (!usb) abort();
    wireweb->m_hCancelEvent = OsPortEventCreate(false);
    wireweb->m_hWakeEvent = OsPortEventCreate(false);
    Connect();
  }
  // A fresh bulk-in pipe and its device end: each input ends the device's sending.
  void Connect() {
    OsPortUsbPipeClose(wireweb->m_hBulkIn);
    if (device >= 0) close(device);
    wireweb->m_hBulkIn = OsPortUsbPipeOpen(usb, 0, false);
    device = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (!wireweb->m_hBulkIn || device < 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  static World* world = new World;
  // Transfers: two length bytes (little-endian) and that many bytes; 0 is a zero-length
  // packet. At most 16 transfers per input.
  size_t at = 0;
  for (int n = 0; n < 16 && at + 2 <= size; ++n) {
    const size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    std::string message(1, take ? 'D' : 'Z');
    message.append(reinterpret_cast<const char*>(data + at), take);
    at += take;
    if (send(world->device, message.data(), message.size(), MSG_NOSIGNAL) < 0) abort();
  }
  // The device sends nothing more: once the reader has taken every transfer its next
  // read ends as gone, so every call ends with the input, whatever the machine's speed.
  if (shutdown(world->device, SHUT_WR) != 0) abort();
  char* reply = nullptr;
  int32_t length = 0;
  const EOSSTS status = world->wireweb->ReadReply(nullptr, &reply, &length, -1, 1, 1, '9');
  if (status == OS_STS_SUCCESS && reply) {
    if (static_cast<size_t>(length) != strlen(reply)) abort();
    OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  } else if (reply) {
    abort();  // a failed read hands nothing over
  }
  // The reader left no transfer running: the pipe takes the next read.
  OsPortUsbPipe* in = world->wireweb->m_hBulkIn;
  static char scratch[70000];
  if (!OsPortUsbPipeStart(in, scratch, sizeof scratch)) abort();
  (void)OsPortEventWait(OsPortUsbPipeEvent(in), -1);  // what is left, or the end of the sending
  size_t count = 0;
  (void)OsPortUsbPipeResult(in, &count);  // taken and dropped
  world->Connect();
  return 0;
}
