// The USB open's table filter, version, descriptor check, endpoint list and pipe mapping.
#include "hostlib/scanner/os_cosusbopen_usb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"

namespace {

// The entry is zeroed and one byte less than the field is copied, so the port text stays
// terminated even when it is cut.
OsUsbOpenPipe Pipe(int32_t pipe, uint8_t endpoint, uint32_t flag = 0, const char* port = "") {
  OsUsbOpenPipe p{};
  p.eosusbpipe = pipe;
  p.endpoint = endpoint;
  p.flag = flag;
  strncpy(p.socketport, port, sizeof p.socketport - 1);
  return p;
}

OsUsbOpen Request(std::vector<OsUsbOpenPipe> pipes, int32_t wire = OS_USBWIRE_USB, bool stillImage = false) {
  OsUsbOpen request{};
  for (size_t i = 0; i < pipes.size() && i < static_cast<size_t>(OS_USBOPEN_PIPES); ++i) request.pipe[i] = pipes[i];
  request.osusbfind.eosusbwire = wire;
  request.bStillImage = stillImage ? 1 : 0;
  return request;
}

OsPortUsbEndpoint Ep(uint8_t address, uint32_t type, uint16_t maxPacket = 512) {
  // The structure takes the type before the address, the reverse of this helper's parameters.
  return OsPortUsbEndpoint{type, address, 0, maxPacket};
}

// The hub gadget's first configuration: lock 0x81/0x02, data 0x83/0x04, events 0x85/0x06.
std::vector<OsPortUsbEndpoint> Gadget() {
  // Bit 0x80 of an address marks the IN direction and the low bits are the endpoint number: 0x81
  // is IN 1, 0x02 is OUT 2. The order matters, since the mapping test expects positions in this
  // list.
  return {Ep(0x81, OS_PORT_USBPIPE_BULK), Ep(0x02, OS_PORT_USBPIPE_BULK), Ep(0x83, OS_PORT_USBPIPE_BULK),
          Ep(0x04, OS_PORT_USBPIPE_BULK), Ep(0x85, OS_PORT_USBPIPE_BULK), Ep(0x06, OS_PORT_USBPIPE_BULK)};
}

TEST(UsbOpenTableTest, RemovesAWirewebEndpointOnlyWhenAllThreeHold) {
  // Eight combinations run, and one removes the pipe: mode 2, a wire other than USB and the flag
  // set.
  for (int32_t mode : {0, 2}) {
    for (int32_t wire : {OS_USBWIRE_USB, OS_USBWIRE_ETHER}) {
      for (bool flagged : {false, true}) {
        SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(wire) + " " + std::to_string(flagged));
        LogCapture log;
        const OsUsbOpen request =
            Request({Pipe(OS_USBPIPE_BULKIN, 3, flagged ? OS_USBPIPEFLAGS_REMOVEFROMNET : 0)}, wire);
        // The table is not initialised here, so the 0 read back for a removed pipe has to come
        // from the filter.
        OsUsbOpenPipe table[OS_USBOPEN_PIPES];
        (void)OsUsbUsbFilterTable(request, mode, 1, table);  // no lock pipe either way
        const bool removed = mode != 0 && wire != OS_USBWIRE_USB && flagged;
        EXPECT_EQ(table[OS_USBPIPE_BULKIN].eosusbpipe, removed ? 0 : OS_USBPIPE_BULKIN);
        EXPECT_EQ(log.Count("Removing wireweb endpoint...1"), removed ? 1u : 0u);
      }
    }
  }
}

