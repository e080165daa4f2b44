/*
 * One background thread does the receiving: it polls the function sockets, their accepted
 * connections, the UDC FIFO and a wake pipe, stores what arrives and answers the gadget. Callers
 * on other threads read those records, send events and choose the answers. m_mutex guards the
 * records and the connections, and m_changed is signalled when a record is added, which ends the
 * waits. A function's number is its folder's position in the constructor's list and indexes the
 * per-function vectors.
 */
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
#include <fstream>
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
  // The path and its ending zero must both fit in sun_path, so a path of exactly that size is
  // refused too.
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

FakeUdc::FakeUdc(const std::vector<std::string>& folders, const std::string& sysRoot)
    : m_connections(folders.size(), -1),
      m_received(folders.size()),
      m_writeRules(folders.size()),
      m_writes(folders.size(), 0) {
  for (const std::string& folder : folders) {
    MakeFolders(folder);
    m_paths.push_back(folder + "/ep0");
    m_listeners.push_back(Listen(m_paths.back()));
  }
  if (!sysRoot.empty()) {
    const std::string controller = sysRoot + "/class/udc/48890000.usb";
    MakeFolders(controller);
    m_speedPath = controller + "/current_speed";
    SetCurrentSpeed("high-speed");
    const std::string gadget = sysRoot + "/kernel/config/usb_gadget/g1";
    MakeFolders(gadget);
    m_udcPath = gadget + "/UDC";
    (void)::unlink(m_udcPath.c_str());  // a file left by an earlier run
    // Held open for reading and writing: a writer never waits for a reader.
    if (::mkfifo(m_udcPath.c_str(), 0644) != 0 ||
        (m_udc = ::open(m_udcPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
      throw std::runtime_error("cannot make the UDC file " + m_udcPath + ": " + std::strerror(errno));
    }
  }
  if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // Started last: Run reads the listeners, the pipe and m_udc without the lock, so they have to be
  // complete by now and stay unchanged while it runs.
  m_thread = std::thread(&FakeUdc::Run, this);
}

FakeUdc::~FakeUdc() {
  (void)::write(m_wake[1], "x", 1);  // the thread ends at its next poll
  // The descriptors are closed after the join, as the thread may be polling them until then.
  m_thread.join();
  if (m_udc >= 0) {
    (void)::unlink(m_udcPath.c_str());  // a later write makes a plain file, never waits
    ::close(m_udc);
  }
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
    // Built anew each round because connections come and go. With three functions, entry 0 is the
    // wake pipe, 1 to 3 are the listeners, 4 to 6 the connections and 7 the FIFO, which is -1 and
    // skipped without a system folder.
    std::vector<pollfd> fds;
    fds.push_back({m_wake[0], POLLIN, 0});
    for (size_t i = 0; i < n; ++i) fds.push_back({m_listeners[i], POLLIN, 0});
    for (size_t i = 0; i < n; ++i) fds.push_back({m_connections[i], POLLIN, 0});  // -1 is skipped
    fds.push_back({m_udc, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds.back().revents != 0) ReadUdc();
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
      // Done without the lock, which is possible because this thread alone changes m_connections.
      // One call returns one message, and 0 means that the gadget closed the file.
      const ssize_t got = ::recv(m_connections[i], buffer, sizeof buffer, 0);
      if (got <= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);  // Send uses the connection
        ::close(m_connections[i]);
        m_connections[i] = -1;
        continue;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      // An answer is a letter and a 32-bit value in the machine's byte order. The letter stays
      // zero when none is due, as for the earlier parts of a long write, which are recorded all
      // the same.
      char answer[5] = {'\0'};
      int32_t value = 0;
      if (got == 1 && (buffer[0] == 'r' || buffer[0] == 'w')) {
        answer[0] = 'A';
        value = m_zeroLengthAnswer.load();
      } else if (buffer[0] == 'D' || buffer[0] == 'Z') {  // a write's last part
        answer[0] = 'W';
        value = WriteAnswer(i, m_writes[i]++);
      }
      // Only the 'A' answers are held, with the value set at arrival: a later SetZeroLengthAnswer
      // doesn't change them.
      if (answer[0] == 'A' && m_holdAnswers) {
        m_heldAnswers.push_back({i, value});
      } else if (answer[0] != '\0') {
        std::memcpy(answer + 1, &value, sizeof value);
        (void)::send(m_connections[i], answer, sizeof answer, MSG_NOSIGNAL);  // a gone writer needs none
      }
      // Recorded under the same lock as the answer, so a caller who sees the message can call
      // ReleaseZeroLengthAnswers and be sure that its held answer is in the list.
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
  // count is the total since the start, not the number of new messages, so a count already reached
  // returns at once.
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

void FakeUdc::HoldZeroLengthAnswers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_holdAnswers = true;
}

void FakeUdc::ReleaseZeroLengthAnswers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The lock is kept to the end, so the answer to a newer message can't overtake the held ones.
  m_holdAnswers = false;
  for (const HeldAnswer& held : m_heldAnswers) {
    const int fd = m_connections[held.function];
    if (fd < 0) continue;  // the file went: nobody waits
    char answer[5] = {'A'};
    std::memcpy(answer + 1, &held.value, sizeof held.value);
    (void)::send(fd, answer, sizeof answer, MSG_NOSIGNAL);  // a gone writer needs none
  }
  m_heldAnswers.clear();
}

// Under m_mutex.
int32_t FakeUdc::WriteAnswer(size_t function, size_t index) {
  // The matching rule with the highest start wins, and of two with the same start the one added
  // later. With the rules {1, 5} and {3, 0}, write 0 finds none and gets 0, writes 1 and 2 get 5,
  // and from write 3 on the answer is 0 again.
  int32_t answer = 0;
  size_t from = 0;
  for (const WriteRule& rule : m_writeRules[function]) {
    if (rule.from <= index && rule.from >= from) {
      answer = rule.answer;
      from = rule.from;
    }
  }
  return answer;
}

void FakeUdc::SetWriteAnswer(int function, size_t index, int answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_writeRules.at(static_cast<size_t>(function)).push_back({index, answer});
}

void FakeUdc::SetCurrentSpeed(const std::string& speed) {
  if (m_speedPath.empty()) throw std::logic_error("no system folder given");
  // Written beside the file and renamed over it, so a reader opening it finds the old or the new
  // speed, never a half-written file.
  const std::string temporary = m_speedPath + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << speed << "\n";
    if (!file.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  if (::rename(temporary.c_str(), m_speedPath.c_str()) != 0) throw std::runtime_error("cannot rename " + temporary);
}

// Each line written to the FIFO is one write of the gadget (a write of a line is whole).
void FakeUdc::ReadUdc() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(m_udc, buffer, sizeof buffer);
    if (got <= 0) return;  // EAGAIN: all read
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bytes after the last newline stay in m_udcPartial until a later read completes the line. A
    // lone newline gives an empty record, which is how an unbind shows.
    m_udcPartial.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = m_udcPartial.find('\n')) != std::string::npos;) {
      m_udcWrites.push_back(m_udcPartial.substr(0, end));
      m_udcPartial.erase(0, end + 1);
    }
    m_changed.notify_all();
  }
}

std::vector<std::string> FakeUdc::UdcWrites() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_udcWrites;
}

bool FakeUdc::WaitUdcWrites(size_t count, int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_udcWrites.size() >= count; });
}
