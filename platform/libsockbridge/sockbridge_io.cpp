#include "platform/libsockbridge/sockbridge_io.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/libsockbridge/SockBridge.h"
#include "platform/settings/scanner_settings.h"

namespace sockbridge {

DebugLog& Log() {
  static DebugLog log("libsockbridge", DebugLog::LEVEL_NOTICE);
  return log;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd has data; 0 when it has, kTimedOut after timeoutMs (0 = no limit).
int WaitReadable(int fd, uint32_t timeoutMs) {
  if (timeoutMs == 0) return kOk;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Rounded up and polled at least once: a short time-out still waits, and bytes
    // already there are always found.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) return kOk;
    if (ready == 0) return kTimedOut;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int WaitEither(int fd, int otherFd, uint32_t timeoutMs, bool& readable, bool& otherReadable) {
  readable = false;
  otherReadable = false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs != kBlock) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd entries[2] = {{fd, POLLIN, 0}, {otherFd, POLLIN, 0}};
    const int ready = poll(entries, otherFd >= 0 ? 2 : 1, wait);
    if (ready > 0) {
      // A hang-up or an error counts as readable: the read reports it.
      readable = entries[0].revents != 0;
      otherReadable = otherFd >= 0 && entries[1].revents != 0;
      return kOk;
    }
    if (ready == 0) return kTimedOut;
    if (errno != EINTR) return errno;
  }
}

namespace {

// Receives exactly count bytes. atStart: nothing of the message has been read yet,
// so a time-out gives kTimedOut and an orderly close kClosed; inside a message both
// are kReset. got reports how many bytes arrived.
int ReceiveAll(int fd, uint32_t timeoutMs, void* buffer, size_t count, bool atStart, size_t& got) {
  got = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (got < count) {
    const bool begun = !atStart || got > 0;
    const int waited = WaitReadable(fd, timeoutMs);
    if (waited == kTimedOut) return begun ? kReset : kTimedOut;
    if (waited != kOk) return waited;
    const int flags = timeoutMs == 0 ? MSG_WAITALL : MSG_DONTWAIT;
    const ssize_t n = recv(fd, bytes + got, count - got, flags);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return begun ? kReset : kClosed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == ECONNRESET ? kReset : errno;
  }
  return kOk;
}

// Reads and drops count bytes of the current message.
int Discard(int fd, uint32_t timeoutMs, uint64_t count) {
  std::vector<unsigned char> scratch(static_cast<size_t>(count < 65536 ? count : 65536));
  while (count > 0) {
    const size_t step = static_cast<size_t>(count < scratch.size() ? count : scratch.size());
    size_t got = 0;
    const int status = ReceiveAll(fd, timeoutMs, scratch.data(), step, false, got);
    if (status != kOk) return status;
    count -= step;
  }
  return kOk;
}

// A status inside a message breaks the stream: the next message cannot be found.
int Broken(ReadState& state, int status) {
  state.broken = true;
  state.remaining = 0;
  state.aheadBytes = 0;
  return status;
}

// Reads the length prefix of the next message, starting from what was read ahead; as
// ReceiveAll, the message begun once a byte of it is in hand. got counts those too.
int ReceiveHeader(int fd, ReadState& state, uint32_t timeoutMs, unsigned char* header, size_t& got) {
  const uint32_t held = state.aheadBytes < kHeaderBytes ? state.aheadBytes : kHeaderBytes;
  std::memcpy(header, state.ahead, held);
  state.aheadBytes = 0;
  size_t more = 0;
  const int status =
      held < kHeaderBytes ? ReceiveAll(fd, timeoutMs, header + held, kHeaderBytes - held, held == 0, more) : kOk;
  got = held + more;
  return status;
}

uint32_t LengthOf(const unsigned char* header) {
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

bool UserInGroup(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* user = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) return false;
  if (user->pw_gid == gid) return true;
  std::vector<char> groupBuffer(65536);
  group groupEntry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &groupEntry, groupBuffer.data(), groupBuffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, user->pw_name) == 0) return true;
  }
  return false;
}

}  // namespace

