/*
 * Wraps IPv4 stream sockets, name lookups, address text and raw ICMP echo in plain functions on
 * descriptors, keeping no state of its own between calls. A connect is started, waited for with
 * OsPortSocketWait and then settled by OsPortSocketConnectError. Receive and send report an empty
 * or full socket through wouldBlock, which sends the caller back to the wait. IPv4 addresses stay
 * in network order throughout, while ports are in host order and swapped here.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/socket.h"

namespace {

// Call it right after the failed call, before anything else can change errno. The false result
// suits "call == 0 || Fail()"; functions of another type use the comma form, as in "return Fail(),
// -1".
bool Fail() {
  OsSetLastErrorFromErrno(errno);
  return false;
}

// The address is copied as it is, being in network order already; only the port is swapped, so 80
// is stored as the bytes 00 50.
sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = address;
  return in;
}

}  // namespace

bool OsPortSocketParseIPv4(const char* text, uint32_t* address) {
  in_addr parsed{};
  // inet_pton returns 1 only for a full dotted quad; short forms such as "10.1" are refused, and
  // *address is then left untouched.
  if (!text || inet_pton(AF_INET, text, &parsed) != 1) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  *address = parsed.s_addr;
  return true;
}

bool OsPortSocketResolveIPv4(const char* host, uint32_t* address) {
  addrinfo hints{};
  // Asking for AF_INET alone is what makes the cast of ai_addr to sockaddr_in valid below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A null argument skips the lookup and takes EAI_FAIL, which ends in the invalid-parameter
  // branch.
  const int status = host && address ? getaddrinfo(host, nullptr, &hints, &found) : EAI_FAIL;
  if (status != 0 || !found) {
    if (found) freeaddrinfo(found);
    // In the numbering the callers log: an unknown name, a resolver not answering in time.
    if (status == EAI_NONAME || status == EAI_NODATA) {
      OsSetLastError(OS_ERROR_DNS_NAME);
    } else if (status == EAI_AGAIN) {
      OsSetLastError(OS_ERROR_TIMEOUT);
    } else {
      OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    }
    return false;
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

bool OsPortSocketNameOfIPv4(uint32_t address, char* name, size_t size) {
  if (!name || size == 0 || size > INT32_MAX) return false;
  name[0] = 0;
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_addr.s_addr = address;
  // NI_NAMEREQD turns a missing name into an error; without it the numeric address would come back
  // as if it were a name. A name too long for the buffer also fails and is reported as an invalid
  // parameter.
  const int status = getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, name,
                                 static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD);
  if (status != 0) {
    name[0] = 0;
    // The resolver's "try again" is the time-out, as for the forward lookup.
    OsSetLastError(status == EAI_AGAIN                             ? OS_ERROR_TIMEOUT
                   : status == EAI_NONAME || status == EAI_NODATA ? OS_ERROR_DNS_NAME
                                                                  : OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// 16 bytes hold any IPv4 text: 15 characters and the terminator. On failure a usable buffer is
// left as an empty string.
bool OsPortSocketFormatIPv4(uint32_t address, char* text, size_t size) {
  in_addr value{};
  value.s_addr = address;
  if (!text || size == 0 || size > INT32_MAX || !inet_ntop(AF_INET, &value, text, static_cast<socklen_t>(size))) {
    if (text && size > 0) text[0] = 0;
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

bool OsPortSocketParseIPv6(const char* text, uint8_t address[16]) {
  in6_addr parsed{};
  if (!text || !address || inet_pton(AF_INET6, text, &parsed) != 1) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  // Copied only after a successful parse, so a failure leaves the caller's 16 bytes unchanged.
  memcpy(address, parsed.s6_addr, 16);
  return true;
}

// A buffer of INET6_ADDRSTRLEN (46) bytes holds any result; a smaller one works only if the text
// at hand fits.
bool OsPortSocketFormatIPv6(const uint8_t address[16], char* text, size_t size) {
  in6_addr value{};
  if (address) memcpy(value.s6_addr, address, 16);
  if (!address || !text || size == 0 || size > INT32_MAX ||
      !inet_ntop(AF_INET6, &value, text, static_cast<socklen_t>(size))) {
    if (text && size > 0) text[0] = 0;
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

int OsPortSocketTcp() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) OsSetLastErrorFromErrno(errno);
  return fd;
}

void OsPortSocketClose(int fd) {
  if (fd >= 0) (void)close(fd);  // nothing to do about a failed close of a socket
}

bool OsPortSocketKeepAlive(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 || Fail();
}

// Port 0 lets the system pick a free port, which OsPortSocketBoundPort then reads back.
bool OsPortSocketBind(int fd, uint32_t address, uint16_t port) {
  const sockaddr_in in = Address(address, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0 || Fail();
}

uint16_t OsPortSocketBoundPort(int fd) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) return Fail(), 0;
  return ntohs(in.sin_port);
}

bool OsPortSocketListen(int fd, int backlog) { return listen(fd, backlog) == 0 || Fail(); }

int OsPortSocketAccept(int fd, char* peer, size_t peerSize) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
  // are asked for again.
  const int accepted = accept4(fd, reinterpret_cast<sockaddr*>(&in), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) {
    OsSetLastErrorFromErrno(errno);
    return -1;
  }
  if (peer && peerSize) {
    char text[INET_ADDRSTRLEN] = "";
    (void)inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);  // an IPv4 address always fits
    // Written as address:port and cut to fit; 22 bytes hold the longest form (15 + 1 + 5 and the
    // terminator).
    snprintf(peer, peerSize, "%s:%u", text, static_cast<unsigned>(ntohs(in.sin_port)));
  }
  return accepted;
}

bool OsPortSocketConnectStart(int fd, uint32_t address, uint16_t port) {
  const sockaddr_in in = Address(address, port);
  // EINPROGRESS is the normal answer of a non-blocking socket: the handshake goes on, and the
  // socket turns writable when it ends.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0 || errno == EINPROGRESS) return true;
  return Fail();
}

// Reading SO_ERROR also clears it, so keep the first answer: a second call can return 0 after a
// failed connect. If getsockopt itself fails, its errno is the result.
int OsPortSocketConnectError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error) {
    errno = error;
    OsSetLastErrorFromErrno(error);
  }
  return error;
}

long OsPortSocketAvailable(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return Fail(), -1;
  // 0 means only that nothing is waiting; it does not tell an idle connection from one the peer
  // has ended.
  return n;
}

long OsPortSocketReceive(int fd, void* buffer, size_t size, bool* wouldBlock) {
  *wouldBlock = false;
  ssize_t n;
  // A signal only restarts the call. MSG_DONTWAIT keeps it from blocking even if the descriptor
  // was not set non-blocking.
  while ((n = recv(fd, buffer, size, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    *wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    // The last error is set for a would-block result too, so callers should look at wouldBlock
    // first.
    OsSetLastErrorFromErrno(errno);
  }
  return n;
}

long OsPortSocketSend(int fd, const void* data, size_t size, bool* wouldBlock) {
  *wouldBlock = false;
  ssize_t n;
  // The count may be less than size when the socket buffer fills; the caller sends the rest.
  // MSG_NOSIGNAL makes a broken connection an ordinary EPIPE error.
  while ((n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    *wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    OsSetLastErrorFromErrno(errno);
  }
  return n;
}

// Any value of how other than 2 ends sending only.
bool OsPortSocketShutdown(int fd, int how) { return shutdown(fd, how == 2 ? SHUT_RDWR : SHUT_WR) == 0 || Fail(); }

// Either pointer may be null to skip that size. Linux reports twice the size that was set, since
// it counts its own overhead: 65536 reads back as 131072.
bool OsPortSocketGetBuffers(int fd, int32_t* send, int32_t* receive) {
  int value = 0;
  socklen_t length = sizeof value;
  if (send) {
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length) != 0) return Fail();
    *send = value;
  }
  // getsockopt writes the length back, so it is reset before the second use.
  length = sizeof value;
  if (receive) {
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return Fail();
    *receive = value;
  }
  return true;
}

// The send size is set first and stays changed if the receive size then fails. Linux silently caps
// both at its system limits.
bool OsPortSocketSetBuffers(int fd, int32_t send, int32_t receive) {
  const int s = send;
  const int r = receive;
  return (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s, sizeof s) == 0 &&
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &r, sizeof r) == 0) ||
         Fail();
}

// The socket sits at index 0 of the poll set and others[i] at i + 1, which is also the return
// value: others[2] ready gives 3. With a count of 0 it waits for the socket alone.
int OsPortSocketWait(int fd, uint32_t interest, const int* others, int count, int32_t timeoutMs, uint32_t* found) {
  std::vector<pollfd> set;
  set.reserve(static_cast<size_t>(count) + 1);
  short events = 0;
  if (interest & OS_PORT_SOCK_READ) events |= POLLIN;
  if (interest & OS_PORT_SOCK_WRITE) events |= POLLOUT;
  set.push_back(pollfd{fd, events, 0});
  for (int i = 0; i < count; ++i) set.push_back(pollfd{others[i], POLLIN, 0});
  *found = 0;
  int ready;
  while ((ready = poll(set.data(), set.size(), timeoutMs < 0 ? -1 : timeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready < 0) return Fail(), OS_PORT_SOCK_WAIT_FAILED;
  if (ready == 0) return OS_PORT_SOCK_WAIT_TIMEOUT;
  // A wake of the others comes first, as the lists of the channel put them after the socket
  // but a cancel must never lose to a busy socket.
  for (int i = 0; i < count; ++i) {
    // Any event counts, errors and hang-ups included, so a descriptor that breaks also ends the
    // wait. *found stays 0 here.
    if (set[static_cast<size_t>(i) + 1].revents) return i + 1;
  }
  // poll reports POLLHUP and POLLERR without being asked, so CLOSED can turn up whatever the
  // interest was. It can come together with READ while unread data is still waiting.
  const short got = set[0].revents;
  if (got & POLLIN) *found |= OS_PORT_SOCK_READ;
  if (got & POLLOUT) *found |= OS_PORT_SOCK_WRITE;
  if (got & (POLLHUP | POLLERR | POLLRDHUP)) *found |= OS_PORT_SOCK_CLOSED;
  return OS_PORT_SOCK_WAIT_SOCKET;
}

// *step is set before each stage, so on -1 it names the one that failed; after success it still
// reads "setsockopt" and means nothing. Creating a raw socket needs root or CAP_NET_RAW.
int OsPortIcmpOpen(const char* host, int ttl, uint32_t* address, const char** step) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  hints.ai_protocol = IPPROTO_ICMP;
  addrinfo* found = nullptr;
  *step = "getaddrinfo";
  if (!host || getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return -1;
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  *step = "socket";
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return Fail(), -1;
  *step = "setsockopt";
  // The kernel refuses a time-to-live outside its range, such as 0 or 256.
  if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    (void)Fail();
    // Closed after Fail, because close may change errno.
    close(fd);
    return -1;
  }
  return fd;
}

// ICMP has no ports, hence 0. The kernel adds only the IP header, so packet must already hold the
// ICMP header with its checksum.
bool OsPortIcmpSend(int fd, uint32_t address, const void* packet, size_t size) {
  const sockaddr_in to = Address(address, 0);
  return sendto(fd, packet, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size) ||
         Fail();
}

// A raw ICMP socket also sees replies meant for other processes, so the caller has to match what
// it gets to its own requests.
long OsPortIcmpReceive(int fd, void* buffer, size_t size, uint32_t* from) {
  unsigned char datagram[1500];
  sockaddr_in in{};
  socklen_t length = sizeof in;
  const ssize_t n = recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&in), &length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return Fail(), -1;
  }
  // A raw socket hands over the IP header too; its length is in the first byte.
  const size_t header = n > 0 ? static_cast<size_t>(datagram[0] & 0x0F) * 4 : 0;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so an 84-byte
  // datagram leaves 64 bytes of payload. An empty or malformed datagram is dropped and reads as
  // none waiting.
  if (header < 20 || static_cast<size_t>(n) < header) return 0;
  const size_t payload = static_cast<size_t>(n) - header;
  // A payload larger than the buffer is cut, and the result is the number of bytes copied.
  const size_t copied = payload < size ? payload : size;
  memcpy(buffer, datagram + header, copied);
  *from = in.sin_addr.s_addr;
  return static_cast<long>(copied);
}

// The caller owns the descriptor and must close it. It refers to this process even if the id is
// reused later.
int OsPortSocketProcessHandle(uint64_t pid) {
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return Fail(), -1;
  (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);  // pidfds are close-on-exec already
  return static_cast<int>(fd);
}
