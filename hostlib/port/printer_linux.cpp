// A printer is a character device; anything else under the name (a file, a link, a
// FIFO) is refused. The open never blocks and never makes the device the controlling
// terminal; documents and pages have no meaning on the device and succeed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "hostlib/port/env.h"
#include "hostlib/port/printer.h"

namespace {

constexpr const char* kDefaultFolder = "/dev/usb";
std::atomic<const OsPortPrinterOps*> g_ops{nullptr};

struct Printer {
  int fd;
};

uint32_t Open(const char* name, void** printer) {
  std::string folder;
  if (!OsPortEnvGetString("NVQ_PRINTERDIR", &folder) || folder.empty()) folder = kDefaultFolder;
  const std::string path = folder + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return static_cast<uint32_t>(errno);
  struct stat info;
  uint32_t error = 0;
  if (fstat(fd, &info) != 0) {
    error = static_cast<uint32_t>(errno);
  } else if (!S_ISCHR(info.st_mode)) {
    error = ENODEV;
  } else {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = static_cast<uint32_t>(errno);
  }
  if (error) {
    (void)close(fd);  // opened for the check only; nothing was written
    return error;
  }
  *printer = new Printer{fd};
  return 0;
}

uint32_t NoStep(void*) { return 0; }
uint32_t StartDoc(void*, const char*, const char*) { return 0; }

uint32_t Write(void* handle, const void* data, uint32_t size, uint32_t* written) {
  const int fd = static_cast<Printer*>(handle)->fd;
  const char* next = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < size) {
    const ssize_t count = write(fd, next + done, size - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return static_cast<uint32_t>(errno);
    }
    if (count == 0) break;
    done += static_cast<uint32_t>(count);
  }
  *written = done;
  return 0;
}

void Close(void* handle) {
  Printer* printer = static_cast<Printer*>(handle);
  (void)close(printer->fd);  // every byte was handed over by write; the device reports nothing more
  delete printer;
}

const OsPortPrinterOps kSystemOps = {Open, StartDoc, NoStep, Write, NoStep, NoStep, Close};

}  // namespace

const OsPortPrinterOps* OsPortPrinter() {
  const OsPortPrinterOps* ops = g_ops.load();
  return ops ? ops : &kSystemOps;
}

void OsPortPrinterSetOps(const OsPortPrinterOps* ops) { g_ops.store(ops); }