int ReadMessage(int fd, ReadState& state, bool partial, uint32_t timeoutMs, void* buffer, uint32_t capacity,
                uint32_t& length) {
  length = 0;
  if (state.broken) return kReset;
  size_t got = 0;
  if (state.remaining > 0) {
    // The rest of a message begun by an earlier partial read.
    const uint32_t take = state.remaining < capacity ? state.remaining : capacity;
    const int status = ReceiveAll(fd, timeoutMs, buffer, take, false, got);
    if (status != kOk) return Broken(state, status);
    state.remaining -= take;
    length = take;
    return kOk;
  }
  unsigned char header[kHeaderBytes];
  int status = ReceiveHeader(fd, state, timeoutMs, header, got);
  if (status != kOk) return got > 0 || status == kReset ? Broken(state, status) : status;
  const uint32_t total = LengthOf(header);
  if (total <= capacity) {
    status = ReceiveAll(fd, timeoutMs, buffer, total, false, got);
    if (status != kOk) return Broken(state, status);
    length = total;
    return kOk;
  }
  if (partial) {
    status = ReceiveAll(fd, timeoutMs, buffer, capacity, false, got);
    if (status != kOk) return Broken(state, status);
    state.remaining = total - capacity;
    length = capacity;
    return kOk;
  }
  status = Discard(fd, timeoutMs, total);
  if (status != kOk) return Broken(state, status);
  length = total;
  return kTooLong;
}

int ReadMessageWith(int fd, ReadState& state, bool partial, uint32_t capacity, uint32_t& length,
                    const PayloadTaker& take) {
  length = 0;
  if (state.broken) return kReset;
  // Inside a message every failure breaks the stream, a clean end included. A part that
  // ends its message may read the next one's length prefix ahead.
  const auto moveAll = [&](uint32_t count, bool ends) {
    uint32_t moved = 0;
    Ahead ahead;
    if (ends) {
      ahead.bytes = state.ahead;
      ahead.room = kHeaderBytes;
    }
    const int status = count > 0 ? take(fd, count, moved, ahead) : kOk;
    if (status != kOk) return status == kClosed ? kReset : status;
    if (moved != count || ahead.got > ahead.room) return kReset;
    state.aheadBytes = ahead.got;
    return kOk;
  };
  if (state.remaining > 0) {
    const uint32_t part = state.remaining < capacity ? state.remaining : capacity;
    const int status = moveAll(part, part == state.remaining);
    if (status != kOk) return Broken(state, status);
    state.remaining -= part;
    length = part;
    return kOk;
  }
  unsigned char header[kHeaderBytes];
  size_t got = 0;
  int status = ReceiveHeader(fd, state, kBlock, header, got);
  if (status != kOk) return got > 0 || status == kReset ? Broken(state, status) : status;
  const uint32_t total = LengthOf(header);
  if (total <= capacity || partial) {
    const uint32_t part = total <= capacity ? total : capacity;
    status = moveAll(part, part == total);
    if (status != kOk) return Broken(state, status);
    state.remaining = total - part;
    length = part;
    return kOk;
  }
  status = Discard(fd, kBlock, total);
  if (status != kOk) return Broken(state, status);
  length = total;
  return kTooLong;
}

namespace {

// Sends every byte of parts; flags are added to MSG_NOSIGNAL.
int SendAll(int fd, iovec* parts, size_t count, int flags) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  size_t left = 0;
  for (size_t i = 0; i < count; ++i) left += parts[i].iov_len;
  while (left > 0) {
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EPIPE || errno == ECONNRESET ? kPeerGone : errno;
    }
    left -= static_cast<size_t>(n);
    // Step over what went out.
    size_t sent = static_cast<size_t>(n);
    while (sent > 0 && message.msg_iovlen > 0) {
      iovec& first = message.msg_iov[0];
      if (sent >= first.iov_len) {
        sent -= first.iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      } else {
        first.iov_base = static_cast<unsigned char*>(first.iov_base) + sent;
        first.iov_len -= sent;
        sent = 0;
      }
    }
  }
  return kOk;
}

void LengthPrefix(uint32_t length, unsigned char* header) {
  header[0] = static_cast<unsigned char>(length);
  header[1] = static_cast<unsigned char>(length >> 8);
  header[2] = static_cast<unsigned char>(length >> 16);
  header[3] = static_cast<unsigned char>(length >> 24);
}