TEST(UsbOpenTableTest, KeepsTheInterruptLinesTheOpenerNeeds) {
  // The two monitor flags mirror each other: one is kept for still image, the other without it.
  // The last three rows belong together: a line without flags is dropped as unneeded unless still
  // image is set, while PAUSE alone is enough to keep it.
  const struct {
    uint32_t flag;
    bool stillImage;
    const char* line;  // null: kept
  } cases[] = {
      {OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, false, "Removing button monitor interrupt..."},
      {OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, true, nullptr},
      // Unlike the network open, the flag for the network protects nothing here.
      {OS_USBPIPEFLAGS_MONITORBUTTONEVENTS | OS_USBPIPEFLAGS_REMOVEFROMNET, false,
       "Removing button monitor interrupt..."},
      {OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS, true, "Removing non-button monitor interrupt..."},
      {OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS, false, nullptr},
      {0, false, "Removing interrupt line (we don't need it)..."},
      {0, true, nullptr},
      {OS_USBPIPEFLAGS_PAUSE, false, nullptr},
  };
  for (int32_t pipe : {OS_USBPIPE_INTERRUPT, OS_USBPIPE_BULKINTERRUPT}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(pipe) + " " + std::to_string(c.flag) + " " + std::to_string(c.stillImage));
      LogCapture log;
      // The bulk interrupt is an interrupt line by its flag.
      const uint32_t flag = c.flag | (pipe == OS_USBPIPE_BULKINTERRUPT ? OS_USBPIPEFLAGS_BULKINTERRUPT : 0);
      // The bulk interrupt flag added above does not count as a reason to keep the line, so both
      // pipes give the same result in each case.
      const OsUsbOpen request = Request({Pipe(pipe, 5, flag)}, OS_USBWIRE_USB, c.stillImage);
      OsUsbOpenPipe table[OS_USBOPEN_PIPES];
      (void)OsUsbUsbFilterTable(request, 0, 1, table);  // no lock pipe either way
      EXPECT_EQ(table[pipe].eosusbpipe, c.line ? 0 : pipe);
      if (c.line) {
        EXPECT_EQ(log.Count(c.line), 1u);
      }
    }
  }
}

TEST(UsbOpenTableTest, StoresByPipeValueUntilTheTableEnds) {
  LogCapture log;
  // The pipes are stored under their values, not in the order given. The one with value 13 ends
  // the scan, so MGRIN behind it is not stored.
  OsUsbOpen request = Request({Pipe(OS_USBPIPE_LOCKOUT, 2, 0, "1234"), Pipe(OS_USBPIPE_BULKIN, 3),
                               Pipe(OS_USBPIPE_BULKOUT, 4, OS_USBPIPEFLAGS_REMOVEFROMWINDOWS), Pipe(13, 1),
                               Pipe(OS_USBPIPE_MGRIN, 7)});
  // With the whole source field filled, the filter has to cut the port to 15 characters and add
  // the end itself.
  memset(request.pipe[0].socketport, '9', sizeof request.pipe[0].socketport);  // not terminated
  OsUsbOpenPipe table[OS_USBOPEN_PIPES];
  // The result tells whether a lock pipe is in the table: true with LOCKOUT here, false for the
  // request with just BULKIN below.
  EXPECT_TRUE(OsUsbUsbFilterTable(request, 0, 1, table));
  EXPECT_EQ(table[OS_USBPIPE_LOCKOUT].eosusbpipe, OS_USBPIPE_LOCKOUT);
  EXPECT_EQ(table[OS_USBPIPE_LOCKOUT].endpoint, 2);
  EXPECT_EQ(std::string(table[OS_USBPIPE_LOCKOUT].socketport), std::string(15, '9'));
  EXPECT_EQ(table[OS_USBPIPE_BULKIN].endpoint, 3);
  EXPECT_EQ(table[OS_USBPIPE_BULKOUT].eosusbpipe, 0) << "dropped here, as on Windows";
  EXPECT_EQ(log.Count("Removing endpoint on windows (OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)..."), 1u);
  EXPECT_EQ(table[OS_USBPIPE_MGRIN].eosusbpipe, 0) << "the table ended at pipe value 13";
  EXPECT_EQ(log.Count("DMP : blLockEndpoint:         ....1"), 1u);

  EXPECT_FALSE(OsUsbUsbFilterTable(Request({Pipe(OS_USBPIPE_BULKIN, 3)}), 0, 1, table));
}

