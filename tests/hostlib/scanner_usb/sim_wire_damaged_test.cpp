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

// Plays the device's side of the wire protocol over local sockets and checks what the host
// transport makes of the answers. Message builds one answer, a raw header followed by its payload.
// In each round the test opens the device, accepts its connection, lets a host thread start an
// operation, reads that start and only then answers. The first test sends damaged copies of a
// valid sequence, and the second sends well-formed answers whose reported count varies. A fresh
// device is opened per round, so the answers can use id 1 each time.
std::string Message(uint8_t kind, uint32_t id, uint32_t length, const std::string& payload = "",
                    uint16_t op = OS_PORT_USBOP_CHANNELINFO) {
  const OsPortUsbSimHeader header{kind, 0, op, id, 0, length};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + payload;
}

// A listening SOCK_SEQPACKET socket folder/name; -1 on failure.
int Listen(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating null, which the copy below includes, so a path exactly
  // as long as sun_path is refused too.
  if (path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries: what one send writes arrives as one record, never
  // merged with the next.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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

  // The length is given because the literal holds null bytes; without it the string would end
  // after the first byte.
  const std::string info("\x08\0\0\0\0\x02\0\0\0\x02\0\0", 12);
  // The closing message reports 12 bytes, the size of the info payload sent before it.
  const std::string pending = Message('P', 1, 0), data = Message('D', 1, 0, info), done = Message('A', 1, 12);
  const std::string valid = pending + data + done;
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* bytes, size_t size) {
    OsPortUsbDevice* device = OsPortUsbDeviceOpen(folder.c_str());
    ASSERT_NE(device, nullptr);
    // Accepting after the open on the same thread works because a connection to a listening socket
    // completes in its backlog.
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Guarded {
      OsPortUsbChannelInfo info;
      uint8_t after[16];
    } out;
    // Fills the record and the 16 bytes behind it with a known pattern, so a write past the record
    // shows up as a changed byte in after.
    memset(&out, 0xEE, sizeof out);
    uint32_t error = 0;
    size_t count = 0;
    std::thread host([&] {
      OsPortUsbOverlapped overlapped{};
      overlapped.event = OsPortEventCreate(false);
      error =
          OsPortUsbDeviceStart(device, OS_PORT_USBOP_CHANNELINFO, nullptr, 0, &out.info, sizeof out.info, &overlapped);
      if (error == OS_PORT_USBERR_IO_PENDING) {
        // If no answer ends the operation within 10 seconds it is cancelled, and the result is
        // still collected before the event and the record go away.
        if (OsPortEventWait(overlapped.event, 10000) != OS_PORT_WAIT_SIGNALLED) OsPortUsbDeviceCancelIo(device);
        error = OsPortUsbDeviceResult(device, &overlapped, &count);
      }
      OsPortEventClose(overlapped.event);
    });
    char start[64];
    (void)!recv(fd, start, sizeof start, 0);  // the host's start; its id is 1
    // The pieces as the device would send them: the three messages of the valid input.
    const size_t cuts[] = {0, pending.size(), pending.size() + data.size(), size};
    // Cuts beyond the input are clamped to its size. With a header of H bytes, an input of H + 5
    // is sent as H bytes, then 5, then nothing. The last piece runs to the end of the input.
    for (int i = 0; i < 3; ++i) {
      const size_t from = cuts[i] < size ? cuts[i] : size;
      const size_t to = i == 2 ? size : (cuts[i + 1] < size ? cuts[i + 1] : size);
      // Empty pieces are skipped because a zero-length packet reads like a hang-up. The host may
      // already have closed its end, so MSG_NOSIGNAL turns a SIGPIPE into an ignored error.
      if (to > from) (void)!send(fd, bytes + from, to - from, MSG_NOSIGNAL);
    }
    // Closed before the join, so that a host still waiting for the rest of a cut-off answer sees
    // the connection end.
    close(fd);
    host.join();
    OsPortUsbDeviceClose(device);
    EXPECT_LE(count, sizeof out.info);
    for (uint8_t b : out.after) EXPECT_EQ(b, 0xEE);
    // Only the undamaged input has a fixed outcome. A flipped byte may still leave an acceptable
    // answer, so the other runs check just the bounds.
    if (size == valid.size() && memcmp(bytes, valid.data(), size) == 0) {
      EXPECT_EQ(error, 0u);
      EXPECT_EQ(count, 12u);
    }
  });
  close(listener);
}

