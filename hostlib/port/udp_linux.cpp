/*
 * Performs one UDP exchange on a fresh socket that is closed on each path once it is open. Connect
 * resolves the host and picks an address, then the request is sent and poll limits the wait for
 * the reply. Failures return -1 with the last error set.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/udp.h"

namespace {

// A socket connected to the first address of host that takes one; -1 with the last error.
int Connect(const char* host, uint16_t port) {
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, service, &hints, &found) != 0 || !found) {
    OsSetLastError(OS_ERROR_GEN_FAILURE);
    return -1;
  }
  int fd = -1;
  // Connecting a datagram socket sends nothing; it fixes the peer, so datagrams from other senders
  // are not received.
  for (addrinfo* entry = found; entry && fd < 0; entry = entry->ai_next) {
    fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd >= 0 && connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      OsSetLastErrorFromErrno(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

long OsPortUdpExchange(const char* host, uint16_t port, const void* request, size_t size, void* reply, size_t capacity,
                       int32_t timeoutMs) {
  const int fd = Connect(host, port);
  if (fd < 0) return -1;
  long got = -1;
  if (send(fd, request, size, 0) != static_cast<ssize_t>(size)) {
    OsSetLastErrorFromErrno(errno);
  } else {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    // A wait interrupted by a signal starts again with the full timeout.
    while ((ready = poll(&entry, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      OsSetLastError(OS_ERROR_TIMEOUT);
    } else if (ready < 0 || (got = recv(fd, reply, capacity, 0)) < 0) {
      OsSetLastErrorFromErrno(errno);
      got = -1;
    }
  }
  close(fd);
  return got;
}