// Sends left bytes of file from its offset; fromFile grows by what went. Stops
// early, with kOk, when the file ends.
int SendFileBytes(int fd, int file, uint32_t& left, uint32_t& fromFile) {
  bool copy = false;  // sendfile refused this file: read and send instead
  unsigned char buffer[16384];
  while (left > 0) {
    if (!copy) {
      const ssize_t n = sendfile(fd, file, nullptr, left);
      if (n > 0) {
        left -= static_cast<uint32_t>(n);
        fromFile += static_cast<uint32_t>(n);
        continue;
      }
      if (n == 0) return kOk;
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        copy = true;
        continue;
      }
      return errno == EPIPE || errno == ECONNRESET ? kPeerGone : errno;
    }
    const ssize_t n = read(file, buffer, left < sizeof buffer ? left : sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kOk;  // the file ended, or cannot be read further: the caller fills
    iovec part{buffer, static_cast<size_t>(n)};
    const int status = SendAll(fd, &part, 1, 0);
    if (status != kOk) return status;
    left -= static_cast<uint32_t>(n);
    fromFile += static_cast<uint32_t>(n);
  }
  return kOk;
}

}  // namespace

int WriteMessage(int fd, const void* data, uint32_t length) {
  unsigned char header[kHeaderBytes];
  LengthPrefix(length, header);
  iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(data), length}};
  return SendAll(fd, parts, length > 0 ? 2 : 1, 0);
}

int WriteMessageWith(int fd, uint32_t length, const PayloadPutter& put) {
  unsigned char header[kHeaderBytes];
  LengthPrefix(length, header);
  iovec part{header, sizeof header};
  const int status = SendAll(fd, &part, 1, length > 0 ? MSG_MORE : 0);
  if (status != kOk || length == 0) return status;
  return put(fd);
}

int WriteMessageFromFile(int fd, const void* prefix, uint32_t prefixLength, int file, uint32_t fileLength,
                         uint32_t& fromFile) {
  fromFile = 0;
  if (fileLength > UINT32_MAX - prefixLength) return kTooLong;
  unsigned char header[kHeaderBytes];
  LengthPrefix(prefixLength + fileLength, header);
  iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(prefix), prefixLength}};
  int status = SendAll(fd, parts, prefixLength > 0 ? 2 : 1, fileLength > 0 ? MSG_MORE : 0);
  if (status != kOk || fileLength == 0) return status;
  // sendfile has no MSG_NOSIGNAL: SIGPIPE is held back in this thread meanwhile, and
  // one it raised is taken before the mask is restored.
  sigset_t pipeSignal;
  sigset_t previous;
  sigset_t pending;
  (void)sigemptyset(&pipeSignal);                            // cannot fail on a valid set
  (void)sigaddset(&pipeSignal, SIGPIPE);                     // a valid signal number
  (void)pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);  // fails only for a bad "how"
  const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  uint32_t left = fileLength;
  status = SendFileBytes(fd, file, left, fromFile);
  // What the file no longer holds goes out as zeros, so the message keeps its length.
  static const unsigned char kZeros[16384] = {};
  while (status == kOk && left > 0) {
    const uint32_t step = left < sizeof kZeros ? left : static_cast<uint32_t>(sizeof kZeros);
    iovec part{const_cast<unsigned char*>(kZeros), step};
    status = SendAll(fd, &part, 1, 0);
    left -= step;
  }
  if (!pendingBefore) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // restores the caller's mask
  return status;
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerAllowed(int fd, const std::string& path) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "%s: peer credentials unreadable (errno %d), connection closed",
                    path.c_str(), errno);
    return false;
  }
  if (peer.uid == 0 || peer.uid == geteuid()) return true;
  gid_t gid;
  if (ScannerGroupId(&gid) && (peer.gid == gid || UserInGroup(peer.uid, gid))) return true;
  Log().logString(DebugLog::LEVEL_ERROR, __LINE__,
                  "%s: peer pid %d uid %u is neither root, this program's user nor in group %s; connection closed",
                  path.c_str(), static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
                  ScannerGroupName().c_str());
  return false;
}

}  // namespace sockbridge