// What the device reports as moved for an operation that sends data is checked against
// the length asked for: a count above it is no success.
TEST(SimWireDamaged, AWriteCountAboveTheLengthAskedIsRefused) {
  TempDir dir;
  const std::string folder = dir.Path();
  WriteText(folder + "/endpoints", "2 2 0 512\n");
  // Both sockets listen before any device is opened, since the host connects to them during the
  // open calls.
  const int control = Listen(folder, "control");
  const int endpoint = Listen(folder, "ep0");
  ASSERT_GE(control, 0);
  ASSERT_GE(endpoint, 0);
  struct Row {
    const char* name;
    bool request;  // a host-to-device control request, else an endpoint write
    uint32_t reported;
    uint32_t error;
    size_t count;
  };
  // 65 is the smallest count above the 64 asked for, and 9 the smallest above 8. 0xFFFFFFF0 tries
  // a count near the top of the 32-bit range, which would be -16 if taken as signed.
  const Row rows[] = {
      {"a write of 64 reported whole", false, 64, 0, 64},
      {"a write of 64 reported short", false, 10, 0, 10},
      {"a write of 64 reported as 65", false, 65, OS_PORT_USBERR_GEN_FAILURE, 0},
      {"a write of 64 reported as 4,294,967,280", false, 0xFFFFFFF0u, OS_PORT_USBERR_GEN_FAILURE, 0},
      {"a request sending 8 reported whole", true, 8, 0, 8},
      {"a request sending 8 reported as 9", true, 9, OS_PORT_USBERR_GEN_FAILURE, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OsPortUsbDevice* device = OsPortUsbDeviceOpen(folder.c_str());
    ASSERT_NE(device, nullptr);
    const int controlFd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(controlFd, 0);
    OsPortUsbPipe* pipe = nullptr;
    // The socket the operation travels on: the control connection for a request, replaced below by
    // the endpoint's own connection for a write.
    int fd = controlFd;
    if (!row.request) {
      pipe = OsPortUsbPipeOpen(device, 0, true);
      ASSERT_NE(pipe, nullptr);
      fd = accept4(endpoint, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    uint8_t data[64];
    memset(data, 'w', sizeof data);
    OsPortUsbRequestBlock block{};
    // The request asks for 8 bytes although the buffer holds 64, so a reported 9 must be refused
    // by the length asked, not by the buffer's size.
    block.u32Length = 8;
    block.pbData = data;
    block.u8RequestType = 2;
    uint32_t error = 0;
    size_t count = 0;
    std::thread host([&] {
      OsPortUsbOverlapped overlapped{};
      overlapped.event = OsPortEventCreate(false);
      error = row.request
                  ? OsPortUsbDeviceStart(device, OS_PORT_USBOP_REQUEST, &block, sizeof block, nullptr, 0, &overlapped)
                  : OsPortUsbPipeIo(pipe, OS_PORT_USBIO_WRITE, data, sizeof data, &overlapped);
      if (error == OS_PORT_USBERR_IO_PENDING) {
        EXPECT_EQ(OsPortEventWait(overlapped.event, 10000), OS_PORT_WAIT_SIGNALLED);
        error = row.request ? OsPortUsbDeviceResult(device, &overlapped, &count)
                            : OsPortUsbPipeIoResult(pipe, &overlapped, &count);
      }
      OsPortEventClose(overlapped.event);
    });
    char start[256];
    ASSERT_GT(recv(fd, start, sizeof start, 0), 0);  // the host's start; its id is 1
    // The answers carry the same operation code as the start they reply to.
    const uint16_t op = row.request ? static_cast<uint16_t>(OS_PORT_USBOP_REQUEST) : static_cast<uint16_t>(OS_PORT_USBIO_WRITE);
    const std::string answers = Message('P', 1, 0, "", op) + Message('A', 1, row.reported, "", op);
    // Each header goes out in its own send, as one packet per message. Neither message has a
    // payload, so the second starts exactly one header further on.
    ASSERT_EQ(send(fd, answers.data(), sizeof(OsPortUsbSimHeader), MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(OsPortUsbSimHeader)));
    ASSERT_EQ(send(fd, answers.data() + sizeof(OsPortUsbSimHeader), sizeof(OsPortUsbSimHeader), MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(OsPortUsbSimHeader)));
    // The host thread uses block and data and writes error and count, so it must finish before
    // these are read or leave scope.
    host.join();
    EXPECT_EQ(error, row.error);
    if (row.error == 0) {
      EXPECT_EQ(count, row.count);
    }
    EXPECT_LE(count, row.request ? 8u : sizeof data);
    OsPortUsbPipeClose(pipe);
    // For a request fd is controlFd itself, and closing it twice could hit a descriptor number
    // already reused.
    if (fd != controlFd) close(fd);
    close(controlFd);
    OsPortUsbDeviceClose(device);
  }
  close(endpoint);
  close(control);
}

}  // namespace
