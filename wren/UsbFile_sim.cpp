#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/common/src/SimSocket_sim.h"
#include "wren/UsbFile.h"

namespace {

constexpr char kData = 'D';
constexpr char kZeroLength = 'Z';
// A transfer longer than one message (the socket's buffer bounds a message) goes as
// 'M' parts of kChunk bytes and a last 'D' part.
constexpr char kMore = 'M';
constexpr size_t kChunk = 32768;
// ep0 only: a zero-length read or write asks the controller, which answers with 'A' and
// the errno value (0 for done) as a 32-bit number.
constexpr char kZeroLengthRead = 'r';
constexpr char kZeroLengthWrite = 'w';
constexpr char kAnswer = 'A';
// ep0 only: every write is answered, as the kernel's function takes or refuses it before
// the write returns: 'W' and a 32-bit number (0 all taken, an errno value refused, -1
// all but the last byte taken).
constexpr char kWriteAnswer = 'W';
constexpr int32_t kShortWrite = -1;

// Transfers that came while an ep0 answer was awaited, for the next reads of that file.
std::mutex g_pendingMutex;
std::map<int, std::deque<std::string>> g_pending;
std::set<int> g_ep0;  // the descriptors of ep0 files

bool IsEp0(int fd) {
  std::lock_guard<std::mutex> lock(g_pendingMutex);
  return g_ep0.count(fd) != 0;
}

bool TakePending(int fd, std::string* message) {
  std::lock_guard<std::mutex> lock(g_pendingMutex);
  const auto found = g_pending.find(fd);
  if (found == g_pending.end() || found->second.empty()) return false;
  *message = found->second.front();
  found->second.pop_front();
  if (found->second.empty()) g_pending.erase(found);
  return true;
}

ssize_t Receive(int fd, std::vector<char>& message) {
  ssize_t got;
  do {
    got = ::recv(fd, message.data(), message.size(), 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Waits for the controller's answer of kind on ep0 (5 bytes: the kind and a 32-bit
// number); a transfer sent meanwhile (an event) is kept for the next read of that file.
bool AwaitAnswer(int fd, char kind, int32_t* value) {
  std::vector<char> message(1 + 65536);
  for (;;) {
    const ssize_t got = Receive(fd, message);
    if (got < 0) return false;
    if (got == 0) {
      errno = ESHUTDOWN;
      return false;
    }
    if (message[0] == kind && got == 5) {
      std::memcpy(value, message.data() + 1, sizeof *value);
      return true;
    }
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending[fd].emplace_back(message.data(), static_cast<size_t>(got));
  }
}

}  // namespace

int usbFileOpen(const std::string& path) {
  const int fd = SimSeqpacketConnect(path);
  const std::string ep0 = "/ep0";
  if (fd >= 0 && path.size() >= ep0.size() && path.compare(path.size() - ep0.size(), ep0.size(), ep0) == 0) {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_ep0.insert(fd);
  }
  return fd;
}

ssize_t usbFileWrite(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  size_t at = 0;
  do {
    const size_t part = size - at > kChunk ? kChunk : size - at;
    const bool last = at + part == size;
    std::vector<char> message(1 + part);
    message[0] = size == 0 ? kZeroLength : (last ? kData : kMore);
    if (part != 0) std::memcpy(message.data() + 1, bytes + at, part);
    ssize_t sent;
    do {
      sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return -1;  // a message goes whole or not at all
    at += part;
  } while (at < size);
  if (!IsEp0(fd)) return static_cast<ssize_t>(size);
  int32_t answer = 0;
  if (!AwaitAnswer(fd, kWriteAnswer, &answer)) return -1;
  if (answer == kShortWrite) return size == 0 ? 0 : static_cast<ssize_t>(size - 1);
  if (answer != 0) {
    errno = answer;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

ssize_t usbFileRead(int fd, void* buffer, size_t size) {
  std::vector<char> message(1 + (size > kChunk ? size : kChunk));
  auto* out = static_cast<char*>(buffer);
  size_t copied = 0;
  const bool ep0 = IsEp0(fd);
  // The 'M' parts of a long transfer, then its last part 'D' (or a zero-length packet
  // after whole packets). An endpoint's read ends when its buffer is full or the
  // transfer ends, as a controller delivers it: the rest waits for the next read. An
  // ep0 read is cut to its buffer.
  for (;;) {
    ssize_t got;
    std::string pending;
    if (TakePending(fd, &pending)) {
      got = static_cast<ssize_t>(pending.size() < message.size() ? pending.size() : message.size());
      std::memcpy(message.data(), pending.data(), static_cast<size_t>(got));
    } else {
      got = Receive(fd, message);
    }
    if (got < 0) return -1;
    if (got == 0) {
      errno = ESHUTDOWN;  // as the kernel's file of a function that went away
      return -1;
    }
    const char kind = message[0];
    if (kind == kZeroLength && (copied == 0 || !ep0)) return static_cast<ssize_t>(copied);
    if (kind != kData && kind != kMore) {
      errno = EPROTO;
      return -1;
    }
    const size_t part = static_cast<size_t>(got - 1);
    const size_t take = part < size - copied ? part : size - copied;
    std::memcpy(out + copied, message.data() + 1, take);
    copied += take;
    if (!ep0 && take < part) {
      std::lock_guard<std::mutex> lock(g_pendingMutex);
      g_pending[fd].emplace_front(std::string(1, kind) + std::string(message.data() + 1 + take, part - take));
      return static_cast<ssize_t>(copied);
    }
    if (kind == kData || (!ep0 && copied == size)) return static_cast<ssize_t>(copied);
  }
}

int usbEp0ZeroLength(int fd, bool read) {
  const char request = read ? kZeroLengthRead : kZeroLengthWrite;
  if (::send(fd, &request, 1, MSG_NOSIGNAL) != 1) return -1;
  int32_t error = 0;
  if (!AwaitAnswer(fd, kAnswer, &error)) return -1;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int usbFilePoll(pollfd* fds, nfds_t count, int timeoutMs) {
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    for (nfds_t i = 0; i < count; ++i) {
      if ((fds[i].events & POLLIN) == 0) continue;
      const auto found = g_pending.find(fds[i].fd);
      held = held || (found != g_pending.end() && !found->second.empty());
    }
  }
  // With a transfer set aside the wait is over at once; the other descriptors are still
  // looked at.
  const int ready = ::poll(fds, count, held ? 0 : timeoutMs);
  if (ready < 0 || !held) return ready;
  int marked = 0;
  std::lock_guard<std::mutex> lock(g_pendingMutex);
  for (nfds_t i = 0; i < count; ++i) {
    const auto found = g_pending.find(fds[i].fd);
    if ((fds[i].events & POLLIN) != 0 && found != g_pending.end() && !found->second.empty()) fds[i].revents |= POLLIN;
    if (fds[i].revents != 0) ++marked;
  }
  return marked;
}

int usbFileClose(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending.erase(fd);
    g_ep0.erase(fd);
  }
  return ::close(fd);
}

int usbFileShutdown(int fd) { return ::shutdown(fd, SHUT_RDWR); }
