#pragma once
// The device side of the web-API channel's tests: reply frames and a simulated device
// whose endpoints are listening sockets (the host USB transport's simulation).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// A frame: the 8-byte header (total length, type, three zero bytes) and the text.
inline std::string Frame(char type, const std::string& text, uint32_t total = 0) {
  if (!total) total = static_cast<uint32_t>(text.size() + 8);
  std::string frame(8, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(total >> (8 * i));
  frame[4] = type;
  return frame + text;
}

// The device side of a simulated device: a folder with an "endpoints" file and one
// listening SOCK_SEQPACKET socket per endpoint; Accept gives the connected end.
class FakeDevice {
 public:
  explicit FakeDevice(const std::string& folder) : m_folder(folder) {
    WriteText(folder + "/endpoints", "2 131 0 512\n2 3 0 512\n3 129 10 64\n");
    for (int i = 0; i < 3; ++i) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = folder + "/ep" + std::to_string(i);
      memcpy(address.sun_path, path.c_str(), path.size() + 1);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_EQ(listen(fd, 4), 0);
      m_listeners.push_back(fd);
    }
  }
  ~FakeDevice() {
    for (int fd : m_listeners) close(fd);
    for (int fd : m_accepted) close(fd);
  }
  int Accept(int index) {
    const int fd = accept4(m_listeners[static_cast<size_t>(index)], nullptr, nullptr, SOCK_CLOEXEC);
    m_accepted.push_back(fd);
    return fd;
  }
  // One transfer: 'D' and the bytes, or the zero-length packet.
  static void Send(int fd, const std::string& bytes) {
    const std::string message = (bytes.empty() ? "Z" : "D") + bytes;
    ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  }
  static std::string Receive(int fd) {
    std::vector<char> buffer(70000);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return "<closed>";
    return buffer[0] == 'Z' ? "<zero>" : std::string(buffer.data() + 1, static_cast<size_t>(n - 1));
  }

 private:
  std::string m_folder;
  std::vector<int> m_listeners;
  std::vector<int> m_accepted;
};
