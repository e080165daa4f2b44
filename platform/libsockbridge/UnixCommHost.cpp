#include "platform/libsockbridge/UnixCommHost.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/libsockbridge/sockbridge_io.h"
#include "platform/settings/scanner_settings.h"

using sockbridge::Log;

UnixCommHost::UnixCommHost() : m_fd(-1), m_timeoutMs(0), m_partial(false), m_sendBuffer(0) {}

UnixCommHost::~UnixCommHost() { close(); }

bool UnixCommHost::connect(const char* name) {
  const std::string path = ScannerSocketPath(name != nullptr ? name : "");
  sockaddr_un address;
  if (name == nullptr || *name == '\0' || !sockbridge::MakeAddress(path, address)) {
    Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "connect(%s): the path does not fit a socket address",
                    path.c_str());
    return false;
  }
  m_path = path;
  return true;
}

bool UnixCommHost::open() {
  if (m_fd.load() >= 0) return true;
  sockaddr_un address;
  if (!sockbridge::MakeAddress(m_path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log().logString(DebugLog::LEVEL_ERROR, __LINE__, "open(%s): socket() failed (errno %d)", m_path.c_str(), errno);
    return false;
  }
  const int sendBuffer = static_cast<int>(std::min<uint32_t>(m_sendBuffer.load(), INT_MAX));
  if (sendBuffer > 0) {
    // The system holds it to its limit; a smaller buffer only means more, shorter sends.
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  // A server that is not there yet is the callers' normal retry case: no line.
  if (result != 0 || !sockbridge::PeerAllowed(fd, m_path)) {
    (void)::close(fd);  // nothing was sent; a failed close changes nothing for the caller
    return false;
  }
  m_state = sockbridge::ReadState();
  m_fd.store(fd);
  return true;
}

int UnixCommHost::read(void* buffer, uint32_t capacity, uint32_t& length) {
  length = 0;
  const int fd = m_fd.load();
  if (fd < 0) return sockbridge::kNotConnected;
  return sockbridge::ReadMessage(fd, m_state, m_partial.load(), m_timeoutMs.load(), buffer, capacity, length);
}

int UnixCommHost::write(const void* data, uint32_t length, uint32_t& written) {
  written = 0;
  std::lock_guard<std::mutex> lock(m_writeLock);
  const int fd = m_fd.load();
  if (fd < 0) return sockbridge::kNotConnected;
  const int status = sockbridge::WriteMessage(fd, data, length);
  if (status == sockbridge::kOk) written = length;
  return status;
}

int UnixCommHost::readWith(uint32_t capacity, uint32_t& length, const sockbridge::PayloadTaker& take) {
  length = 0;
  const int fd = m_fd.load();
  if (fd < 0) return sockbridge::kNotConnected;
  if (m_timeoutMs.load() != sockbridge::kBlock) return sockbridge::kNotSupported;
  return sockbridge::ReadMessageWith(fd, m_state, m_partial.load(), capacity, length, take);
}

int UnixCommHost::writeWith(uint32_t length, const sockbridge::PayloadPutter& put) {
  std::lock_guard<std::mutex> lock(m_writeLock);
  const int fd = m_fd.load();
  if (fd < 0) return sockbridge::kNotConnected;
  return sockbridge::WriteMessageWith(fd, length, put);
}

int UnixCommHost::writeFromFile(const void* prefix, uint32_t prefixLength, int file, uint32_t fileLength,
                                uint32_t& fromFile) {
  fromFile = 0;
  std::lock_guard<std::mutex> lock(m_writeLock);
  const int fd = m_fd.load();
  if (fd < 0) return sockbridge::kNotConnected;
  return sockbridge::WriteMessageFromFile(fd, prefix, prefixLength, file, fileLength, fromFile);
}

int UnixCommHost::waitReadable(int wakeFd, uint32_t milliseconds, bool& readable, bool& woken) {
  readable = false;
  woken = false;
  const int fd = m_fd.load();
  if (fd < 0) return sockbridge::kNotConnected;
  if (m_state.broken || m_state.aheadBytes > 0) {
    // The read reports the broken connection at once, or starts from the next
    // message's prefix read ahead (a message without payload may be all there is).
    readable = true;
    return sockbridge::kOk;
  }
  return sockbridge::WaitEither(fd, wakeFd, milliseconds, readable, woken);
}

int UnixCommHost::setReadTimeout(uint32_t milliseconds) {
  m_timeoutMs.store(milliseconds);
  return sockbridge::kOk;
}

void UnixCommHost::close() {
  std::lock_guard<std::mutex> lock(m_writeLock);
  const int fd = m_fd.exchange(-1);
  if (fd >= 0) (void)::close(fd);  // the descriptor is gone either way (Linux closes it on EINTR too)
  m_state = sockbridge::ReadState();
}

void UnixCommHost::shutdown() {
  const int fd = m_fd.load();
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);  // a connection already ended has nothing to shut down
}

void UnixCommHost::disconnect() {
  close();
  m_path.clear();
}
