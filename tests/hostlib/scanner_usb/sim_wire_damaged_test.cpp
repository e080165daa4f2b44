// The simulation build's transport reads the simulated device's answers: every prefix
// of a valid answer sequence, and every byte of it flipped, ends the operation without a
// crash, a hang or a byte written past the caller's record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/port/usbsimwire.h"
#include "tests/support/damaged_input.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Message(uint8_t kind, uint32_t id, uint32_t length, const std::string& payload = "") {
  const OsPortUsbSimHeader header{kind, 0, OS_PORT_USBOP_CHANNELINFO, id, 0, length};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + payload;
}

TEST(SimWireDamaged, AnswersOfTheDevice) {
  TempDir dir;
  const std::string folder = dir.Path();
  {
    FILE* file = fopen((folder + "/endpoints").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fprintf(file, "2 129 0 512\n");
    fclose(file);
  }
  const std::string path = folder + "/control";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  const std::string info("\x08\0\0\0\0\x02\0\0\0\x02\0\0", 12);
  const std::string pending = Message('P', 1, 0), data = Message('D', 1, 0, info), done = Message('A', 1, 12);
  const std::string valid = pending + data + done;
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* bytes, size_t size) {
    OsPortUsbDevice* device = OsPortUsbDeviceOpen(folder.c_str());
    ASSERT_NE(device, nullptr);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Guarded {
      OsPortUsbChannelInfo info;
      uint8_t after[16];
    } out;
    memset(&out, 0xEE, sizeof out);
    uint32_t error = 0;
    size_t count = 0;
    std::thread host([&] {
      OsPortUsbOverlapped overlapped{};
      overlapped.event = OsPortEventCreate(false);
      error =
          OsPortUsbDeviceStart(device, OS_PORT_USBOP_CHANNELINFO, nullptr, 0, &out.info, sizeof out.info, &overlapped);
      if (error == OS_PORT_USBERR_IO_PENDING) {
        if (OsPortEventWait(overlapped.event, 10000) != OS_PORT_WAIT_SIGNALLED) OsPortUsbDeviceCancelIo(device);
        error = OsPortUsbDeviceResult(device, &overlapped, &count);
      }
      OsPortEventClose(overlapped.event);
    });
    char start[64];
    (void)!recv(fd, start, sizeof start, 0);  // the host's start; its id is 1
    // The pieces as the device would send them: the three messages of the valid input.
    const size_t cuts[] = {0, pending.size(), pending.size() + data.size(), size};
    for (int i = 0; i < 3; ++i) {
      const size_t from = cuts[i] < size ? cuts[i] : size;
      const size_t to = i == 2 ? size : (cuts[i + 1] < size ? cuts[i + 1] : size);
      if (to > from) (void)!send(fd, bytes + from, to - from, MSG_NOSIGNAL);
    }
    close(fd);
    host.join();
    OsPortUsbDeviceClose(device);
    EXPECT_LE(count, sizeof out.info);
    for (uint8_t b : out.after) EXPECT_EQ(b, 0xEE);
    if (size == valid.size() && memcmp(bytes, valid.data(), size) == 0) {
      EXPECT_EQ(error, 0u);
      EXPECT_EQ(count, 12u);
    }
  });
  close(listener);
}

}  // namespace
