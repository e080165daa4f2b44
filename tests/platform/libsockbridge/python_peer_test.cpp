// The Python peers' framing against the library, in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// Runs a Python peer with the module on its path and the test's socket folder.
int RunPython(const std::string& folder, const std::string& code) {
  // The folder and the code both stand in single quotes for the shell, so neither may hold a
  // single quote; the Python text quotes with \" for that reason. A failed Python assert makes the
  // returned status non-zero.
  const std::string command =
      "SCANNER_SOCKET_DIR='" + folder + "' PYTHONPATH='" NVQ_SOURCE_DIR "/sim/peers' python3 -c '" + code + "'";
  return std::system(command.c_str());
}

TEST(SockBridgePython, PythonClientAndServerSpeakTheFraming) {
  ScannerTestSettings settings;
  UnixCommDevice device;
  ASSERT_TRUE(device.connect("PyPeer"));
  // The Python client sends 3 messages and expects each back reversed.
  ChildPeer python([&] {
    // Folded to 0 or 1 because system() returns a wait status: exit code 1 comes back as 256,
    // whose low byte, all that an exit code keeps, is 0.
    return RunPython(settings.Settings().socketDir,
                     "import sockbridge as sb\n"
                     "s = sb.connect(\"PyPeer\", 10)\n"
                     "msgs = [b\"\", bytes(range(16)), bytes(70000)]\n"
                     "for m in msgs: sb.send_message(s, m)\n"
                     "for m in msgs: assert sb.recv_message(s) == m[::-1]\n"
                     "assert sb.recv_message(s) is None\n") == 0
               ? 0
               : 1;
  });
  const int connection = device.open(10);
  ASSERT_GE(connection, 0);
  std::vector<unsigned char> buffer(100000);
  for (int i = 0; i < 3; ++i) {
    uint32_t length = 0;
    ASSERT_EQ(device.read(connection, buffer.data(), 100000, length), sockbridge::kOk);
    // Reverses just the bytes read: for length 16 the reverse range skips the 99,984 unused bytes
    // at the end, then runs from byte 15 down to byte 0. For length 0 it is empty.
    std::vector<unsigned char> reply(buffer.rbegin() + (buffer.size() - length), buffer.rend());
    uint32_t written = 0;
    ASSERT_EQ(device.write(connection, reply.data(), length, written), sockbridge::kOk);
  }
  // Must come before Wait: the client's last recv_message returns None only once the connection
  // ends.
  device.close(connection);
  EXPECT_EQ(python.Wait(), 0);

  // A Python server: the library's client reads its message.
  int ready[2];
  // Plain pipe() sets no close-on-exec flag, so the write end keeps its number through the shell
  // into Python, which writes to it once it listens.
  ASSERT_EQ(pipe(ready), 0);
  ChildPeer server([&] {
    close(ready[0]);
    return RunPython(settings.Settings().socketDir,
                     "import os, sockbridge as sb\n"
                     "l = sb.listen(\"PyServer\")\n"
                     "os.write(" +
                         std::to_string(ready[1]) +
                         ", b\"r\")\n"
                         "c, _ = l.accept()\n"
                         "sb.send_message(c, b\"from python\")\n"
                         "assert sb.recv_message(c) == b\"ok\"\n") == 0
               ? 0
               : 1;
  });
  // With this copy open, a server that died early would leave the read below blocked instead of
  // returning 0.
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  UnixCommHost host;
  ASSERT_TRUE(host.connect("PyServer"));
  ASSERT_TRUE(host.open());
  char text[32];
  uint32_t length = 0;
  ASSERT_EQ(host.read(text, sizeof text, length), sockbridge::kOk);
  EXPECT_EQ(std::string(text, length), "from python");
  uint32_t written = 0;
  EXPECT_EQ(host.write("ok", 2, written), sockbridge::kOk);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
