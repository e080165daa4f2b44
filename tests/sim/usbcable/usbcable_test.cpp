// The cable's own rules: how transfers cross it in each direction, the device it shows
// the host, configuration switches and unplugging.
#include <gtest/gtest.h>

#include <future>

#include "tests/sim/usbcable/cable_fixture.h"
#include "tests/support/forked_child.h"

namespace cabletest {
namespace {

using Reads = std::vector<ssize_t>;

// Host to hub: each host write is one transfer (one of whole packets closed by the
// zero-length packet the host's stack adds); the hub's reads end when their buffer is
// full or the transfer ends, and the rest waits for the next read.
TEST_F(CableTest, HostWritesReachTheHubsReadsByTheUsbRules) {
  Host host(dir / "host", 1, 0);
  ASSERT_TRUE(host.Ok());
  OsPortUsbPipe* out = host.Pipe(0x04);
  ASSERT_NE(out, nullptr);
  const int fd = gadget->Open(0, 0x04);
  ASSERT_GE(fd, 0);
  const struct {
    size_t write;
    size_t buffer;
    Reads reads;  // what each read of the hub returns, in order
  } rows[] = {
      {1, 2u << 20, {1}},
      {511, 2u << 20, {511}},
      {512, 2u << 20, {512}},        // the zero-length packet ends a read that is not full
      {512, 512, {512, 0}},          // after a full read it is a read of 0 bytes
      {513, 512, {512, 1}},
      {65536, 2u << 20, {65536}},
      {65536, 65536, {65536, 0}},
      {2u << 20, 2u << 20, {2u << 20, 0}},
      {1000, 600, {600, 400}},
      {0, 64, {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("write " + std::to_string(row.write) + " read " + std::to_string(row.buffer));
    std::vector<uint8_t> data = Pattern(row.write, static_cast<uint8_t>(row.buffer));
    const IoResult w = PipeIo(out, OS_PORT_USBIO_WRITE, data.data(), data.size());
    ASSERT_EQ(w.error, OS_PORT_USBERR_SUCCESS);
    EXPECT_EQ(w.count, row.write);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(row.buffer);
    for (ssize_t expected : row.reads) {
      const ssize_t n = usbFileRead(fd, buffer.data(), buffer.size());
      ASSERT_EQ(n, expected);
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_TRUE(got == data) << "the bytes arrive unchanged";
  }
}

// Hub to host: each hub write is one transfer in packets of 512; a host read ends when
// its length is filled or a short packet ends the transfer. The cable adds no
// zero-length packet, so a transfer of whole packets runs on into the next one.
TEST_F(CableTest, HubWritesReachTheHostsReadsByTheUsbRules) {
  Host host(dir / "host", 1, 0);
  ASSERT_TRUE(host.Ok());
  OsPortUsbPipe* in = host.Pipe(0x83);
  ASSERT_NE(in, nullptr);
  const int fd = gadget->Open(0, 0x83);
  ASSERT_GE(fd, 0);
  const struct {
    std::vector<size_t> writes;  // the hub's writes (0: a zero-length one)
    size_t length;               // each host read's length
    std::vector<size_t> reads;   // what each host read returns
  } rows[] = {
      {{100}, 512, {100}},
      {{1000}, 600, {600, 400}},
      {{512, 100}, 2048, {612}},        // no short packet ended the first transfer
      {{512, 0}, 2048, {512}},          // the hub's own zero-length packet ends it
      {{0, 5}, 100, {5}},               // a lone zero-length packet ends nothing
      {{65536, 0}, 65536 + 8, {65536}},
      {{70000}, 65536, {65536, 4464}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("first write " + std::to_string(row.writes[0]) + " read " + std::to_string(row.length));
    std::vector<uint8_t> sent;
    for (size_t n : row.writes) {
      const std::vector<uint8_t> data = Pattern(n, static_cast<uint8_t>(n));
      ASSERT_EQ(usbFileWrite(fd, data.data(), data.size()), static_cast<ssize_t>(n));
      sent.insert(sent.end(), data.begin(), data.end());
    }
    std::vector<uint8_t> got;
    for (size_t expected : row.reads) {
      std::vector<uint8_t> buffer(row.length);
      const IoResult r = PipeIo(in, OS_PORT_USBIO_READ, buffer.data(), buffer.size());
      ASSERT_EQ(r.error, OS_PORT_USBERR_SUCCESS);
      ASSERT_EQ(r.count, expected);
      got.insert(got.end(), buffer.begin(), buffer.begin() + r.count);
    }
    EXPECT_TRUE(got == sent) << "the bytes arrive unchanged";
  }
}

// The host sees the hub's declared device: its ids from the gadget's attributes, and per
// configuration the interfaces' endpoint lists at high speed.
TEST_F(CableTest, TheHostSeesTheDescriptorsTheHubDeclared) {
  const struct {
    uint8_t configuration;
    uint8_t interface;
    std::vector<uint8_t> addresses;
  } rows[] = {
      {1, 0, {0x81, 0x02, 0x83, 0x04, 0x85, 0x06}},
      {2, 0, {0x81, 0x02, 0x83, 0x04}},
      {2, 1, {0x81, 0x02}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.configuration) + "/" + std::to_string(row.interface));
    Host host(dir / "host", row.configuration, row.interface);
    ASSERT_TRUE(host.Ok());
    std::vector<uint8_t> addresses;
    for (const OsPortUsbEndpoint& e : host.Endpoints()) {
      addresses.push_back(e.u8Address);
      EXPECT_EQ(e.u32PipeType, OS_PORT_USBPIPE_BULK);
      EXPECT_EQ(e.u16MaxPacket, 512);
    }
    EXPECT_EQ(addresses, row.addresses);
    // The driver's endpoint list names the same interface.
    OsPortUsbPipeConfig config{};
    OsPortUsbOverlapped overlapped{};
    overlapped.event = OsPortEventCreate(false);
    uint32_t error = OsPortUsbDeviceStart(host.Device(), OS_PORT_USBOP_PIPECONFIG, nullptr, 0, &config, sizeof config,
                                          &overlapped);
    size_t count = 0;
    if (error == OS_PORT_USBERR_IO_PENDING) {
      ASSERT_EQ(OsPortEventWait(overlapped.event, 20000), OS_PORT_WAIT_SIGNALLED);
      error = OsPortUsbDeviceResult(host.Device(), &overlapped, &count);
    }
    OsPortEventClose(overlapped.event);
    ASSERT_EQ(error, OS_PORT_USBERR_SUCCESS);
    ASSERT_EQ(config.u32Count, row.addresses.size());
    for (size_t i = 0; i < row.addresses.size(); ++i) EXPECT_EQ(config.aEndpoint[i].u8Address, row.addresses[i]);
    OsPortUsbDeviceDescriptor d{};
    OsPortUsbDescriptorRequest request{1, 0, 0};
    overlapped = OsPortUsbOverlapped{};
    overlapped.event = OsPortEventCreate(false);
    error = OsPortUsbDeviceStart(host.Device(), OS_PORT_USBOP_DESCRIPTOR, &request, sizeof request, &d, sizeof d,
                                 &overlapped);
    if (error == OS_PORT_USBERR_IO_PENDING) {
      ASSERT_EQ(OsPortEventWait(overlapped.event, 20000), OS_PORT_WAIT_SIGNALLED);
      error = OsPortUsbDeviceResult(host.Device(), &overlapped, &count);
    }
    OsPortEventClose(overlapped.event);
    ASSERT_EQ(error, OS_PORT_USBERR_SUCCESS);
    EXPECT_EQ(d.idVendor, 0x1234);
    EXPECT_EQ(d.idProduct, 0x101A);
    EXPECT_EQ(d.bNumConfigurations, 2);
  }
}

// An open that asks for the other configuration reaches the hub as the composite layer
// tells it: DISABLE to the old configuration's function, ENABLE to each of the new one's;
// the old endpoint files end. Transfers wait (NAK) until the hub has opened the file.
TEST_F(CableTest, AConfigurationSwitchDisablesTheOldAndEnablesTheNewFunctions) {
  const int oldFile = gadget->Open(0, 0x02);
  ASSERT_GE(oldFile, 0);
  ASSERT_TRUE(cable->WaitLog("open f0/ep2", 20000));
  Host host(dir / "host", 2, 1);
  ASSERT_TRUE(host.Ok());
  EXPECT_EQ(cable->Configuration(), 2);
  EXPECT_EQ(gadget->NextEvent(0), usbffs::kDisable);
  EXPECT_EQ(gadget->NextEvent(1), usbffs::kEnable);
  EXPECT_EQ(gadget->NextEvent(2), usbffs::kEnable);
  char byte;
  EXPECT_EQ(usbFileRead(oldFile, &byte, 1), -1) << "the disabled function's file ended";
  EXPECT_EQ(errno, ESHUTDOWN);
  // Interface 1's 0x02 is the event function's ep2, not the lock pipe of interface 0.
  OsPortUsbPipe* out = host.Pipe(0x02);
  ASSERT_NE(out, nullptr);
  std::vector<uint8_t> frame = Pattern(300, 9);
  auto write = std::async(std::launch::async, [&] { return PipeIo(out, OS_PORT_USBIO_WRITE, frame.data(), 300); });
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "NAK until opened";
  const int lockFile = gadget->Open(1, 0x02);
  const int eventFile = gadget->Open(2, 0x02);
  ASSERT_GE(lockFile, 0);
  ASSERT_GE(eventFile, 0);
  const IoResult w = write.get();
  ASSERT_EQ(w.error, OS_PORT_USBERR_SUCCESS);
  std::vector<uint8_t> buffer(1024);
  ASSERT_EQ(usbFileRead(eventFile, buffer.data(), buffer.size()), 300);
  buffer.resize(300);
  EXPECT_TRUE(buffer == frame);
}

// Unplugged, the host's waiting read ends as a lost device, the hub gets DISABLE and its
// endpoint files end; plugged again, configuration 1 is enabled and a new open works.
TEST_F(CableTest, UnplugEndsTheHostsTransfersAndDisablesTheHub) {
  {
    Host host(dir / "host", 1, 0);
    ASSERT_TRUE(host.Ok());
    OsPortUsbPipe* in = host.Pipe(0x81);
    ASSERT_NE(in, nullptr);
    const int fd = gadget->Open(0, 0x81);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(cable->WaitLog("open f0/ep1", 20000));
    std::vector<uint8_t> buffer(512);
    auto read = std::async(std::launch::async, [&] { return PipeIo(in, OS_PORT_USBIO_READ, buffer.data(), 512); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    cable->Unplug();
    EXPECT_EQ(read.get().error, OS_PORT_USBERR_NOT_CONNECTED);
    EXPECT_EQ(gadget->NextEvent(0), usbffs::kDisable);
    EXPECT_TRUE(cable->WaitLog("closed f0/ep1", 20000)) << "the endpoint file ended";
  }
  EXPECT_EQ(OsPortUsbDeviceOpen((dir / "host").c_str(), OsPortUsbInterfaceChoice{1, 0, 0}), nullptr)
      << "no device while unplugged";
  std::string why;
  ASSERT_TRUE(cable->Plug(20000, &why)) << why;
  EXPECT_EQ(gadget->NextEvent(0), usbffs::kEnable);
  Host again(dir / "host", 1, 0);
  ASSERT_TRUE(again.Ok());
  OsPortUsbPipe* in = again.Pipe(0x81);
  ASSERT_NE(in, nullptr);
  const int fd = gadget->Open(0, 0x81);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(usbFileWrite(fd, "granted", 7), 7);
  std::vector<uint8_t> buffer(512);
  const IoResult r = PipeIo(in, OS_PORT_USBIO_READ, buffer.data(), buffer.size());
  ASSERT_EQ(r.error, OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + r.count), "granted");
}

}  // namespace
}  // namespace cabletest

namespace cabletest {
namespace {

// The interface is one process's at a time: a second process's claim is refused with
// access denied while the first holds it, and given once the first has closed.
TEST_F(CableTest, ASecondProcessGetsTheInterfaceOnlyAfterTheFirstLetsGo) {
  const std::string folder = dir / "host";
  auto claimIn = [&](uint32_t expected) {
    ForkedChild child([&](ForkedChild&) {
      OsPortUsbDevice* device = OsPortUsbDeviceOpen(folder.c_str(), OsPortUsbInterfaceChoice{1, 0, 0});
      if (!device) return 2;
      const uint32_t claim = OsPortUsbDeviceClaim(device);
      OsPortUsbDeviceClose(device);
      return claim == expected ? 0 : 1;
    });
    return child.Wait();
  };
  {
    Host first(folder, 1, 0);
    ASSERT_TRUE(first.Ok());
    EXPECT_EQ(claimIn(OS_PORT_USBERR_ACCESS_DENIED), 0) << "refused while the first holds it";
  }
  EXPECT_EQ(claimIn(OS_PORT_USBERR_SUCCESS), 0) << "given once the first closed";
}

}  // namespace
}  // namespace cabletest
