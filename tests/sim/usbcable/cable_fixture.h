#pragma once
// A cable in the test process: the hub's side played with the hub's gadget files
// (usbFileOpen/Read/Write) and descriptor blobs, the host's with the transport's
// driver level.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "sim/usbcable/lib/usbcable.h"
#include "sim/usbgadget/lib/fake_udc.h"
#include "tests/support/temp_dir.h"
#include "wren/UsbDescriptors.h"
#include "wren/UsbFile.h"

namespace cabletest {

constexpr const char* kFolders[] = {"gadgetcfg1intf0", "gadgetcfg2intf0", "gadgetcfg2intf1"};

inline void MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    (void)::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

// The hub's side: its ep0 files with the blobs written, the attributes as configfs
// shows them, and endpoint files opened on demand.
class GadgetStandIn {
 public:
  GadgetStandIn(const std::string& deviceDir, const std::string& sysRoot, uint16_t product) : m_dir(deviceDir) {
    const std::string gadget = sysRoot + "/kernel/config/usb_gadget/g1";
    MakeFolders(gadget);
    char text[16];
    snprintf(text, sizeof text, "0x%04x\n", product);
    WriteText(gadget + "/idVendor", "0x1234\n");
    WriteText(gadget + "/idProduct", text);
    WriteText(gadget + "/bcdDevice", "0x0001\n");
    WriteText(gadget + "/bcdUSB", "0x0310\n");
    const auto c1 = usbffs::cfg1Intf0Descriptors();
    const auto c20 = usbffs::cfg2Intf0Descriptors();
    const auto c21 = usbffs::cfg2Intf1Descriptors();
    const std::pair<const void*, size_t> blobs[] = {{&c1, sizeof c1}, {&c20, sizeof c20}, {&c21, sizeof c21}};
    for (int f = 0; f < 3; ++f) {
      m_ep0[f] = usbFileOpen(deviceDir + "/" + kFolders[f] + "/ep0");
      EXPECT_GE(m_ep0[f], 0) << strerror(errno);
      EXPECT_EQ(usbFileWrite(m_ep0[f], blobs[f].first, blobs[f].second), static_cast<ssize_t>(blobs[f].second));
    }
  }
  ~GadgetStandIn() {
    for (int fd : m_files) (void)usbFileClose(fd);
    for (int fd : m_ep0)
      if (fd >= 0) (void)usbFileClose(fd);
  }
  // The next event's type on function f's ep0 (-1 when none came).
  int NextEvent(int f) {
    usbffs::Event e{};
    const ssize_t got = usbFileRead(m_ep0[f], &e, sizeof e);
    return got == static_cast<ssize_t>(sizeof e) ? e.type : -1;
  }
  // Opens function f's endpoint file of address's number, as the hub does on ENABLE.
  int Open(int f, uint8_t address) {
    const int fd = usbFileOpen(m_dir + "/" + kFolders[f] + "/ep" + std::to_string(address & 0x7F));
    if (fd >= 0) m_files.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    for (auto it = m_files.begin(); it != m_files.end(); ++it) {
      if (*it != fd) continue;
      m_files.erase(it);
      (void)usbFileClose(fd);
      return;
    }
  }

 private:
  std::string m_dir;
  int m_ep0[3] = {-1, -1, -1};
  std::vector<int> m_files;
};

// One driver-level operation waited for: the error, the count.
struct IoResult {
  uint32_t error;
  size_t count;
};

inline IoResult PipeIo(OsPortUsbPipe* pipe, uint32_t op, void* buffer, size_t size, int ms = 20000) {
  OsPortUsbOverlapped overlapped{};
  overlapped.event = OsPortEventCreate(false);
  uint32_t error = OsPortUsbPipeIo(pipe, op, buffer, size, &overlapped);
  size_t count = 0;
  if (error == OS_PORT_USBERR_IO_PENDING) {
    if (OsPortEventWait(overlapped.event, ms) != OS_PORT_WAIT_SIGNALLED) OsPortUsbPipeCancelIo(pipe);
    error = OsPortUsbPipeIoResult(pipe, &overlapped, &count);
  }
  OsPortEventClose(overlapped.event);
  return {error, count};
}

// The host: a device opened on a configuration and interface, its pipes by address.
class Host {
 public:
  Host(const std::string& folder, uint8_t configuration, uint8_t interface) {
    m_device = OsPortUsbDeviceOpen(folder.c_str(), OsPortUsbInterfaceChoice{configuration, interface, 0});
    if (m_device) m_claim = OsPortUsbDeviceClaim(m_device);
  }
  ~Host() {
    for (OsPortUsbPipe* p : m_pipes) OsPortUsbPipeClose(p);
    OsPortUsbDeviceClose(m_device);
  }
  bool Ok() const { return m_device != nullptr && m_claim == OS_PORT_USBERR_SUCCESS; }
  std::vector<OsPortUsbEndpoint> Endpoints() {
    OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints];
    const int n = OsPortUsbEndpoints(m_device, list, kOsPortUsbMaxEndpoints);
    return std::vector<OsPortUsbEndpoint>(list, list + (n > 0 ? n : 0));
  }
  OsPortUsbPipe* Pipe(uint8_t address) {
    const auto list = Endpoints();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].u8Address != address) continue;
      OsPortUsbPipe* p = OsPortUsbPipeOpen(m_device, static_cast<int>(i), (address & 0x80) == 0);
      if (p) m_pipes.push_back(p);
      return p;
    }
    return nullptr;
  }
  OsPortUsbDevice* Device() { return m_device; }

 private:
  OsPortUsbDevice* m_device = nullptr;
  uint32_t m_claim = OS_PORT_USBERR_GEN_FAILURE;
  std::vector<OsPortUsbPipe*> m_pipes;
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
  return bytes;
}

// The cable over a fresh folder tree with the gadget stand-in's blobs written and the
// cable plugged (configuration 1 enabled, its ENABLE read).
class CableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : kFolders) MakeFolders(dir / (std::string("dev/") + f));
    MakeFolders(dir / "host");
    cable.reset(new usbcable::UsbCable({dir / "dev", dir / "sys", dir / "host"}));
    gadget.reset(new GadgetStandIn(dir / "dev", dir / "sys", 0x101A));
    std::string why;
    ASSERT_TRUE(cable->Plug(20000, &why)) << why;
    ASSERT_EQ(gadget->NextEvent(0), usbffs::kEnable);
  }
  void TearDown() override {
    gadget.reset();
    cable.reset();
  }

  TempDir dir;
  std::unique_ptr<usbcable::UsbCable> cable;
  std::unique_ptr<GadgetStandIn> gadget;
};

}  // namespace cabletest