TEST(UsbOpenDeviceTest, TheAlignmentGivesTheVersion) {
  // 1024 and 2048 both give 0x300, and 512 gives 0x200. The values 64 and 0 share 0x101 and log
  // the assumption, even though 64 is the very value assumed.
  const struct {
    uint32_t alignment;
    int32_t version;
    bool line;
  } cases[] = {{1024, 0x300, false}, {2048, 0x300, false}, {512, 0x200, false}, {64, 0x101, true}, {0, 0x101, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alignment);
    LogCapture log;
    EXPECT_EQ(OsUsbVersionFromAlignment(c.alignment), c.version);
    EXPECT_EQ(log.Count("Invalid uReadDataAlignment, assuming 64 (USB 1.1)..." + std::to_string(c.alignment)),
              c.line ? 1u : 0u);
  }
}

TEST(UsbOpenDeviceTest, ChecksTheChannelInformationAndTheDescriptor) {
  LogCapture log;
  const OsPortUsbChannelInfo channel{0, 512, 512};
  uint32_t alignment = 0;
  EXPECT_EQ(OsUsbCheckChannelInfo(OS_STS_SUCCESS, &channel, 12, &alignment), OS_STS_SUCCESS);
  EXPECT_EQ(alignment, 512u);
  // One byte short is refused even though the call reported success; the line shows the expected
  // 12 and the 11 received.
  EXPECT_EQ(OsUsbCheckChannelInfo(OS_STS_SUCCESS, &channel, 11, &alignment), OS_STS_FAIL);
  EXPECT_EQ(log.Count("usb>>> IOCTL_GET_CHANNEL_ALIGN_RQST failed...0 12=11"), 1u);
  // A full answer does not help when the status is a failure. The first number of the line is that
  // status, 5 for the timeout.
  EXPECT_EQ(OsUsbCheckChannelInfo(OS_STS_TIMEOUT, &channel, 12, &alignment), OS_STS_FAIL);
  EXPECT_EQ(log.Count("usb>>> IOCTL_GET_CHANNEL_ALIGN_RQST failed...5 12=12"), 1u);

  // A USB device descriptor states its own length, 18, in its first byte, and its two-byte fields
  // are little-endian: 0x34, 0x12 is vendor 0x1234.
  uint8_t descriptor[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 2, 1, 0, 0, 0, 1};
  EXPECT_EQ(OsUsbCheckDeviceDescriptor(OS_STS_SUCCESS, descriptor, 18), OS_STS_SUCCESS);
  // Both the received size and the length byte have to be 18. First the size is one short, then
  // the length byte is changed to 9; the line ends with these two numbers, size first.
  EXPECT_EQ(OsUsbCheckDeviceDescriptor(OS_STS_SUCCESS, descriptor, 17), OS_STS_FAIL);
  EXPECT_EQ(log.Count("usb>>> IOCTL_GET_USB_DESCRIPTOR failed...0 4=17=18"), 1u);
  descriptor[0] = 9;
  EXPECT_EQ(OsUsbCheckDeviceDescriptor(OS_STS_SUCCESS, descriptor, 18), OS_STS_FAIL);
  EXPECT_EQ(log.Count("usb>>> IOCTL_GET_USB_DESCRIPTOR failed...0 4=18=9"), 1u);
  EXPECT_EQ(OsUsbCheckDeviceDescriptor(OS_STS_FAIL, descriptor, 0), OS_STS_FAIL);
}

TEST(UsbOpenDeviceTest, KeepsAtMostEightEndpoints) {
  OsPortUsbPipeConfig config{};
  config.u32Count = 10;
  for (int i = 0; i < kOsPortUsbMaxEndpoints; ++i) config.aEndpoint[i] = Ep(static_cast<uint8_t>(0x81 + i), 2);
  LogCapture log;
  OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints];
  EXPECT_EQ(OsUsbEndpointList(&config, sizeof config, list), 8u);
  EXPECT_EQ(list[7].u8Address, 0x88);
  EXPECT_EQ(log.Count("usb>>> the device has 10 endpoints, 8 are used..."), 1u);
  config.u32Count = 3;
  EXPECT_EQ(OsUsbEndpointList(&config, sizeof config, list), 3u);
  config.u32Count = 8;
  // 20 bytes hold the 4-byte count and two endpoints of 8 bytes, so the claimed 8 is cut to 2.
  EXPECT_EQ(OsUsbEndpointList(&config, 4 + 2 * 8, list), 2u) << "no more than the answer holds";
}

