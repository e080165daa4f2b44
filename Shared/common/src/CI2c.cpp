/*
 * Carries register and data transfers to the I2C devices of a fixed table, opening a bus at its
 * first use. The register forms go through DevWriteN or DevReadN to DevWrite and DevRead, which
 * call Select first; Select calls Open only when the id differs from m_currentDevice. Descriptors
 * stay in m_bus, indexed by bus number, with -1 for closed. A failed open or transfer is traced,
 * printed on the console and returned as -1.
 */
#include "Shared/common/src/CI2c.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Shared/common/src/AssertHook.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/I2cDevice.h"
#include "platform/qp/qpcpp.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr char kModule[] = "../Shared/common/src/CI2c";
DebugLogModule g_log(kModule, 0U, true);

std::atomic<uint8_t> g_ctorCount{0U};

// Uses the pointer strerror_r returns (the GNU form), since the text need not be in the buffer.
// The buffer is per thread, so the text holds until the next call on the same thread.
const char* ErrorText(int error) {
  static thread_local char text[128];
  return strerror_r(error, text, sizeof text);
}

}  // namespace

// The result points into a static table and stays valid for the whole run. It is null for
// kNoDevice (99) too, which is how Select sees that there is nothing to close yet.
const CI2c::Device* CI2c::Find(uint32_t id) {
  static const Device kTable[] = {{0U, 1U, 0x18U}};
  for (const Device& d : kTable) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

uint8_t CI2c::ctorCount() { return g_ctorCount.load(); }

CI2c::CI2c() : m_currentDevice(kNoDevice), m_bus() {
  // fetch_add returns the count before this object, so two constructions at once still get
  // different numbers. The first sees 0 and is not reported; the second sees 1, and now becomes 2.
  const uint8_t before = g_ctorCount.fetch_add(1U);
  if (before != 0U) (void)AssertHookReport("ctorCount == 1", kModule, __LINE__);  // the report is all
  const uint8_t now = static_cast<uint8_t>(before + 1U);
  if (now > 1U) LogTrace(g_log, __LINE__, "ERROR: ", "Ctor Init ", now, 0U);
  // 0 is a valid descriptor, so the zeros from the initializer list must become -1 before Open
  // tests for a closed bus.
  for (int& fd : m_bus) fd = -1;
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CI2c::~CI2c() {
  for (int& fd : m_bus) {
    I2cDeviceClose(fd);
    fd = -1;
  }
}

int CI2c::Init() {
  LogTrace(g_log, __LINE__, "I2C ", "Init:", 0U, 0U);
  return 0;
}

int CI2c::Open(uint32_t id) {
  const Device* const device = Find(id);
  if (device == nullptr) {
    LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "Target Id range(id, 0) ", id, 0U);
    return -1;
  }
  int result = 0;
  if (m_bus[device->bus] < 0) {
    const std::string path = ScannerDevicePath(ScannerDevice::I2c, device->bus);
    const int fd = I2cDeviceOpen(device->bus);
    if (fd < 0) {
      // errno is copied first, because the trace and print calls may change it.
      const int error = errno;
      LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "Open (errno,0) ", ErrorText(error), static_cast<uint32_t>(error),
               0U);
      QP::QFCritSect cs;
      ConsolePrintf("%s open error: %s\n", path.c_str(), ErrorText(error));
      result = -1;
    } else {
      m_bus[device->bus] = fd;
    }
  }
  if (result == 0) {
    if (!I2cDeviceSelect(m_bus[device->bus], device->address)) {
      const int error = errno;
      LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "Target Addr(errno,addr) ", ErrorText(error),
               static_cast<uint32_t>(error), device->address);
      QP::QFCritSect cs;
      ConsolePrintf("I2C ioctl addr error: %s\n", ErrorText(error));
      result = -1;
    } else {
      LogTrace(g_log, __LINE__, "I2C ", "Config ok (id,0) ", id, 0U);
      QP::QFCritSect cs;
      ConsolePrintf("CI2c::Open (0x%x) with address (0x%x)\n", id, device->address);
    }
  }
  m_currentDevice = id;  // also after a failure: it is not opened again
  return result;
}

int CI2c::Select(uint32_t id) {
  if (id == m_currentDevice) return 0;
  const Device* const current = Find(m_currentDevice);
  // The old bus is closed even when id is on the same one; the -1 then makes Open get a new
  // descriptor.
  if (current != nullptr && m_bus[current->bus] >= 0) {
    I2cDeviceClose(m_bus[current->bus]);
    m_bus[current->bus] = -1;
  }
  return Open(id);
}

