/*
 * Plays the host's end of the endpoint files without a thread of its own: connections are accepted
 * and messages moved inside the caller's Write, Read and WaitClosed. Each of these finds the
 * endpoint, takes the gadget's newest connection through accept and then works on that socket.
 * Until such a call, an opening waits in the listener's queue and written transfers wait in the
 * socket. Nothing here locks, so one object serves one thread at a time.
 */
#include "sim/usbgadget/lib/fake_usb_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

FakeUsbHost::FakeUsbHost(const std::string& folder, const std::vector<int>& endpoints) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    (void)::mkdir(folder.substr(0, at).c_str(), 0755);  // an existing folder is fine; bind reports the rest
  }
  for (int ep : endpoints) {
    Served s{ep, folder + "/ep" + std::to_string(ep), -1, -1};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (s.path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long: " + s.path);
    std::memcpy(address.sun_path, s.path.c_str(), s.path.size() + 1);
    (void)::unlink(s.path.c_str());  // a file left by an earlier run
    s.listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener, 4) != 0) {
      throw std::runtime_error("cannot listen at " + s.path + ": " + std::strerror(errno));
    }
    m_served.push_back(s);
  }
}

FakeUsbHost::~FakeUsbHost() {
  for (Served& s : m_served) {
    if (s.connection >= 0) ::close(s.connection);
    ::close(s.listener);
    (void)::unlink(s.path.c_str());
  }
}

FakeUsbHost::Served* FakeUsbHost::find(int ep) {
  for (Served& s : m_served)
    if (s.ep == ep) return &s;
  return nullptr;
}

// The gadget's latest opening of the file replaces an earlier one, also one that waited
// unaccepted behind it (a close and an open again before the host looked).
bool FakeUsbHost::accept(Served& s, int ms) {
  // With a connection at hand this is just a look for a newer one; the full wait is for a file not
  // opened yet.
  int timeout = s.connection >= 0 ? 0 : ms;
  for (;;) {
    pollfd wait{s.listener, POLLIN, 0};
    if (::poll(&wait, 1, timeout) != 1) break;
    const int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    if (s.connection >= 0) ::close(s.connection);
    s.connection = fd;
    // Further rounds only drain the queue, so the last opening in it is the one kept.
    timeout = 0;
  }
  return s.connection >= 0;
}

// A transfer longer than one message goes as 'M' parts of 32,768 bytes and a last 'D'.
bool FakeUsbHost::Write(int ep, const std::string& bytes, int ms) {
  constexpr size_t kChunk = 32768;
  Served* s = find(ep);
  if (s == nullptr || !accept(*s, ms)) return false;
  if (bytes.empty()) return ::send(s->connection, "Z", 1, MSG_NOSIGNAL) == 1;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    // 70,000 bytes go as two 'M' parts of 32,768 and a 'D' of 4,464; exactly 32,768 bytes go as a
    // single 'D'.
    const bool last = bytes.size() - at <= kChunk;
    const std::string message = (last ? "D" : "M") + bytes.substr(at, kChunk);
    if (::send(s->connection, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
      return false;
    }
  }
  return true;
}

bool FakeUsbHost::Read(int ep, std::string* transfer, int ms) {
  Served* s = find(ep);
  if (s == nullptr || !accept(*s, ms)) return false;
  transfer->clear();
  std::string buffer(65536, '\0');
  for (;;) {
    pollfd wait{s->connection, POLLIN, 0};
    // The time starts again for each part, so a long transfer may take more than ms in all.
    if (::poll(&wait, 1, ms) != 1) return false;
    const ssize_t got = ::recv(s->connection, &buffer[0], buffer.size(), 0);
    if (got <= 0) return false;
    // A zero-length packet counts only as a whole transfer: after 'M' parts it makes the read
    // fail.
    if (buffer[0] == 'Z') return transfer->empty();
    transfer->append(buffer, 1, static_cast<size_t>(got - 1));
    if (buffer[0] == 'D') return true;
  }
}

bool FakeUsbHost::WaitClosed(int ep, int ms) {
  Served* s = find(ep);
  if (s == nullptr || !accept(*s, ms)) return false;
  pollfd wait{s->connection, POLLIN, 0};
  if (::poll(&wait, 1, ms) != 1) return false;
  char byte;
  // Zero bytes mean closed. A transfer still unread gives 1 and so false, and peeking leaves it in
  // place for Read.
  return ::recv(s->connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}