TEST(UsbOpenDeviceTest, DamagedEndpointListsAreReadWithinTheirBytes) {
  OsPortUsbPipeConfig config{};
  config.u32Count = 6;
  const std::vector<OsPortUsbEndpoint> gadget = Gadget();
  for (size_t i = 0; i < gadget.size(); ++i) config.aEndpoint[i] = gadget[i];
  const std::string valid(reinterpret_cast<const char*>(&config), sizeof config);
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints];
    const uint32_t kept = OsUsbEndpointList(data, static_cast<uint32_t>(size), list);
    EXPECT_LE(kept, 8u);
    // The kept endpoints have to lie within the bytes received: size 19 allows one, size 20 allows
    // two. An input shorter than the count field has room for none.
    EXPECT_LE(4 + kept * 8, std::max<size_t>(size, 4));
    (void)OsUsbCheckDeviceDescriptor(OS_STS_SUCCESS, data, static_cast<uint32_t>(size));  // any answer ends in a status
  });
}

TEST(UsbOpenMappingTest, MapsTheGadgetsLayoutByEndpointNumber) {
  // Table entries are found by pipe value; OsUsbMapPipes answers, for a pipe value, with a
  // position in the device's list, or -1.
  OsUsbOpenPipe table[OS_USBOPEN_PIPES] = {};
  table[OS_USBPIPE_LOCKIN] = Pipe(OS_USBPIPE_LOCKIN, 1);
  table[OS_USBPIPE_LOCKOUT] = Pipe(OS_USBPIPE_LOCKOUT, 2);
  table[OS_USBPIPE_BULKIN] = Pipe(OS_USBPIPE_BULKIN, 3);
  table[OS_USBPIPE_BULKOUT] = Pipe(OS_USBPIPE_BULKOUT, 4);
  table[OS_USBPIPE_BULKINTERRUPT] = Pipe(OS_USBPIPE_BULKINTERRUPT, 5, OS_USBPIPEFLAGS_BULKINTERRUPT);
  table[OS_USBPIPE_BULKOUTINTERRUPT] = Pipe(OS_USBPIPE_BULKOUTINTERRUPT, 6);
  table[OS_USBPIPE_CONTROL] = Pipe(OS_USBPIPE_CONTROL, 0);
  const std::vector<OsPortUsbEndpoint> list = Gadget();
  int32_t endpoint[OS_USBOPEN_PIPES];
  OsUsbMapPipes(table, list.data(), static_cast<uint32_t>(list.size()), endpoint);
  EXPECT_EQ(endpoint[OS_USBPIPE_LOCKIN], 0);
  EXPECT_EQ(endpoint[OS_USBPIPE_LOCKOUT], 1);
  EXPECT_EQ(endpoint[OS_USBPIPE_BULKIN], 2);
  EXPECT_EQ(endpoint[OS_USBPIPE_BULKOUT], 3);
  // The bulk interrupt asked for endpoint 5, at position 4. Its result appears under the interrupt
  // pipe, and its own entry is cleared and left at -1.
  EXPECT_EQ(endpoint[OS_USBPIPE_INTERRUPT], 4);
  EXPECT_EQ(endpoint[OS_USBPIPE_BULKOUTINTERRUPT], 5);
  EXPECT_EQ(endpoint[OS_USBPIPE_CONTROL], -1);
  EXPECT_EQ(endpoint[OS_USBPIPE_BULKINTERRUPT], -1);
  EXPECT_EQ(table[OS_USBPIPE_BULKINTERRUPT].eosusbpipe, 0);
}