int CI2c::DevWrite(uint32_t id, int count, const uint8_t* data) {
  if (id != 0U || Find(id) == nullptr) return 0;
  if (Select(id) != 0) return -1;
  // Checked after Select, so an empty transfer still opens the device and can fail there. It also
  // keeps a negative count out of the size_t cast.
  if (count <= 0 || data == nullptr) return 0;
  const ssize_t n = I2cDeviceWrite(m_bus[Find(id)->bus], data, static_cast<size_t>(count));
  if (n < count) {
    // A short transfer sets no errno, so EIO stands for it: 2 bytes written of 3 gives EIO, while
    // a negative result gives the errno of the call.
    const int error = n < 0 ? errno : EIO;
    LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "write cmd(id,nbytes) ", ErrorText(error), id,
             static_cast<uint32_t>(count));
    QP::QFCritSect cs;
    ConsolePrintf("write data error: %s\n", ErrorText(error));
    return -1;
  }
  return 0;
}

int CI2c::DevRead(uint32_t id, int count, uint8_t* buffer) {
  if (id != 0U || Find(id) == nullptr) return 0;
  if (Select(id) != 0) return -1;
  if (count <= 0 || buffer == nullptr) return 0;
  const ssize_t n = I2cDeviceRead(m_bus[Find(id)->bus], buffer, static_cast<size_t>(count));
  if (n < count) {
    const int error = n < 0 ? errno : EIO;
    LogTrace(g_log, __LINE__, "ERROR: ", "I2C ", "read cmd(id,nbytes) ", ErrorText(error), id,
             static_cast<uint32_t>(count));
    QP::QFCritSect cs;
    ConsolePrintf("I2C read error: %s\n", ErrorText(error));
    return -1;
  }
  return 0;
}

int CI2c::DevWriteN(uint32_t id, const uint8_t* reg, uint32_t regLength, uint32_t dataLength, const uint8_t* data) {
  if (id != 0U || Find(id) == nullptr || dataLength == 0U) return 0;
  int status = 0;
  if (regLength > 0U) {
    LogTrace(g_log, __LINE__, "WARN: ", "I2C ", "Untested in Linux ", 0U, 0U);
    status = DevWrite(id, static_cast<int>(regLength), reg);
  }
  if (status == 0) status = DevWrite(id, static_cast<int>(dataLength), data);
  if (status != 0) {
    QP::QFCritSect cs;
    ConsolePrintf("CI2c::DevWriteN(%u, 0x%x, %u, %u, 0x%x): ERROR: status= 0x%x\n", id,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(reg)), regLength, dataLength,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<unsigned>(status));
  }
  return status;
}

int CI2c::DevReadN(uint32_t id, const uint8_t* reg, uint32_t regLength, uint32_t size, uint8_t* buffer) {
  // Unlike in DevWriteN, a size of 0 does not end the call here: the register bytes still go out,
  // and DevRead then returns 0.
  if (id != 0U || Find(id) == nullptr) return 0;
  int status = 0;
  if (regLength > 0U) {
    LogTrace(g_log, __LINE__, "WARN: ", "I2C ", "Untested in Linux ", 0U, 0U);
    status = DevWrite(id, static_cast<int>(regLength), reg);
  }
  if (status == 0) status = DevRead(id, static_cast<int>(size), buffer);
  if (status != 0) {
    QP::QFCritSect cs;
    ConsolePrintf("CI2c::DevReadN(%u, 0x%x, %u, %u, 0x%x): ERROR: status= 0x%x\n", id,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(reg)), regLength, size,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<unsigned>(status));
  }
  return status;
}

int CI2c::DevReadReg8(uint32_t id, uint8_t reg, uint32_t size, uint8_t* buffer) {
  return DevReadN(id, &reg, 1U, size, buffer);
}

int CI2c::DevReadReg16(uint32_t id, uint16_t reg, uint32_t size, uint8_t* buffer, bool msbFirst) {
  // Shifts make the split independent of the host's byte order: 0x1234 goes out as 0x12, 0x34 with
  // msbFirst and as 0x34, 0x12 without.
  const uint8_t hi = static_cast<uint8_t>(reg >> 8);
  const uint8_t lo = static_cast<uint8_t>(reg);
  const uint8_t bytes[2] = {msbFirst ? hi : lo, msbFirst ? lo : hi};
  return DevReadN(id, bytes, 2U, size, buffer);
}
