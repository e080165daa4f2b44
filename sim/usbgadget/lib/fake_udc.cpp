#include "sim/usbgadget/lib/fake_udc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

void MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    (void)::mkdir(path.substr(0, at).c_str(), 0755);  // an existing folder is fine; bind reports the rest
  }
}

int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  (void)::unlink(path.c_str());  // a file left by an earlier run
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen at " + path + ": " + why);
  }
  return fd;
}

}  // namespace

FakeUdc::FakeUdc(const std::vector<std::string>& folders)
    : m_connections(folders.size(), -1), m_received(folders.size()) {
  for (const std::string& folder : folders) {
    MakeFolders(folder);
    m_paths.push_back(folder + "/ep0");
    m_listeners.push_back(Listen(m_paths.back()));
  }
  if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  m_thread = std::thread(&FakeUdc::Run, this);
}

FakeUdc::~FakeUdc() {
  (void)::write(m_wake[1], "x", 1);  // the thread ends at its next poll
  m_thread.join();
  for (int fd : m_connections)
    if (fd >= 0) ::close(fd);
  for (int fd : m_listeners) ::close(fd);
  for (const std::string& path : m_paths) (void)::unlink(path.c_str());
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

void FakeUdc::Run() {
  const size_t n = m_listeners.size();
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({m_wake[0], POLLIN, 0});
    for (size_t i = 0; i < n; ++i) fds.push_back({m_listeners[i], POLLIN, 0});
    for (size_t i = 0; i < n; ++i) fds.push_back({m_connections[i], POLLIN, 0});  // -1 is skipped
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (size_t i = 0; i < n; ++i) {
      if (fds[1 + i].revents == 0) continue;
      const int fd = ::accept4(m_listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(m_mutex);  // Send uses the connection
      if (m_connections[i] >= 0) ::close(m_connections[i]);  // a new open replaces the old one
      m_connections[i] = fd;
    }
    for (size_t i = 0; i < n; ++i) {
      if (fds[1 + n + i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::recv(m_connections[i], buffer, sizeof buffer, 0);
      if (got <= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);  // Send uses the connection
        ::close(m_connections[i]);
        m_connections[i] = -1;
        continue;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      if (got == 1 && (buffer[0] == 'r' || buffer[0] == 'w')) {
        char answer[5] = {'A'};
        const int32_t error = m_zeroLengthAnswer.load();
        std::memcpy(answer + 1, &error, sizeof error);
        (void)::send(m_connections[i], answer, sizeof answer, MSG_NOSIGNAL);  // a gone reader needs none
      }
      m_received[i].emplace_back(buffer, static_cast<size_t>(got));
      m_changed.notify_all();
    }
  }
}

std::vector<std::string> FakeUdc::Received(int function) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received.at(static_cast<size_t>(function));
}

bool FakeUdc::WaitReceived(int function, size_t count, int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return m_received.at(static_cast<size_t>(function)).size() >= count; });
}

bool FakeUdc::Send(int function, const std::string& bytes) {
  // The connection stays while the lock is held: never a number given to another file.
  std::lock_guard<std::mutex> lock(m_mutex);
  const int fd = m_connections.at(static_cast<size_t>(function));
  if (fd < 0) return false;
  const std::string message = "D" + bytes;
  return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}