TEST(UsbOpenMappingTest, TheBulkInterruptBecomesTheInterruptPipe) {
  const struct {
    uint32_t type;  // of the device's IN endpoint 3; 0: the device has none
    // Position 0 is taken by the OUT endpoint, so a match is at 1.
    int32_t index;
    // The bulk interrupt flag survives if the device's endpoint is a bulk one and is dropped if it
    // is a real interrupt endpoint; PAUSE is carried over in both cases.
    bool flagKept;
  } cases[] = {{OS_PORT_USBPIPE_INTERRUPT, 1, false}, {OS_PORT_USBPIPE_BULK, 1, true}, {0, -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    OsUsbOpenPipe table[OS_USBOPEN_PIPES] = {};
    table[OS_USBPIPE_BULKINTERRUPT] =
        Pipe(OS_USBPIPE_BULKINTERRUPT, 3, OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE, "77");
    std::vector<OsPortUsbEndpoint> list = {Ep(0x03, OS_PORT_USBPIPE_BULK)};  // OUT 3 never matches
    if (c.type) list.push_back(Ep(0x83, c.type));
    int32_t endpoint[OS_USBOPEN_PIPES];
    OsUsbMapPipes(table, list.data(), static_cast<uint32_t>(list.size()), endpoint);
    EXPECT_EQ(table[OS_USBPIPE_BULKINTERRUPT].eosusbpipe, 0) << "cleared whether or not it matched";
    EXPECT_EQ(endpoint[OS_USBPIPE_INTERRUPT], c.index);
    if (c.index < 0) {
      EXPECT_EQ(table[OS_USBPIPE_INTERRUPT].eosusbpipe, 0);
      continue;
    }
    EXPECT_EQ(table[OS_USBPIPE_INTERRUPT].eosusbpipe, OS_USBPIPE_INTERRUPT);
    EXPECT_EQ(table[OS_USBPIPE_INTERRUPT].endpoint, 3);
    EXPECT_STREQ(table[OS_USBPIPE_INTERRUPT].socketport, "77");
    EXPECT_EQ((table[OS_USBPIPE_INTERRUPT].flag & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0, c.flagKept);
    EXPECT_NE(table[OS_USBPIPE_INTERRUPT].flag & OS_USBPIPEFLAGS_PAUSE, 0u);
  }
}

TEST(UsbOpenMappingTest, AnEndpointGoesToTheFirstMatchingPipeOnly) {
  OsUsbOpenPipe table[OS_USBOPEN_PIPES] = {};
  // Three read pipes ask for IN 3 but the device has two: position 0 goes to BULKIN, position 2 to
  // IMAGEFRONT, and MGRIN is left with -1. The order of these assignments has no effect, as
  // entries sit at their pipe values.
  table[OS_USBPIPE_IMAGEFRONT] = Pipe(OS_USBPIPE_IMAGEFRONT, 3);
  table[OS_USBPIPE_BULKIN] = Pipe(OS_USBPIPE_BULKIN, 3);
  table[OS_USBPIPE_MGRIN] = Pipe(OS_USBPIPE_MGRIN, 3);
  table[OS_USBPIPE_BULKOUT] = Pipe(OS_USBPIPE_BULKOUT, 3);  // a write pipe: the OUT endpoint of that number
  const std::vector<OsPortUsbEndpoint> list = {Ep(0x83, OS_PORT_USBPIPE_BULK), Ep(0x03, OS_PORT_USBPIPE_BULK),
                                               Ep(0x83, OS_PORT_USBPIPE_BULK)};
  int32_t endpoint[OS_USBOPEN_PIPES];
  OsUsbMapPipes(table, list.data(), static_cast<uint32_t>(list.size()), endpoint);
  EXPECT_EQ(endpoint[OS_USBPIPE_BULKIN], 0);
  EXPECT_EQ(endpoint[OS_USBPIPE_BULKOUT], 1);
  EXPECT_EQ(endpoint[OS_USBPIPE_IMAGEFRONT], 2) << "a second endpoint of the number goes to the next pipe";
  EXPECT_EQ(endpoint[OS_USBPIPE_MGRIN], -1);
}

}  // namespace
