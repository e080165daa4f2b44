#pragma once
// A simulated endpoint file that takes connections: a SOCK_SEQPACKET socket listening
// at its path, removed with the object.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

class ListeningFile {
 public:
  explicit ListeningFile(const std::string& path) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(m_fd, 4), 0);
  }
  ~ListeningFile() {
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }
  ListeningFile(const ListeningFile&) = delete;
  ListeningFile& operator=(const ListeningFile&) = delete;

 private:
  std::string m_path;
  int m_fd;
};
