// Multicast UDP sockets over the system's socket calls.
#include "hostlib/port/mcast.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hostlib/port/lasterror.h"

namespace {

// Returns false so that "call == 0 || Fail()" both records the error and gives the result. It must
// directly follow the failed call, before anything else changes errno.
bool Fail() {
  (void)OsSetLastErrorFromErrno(errno);
  return false;
}

bool Option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 || Fail();
}

// Guards every function that takes a family, so that the code after it may treat whatever is not 2
// as IPv6.
bool Known(uint32_t family) {
  if (family == 2 || family == 23) return true;
  OsSetLastError(OS_ERROR_INVALID_PARAMETER);
  return false;
}

}  // namespace

int OsPortMcastSocket(uint32_t family) {
  if (!Known(family)) return -1;
  // The caller's 23 is not Linux's own number for IPv6, so the family is mapped here and never
  // passed on as it is.
  const int fd = socket(family == 2 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) (void)OsSetLastErrorFromErrno(errno);
  return fd;
}

void OsPortMcastClose(int fd) {
  if (fd >= 0) close(fd);
}

// Lets several sockets share one UDP port, as multicast listeners on one machine need; it has to
// be set before the bind.
bool OsPortMcastReuseAddress(int fd) { return Option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

bool OsPortMcastHops(int fd, uint32_t family, int hops) {
  if (!Known(family)) return false;
  return family == 2 ? Option(fd, IPPROTO_IP, IP_MULTICAST_TTL, hops)
                     : Option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

bool OsPortMcastLoopback(int fd, uint32_t family, bool on) {
  if (!Known(family)) return false;
  return family == 2 ? Option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0)
                     : Option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}

bool OsPortMcastInterface(int fd, uint32_t family, const uint8_t* address, uint32_t index) {
  if (!Known(family)) return false;
  // IPv6 goes by the index alone and ignores address; the IPv4 path below reads four bytes from
  // it, so there it must not be null.
  if (family == 23) return Option(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index));
  ip_mreqn request{};
  memcpy(&request.imr_address, address, 4);
  // With an index other than 0 the system picks the interface by it; the address is looked up only
  // when the index is 0.
  request.imr_ifindex = static_cast<int>(index);
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0 || Fail();
}

// The port is taken in host order and swapped here: 5353 (0x14E9) goes out as the bytes 14 E9. The
// address is copied as it is, being in network order already.
bool OsPortMcastBind(int fd, uint32_t family, const uint8_t* address, uint16_t port, uint32_t scope) {
  if (!Known(family)) return false;
  if (family == 2) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // The structure starts zeroed, so without an address the socket binds to the unspecified one.
    if (address != nullptr) memcpy(&local.sin_addr, address, 4);
    return bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 || Fail();
  }
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(port);
  local.sin6_scope_id = scope;
  if (address != nullptr) memcpy(&local.sin6_addr, address, 16);
  return bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 || Fail();
}

bool OsPortMcastReceiveOnly(int fd, uint32_t family) {
  if (!Known(family)) return false;
  // By default Linux also hands a socket datagrams of groups that other sockets on the machine
  // joined; the first option turns that off. The second makes the system attach the arrival
  // interface, which OsPortMcastReceive reads.
  if (family == 2) return Option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) && Option(fd, IPPROTO_IP, IP_PKTINFO, 1);
  return Option(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0) && Option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
}

// Leaving must name the same group and interface as the join did, since the system looks the
// membership up by them.
bool OsPortMcastMembership(int fd, uint32_t family, const uint8_t* group, const uint8_t* address, uint32_t index,
                           bool join) {
  if (!Known(family)) return false;
  if (family == 2) {
    ip_mreqn request{};
    memcpy(&request.imr_multiaddr, group, 4);
    // Without an address the field stays zero and the index alone names the interface.
    if (address != nullptr) memcpy(&request.imr_address, address, 4);
    request.imr_ifindex = static_cast<int>(index);
    return setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request) == 0 ||
           Fail();
  }
  ipv6_mreq request{};
  memcpy(&request.ipv6mr_multiaddr, group, 16);
  request.ipv6mr_interface = index;
  return setsockopt(fd, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request, sizeof request) ==
             0 ||
         Fail();
}

long OsPortMcastSend(int fd, uint32_t family, const uint8_t* group, uint16_t port, uint32_t scope, const void* data,
                     size_t size) {
  if (!Known(family)) return -1;
  ssize_t n;
  if (family == 2) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    memcpy(&to.sin_addr, group, 4);
    n = sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    // A link-local group such as ff02::fb exists on every link, so the scope index is what tells
    // the system which one is meant.
    to.sin6_scope_id = scope;
    memcpy(&to.sin6_addr, group, 16);
    n = sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The sockets made here do not block, so a full send buffer also ends as -1 with the last error
  // set; nothing is retried.
  if (n < 0) (void)OsSetLastErrorFromErrno(errno);
  return n;
}

// A return of 0 has two meanings: with *wouldBlock true nothing was waiting, with it false an
// empty datagram was received and consumed.
long OsPortMcastReceive(int fd, void* buffer, size_t size, uint32_t* interfaceIndex, bool* wouldBlock) {
  *wouldBlock = false;
  *interfaceIndex = 0;
  sockaddr_storage from{};
  iovec vector{buffer, size};
  // The CMSG macros read this buffer as cmsghdr structures, hence the alignment.
  alignas(cmsghdr) char control[256];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The flag keeps the call from waiting even on a socket that blocks. The part of a datagram
  // beyond size is lost, and n counts only the bytes stored.
  const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *wouldBlock = true;
      // The last error stays as it was, because an empty queue is no failure.
      return 0;
    }
    (void)OsSetLastErrorFromErrno(errno);
    return -1;
  }
  // The system attaches the interface only after OsPortMcastReceiveOnly asked for it; otherwise no
  // entry matches and the index stays 0.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // The payload may not be aligned for the structure, so it is copied out rather than read in
      // place.
      memcpy(&info, CMSG_DATA(c), sizeof info);
      *interfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      *interfaceIndex = info.ipi6_ifindex;
    }
  }
  return n;
}

int OsPortMcastWait(const int* fds, size_t count, int32_t timeoutMs, bool* ready) {
  // calloc may return null for zero elements, which would look like a lack of memory, so at least
  // one is asked for. With count 0 the poll then only waits out the time.
  auto* set = static_cast<pollfd*>(calloc(count == 0 ? 1 : count, sizeof(pollfd)));
  if (set == nullptr) {
    OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  for (size_t i = 0; i < count; ++i) set[i] = {fds[i], POLLIN, 0};
  int n;
  do n = poll(set, count, timeoutMs < 0 ? -1 : timeoutMs);
  while (n < 0 && errno == EINTR);  // a signal is no answer; the wait is asked again
  if (n < 0) {
    (void)OsSetLastErrorFromErrno(errno);
    free(set);
    return -1;
  }
  // Any event counts, not just POLLIN: poll also reports errors and hang-ups, and the caller
  // learns of them at its next receive. After a time-out every entry is false.
  for (size_t i = 0; i < count; ++i) ready[i] = set[i].revents != 0;
  free(set);
  return n;
}
